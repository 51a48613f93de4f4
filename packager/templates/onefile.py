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
# ELF entry -> the entries of the cycle it is in (each needs another of
# them), loaded together
GROUPS = {}  # filled in at packaging time
# what a member of a cycle names another member by, followed by the name it
# needs: written over with that member's memory file's path
PLACEHOLDER = ""  # filled in at packaging time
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
filled = set()  # entries of the cycles' members whose placeholders are written over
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
    ones it needs itself, so that the loader finds each by its SONAME; the
    members of a cycle together, after what they need outside it."""
    order, seen = [], set()
    pending = [(GROUPS.get(entry, (entry,)), False)]
    while pending:
        group, expanded = pending.pop()
        if expanded:
            order.append(group)
            continue
        if group[0] in seen:
            continue
        seen.update(group)
        pending.append((group, True))
        needs = [need for member in group for need in NEEDS.get(member, ()) if need not in group]
        pending.extend((GROUPS.get(need, (need,)), False) for need in reversed(needs) if need not in seen)
    for group in order:
        if len(group) > 1:
            load_cycle(files, group)
        elif group[0] != entry and group[0] not in libraries:
            _pylauncher.load_library(memory_file(files, group[0]))
            libraries.add(group[0])
        # Also for a library loaded before, by a module that did not need
        # its data: each variable is set once.
        for name in group:
            for variable, directory in DATA.get(name, ()):
                if variable not in made and (third_party or variable not in THIRD_PARTY_ONLY):
                    made.add(variable)
                    make_data(files, variable, directory)


def load_cycle(files, group):
    """Loads the libraries of a cycle: none can be loaded before the others,
    nor found by its name, so each names the others by their memory files'
    paths, written into its own before the first is loaded, which loads
    the others."""
    if all(member in libraries for member in group):
        return
    paths = {member: memory_file(files, member) for member in group}
    for member in group:
        if member not in filled:
            fill_placeholders(member, paths)
            filled.add(member)
    for member in group:
        if member not in libraries:
            _pylauncher.load_library(paths[member])
            libraries.add(member)


def fill_placeholders(entry, paths):
    """Writes over each placeholder in the dynamic string table of the
    memory file of `entry` (its needs, and the version needs that name the
    same files) the path of the memory file it stands for."""
    import posix
    fd = int(paths[entry].rpartition("/")[2])

    def number(data, at, size):
        return int.from_bytes(data[at:at + size], "little")

    head = posix.pread(fd, 64, 0)
    if head[:4] != b"\x7fELF" or head[4:6] != b"\2\1":
        raise ImportError("%s is not a 64-bit little-endian ELF file" % entry)
    size, count = number(head, 0x36, 2), number(head, 0x38, 2)
    table = posix.pread(fd, size * count, number(head, 0x20, 8))
    loads, dynamic = [], None
    for at in range(0, size * count, size):
        kind = number(table, at, 4)
        if kind == 1:  # PT_LOAD: (address, offset, size in the file)
            loads.append((number(table, at + 16, 8), number(table, at + 8, 8), number(table, at + 32, 8)))
        elif kind == 2:  # PT_DYNAMIC
            dynamic = posix.pread(fd, number(table, at + 32, 8), number(table, at + 8, 8))
    tags = {}
    for at in range(0, len(dynamic or b"") - 15, 16):
        tag = number(dynamic, at, 8)
        if tag == 0:
            break
        tags.setdefault(tag, number(dynamic, at + 8, 8))
    address, length = tags.get(5), tags.get(10)  # DT_STRTAB, DT_STRSZ
    start = next((offset + address - base for base, offset, span in loads if base <= (address or -1) < base + span),
                 None)
    if start is None or length is None:
        raise ImportError("%s has no dynamic string table" % entry)
    strings = posix.pread(fd, length, start)
    marker = PLACEHOLDER.encode()
    at = strings.find(marker)
    while at >= 0:
        end = strings.find(b"\0", at)
        name = strings[at + len(marker):end].decode("utf-8", "surrogateescape")
        path = paths.get(NAMES.get(name)) or next(
            (path for member, path in paths.items() if member.rpartition("/")[2] == name), None)
        if path is not None:
            posix.pwrite(fd, path.encode() + b"\0", start + at)
        at = strings.find(marker, end)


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
    """ctypes.CDLL of a shipped library's name loads the shipped one: the
    dlopen of `module`, _ctypes, which ctypes takes as its _dlopen."""
    if not NAMES or module.dlopen.__module__ == __name__:
        return
    stock = module.dlopen

    def dlopen(name, *mode):
        entry = NAMES.get(name) if isinstance(name, str) else None
        if entry is not None:
            with lock:
                load_libraries(files, entry, True)
                if entry not in libraries:
                    _pylauncher.load_library(memory_file(files, entry))
                    libraries.add(entry)
                name = memory_file(files, entry)
        return stock(name, *mode)

    module.dlopen = dlopen


def extension_record(fullname, files, entry):
    """The import record of the extension module at `entry`."""
    return _bootstrap.spec_from_loader(fullname, MemoryExtension(files, entry, files[entry][0]))
