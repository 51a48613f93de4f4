"""Facts about the packaging interpreter, which is the one the folder runs:
where its standard library lies, what it imports or takes frozen to start,
and which modules belong to other platforms."""

import functools
import json
import os
import subprocess
import sys
import sysconfig

from packager.errors import PackagingError

PACKAGER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

with open(os.path.join(PACKAGER_DIR, "data", "stdlib.json")) as _f:
    STDLIB_RULES = json.load(_f)

DEVELOPMENT_TOOLS = frozenset(STDLIB_RULES["development_tools"]["modules"])
_PLATFORMS = STDLIB_RULES["other_platforms"]


@functools.lru_cache(maxsize=None)
def real(path):
    return os.path.normcase(os.path.realpath(path))


STDLIB_DIRS = tuple(sorted({real(sysconfig.get_paths()[key]) + os.sep for key in ("stdlib", "platstdlib")}))
SITE_DIRS = frozenset(("site-packages", "dist-packages"))


def is_stdlib_file(path):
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
    result = subprocess.run([sys.executable, "-I", "-S", os.path.join(PACKAGER_DIR, "probe_startup.py")],
                            stdout=subprocess.PIPE, universal_newlines=True)
    if result.returncode != 0:
        raise PackagingError("%s could not list its start-up modules" % sys.executable)
    found = [line.split() for line in result.stdout.splitlines()]
    return ([name for frozen, name in found if frozen == "False"],
            [name for frozen, name in found if frozen == "True"],
            [name for frozen, name in found if frozen == "unused"])


def is_other_platform(name):
    other = set(_PLATFORMS["nowhere"]) | set(_PLATFORMS["posix" if sys.platform == "win32" else "windows"])
    if sys.platform != "darwin":
        other |= set(_PLATFORMS["darwin"])
    return name.split(".")[0] in other


def is_under(name, names):
    return any(name == other or name.startswith(other + ".") for other in names)
