"""Package a Python application into a directory that runs without Python.

Run this with the interpreter the launcher was built for: the compiled
modules carry that interpreter's version, and the standard library, the
extension modules and the interpreter's shared library are taken from it.

    python3.X tools/package.py --launcher build/packaging/launcher \\
        app.py --name app --output dist/app
    python3.X tools/package.py --launcher build/packaging/launcher \\
        -m mypackage --output dist/mypackage

The directory holds the launcher under the application's name, the
interpreter's shared library beside it, and lib/ with the compiled modules
the interpreter needs to start, the application and what it imports, and
__startup__, which runs the application as __main__, together with the
extension modules those imports need and the data files of its packages.

By default the compiled modules are files in lib/ (--layout files): the
interpreter reads a zip archive's whole directory, in Python, at every start,
so each module in lib/library.zip costs start-up time whether it is imported
or not (some 40,000 instructions each, against 3,000 as a file). With
--layout zip they go into lib/library.zip instead, except packages with
extension modules or data files, which stay files.
"""

import argparse
import dis
import importlib.machinery
import importlib.util
import inspect
import io
import marshal
import modulefinder
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

PROG = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "package.py"

# Archive entries carry this date, so that equal input gives equal bytes.
FIXED_DATE = (1980, 1, 1, 0, 0, 0)

# Left in every directory this tool makes: only such a directory is replaced
# without --force.
MARKER = ".packaged"
MARKER_TEXT = "Made by the packager (tools/package.py); packaging again replaces this directory.\n"

# The standard library's own test, debugging and documentation tools. Other
# standard-library modules reach them only from inside functions (self-tests
# run from a __main__ block, debug helpers), and following those imports
# would more than double what every application ships. They are followed
# from anywhere else: the application, third-party code, module level.
DEVELOPMENT_TOOLS = frozenset({
    "_ctypes_test", "_testbuffer", "_testcapi", "_testimportmultiple", "_testinternalcapi",
    "_testmultiphase", "_testsinglephase", "_xxtestfuzz", "cProfile", "distutils", "doctest",
    "ensurepip", "idlelib", "lib2to3", "pdb", "profile", "pstats", "pyclbr", "pydoc",
    "pydoc_data", "tabnanny", "test", "tkinter", "trace", "turtle", "turtledemo", "unittest",
    "venv",
})

# Imports that the standard library makes by computed name, so that no
# analysis sees them.
HIDDEN_IMPORTS = {
    "xml.sax": ["xml.sax.expatreader"],
}

# Modules of other platforms and other Pythons: code imports them behind a
# platform test, and their absence here is no news.
POSIX_ONLY = {"_posixsubprocess", "fcntl", "grp", "posix", "pwd", "resource", "termios"}
WINDOWS_ONLY = {"_overlapped", "_winapi", "_winreg", "_wmi", "msvcrt", "nt", "winreg", "winsound"}
MACOS_ONLY = {"_scproxy"}
NOWHERE_HERE = {"_emscripten_info", "ce", "java", "org", "os2", "riscos", "riscosenviron", "riscospath",
                "vms_lib"}

# Files in a package directory that are code or type information, not data.
NOT_DATA_SUFFIXES = (".py", ".pyc", ".pyo", ".pyi", ".pyx", ".pxd", ".pxi", ".c", ".h", ".cpp")
NOT_DATA_NAMES = {"py.typed", "__pycache__"}

# The script is compiled as the module "__main__" beside this one, in the
# archive or in lib/; the import system's finders find it in either.
STARTUP_SCRIPT = '''\
"""Runs the application's main script as the program's __main__ module."""
import sys


def run():
    for finder in sys.meta_path:
        found = finder.find_spec("__main__", None)
        if found is not None:
            break
    else:
        raise ImportError("No module named '__main__'", name="__main__")
    main = sys.modules["__main__"]
    main.__dict__.update(__file__=found.origin, __loader__=found.loader,
                         __spec__=None, __package__=None, __cached__=None)
    exec(found.loader.get_code("__main__"), main.__dict__)
'''

