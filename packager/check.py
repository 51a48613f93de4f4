"""--check: the packaged application run beside the same entry under the
packaging interpreter, with the same arguments, and the two compared by
their exit status and standard output. The packaged run sees no Python
installation (in a bubblewrap sandbox, where there is one), so that what the
folder lacks shows as a difference; its traceback then names the first
module or file it missed, and the option that would ship it. A check that
differs ends the run with CheckFailed, once told; a --check that cannot run
is a PackagingError."""

import ast
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import tempfile
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple

from packager import analysis, errors, progress
from packager.analysis import entry, graph, trace
from packager.analysis.entry import Entry
from packager.environment import metadata, sitedirs
from packager.errors import PackagingError
from packager.plan import ARCHIVE_NAME, LIB_DIRECTORY

# Lines of the packaged run's standard error shown when a check fails, and
# how much of one line of output.
SHOWN_LINES = 6
SHOWN_WIDTH = 160

# The first thing a run missed, as a traceback's last line tells it: a
# module, or a file (ENOTDIR where the path goes on inside an archive or the
# single file).
MISSING = re.compile(r"\b(?:ModuleNotFoundError|ImportError): No module named '(?P<module>[^'\s]+)'"
                     r"|\b(?:FileNotFoundError|NotADirectoryError): \[Errno \d+\] [^:\n]*: "
                     r"(?P<file>'(?:[^'\\\n]|\\.)*'|\"(?:[^\"\\\n]|\\.)*\")")


class CheckFailed(Exception):
    """A check found the packaged application behaving otherwise than under
    python; what differs has been told."""


def arguments(checks: Sequence[str], given: Entry) -> List[Tuple[str, List[str]]]:
    """[(ARGS as given, [arguments])] of every --check of `checks`, checked
    before anything is packaged: there must be an application to run."""
    if checks and not given.runs_something():
        raise PackagingError("--check needs a script, -m or --console-script to run")
    return [(value, trace.split_arguments("--check", value)) for value in checks]


class Start:
    """How each of the two runs starts the application: `python` the
    command of the run under python, `name` the name the packaged program
    is started under (None: its own), `path` where the modules are found,
    `extra` the directories put before python's own path, and `excludes`
    the modules left out of the package."""

    def __init__(self, given: Entry, paths: Sequence[str], excludes: Sequence[str], program: str) -> None:
        script = os.path.abspath(given.script) if given.script else None
        self.path = analysis.search_path(given, paths)
        target = entry.resolve(given, self.path)
        self.excludes = list(excludes)
        # The python run searches what the analysis searched: the --path
        # directories, and for -m the current directory, before its own path.
        extra = [os.path.abspath(p) for p in paths]
        if given.module_option() and not script:
            extra.insert(0, os.getcwd())
        self.extra = extra
        flags = ["-B"]  # no __pycache__ written into the application's sources
        if sys.flags.no_user_site:
            flags.append("-s")
        # Without site only where the user started the packager so: the
        # installed command's run of itself has read site's directories
        # as data, and the application under python runs as the user runs it.
        if sys.flags.no_site and not sitedirs.added_as_data:
            flags.append("-S")
        python = [sys.executable] + flags
        name: Optional[str]
        if script:
            self.python = python + [script]
            name = os.path.basename(script)
        elif target.module is None:
            raise PackagingError("--check needs a script, -m or --console-script to run")
        elif target.function is None:
            self.python = python + ["-m", target.module]
            found = module_file(target.module, self.path)
            name = os.path.basename(found) if found else None
        else:
            # The console-script wrapper's own lines, with the packaged
            # program's path as its name.
            code = ("import sys\nsys.argv[0] = %r\nfrom %s import %s\nsys.exit(%s())\n"
                    % (program, target.module, target.function.split(".")[0], target.function))
            self.python = python + ["-c", code]
            name = None
        # The packaged run is started under the program name python gives
        # the entry (the script's, the module's file name), so that names in
        # usage lines agree.
        self.name = name if name and name != os.path.basename(program) else None

    def environment(self) -> Dict[str, str]:
        """The environment of both runs: this one, with the python run's
        PYTHONPATH."""
        env = dict(os.environ)
        if not self.extra and not sys.flags.ignore_environment:
            return env
        # Under -E the analysis did not search the user's PYTHONPATH.
        given = [] if sys.flags.ignore_environment else env.get("PYTHONPATH", "").split(os.pathsep)
        value = self.extra + [p for p in given if p]
        if value:
            env["PYTHONPATH"] = os.pathsep.join(value)
        else:
            env.pop("PYTHONPATH", None)
        return env


def find(name: str, path: Sequence[str]) -> Optional[graph.Node]:
    """The graph's node of the module `name` on `path`, found as the
    analysis finds it, without running anything (a package's own __path__
    changes are not seen); None when not found so."""
    return graph.Lookup(path).find(name)


