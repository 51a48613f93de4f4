"""What a single file's archive importer (SingleFile, in archive.py) loads
only when it first needs it: extension modules and shared libraries loaded
from the file's archive through anonymous memory files, in the order the
loader needs them; ctypes finding a shipped library by its name; and the
data that a shipped library reads from a path of its own, made in a
private directory only once that library is loaded, and removed at exit.
Shipped only in a single file, as __startup_onefile__."""
import _imp
import sys
import zipimport

import _frozen_importlib as _bootstrap
import _frozen_importlib_external as _external
import _pylauncher
import _thread

# ELF entry -> the shipped libraries it needs itself, by entry
NEEDS = {}  # filled in at packaging time
# a name a shipped library is known or asked for by (its file name, its
# SONAME) -> its entry
NAMES = {}  # filled in at packaging time
# library entry -> ((variable, directory entry), ...) of the data it reads
DATA = {}  # filled in at packaging time
# the variables of DATA made only for a module outside the standard library
THIRD_PARTY_ONLY = ()  # filled in at packaging time
# the extension modules of the standard library, by entry
STANDARD = ()  # filled in at packaging time

ARCHIVE = sys.executable  # the file, which the launcher made the search path's one entry
memory_files = {}  # entry -> the path of its memory file
libraries = set()  # entries of the libraries loaded
made = set()  # the variables of DATA set
private = []  # the private directory, once made, and the process that made it
lock = _thread.RLock()


def locked(function):
    """`function` run by one thread at a time: two threads that import
    extension modules at once must not load one library twice (the loader
    would take the second memory file for another library)."""
    def run(*args):
        with lock:
            return function(*args)
    return run


@locked
def memory_file(files, entry):
    path = memory_files.get(entry)
    if path is None:
        record = files[entry]
        if record[1] != 0:
            raise ImportError("%s is compressed in the archive; it cannot be loaded" % entry)
        path = _pylauncher.memory_file(entry.rpartition("/")[2], record[4], record[2], record[7])
        memory_files[entry] = path
    return path


@locked
def load_libraries(files, entry, third_party):
    """Loads what `entry` needs of the shipped libraries, each after the
    ones it needs itself, so that the loader finds each by its SONAME."""
    order, seen = [], set()
    pending = [(entry, False)]
    while pending:
        name, expanded = pending.pop()
        if expanded:
            order.append(name)
            continue
        if name in seen:
            continue
        seen.add(name)
        pending.append((name, True))
        pending.extend((need, False) for need in reversed(NEEDS.get(name, ())) if need not in seen)
    for name in order:
        if name != entry and name not in libraries:
            _pylauncher.load_library(memory_file(files, name))
            libraries.add(name)
        # Also for a library loaded before, by a module that did not need
        # its data: each variable is set once.
        for variable, directory in DATA.get(name, ()):
            if variable not in made and (third_party or variable not in THIRD_PARTY_ONLY):
                made.add(variable)
                make_data(files, variable, directory)


def private_directory():
    """The directory this process makes what it must give a path to, made
    on the first need and removed at exit; None where none can be made."""
    if private:
        return private[0]
    import posix
    base = posix.environ.get(b"TMPDIR") or b"/tmp"
    for _ in range(20):
        path = b"%s/pylauncher-%d-%s" % (base.rstrip(b"/"), posix.getpid(), posix.urandom(6).hex().encode())
        try:
            posix.mkdir(path, 0o700)
        except FileExistsError:
            continue
        except OSError:
            return None
        import atexit
        atexit.register(remove_own, path, posix.getpid())
        private.append(path)
        return path
    return None


def remove_own(path, owner):
    """At exit, by the process that made it: a child forked from it, which
    runs the same exit handlers, leaves it to its parent."""
    import posix
    if posix.getpid() == owner:
        remove_tree(path)


def remove_tree(path):
    import posix
    try:
        for entry in posix.scandir(path):
            if entry.is_dir(follow_symlinks=False):
                remove_tree(entry.path)
            else:
                posix.unlink(entry.path)
        posix.rmdir(path)
    except OSError:
        pass


def make_data(files, variable, directory):
    """Writes the entries below `directory` into the private directory and
    points `variable` at them, unless the environment sets it already."""
    import posix
    encoding = sys.getfilesystemencoding()
    key = variable.encode(encoding, "surrogateescape")
    if "os" in sys.modules and variable in sys.modules["os"].environ or key in posix.environ:
        return
    base = private_directory()
    if base is None:
        return
    try:
        for name in sorted(files):
            if not name.startswith(directory) or name.endswith("/"):
                continue
            target = base
            for part in name.split("/")[:-1]:
                target += b"/" + part.encode(encoding, "surrogateescape")
                try:
                    posix.mkdir(target, 0o700)
                except FileExistsError:
                    pass
            target += b"/" + name.rpartition("/")[2].encode(encoding, "surrogateescape")
            data = zipimport._get_data(ARCHIVE, files[name])
            fd = posix.open(target, posix.O_WRONLY | posix.O_CREAT | posix.O_EXCL | posix.O_CLOEXEC, 0o600)
            try:
                while data:
                    data = data[posix.write(fd, data):]
            finally:
                posix.close(fd)
    except OSError:
        return
    value = base + b"/" + directory.rstrip("/").encode(encoding, "surrogateescape")
    posix.environ[key] = value
    posix.putenv(key, value)
    if "os" in sys.modules:
        sys.modules["os"].environ[variable] = value.decode(encoding, "surrogateescape")


class MemoryExtension:
    """Loads an extension module of the archive from its memory file; the
    module's file is its entry in the archive, as for every other module."""

    def __init__(self, files, entry, path):
        self.files, self.entry, self.path = files, entry, path

    def get_filename(self, fullname):
        return self.path

    def is_package(self, fullname):
        return self.entry.rpartition("/")[2].startswith("__init__.")

    def create_module(self, wanted):
        load_libraries(self.files, self.entry, self.entry not in STANDARD)
        origin = memory_file(self.files, self.entry)
        module = _imp.create_dynamic(_bootstrap.ModuleSpec(wanted.name, self, origin=origin))
        try:
            module.__file__ = self.path  # the interpreter names the memory file
        except AttributeError:
            pass
        return module

    def exec_module(self, module):
        _imp.exec_dynamic(module)


def patch_ctypes(module, files):
    """ctypes.CDLL of a shipped library's name loads the shipped one."""
    if not NAMES:
        return
    stock = module._dlopen

    def _dlopen(name, mode=module.DEFAULT_MODE):
        entry = NAMES.get(name) if isinstance(name, str) else None
        if entry is not None:
            with lock:
                load_libraries(files, entry, True)
                if entry not in libraries:
                    _pylauncher.load_library(memory_file(files, entry))
                    libraries.add(entry)
                name = memory_file(files, entry)
        return stock(name, mode)

    module._dlopen = _dlopen


def extension_record(fullname, files, entry):
    """The import record of the extension module at `entry`."""
    return _bootstrap.spec_from_loader(fullname, MemoryExtension(files, entry, files[entry][0]))
