"""gunicorn serving a Flask application from one forked worker of the
worker class it names in a string ("gthread"), on the loopback on a port of
the system's choice; the arbiter's own thread makes the requests and then
stops it."""
import os
import signal
import sys
import threading
import urllib.error
import urllib.request

from flask import Flask, jsonify, render_template_string, request
from gunicorn.app.base import BaseApplication

import watchdog

watchdog.start()

# The worker's threads look the IDNA codec up by its name, each the first
# time: looked up here once, before the worker is forked, the threads do not
# race to import it.
"localhost".encode("idna")

app = Flask("shop")


@app.route("/items/<int:number>")
def item(number):
    return jsonify(number=number, square=number * number, worker=type(request.environ["wsgi.input"]).__module__)


@app.route("/page")
def page():
    return render_template_string("<ul>{% for x in items %}<li>{{ x }}</li>{% endfor %}</ul>",
                                  items=["<tea>", "cake"])


def fetch(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=30) as response:
            return response.status, response.headers["server"].split("/")[0], response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()[:40]


def requests(server):
    port = server.LISTENERS[0].sock.getsockname()[1]
    for path in ("/items/12", "/page", "/missing"):
        print(path, *fetch(port, path), flush=True)
    os.kill(os.getpid(), signal.SIGTERM)


class Server(BaseApplication):
    def load_config(self):
        for key, value in {"bind": "127.0.0.1:0", "workers": 1, "worker_class": "gthread", "threads": 2,
                           "loglevel": "critical", "when_ready": self.ready}.items():
            self.cfg.set(key, value)

    def ready(self, server):
        print("worker class", server.worker_class.__module__, server.worker_class.__name__, flush=True)
        threading.Thread(target=requests, args=(server,), daemon=True).start()

    def load(self):
        return app


sys.stdout.flush()
Server().run()
