# What a packaged application does before it runs, whichever way it runs:
# the modules it imports from its folder, __startup__ itself first, are
# named after their files there. The first part of __startup__, so that
# starting costs no import of its own (the parts that follow it are
# declared in templates/__init__.py). Comments rather than docstrings, and
# no function that a start does not call: each start reads all of this
# module's code.
import sys

import _frozen_importlib_external as _external

if __package__:
    from .internals import COMPILE_BYTECODE, fix_co_filename, getframe, path_isabs, path_sep, path_separators
else:  # run from its own file: the other templates are beside it
    from internals import COMPILE_BYTECODE, fix_co_filename, getframe, path_isabs, path_sep, path_separators

# Compiled under its bare name, as every module of the folder is: named in
# the folder here, as the interpreter names code it compiles from a source
# file, rather than found and renamed among the modules loaded so far.
if __file__.endswith(".pyc"):
    fix_co_filename(getframe().f_code, __file__[:-1])

# Not os: importing it costs more than a whole small application's start,
# and python -S does not import it either. The import system's own path
# helpers do what is needed here.
SEP = path_sep

# The folder's two module places, as the launcher set sys.path; every other
# directory or archive is imported from as the interpreter always does.
ROOTS = tuple(sys.path)
BELOW_ROOTS = tuple([root + SEP for root in ROOTS])

# Where the launcher does not name the modules the interpreter imported while
# it started (it does on Linux), a module of its own beside this one in lib/
# does it in Python (startup_names.py in the packager).
NAMES_MODULE = "__startup_names__"
NAMED_BY_THE_LAUNCHER = sys.platform != "win32"

# The multiprocessing children's command lines are told apart by a module
# of their own, beside this one in lib/ (multiprocessing_children.py in the packager).
CHILDREN_MODULE = "__startup_children__"
CHILD_OPTION = "-c"

# A child's command line is honoured only where the parent marked the child
# in its environment as it started it (multiprocessing_children.py). The one module of
# multiprocessing that starts them (on Windows popen_spawn_win32) is made to
# mark them once it is loaded: the folder's finder, which every import of a
# module of the folder asks (archive.py, lazy_index.py, index.py), hands its
# import to multiprocessing_children.py, and looks at no other name. A finder of its own
# first among the finders would cost each import of every start some 5,000
# instructions of the import system's loop (0.45 % of a small tool's start).
MARKING_MODULE = "multiprocessing.popen_spawn_win32" if sys.platform == "win32" else "multiprocessing.util"

# Whether the folder has an archive, or is a single file: its importer
# (archive.py) is joined into __startup__ only then, and the finder from the
# index of lib/ (lazy_index.py) only without.
ARCHIVE = False  # filled in at packaging time


# Renames the code's file, compiled as a name relative to the module's place,
# to the file of that name in `directory`: an absolute name, as the
# interpreter gives code it compiles from a source file, so that a traceback
# reads the source only where it was shipped beside the compiled module,
# never a file of the same name in the current directory.
def name_in_folder(code, directory):
    name = code.co_filename
    if not name or path_isabs(name) or (name.startswith("<") and name.endswith(">")):
        return
    for separator in path_separators:
        name = name.rpartition(separator)[2]
    fix_co_filename(code, directory + SEP + name)


# Every loader of compiled files in the import system makes its code with
# this function; one with a source names it after that source already.
# Replacing this one function rather than the loaders keeps the import
# system's own finders and loader classes, which cost nothing to start with.
# The launcher named the modules the interpreter imported while it started.
_stock_compile_bytecode = getattr(_external, COMPILE_BYTECODE)


def compile_bytecode(data, name=None, bytecode_path=None, source_path=None):
    code = _stock_compile_bytecode(data, name, bytecode_path, source_path)
    if source_path is None and bytecode_path is not None and bytecode_path.startswith(BELOW_ROOTS):
        # The loaders join a file's name to its directory with SEP.
        name_in_folder(code, bytecode_path.rpartition(SEP)[0])
    return code
