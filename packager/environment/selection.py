"""Which interpreter packages: the version of an interpreter named on the
command line, and the virtual environment that is active.

The packaging interpreter decides everything a folder holds (its site
directories, its standard library, the libpython the launcher must link),
so a user who works in a virtual environment must be able to package with
that environment's python (output.launcher finds the launcher built for its
version). Errors name what was searched, in one line."""

import os
import re
import subprocess
import sys


class SelectionError(Exception):
    """The interpreter to package with cannot be used: it does not run or
    answer as Python, the active virtual environment is no environment, or
    --python names none."""


# What the interpreter prints about itself: major.minor, and its own path.
_PROBE = "import sys; print('%d.%d' % sys.version_info[:2]); print(sys.executable)"
# How every interpreter that the toolkit asks about itself, or runs itself
# under again, is started: isolated from the environment's variables and the
# current directory, and without site, so that no import line of that
# environment's .pth files, nor its sitecustomize, runs while packaging.
ISOLATED = ["-I", "-S"]
# The -X option that tells the packager's own run again that it was started
# so, and is to do site's work on its search path as data
# (sitedirs.add_site_directories): an -X option belongs to that one
# process, and no child inherits it.
RERUN_OPTION = "pylauncher-site=data"


def interpreter_version(python):
    """(major, minor) of the interpreter at `python`."""
    return probe(python)[0]


def probe(python):
    """((major, minor), executable) of the interpreter at `python`, asked in
    isolated mode and without site (ISOLATED), so that no environment
    variable, current directory or .pth file changes the answer, nor runs
    anything. The executable is the interpreter's own idea of its
    path: a wrapper script (pyenv's shims) names the real one."""
    try:
        result = subprocess.run([python] + ISOLATED + ["-c", _PROBE], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as failure:
        raise SelectionError("cannot run the interpreter %s: %s" % (python, failure))
    match = re.match(r"(\d+)\.(\d+)\n(.+)\n", result.stdout)
    if result.returncode != 0 or not match:
        raise SelectionError("%s does not answer as a Python interpreter (status %d%s)"
                             % (python, result.returncode,
                                ": " + result.stderr.strip().splitlines()[-1] if result.stderr.strip() else ""))
    return (int(match.group(1)), int(match.group(2))), match.group(3)


def rerun_command(python, script, args):
    """The command that runs the script `script` again under `python`, with
    `args`: isolated, without site, and told to read site's directories."""
    return [python] + ISOLATED + ["-X", RERUN_OPTION, script] + list(args)


def is_rerun():
    """Whether this process was started by rerun_command: without site, and
    with its -X option."""
    key, _, value = RERUN_OPTION.partition("=")
    return bool(sys.flags.no_site) and getattr(sys, "_xoptions", {}).get(key) == value


def searched(executable=None, prefix=None, base_prefix=None, version=None):
    """Which interpreter and environment the packager searches, for the
    errors about what it could not find: "Python 3.X (PATH), in the virtual
    environment DIR" or "Python 3.X (PATH), with no virtual environment".
    Defaults: the running interpreter's."""
    executable = executable or sys.executable
    prefix = prefix or sys.prefix
    base_prefix = base_prefix or getattr(sys, "base_prefix", prefix)
    version = version or sys.version_info[:2]
    where = ("in the virtual environment %s" % prefix if os.path.realpath(prefix) != os.path.realpath(base_prefix)
             else "with no virtual environment")
    return "Python %d.%d (%s), %s" % (version[0], version[1], executable, where)


class VirtualEnvironment:
    """An environment's directory, its interpreter, and what its pyvenv.cfg
    says of the base interpreter: `home` (its directory) and `version`."""

    def __init__(self, path, python, home, version):
        self.path = path
        self.python = python
        self.home = home
        self.version = version  # (major, minor), or None where pyvenv.cfg does not say

    def __repr__(self):
        return "VirtualEnvironment(%r, version=%r)" % (self.path, self.version)


def read_pyvenv_cfg(path):
    """The key = value lines of a pyvenv.cfg, keys lower-cased, as site reads them."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.partition("=")
            if sep:
                values[key.strip().lower()] = value.strip()
    return values


def _cfg_version(values):
    # venv writes `version`, some other tools `version_info`; both begin with major.minor.
    for key in ("version", "version_info"):
        match = re.match(r"(\d+)\.(\d+)", values.get(key, ""))
        if match:
            return int(match.group(1)), int(match.group(2))
    return None


def active_environment(environ=None):
    """The virtual environment that VIRTUAL_ENV names (an activated one), or
    None when none is active. SelectionError where VIRTUAL_ENV names no
    environment."""
    environ = os.environ if environ is None else environ
    path = environ.get("VIRTUAL_ENV")
    if not path:
        return None
    cfg = os.path.join(path, "pyvenv.cfg")
    if not os.path.isfile(cfg):
        raise SelectionError("VIRTUAL_ENV names %s, which holds no pyvenv.cfg: not a virtual environment" % path)
    try:
        values = read_pyvenv_cfg(cfg)
    except (OSError, UnicodeDecodeError) as failure:
        raise SelectionError("cannot read %s: %s" % (cfg, failure))
    scripts = "Scripts" if os.name == "nt" else "bin"
    python = os.path.join(path, scripts, "python.exe" if os.name == "nt" else "python")
    if not os.path.isfile(python):
        raise SelectionError("the virtual environment %s has no interpreter at %s" % (path, python))
    return VirtualEnvironment(path, python, values.get("home"), _cfg_version(values))


class Choice:
    """The interpreter to package with (None: the current one), the
    arguments left for the packager, and whether the user named it."""

    def __init__(self, python, args, named):
        self.python, self.args, self.named = python, args, named


def choose_python(argv, environ=None, current=None):
    """Which interpreter the packager must run under, as a Choice:
    `--python PATH` (or `--python=PATH`) wins, then the active virtual
    environment's python; python None when the current interpreter
    (`current`, default sys.executable) is already the one."""
    current = os.path.abspath(current or sys.executable)
    rest, python = [], None
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--":
            rest += [arg] + args
            break
        if arg == "--python":
            if not args:
                raise SelectionError("--python needs the path of an interpreter")
            python = args.pop(0)
        elif arg.startswith("--python="):
            python = arg[len("--python="):]
        else:
            rest.append(arg)
    named = python is not None
    if python is None:
        env = active_environment(environ)
        python = env.python if env else None
    if python is None or os.path.abspath(python) == current:
        return Choice(None, rest, named)
    return Choice(python, rest, named)
