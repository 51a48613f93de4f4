# The entry of an application run as a script: its main script, compiled as
# the module "__main__" beside __startup__, runs as the program's __main__
# module. The last part of __startup__ for that entry only: enter()
# prepares, and gives the step that runs it (see start in startup.py).
import sys

import _frozen_importlib_external as _external

if __package__:
    from .runtime import ARCHIVE, CHILD_OPTION, CHILDREN_MODULE, ROOTS, SEP
    from .startup import start
    if ARCHIVE:
        from .find import find
else:  # run from its own file: the other templates are beside it
    from runtime import ARCHIVE, CHILD_OPTION, CHILDREN_MODULE, ROOTS, SEP
    from startup import start
    if ARCHIVE:
        from find import find


def enter():
    if ARCHIVE:
        found = find("__main__")
        origin, loader = found.origin, found.loader
    else:
        # Read as python reads a script, from its file, which the packager
        # put in lib/: the import system's search would cost more than the
        # rest of a small application's start.
        origin = ROOTS[-1] + SEP + "__main__.pyc"
        loader = _external.SourcelessFileLoader("__main__", origin)
    # A child of multiprocessing runs before the application's own modules
    # are imported, as under python -c; it imports the script again.
    if CHILD_OPTION in sys.argv[1:] and __import__(CHILDREN_MODULE).run_child(origin):
        return iter((None,))
    main = sys.modules["__main__"]
    main.__dict__.update(__file__=origin, __loader__=loader, __spec__=None, __package__=None, __cached__=None)
    # Run by run, with no frame of ours below the program's.
    return map(exec, (loader.get_code("__main__"),), (main.__dict__,))


# What the launcher calls.
run = map(next, map(start, (enter,))).__next__
