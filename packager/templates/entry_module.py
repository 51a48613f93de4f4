# The entry of an application run as a module: MODULE runs as the program's
# __main__ module, as python -m runs it. The last part of __startup__ for
# that entry only: enter() prepares, and gives the step that runs it (see
# start in startup.py).
import sys

if __package__:
    from .find import find
    from .runtime import CHILD_OPTION, CHILDREN_MODULE
    from .startup import start
else:  # run from its own file: the other templates are beside it
    from find import find
    from runtime import CHILD_OPTION, CHILDREN_MODULE
    from startup import start

# The module run, PARENT being its package ("" for a top-level one).
MODULE = "__main__"  # filled in at packaging time
PARENT = ""  # filled in at packaging time


class ProgramModule(type(sys)):
    # The __main__ module of an application run as a module. Its namespace
    # is python -m's: __package__ there makes relative imports work. Seen from
    # outside it tells that the program is not `python -m`: programs that name
    # themselves after how they were started (click, for one) take a set
    # __package__ on the __main__ module for `python -m pkg`, and name
    # themselves after sys.argv[0], the application, when it is None.

    @property
    def __package__(self):
        return None

    @__package__.setter
    def __package__(self, value):
        self.__dict__["__package__"] = value


def enter():
    # A child of multiprocessing runs before the application's own modules
    # are imported, as under python -c.
    if CHILD_OPTION in sys.argv[1:] and __import__(CHILDREN_MODULE).run_child():
        return iter((None,))
    path = None
    if PARENT:
        __import__(PARENT)
        path = sys.modules[PARENT].__path__
    found = find(MODULE, path)
    main = sys.modules["__main__"]
    main.__dict__.update(__name__="__main__", __file__=found.origin, __loader__=found.loader,
                         __spec__=found, __package__=PARENT, __cached__=None)
    main.__class__ = ProgramModule
    # Run by run, with no frame of ours below the module's.
    return map(exec, (found.loader.get_code(MODULE),), (main.__dict__,))


# What the launcher calls.
run = map(next, map(start, (enter,))).__next__
