"""The importer of the application's archive: its directory read from the
index the packager wrote beside it, its modules named after their places in
it. Joined into __startup__ after runtime.py where the folder has an archive
or is a single file. Comments rather than docstrings below: each start reads
all of __startup__'s code."""
import _imp
import _io
import marshal
import sys
import zipimport

import _frozen_importlib as _bootstrap
import _frozen_importlib_external as _external

if __package__:
    from .internals import (CHECK_HASH_BASED_PYCS, ZIP_RECORD_FIELDS, ZIPIMPORTER_FILES, LoaderBasics,
                            extension_suffixes, get_data, get_files, os_module, path_join, supported_file_loaders,
                            zip_directory_cache, zip_path_sep, zipimporter_find_spec)
    from .runtime import BELOW_ROOTS, CHILDREN_MODULE, MARKING_MODULE, ROOTS, SEP, name_in_folder
else:  # run from its own file: the other templates are beside it
    from internals import (CHECK_HASH_BASED_PYCS, ZIP_RECORD_FIELDS, ZIPIMPORTER_FILES, LoaderBasics,
                           extension_suffixes, get_data, get_files, os_module, path_join, supported_file_loaders,
                           zip_directory_cache, zip_path_sep, zipimporter_find_spec)
    from runtime import BELOW_ROOTS, CHILDREN_MODULE, MARKING_MODULE, ROOTS, SEP, name_in_folder

# A single file's launcher carries the module that loads from memory; its
# archive importer adds that (onefile.py in the packager, shipped there only).
SINGLE_FILE = "_pylauncher" in sys.builtin_module_names
SINGLE_FILE_MODULE = "__startup_onefile__"
# A single file whose packages read their files by a path carries the module
# that writes them out when they are imported (unpack.py in the packager),
# and only such a file: its importer installs that at start.
UNPACK_ENTRY = "__startup_unpack__.pyc"
# A single file whose entries hold names that are no UTF-8 carries the module
# that names them as the file system does (renamed.py), and only such a file.
RENAMED_ENTRY = "__startup_renamed__.pyc"
renames = False  # in such a file, once its importer is installed

# The archive's index, beside it: its directory as zipimport reads it, in one
# marshal.loads (see the packager's writer), each record's numbers after its
# path (ZIP_RECORD_FIELDS) 8 bytes each in the machine's order.
ARCHIVE_SUFFIX = ".zip"
INDEX_SUFFIX = ".index"
INDEX_FORMAT = "pylauncher archive index 2"


def is_ours(path):
    return path in ROOTS or path.startswith(BELOW_ROOTS)


# `path` without the separators that may end it or repeat inside it:
# the paths the hook is given are joined from the folder's own.
def normal(path):
    while SEP + SEP in path:
        path = path.replace(SEP + SEP, SEP)
    return path.rstrip(SEP) or path


# The entries zipimport tries for a module, in its order: a package, then a
# plain module; compiled before source.
ARCHIVE_ENTRIES = tuple(suffix.replace("/", zip_path_sep)
                        for suffix in ("/__init__.pyc", "/__init__.py", ".pyc", ".py"))
PACKAGE_ENTRY, PACKAGE_SOURCE_ENTRY, MODULE_ENTRY = ARCHIVE_ENTRIES[:3]
# The compiled entries of a package and of a plain module, in that order; and
# how the packager's compiled files begin: an unchecked hash-based pyc.
COMPILED_ENTRIES = ((PACKAGE_ENTRY, True), (MODULE_ENTRY, False))
UNCHECKED_HEADER = _external.MAGIC_NUMBER + b"\1\0\0\0"
CODE_TYPE = type(normal.__code__)

# An entry's data read by its offset: zipimport opens a buffered file for it
# and seeks twice. Where the system has no positioned read, zipimport's.
# A single file's launcher reads its entries itself, through zipimport's.
_pread = None if SINGLE_FILE else getattr(os_module, "pread", None)
LOCAL_HEADER = b"PK\3\4"