# No runpy or importlib.util here: each would add its own imports to every
# start, where asking the import system's finders directly costs nothing.
STARTUP_MODULE = '''\
"""Runs the module {module!r} as the program's __main__ module, as python -m does."""
import sys


def run():
    parent = {parent!r}
    path = None
    if parent:
        __import__(parent)
        path = sys.modules[parent].__path__
    for finder in sys.meta_path:
        found = finder.find_spec({module!r}, path)
        if found is not None:
            break
    else:
        raise ImportError("No module named " + {module!r}, name={module!r})
    main = sys.modules["__main__"]
    main.__dict__.update(__name__="__main__", __file__=found.origin, __loader__=found.loader,
                         __spec__=found, __package__=parent, __cached__=None)
    exec(found.loader.get_code({module!r}), main.__dict__)
'''

# Compiles in a fresh interpreter with a fixed hash seed: before 3.11 marshal
# writes a frozenset constant in hash order, so the same source gives other
# bytes under another seed.
COMPILER = r'''
import importlib.util, marshal, sys
out = []
for name, source in marshal.load(sys.stdin.buffer):
    try:
        code = compile(source, name, "exec", dont_inherit=True, optimize=0)
    except (SyntaxError, ValueError) as error:
        where = " (line %s)" % error.lineno if getattr(error, "lineno", None) else ""
        out.append((False, "%s%s" % (getattr(error, "msg", None) or error, where)))
        continue
    # An unchecked hash-based pyc: no time stamp, no source to compare with.
    out.append((True, importlib.util.MAGIC_NUMBER + b"\1\0\0\0"
                + importlib.util.source_hash(source) + marshal.dumps(code)))
marshal.dump(out, sys.stdout.buffer)
'''


class PackagingError(Exception):
    """A reason to stop with status 2, before anything is written."""


def warn(message):
    print("%s: warning: %s" % (PROG, message), file=sys.stderr)


# ---------------------------------------------------------------- the launcher

