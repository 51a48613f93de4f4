"""Progress on long work: the stage and its count on one line of standard
error, rewritten in place and erased at the end. Only on a terminal, and
not with -q: a log or a pipe gets nothing but warnings and errors."""

import sys

ERASE = "\r\x1b[K"

enabled = False
shown = False
prog = None  # the name the user knows the tool by (errors.PROG), set by configure


def configure(quiet, stream=None, name=None):
    """Shows progress from now on only where `stream` (standard error by
    default) is a terminal and not `quiet`; `name` is the program name the line
    starts with (None: the one set before)."""
    global enabled, prog
    prog = name or prog
    stream = stream or sys.stderr
    try:
        enabled = not quiet and stream.isatty()
    except (AttributeError, ValueError):
        enabled = False


def stage(name, count=None):
    """Shows the stage now begun, with how many things it works on."""
    global shown
    if not enabled:
        return
    text = "%s: %s" % (prog, name) + (" (%d)" % count if count is not None else "") + " ..."
    try:
        sys.stderr.write(ERASE + text)
        sys.stderr.flush()
        shown = True
    except (OSError, ValueError):
        pass


def clear():
    """Erases the line, before anything else is written to the terminal."""
    global shown
    if shown:
        shown = False
        try:
            sys.stderr.write(ERASE)
            sys.stderr.flush()
        except (OSError, ValueError):
            pass


def done():
    """Erases the line at the end of the work, as `clear` does."""
    clear()
