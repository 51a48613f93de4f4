"""How the packager tells its user things: every error and warning goes
through here, one line each on standard error, and the summary is the only
thing on standard output."""

import sys

# Set once by the command line: the name the user knows the tool by.
PROG = "package.py"

QUIET, NORMAL, VERBOSE = 0, 1, 2
level = NORMAL


class PackagingError(Exception):
    """A reason to stop with status 2, before anything is written."""


def warn(message):
    print("%s: warning: %s" % (PROG, message), file=sys.stderr)


def error(message):
    print("%s: error: %s" % (PROG, " ".join(str(message).split("\n"))), file=sys.stderr)
