"""aiohttp's server and client in one event loop, on the loopback on a
port of the system's choice, with its Cython 3 HTTP parser and WebSocket
reader."""
import asyncio

import aiohttp
import aiohttp.http_parser
from aiohttp import web


async def greet(request):
    return web.json_response({"hello": request.match_info["name"], "agent": request.headers["User-Agent"][:7]})


async def socket(request):
    ws = web.WebSocketResponse()
    await ws.prepare(request)
    async for message in ws:
        await ws.send_str(message.data.upper())
    return ws


async def main():
    print("parser", aiohttp.http_parser.HttpRequestParser.__module__)
    application = web.Application()
    application.add_routes([web.get("/greet/{name}", greet), web.get("/ws", socket)])
    runner = web.AppRunner(application, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = runner.addresses[0][1]
    async with aiohttp.ClientSession() as session:
        async with session.get("http://127.0.0.1:%d/greet/aio" % port) as response:
            print(response.status, response.content_type, await response.json())
        async with session.get("http://127.0.0.1:%d/nowhere" % port) as response:
            print(response.status, await response.text())
        async with session.ws_connect("http://127.0.0.1:%d/ws" % port) as ws:
            await ws.send_str("shout")
            print("websocket", (await ws.receive()).data)
    await runner.cleanup()


asyncio.run(main())
