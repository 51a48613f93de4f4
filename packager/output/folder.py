"""Writing the application directory: made beside the output and moved into
place, so that a failure leaves nothing half-written, and never over a
directory that the packager did not make.

What is replaced is decided on what was moved aside, not on what was seen
at the start: a directory can appear at the output while the packager
works. Every folder this module makes beside the output carries a name of
its own with the run that made it (its process id and start time), so that
a later run can remove what a killed one left, and never what a live one is
still writing."""

import contextlib
import marshal
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import zipfile
from typing import Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Set, Tuple

from packager.analysis import policy
from packager.environment.interpreter import EXTENSION_SUFFIXES
from packager.errors import warn
from packager.output import single_file
from packager.output.zip_format import END_RECORD_SIGNATURE, END_RECORD_SIZE, FIXED_DATE
from packager.plan import ARCHIVE, ARCHIVE_NAME, Destination, LIB, LIB_DIRECTORY, MARKER, Plan, START_UP_DIRECTORY as START_UP
from packager.templates import archive as archive_template, index as index_template
from packager.templates.internals import ZIP_RECORD_FIELDS, read_directory


# The marker (plan.MARKER) is left in every directory this tool makes: only
# such a directory is ever replaced. An empty one is not: it may be the
# user's, made for another use (a mount point, a shared directory of mode
# 1777).
MARKER_TEXT = "Made by the packager; packaging again replaces this directory.\n"
MARKER_PREFIX = "Made by the packager"


class OutputError(Exception):
    """The output cannot be made or replaced without losing what is not the
    packager's, or the launcher's name is one of the folder's own entries,
    or something took the output's place while it was written; the message
    names the output."""


# The folders made beside the output: the new directory while it is written,
# and the one it replaces while the new one moves into place.
STAGING, REPLACED = "staging", "replaced"
WORK_NAME = re.compile(r"^\.(?P<output>.+)\.pylauncher-(?P<kind>%s|%s)\.(?P<pid>\d+)\.(?P<start>\d+)\.[^.]+$"
                       % (STAGING, REPLACED))


def real(path: str) -> str:
    """`path` as the file system compares it: resolved, and in its case."""
    return os.path.normcase(os.path.realpath(path))


def made_by_us(directory: str) -> bool:
    """Whether `directory` holds the marker this module leaves."""
    marker = os.path.join(directory, MARKER)
    if not os.path.isfile(marker) or os.path.islink(marker):
        return False
    try:
        with open(marker, encoding="utf-8", errors="replace") as f:
            return f.read(len(MARKER_PREFIX)) == MARKER_PREFIX
    except OSError:
        return False


def replaceable(directory: str) -> bool:
    """Whether what is at `directory` may be removed: a directory, not a
    link, that holds our marker, or a single file we wrote."""
    if os.path.islink(directory):
        return False
    if os.path.isfile(directory):
        return single_file.is_single_file(directory)
    if not os.path.isdir(directory):
        return False
    return made_by_us(directory)


def check_output(output: str, inputs: Sequence[Tuple[str, Optional[str]]], single_file: bool = False) -> None:
    """OutputError unless `output` can be made or replaced without losing
    anything that is not ours, nor any of `inputs` ((what, its path or
    None)); `single_file` for a single file's output."""
    if "\0" in output:
        raise OutputError("the output's name holds a NUL byte")
    if not output.strip():
        raise OutputError("the output's name is empty; give a directory with -o")
    if os.path.basename(os.path.normpath(os.path.abspath(output))) in ("", ".", ".."):
        raise OutputError("%s cannot be the output: it names no directory of its own" % output)
    probe = os.path.dirname(os.path.abspath(output))
    while probe and not os.path.lexists(probe):
        probe = os.path.dirname(probe)
    if probe and not os.path.isdir(probe):
        raise OutputError("%s cannot be made: %s is not a directory" % (output, probe))
    if not os.path.lexists(output):
        return
    if os.path.isfile(output) and not os.path.islink(output):
        if replaceable(output):
            return  # a single file of ours
        if single_file:
            raise OutputError("%s exists and is not a file the packager made; choose another output, or "
                              "remove it yourself" % output)
        raise OutputError("%s exists and is not a directory" % output)
    if not os.path.isdir(output) or os.path.islink(output):
        raise OutputError("%s exists and is not a directory" % output)
    # Replacing removes the directory: never one that holds what is being
    # packaged or where we stand.
    inside = real(output) + os.sep
    for what, path in inputs:
        if path and (real(path) + os.sep).startswith(inside):
            raise OutputError("%s holds %s; it cannot be the output" % (output, what))
    if not replaceable(output):
        raise OutputError(not_ours(output))


