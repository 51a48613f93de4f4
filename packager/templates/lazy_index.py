# Where the folder keeps its modules as files: the finder that answers
# imports from the index of lib/ (index.py, lib/__startup_index__.pyc) is
# loaded at the first import that reaches this module, which stands in its
# place among the finders until then, so that a start without imports reads
# neither. Joined into __startup__ where there is no archive; __startup__
# itself is the stand-in: a class of its own would cost more to make at each
# start than a small application's whole run.
import sys

import _frozen_importlib_external as _external

if __package__:
    from .internals import load_record
    from .runtime import CHILDREN_MODULE, MARKING_MODULE, ROOTS, SEP
else:  # run from its own file: the other templates are beside it
    from internals import load_record
    from runtime import CHILDREN_MODULE, MARKING_MODULE, ROOTS, SEP

INDEX_MODULE = "__startup_index__"
STAND_IN = sys.modules[__name__]
_finding_index = False


def find_spec(name, path=None, target=None, marking=True):
    # The module of multiprocessing that starts children is found so too, and
    # made to mark them (runtime.py), unless `marking` is false: also where
    # there is no index.
    if marking and name == MARKING_MODULE:
        return __import__(CHILDREN_MODULE).marking_record(STAND_IN, name, path, target)
    global _finding_index
    if _finding_index:
        # An import while the index's own module loads; or there is none, and
        # this stays in its place, finding nothing.
        return None
    _finding_index = True
    # Loaded from its file, which the packager put there, as the launcher
    # loads __startup__: the search would list the whole of lib/ to find it.
    origin = ROOTS[-1] + SEP + INDEX_MODULE + ".pyc"
    loader = _external.SourcelessFileLoader(INDEX_MODULE, origin)
    try:
        finder = load_record(_external.spec_from_file_location(INDEX_MODULE, origin, loader=loader,
                                                               submodule_search_locations=None))
    except (ImportError, OSError):
        return None
    finder.install(ROOTS, MARKING_MODULE, CHILDREN_MODULE)
    # In this place, not removed: the search that called this goes on with
    # the finders after it. (The application may have taken it out meanwhile.)
    if STAND_IN in sys.meta_path:
        sys.meta_path[sys.meta_path.index(STAND_IN)] = finder
    return finder.find_spec(name, path, target, marking)
