"""The installed command, pylauncher-package (and python -m pylauncher): it
packages with the interpreter of the environment the user works in, then
runs the packager under that interpreter.

Which one: `--python PATH` names it, else an activated virtual
environment's python, else the interpreter that runs the command (the one
the toolkit is installed for). Where no launcher for the chosen
interpreter's version is installed, it stops with one line: packaging
another interpreter's site directories instead would ship a folder without
the environment's distributions. `home` is the toolkit's directory: the one that holds
packager/ and the launchers installed beside it (lib/pylauncher of a
`cmake --install` prefix, the pylauncher package that pip installs)."""

import os
import sys

from packager import errors
from packager.cli import main as packager_main, report
from packager.environment import selection, sitedirs
from packager.output import launcher

# What the chosen interpreter runs: the packager from `home` alone, as its
# own top-level package, isolated and without site (-I -S), so that nothing
# of the environment of the command (its site-packages, PYTHONPATH, the
# current directory) is on the path of the packager that analyses the
# application, and no .pth file of the environment runs; told by its -X
# option to read site's directories as data (sitedirs).
BOOTSTRAP = ("import sys; sys.path.insert(0, sys.argv[1]); from packager import command; "
             "sys.exit(command.main(sys.argv[3:], sys.argv[1], sys.argv[2]))")


def interpreter(argv, home):
    """The interpreter to run under instead of this one (its own path), or
    None; and the arguments for the packager, which finds the launcher for
    that interpreter's version beside itself, in `home`."""
    choice = selection.choose_python(argv)
    args = choice.args
    if choice.python is None:
        return None, args
    version, executable = selection.probe(choice.python)
    try:
        if not any(arg == "--launcher" or arg.startswith("--launcher=") for arg in args):
            # Where the packager under it will look, those places that are
            # there (an installed toolkit has no build tree).
            launcher.find_launcher(version, [place for place in launcher.places(home)
                                                if place == home or os.path.isdir(place)])
    except launcher.LauncherError as failure:
        if choice.named:
            raise
        raise errors.PackagingError("the active virtual environment's python (%s): %s; install a launcher built "
                                    "for Python %d.%d, or name another interpreter with --python"
                                    % (choice.python, failure, version[0], version[1]))
    # Named again, so that the run under it knows it is the one.
    return executable, ["--python", executable] + args


def main(argv, home, prog):
    """Runs the command with `argv` (without the program's name); its exit
    status, where it does not become the chosen interpreter."""
    errors.PROG = prog
    try:
        if selection.is_rerun():
            sitedirs.add_site_directories()
        python, args = interpreter(argv, home)
    except BaseException as failure:
        status = report(failure, "--debug" in argv)
        if status is None:
            raise
        return status
    if python:
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(python, selection.rerun_command(python, "-c", [BOOTSTRAP, home, prog] + args))
    return packager_main(args, prog=prog)
