"""The servers' drivers end themselves where nothing answers: whatever
fails, the run ends."""
import os
import sys
import threading


def give_up():
    print("no answer within 60 s", file=sys.stderr, flush=True)
    os._exit(3)


def start(seconds=60):
    timer = threading.Timer(seconds, give_up)
    timer.daemon = True
    timer.start()