def not_ours(output: str) -> str:
    """The error for an `output` that the packager did not make."""
    return "%s exists and was not made by the packager; choose another output, or remove it yourself" % output


def check_name(name: str, library: Optional[str]) -> None:
    """The launcher's name may not be one of the folder's own entries (with
    `library`, the interpreter library beside it)."""
    taken = {LIB_DIRECTORY: "the folder's lib/ directory", MARKER: "the packager's marker file"}
    if library:
        taken[os.path.basename(library)] = "the interpreter library beside the launcher"
    if name in taken:
        raise OutputError("the name %s is taken by %s; give the program another with --name"
                          % (name, taken[name]))


# ---------------------------------------------------------------- runs

def start_time(pid: int) -> Optional[int]:
    """The start time of process `pid` in clock ticks since boot (field 22 of
    /proc/PID/stat), or None when there is no such process. With the pid it
    names one run: pids are reused, start times of one pid are not."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command's name, in parentheses, may hold spaces and parentheses.
    fields = stat[stat.rindex(b")") + 2:].split()
    return int(fields[19])


def this_run() -> Tuple[int, int]:
    """This run's process id and start time."""
    pid = os.getpid()
    return pid, start_time(pid) or 0


def alive(pid: int, start: int) -> bool:
    """Whether the run `pid`, `start` may still be working. Where there is no
    /proc to tell, every run may be."""
    if not os.path.exists("/proc/self/stat"):
        return True
    return start_time(pid) == start


def work_folder(parent: str, output_name: str, kind: str) -> str:
    """A new folder in `parent` of this run's, of `kind` (STAGING or
    REPLACED), for the output `output_name`."""
    pid, start = this_run()
    return tempfile.mkdtemp(prefix=".%s.pylauncher-%s.%d.%d." % (output_name, kind, pid, start), dir=parent)


def remove_stale(parent: str, output_name: str) -> None:
    """Removes what runs that are gone left beside the output: their staging
    folders, and the directory a replacing run had moved aside, which goes
    back in place if nothing has taken it."""
    try:
        names = sorted(os.listdir(parent))
    except OSError:
        return
    output = os.path.join(parent, output_name)
    for name in names:
        found = WORK_NAME.match(name)
        if not found or found.group("output") != output_name:
            continue
        if alive(int(found.group("pid")), int(found.group("start"))):
            continue
        path = os.path.join(parent, name)
        if os.path.islink(path) or not os.path.isdir(path):
            continue
        if found.group("kind") == STAGING:
            shutil.rmtree(path, ignore_errors=True)
            continue
        moved = os.path.join(path, "dir")
        if os.path.lexists(moved):
            if not os.path.lexists(output):
                try:
                    os.rename(moved, output)
                except OSError:
                    continue
            elif replaceable(moved):
                if os.path.isfile(moved):
                    os.unlink(moved)
                else:
                    shutil.rmtree(moved, ignore_errors=True)
            else:
                warn("%s holds a directory that an interrupted run moved aside from %s; it is left there"
                     % (path, output))
                continue
        try:
            os.rmdir(path)
        except OSError:
            pass


# ---------------------------------------------------------------- writing

