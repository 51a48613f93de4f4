"""The __startup__ modules that run an application, as real modules: each is
read and filled in at packaging time. A value to fill in is a top-level
assignment marked with FILLED."""

import os
import re

FILLED = "# filled in at packaging time"
HERE = os.path.dirname(os.path.abspath(__file__))


def render(template, **values):
    """The source of `template` (a file name here) with each marked constant
    set to its value."""
    with open(os.path.join(HERE, template), encoding="utf-8") as f:
        text = f.read()
    for key, value in values.items():
        pattern = re.compile(r"^%s = .*  %s$" % (re.escape(key), re.escape(FILLED)), re.MULTILINE)
        text, count = pattern.subn(lambda _: "%s = %r  %s" % (key, value, FILLED), text)
        if count != 1:
            raise ValueError("%s has no single marked constant %s" % (template, key))
    return text.encode("utf-8")
