# Runs a packaged application: what every application does first (the
# folder's importers, the shared libraries' settings, multiprocessing's
# children), then its entry (entry_*.py, joined in after this), which hands
# the launcher `run`. The settings of the folder's shared libraries, when it
# needs any, are joined in before all of __startup__'s own code. Comments
# rather than docstrings: each start reads all of this module's code.
import sys

import _frozen_importlib_external as _external

if __package__:
    from .internals import COMPILE_BYTECODE
    from .runtime import ARCHIVE, BELOW_ROOTS, NAMED_BY_THE_LAUNCHER, NAMES_MODULE, compile_bytecode
    if ARCHIVE:
        from .archive import install_archive
else:  # run from its own file: the other templates are beside it
    from internals import COMPILE_BYTECODE
    from runtime import ARCHIVE, BELOW_ROOTS, NAMED_BY_THE_LAUNCHER, NAMES_MODULE, compile_bytecode
    if ARCHIVE:
        from archive import install_archive


# The application's code runs with no frame of this module below it, as
# python runs a script's from C: a warning whose stacklevel reaches past the
# application's top level is python's "sys:1" (bcrypt warns so), and walks of
# the stack (warnings' module of a frame, inspect.stack) and tracebacks meet
# the application's frames only. So run, which the launcher calls (made by
# the entry's part), is no function of ours but one step of the interpreter's
# own iterators, taken from C: it calls start() with the entry's enter,
# which returns once all is prepared, and then steps what enter gave (the
# exec of the program's code, or the call of its function), again from C.
# Each of these passes any exception on as it is, StopIteration too.
def start(enter):
    # No runpy or importlib.util here: each would add its own imports to every
    # start, where asking the import system's finders directly costs nothing.
    setattr(_external, COMPILE_BYTECODE, compile_bytecode)
    if not NAMED_BY_THE_LAUNCHER:
        __import__(NAMES_MODULE).name_loaded(BELOW_ROOTS)
    if ARCHIVE:
        install_archive()
    # The finder of the archive's modules, or the stand-in for the index of
    # lib/'s: this module's own find_spec.
    sys.meta_path.insert(sys.meta_path.index(_external.PathFinder), sys.modules[__name__])
    return enter()
