"""Facts about the packaging interpreter, which is the one the folder runs:
where its standard library lies, what it imports or takes frozen to start,
and which modules belong to other platforms."""

import functools
import importlib.machinery
import json
import os
import subprocess
import sys
import sysconfig

from packager import DATA, cache

HERE = os.path.dirname(os.path.abspath(__file__))


class InterpreterError(Exception):
    """A probe of this interpreter, run in a child of its own, could not
    tell what it asked."""

with open(os.path.join(DATA, "stdlib.json")) as _f:
    STDLIB_RULES = json.load(_f)

# The file names this interpreter loads as extension modules.
EXTENSION_SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)
DEVELOPMENT_TOOLS = frozenset(STDLIB_RULES["development_tools"]["modules"])
_PLATFORMS = STDLIB_RULES["other_platforms"]


@functools.lru_cache(maxsize=None)
def real(path):
    """`path` with its links resolved and its case normalized, as paths are
    compared here; kept for each path asked about, for the run."""
    return os.path.normcase(os.path.realpath(path))


STDLIB_DIRS = tuple(sorted({real(sysconfig.get_paths()[key]) + os.sep for key in ("stdlib", "platstdlib")}))
SITE_DIRS = frozenset(("site-packages", "dist-packages"))


def is_stdlib_file(path):
    """Whether `path` is a file of the standard library: below its
    directories but not in a site directory there. No path (a built-in
    module) counts as one."""
    if not path:
        return True  # built into the interpreter
    path = real(path)
    if not path.startswith(STDLIB_DIRS):
        return False
    return not SITE_DIRS & set(path.split(os.sep))


def is_installed_file(path):
    """Whether `path` lies in a site directory (pip's or Debian's)."""
    return bool(path) and bool(SITE_DIRS & set(real(path).split(os.sep)))


def startup_modules():
    """The modules this interpreter imports before any code of ours runs:
    those it reads from files, those it has frozen in (which it reads from
    files where frozen modules are turned off), and the modules whose files
    it would never read, since it takes them frozen."""
    result = subprocess.run([sys.executable, "-I", "-S", os.path.join(HERE, "probe_startup.py")],
                            stdout=subprocess.PIPE, universal_newlines=True)
    if result.returncode != 0:
        raise InterpreterError("%s could not list its start-up modules" % sys.executable)
    found = [line.split() for line in result.stdout.splitlines()]
    return ([name for frozen, name in found if frozen == "False"],
            [name for frozen, name in found if frozen == "True"],
            [name for frozen, name in found if frozen == "unused"])


def loading_imports(store):
    """{standard-library extension or built-in module: the modules its
    import brings in}, measured by importing each in a bare child of this
    interpreter (see probe_loads.py); kept in `store` (a cache.Store) by the
    interpreter's and the extension modules' files."""
    names = set(sys.builtin_module_names)
    files = []
    for directory in sys.path:
        if not directory or not is_stdlib_file(os.path.join(directory, "x")) or not os.path.isdir(directory):
            continue
        for entry in sorted(os.listdir(directory)):
            stem = entry.split(".")[0]
            if entry.endswith(tuple(EXTENSION_SUFFIXES)) and stem.isidentifier():
                names.add(stem)
                files.append(os.path.join(directory, entry))
    names = sorted(name for name in names if name not in DEVELOPMENT_TOOLS and not name.startswith("_test")
                   and name not in ("sys", "builtins"))
    key = cache.content_key(*([cache.file_key(sys.executable) or sys.executable]
                              + [cache.file_key(path) or path for path in files] + names))
    known = store.get(key)
    if known is not None:
        return known
    result = subprocess.run([sys.executable, "-I", "-S", os.path.join(HERE, "probe_loads.py")] + names,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True)
    found = {}
    for line in result.stdout.splitlines():
        parts = line.split()
        if parts:
            found[parts[0]] = parts[1:]
    if result.returncode == 0:
        store.put(key, found)
    return found


def is_other_platform(name):
    """Whether the module `name` belongs to other platforms (stdlib.json's
    other_platforms): its top-level name is one of those of no platform,
    of Windows here on POSIX (or of POSIX on Windows), or of macOS
    anywhere else."""
    other = set(_PLATFORMS["nowhere"]) | set(_PLATFORMS["posix" if sys.platform == "win32" else "windows"])
    if sys.platform != "darwin":
        other |= set(_PLATFORMS["darwin"])
    return name.split(".")[0] in other


def is_under(name, names):
    """Whether the dotted name `name` is one of `names` or a
    submodule of one."""
    return any(name == other or name.startswith(other + ".") for other in names)
