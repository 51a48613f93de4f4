"""The interpreter's internals that the packager, the __startup__ it writes
and the modules beside that rely on, each named here once, with what it is
for and where versions differ: every name that is no public API (an
underscore's, or one that no public module has), and the shape of a private
record or call. tests/packager/test_templates.py checks each one on every
interpreter of the suite. The launcher's own uses, in C, are named here too.

A template imports what it needs from here; joined into a __startup__, or a
module beside it, that gets only the statements that make the names it
imports, before its own code: every start reads all of __startup__'s code.

The names of importlib's own modules without an underscore (ModuleSpec,
SourcelessFileLoader, spec_from_file_location, MAGIC_NUMBER) are
importlib.machinery's and importlib.util's, public: the templates take them
from _frozen_importlib and _frozen_importlib_external, which the interpreter
loads before any code runs, since importing importlib costs more than a
small application's whole start."""
import _imp
import sys
import zipimport

import _frozen_importlib as _bootstrap
import _frozen_importlib_external as _external

# ---------------------------------------------------------------- importlib

# Runs an import record (its one argument) as the import system does, 3.8-3.13:
# importlib._bootstrap's (_frozen_importlib's), which its other half holds
# as _bootstrap. The finder of lib/'s index is loaded so, without the
# search; the launcher loads __startup__ so (platform_linux_folder.cpp).
load_record = _external._bootstrap._load

# The one function by which every loader of compiled files makes a code
# object from the data of a .pyc, (data, name=None, bytecode_path=None,
# source_path=None), 3.8-3.13, looked up in its module at each call:
# __startup__ puts its own there under this name (runtime.py).
COMPILE_BYTECODE = "_compile_bytecode"

# The import system's path helpers, which need no os module, (path) and
# (*path_parts): the same on POSIX from 3.8 to 3.13; on Windows they split
# drives and UNC roots with nt._path_splitroot.
path_isabs = _external._path_isabs
path_join = _external._path_join
path_isfile = _external._path_isfile
path_isdir = _external._path_isdir
# The separator the import system joins paths with, and all it accepts.
# Also the launcher's (names.cpp).
path_sep = _external.path_sep
path_separators = _external.path_separators
# posix, or nt on Windows, as the import system has it without os.
os_module = _external._os

# The loaders' common base for a loader with get_code: exec_module and
# load_module, 3.8-3.13. Before 3.10 zipimporter has only its own
# load_module, which reads the code past get_code.
LoaderBasics = _external._LoaderBasics

# The (loader, suffixes) pairs the path finder's directories load, in its
# order, () -> list, 3.8-3.13. Also the launcher's (platform_linux_folder.cpp).
supported_file_loaders = _external._get_supported_file_loaders

# ---------------------------------------------------------------- _imp

# Renames the file of a code object and of the code inside it, (code, path,
# /), 3.8-3.13, as the loaders name what they compile from a source. Also
# the launcher's (names.cpp).
fix_co_filename = _imp._fix_co_filename
# The mode --check-hash-based-pycs set: "default", "always" or "never",
# read at each use as the loaders read it.
CHECK_HASH_BASED_PYCS = "check_hash_based_pycs"
# What ExtensionFileLoader loads an extension module with: create_dynamic
# (record, file=..., /) makes the module, exec_dynamic (mod, /) runs its
# initialisation; and the suffixes it loads, () -> list.
create_dynamic = _imp.create_dynamic
exec_dynamic = _imp.exec_dynamic
extension_suffixes = _imp.extension_suffixes
# The names of the modules this interpreter takes frozen, () -> list, from
# 3.11 on; None before, where only importlib's own and zipimport are.
frozen_module_names = getattr(_imp, "_frozen_module_names", None)

# ---------------------------------------------------------------- sys

# The frame of the caller, (depth=0, /): __startup__ names its own code.
getframe = sys._getframe
# Where the import system names the sources of frozen modules it imports,
# from 3.11 on (nothing reads it before); the ones imported already keep
# theirs in their records' loader_state (filename, and origname, the name
# they were frozen under), from 3.11 on too.
STDLIB_DIR = "_stdlib_dir"
# The interpreter a virtual environment's python stands for: the launcher
# sets it, as sys.executable, to its own program name (startup.cpp).
BASE_EXECUTABLE = "_base_executable"

# ---------------------------------------------------------------- zipimport

# zipimport's directories of the archives it has read, {archive: {entry name:
# record}}, 3.8-3.13. Before 3.13 an importer keeps its archive's as its
# attribute ZIPIMPORTER_FILES; from 3.13 on it asks this at each use, by its
# method get_files, (self), which reads the archive again if it changed
# (None before). The launcher of a single file puts the file's there before
# anything imports (platform_linux_onefile.cpp).
zip_directory_cache = zipimport._zip_directory_cache
ZIPIMPORTER_FILES = "_files"
get_files = getattr(zipimport.zipimporter, "_get_files", None)
# An entry's record: (full path, compression, compressed size, size, offset
# of its local header, time, date, CRC), 3.8-3.13; the numbers after the
# path are this many.
ZIP_RECORD_FIELDS = 7
# The data of an entry, (archive, toc_entry), 3.8-3.13. The launcher of a
# single file puts a reader of its own in its place first, which checks the
# file's own entries (platform_linux_onefile.cpp): bound here after that.
get_data = zipimport._get_data
# An archive's directory read from its central directory, (archive).
read_directory = zipimport._read_directory
# The separator of zipimport's entry names and paths.
zip_path_sep = zipimport.path_sep

# zipimporter's find_spec, as 3.10's, where it has none (None from 3.10 on):
# the import system would ask it through the older protocol, which tries
# every name of a module twice. Made, as 3.10's is, of zipimport's
# _get_module_info and _get_module_path, (self, fullname), and _is_dir,
# (self, path), which 3.8 and 3.9 have too.
if hasattr(zipimport.zipimporter, "find_spec"):
    zipimporter_find_spec = None
else:
    def zipimporter_find_spec(self, fullname, target=None):
        found = zipimport._get_module_info(self, fullname)
        if found is not None:
            return _bootstrap.spec_from_loader(fullname, self, is_package=found)
        path = zipimport._get_module_path(self, fullname)
        if not zipimport._is_dir(self, path):
            return None
        record = _bootstrap.ModuleSpec(fullname, None, is_package=True)
        record.submodule_search_locations.append(self.archive + zipimport.path_sep + path)
        return record


# ---------------------------------------------------------------- others

# The options that give a child this interpreter's settings, () -> list,
# 3.8-3.13: multiprocessing starts its children with them. Asked only here,
# since importing subprocess costs a start of its own.
def interpreter_flags():
    from subprocess import _args_from_interpreter_flags
    return _args_from_interpreter_flags()


# The function of multiprocessing.util by which multiprocessing starts every
# child on POSIX, (path, args, passfds): it imports the module
# POSIX_SUBPROCESS as it is called, and gives its fork_exec the child's
# environment (None: the process's own) at this place, the same from 3.2 to
# 3.13 while the other arguments change.
SPAWNV_PASSFDS = "spawnv_passfds"
POSIX_SUBPROCESS = "_posixsubprocess"
FORK_EXEC_ENVIRONMENT = 5
# On Windows, popen_spawn_win32's _winapi, by whose CreateProcess
# multiprocessing starts every child: its environment at this place.
WINAPI = "_winapi"
CREATE_PROCESS_ENVIRONMENT = 6
