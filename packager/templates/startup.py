# Runs a packaged application: what every application does first (the
# folder's importers, the shared libraries' settings, multiprocessing's
# children), then its entry, which is data filled in at packaging time.
# The settings of the folder's shared libraries, when it needs any, are
# joined in before this module's own code. Comments rather than docstrings:
# each start reads all of this module's code.
import _imp
import sys

# Compiled under its bare name, as every module of the folder is: named in
# the folder here, as the interpreter names code it compiles from a source
# file, rather than found and renamed among the modules loaded so far.
if __file__.endswith(".pyc"):
    _imp._fix_co_filename(sys._getframe().f_code, __file__[:-1])

from .runtime import compile_bytecode  # joined in at packaging time
from .find import find  # joined in at packaging time
from .archive import install_archive  # joined in at packaging time
from .lazy_index import find_spec  # joined in at packaging time
from .entry_script import enter  # joined in at packaging time
from .entry_module import enter  # joined in at packaging time
from .entry_function import enter  # joined in at packaging time

# How the application is entered, each way by a part of its own joined in
# above (entry_*.py):
# - "script": its main script, compiled as the module "__main__" beside this
#   one, in the archive or in lib/, runs as the program's __main__ module;
# - "module": MODULE runs as the program's __main__ module, as python -m runs
#   it, PARENT being its package ("" for a top-level one);
# - "function": FUNCTION of MODULE (a dotted path for one inside a class) is
#   called, and its result is the exit status, as the console-script
#   wrappers of installed distributions do.
ENTRY = "script"  # filled in at packaging time
MODULE = "__main__"  # filled in at packaging time
PARENT = ""  # filled in at packaging time
FUNCTION = ""  # filled in at packaging time
# Whether the folder has an archive, or is a single file: its importer is
# joined in above only then, and the finder from the index of lib/ only
# without (lazy_index.py).
ARCHIVE = False  # filled in at packaging time


def start(_):
    # No runpy or importlib.util here: each would add its own imports to every
    # start, where asking the import system's finders directly costs nothing.
    _external._compile_bytecode = compile_bytecode
    if not NAMED_BY_THE_LAUNCHER:
        __import__(NAMES_MODULE).name_loaded(BELOW_ROOTS)
    if ARCHIVE:
        install_archive()
    # The finder of the archive's modules, or the stand-in for the index of
    # lib/'s: this module's own find_spec.
    sys.meta_path.insert(sys.meta_path.index(_external.PathFinder), sys.modules[__name__])
    return enter()


# The application's code runs with no frame of this module below it, as
# python runs a script's from C: a warning whose stacklevel reaches past the
# application's top level is python's "sys:1" (bcrypt warns so), and walks of
# the stack (warnings' module of a frame, inspect.stack) and tracebacks meet
# the application's frames only. So run, which the launcher calls, is no
# function of ours but one step of the interpreter's own iterators, taken
# from C: it calls start(), which returns once all is prepared, and then
# steps what start gave (entry_*.py: the exec of the program's code, or the
# call of its function), again from C. Each of these passes any exception on
# as it is, StopIteration too.
run = map(next, map(start, (None,))).__next__
