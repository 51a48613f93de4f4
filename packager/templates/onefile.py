"""What a single file's archive importer (SingleFile, in archive.py) loads
only when it first needs it: extension modules and shared libraries loaded
from the file's archive through anonymous memory files, in the order the
loader needs them; ctypes finding a shipped library by its name; and the
data that a shipped library reads from a path of its own, made in a
private directory only once that library is loaded, and removed at exit;
the files of the packages that read them by a path are written there
too, when they are imported (unpack.py). Shipped only in a single file,
as __startup_onefile__."""
import sys

import _frozen_importlib as _bootstrap
import _thread
import posix as _posix

if __package__:
    from .internals import create_dynamic, exec_dynamic, get_data
else:  # run from its own file: the other templates are beside it
    from internals import create_dynamic, exec_dynamic, get_data

try:
    import _pylauncher
except ImportError:  # a plain interpreter, which only reads this module: a single file's launcher has it built in
    _pylauncher = None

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
# the private directory, once made: its path, the process that made it, its
# descriptor, and the (device, inode) it was made as
private = []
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
        # Stored, or compressed (--compress), which the launcher decompresses
        path = _pylauncher.memory_file(entry.rpartition("/")[2], record[4], record[2], record[7], record[1],
                                       record[3])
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


# The places a private directory is made in, in this order: the user's
# runtime directory where it is theirs alone, then the system's temporary
# directory as the tempfile module finds it.
TEMPORARY_VARIABLES = (b"TMPDIR", b"TEMP", b"TMP")
TEMPORARY_DIRECTORIES = (b"/tmp", b"/var/tmp", b"/usr/tmp")
IS_DIRECTORY, FILE_TYPE, STICKY = 0o040000, 0o170000, 0o1000
DIRECTORY_FLAGS = _posix.O_RDONLY | _posix.O_DIRECTORY | _posix.O_NOFOLLOW | _posix.O_CLOEXEC


def private_places():
    import posix
    environ = posix.environ
    places = []
    runtime = environ.get(b"XDG_RUNTIME_DIR")
    if runtime:
        try:
            found = posix.lstat(runtime)
        except OSError:
            found = None
        if found is not None and found.st_uid == posix.geteuid() and not found.st_mode & 0o077:
            places.append(runtime)
    places += [environ[name] for name in TEMPORARY_VARIABLES if environ.get(name)]
    return [place for place in places + list(TEMPORARY_DIRECTORIES) if place.startswith(b"/")]


def private_directory():
    """The directory this process writes what it must give a path to,
    made on the first need (mode 0700, of a name no other process can
    know) and removed at exit by this process; None where none can be
    made. A child forked from its maker makes one of its own for what it
    writes itself. Everything in it is made through the descriptor of the
    directory it made, never by a path that could lead elsewhere."""
    import posix
    if private and private[1] == posix.getpid():
        return private[0]
    if private:
        # The maker's, whose files this one reads but never writes; closed
        # only while that number is still it.
        if is_directory_made(posix, private[2], private[3]):
            posix.close(private[2])
        del private[:]
    for base in private_places():
        made = make_private(posix, base)
        if made is not None:
            import atexit
            found = posix.fstat(made[1])
            private.extend((made[0], posix.getpid(), made[1], (found.st_dev, found.st_ino)))
            atexit.register(remove_own, posix.getpid())
            return made[0]
    return None


def is_directory_made(posix, fd, identity):
    try:
        found = posix.fstat(fd)
    except OSError:
        return False
    return (found.st_dev, found.st_ino) == identity and found.st_mode & FILE_TYPE == IS_DIRECTORY


def private_descriptor():
    """The descriptor of this process's private directory, or None where it
    is gone. The application may have closed the one kept, or put another
    file at its number (a daemon's dup2 of /dev/null, os.closerange): then
    the directory is opened again by its path, without following a link,
    and taken only if it is the one made; nothing is written into, or
    removed from, any other."""
    import posix
    fd, identity = private[2], private[3]
    if is_directory_made(posix, fd, identity):
        return fd
    try:
        fd = _pylauncher.keep(posix.open(private[0], DIRECTORY_FLAGS))
    except OSError:
        return None
    if not is_directory_made(posix, fd, identity):
        posix.close(fd)
        return None
    private[2] = fd  # the number the application took over is its own
    return fd


