"""Runs the application's main script as the program's __main__ module."""
import sys

from .runtime import find, install, run_child  # joined in at packaging time


def run():
    try:
        import __libraries__  # noqa: F401
    except ImportError:
        pass  # the folder ships no library that needs a setting of the environment
    # The script is compiled as the module "__main__" beside this one, in the
    # archive or in lib/; the import system's finders find it in either. No
    # runpy or importlib.util here: each would add its own imports to every
    # start, where asking the finders directly costs nothing.
    install()
    found = find("__main__")
    install(script=found.origin)
    if run_child():
        return
    main = sys.modules["__main__"]
    main.__dict__.update(__file__=found.origin, __loader__=found.loader,
                         __spec__=None, __package__=None, __cached__=None)
    exec(found.loader.get_code("__main__"), main.__dict__)
