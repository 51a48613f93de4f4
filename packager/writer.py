"""Writing the application directory: made beside the output and moved into
place, so that a failure leaves nothing half-written, and never over a
directory that the packager did not make."""

import marshal
import os
import shutil
import sys
import tempfile
import zipfile
import zipimport

from packager.errors import PackagingError
from packager.templates import runtime

# Archive entries carry this date, so that equal input gives equal bytes.
FIXED_DATE = (1980, 1, 1, 0, 0, 0)

# The archive's end record, as write_archive makes it: with no comment.
END_RECORD_SIZE = 22
END_RECORD_SIGNATURE = b"PK\5\6"

# Left in every directory this tool makes: only such a directory, or an empty
# one, is ever replaced.
MARKER = ".packaged"
MARKER_TEXT = "Made by the packager; packaging again replaces this directory.\n"
MARKER_PREFIX = "Made by the packager"


def real(path):
    return os.path.normcase(os.path.realpath(path))


def made_by_us(directory):
    marker = os.path.join(directory, MARKER)
    if not os.path.isfile(marker) or os.path.islink(marker):
        return False
    try:
        with open(marker, encoding="utf-8", errors="replace") as f:
            return f.read(len(MARKER_PREFIX)) == MARKER_PREFIX
    except OSError:
        return False


def check_output(output, inputs):
    """PackagingError unless `output` can be made or replaced without losing
    anything that is not ours."""
    if "\0" in output:
        raise PackagingError("the output's name holds a NUL byte")
    probe = os.path.dirname(os.path.abspath(output))
    while probe and not os.path.lexists(probe):
        probe = os.path.dirname(probe)
    if probe and not os.path.isdir(probe):
        raise PackagingError("%s cannot be made: %s is not a directory" % (output, probe))
    if not os.path.lexists(output):
        return
    if not os.path.isdir(output) or os.path.islink(output):
        raise PackagingError("%s exists and is not a directory" % output)
    # Replacing removes the directory: never one that holds what is being
    # packaged or where we stand.
    inside = real(output) + os.sep
    for what, path in inputs:
        if path and (real(path) + os.sep).startswith(inside):
            raise PackagingError("%s holds %s; it cannot be the output" % (output, what))
    if os.listdir(output) and not made_by_us(output):
        raise PackagingError("%s exists and was not made by the packager; choose another output, or "
                             "empty or remove it yourself" % output)


def write_archive(path, entries):
    # Stored, not deflated: reading is cheaper, and zipimport needs no
    # decompressor, which would be one more module to import first.
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, FIXED_DATE)
            info.create_system = 3
            info.external_attr = 0o644 << 16
            archive.writestr(info, entries[name])
    write_index(path)


def write_index(path):
    """Beside the archive at `path`, its directory as zipimport reads it, for
    the folder's importer to take in one marshal.loads instead of reading
    every entry's record at each start: the entries' names, the numbers of
    their records (without the archive's path: the folder may be moved) in
    one array, and the archive's central directory and end record, by which
    the importer tells that the index was made for the archive it finds."""
    with open(path, "rb") as f:
        data = f.read()
    end = len(data) - END_RECORD_SIZE
    if end < 0 or data[end:end + 4] != END_RECORD_SIGNATURE:
        return  # a comment or a zip64 record: zipimport reads such an archive itself
    directory = int.from_bytes(data[end + 16:end + 20], "little")
    records = zipimport._read_directory(path)
    names = tuple(records)
    numbers = [number for name in names for number in records[name][1:]]
    if any(len(records[name]) != runtime.RECORD_FIELDS + 1 for name in names):
        return  # a record of another shape: zipimport reads the archive itself
    with open(path + runtime.INDEX_SUFFIX, "wb") as f:
        f.write(marshal.dumps((runtime.INDEX_FORMAT, sys.byteorder, directory, data[directory:], names,
                               b"".join(number.to_bytes(8, sys.byteorder) for number in numbers))))


def copy(source, target, mode):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    os.chmod(target, mode)


def write_bytes(target, data, mode=0o644):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(data)
    os.chmod(target, mode)


def fill(work, name, launcher_bytes, plan, compiled):
    lib = os.path.join(work, "lib")
    os.makedirs(lib)
    write_bytes(os.path.join(work, name), launcher_bytes, 0o755)
    if plan.library:
        copy(plan.library, os.path.join(work, os.path.basename(plan.library)), 0o644)
    archived = {key: data for key, data in compiled.items() if not key.startswith("lib:")}
    if archived:
        write_archive(os.path.join(lib, "library.zip"), archived)
    for key, data in sorted(compiled.items()):
        if key.startswith("lib:"):
            write_bytes(os.path.join(lib, *key[4:].split("/")), data)
    for key, source in sorted(plan.extensions.items()):
        copy(source, os.path.join(lib, *key.split("/")), 0o755)
    for key, source in sorted(plan.data.items()):
        copy(source, os.path.join(lib, *key.split("/")), 0o644)
    write_bytes(os.path.join(work, MARKER), MARKER_TEXT.encode())


def write_directory(output, name, launcher_bytes, plan, compiled, finish=None):
    """Writes the whole directory beside `output` and moves it into place;
    `finish`, when given, is called with the directory before the move, to
    add to it and change the copies in it."""
    output = os.path.abspath(output)
    parent = os.path.dirname(output)
    created = None  # the outermost directory made here for the output's parent
    probe = parent
    while not os.path.exists(probe):
        created, probe = probe, os.path.dirname(probe)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix="." + os.path.basename(output) + ".", dir=parent)
    old = None
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(work, 0o777 & ~umask)
        fill(work, name, launcher_bytes, plan, compiled)
        if finish is not None:
            finish(work)
        if os.path.lexists(output):
            old = tempfile.mkdtemp(prefix="." + os.path.basename(output) + ".old.", dir=parent)
            os.rename(output, os.path.join(old, "dir"))
        os.rename(work, output)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        if old is not None:
            if not os.path.exists(output) and os.path.exists(os.path.join(old, "dir")):
                os.rename(os.path.join(old, "dir"), output)
            shutil.rmtree(old, ignore_errors=True)
        if created is not None:
            shutil.rmtree(created, ignore_errors=True)
        raise
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)
    return output
