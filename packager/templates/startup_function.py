"""Runs an application whose entry is a function of a module, as the
console-script wrappers of installed distributions do: the function's
result is the exit status."""
import sys

# The module, and the function in it (a dotted path for one inside a class).
MODULE = "__main__"  # filled in at packaging time
FUNCTION = "main"  # filled in at packaging time


def run():
    __import__(MODULE)
    target = sys.modules[MODULE]
    for part in FUNCTION.split("."):
        target = getattr(target, part)
    sys.exit(target())
