"""Runs a module as the program's __main__ module, as python -m does."""
import sys

# With the modules in an archive, its importer of our own loads each once.
ARCHIVE = False  # filled in at packaging time
if ARCHIVE:
    import __archive__
    __archive__.install()

# The module to run, and the package it lives in ("" for a top-level one).
MODULE = "__main__"  # filled in at packaging time
PARENT = ""  # filled in at packaging time


def run():
    # No runpy or importlib.util here: each would add its own imports to every
    # start, where asking the import system's finders directly costs nothing.
    path = None
    if PARENT:
        __import__(PARENT)
        path = sys.modules[PARENT].__path__
    for finder in sys.meta_path:
        found = finder.find_spec(MODULE, path)
        if found is not None:
            break
    else:
        raise ImportError("No module named " + MODULE, name=MODULE)
    main = sys.modules["__main__"]
    main.__dict__.update(__name__="__main__", __file__=found.origin, __loader__=found.loader,
                         __spec__=found, __package__=PARENT, __cached__=None)
    exec(found.loader.get_code(MODULE), main.__dict__)
