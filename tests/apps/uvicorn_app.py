"""uvicorn serving a Starlette application on the loopback, on a port of
the system's choice, with the event loop, HTTP protocol, WebSocket protocol
and lifespan implementations that it names in strings and imports at run
time (uvloop, httptools); one request, then the server stops."""
import asyncio
import contextlib
import json
import socket
import threading
import urllib.request

import uvicorn
from starlette.applications import Starlette
from starlette.responses import JSONResponse, PlainTextResponse
from starlette.routing import Route

import watchdog

watchdog.start()

events = []


async def hello(request):
    loop = type(asyncio.get_running_loop()).__module__
    return JSONResponse({"hello": request.query_params.get("name", "?"), "loop": loop})


async def text(request):
    return PlainTextResponse("path=%s method=%s" % (request.url.path, request.method))


@contextlib.asynccontextmanager
async def lifespan(app):
    events.append("startup")
    yield
    events.append("shutdown")


app = Starlette(routes=[Route("/hello", hello), Route("/text/{rest:path}", text)], lifespan=lifespan)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
port = listener.getsockname()[1]
config = uvicorn.Config(app, loop="uvloop", http="httptools", lifespan="on", log_level="warning", access_log=False)
server = uvicorn.Server(config)


def client():
    while not server.started:
        threading.Event().wait(0.02)
    with urllib.request.urlopen("http://127.0.0.1:%d/hello?name=uvicorn" % port, timeout=20) as response:
        print(response.status, response.headers["content-type"], json.loads(response.read()))
    with urllib.request.urlopen("http://127.0.0.1:%d/text/a/b" % port, timeout=20) as response:
        print(response.status, response.headers["server"], response.read().decode())
    server.should_exit = True


thread = threading.Thread(target=client, daemon=True)
thread.start()
server.run(sockets=[listener])
thread.join()
print("protocol", config.http_protocol_class.__module__)
print("lifespan", events)
