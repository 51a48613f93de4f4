"""The single file: a folder the packager has written, made into one
executable that runs without writing anything to disk. The single-file
launcher, then one zip archive of everything below the folder's lib/ (its
library.zip's entries and lib/start-up's at the archive's top), then the
archive's index, read by the launcher before the interpreter starts:

    [launcher] [entries] [index] [trailer] [central directory] [end record]

The archive's offsets count from the file's first byte, so zipfile and
zipimport read it as a zip with leading data. The trailer (32 bytes: a
magic text, the index's size, the CRC-32 of the index and the central
directory together, the format's number) lets the launcher find and check
the index; the end record has no comment and is the file's last 22 bytes,
so that a file cut short or appended to is refused."""

import marshal
import os
import sys
import zipfile
import zipimport
import zlib

from packager import templates
from packager.errors import PackagingError

TRAILER_MAGIC = b"pylauncher-index"
TRAILER_FORMAT = 1
TRAILER_SIZE = 32
END_RECORD_SIZE = 22
END_RECORD_SIGNATURE = b"PK\5\6"

# Entries carry this date, so that equal input gives equal bytes.
FIXED_DATE = (1980, 1, 1, 0, 0, 0)
# The folder's parts whose entries go to the archive's top.
TOP_LEVEL = ("library.zip", "start-up")
LIBRARIES = "shared-libraries/"
LOADERS_MODULE = "__startup_onefile__"
# Never read by the application: deflated, where everything read is stored.
DEFLATED = ("shared-libraries/licenses/",)


def entries_of(folder):
    """{archive entry name: bytes} of everything below the folder's lib/:
    its archive's entries and lib/start-up's at the top."""
    lib = os.path.join(folder, "lib")
    found = {}

    def add(name, data):
        if name in found:
            raise PackagingError("the single file would hold %s twice" % name)
        found[name] = data

    archive = os.path.join(lib, "library.zip")
    if os.path.isfile(archive):
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                add(info.filename, z.read(info))
    for directory, dirs, names in os.walk(lib):
        dirs.sort()
        relative = os.path.relpath(directory, lib).replace(os.sep, "/")
        relative = "" if relative == "." else relative + "/"
        for name in sorted(names):
            entry = relative + name
            if entry in ("library.zip", "library.zip" + templates.archive().INDEX_SUFFIX):
                continue
            with open(os.path.join(directory, name), "rb") as f:
                add(entry_name(entry), f.read())
    return found


def entry_name(below_lib):
    """The archive entry of a path below the folder's lib/. A module compiled
    into __pycache__ beside its source there is the compiled entry beside the
    source here, the place zipimport reads it from."""
    name = below_lib[len("start-up/"):] if below_lib.startswith("start-up/") else below_lib
    directory, _, file_name = name.rpartition("/")
    cached = "." + sys.implementation.cache_tag + ".pyc"
    if (directory == "__pycache__" or directory.endswith("/__pycache__")) and file_name.endswith(cached):
        name = directory[:-len("__pycache__")] + file_name[:-len(cached)] + ".pyc"
    return name


def loaders_source(plan, bundle):
    """The source of the module that loads the file's extension modules and
    libraries from memory, with what it needs to know of them: {ELF entry:
    the shipped libraries it needs itself}, the cycles among them, {a name a
    shipped library is known or asked for by (file name, SONAME): its
    entry}, the data the libraries read by a path of their own, and the
    standard library's extension modules."""
    from packager import libraries
    from packager.analysis import interpreter

    def entry_of(shown):
        return entry_name(shown[len("lib/"):]) if shown.startswith("lib/") else None

    infos, names = {}, {}
    for name, library in sorted(bundle.libraries.items()):
        entry = LIBRARIES + name
        infos[entry] = libraries.read(library.source)
        names.setdefault(name, entry)
        if infos[entry].soname:
            names.setdefault(infos[entry].soname, entry)
    for shown, obj in bundle.shipped:
        if shown.startswith("lib/"):
            infos[entry_of(shown)] = obj.info
    # A library among a package's own files is known by its names too, for
    # ctypes: it is loaded from its entry, where a run path leads nowhere.
    for entry, info in sorted(infos.items()):
        if not entry.startswith(LIBRARIES):
            names.setdefault(entry.rpartition("/")[2], entry)
            if info.soname:
                names.setdefault(info.soname, entry)
    # What each needs, as the folder's loader finds it.
    needs = {}
    for shown, wanted in libraries.memory_needs(bundle).items():
        found = tuple(entry_of(target) for target in wanted if entry_of(target) in infos)
        if found and entry_of(shown) in infos:
            needs[entry_of(shown)] = found
    groups = {}
    for members in libraries.cycles(needs):
        for member in members:
            groups[member] = members
    data = {}
    for variable, directory in sorted(bundle.environment.items()):
        owner = names.get(bundle.environment_owner.get(variable, ""))
        if owner is not None:
            data.setdefault(owner, []).append((variable, directory.rstrip("/") + "/"))
    standard = tuple(sorted(entry_name(key) for key, source in plan.extensions.items()
                            if interpreter.is_stdlib_file(source)))
    return templates.render("onefile.py", NEEDS=needs, GROUPS=groups, PLACEHOLDER=libraries.CYCLE_PLACEHOLDER,
                            NAMES=names, DATA={key: tuple(value) for key, value in data.items()},
                            THIRD_PARTY_ONLY=tuple(sorted(bundle.third_party_only)), STANDARD=standard)