def make_private(posix, base):
    """(path, descriptor) of a new directory in `base`, or None where none
    can be made there. A base that others may write in but not keep their
    hands off others' entries in (no sticky bit) is passed over: one of
    them could put another directory in the place of ours."""
    try:
        found = posix.stat(base)
    except OSError:
        return None
    if found.st_mode & FILE_TYPE != IS_DIRECTORY or (found.st_mode & 0o022 and not found.st_mode & STICKY):
        return None
    for _ in range(20):
        path = b"%s/pylauncher-%d-%s" % (base.rstrip(b"/"), posix.getpid(), posix.urandom(8).hex().encode())
        try:
            posix.mkdir(path, 0o700)
        except FileExistsError:
            continue
        except OSError:
            return None
        try:
            # Kept open for the life of the process: clear of the standard
            # streams, as the launcher's own descriptors are.
            fd = _pylauncher.keep(posix.open(path, DIRECTORY_FLAGS))
        except OSError:
            return None  # no longer the directory made: it is not ours to remove
        made = posix.fstat(fd)
        if made.st_uid != posix.geteuid() or made.st_mode & FILE_TYPE != IS_DIRECTORY or made.st_mode & 0o077:
            posix.close(fd)
            return None
        posix.fchmod(fd, 0o700)  # whatever the umask
        return path, fd
    return None


def remove_own(owner):
    """At exit, by the process that made it: a child forked from it, which
    runs the same exit handlers, leaves it to its parent."""
    import posix
    if posix.getpid() != owner or not private or private[1] != owner:
        return
    fd = private_descriptor()
    if fd is None:
        return
    try:
        remove_below(posix, fd)
        posix.rmdir(private[0])
    except OSError:
        pass
    finally:
        posix.close(fd)


def remove_below(posix, fd):
    for entry in list(posix.scandir(fd)):
        if entry.is_dir(follow_symlinks=False):
            inner = posix.open(entry.name, DIRECTORY_FLAGS, dir_fd=fd)
            try:
                remove_below(posix, inner)
            finally:
                posix.close(inner)
            posix.rmdir(entry.name, dir_fd=fd)
        else:
            posix.unlink(entry.name, dir_fd=fd)


@locked
def write_entries(files, names, modes=None, default=0o600):
    """Writes the archive's entries `names` into the private directory,
    each at its name there, with its mode (`modes`, else `default`): the
    directory's path, or None where they cannot all be written. A name
    that would lead out of the directory is passed over; each directory
    is opened without following a link, each file made new."""
    import posix
    base = private_directory()
    top = None if base is None else private_descriptor()
    if top is None:
        return None
    encoding = sys.getfilesystemencoding()
    new = posix.O_WRONLY | posix.O_CREAT | posix.O_EXCL | posix.O_NOFOLLOW | posix.O_CLOEXEC
    directories = {b"": top}
    try:
        for name in names:
            parts = [part.encode(encoding, "surrogateescape") for part in name.split("/")]
            if any(part in (b"", b".", b"..") or b"\0" in part for part in parts):
                continue
            parent = b""
            for part in parts[:-1]:
                here = parent + b"/" + part
                if here not in directories:
                    try:
                        posix.mkdir(part, 0o700, dir_fd=directories[parent])
                    except FileExistsError:
                        pass
                    directories[here] = posix.open(part, DIRECTORY_FLAGS, dir_fd=directories[parent])
                parent = here
            data = memoryview(get_data(ARCHIVE, files[name]))
            fd = posix.open(parts[-1], new, 0o600, dir_fd=directories[parent])
            try:
                while data:
                    data = data[posix.write(fd, data):]
                posix.fchmod(fd, (modes or {}).get(name, default))
            finally:
                posix.close(fd)
    except OSError:
        return None
    finally:
        for key, fd in directories.items():
            if key:
                posix.close(fd)
    return base


def make_data(files, variable, directory):
    """Writes the entries below `directory` into the private directory and
    points `variable` at them, unless the environment sets it already."""
    import posix
    encoding = sys.getfilesystemencoding()
    key = variable.encode(encoding, "surrogateescape")
    if "os" in sys.modules and variable in sys.modules["os"].environ or key in posix.environ:
        return
    base = write_entries(files, [name for name in sorted(files)
                                 if name.startswith(directory) and not name.endswith("/")])
    if base is None:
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
        module = create_dynamic(_bootstrap.ModuleSpec(wanted.name, self, origin=origin))
        path = self.path
        unpacker = sys.modules.get("__startup_unpack__")
        if unpacker is not None and wanted.name in unpacker.MYPYC_GROUPS:
            # The modules it makes take their places from its own.
            path = unpacker.group_place(wanted.name, self.entry) or path
        try:
            module.__file__ = path  # the interpreter names the memory file
        except AttributeError:
            pass
        return module

    def exec_module(self, module):
        exec_dynamic(module)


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
