# Where the folder keeps its modules as files: the finder that answers
# imports from the index of lib/ (index.py, lib/__startup_index__.pyc) is
# imported at the first import that reaches this module, which stands in its
# place among the finders until then, so that a start without imports reads
# neither. Joined into __startup__, whose names it uses; __startup__ itself
# is the stand-in: a class of its own would cost more to make at each start
# than a small application's whole run.
INDEX_MODULE = "__startup_index__"
STAND_IN = sys.modules[__name__]
_finding_index = False


def find_spec(name, path=None, target=None):
    global _finding_index
    if _finding_index:
        # The index's own module, found by the import system's search; or
        # there is none, and this stays in its place, finding nothing.
        return None
    _finding_index = True
    try:
        finder = __import__(INDEX_MODULE)
    except ImportError:
        return None
    finder.install(ROOTS)
    # In this place, not removed: the search that called this goes on with
    # the finders after it. (The application may have taken it out meanwhile.)
    if STAND_IN in sys.meta_path:
        sys.meta_path[sys.meta_path.index(STAND_IN)] = finder
    return finder.find_spec(name, path, target)
