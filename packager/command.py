"""The installed command, pylauncher-package (and python -m pylauncher): it
packages with the interpreter of the environment the user works in, then
runs the packager under that interpreter.

Which one: `--python PATH` names it, else an activated virtual
environment's python is taken when a launcher for its version is
installed, else the interpreter that runs the command (the one the toolkit
is installed for). `home` is the toolkit's directory: the one that holds
packager/ and the launchers installed beside it (lib/pylauncher of a
`cmake --install` prefix, the pylauncher package that pip installs)."""

import os
import sys

from packager import environment, errors
from packager.cli import FAILED, main as packager_main

# What the chosen interpreter runs: the packager from `home` alone, as its
# own top-level package, isolated (-I), so that nothing of the environment
# of the command (its site-packages, PYTHONPATH, the current directory) is
# on the path of the packager that analyses the application.
BOOTSTRAP = ("import sys; sys.path.insert(0, sys.argv[1]); from packager import command; "
             "sys.exit(command.main(sys.argv[3:], sys.argv[1], sys.argv[2]))")


def interpreter(argv, home):
    """The interpreter to run under instead of this one (its own path), or
    None; and the arguments for the packager, which finds the launcher for
    that interpreter's version beside itself, in `home`."""
    choice = environment.choose_python(argv)
    args = choice.args
    if choice.python is None:
        return None, args
    version, executable = environment.probe(choice.python)
    try:
        environment.find_launcher(version, [home])
    except errors.PackagingError as failure:
        if choice.named:
            raise
        # An activated environment of a version no launcher is for: the
        # user did not ask for it by name, so say so and go on.
        errors.warn("the active virtual environment's python (%s) is Python %d.%d: %s; packaging with %s"
                    % (choice.python, version[0], version[1], failure, sys.executable))
        return interpreter(["--python", sys.executable] + args, home)
    # Named again, so that the run under it knows it is the one.
    return executable, ["--python", executable] + args


def main(argv, home, prog):
    """Runs the command with `argv` (without the program's name); its exit
    status, where it does not become the chosen interpreter."""
    errors.PROG = prog
    try:
        python, args = interpreter(argv, home)
    except errors.PackagingError as failure:
        errors.error(failure)
        return FAILED
    if python:
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(python, [python, "-I", "-c", BOOTSTRAP, home, prog] + args)
    return packager_main(args, prog=prog)
