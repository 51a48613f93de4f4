"""hypercorn running an ASGI application found by its "module:name" path,
on the worker class it names in a string (trio), in this process, on the
loopback on a port of the system's choice; one request, then an interrupt
stops it gracefully."""
import os
import signal
import socket
import threading
import urllib.request

from hypercorn.config import Config
from hypercorn.run import run

import watchdog

watchdog.start()

served = []


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            served.append(message["type"])
            await send({"type": message["type"] + ".complete"})
            if message["type"] == "lifespan.shutdown":
                return
    import sniffio
    body = ("%s %s via %s" % (scope["method"], scope["path"], sniffio.current_async_library())).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain"), (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
port = listener.getsockname()[1]
config = Config()
config.application_path = "__main__:app"
config.worker_class = "trio"
config.workers = 0
config.bind = ["fd://%d" % listener.fileno()]
config.errorlog = None
config.accesslog = None


def client():
    for attempt in range(500):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/echo/x" % port, timeout=20) as response:
                print(response.status, response.headers["server"], response.read().decode(), flush=True)
                break
        except OSError:
            threading.Event().wait(0.02)
    # Once the server has closed the connection: an interrupt within its
    # handler would be an error of the handler's.
    threading.Event().wait(0.5)
    os.kill(os.getpid(), signal.SIGINT)


# An interrupt is the way to stop it: the default handler, even where this
# process was started with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Thread(target=client, daemon=True).start()
run(config)
print("lifespan", served)
