"""What a packaged application does before it runs, whichever way it runs:
the importers that name the files inside the application's folder, the
archive's directory read from the index the packager wrote beside it, and
the check for the command lines multiprocessing gives its own children.
Joined into __startup__, so that starting costs no import of its own."""
import _imp
import _io
import marshal
import sys
import zipimport

import _frozen_importlib_external as _external

# Not os: importing it costs more than a whole small application's start,
# and python -S does not import it either. The import system's own path
# helpers do what is needed here.
_join, _split, _isabs, SEP = _external._path_join, _external._path_split, _external._path_isabs, _external.path_sep

# The folder's two module places, as the launcher set sys.path; every other
# directory or archive is imported from as the interpreter always does.
ROOTS = tuple(sys.path)
COMPILED_SUFFIX = ".pyc"

# A single file's launcher carries the module that loads from memory; its
# archive importer adds that (onefile.py in the packager, shipped there only).
SINGLE_FILE = "_pylauncher" in sys.builtin_module_names
SINGLE_FILE_MODULE = "__startup_onefile__"

# The multiprocessing children's command lines are told apart by a module
# of their own, beside this one in lib/ (children.py in the packager).
CHILDREN_MODULE = "__startup_children__"
CHILD_OPTION = "-c"

# The archive's index, beside it: its directory as zipimport reads it, in one
# marshal.loads (see the packager's writer).
ARCHIVE_SUFFIX = ".zip"
INDEX_SUFFIX = ".index"
INDEX_FORMAT = "pylauncher archive index 2"
# The numbers of an entry's record after its path (compression, sizes,
# offset, time, date, CRC), each 8 bytes in the machine's order.
RECORD_FIELDS = 7


def normal(path):
    """`path` without the separators that may end it or repeat inside it:
    the paths the hook is given are joined from the folder's own."""
    while SEP + SEP in path:
        path = path.replace(SEP + SEP, SEP)
    return path.rstrip(SEP) or path


def is_ours(path):
    return any(path == root or path.startswith(root + SEP) for root in ROOTS)


def name_in_folder(code, directory):
    """Renames the code's file, compiled as a name relative to the module's
    place, to the file of that name in `directory`: an absolute name, as the
    interpreter gives code it compiles from a source file, so that a traceback
    reads the source only where it was shipped beside the compiled module,
    never a file of the same name in the current directory."""
    name = code.co_filename
    if not name or _isabs(name) or (name.startswith("<") and name.endswith(">")):
        return
    _imp._fix_co_filename(code, _join(directory, _split(name)[1]))


class CompiledFile(_external.SourcelessFileLoader):
    def get_code(self, fullname):
        code = super().get_code(fullname)
        name_in_folder(code, _split(self.path)[0])
        return code


# The entries zipimport tries for a module, in its order: a package, then a
# plain module; compiled before source.
ARCHIVE_ENTRIES = ("/__init__.pyc", "/__init__.py", ".pyc", ".py")
ARCHIVE_SEP = getattr(zipimport, "path_sep", SEP)


class Directory(dict):
    """An archive's directory as zipimport keeps it (entry name -> the
    entry's record, its full path first), made from the index: the names,
    each mapped to its place in one array of the records' numbers, which
    become a record only when asked for. The folder may be anywhere, so no
    path is kept in the index."""
    __slots__ = ("prefix", "records")

    def __getitem__(self, name):
        at = dict.__getitem__(self, name) * RECORD_FIELDS
        return (self.prefix + name,) + tuple(self.records[at:at + RECORD_FIELDS])

    def get(self, name, default=None):
        return self[name] if name in self else default


def read_index(archive):
    """The directory of `archive` from its index, or None when the index is
    missing, damaged, or was not made for the archive as it is now (the
    archive's central directory and end record, compared byte for byte);
    zipimport then reads the archive itself, as without an index."""
    if ARCHIVE_SEP != "/":
        return None  # the index names entries as the archive does
    try:
        with _io.open_code(archive + INDEX_SUFFIX) as f:
            form, order, offset, tail, names, numbers = marshal.loads(f.read())
        if (form != INDEX_FORMAT or order != sys.byteorder or type(names) is not tuple
                or type(numbers) is not bytes or len(numbers) != len(names) * RECORD_FIELDS * 8):
            return None
        with _io.open_code(archive) as f:
            f.seek(offset)
            if f.read(len(tail) + 1) != tail:
                return None
        files = Directory(zip(names, range(len(names))))
    except Exception:  # any fault of the index is the archive's own reading
        return None
    files.prefix = archive + SEP
    files.records = memoryview(numbers).cast("Q")
    return files


