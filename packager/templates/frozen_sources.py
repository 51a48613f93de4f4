"""Put before __startup__ when the application reads sources (packager's
rules table, "sources"): the modules the interpreter has taken frozen get
the file names of their sources shipped in lib/, as an installed interpreter
gives them those of its standard library, so that tools that read sources
(astroid) find them."""
import sys


def _name_frozen_sources():
    lib = sys.path[-1]
    sys._stdlib_dir = lib  # where the import system names later frozen modules' sources
    for name, module in list(sys.modules.items()):
        record = getattr(module, "__spec__", None)
        state = getattr(record, "loader_state", None)
        if state is None or not hasattr(state, "filename") or state.filename is not None:
            continue
        origname = getattr(state, "origname", None) or name
        tail = "/__init__.py" if record.submodule_search_locations is not None else ".py"
        path = lib + "/" + origname.replace(".", "/") + tail
        try:
            open(path, "rb").close()
        except OSError:
            continue
        state.filename = path
        module.__file__ = path


_name_frozen_sources()
del _name_frozen_sources