# The data of `entry`, a record of the directory (path, compression, sizes,
# offset, ...), stored uncompressed as the packager writes compiled modules;
# zipimport reads anything else, and what this cannot read, which it then
# reports with its own error, as without this.
def read_entry(archive, entry):
    size, offset = entry[2], entry[4]
    if entry[1] == 0 and _pread is not None:
        try:
            fd = os_module.open(archive, os_module.O_RDONLY)
        except OSError:
            fd = None
        if fd is not None:
            try:
                head = _pread(fd, 30, offset)
                if len(head) == 30 and head[:4] == LOCAL_HEADER:
                    offset += 30 + int.from_bytes(head[26:28], "little") + int.from_bytes(head[28:30], "little")
                    data = _pread(fd, size, offset)
                    if len(data) == size:
                        return data
            except OSError:
                pass
            finally:
                os_module.close(fd)
    return get_data(archive, entry)


# An archive's directory as zipimport keeps it (entry name -> the
# entry's record, its full path first), made from the index: the names,
# each mapped to its place in one array of the records' numbers, which
# become a record only when asked for. The folder may be anywhere, so no
# path is kept in the index.
class Directory(dict):
    __slots__ = ("prefix", "records")

    def __getitem__(self, name):
        at = dict.__getitem__(self, name) * ZIP_RECORD_FIELDS
        return (self.prefix + name,) + tuple(self.records[at:at + ZIP_RECORD_FIELDS])

    def get(self, name, default=None):
        return self[name] if name in self else default


# The directory of `archive` from its index, or None when the index is
# missing, damaged, or was not made for the archive as it is now (the
# archive's central directory and end record, compared byte for byte);
# zipimport then reads the archive itself, as without an index.
def read_index(archive):
    if zip_path_sep != "/":
        return None  # the index names entries as the archive does
    try:
        with _io.open_code(archive + INDEX_SUFFIX) as f:
            form, order, offset, tail, names, numbers = marshal.loads(f.read())
        if (form != INDEX_FORMAT or order != sys.byteorder or type(names) is not tuple
                or type(numbers) is not bytes or len(numbers) != len(names) * ZIP_RECORD_FIELDS * 8):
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


# Hands zipimport the archive's directory from the index, before
# anything reads the archive itself; true if it did.
def use_index(archive):
    if archive in zip_directory_cache:
        return False
    files = read_index(archive)
    if files is None:
        return False
    zip_directory_cache[archive] = files
    return True


# exec_module comes from the loaders' common base: before 3.10 zipimporter
# has only the old load_module, which reads its code past get_code.
# The flag of a zip entry whose name is UTF-8.
UTF8_NAME = 0x800


# Names the entries of the archive that zipfile has `opened` as the
# index names them: one stored by bytes that are no UTF-8 (a file name as
# the system gave it) by those bytes' surrogate escapes, as the folder's
# file system gives the name, not in code page 437, as zipfile reads it.
# Before anything has listed them: zipfile.Path's kinds keep the list.
def as_named(opened):
    for info in opened.filelist:
        if info.flag_bits & UTF8_NAME or info.orig_filename.isascii():
            continue
        try:
            name = info.orig_filename.encode("cp437").decode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            continue
        if name != info.filename and opened.NameToInfo.get(info.filename) is info:
            del opened.NameToInfo[info.filename]
            info.filename = name
            opened.NameToInfo[name] = info
    return opened


# zipimport's reader of a package, with the files() that 3.10's has:
# the package's directory in the archive as a zipfile.Path, its files
# named as the index names them.
class ArchiveFiles:
    def __init__(self, stock, archive, at):
        self._stock, self._archive, self._at = stock, archive, at

    def files(self):
        import zipfile
        found = zipfile.Path(self._archive, self._at)
        if renames:
            as_named(found.root)
        return found

    def __getattr__(self, name):
        return getattr(self._stock, name)