def write_archive(path: str, entries: Mapping[str, bytes]) -> None:
    """Writes the archive at `path` with `entries` ({name: bytes}), and its index."""
    # Stored, not deflated: reading is cheaper, and zipimport needs no
    # decompressor, which would be one more module to import first.
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, FIXED_DATE)
            info.create_system = 3
            info.external_attr = 0o644 << 16
            archive.writestr(info, entries[name])
    write_index(path)


def write_index(path: str) -> None:
    """Beside the archive at `path`, its directory as zipimport reads it, for
    the folder's importer to take in one marshal.loads instead of reading
    every entry's record at each start: the entries' names, the numbers of
    their records (without the archive's path: the folder may be moved) in
    one array, and the archive's central directory and end record, by which
    the importer tells that the index was made for the archive it finds."""
    # Only the end record and the central directory are read: the archive
    # of a scipy-class application is some 25 MiB.
    with open(path, "rb") as f:
        end = f.seek(0, os.SEEK_END) - END_RECORD_SIZE
        if end < 0:
            return
        f.seek(end)
        record = f.read(END_RECORD_SIZE)
        if record[:4] != END_RECORD_SIGNATURE:
            return  # a comment or a zip64 record: zipimport reads such an archive itself
        directory = int.from_bytes(record[16:20], "little")
        f.seek(directory)
        tail = f.read()  # the central directory and the end record
    records = read_directory(path)
    names = tuple(records)
    numbers = [number for name in names for number in records[name][1:]]
    if any(len(records[name]) != ZIP_RECORD_FIELDS + 1 for name in names):
        return  # a record of another shape: zipimport reads the archive itself
    with open(path + archive_template.INDEX_SUFFIX, "wb") as f:
        f.write(marshal.dumps((archive_template.INDEX_FORMAT, sys.byteorder, directory, tail, names,
                               b"".join(number.to_bytes(8, sys.byteorder) for number in numbers))))


def module_index(lib: str) -> Dict[str, Tuple[str, str, int]]:
    """{module name: (its directory below lib/, its file there, its kind)} of
    the modules the import system would find in lib/ as it is: compiled
    modules, extension modules and regular packages, in lib/ and below its
    packages (and the packages of lib/start-up/, by their own directories).
    A package wins over a module of its name, an extension module over a
    compiled one, as in the import system's search; a module shipped with
    its source, namespace packages and names that are no identifiers are
    left to that search."""
    index = index_template
    found: Dict[str, Tuple[str, str, int]] = {}

    def kind_of(entry: str) -> Tuple[Optional[str], Optional[int]]:
        if entry.endswith(EXTENSION_SUFFIXES):
            return entry[:entry.index(".")], index.EXTENSION
        if entry.endswith(".pyc"):
            return entry[:-4], index.COMPILED
        return None, None

    def walk(directory: str, names: Set[str], below: str, prefix: str) -> None:
        for entry in sorted(names):
            full = os.path.join(directory, entry)
            if os.path.isdir(full):
                if not entry.isidentifier() or entry + ".py" in names:
                    continue
                inside = set(os.listdir(full))
                if "__init__.py" in inside:
                    continue
                init = "__init__.pyc" if "__init__.pyc" in inside else None
                kind = index.COMPILED_PACKAGE
                for candidate in sorted(inside):
                    if candidate.startswith("__init__.") and candidate.endswith(EXTENSION_SUFFIXES):
                        init, kind = candidate, index.EXTENSION_PACKAGE
                        break
                if init is None:
                    continue  # a namespace package
                found[prefix + entry] = (below, entry + "/" + init, kind)
                walk(full, inside, below + "/" + entry if below else entry, prefix + entry + ".")
                continue
            stem, found_kind = kind_of(entry)
            if (not stem or found_kind is None or stem == "__init__" or not stem.isidentifier()
                    or stem + ".py" in names or stem in names):
                continue
            kind = found_kind
            previous = found.get(prefix + stem)
            if previous is None or kind == index.EXTENSION and previous[2] == index.COMPILED:
                found[prefix + stem] = (below, entry, kind)

    walk(lib, set(os.listdir(lib)), "", "")
    start_up = os.path.join(lib, START_UP)
    if os.path.isdir(start_up):
        for entry in sorted(os.listdir(start_up)):
            package = os.path.join(start_up, entry)
            if entry.isidentifier() and os.path.isfile(os.path.join(package, "__init__.pyc")):
                walk(package, set(os.listdir(package)), START_UP + "/" + entry, entry + ".")
    # The program's own script and start-up modules are read otherwise.
    return {name: entry for name, entry in found.items() if name != "__main__" and not name.startswith("__startup")}