def use_index(archive):
    """Hands zipimport the archive's directory from the index, before
    anything reads the archive itself; true if it did."""
    if archive in zipimport._zip_directory_cache:
        return False
    files = read_index(archive)
    if files is None:
        return False
    zipimport._zip_directory_cache[archive] = files
    return True


# exec_module comes from the loaders' common base: before 3.10 zipimporter
# has only the old load_module, which reads its code past get_code.
class Archive(zipimport.zipimporter, _external._LoaderBasics):
    def get_filename(self, fullname):
        # zipimport's reads and unmarshals the module's code only to name its
        # file, while the import record is made; loading it then does it all again.
        # The archive's directory, read already, names it: every compiled
        # module in the application's archive loads, so none is passed over.
        files = getattr(self, "_files", None)
        if files is None:
            files = self._get_files()  # 3.13 reads it again if the archive changed
        path = self.prefix + fullname.rpartition(".")[2]
        for suffix in ARCHIVE_ENTRIES:
            entry = files.get(path + suffix.replace("/", ARCHIVE_SEP))
            if entry is not None:
                return entry[0]
        raise zipimport.ZipImportError("can't find module %r" % fullname, name=fullname)

    def get_code(self, fullname):
        code = super().get_code(fullname)
        directory = _join(self.archive, self.prefix)
        if self.is_package(fullname):
            directory = _join(directory, fullname.rpartition(".")[2])
        name_in_folder(code, directory.rstrip(SEP))
        return code

    def get_source(self, fullname):
        # The source shipped under the code's file name, which for the
        # program's own script is the script's name. A module known by
        # another name than its import record's (multiprocessing runs the
        # parent's __main__ again as __mp_main__) is asked for by that name.
        found = getattr(sys.modules.get(fullname), "__spec__", None)
        if found is not None and found.loader is self:
            fullname = found.name
        name = self.get_code(fullname).co_filename
        if name.startswith(self.archive + SEP):
            try:
                return self.get_data(name).decode("utf-8")
            except (OSError, UnicodeDecodeError):
                pass
        return super().get_source(fullname)

    def invalidate_caches(self):
        # zipimport reads the whole directory again; the index, still
        # made for the archive, gives it at once.
        zipimport._zip_directory_cache.pop(self.archive, None)
        if not use_index(self.archive):
            stock = getattr(super(), "invalidate_caches", None)
            if stock is not None:
                stock()
            return
        if hasattr(self, "_files"):  # before 3.13 each importer keeps its own
            self._files = zipimport._zip_directory_cache[self.archive]


# The compiled bytes come before a source of the same name: a source is
# shipped for reading, not to be compiled again.
DIRECTORY_HOOK = _external.FileFinder.path_hook(
    (_external.ExtensionFileLoader, _imp.extension_suffixes()),
    (CompiledFile, _external.BYTECODE_SUFFIXES),
    (_external.SourceFileLoader, _external.SOURCE_SUFFIXES))

# The compiled file of the program's own script: runpy.run_path, with which
# multiprocessing runs the parent's script again in a child, is given this
# path, and imports the script from the place it lies in.
script_file = None


if SINGLE_FILE:  # made only where it is used: every class costs each start
    EXTENSION_SUFFIXES = tuple(_imp.extension_suffixes())

    class SingleFile(Archive):
        """The archive importer of a single file, which is the archive: its
        extension modules too are in it, loaded from memory (__startup_onefile__,
        imported at the first one)."""

        def _entries(self):
            files = getattr(self, "_files", None)
            return files if files is not None else self._get_files()

        def __init__(self, path):
            # The file's own places, from the directory the launcher gave
            # zipimport, without asking the file system: the file may have been
            # removed or replaced since the process started from it.
            archive = ROOTS[0]
            ours = path == archive or path.startswith(archive + SEP)
            if not ours or archive not in zipimport._zip_directory_cache:
                super().__init__(path)
                return
            self.archive = archive
            self.prefix = path[len(archive) + 1:].strip(SEP)
            self.prefix += SEP if self.prefix else ""
            if sys.version_info < (3, 13):  # from 3.13 on, zipimport asks its cache each time
                self._files = zipimport._zip_directory_cache[archive]

        def find_spec(self, fullname, target=None):
            files = self._entries()
            base = self.prefix + fullname.rpartition(".")[2]
            for place in (base, base + SEP + "__init__"):
                for suffix in EXTENSION_SUFFIXES:
                    if place + suffix in files:
                        return __import__(SINGLE_FILE_MODULE).extension_record(fullname, files, place + suffix)
            stock = getattr(super(), "find_spec", None)
            if stock is not None:
                return stock(fullname, target)
            return _external.PathFinder._legacy_get_spec(fullname, self)  # before 3.10

        def exec_module(self, module):
            super().exec_module(module)
            if module.__name__ == "ctypes":
                __import__(SINGLE_FILE_MODULE).patch_ctypes(module, self._entries())

        def invalidate_caches(self):
            pass  # the file the process started from, open since, does not change