class Archive(zipimport.zipimporter, LoaderBasics):
    def get_filename(self, fullname):
        # zipimport's reads and unmarshals the module's code only to name its
        # file, while the import record is made; loading it then does it all again.
        # The archive's directory, read already, names it: every compiled
        # module in the application's archive loads, so none is passed over.
        files = getattr(self, ZIPIMPORTER_FILES, None)
        if files is None:
            files = get_files(self)  # 3.13 reads it again if the archive changed
        path = self.prefix + fullname.rpartition(".")[2]
        for suffix in ARCHIVE_ENTRIES:
            entry = files.get(path + suffix)
            if entry is not None:
                return entry[0]
        raise zipimport.ZipImportError("can't find module %r" % fullname, name=fullname)

    if zipimporter_find_spec is not None:  # before 3.10
        find_spec = zipimporter_find_spec

    def get_code(self, fullname):
        # The packager's compiled modules are read from their entries, which
        # the directory names, and unmarshalled: zipimport tries each name a
        # module could have, raising for each it has not, and checks a
        # compiled file against its source, which an unchecked one of ours
        # never is. Anything else is zipimport's to read.
        files = getattr(self, ZIPIMPORTER_FILES, None)
        if files is None:
            files = get_files(self)
        path = self.prefix + fullname.rpartition(".")[2]
        code = None
        for suffix, package in COMPILED_ENTRIES:
            if path + suffix in files:
                data = read_entry(self.archive, files[path + suffix])
                if data[:8] == UNCHECKED_HEADER and getattr(_imp, CHECK_HASH_BASED_PYCS) != "always":
                    code = marshal.loads(memoryview(data)[16:])
                break
        if type(code) is not CODE_TYPE:
            code = super().get_code(fullname)
            package = self.is_package(fullname)
        directory = path_join(self.archive, self.prefix)
        if package:
            directory = path_join(directory, fullname.rpartition(".")[2])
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

    def get_resource_reader(self, fullname):
        # Before 3.10 zipimport's reader has no files(), and
        # importlib_resources then falls back to a view of it that cannot
        # tell whether a file is there (pendulum's locales on 3.8); from
        # 3.10 its files() names a file that is no UTF-8 otherwise than
        # the index and the folder do.
        stock = super().get_resource_reader(fullname)
        if stock is None or sys.version_info >= (3, 10) and not renames:
            return stock
        at = (self.prefix + fullname.rpartition(".")[2]).replace(SEP, "/") + "/"
        return ArchiveFiles(stock, self.archive, at)

    def invalidate_caches(self):
        # zipimport reads the whole directory again; the index, still
        # made for the archive, gives it at once.
        zip_directory_cache.pop(self.archive, None)
        if not use_index(self.archive):
            stock = getattr(super(), "invalidate_caches", None)
            if stock is not None:
                stock()
            return
        if hasattr(self, ZIPIMPORTER_FILES):  # before 3.13 each importer keeps its own
            setattr(self, ZIPIMPORTER_FILES, zip_directory_cache[self.archive])


# The folder's directories, in its archive layout too, are the import
# system's own: runtime.py names what they load.
DIRECTORY_HOOK = _external.FileFinder.path_hook(*supported_file_loaders())


if SINGLE_FILE:  # made only where it is used: every class costs each start
    EXTENSION_SUFFIXES = tuple(extension_suffixes())

    # The archive importer of a single file, which is the archive: its
    # extension modules too are in it, loaded from memory (__startup_onefile__,
    # imported at the first one).
    class SingleFile(Archive):
        def _entries(self):
            files = getattr(self, ZIPIMPORTER_FILES, None)
            return files if files is not None else get_files(self)

        def __init__(self, path):
            # The file's own places, from the directory the launcher gave
            # zipimport, without asking the file system: the file may have been
            # removed or replaced since the process started from it.
            archive = ROOTS[0]
            ours = path == archive or path.startswith(archive + SEP)
            if not ours or archive not in zip_directory_cache:
                super().__init__(path)
                return
            self.archive = archive
            self.prefix = path[len(archive) + 1:].strip(SEP)
            self.prefix += SEP if self.prefix else ""
            if sys.version_info < (3, 13):  # from 3.13 on, zipimport asks its cache each time
                setattr(self, ZIPIMPORTER_FILES, zip_directory_cache[archive])

        def find_spec(self, fullname, target=None):
            files = self._entries()
            base = self.prefix + fullname.rpartition(".")[2]
            for place in (base, base + SEP + "__init__"):
                for suffix in EXTENSION_SUFFIXES:
                    if place + suffix in files:
                        return __import__(SINGLE_FILE_MODULE).extension_record(fullname, files, place + suffix)
            return super().find_spec(fullname, target)

        def create_module(self, record):
            # ctypes takes _ctypes' dlopen as its code runs: made here, before,
            # the one that finds a shipped library by its name. An exec_module
            # of ours would leave its frame below every module's code, and a
            # warning that names its importer by its stacklevel (dateutil's,
            # from the program's __main__) would name this module instead, and
            # be filtered as this module's.
            if record.name == "ctypes":
                __import__(SINGLE_FILE_MODULE).patch_ctypes(__import__("_ctypes"), self._entries())
            return super().create_module(record)

        def invalidate_caches(self):
            pass  # the file the process started from, open since, does not change


