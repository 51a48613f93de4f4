"""pylauncher: packages a Python application into a folder, or one
executable file, that runs without Python.

As pip installs it, this package holds the packager (packager/) and, beside
it, the launchers built for this environment's interpreter (launcher-3.X,
launcher-onefile-3.X), where the packager looks for them. The packager runs
as the top-level package `packager` of the command's own process only
(`pylauncher-package`, `python -m pylauncher`): it is put on the path there
and never installed under that name, which other distributions use."""

import os
import sys


def home():
    """The directory that holds packager/: this package's, as installed; the
    checkout's, where this package lies beside the packager's sources."""
    here = os.path.dirname(os.path.realpath(__file__))
    return here if os.path.isdir(os.path.join(here, "packager")) else os.path.dirname(here)


def main(prog=None):
    """The command: its exit status."""
    place = home()
    sys.path.insert(0, place)
    from packager import command
    return command.main(sys.argv[1:], place, prog or os.path.basename(sys.argv[0]))
