"""Runs a module as the program's __main__ module, as python -m does."""
import sys

from .runtime import ProgramModule, find, install, run_child  # joined in at packaging time

# The module to run, and the package it lives in ("" for a top-level one).
MODULE = "__main__"  # filled in at packaging time
PARENT = ""  # filled in at packaging time


def run():
    try:
        import __libraries__  # noqa: F401
    except ImportError:
        pass  # the folder ships no library that needs a setting of the environment
    # No runpy or importlib.util here: each would add its own imports to every
    # start, where asking the import system's finders directly costs nothing.
    install()
    # A child of multiprocessing runs before the application's package is
    # imported, as under python -c.
    if run_child():
        return
    path = None
    if PARENT:
        __import__(PARENT)
        path = sys.modules[PARENT].__path__
    found = find(MODULE, path)
    main = sys.modules["__main__"]
    main.__dict__.update(__name__="__main__", __file__=found.origin, __loader__=found.loader,
                         __spec__=found, __package__=PARENT, __cached__=None)
    main.__class__ = ProgramModule
    exec(found.loader.get_code(MODULE), main.__dict__)