archive_type = SingleFile if SINGLE_FILE else Archive

TOP_ARCHIVE = list(ROOTS[:1])


# The import record of a module of the application's archive, answered from
# the directory read already: this module stands among the finders before
# the import system's path finder, which would ask each place of sys.path's
# importer, and the importer each name a module could have, for the same
# record. Only where the search would come to the same importer and the same
# compiled entry first: at the top, with the archive first on sys.path; below
# a package, with one place as its path whose importer is the archive's. Any
# other record, a source or namespace package, an extension module inside
# a single file, is the search's. The module of multiprocessing that starts
# children is found so too, and made to mark them (runtime.py), unless
# `marking` is false.
def find_spec(name, path=None, target=None, marking=True):
    if marking and name == MARKING_MODULE:
        return __import__(CHILDREN_MODULE).marking_record(sys.modules[__name__], name, path, target)
    if path is None:
        if sys.path[:1] != TOP_ARCHIVE:
            return None
        place = TOP_ARCHIVE[0]
    elif type(path) is list and len(path) == 1:
        place = path[0]
    else:
        return None
    importer = sys.path_importer_cache.get(place)
    if importer is None:
        # Made as the search makes it, by the first hook, where that is ours;
        # a place given no importer stays so.
        if (place in sys.path_importer_cache or not place.startswith(TOP_ARCHIVE[0])
                or sys.path_hooks[:1] != [path_hook]):
            return None
        try:
            importer = path_hook(place)
        except ImportError:
            return None
        sys.path_importer_cache[place] = importer
    if type(importer) is not archive_type:
        return None
    files = getattr(importer, ZIPIMPORTER_FILES, None)
    if files is None:
        files = zip_directory_cache.get(importer.archive)
        if files is None:
            return None
    entry = importer.prefix + name.rpartition(".")[2]
    if entry + PACKAGE_ENTRY in files:
        package = True
    elif entry + PACKAGE_SOURCE_ENTRY in files or entry + MODULE_ENTRY not in files:
        return None
    else:
        package = False
    if SINGLE_FILE:
        for stem in (entry, entry + zip_path_sep + "__init__"):
            for suffix in EXTENSION_SUFFIXES:
                if stem + suffix in files:
                    return None
    origin = importer.archive + SEP + entry + (PACKAGE_ENTRY if package else MODULE_ENTRY)
    found = _bootstrap.ModuleSpec(name, importer, origin=origin, is_package=package)
    found.has_location = True
    if package:
        found.submodule_search_locations.append(origin.rpartition(SEP)[0])
    return found


def path_hook(path):
    if not is_ours(normal(path)):
        raise ImportError("not a place of the application's folder", path=path)
    try:
        return archive_type(path)
    except ImportError:
        return DIRECTORY_HOOK(path)


# The archive's importer in place of zipimport's, given the directory
# from the index, before anything reads the archive itself.
def install_archive():
    global renames
    if path_hook in sys.path_hooks:
        return
    for root in ROOTS:
        if root.endswith(ARCHIVE_SUFFIX):
            use_index(root)
    sys.path_hooks.insert(0, path_hook)
    for key in list(sys.path_importer_cache):
        # The directories listed already keep the import system's finders;
        # any other place of ours is asked of the hook again.
        if is_ours(normal(key)) and type(sys.path_importer_cache[key]) is not _external.FileFinder:
            del sys.path_importer_cache[key]
    if SINGLE_FILE:
        files = zip_directory_cache.get(ROOTS[0], ())
        if RENAMED_ENTRY in files:
            __import__(RENAMED_ENTRY[:-4]).install(files)
            renames = True
        if UNPACK_ENTRY in files:
            __import__(UNPACK_ENTRY[:-4]).install(archive_type, ROOTS[0])
