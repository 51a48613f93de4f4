"""The import record of each module of the folder's lib/, from the index of
lib/ that the packager wrote (lib/modules.index), read in one marshal.loads.
The import system's own search asks the file system for the directory and
for each name a module could have, at every import; this answers the same
from a dictionary. A module of its own beside __startup__ in lib/, which
__startup__ imports at the first import that reaches it (where the folder
keeps its modules as files), and puts in its own place among the finders,
before the import system's path finder."""
import _io
import marshal
import sys

import _frozen_importlib_external as _external

if __package__:
    from .internals import path_sep
else:  # run from its own file: the other templates are beside it
    from internals import path_sep

SEP = path_sep
MODULE_INDEX = "modules.index"
MODULE_INDEX_FORMAT = "pylauncher module index 1"
# The kinds of entry: a compiled module, a package whose __init__ is one,
# an extension module, a package whose __init__ is one.
COMPILED, COMPILED_PACKAGE, EXTENSION, EXTENSION_PACKAGE = range(4)

# The folder's two places, as the launcher set sys.path; lib/ holds this.
TOP = []
LIB = ""
_modules = {}
# The module of multiprocessing that starts children, found so too and made
# to mark them by __startup__'s module for them (runtime.py).
MARKING_MODULE = CHILDREN_MODULE = None


def install(roots, marking_module=None, children_module=None):
    """Reads the index of lib/, the last of `roots`. Without one that can be
    used, this finds nothing, and the import system searches as always;
    `marking_module` is handed to `children_module`'s marking_record."""
    global LIB, _modules, MARKING_MODULE, CHILDREN_MODULE
    MARKING_MODULE, CHILDREN_MODULE = marking_module, children_module
    TOP[:] = roots
    LIB = roots[-1]
    _modules = {}
    try:
        with _io.open_code(LIB + SEP + MODULE_INDEX) as f:
            form, modules = marshal.loads(f.read())
    except Exception:  # any fault of the index is the import system's own search
        return
    if form == MODULE_INDEX_FORMAT and type(modules) is dict:
        _modules = modules


def find_spec(name, path=None, target=None, marking=True):
    if marking and name == MARKING_MODULE:
        return __import__(CHILDREN_MODULE).marking_record(sys.modules[__name__], name, path, target)
    # {module name: (its directory below lib/, "" for lib/ itself; its file
    # there; its kind)}
    entry = _modules.get(name)
    if entry is None:
        return None
    directory, file, kind = entry
    place = LIB + SEP + directory.replace("/", SEP) if directory else LIB
    # Only where the search would find this very file first: for a module at
    # the top, with the folder's places first on sys.path; below a package,
    # with the package's own directory alone as its path.
    if path is None:
        if directory or sys.path[:len(TOP)] != TOP:
            return None
    elif type(path) is not list or path != [place]:
        return None
    origin = place + SEP + file.replace("/", SEP)
    loader = (_external.SourcelessFileLoader if kind < EXTENSION else _external.ExtensionFileLoader)(name, origin)
    return _external.spec_from_file_location(
        name, origin, loader=loader,
        submodule_search_locations=[place + SEP + name.rpartition(".")[2]] if kind % 2 else None)


def invalidate_caches():
    # Files put into lib/ since, or taken away: the import system's search
    # finds what is there.
    _modules.clear()
