# The entry of an application run as a script: its main script, compiled as
# the module "__main__" beside __startup__, runs as the program's __main__
# module. Joined into __startup__ for that entry only: enter() prepares, and
# gives the step that runs it (see run there).
# sys and the other names it uses are __startup__'s.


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
    # Run by __startup__'s run, with no frame of ours below the program's.
    return map(exec, (loader.get_code("__main__"),), (main.__dict__,))
