# The entry of an application run as a function: FUNCTION of MODULE is
# called, and its result is the exit status, as the console-script wrappers
# of installed distributions do. Joined into __startup__ for that entry only.
# sys and the other names it uses are __startup__'s.


def enter():
    # A child of multiprocessing runs before the application's own modules
    # are imported, as under python -c.
    if CHILD_OPTION in sys.argv[1:] and __import__(CHILDREN_MODULE).run_child():
        return
    __import__(MODULE)
    target = sys.modules[MODULE]
    for part in FUNCTION.split("."):
        target = getattr(target, part)
    sys.exit(target())
