# Finds a module as the import system would, without importing it: joined
# into __startup__ where the entry looks for one (a module entry, or a script
# in the archive).
import sys


# The import record of `name` (below `path`, a package's __path__).
def find(name, path=None):
    for finder in sys.meta_path:
        found = finder.find_spec(name, path)
        if found is not None:
            return found
    raise ImportError("No module named " + name, name=name)
