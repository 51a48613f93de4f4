"""Run by the target interpreter with -I -S: prints the modules it has
imported by the time any code of ours runs, each with whether it came frozen;
then, when it does take modules frozen, every module it would take so
(marked "unused": their files are never read), under the names they are
imported by (importlib._bootstrap is _frozen_importlib)."""
import sys

first = sorted(sys.modules.items())
for name, module in first:
    origin = getattr(getattr(module, "__spec__", None), "origin", None)
    if origin not in (None, "built-in"):
        print(origin == "frozen", name)

import importlib.machinery  # noqa: E402  (only after the start-up modules are listed)
import importlib.util  # noqa: E402,F401


def taken_frozen(module):
    """Whether `module` came from the frozen importer."""
    # Some frozen modules carry a file name as their origin: the loader tells.
    loader = getattr(getattr(module, "__spec__", None), "loader", None) or getattr(module, "__loader__", None)
    return loader is importlib.machinery.FrozenImporter or getattr(loader, "__name__", None) == "FrozenImporter"


if any(taken_frozen(module) for _, module in first if module is not None):
    # The list the interpreter keeps, where it has one (internals.py, in the
    # packager's templates/, imported alone).
    import os
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "templates"))
    from internals import frozen_module_names
    names = set(frozen_module_names() if frozen_module_names is not None else ())
    for name, module in list(sys.modules.items()):
        if taken_frozen(module):
            names.add(name)
    for name in sorted(names):
        if not name.startswith("__") and not name.startswith("_frozen_"):
            print("unused", name)