def build(folder, name):
    """Makes the single file from the finished `folder` (launcher `name`),
    inside it, and gives its path."""
    entries = entries_of(folder)
    with open(os.path.join(folder, name), "rb") as f:
        launcher_bytes = f.read()
    path = os.path.join(folder, "." + name + ".single")
    write(path, launcher_bytes, entries)
    return path


def with_directories(entries):
    """`entries` and an entry for each directory they are in: zipimport
    knows a namespace package only by its directory's entry."""
    found = dict(entries)
    for name in entries:
        parts = name.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            found.setdefault("/".join(parts[:depth]) + "/", b"")
    return found


def write(path, launcher_bytes, entries):
    """Writes the file at `path`: the launcher, the archive of `entries`
    and of the directories they are in, and the index that the launcher
    reads."""
    entries = with_directories(entries)
    with open(path, "wb") as f:
        f.write(launcher_bytes)
        with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED) as archive:
            for name in sorted(entries):
                info = zipfile.ZipInfo(name, FIXED_DATE)
                info.create_system = 3
                mode = 0o40755 if name.endswith("/") else 0o755 if entries[name][:4] == b"\x7fELF" else 0o644
                info.external_attr = mode << 16
                if name.startswith(DEFLATED):
                    info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, entries[name])
    with open(path, "rb") as f:
        length = f.seek(0, os.SEEK_END)
        f.seek(max(length - END_RECORD_SIZE, 0))
        directory, size = end_record(f.read(), length)
        if directory is None:
            raise PackagingError("the application is too large for a single file (%d entries, %d bytes); package "
                                 "it as a folder" % (len(entries), length))
        f.seek(directory)
        data = f.read()  # the central directory and the end record
    index = make_index(path)
    tail = data[:size]
    trailer = (TRAILER_MAGIC + len(index).to_bytes(8, "little")
               + zlib.crc32(index + tail).to_bytes(4, "little") + TRAILER_FORMAT.to_bytes(4, "little"))
    moved = directory + len(index) + len(trailer)
    if moved > 0xFFFFFFFF - size - END_RECORD_SIZE:
        raise PackagingError("the application is too large for a single file (%d bytes); package it as a folder"
                             % length)
    end = bytearray(data[size:])
    end[16:20] = moved.to_bytes(4, "little")
    with open(path, "r+b") as f:
        f.seek(directory)
        f.truncate()
        f.write(index + trailer + tail + bytes(end))
    os.chmod(path, 0o755)


def end_record(end, file_size):
    """The central directory's offset and size from the file's last 22
    bytes, as the launcher reads them, or (None, None) for an end record it
    would refuse."""
    if len(end) != END_RECORD_SIZE or end[:4] != END_RECORD_SIGNATURE or end[20:22] != b"\0\0":
        return None, None
    size = int.from_bytes(end[12:16], "little")
    offset = int.from_bytes(end[16:20], "little")
    if 0xFFFFFFFF in (size, offset) or end[8:10] == b"\xff\xff" or offset + size + END_RECORD_SIZE != file_size:
        return None, None
    return offset, size


def make_index(path):
    """The archive's directory as zipimport reads it, as the folder's index
    holds it (templates/archive.py), its numbers little-endian as the
    launcher reads them."""
    records = zipimport._read_directory(path)
    names = tuple(records)
    if any(len(records[name]) != templates.archive().RECORD_FIELDS + 1 for name in names):
        raise PackagingError("this interpreter's zipimport keeps records of another shape; package as a folder")
    numbers = b"".join(number.to_bytes(8, "little") for name in names for number in records[name][1:])
    return marshal.dumps((templates.archive().INDEX_FORMAT, "little", 0, b"", names, numbers))


def is_single_file(path):
    """Whether `path` is a single file this packager wrote: its end is the
    end record and the trailer of one."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            if size < END_RECORD_SIZE + TRAILER_SIZE:
                return False
            f.seek(size - END_RECORD_SIZE)
            end = f.read()
            offset, _ = end_record(end, size)
            if offset is None or offset < TRAILER_SIZE:
                return False
            f.seek(offset - TRAILER_SIZE)
            return f.read(len(TRAILER_MAGIC)) == TRAILER_MAGIC
    except OSError:
        return False