archive_type = SingleFile if SINGLE_FILE else Archive


def path_hook(path):
    if script_file is not None and normal(path) == script_file:
        path = _split(path)[0]
    if not is_ours(normal(path)):
        raise ImportError("not a place of the application's folder", path=path)
    try:
        return archive_type(path)
    except ImportError:
        return DIRECTORY_HOOK(path)


def rename_loaded(module, compiled):
    """The code of a module imported before any of this ran, as the loaders
    above would have named it: its functions', its classes' methods'."""
    directory = _split(compiled)[0]
    own = _split(compiled)[1][:-1]
    name = module.__name__
    renamed = {}  # code file name -> the name in the folder, or None
    seen = set()
    pending = list(vars(module).values())
    while pending:
        value = pending.pop()
        kind = type(value)
        if kind is FUNCTION_TYPE:
            code = value.__code__
        elif isinstance(value, type):
            if value.__module__ == name and id(value) not in seen:
                seen.add(id(value))
                pending.extend(vars(value).values())
            continue
        elif kind is staticmethod or kind is classmethod:
            code = getattr(value.__func__, "__code__", None)
        elif kind is property:
            pending.extend(f for f in (value.fget, value.fset, value.fdel) if f is not None)
            continue
        else:
            continue
        if code is None:
            continue
        old = code.co_filename
        if old not in renamed:
            # Only code compiled from this module's own file: a function that
            # a decorator wraps carries the wrapper's code, from another file.
            renamed[old] = None
            if _split(old)[1] == own and not _isabs(old) and not old.startswith("<"):
                renamed[old] = _join(directory, own)
        if renamed[old] is not None:
            _imp._fix_co_filename(code, renamed[old])


FUNCTION_TYPE = type(rename_loaded)


def install(script=None):
    """From here on, modules imported from the folder carry the names of their
    files in it; `script` is the compiled file of the program's own script."""
    global script_file
    if script is not None:
        script_file = normal(script)
    if path_hook in sys.path_hooks:
        return
    for root in ROOTS:
        if root.endswith(ARCHIVE_SUFFIX):
            use_index(root)
    sys.path_hooks.insert(0, path_hook)
    for key in list(sys.path_importer_cache):
        if is_ours(key):
            old = sys.path_importer_cache.pop(key)
            if type(old) is _external.FileFinder:
                # The directory is listed already: the finder that takes
                # its place keeps that listing rather than make it again.
                try:
                    new = path_hook(key)
                    new._path_mtime, new._path_cache, new._relaxed_path_cache = (
                        old._path_mtime, old._path_cache, old._relaxed_path_cache)
                except (ImportError, AttributeError):
                    continue
                sys.path_importer_cache[key] = new
    for module in list(sys.modules.values()):
        compiled = getattr(module, "__file__", None)
        if (isinstance(compiled, str) and compiled.endswith(COMPILED_SUFFIX) and is_ours(compiled)
                and not getattr(module, "__named_in_folder__", False)):
            rename_loaded(module, compiled)


def find(name, path=None):
    """The import record of `name` (below `path`, a package's __path__)."""
    for finder in sys.meta_path:
        found = finder.find_spec(name, path)
        if found is not None:
            return found
    raise ImportError("No module named " + name, name=name)


def run_child():
    """Runs this process as the multiprocessing child its command line names,
    as python -c runs it, and tells whether it did."""
    if CHILD_OPTION not in sys.argv[1:]:
        return False
    child = __import__(CHILDREN_MODULE).multiprocessing_child(sys.argv)
    if child is None:
        return False
    start, sys.argv[:] = child
    start()
    return True