def module_file(name: str, path: Sequence[str]) -> Optional[str]:
    """The file that `python -m name` runs (a package's __main__), or None."""
    node = find(name, path)
    if node is not None and node.is_package:
        node = find(name + ".__main__", path)
    return node.origin if node is not None else None


# ---------------------------------------------------------------- sandbox

def python_places() -> Tuple[List[str], List[str]]:
    """Directories and files through which a Python installation could be
    found: every prefix's standard library and interpreters, the shared
    interpreter libraries, pyenv's versions, the user's site directories,
    the packaging interpreter and its environment."""
    dirs: Set[str] = set()
    files: Set[str] = set()
    prefixes = {"/usr", "/usr/local", sys.prefix, sys.base_prefix, sys.exec_prefix,
                getattr(sys, "base_exec_prefix", sys.exec_prefix)}
    user = os.environ.get("PYTHONUSERBASE") or os.path.expanduser("~/.local")
    for prefix in prefixes:
        for pattern in ("lib/python[0-9]*", "lib64/python[0-9]*"):
            dirs.update(glob.glob(os.path.join(prefix, pattern)))
        files.update(glob.glob(os.path.join(prefix, "bin", "python*")))
        if os.path.realpath(prefix) not in ("/", "/usr", "/usr/local"):
            dirs.add(prefix)
    dirs.update(glob.glob(os.path.join(user, "lib", "python[0-9]*")))
    dirs.update(glob.glob("/etc/python[0-9]*"))
    libraries = {"/lib", "/usr/lib", "/usr/local/lib", sysconfig.get_config_var("LIBDIR") or "/usr/lib"}
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        libraries.update({"/lib/" + multiarch, "/usr/lib/" + multiarch})
    for directory in libraries:
        files.update(glob.glob(os.path.join(directory, "libpython*")))
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    dirs.add(pyenv)
    files.update({sys.executable, os.path.realpath(sys.executable)})
    dirs = {os.path.realpath(d) for d in dirs if os.path.isdir(d)}
    # Not the whole file system, nor what holds the user's home.
    home = os.path.realpath(os.path.expanduser("~")) + os.sep
    kept = sorted(d for d in dirs if d != "/" and not home.startswith(d + os.sep))
    files = {os.path.realpath(f) for f in files if os.path.isfile(f)}
    return kept, sorted(f for f in files if not under(f, kept))


def under(path: str, dirs: Iterable[str]) -> bool:
    """Whether `path` is one of `dirs` or below one."""
    return any(path == d or path.startswith(d + os.sep) for d in dirs)