def write_module_index(lib: str) -> None:
    """lib/modules.index: the import record of every module of lib/, for
    __startup__ to answer imports from one dictionary."""
    index = index_template
    write_bytes(os.path.join(lib, index.MODULE_INDEX), marshal.dumps((index.MODULE_INDEX_FORMAT, module_index(lib))))


def copy(source: str, target: str, mode: int) -> None:
    """Copies the file `source` to `target`, with `mode`."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    os.chmod(target, mode)


def write_bytes(target: str, data: bytes, mode: int = 0o644) -> None:
    """Writes `data` to the file `target`, with `mode`."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(data)
    os.chmod(target, mode)


def fill(work: str, name: str, launcher_bytes: bytes, plan: Plan, compiled: Dict[Destination, bytes]) -> None:
    """Writes the folder into the empty `work`: the launcher `name`, the
    interpreter library, and lib/ with the `compiled` modules and the
    files of `plan`. `compiled` is emptied once written, so that the single
    file, made from the written folder, is made without it in memory."""
    lib = os.path.join(work, LIB_DIRECTORY)
    os.makedirs(lib)
    write_bytes(os.path.join(work, name), launcher_bytes, 0o755)
    if plan.library:
        copy(plan.library, os.path.join(work, os.path.basename(plan.library)), 0o644)
    archived = {key.path: data for key, data in compiled.items() if key.place == ARCHIVE}
    if archived:
        write_archive(os.path.join(lib, ARCHIVE_NAME), archived)
    for key, data in sorted(compiled.items()):
        if key.place == LIB:
            write_bytes(os.path.join(lib, *key.path.split("/")), data)
    compiled.clear()
    for below, source in sorted(plan.extensions.items()):
        copy(source, os.path.join(lib, *below.split("/")), 0o755)
    for below, source in sorted(plan.files().items()):
        # Its own execute bits (a script or program a package runs by its
        # path), and no read bits it does not have (a private file stays so).
        copy(source, os.path.join(lib, *below.split("/")), policy.shipped_mode(os.stat(source).st_mode))
    if not archived:
        write_module_index(lib)
    write_bytes(os.path.join(work, MARKER), MARKER_TEXT.encode())


def make_parents(parent: str) -> List[str]:
    """Makes the missing directories down to `parent`, one at a time; the
    ones made here, outermost first."""
    missing = []
    probe = parent
    while not os.path.lexists(probe):
        missing.append(probe)
        probe = os.path.dirname(probe)
    made = []
    for directory in reversed(missing):
        try:
            os.mkdir(directory)
        except FileExistsError:
            continue  # another program made it meanwhile: it is not ours
        made.append(directory)
    return made


def remove_parents(made: Sequence[str]) -> None:
    """Removes the directories this run made, innermost first, as long as
    they are empty: anything another program put there stays."""
    for directory in reversed(made):
        try:
            os.rmdir(directory)
        except OSError:
            return


