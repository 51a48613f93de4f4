"""--trace: the application run once by the packaging interpreter
(tracer.py), and what that run imported and opened."""

import json
import os
import shlex
import subprocess
import sys
import tempfile

from packager.analysis import NOT_DATA_NAMES, EXTENSION_SUFFIXES, real
from packager.errors import PackagingError

TRACER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tracer.py")
CODE_SUFFIXES = (".py", ".pyc") + EXTENSION_SUFFIXES
TIMEOUT = 600


def run(options, script, module, function, path):
    """([module names], [files opened]) of one run for each --trace value."""
    if script:
        entry = ["script", script]
    elif function is not None:
        entry = ["function", module, function]
    elif module:
        entry = ["module", module]
    else:
        raise PackagingError("--trace needs a script, -m or --console-script to run")
    modules, files = set(), set()
    for given in options.trace:
        try:
            args = shlex.split(given)
        except ValueError as failure:
            raise PackagingError("--trace %r: %s" % (given, failure))
        handle, record = tempfile.mkstemp(prefix="packager-trace-", suffix=".json")
        os.close(handle)
        try:
            command = [sys.executable, "-s", TRACER, record, json.dumps(path)] + entry + ["--"] + args
            env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
            try:
                subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env, timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                raise PackagingError("--trace %r: the application did not end within %d seconds"
                                     % (given, TIMEOUT))
            try:
                with open(record, encoding="utf-8") as f:
                    found = json.load(f)
            except (OSError, ValueError):
                raise PackagingError("--trace %r: the traced run recorded nothing (it ended without "
                                     "running its exit handlers)" % given)
        finally:
            os.unlink(record)
        modules.update(name for name in found["modules"] if name != "__main__")
        files.update(found["files"])
    return sorted(modules), sorted(files)


def shipped_files(files, modules):
    """{path below lib/: file} of the opened files that lie in the directory
    of a shipped package and are not its code."""
    dirs = {}
    for name, m in modules.items():
        for directory in (m.__path__ or []) if m.__file__ or m.__path__ else []:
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
