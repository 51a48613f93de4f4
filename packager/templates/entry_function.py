# The entry of an application run as a function: FUNCTION of MODULE is
# called, and its result is the exit status, as the console-script wrappers
# of installed distributions do. The last part of __startup__ for that entry
# only: enter() prepares, and gives the step that runs it (see start in
# startup.py).
import sys

if __package__:
    from .runtime import CHILD_OPTION, CHILDREN_MODULE
    from .startup import start
else:  # run from its own file: the other templates are beside it
    from runtime import CHILD_OPTION, CHILDREN_MODULE
    from startup import start

# FUNCTION of MODULE is called: a dotted path for one inside a class.
MODULE = "__main__"  # filled in at packaging time
FUNCTION = ""  # filled in at packaging time


def enter():
    # A child of multiprocessing runs before the application's own modules
    # are imported, as under python -c.
    if CHILD_OPTION in sys.argv[1:] and __import__(CHILDREN_MODULE).run_child():
        return iter((None,))
    # As the wrappers' `from MODULE import FIRST` does, FIRST may be a
    # submodule that MODULE does not import itself (pyjokes:cli.main).
    first, _, rest = FUNCTION.partition(".")
    __import__(MODULE, fromlist=[first])
    target = getattr(sys.modules[MODULE], first)
    for part in rest.split(".") if rest else ():
        target = getattr(target, part)
    if not callable(target):
        target()  # the interpreter's own error
    # sys.exit(target()), run by run with no frame of ours below the
    # function's: type(target).__call__(target) is the call target().
    return map(sys.exit, map(type(target).__call__, (target,)))


# What the launcher calls.
run = map(next, map(start, (enter,))).__next__
