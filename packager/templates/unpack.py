"""The packages of a single file that read their files by a path beside
their modules (open(os.path.join(os.path.dirname(__file__), "data.json")),
a listing of a data directory, a library loaded by its path): when such a
package is first imported, its files (its data, and the libraries it loads
by a path, not its modules) are written once into the process's private
directory, and its modules are named after their places there (__file__,
__path__, importlib.resources' paths), so that a path made from them finds
the files, while their code is read from the file as every other module's.
Shipped only in a single file that has such packages, as
__startup_unpack__, which the archive's importer (archive.py) imports at
start; the private directory is __startup_onefile__'s (onefile.py)."""
import sys

if __package__:
    from .internals import fix_co_filename, path_isdir, path_isfile, zip_directory_cache
else:  # run from its own file: the other templates are beside it
    from internals import fix_co_filename, path_isdir, path_isfile, zip_directory_cache

# top-level package -> the entries of its files that are written
PACKAGES = {}  # filled in at packaging time
# entry -> its mode, where that is not 0o644
MODES = {}  # filled in at packaging time
# the written libraries that need shipped ones: those are loaded from
# memory before the package can load it, so that the loader finds them
PRELOAD = ()  # filled in at packaging time
# a library of modules that mypyc compiled together -> the packages above
# whose modules it makes, and names after its own place
MYPYC_GROUPS = {}  # filled in at packaging time

LOADERS_MODULE = "__startup_onefile__"
SEP = "/"
DEFAULT_MODE = 0o644

ARCHIVE = ""  # the file, whose archive the modules come from
written = {}  # top-level package -> the private directory its files are in
failed = set()  # the packages whose files could not be written: imported as without
importer_type = None


def install(archive_type, archive):
    """Answers the imports of the packages to write, before the archive's
    own finder; and the imports from their places in the private
    directory, after the archive's own hook."""
    global ARCHIVE, importer_type
    ARCHIVE = archive
    importer_type = unpacked_type(archive_type)
    sys.meta_path.insert(0, sys.modules[__name__])
    sys.path_hooks.insert(1, path_hook)


def find_spec(name, path=None, target=None):
    if path is not None or name not in PACKAGES:
        return None
    base = unpack(name)
    if base is None:
        return None  # the archive's, whose paths find nothing on disk
    return importer_type(ARCHIVE, base).find_spec(name, target)


def path_hook(path):
    path = path.rstrip(SEP)
    for top, base in written.items():
        if path == base + SEP + top or path.startswith(base + SEP + top + SEP):
            return importer_type(ARCHIVE + path[len(base):], base)
    raise ImportError("not a place of the application's private directory", path=path)


def unpack(top):
    """The private directory that holds the files of `top`, written on the
    first call; None where they cannot be written."""
    if top in written or top in failed:
        return written.get(top)
    loaders = __import__(LOADERS_MODULE)
    with loaders.lock:
        if top not in written and top not in failed:
            files = zip_directory_cache[ARCHIVE]
            names = PACKAGES[top]
            for entry in PRELOAD:
                if entry in names:
                    loaders.load_libraries(files, entry, True)
            base = loaders.write_entries(files, names, MODES, DEFAULT_MODE)
            if base is None:
                failed.add(top)
            else:
                written[top] = base.decode(sys.getfilesystemencoding(), "surrogateescape")
    return written.get(top)


def group_place(name, entry):
    """Where the mypyc library `name` (its archive entry `entry`) is placed:
    in the private directory, with the files of the packages whose modules
    it makes, or None to leave it in the archive."""
    base = None
    for top in MYPYC_GROUPS.get(name, ()):
        base = unpack(top) or base
    return None if base is None else base + SEP + entry


class Resources:
    """importlib.resources' reader of a written package: its files() is the
    real directory they were written to, as for an installed package (a
    path that stays, as_file gives it as it is); the rest is the archive's
    reader's."""

    def __init__(self, stock, directory):
        self._stock, self._directory = stock, directory

    def files(self):
        import pathlib
        return pathlib.Path(self._directory)

    def resource_path(self, resource):
        path = self._directory + SEP + resource
        if path_isfile(path):
            return path
        return self._stock.resource_path(resource)

    def __getattr__(self, name):
        return getattr(self._stock, name)


def unpacked_type(archive_type):
    class Unpacked(archive_type):
        """The archive's importer of a directory of a written package, whose
        modules are named after the same place in the private directory
        `base`; what is read by such a name is read from the archive."""

        def __init__(self, path, base):
            archive_type.__init__(self, path)
            self.base = base

        def moved(self, path):
            if path.startswith(self.archive + SEP):
                return self.base + path[len(self.archive):]
            return path

        def back(self, path):
            if path.startswith(self.base + SEP):
                return self.archive + path[len(self.base):]
            return path

        def get_filename(self, fullname):
            return self.moved(archive_type.get_filename(self, fullname))

        def get_code(self, fullname):
            code = archive_type.get_code(self, fullname)
            fix_co_filename(code, self.moved(code.co_filename))
            return code

        def get_data(self, pathname):
            return archive_type.get_data(self, self.back(pathname))

        def find_spec(self, fullname, target=None):
            found = archive_type.find_spec(self, fullname, target)
            if found is None:
                return None
            if found.origin is not None and found.has_location:
                found.origin = self.moved(found.origin)
            if found.submodule_search_locations is not None:
                found.submodule_search_locations[:] = [self.moved(path) for path in found.submodule_search_locations]
            if found.loader is not None and found.loader is not self and hasattr(found.loader, "path"):
                found.loader.path = self.moved(found.loader.path)  # an extension module, loaded from memory
            return found

        def get_resource_reader(self, fullname):
            stock = archive_type.get_resource_reader(self, fullname)
            directory = self.base + SEP + self.prefix + fullname.rpartition(".")[2]
            if stock is None or not path_isdir(directory):
                return stock
            return Resources(stock, directory)

    return Unpacked