def read_elf_dynamic(path):
    """The NEEDED entries and the run path of an ELF file, or None for a file
    of another format."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        return None
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    try:
        if wide:
            phoff, = struct.unpack_from(order + "Q", data, 0x20)
            phentsize, phnum = struct.unpack_from(order + "HH", data, 0x36)
            header, dyn = order + "IIQQQQQQ", order + "qQ"
        else:
            phoff, = struct.unpack_from(order + "I", data, 0x1C)
            phentsize, phnum = struct.unpack_from(order + "HH", data, 0x2A)
            header, dyn = order + "IIIIIIII", order + "iI"
        loads, dynamic = [], None
        for i in range(phnum):
            fields = struct.unpack_from(header, data, phoff + i * phentsize)
            if wide:
                kind, _, offset, vaddr, _, filesz, _, _ = fields
            else:
                kind, offset, vaddr, _, filesz, _, _, _ = fields
            if kind == 1:
                loads.append((vaddr, offset, filesz))
            elif kind == 2:
                dynamic = (offset, filesz)
        if dynamic is None:
            return [], []
        entries = []
        step = struct.calcsize(dyn)
        for at in range(dynamic[0], dynamic[0] + dynamic[1], step):
            tag, value = struct.unpack_from(dyn, data, at)
            if tag == 0:
                break
            entries.append((tag, value))
        strtab = next(value for tag, value in entries if tag == 5)
        base = next(offset + strtab - vaddr for vaddr, offset, size in loads
                    if vaddr <= strtab < vaddr + size)

        def string(at):
            return data[base + at:data.index(b"\0", base + at)].decode("utf-8", "replace")

        needed = [string(value) for tag, value in entries if tag == 1]
        runpath = [string(value) for tag, value in entries if tag in (15, 29)]
    except (struct.error, StopIteration, ValueError):
        raise PackagingError("%s: cannot read its dynamic section" % path)
    return needed, [entry for text in runpath for entry in text.split(":")]


def interpreter_library(launcher):
    """The shared library of this interpreter that the launcher loads, or None
    where it loads none of its own (a static build, or another format)."""
    info = read_elf_dynamic(launcher)
    if info is None:
        if sys.platform.startswith("linux"):
            raise PackagingError("%s is not an executable of this system" % launcher)
        return None
    needed, runpath = info
    wanted = sysconfig.get_config_var("INSTSONAME") or sysconfig.get_config_var("LDLIBRARY") or ""
    linked = [name for name in needed if name.startswith("libpython")]
    if not linked:
        return None
    if wanted not in linked:
        raise PackagingError("the launcher links %s, but this is Python %d.%d (%s): run the packager "
                             "with the interpreter the launcher was built for"
                             % (linked[0], sys.version_info[0], sys.version_info[1],
                                wanted or "no shared library"))
    for entry in runpath:
        if not entry:
            warn("the launcher's RUNPATH has an empty entry, which means the current directory")
        elif not (entry.startswith("$ORIGIN") or entry.startswith("${ORIGIN}")):
            warn("the launcher's RUNPATH names %s, a directory of this machine; "
                 "package an installed launcher (cmake --install) to keep it out" % entry)
    if not any(entry.startswith(("$ORIGIN", "${ORIGIN}")) for entry in runpath):
        warn("the launcher's RUNPATH lacks $ORIGIN: it will not find the %s beside it" % wanted)
    for directory in (sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LIBPL")):
        if directory and os.path.isfile(os.path.join(directory, wanted)):
            return os.path.join(directory, wanted)
    raise PackagingError("cannot find %s, the shared library of this interpreter" % wanted)


# ---------------------------------------------------------------- analysis

def real(path):
    return os.path.normcase(os.path.realpath(path))


STDLIB_DIRS = tuple(sorted({real(sysconfig.get_paths()[key]) + os.sep for key in ("stdlib", "platstdlib")}))


def is_stdlib_file(path):
    if not path:
        return True  # built into the interpreter
    path = real(path)
    if not path.startswith(STDLIB_DIRS):
        return False
    parts = path.split(os.sep)
    return "site-packages" not in parts and "dist-packages" not in parts


# A module's own `if __name__ == "__main__":` at the top level. The body of
# such a block runs only when the module is the program, so the analysis reads
# it as `if False:`, whose body the compiler drops; the text is matched rather
# than parsed because parsing every module would double the analysis time.
# (A match inside a string literal only changes that literal, in code that is
# never shipped.)
MAIN_GUARD = re.compile(rb"""^if[ \t(]+(?:__name__[ \t]*==[ \t]*(['"])__main__\1"""
                        rb"""|(['"])__main__\2[ \t]*==[ \t]*__name__)[ \t)]*:""", re.MULTILINE)


SCANNED_OPS = [dis.opmap[name] for name in ("IMPORT_NAME", "STORE_NAME", "STORE_GLOBAL")]


class Finder(modulefinder.ModuleFinder):
    """The standard module finder, with three corrections that keep it to what
    importing can actually run: the body of a module's __main__ block is not
    followed (it runs only when that module is the program), nor are the
    development tools reached from inside standard-library functions, and a
    module that does not compile is recorded rather than passing for missing."""

    def __init__(self, path, excludes, entries):
        super().__init__(path, excludes=excludes)
        self.entries = set(entries)  # modules that run as __main__
        self.in_function = False
        self.left_out = set()
        self.uncompilable = {}

    def load_module(self, fqname, fp, pathname, file_info):
        if fp is not None and file_info[2] == modulefinder._PY_SOURCE and fqname not in self.entries:
            fp = io.BytesIO(MAIN_GUARD.sub(b"if False:", fp.read()))
        try:
            return super().load_module(fqname, fp, pathname, file_info)
        except (SyntaxError, ValueError) as error:
            where = " (line %s)" % error.lineno if getattr(error, "lineno", None) else ""
            self.uncompilable[fqname] = "%s: %s%s" % (pathname, getattr(error, "msg", None) or error, where)
            raise ImportError("cannot compile " + fqname, name=fqname)

    def scan_opcodes(self, co):
        # Only these instructions interest the scan, and most functions have
        # none: skip them without decoding every instruction in Python.
        if not any(op in co.co_code[::2] for op in SCANNED_OPS):
            return iter(())
        return super().scan_opcodes(co)

    def scan_code(self, co, m):
        outer = self.in_function
        self.in_function = outer or bool(co.co_flags & inspect.CO_OPTIMIZED)
        try:
            super().scan_code(co, m)
        finally:
            self.in_function = outer

    def _safe_import_hook(self, name, caller, fromlist, level=-1):
        if (self.in_function and level == 0 and caller is not None
                and name.split(".")[0] in DEVELOPMENT_TOOLS
                and caller.__name__.split(".")[0] not in DEVELOPMENT_TOOLS
                and is_stdlib_file(caller.__file__)):
            self.left_out.add(name.split(".")[0])
            return
        super()._safe_import_hook(name, caller, fromlist, level)

    def require(self, name, what):
        """Import `name` as an entry of the analysis; PackagingError if it does not import."""
        try:
            self.import_hook(name)
        except ImportError:
            pass
        if name in self.uncompilable:
            raise PackagingError("%s: cannot compile %s" % (what, self.uncompilable[name]))
        if name not in self.modules:
            raise PackagingError("%s: no module named %s" % (what, name))
        return self.modules[name]

    def submodules(self, name):
        """Every module below the package `name`, found in its directories."""
        names = []
        for directory in self.modules[name].__path__ or []:
            for entry in sorted(os.listdir(directory)):
                full = os.path.join(directory, entry)
                if os.path.isfile(os.path.join(full, "__init__.py")):
                    names.append(name + "." + entry)
                    continue
                for suffix in [".py"] + list(importlib.machinery.EXTENSION_SUFFIXES):
                    if entry.endswith(suffix) and entry != "__init__.py":
                        names.append(name + "." + entry[:-len(suffix)])
                        break
        return names

    def add_package(self, name):
        """The package `name` and everything below it; a module that does not
        compile here is left out with a warning."""
        for sub in self.submodules(name):
            try:
                self.import_hook(sub)
            except ImportError:
                pass
            if sub in self.uncompilable:
                warn("leaving out %s: cannot compile %s" % (sub, self.uncompilable.pop(sub)))
            elif self.modules.get(sub) and self.modules[sub].__path__:
                self.add_package(sub)


def startup_modules():
    """The modules this interpreter imports before any code of ours runs: those
    it reads from files, and those it has frozen in, which it reads from files
    too where frozen modules are turned off."""
    probe = (
        "import sys\n"
        "for name, module in sorted(sys.modules.items()):\n"
        "    origin = getattr(getattr(module, '__spec__', None), 'origin', None)\n"
        "    if origin not in (None, 'built-in'):\n"
        "        print(origin == 'frozen', name)\n"
    )
    result = subprocess.run([sys.executable, "-I", "-S", "-c", probe],
                            stdout=subprocess.PIPE, universal_newlines=True)
    if result.returncode != 0:
        raise PackagingError("%s could not list its start-up modules" % sys.executable)
    found = [line.split() for line in result.stdout.splitlines()]
    return ([name for frozen, name in found if frozen == "False"],
            [name for frozen, name in found if frozen == "True"])


def is_other_platform(name):
    other = NOWHERE_HERE | (POSIX_ONLY if sys.platform == "win32" else WINDOWS_ONLY)
    if sys.platform != "darwin":
        other = other | MACOS_ONLY
    return name.split(".")[0] in other


def is_under(name, names):
    return any(name == other or name.startswith(other + ".") for other in names)


def reported_missing(finder, excludes):
    """The missing modules worth a warning, with who imports them: not those
    imported only by the standard library (its optional or other-platform
    parts), nor those of other platforms, nor those the interpreter provides
    without a file, nor the excluded ones."""
    missing, _maybe = finder.any_missing_maybe()
    report = []
    for name in missing:
        if name in sys.modules or name in sys.builtin_module_names or name in finder.uncompilable:
            continue
        if is_other_platform(name) or is_under(name, excludes):
            continue
        importers = sorted(finder.badmodules.get(name, {}))
        outside = [who for who in importers if who == "-" or who not in finder.modules
                   or not is_stdlib_file(finder.modules[who].__file__)]
        if outside:
            report.append((name, [who for who in outside if who != "-"]))
    return report


class Plan:
    """Everything the directory will hold, decided before anything is written."""

    def __init__(self):
        self.sources = {}     # archive or lib/ path of a .pyc -> (code file name, source bytes)
        self.extensions = {}  # path below lib/ -> file to copy
        self.data = {}        # path below lib/ -> file to copy
        self.library = None   # the interpreter's shared library
        self.modules = 0
        self.in_zip = 0
        self.file_packages = []
        self.left_out = []
        self.missing = []


def data_files(directory, prefix):
    """Data files of one package directory and of its non-package subdirectories."""
    found = {}
    for entry in sorted(os.listdir(directory)):
        full = os.path.join(directory, entry)
        if entry in NOT_DATA_NAMES or entry.endswith(NOT_DATA_SUFFIXES):
            continue
        if any(entry.endswith(suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES):
            continue
        if os.path.isdir(full):
            if not os.path.exists(os.path.join(full, "__init__.py")):
                found.update(data_files(full, prefix + entry + "/"))
        elif os.path.isfile(full):
            found[prefix + entry] = full
    return found


def analyse(args, launcher):
    plan = Plan()
    plan.library = interpreter_library(launcher)
    prefix = "" if args.layout == "zip" else "lib:"  # where the application's own entry goes

    excludes = sorted(set(args.exclude))
    startup, frozen = startup_modules()
    startup = sorted(set(startup) | {"encodings"})
    for name in excludes:
        if is_under("encodings", [name]) or any(is_under(needed, [name]) for needed in startup):
            raise PackagingError("--exclude %s: the interpreter needs it to start" % name)

    base = [p for p in sys.path if p and real(p) != real(os.path.dirname(os.path.abspath(__file__)))]
    extra = [os.path.abspath(p) for p in args.path]
    for directory in extra:
        if not os.path.isdir(directory):
            raise PackagingError("--path %s: no such directory" % directory)

    script = None
    if args.script:
        script = os.path.abspath(args.script)
        if not os.path.isfile(script):
            raise PackagingError("no such script: %s" % args.script)
        path = [os.path.dirname(script)] + extra + base
    else:
        # As python -m does, the current directory comes first.
        path = ([os.getcwd()] if args.module else []) + extra + base
    entry_names = ["__main__"]
    if args.module:
        entry_names = [args.module, args.module + ".__main__"]
    finder = Finder(path, excludes, entry_names)

    for name in startup:
        finder.require(name, "start-up module")
    for name in frozen:
        try:
            finder.import_hook(name)
        except ImportError:
            pass  # frozen only, with no file to fall back on
    finder.add_package("encodings")
    for name in args.include:
        m = finder.require(name, "--include " + name)
        if m.__path__:
            finder.add_package(name)

    if script:
        try:
            finder.run_script(script)
        except ImportError:
            raise PackagingError("cannot compile %s" % finder.uncompilable["__main__"])
        with open(script, "rb") as f:
            plan.sources[prefix + "__main__.pyc"] = (os.path.basename(script), f.read())
    elif args.module:
        if is_under(args.module, excludes):
            raise PackagingError("-m %s: it is excluded" % args.module)
        m = finder.require(args.module, "-m " + args.module)
        run_name = args.module
        if m.__path__:
            run_name = args.module + ".__main__"
            try:
                finder.import_hook(run_name)
            except ImportError:
                pass
            if run_name in finder.uncompilable:
                raise PackagingError("cannot compile %s" % finder.uncompilable[run_name])
            if run_name not in finder.modules:
                raise PackagingError("-m %s: a package without a __main__ module" % args.module)
        if not (finder.modules[run_name].__file__ or "").endswith(".py"):
            raise PackagingError("-m %s: not a Python source module" % args.module)

    for name, extra_names in HIDDEN_IMPORTS.items():
        if name in finder.modules:
            for hidden in extra_names:
                if not is_under(hidden, excludes):
                    finder.require(hidden, "module " + hidden + ", which " + name + " imports by name")

    if args.startup:
        with open(args.startup, "rb") as f:
            startup_source = f.read()
    elif script:
        startup_source = STARTUP_SCRIPT.encode()
    elif args.module:
        run_name = args.module + ".__main__" if finder.modules[args.module].__path__ else args.module
        startup_source = STARTUP_MODULE.format(module=run_name, parent=run_name.rpartition(".")[0]).encode()
    else:
        startup_source = None
    if startup_source is not None:
        plan.sources[prefix + "__startup__.pyc"] = ("__startup__.py", startup_source)

    modules = {name: m for name, m in finder.modules.items() if m.__file__ and name != "__main__"}

    # A package that holds extension modules or data files cannot be loaded
    # from the archive: it goes whole into lib/ as files.
    on_disk = set()
    data = {}
    for name, m in modules.items():
        if m.__path__ is None or is_stdlib_file(m.__file__):
            continue
        top = name.split(".")[0]
        for directory in m.__path__:
            found = data_files(directory, "/".join(name.split(".")) + "/")
            if found:
                data.update(found)
                on_disk.add(top)
    for name, m in modules.items():
        if "." in name and m.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            on_disk.add(name.split(".")[0])
    plan.data = data
    plan.file_packages = sorted(on_disk)

    for name, m in sorted(modules.items()):
        parts = name.split(".")
        if m.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            file_name = os.path.basename(m.__file__)
            plan.extensions["/".join(parts[:-1] + [file_name])] = m.__file__
            continue
        if not m.__file__.endswith(".py"):
            continue  # a compiled module without source: nothing of ours to ship
        if m.__path__ is not None:
            parts.append("__init__")
        archive_path = "/".join(parts) + ".pyc"
        with open(m.__file__, "rb") as f:
            source = f.read()
        in_zip = args.layout == "zip" and parts[0] not in on_disk
        plan.sources[archive_path if in_zip else "lib:" + archive_path] = (archive_path[:-1], source)
        plan.modules += 1
        plan.in_zip += in_zip

    plan.left_out = sorted(name for name in finder.left_out if name not in modules)
    plan.missing = reported_missing(finder, excludes)
    return plan


def compile_all(sources):
    """pyc bytes for each path of `sources`, compiled by this interpreter."""
    names = sorted(sources)
    jobs = [sources[name] for name in names]
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    env["PYTHONHASHSEED"] = "0"
    result = subprocess.run([sys.executable, "-S", "-s", "-c", COMPILER], input=marshal.dumps(jobs),
                            stdout=subprocess.PIPE, env=env)
    if result.returncode != 0:
        raise PackagingError("compiling the modules failed (status %d)" % result.returncode)
    compiled = {}
    for name, (ok, value) in zip(names, marshal.loads(result.stdout)):
        if not ok:
            raise PackagingError("cannot compile %s: %s" % (sources[name][0], value))
        compiled[name] = value
    return compiled


# ---------------------------------------------------------------- writing

def write_archive(path, entries):
    # Stored, not deflated: the interpreter reads its own start-up modules from
    # here before any decompressor can be imported, and reading is cheaper.
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, FIXED_DATE)
            info.create_system = 3
            info.external_attr = 0o644 << 16
            archive.writestr(info, entries[name])


def copy(source, target, mode):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    os.chmod(target, mode)


def write_bytes(target, data, mode=0o644):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(data)
    os.chmod(target, mode)


def check_output_dir(output, force, inputs):
    if not os.path.lexists(output):
        return
    if not os.path.isdir(output) or os.path.islink(output):
        raise PackagingError("%s exists and is not a directory" % output)
    # Replacing removes the directory: never one that holds what is being
    # packaged or where we stand, whatever --force says.
    inside = real(output) + os.sep
    for what, path in inputs:
        if path and (real(path) + os.sep).startswith(inside):
            raise PackagingError("%s holds %s; it cannot be the output" % (output, what))
    if os.listdir(output) and not os.path.isfile(os.path.join(output, MARKER)) and not force:
        raise PackagingError("%s exists and was not made by the packager; --force replaces it" % output)


def write_directory(args, launcher, plan, compiled):
    """Writes the whole directory beside the output and moves it into place,
    so that a failure leaves nothing half-written."""
    output = os.path.abspath(args.output)
    parent = os.path.dirname(output)
    created = None  # the outermost directory made here for the output's parent
    probe = parent
    while not os.path.exists(probe):
        created, probe = probe, os.path.dirname(probe)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix="." + os.path.basename(output) + ".", dir=parent)
    old = None
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(work, 0o777 & ~umask)
        lib = os.path.join(work, "lib")
        os.makedirs(lib)
        copy(launcher, os.path.join(work, args.name), 0o755)
        if plan.library:
            copy(plan.library, os.path.join(work, os.path.basename(plan.library)), 0o644)
        archived = {name: data for name, data in compiled.items() if not name.startswith("lib:")}
        if archived:
            write_archive(os.path.join(lib, "library.zip"), archived)
        for name, data in sorted(compiled.items()):
            if name.startswith("lib:"):
                write_bytes(os.path.join(lib, *name[4:].split("/")), data)
        for name, source in sorted(plan.extensions.items()):
            copy(source, os.path.join(lib, *name.split("/")), 0o755)
        for name, source in sorted(plan.data.items()):
            copy(source, os.path.join(lib, *name.split("/")), 0o644)
        write_bytes(os.path.join(work, MARKER), MARKER_TEXT.encode())
        if os.path.lexists(output):
            old = tempfile.mkdtemp(prefix="." + os.path.basename(output) + ".old.", dir=parent)
            os.rename(output, os.path.join(old, "dir"))
        os.rename(work, output)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        if old is not None:
            if not os.path.exists(output) and os.path.exists(os.path.join(old, "dir")):
                os.rename(os.path.join(old, "dir"), output)
            shutil.rmtree(old, ignore_errors=True)
        if created is not None:
            shutil.rmtree(created, ignore_errors=True)
        raise
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)
    return output


# ---------------------------------------------------------------- summary

def size_of(path):
    if os.path.isfile(path):
        return os.path.getsize(path), 1
    total = files = 0
    for directory, _, names in os.walk(path):
        for name in names:
            total += os.path.getsize(os.path.join(directory, name))
            files += 1
    return total, files


def human(size):
    return "%.1f MiB (%d bytes)" % (size / 1048576.0, size)


def summary(args, output, plan):
    lines = ["Packaged %s into %s" % (args.name, args.output)]
    zip_size, _ = size_of(os.path.join(output, "lib", "library.zip"))
    if plan.in_zip:
        lines.append("  modules:           %d, %d of them in lib/library.zip, %s"
                     % (plan.modules, plan.in_zip, human(zip_size)))
    else:
        lines.append("  modules:           %d, compiled files in lib/" % plan.modules)
    if plan.file_packages:
        lines.append("  packages as files: %s (in lib/: extension modules or data files)"
                     % ", ".join(plan.file_packages))
    lines.append("  extension modules: %d" % len(plan.extensions))
    if plan.data:
        lines.append("  data files:        %d" % len(plan.data))
    if plan.library:
        lines.append("  interpreter:       %s, %s"
                     % (os.path.basename(plan.library), human(size_of(plan.library)[0])))
    else:
        lines.append("  interpreter:       linked into the launcher")
    total, files = size_of(output)
    lines.append("  directory:         %s in %d files" % (human(total), files))
    if plan.left_out:
        lines.append("  not followed:      %s (reached only from inside standard-library functions; "
                     "--include ships them)" % ", ".join(plan.left_out))
    print("\n".join(lines))


# ---------------------------------------------------------------- command line

def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog=PROG, description=__doc__.split("\n\n")[0],
        epilog="Errors end with status 2 and leave nothing written. A module that the analysis "
               "finds imported but cannot find is reported as a warning.")
    entry = parser.add_mutually_exclusive_group()
    entry.add_argument("script", nargs="?", help="the application's main script; without a script or -m, "
                       "only what the interpreter needs to start (and --include) is packaged")
    entry.add_argument("-m", dest="module", metavar="MODULE",
                       help="run MODULE (or PACKAGE.__main__) as the application, as python -m does; "
                       "searched in the current directory first")
    parser.add_argument("--launcher", required=True, help="the launcher executable to copy")
    parser.add_argument("--name", help="the application's name: file name of the launcher "
                        "(default: the script's or module's name)")
    parser.add_argument("--output", help="the directory to make (default: dist/NAME)")
    parser.add_argument("--force", action="store_true",
                        help="replace an output directory that the packager did not make")
    parser.add_argument("--include", action="append", default=[], metavar="MODULE",
                        help="ship MODULE and what it imports, or a whole package, besides what "
                        "the analysis finds (repeatable)")
    parser.add_argument("--exclude", action="append", default=[], metavar="MODULE",
                        help="leave out MODULE or package and do not follow its imports (repeatable)")
    parser.add_argument("--path", action="append", default=[], metavar="DIR",
                        help="search DIR for modules before the interpreter's own path (repeatable)")
    parser.add_argument("--layout", choices=["files", "zip"], default="files",
                        help="compiled modules as files in lib/ (default; the fastest start) or in "
                        "lib/library.zip")
    parser.add_argument("--startup", metavar="FILE",
                        help="use FILE as __startup__ instead of one that runs the application")
    args = parser.parse_args(argv)
    if args.name is None:
        if args.script:
            args.name = os.path.splitext(os.path.basename(args.script))[0]
        elif args.module:
            args.name = args.module.split(".")[0]
        else:
            parser.error("--name is needed when there is no script or -m")
    separators = [os.sep] + ([os.altsep] if os.altsep else [])
    if not args.name or any(sep in args.name for sep in separators) or args.name in (".", ".."):
        parser.error("--name must be a plain file name")
    if args.output is None:
        args.output = os.path.join("dist", args.name)
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        launcher = os.path.abspath(args.launcher)
        if not os.path.isfile(launcher):
            raise PackagingError("no such launcher: %s" % args.launcher)
        if args.startup and not os.path.isfile(args.startup):
            raise PackagingError("no such startup file: %s" % args.startup)
        check_output_dir(args.output, args.force,
                         [("the current directory", os.getcwd()), ("the launcher", launcher),
                          ("the script", args.script), ("the startup file", args.startup)]
                         + [("a --path directory", path) for path in args.path])
        plan = analyse(args, launcher)
        compiled = compile_all(plan.sources)
        for name, importers in plan.missing:
            warn("module not found: %s%s"
                 % (name, " (imported by %s)" % ", ".join(importers) if importers else ""))
        output = write_directory(args, launcher, plan, compiled)
    except PackagingError as error:
        print("%s: error: %s" % (PROG, error), file=sys.stderr)
        return 2
    except OSError as error:
        print("%s: error: %s" % (PROG, error), file=sys.stderr)
        return 2
    summary(args, output, plan)
    return 0


if __name__ == "__main__":
    sys.exit(main())
