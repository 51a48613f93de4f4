"""Progress on long work: the stage and its count on one line of standard
error, rewritten in place and erased at the end. Only on a terminal, and
not with -q: a log or a pipe gets nothing but warnings and errors."""

import sys
from typing import Optional, TextIO

ERASE = "\r\x1b[K"

enabled = False
shown = False
prog: Optional[str] = None  # the name the user knows the tool by (errors.PROG), set by configure


def configure(quiet: bool, stream: Optional[TextIO] = None, name: Optional[str] = None) -> None:
    """Shows progress from now on on `stream` (standard error) if it is a
    terminal and not `quiet`, under the tool's `name`."""
    global enabled, prog
    prog = name or prog
    stream = stream or sys.stderr
    try:
        enabled = not quiet and stream.isatty()
    except (AttributeError, ValueError):
        enabled = False


def stage(name: str, count: Optional[int] = None) -> None:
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


def clear() -> None:
    """Erases the line, before anything else is written to the terminal."""
    global shown
    if shown:
        shown = False
        try:
            sys.stderr.write(ERASE)
            sys.stderr.flush()
        except (OSError, ValueError):
            pass


def done() -> None:
    """Erases the line at the end."""
    clear()
