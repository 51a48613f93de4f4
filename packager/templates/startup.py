"""Runs a packaged application: what every application does first (the
folder's importers, the shared libraries' settings, multiprocessing's
children), then its entry, which is data filled in at packaging time.
The settings of the folder's shared libraries, when it needs any, are
joined in before this module's own code."""
import _imp
import sys

# Compiled under its bare name, as every module of the folder is: named in
# the folder here, as the interpreter names code it compiles from a source
# file, rather than found and renamed among the modules loaded so far.
if __file__.endswith(".pyc"):
    _imp._fix_co_filename(sys._getframe().f_code, __file__[:-1])
__named_in_folder__ = True

from .runtime import find, install, run_child  # joined in at packaging time
from .program import ProgramModule  # joined in at packaging time

# How the application is entered:
# - "script": its main script, compiled as the module "__main__" beside this
#   one, in the archive or in lib/, runs as the program's __main__ module;
# - "module": MODULE runs as the program's __main__ module, as python -m runs
#   it, PARENT being its package ("" for a top-level one);
# - "function": FUNCTION of MODULE (a dotted path for one inside a class) is
#   called, and its result is the exit status, as the console-script
#   wrappers of installed distributions do.
ENTRY = "script"  # filled in at packaging time
MODULE = "__main__"  # filled in at packaging time
PARENT = ""  # filled in at packaging time
FUNCTION = ""  # filled in at packaging time


def run():
    # No runpy or importlib.util here: each would add its own imports to every
    # start, where asking the import system's finders directly costs nothing.
    install()
    if ENTRY == "script":
        found = find("__main__")
        install(script=found.origin)
    # A child of multiprocessing runs before the application's own modules
    # are imported, as under python -c.
    if run_child():
        return
    main = sys.modules["__main__"]
    if ENTRY == "script":
        main.__dict__.update(__file__=found.origin, __loader__=found.loader,
                             __spec__=None, __package__=None, __cached__=None)
        exec(found.loader.get_code("__main__"), main.__dict__)
    elif ENTRY == "module":
        path = None
        if PARENT:
            __import__(PARENT)
            path = sys.modules[PARENT].__path__
        found = find(MODULE, path)
        main.__dict__.update(__name__="__main__", __file__=found.origin, __loader__=found.loader,
                             __spec__=found, __package__=PARENT, __cached__=None)
        main.__class__ = ProgramModule
        exec(found.loader.get_code(MODULE), main.__dict__)
    else:
        __import__(MODULE)
        target = sys.modules[MODULE]
        for part in FUNCTION.split("."):
            target = getattr(target, part)
        sys.exit(target())
