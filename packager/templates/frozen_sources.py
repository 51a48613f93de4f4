"""Put before __startup__ where the interpreter takes modules frozen: they
get the file names of their sources in lib/, as an installed interpreter
gives them those of its standard library (whether the file is there or not,
as the import system itself does), so that code that finds the standard
library by a module's file (os.__file__) finds lib/, and tools that read
sources (astroid, with the sources the rules table ships) find them."""
import sys

if __package__:
    from .internals import STDLIB_DIR
else:  # run from its own file: the other templates are beside it
    from internals import STDLIB_DIR


def _name_frozen_sources():
    lib = sys.path[-1]
    setattr(sys, STDLIB_DIR, lib)  # where the import system names later frozen modules' sources
    for name, module in list(sys.modules.items()):
        record = getattr(module, "__spec__", None)
        state = getattr(record, "loader_state", None)
        if state is None or not hasattr(state, "filename") or state.filename is not None:
            continue
        origname = getattr(state, "origname", None) or name
        tail = "/__init__.py" if record.submodule_search_locations is not None else ".py"
        path = lib + "/" + origname.replace(".", "/") + tail
        state.filename = path
        module.__file__ = path


_name_frozen_sources()
del _name_frozen_sources
