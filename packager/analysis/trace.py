"""--trace: the application run once by the packaging interpreter as the
packaged folder runs it (tracer.py: no site, no .pth hooks, only the
analysis's path), and what that run imported and opened. Its output is
shown. Whatever status it ends with, os._exit's too, what it imported
counts; one that raises an exception it does not catch, is killed, or does
not end in time is an error."""

import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from packager.analysis.policy import NOT_DATA_NAMES
from packager.environment.interpreter import EXTENSION_SUFFIXES, real
from packager.errors import PackagingError


class TraceError(Exception):
    """A --trace run failed or outlasted its time, or a --trace or --check
    value (both split here) is no command line a shell could split; the
    message names the value given."""


TRACER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tracer.py")
CODE_SUFFIXES = (".py", ".pyc") + EXTENSION_SUFFIXES
DEFAULT_TIMEOUT = 600
# Lines of a failed run's standard error that its error message shows.
SHOWN_LINES = 3


def run(traces: Sequence[str], timeout: float, script: Optional[str], module: Optional[str],
        function: Optional[str], path: Sequence[str]) -> Tuple[List[str], List[str]]:
    """([module names], [files opened]) of one run for each --trace value
    of `traces`, each given `timeout` seconds: of the script, else of
    `function` of `module`, else of the module, found on `path`."""
    if script:
        entry = ["script", script]
    elif function is not None and module is not None:
        entry = ["function", module, function]
    elif module:
        entry = ["module", module]
    else:
        raise PackagingError("--trace needs a script, -m or --console-script to run")
    modules: Set[str] = set()
    files: Set[str] = set()
    for given in traces:
        args = split_arguments("--trace", given)
        handle, record = tempfile.mkstemp(prefix="packager-trace-", suffix=".json")
        os.close(handle)
        try:
            found = run_once(given, entry, args, path, record, timeout)
        finally:
            os.unlink(record)
        modules.update(name for name in found["modules"] if name != "__main__")
        files.update(found["files"])
    return sorted(modules), sorted(files)


def split_arguments(option: str, given: str) -> List[str]:
    """The arguments of one --trace or --check value, split as a shell
    splits them."""
    try:
        return shlex.split(given)
    except ValueError as failure:
        raise TraceError("%s %r: %s" % (option, given, failure))


def run_once(given: str, entry: Sequence[str], args: Sequence[str], path: Sequence[str], record: str,
             timeout: float) -> Dict[str, Any]:
    """What the tracer recorded of one run, read from `record`: the run of
    `entry` with `args`, found on `path`; an error for a run that failed."""
    # -I -S: no site, so no .pth file runs and no user site directory is
    # searched, as in the folder; the tracer sets the path itself.
    command = [sys.executable, "-I", "-S", TRACER, record, json.dumps(list(path))] + list(entry) + ["--"] + list(args)
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        show(expired.stdout, expired.stderr)
        raise TraceError("--trace %r: the application did not end within %g seconds (--trace-timeout)"
                         % (given, timeout))
    show(result.stdout, result.stderr)
    found: Optional[Dict[str, Any]]
    try:
        with open(record, encoding="utf-8") as f:
            found = json.load(f)
    except (OSError, ValueError):
        found = None
    # A status of the application's own choosing (a usage error, a test
    # that found something) still ran what it imported; an exception it did
    # not catch may have stopped it before most of its work.
    if found is None or found.get("exception"):
        tail = [line for line in result.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
        shown = " | ".join(line.strip() for line in tail[-SHOWN_LINES:]) or "no message"
        if found is not None:
            what = "raised %s" % found["exception"]
        elif result.returncode < 0:
            what = "was killed by %s" % signal_name(-result.returncode)
        else:
            what = "ended without running its exit handlers (status %d)" % result.returncode
        raise TraceError("--trace %r: the traced run failed: it %s: %s" % (given, what, shown))
    return found


def signal_name(number: int) -> str:
    """The signal `number`'s name."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def show(*streams: Optional[bytes]) -> None:
    """What the run printed is the user's to see, but standard output is the summary's."""
    for stream in streams:
        if stream:
            sys.stderr.write(stream.decode("utf-8", "replace"))
    sys.stderr.flush()


def shipped_files(files: Sequence[str], nodes: Dict[str, Any]) -> Dict[str, str]:
    """{path below lib/: file} of the opened files that lie in the directory
    of a shipped package and are not its code."""
    dirs = {}
    for name, node in nodes.items():
        for directory in node.search or []:
            dirs[real(directory) + os.sep] = name
    found = {}
    for path in files:
        if not os.path.isfile(path) or path.endswith(CODE_SUFFIXES):
            continue
        full = real(path)
        best = max((d for d in dirs if full.startswith(d)), key=len, default=None)
        if best is None:
            continue
        below = full[len(best):].split(os.sep)
        if any(part in NOT_DATA_NAMES for part in below):
            continue
        found["/".join(dirs[best].split(".") + below)] = path
    return found
