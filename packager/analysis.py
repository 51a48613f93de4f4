"""What to ship, and why: the modules the interpreter needs to start, what the
application imports, the extension modules and the data files of its
packages, found with the standard library's modulefinder and kept to what
importing can actually run."""

import _imp
import dis
import importlib.machinery
import inspect
import io
import json
import modulefinder
import os
import re
import subprocess
import sys
import sysconfig

from packager.errors import PackagingError, warn

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(PACKAGE_DIR, "data", "stdlib.json")) as _f:
    STDLIB_RULES = json.load(_f)

DEVELOPMENT_TOOLS = frozenset(STDLIB_RULES["development_tools"]["modules"])
HIDDEN_IMPORTS = {name: rule["imports"] for name, rule in STDLIB_RULES["hidden_imports"].items()}
_PLATFORMS = STDLIB_RULES["other_platforms"]

# Files in a package directory that are code or type information, not data.
NOT_DATA_SUFFIXES = (".py", ".pyc", ".pyo", ".pyi", ".pyx", ".pxd", ".pxi", ".c", ".h", ".cpp")
NOT_DATA_NAMES = {"py.typed", "__pycache__"}
EXTENSION_SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)

# Below lib/: the modules the interpreter reads to start, which the launcher
# searches while the interpreter starts and then no more.
START_UP_DIRECTORY = "start-up"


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
    module that does not compile is recorded rather than passing for missing.
    It also remembers why each module came in."""

    def __init__(self, path, excludes, entries):
        super().__init__(path, excludes=excludes)
        self.entries = set(entries)  # modules that run as __main__
        self.in_function = False
        self.left_out = {}  # development tool -> the modules that reach it
        self.uncompilable = {}
        self.reasons = {}  # module -> why it is shipped
        self.context = "the application"
        self.loading = []

    def add_module(self, fqname):
        if fqname not in self.modules:
            self.reasons[fqname] = "imported by " + self.loading[-1] if self.loading else self.context
        return super().add_module(fqname)

    def load_module(self, fqname, fp, pathname, file_info):
        if fp is not None and file_info[2] == modulefinder._PY_SOURCE and fqname not in self.entries:
            fp = io.BytesIO(MAIN_GUARD.sub(b"if False:", fp.read()))
        try:
            return super().load_module(fqname, fp, pathname, file_info)
        except (SyntaxError, ValueError) as failure:
            where = " (line %s)" % failure.lineno if getattr(failure, "lineno", None) else ""
            self.uncompilable[fqname] = "%s: %s%s" % (pathname, getattr(failure, "msg", None) or failure, where)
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
        # Nested code objects are scanned with the same module.
        new = not self.loading or self.loading[-1] != m.__name__
        if new:
            self.loading.append(m.__name__)
        try:
            super().scan_code(co, m)
        finally:
            self.in_function = outer
            if new:
                self.loading.pop()

    def _safe_import_hook(self, name, caller, fromlist, level=-1):
        if (self.in_function and level == 0 and caller is not None
                and name.split(".")[0] in DEVELOPMENT_TOOLS
                and caller.__name__.split(".")[0] not in DEVELOPMENT_TOOLS
                and is_stdlib_file(caller.__file__)):
            self.left_out.setdefault(name.split(".")[0], set()).add(caller.__name__)
            return
        super()._safe_import_hook(name, caller, fromlist, level)

    def require(self, name, what):
        """Import `name` as an entry of the analysis; PackagingError if it does not import."""
        outer, self.context = self.context, what
        try:
            self.import_hook(name)
        except ImportError:
            pass
        finally:
            self.context = outer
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
                for suffix in (".py",) + EXTENSION_SUFFIXES:
                    if entry.endswith(suffix) and entry != "__init__.py":
                        names.append(name + "." + entry[:-len(suffix)])
                        break
        return names

    def add_package(self, name, why):
        """The package `name` and everything below it; a module that does not
        compile here is left out with a warning."""
        outer, self.context = self.context, why
        try:
            for sub in self.submodules(name):
                try:
                    self.import_hook(sub)
                except ImportError:
                    pass
                if sub in self.uncompilable:
                    warn("leaving out %s: cannot compile %s" % (sub, self.uncompilable.pop(sub)))
                elif self.modules.get(sub) and self.modules[sub].__path__:
                    self.add_package(sub, why)
        finally:
            self.context = outer


def startup_modules():
    """The modules this interpreter imports before any code of ours runs: those
    it reads from files, and those it has frozen in, which it reads from files
    too where frozen modules are turned off."""
    result = subprocess.run([sys.executable, "-I", "-S", os.path.join(PACKAGE_DIR, "probe_startup.py")],
                            stdout=subprocess.PIPE, universal_newlines=True)
    if result.returncode != 0:
        raise PackagingError("%s could not list its start-up modules" % sys.executable)
    found = [line.split() for line in result.stdout.splitlines()]
    return ([name for frozen, name in found if frozen == "False"],
            [name for frozen, name in found if frozen == "True"])


def is_frozen(name):
    """Whether this interpreter has the module frozen in and uses that copy;
    an interpreter told not to use its frozen modules says no, and then the
    file is shipped."""
    try:
        return _imp.is_frozen(name)
    except ImportError:
        return False


def is_other_platform(name):
    other = set(_PLATFORMS["nowhere"]) | set(_PLATFORMS["posix" if sys.platform == "win32" else "windows"])
    if sys.platform != "darwin":
        other |= set(_PLATFORMS["darwin"])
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
        self.left_out = []    # (development tool, the shipped modules that reach it)
        self.missing = []
        self.reasons = {}     # shipped module -> why it is there
        self.frozen = []      # modules the interpreter has frozen in, so not shipped


def data_files(directory, prefix):
    """Data files of one package directory and of its non-package subdirectories."""
    found = {}
    for entry in sorted(os.listdir(directory)):
        full = os.path.join(directory, entry)
        if entry in NOT_DATA_NAMES or entry.endswith(NOT_DATA_SUFFIXES):
            continue
        if entry.endswith(EXTENSION_SUFFIXES):
            continue
        if os.path.isdir(full):
            if not os.path.exists(os.path.join(full, "__init__.py")):
                found.update(data_files(full, prefix + entry + "/"))
        elif os.path.isfile(full):
            found[prefix + entry] = full
    return found


def analyse(options, startup_source):
    """The Plan for `options`. `startup_source` makes the __startup__ module's
    source from the name of the module to run (None for a script)."""
    plan = Plan()
    zipped = options.layout == "zip"
    prefix = "" if zipped else "lib:"  # where the application's own entry goes

    excludes = sorted(set(options.exclude))
    startup, frozen = startup_modules()
    # What the interpreter reads from files to start goes, in either layout,
    # into a directory of its own that the launcher searches only while the
    # interpreter starts: so lib/ is first listed once the interpreter can
    # decode file names with its own codec, several times faster than before,
    # and nothing comes through zipimport's importer, which reads and
    # unmarshals each module twice. It is all imported before the
    # application runs.
    read_at_start = set(startup)
    startup = sorted(set(startup) | {"encodings"})
    for name in excludes:
        if is_under("encodings", [name]) or any(is_under(needed, [name]) for needed in startup):
            raise PackagingError("--exclude %s: the interpreter needs it to start" % name)

    base = [p for p in sys.path if p and real(p) not in (real(PACKAGE_DIR), real(os.path.dirname(PACKAGE_DIR)))]
    extra = [os.path.abspath(p) for p in options.path]
    for directory in extra:
        if not os.path.isdir(directory):
            raise PackagingError("--path %s: no such directory" % directory)

    script = None
    if options.script:
        script = os.path.abspath(options.script)
        check_script(options.script, script)
        path = [os.path.dirname(script)] + extra + base
    else:
        # As python -m does, the current directory comes first.
        path = ([os.getcwd()] if options.module else []) + extra + base
    entry_names = ["__main__"]
    if options.module:
        entry_names = [options.module, options.module + ".__main__"]
    finder = Finder(path, excludes, entry_names)

    for name in startup:
        finder.require(name, "the interpreter imports it to start")
    finder.context = "the interpreter imports it to start"
    for name in frozen:
        try:
            finder.import_hook(name)
        except ImportError:
            pass  # frozen only, with no file to fall back on
    finder.add_package("encodings", "the interpreter looks codecs up in encodings")
    baseline = set(finder.modules)
    finder.context = "the application"
    for name in options.include:
        m = finder.require(name, "--include " + name)
        if m.__path__:
            finder.add_package(name, "--include " + name)

    if script:
        finder.context = "the script"
        try:
            finder.run_script(script)
        except ImportError:
            raise PackagingError("cannot compile %s" % finder.uncompilable["__main__"])
        with open(script, "rb") as f:
            plan.sources[prefix + "__main__.pyc"] = (os.path.basename(script), f.read())
        startup_text = startup_source(None)
    elif options.module:
        if is_under(options.module, excludes):
            raise PackagingError("-m %s: it is excluded" % options.module)
        m = finder.require(options.module, "-m " + options.module)
        run_name = options.module
        if m.__path__:
            run_name = options.module + ".__main__"
            outer, finder.context = finder.context, "-m " + options.module
            try:
                finder.import_hook(run_name)
            except ImportError:
                pass
            finally:
                finder.context = outer
            if run_name in finder.uncompilable:
                raise PackagingError("cannot compile %s" % finder.uncompilable[run_name])
            if run_name not in finder.modules:
                raise PackagingError("-m %s: a package without a __main__ module" % options.module)
        if not (finder.modules[run_name].__file__ or "").endswith(".py"):
            raise PackagingError("-m %s: not a Python source module" % options.module)
        startup_text = startup_source(run_name)
    else:
        startup_text = None

    for name, extra_names in HIDDEN_IMPORTS.items():
        if name in finder.modules:
            for hidden in extra_names:
                if not is_under(hidden, excludes):
                    finder.require(hidden, "module " + hidden + ", which " + name + " imports by name")

    if options.startup:
        with open(options.startup, "rb") as f:
            startup_text = f.read()
    if startup_text is not None:
        # A file in either layout: it installs the archive's importer of our
        # own, so nothing of ours comes through zipimport's, which reads and
        # unmarshals each module twice.
        plan.sources["lib:__startup__.pyc"] = ("__startup__.py", startup_text)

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
        if "." in name and m.__file__.endswith(EXTENSION_SUFFIXES):
            on_disk.add(name.split(".")[0])
    plan.data = data
    plan.file_packages = sorted(on_disk)

    for name, m in sorted(modules.items()):
        parts = name.split(".")
        plan.reasons[name] = finder.reasons.get(name, "the application")
        if m.__file__.endswith(EXTENSION_SUFFIXES):
            file_name = os.path.basename(m.__file__)
            plan.extensions["/".join(parts[:-1] + [file_name])] = m.__file__
            continue
        if not m.__file__.endswith(".py"):
            continue  # a compiled module without source: nothing of ours to ship
        if m.__path__ is None and is_frozen(name):
            # The interpreter's frozen copy is found first, by the importer
            # ahead of every search entry: a file would never be read, and
            # in the archive every entry costs each start its share of
            # zipimport's reading of the directory. (What it imports is
            # shipped all the same.)
            plan.frozen.append(name)
            plan.reasons.pop(name, None)
            continue
        if m.__path__ is not None:
            parts.append("__init__")
        archive_path = "/".join(parts) + ".pyc"
        with open(m.__file__, "rb") as f:
            source = f.read()
        at_start = name in read_at_start or is_under(name, ["encodings"])
        in_zip = zipped and parts[0] not in on_disk and not at_start
        if in_zip:
            where = archive_path
        else:
            where = "lib:" + (START_UP_DIRECTORY + "/" if at_start else "") + archive_path
        plan.sources[where] = (archive_path[:-1], source)
        plan.modules += 1
        plan.in_zip += in_zip

    # Only what this application's own modules reach is news: every
    # application ships the start-up modules, whatever they reach.
    for tool, callers in sorted(finder.left_out.items()):
        reached_from = sorted(c for c in callers if c not in baseline)
        if tool not in modules and reached_from:
            plan.left_out.append((tool, reached_from))
    plan.missing = reported_missing(finder, excludes)
    return plan


def check_script(given, script):
    if "\0" in given:
        raise PackagingError("the script's name holds a NUL byte")
    if os.path.isdir(script):
        raise PackagingError("%s is a directory, not a script" % given)
    if not os.path.isfile(script):
        raise PackagingError("no such script: %s" % given)
    try:
        with open(script, "rb") as f:
            f.read(1)
    except OSError as failure:
        raise PackagingError("cannot read the script %s: %s" % (given, failure.strerror or failure))
