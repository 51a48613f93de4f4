"""How the packager tells its user things: every error and warning goes
through here, one line each on standard error, and the summary is the only
thing on standard output. Which line and which exit status each error
class ends a run with is cli's to say (cli.TOLD)."""

import sys

from packager import progress

# Set once by the command line: the name the user knows the tool by.
PROG = "package.py"

QUIET, NORMAL, VERBOSE = 0, 1, 2
level = NORMAL


class PackagingError(Exception):
    """A verdict of the packager's own that stops the run before anything is
    written: an entry, an option or a setting that cannot be honoured. The
    modules that do a job without deciding what to do (reading a file,
    running a tool or a child) raise errors of their own instead."""


class UsageError(PackagingError):
    """A command line that cannot be run: told with a pointer to --help."""


class Stopped(BaseException):
    """A signal asked the packager to stop: raised where it works, so that
    what it made is removed on the way out, as for KeyboardInterrupt."""

    def __init__(self, signum: int, name: str) -> None:
        super().__init__(name)
        self.signum = signum


def one_line(message: object) -> str:
    """`message` as one line: its line breaks made spaces."""
    return " ".join(str(message).split("\n"))


def warn(message: object) -> None:
    """Tells a warning, one line on standard error."""
    progress.clear()
    print("%s: warning: %s" % (PROG, one_line(message)), file=sys.stderr)


def error(message: object) -> None:
    """Tells an error, one line on standard error."""
    progress.clear()
    print("%s: error: %s" % (PROG, one_line(message)), file=sys.stderr)