def sandbox(visible: Iterable[str]) -> Tuple[Optional[List[str]], Optional[str]]:
    """(the command prefix that runs a program where no Python installation
    is visible, but the paths `visible` are; None) or (None, why there is
    none)."""
    bwrap = shutil.which("bwrap")
    if not bwrap:
        return None, "bubblewrap (bwrap) is not installed"
    try:
        probe = subprocess.run([bwrap, "--dev-bind", "/", "/", "true"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    except (OSError, subprocess.SubprocessError) as failure:
        return None, "bubblewrap cannot run: %s" % failure
    if probe.returncode != 0:
        reason = [line for line in probe.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
        return None, "bubblewrap cannot make a sandbox here%s" % (": " + reason[-1].strip() if reason else "")
    dirs, files = python_places()
    command = [bwrap, "--dev-bind", "/", "/", "--die-with-parent"]
    for d in dirs:
        command += ["--tmpfs", d]
    for f in files:
        command += ["--ro-bind", "/dev/null", f]
    # The output and the runs' own directories, wherever they lie.
    for path in visible:
        full = os.path.realpath(path)
        if under(full, dirs):
            command += ["--bind", full, full]
    return command + ["--"], None


# ---------------------------------------------------------------- runs

class Run:
    """One run's exit status (None: not started), standard output and error."""

    def __init__(self, status: Optional[int], out: bytes, err: bytes, timed_out: bool = False,
                 unstarted: Optional[str] = None) -> None:
        self.status, self.out, self.err, self.timed_out = status, out, err, timed_out
        self.unstarted = unstarted  # why it could not be started

    def describe(self, timeout: float) -> str:
        """How the run ended, as the report tells it."""
        if self.unstarted is not None or self.status is None:
            return "could not be started (%s)" % self.unstarted
        if self.timed_out:
            return "did not end within %g seconds (--trace-timeout)" % timeout
        if self.status < 0:
            try:
                return "killed by %s" % signal.Signals(-self.status).name
            except ValueError:
                return "killed by signal %d" % -self.status
        return "%d" % self.status


def run(argv: Sequence[str], env: Dict[str, str], timeout: float) -> Run:
    """One run, in a fresh empty working directory, with nothing on its
    standard input; every process it left behind is ended with it."""
    where = tempfile.mkdtemp(prefix="pylauncher-check-")
    try:
        try:
            child = subprocess.Popen(argv, cwd=where, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        except OSError as failure:
            # The packaged program that cannot be started is a difference too.
            return Run(None, b"", b"", unstarted=failure.strerror or str(failure))
        timed_out = False
        try:
            try:
                out, err = child.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                end_group(child)
                try:
                    out, err = child.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    # A process of a session of its own holds the pipes open.
                    out, err = b"", b""
        finally:
            end_group(child)
            if child.poll() is None:
                child.kill()
            child.wait()
        return Run(child.returncode, out, err, timed_out)
    finally:
        shutil.rmtree(where, ignore_errors=True)


def end_group(child: "subprocess.Popen[bytes]") -> None:
    """Ends every process of the child's session."""
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


# ---------------------------------------------------------------- the check

def check_all(output: str, checks: Sequence[Tuple[str, List[str]]], *, given: Entry, paths: Sequence[str],
              excludes: Sequence[str], name: str, onefile: bool, timeout: float) -> None:
    """Runs every check of `checks` (as arguments() gives them) on the
    package at `output` (a single file if `onefile`, else a folder with the
    program `name`), each run given `timeout` seconds; CheckFailed once all
    have run when any differed. `given`, `paths` and `excludes` are the
    entry, the --path directories and the --exclude modules it was
    packaged with."""
    program = output if onefile else os.path.join(output, name)
    entry = Start(given, paths, excludes, program)
    env = entry.environment()
    links = tempfile.mkdtemp(prefix="pylauncher-check-")
    try:
        started = program
        if entry.name:
            try:
                os.symlink(program, os.path.join(links, entry.name))
                started = os.path.join(links, entry.name)
            except OSError:
                pass
        prefix, why = sandbox([output, links, tempfile.gettempdir()])
        if prefix is None:
            errors.warn("--check: %s; the packaged application runs where this machine's Python installations "
                        "are visible" % why)
            prefix = []
        failed = 0
        for value, args in checks:
            progress.stage("checking %r: the packaged application" % value)
            packaged = run(prefix + [started] + args, env, timeout)
            progress.stage("checking %r: python" % value)
            reference = run(entry.python + args, env, timeout)
            progress.clear()
            if agree(packaged, reference):
                assert packaged.status is not None  # agree() takes only a run that started
                if errors.level >= errors.NORMAL:
                    lines = len(packaged.out.splitlines())
                    print("%s: --check %r: the packaged application runs as under python (status %d, %d line%s "
                          "of output)" % (errors.PROG, value, packaged.status, lines, "" if lines == 1 else "s"),
                          file=sys.stderr)
                continue
            failed += 1
            tell(value, packaged, reference, timeout, entry, output, onefile)
        sys.stderr.flush()
        if failed:
            raise CheckFailed("%d of %d checks differ" % (failed, len(checks)))
    finally:
        shutil.rmtree(links, ignore_errors=True)


# What a Python traceback starts with: standard error may differ in paths and
# times, but one that only the packaged run prints is a failure of its own,
# whatever the statuses (python's own error ends with status 1 too).
TRACEBACK = b"Traceback (most recent call last):"


def agree(packaged: Run, reference: Run) -> bool:
    """Whether the two runs agree in what a check compares."""
    return (packaged.status is not None and not packaged.timed_out and not reference.timed_out
            and packaged.status == reference.status and packaged.out == reference.out
            and not own_traceback(packaged, reference))


def own_traceback(packaged: Run, reference: Run) -> bool:
    """Whether only the packaged run printed a traceback."""
    return TRACEBACK in packaged.err and TRACEBACK not in reference.err


def counted(data: bytes) -> str:
    """How many lines `data` has, in words."""
    lines = len(data.splitlines())
    return "%d line%s" % (lines, "" if lines == 1 else "s")


def shown(line: Optional[bytes]) -> str:
    """A line of output as the report shows it."""
    if line is None:
        return "(none: its output ends before)"
    text = repr(line.decode("utf-8", "replace"))
    return text if len(text) <= SHOWN_WIDTH else text[:SHOWN_WIDTH] + "..."


def tell(given: str, packaged: Run, reference: Run, timeout: float, entry: Start, output: str,
         onefile: bool) -> None:
    """Tells how the check `given` found the two runs to differ, and what the
    package misses, if its run says."""
    say = []
    statuses = packaged.describe(timeout), reference.describe(timeout)
    if statuses[0] == statuses[1]:
        say.append("  exit status:     %s in both" % statuses[0])
    else:
        say.append("  exit status:     packaged %s, python %s" % statuses)
    if packaged.out == reference.out:
        say.append("  standard output: the same in both (%s)" % counted(packaged.out))
    else:
        ours, theirs = packaged.out.splitlines(True), reference.out.splitlines(True)
        first = next(i for i in range(max(len(ours), len(theirs)) + 1)
                     if i >= len(ours) or i >= len(theirs) or ours[i] != theirs[i])
        say.append("  standard output: packaged %s, python %s; the first difference is line %d:"
                   % (counted(packaged.out), counted(reference.out), first + 1))
        say.append("    packaged: %s" % shown(ours[first] if first < len(ours) else None))
        say.append("    python:   %s" % shown(theirs[first] if first < len(theirs) else None))
    tail = [line for line in packaged.err.decode("utf-8", "replace").splitlines() if line.strip()]
    if tail:
        say.append("  the packaged run's standard error ends:")
        say.extend("    | " + line[:SHOWN_WIDTH] for line in tail[-SHOWN_LINES:])
    else:
        say.append("  the packaged run wrote nothing on standard error")
    progress.clear()
    print("%s: --check %r failed:" % (errors.PROG, given), file=sys.stderr)
    print("\n".join(say), file=sys.stderr)
    missed = missing(packaged.err.decode("utf-8", "replace"), given, entry, output, onefile)
    unfinished = [(who, one.describe(timeout)) for who, one in (("the packaged application", packaged),
                                                                 ("python's run", reference))
                  if one.unstarted or one.timed_out]
    if missed:
        errors.error("--check %r: %s" % (given, missed))
    elif unfinished:
        errors.error("--check %r: %s" % (given, " and ".join("%s %s" % pair for pair in unfinished)))
    elif statuses[0] != statuses[1]:
        errors.error("--check %r: the packaged application ends with status %s, python with %s" % ((given,) + statuses))
    elif own_traceback(packaged, reference):
        errors.error("--check %r: the packaged application printed a traceback that python did not" % given)
    else:
        errors.error("--check %r: the packaged application's standard output differs from python's" % given)


def missing(text: str, given: str, entry: Start, output: str, onefile: bool) -> Optional[str]:
    """What the packaged run missed first, and how to ship it; None when its
    standard error names nothing missing."""
    found = MISSING.search(text)
    if found is None:
        return None
    if found.group("module"):
        name = found.group("module")
        for excluded in entry.excludes:
            if name == excluded or name.startswith(excluded + "."):
                return "the packaged application misses the module %s, which --exclude %s leaves out" % (
                    name, excluded)
        if find(name, entry.path) is None:
            return "the packaged application misses the module %s, which this interpreter does not find either" % name
        return "the packaged application misses the module %s; --include %s ships it" % (name, name)
    try:
        path = ast.literal_eval(found.group("file"))
    except (ValueError, SyntaxError):
        return None
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    return missing_file(path, given, entry, output, onefile)


def missing_file(path: str, given: str, entry: Start, output: str, onefile: bool) -> str:
    """The file `path` that the packaged run did not find: a package's file
    that the folder lacks, or a file of its own elsewhere."""
    full = os.path.normpath(os.path.abspath(path))
    roots = [output] if onefile else [os.path.join(output, LIB_DIRECTORY, ARCHIVE_NAME), os.path.join(output, LIB_DIRECTORY)]
    below = None
    for root in roots:
        if full.startswith(root + os.sep):
            below = full[len(root) + 1:].split(os.sep)
            break
    if below is None:
        return "the packaged application does not find the file %s" % path
    parts = []
    for part in below[:-1]:
        if not part.isidentifier():
            break
        parts.append(part)
    # The deepest package of the packaging interpreter's that holds the file.
    while parts:
        package = ".".join(parts)
        directories = package_directories(package, entry.path)
        source = next((os.path.join(d, *below[len(parts):]) for d in directories
                       if os.path.exists(os.path.join(d, *below[len(parts):]))), None)
        if source is not None:
            what = "the packaged application misses the file %s of the package %s%s (%s)" % (
                "/".join(below), package, distribution_of(source, parts[0], entry.path), source)
            if onefile:
                # Inside the single file no path opens a file, shipped or not.
                return ("%s, opened by a path, which a single file has none of; a folder (no --onefile) with "
                        "--trace %r ships the files a run opens in a shipped package" % (what, given))
            return "%s; --trace %r ships the files a run opens in a shipped package" % (what, given)
        parts.pop()
    return "the packaged application misses the file %s, which no package of this interpreter's holds" % (
        "/".join(below))


def package_directories(name: str, path: Sequence[str]) -> List[str]:
    """The directories of the package `name` on `path`."""
    node = find(name, path)
    return list(node.search or []) if node is not None else []


def distribution_of(source: str, top: str, path: Sequence[str]) -> str:
    """", distribution NAME" of the distribution that installed `source`, or ""."""
    dist = metadata.Index(metadata.distributions(path)).owner(source, top)
    return ", distribution %s" % dist.project() if dist is not None else ""
