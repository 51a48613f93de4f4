"""The __startup__ modules that run an application, as real modules: each is
read and filled in at packaging time. A value to fill in is a top-level
assignment marked with FILLED; a module of this package that a template
imports on a line marked with JOINED is put in that line's place, so that the
application imports one module to start."""

import os
import re
import sys
import types
from typing import Dict, Sequence

# Its modules run inside the packaged application, where the packager is not:
# they import only the standard library and each other, and what only some
# runs need inside the function that needs it, since every start pays for
# each import at the top.
MAY_IMPORT = ()

# The modules of this package that a __startup__ of ours imports, each only
# when it needs it, shipped beside it in lib/: file name there -> template.
# The launcher names what the interpreter imported to start itself, except
# on Windows.
COMPANIONS = {"__startup_children__": "children.py"}
if sys.platform == "win32":
    COMPANIONS["__startup_names__"] = "names.py"

FILLED = "# filled in at packaging time"
JOINED = "# joined in at packaging time"
HERE = os.path.dirname(os.path.abspath(__file__))


def read(template):
    """The text of the template file `template`."""
    with open(os.path.join(HERE, template), encoding="utf-8") as f:
        return f.read()


def render(template: str, leave_out: Sequence[str] = (), **values: object) -> bytes:
    """The source of `template` (a file name here) with each marked constant
    set to its value and each marked import replaced by the module's text,
    or by nothing for the modules named in `leave_out`."""
    text = read(template)
    for key, value in values.items():
        pattern = re.compile(r"^%s = .*  %s$" % (re.escape(key), re.escape(FILLED)), re.MULTILINE)
        text, count = pattern.subn(lambda _: "%s = %r  %s" % (key, value, FILLED), text)
        if count != 1:
            raise ValueError("%s has no single marked constant %s" % (template, key))
    joined = re.compile(r"^from \.(\w+) import [\w, ]+  %s$" % re.escape(JOINED), re.MULTILINE)
    text = joined.sub(lambda match: "" if match.group(1) in leave_out else read(match.group(1) + ".py"), text)
    return text.encode("utf-8")


# The part of __startup__ that enters the application, for each way in.
ENTRIES = {"script": "entry_script", "module": "entry_module", "function": "entry_function"}


def startup(entry: str = "script", archive: bool = False, **values: object) -> bytes:
    """The source of __startup__ for `entry` (a key of ENTRIES), with the
    archive's importer if `archive`, and the constants in `values`: only the
    parts it runs are joined in, since every start reads all of its code."""
    leave_out = tuple(part for key, part in ENTRIES.items() if key != entry)
    if archive:
        leave_out += ("lazy_index",)
    else:
        leave_out += ("archive",)
        if entry == "script":
            leave_out += ("find",)  # its file is in lib/, where the entry reads it
    return render("startup.py", leave_out, ENTRY=entry, ARCHIVE=archive, **values)


def companions(archive: bool = False) -> Dict[str, bytes]:
    """The modules that go beside a __startup__ of ours: {module name: source};
    the finder from the index of lib/ only where there is no archive."""
    names = dict(COMPANIONS)
    if not archive:
        names["__startup_index__"] = "index.py"
    return {name: read(template).encode("utf-8") for name, template in names.items()}


def load(*joined):
    """The templates named, joined in their order as __startup__ joins them,
    as one module of this interpreter: for tests, and for the constants the
    packager shares with them (archive())."""
    module = types.ModuleType("joined_templates")
    for template in joined:
        exec(compile(read(template), os.path.join(HERE, template), "exec"), module.__dict__)
    return module


_shared = {}


def shared(*joined):
    """The templates named, joined, loaded once: for the constants the
    packager shares with them."""
    if joined not in _shared:
        _shared[joined] = load(*joined)
    return _shared[joined]


def archive() -> types.ModuleType:
    """The archive's importer as __startup__ has it: its index format is the
    writer's."""
    return shared("runtime.py", "archive.py")


def module_index() -> types.ModuleType:
    """The finder of the index of lib/: its format is the writer's."""
    return shared("index.py")