def move_aside(output: str, parent: str, name: str) -> Optional[str]:
    """Moves what is at `output` into a folder of our own and returns that
    folder, once what was moved is known to be ours to replace; moves it
    back and refuses otherwise."""
    holder = work_folder(parent, name, REPLACED)
    moved = os.path.join(holder, "dir")
    try:
        os.rename(output, moved)
    except FileNotFoundError:
        os.rmdir(holder)
        return None
    except BaseException:
        os.rmdir(holder)
        raise
    try:
        ours = replaceable(moved)
    except BaseException:
        # Stopped while deciding: what was moved is not known to be ours.
        put_back(holder, output)
        raise
    if not ours:
        put_back(holder, output)
        raise OutputError(not_ours(output))
    return holder


def put_back(holder: str, output: str) -> None:
    """Moves what move_aside() moved into `holder` back to `output`."""
    moved = os.path.join(holder, "dir")
    try:
        os.rename(moved, output)
    except OSError as failure:
        raise OutputError("%s could not be moved back to %s: %s; it is left there"
                          % (moved, output, failure.strerror or failure))
    os.rmdir(holder)


# The signals that stop a run (see cli): held while a folder is made or
# moved and the name of it is taken down, so that the clean-up they start
# always knows what there is to undo.
HELD = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


@contextlib.contextmanager
def signals_held() -> Iterator[None]:
    """Holds the signals of HELD while the block runs, then handles those that came."""
    hold = getattr(signal, "pthread_sigmask", None)
    if hold is None or threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = hold(signal.SIG_BLOCK, HELD)
    try:
        yield
    finally:
        # A signal that came meanwhile is handled here, once the state is known.
        hold(signal.SIG_SETMASK, previous)


def place(made: str, output: str) -> None:
    """Moves what was made to `output`, which must not exist: a rename would
    take a directory's place only if it were empty, but any file's."""
    if os.path.isdir(made):
        os.rename(made, output)
        return
    try:
        os.link(made, output)  # fails if anything is there
    except FileExistsError:
        raise
    except OSError:
        # No hard links on this file system: the name is checked first.
        if os.path.lexists(output):
            raise FileExistsError(output) from None
        os.rename(made, output)
    else:
        os.unlink(made)


def write_directory(output: str, name: str, launcher_bytes: bytes, plan: Plan, compiled: Dict[Destination, bytes],
                    finish: Optional[Callable[[str], None]] = None,
                    make: Optional[Callable[[str], str]] = None) -> str:
    """Writes the whole directory beside `output` (the launcher `name`,
    `launcher_bytes`; the `compiled` modules, emptied once written, and the files of `plan`) and
    moves it into place; the path it is at is given back.
    `finish`, when given, is called with the directory before the move, to
    add to it and change the copies in it. `make`, when given, is called
    with the finished directory and gives the file inside it that goes into
    place instead (the single file)."""
    output = os.path.abspath(output)
    parent, base = os.path.split(output)
    made = make_parents(parent)
    holder: Optional[str] = None
    work: Optional[str] = None
    placed = False
    try:
        remove_stale(parent, base)
        with signals_held():
            work = work_folder(parent, base, STAGING)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(work, 0o777 & ~umask)
        fill(work, name, launcher_bytes, plan, compiled)
        if finish is not None:
            finish(work)
        made_here = make(work) if make is not None else work
        if os.path.lexists(output):
            with signals_held():
                holder = move_aside(output, parent, base)
        try:
            with signals_held():
                place(made_here, output)
                placed = True
                if made_here == work:
                    work = None
        except OSError:
            # Something took the output's place in the instant since it was
            # moved aside; what we moved waits beside it, for the next run.
            if not os.path.lexists(output):
                raise
            raise OutputError(not_ours(output))
    except BaseException:
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
        if not placed:
            if holder is not None and not os.path.lexists(output):
                put_back(holder, output)
        elif holder is not None and os.path.lexists(output):
            # Stopped once the new folder was in place: what was moved aside
            # was ours (its marker was checked), and is replaced.
            shutil.rmtree(holder, ignore_errors=True)
        remove_parents(made)
        raise
    if work is not None:
        shutil.rmtree(work, ignore_errors=True)  # what the single file was made from
    if holder is not None:
        shutil.rmtree(holder, ignore_errors=True)
    return output
