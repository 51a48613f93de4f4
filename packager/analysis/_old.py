"""What to ship, and why: the modules the interpreter needs to start, what the
application imports, the extension modules and the data files of its
packages, found with the standard library's modulefinder and kept to what
importing can actually run."""

import ast
import dis
import importlib.machinery
import importlib.util
import inspect
import io
import json
import modulefinder
import os
import re
import subprocess
import sys
import sysconfig

from packager import metadata, missing, rules, scanning, templates
from packager.errors import PackagingError, warn

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(PACKAGE_DIR, "data", "stdlib.json")) as _f:
    STDLIB_RULES = json.load(_f)

DEVELOPMENT_TOOLS = frozenset(STDLIB_RULES["development_tools"]["modules"])
_PLATFORMS = STDLIB_RULES["other_platforms"]

# Files in a package directory that are code or type information, not data.
NOT_DATA_SUFFIXES = (".py", ".pyc", ".pyo", ".pyi", ".pyx", ".pxd", ".pxi", ".c", ".h", ".cpp")
NOT_DATA_NAMES = {"py.typed", "__pycache__"}
EXTENSION_SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)
CACHE_TAG = sys.implementation.cache_tag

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

# A Python import statement on a line of its own in Cython source (cimport,
# the C-level import, has no module to ship).
CYTHON_IMPORT = re.compile(r"^[ \t]*((?:from[ \t]+[\w.]+[ \t]+import[ \t]+(?!\()[\w., \t]+)|(?:import[ \t]+[\w., \t]+))[ \t]*(?:#.*)?$",
                           re.MULTILINE)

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
        self.uncompilable_files = {}  # module -> its file
        self.reasons = {}  # module -> why it is shipped
        self.whole = {}    # package shipped whole -> why
        self.listed = set()  # top-level packages whose code lists their own directories
        # Modules shipped because they may be asked for by name (packages
        # shipped whole, names in strings, entry points), and what they
        # bring: what they cannot import is no news.
        self.speculative = set()
        self.speculating = False
        self.leave_out = ()  # subpackage names that a package shipped whole leaves out
        self.context = "the application"
        self.loading = []
        self.namespaces = {}  # namespace package -> its directories
        self.pending = []     # (kind, name, why, importer, line) to follow once the imports are read
        self.scanned = set()
        self.lines = {}       # (missing name, importer) -> line, for names not imported by a statement
        self.from_names = set()  # names tried only as `from package import name`
        self._tops = None
        self._listings = {}

    def add_module(self, fqname):
        if fqname not in self.modules:
            self.reasons[fqname] = "imported by " + self.loading[-1] if self.loading else self.context
            if self.speculating:
                self.speculative.add(fqname)
        return super().add_module(fqname)

    def find_module(self, name, path, parent=None):
        try:
            return super().find_module(name, path, parent)
        except AttributeError:
            # modulefinder takes every import record for one with a loader, and a
            # namespace package (a directory without __init__) has none.
            record = importlib.machinery.PathFinder.find_spec(name, path if path is not None else self.path)
            if record is None or record.loader is not None or not record.submodule_search_locations:
                raise ImportError(name, name=name)
            fullname = parent.__name__ + "." + name if parent is not None else name
            self.namespaces[fullname] = list(record.submodule_search_locations)
            return None, self.namespaces[fullname][0], ("", "", modulefinder._PKG_DIRECTORY)

    def load_package(self, fqname, pathname):
        if fqname in self.namespaces:
            m = self.add_module(fqname)
            m.__file__ = None
            m.__path__ = list(self.namespaces[fqname])
            return m
        # The import system tries extension modules first, for __init__ too;
        # modulefinder would take an extension __init__ for a package of its
        # own and look for its __init__ again, without end.
        for suffix in EXTENSION_SUFFIXES:
            init = os.path.join(pathname, "__init__" + suffix)
            if os.path.isfile(init):
                m = self.add_module(fqname)
                m.__file__ = init
                m.__path__ = [pathname]
                if not is_stdlib_file(init):
                    self.pending.append(("binary", fqname, init, fqname, None))
                return m
        return super().load_package(fqname, pathname)

    def load_module(self, fqname, fp, pathname, file_info):
        if fp is not None and file_info[2] == modulefinder._PY_SOURCE and fqname not in self.entries:
            fp = io.BytesIO(MAIN_GUARD.sub(b"if False:", fp.read()))
        if file_info[2] == modulefinder._C_EXTENSION and pathname and not is_stdlib_file(pathname):
            self.pending.append(("binary", fqname, pathname, fqname, None))
        try:
            return super().load_module(fqname, fp, pathname, file_info)
        except (SyntaxError, ValueError) as failure:
            where = " (line %s)" % failure.lineno if getattr(failure, "lineno", None) else ""
            self.uncompilable[fqname] = "%s: %s%s" % (pathname, getattr(failure, "msg", None) or failure, where)
            self.uncompilable_files[fqname] = pathname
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
            if new and m.__name__ not in self.scanned and not is_stdlib_file(m.__file__):
                self.scanned.add(m.__name__)
                self.scan_names(co, m)
        finally:
            self.in_function = outer
            if new:
                self.loading.pop()

    def scan_names(self, co, m):
        """Queues what the module's code asks for by name (see scanning)."""
        name = m.__name__
        is_package = m.__path__ is not None
        found = scanning.scan_code(co, name, is_package)
        for target, line, call in found.imports:
            self.pending.append(("import", target, "named to %s by %s" % (call, name), name, line))
        for target, line, why in found.packages:
            self.pending.append(("package", target, "%s %s" % (name, why), name, line))
        own = name if is_package else name.rpartition(".")[0]
        if own and own != "__main__":
            for line, why in found.own[:1]:
                self.pending.append(("package", own, "%s %s (line %d)" % (name, why, line), name, line))
        if found.lists and (found.own or found.packages) and top_of(name) != "__main__":
            # It reads its directory, or the one it imports from, as files: no
            # archive can hold it.
            self.listed.add(top_of(name))
        top = name.split(".")[0]
        if top != "__main__" and (is_package or "." in name):
            for target in sorted(scanning.own_dotted_names(co, top)):
                if target.endswith("."):
                    self.pending.append(("package", target[:-1], "%s names modules %s*" % (name, target), name, None))
                else:
                    self.pending.append(("quiet", target, "%s names it" % name, name, None))

    def top_names(self):
        """The top-level names importable from the path, from one listing of each directory."""
        if self._tops is None:
            tops = set()
            for directory in self.path:
                for entry in self.listing(directory):
                    if entry.endswith(".py"):
                        tops.add(entry[:-3])
                    elif entry.endswith(EXTENSION_SUFFIXES):
                        tops.add(entry.split(".")[0])
                    elif "." not in entry:
                        tops.add(entry)
            self._tops = tops
        return self._tops

    def extension_tops(self):
        if getattr(self, "_extension_tops", None) is None:
            self._extension_tops = {entry.split(".")[0] for directory in self.path
                                    if not is_stdlib_file(os.path.join(directory, "x"))
                                    for entry in self.listing(directory) if entry.endswith(EXTENSION_SUFFIXES)}
        return self._extension_tops

    def listing(self, directory):
        if directory not in self._listings:
            try:
                self._listings[directory] = set(os.listdir(directory))
            except OSError:
                self._listings[directory] = set()
        return self._listings[directory]

    def binary_candidates(self, name, path):
        """Names of modules that the extension module `name` carries in its
        strings and that can be imported here: dotted names whose top-level
        package is on the path, and single names of modules beside it or of
        top-level extension modules outside the standard library (cffi's
        backend); any other single word is too likely a word."""
        tops = self.top_names()
        extension_tops = self.extension_tops()
        package = name if os.path.basename(path).startswith("__init__.") else name.rpartition(".")[0]
        siblings = set()
        if package and package in self.modules:
            for directory in self.modules[package].__path__ or []:
                for entry in self.listing(directory):
                    siblings.add(entry.split(".")[0])
        found = set()
        for token in scanning.binary_names(path):
            parts = token.split(".")
            if not all(scanning.BINARY_PART.match(part) for part in parts):
                continue
            if len(parts) > 1:
                if parts[0] in tops and parts[0] not in DEVELOPMENT_TOOLS:
                    found.add(token)
            elif token in siblings and token != "__init__":
                found.add(package + "." + token)
            elif token in extension_tops:
                found.add(token)
        return found

    def scan_compiled_source(self, name, path):
        """Follows the imports of the source an extension module was compiled
        from, where it lies beside it: a .py (mypyc, Cython's pure-Python
        mode) is read as the module's own code; of a .pyx and the .pxi files
        beside it, the Python import statements (not cimport)."""
        m = self.modules.get(name)
        directory, base = os.path.split(path)
        stem = base.split(".")[0]
        if m is None:
            return
        source = os.path.join(directory, stem + ".py")
        if os.path.isfile(source):
            try:
                with open(source, "rb") as f:
                    code = compile(MAIN_GUARD.sub(b"if False:", f.read()), source, "exec", dont_inherit=True)
            except (SyntaxError, ValueError, OSError):
                return
        else:
            lines = []
            for file_name in sorted(self.listing(directory)):
                if file_name == stem + ".pyx" or file_name.endswith(".pxi") and os.path.isfile(
                        os.path.join(directory, stem + ".pyx")):
                    try:
                        with open(os.path.join(directory, file_name), encoding="utf-8", errors="replace") as f:
                            lines += CYTHON_IMPORT.findall(f.read())
                    except OSError:
                        pass
            lines = sorted({line.strip() for line in lines if "__future__" not in line})
            try:
                code = compile("\n".join("try:\n    %s\nexcept ImportError:\n    pass" % line for line in lines),
                               path, "exec", dont_inherit=True)
            except (SyntaxError, ValueError):
                return
        self.loading.append(name)
        try:
            modulefinder.ModuleFinder.scan_code(self, code, m)
        finally:
            self.loading.pop()

    def try_import(self, name):
        try:
            self.import_hook(name)
        except ImportError:
            pass
        return self.modules.get(name)

    def settle(self):
        """Follows what the scans queued, and what that brings, until nothing is left."""
        while self.pending:
            kind, name, why, importer, line = self.pending.pop(0)
            outer, self.context = self.context, why
            self.speculating = kind in ("binary", "package", "quiet")
            if kind == "traced":
                kind = "quiet"
            try:
                if kind == "binary":
                    path = why  # for an extension module, the file to read
                    # The imports of its source are as real as anyone's.
                    self.speculating = False
                    self.scan_compiled_source(name, path)
                    self.speculating = True
                    for target in sorted(self.binary_candidates(name, path)):
                        if target not in self.modules and not self.excluded(target):
                            self.context = "named in the extension module " + name
                            self.quiet_import(target)
                elif self.excluded(name):
                    continue
                elif kind == "package":
                    m = self.modules.get(name) or self.quiet_import(name)
                    if m is not None and m.__path__ is not None and name not in self.whole:
                        self.whole[name] = why
                        self.add_package(name, why, self.leave_out)
                elif kind == "quiet":
                    if name not in self.modules:
                        self.quiet_import(name)
                elif name not in self.modules:
                    if self.quiet_import(name) is None and importer in self.modules:
                        self._add_badmodule(name, self.modules[importer])
                        self.lines.setdefault((name, importer), line)
            finally:
                self.context = outer
                self.speculating = False

    def site(self, name, m):
        """(line, guarded) of the import of `name` by the module `m`."""
        if (name, m.__name__) in self.lines:
            return self.lines[(name, m.__name__)], True  # a name given to a call, loaded only when asked for
        path = m.__file__ or ""
        if path.endswith(EXTENSION_SUFFIXES):
            # A compiled module: the imports of the .py it was compiled from
            # are its own; those read from Cython source are never judged.
            path = os.path.join(os.path.dirname(path), os.path.basename(path).split(".")[0] + ".py")
            if not os.path.isfile(path):
                return None, True
        if not path.endswith(".py"):
            return None, False
        try:
            with open(path, "rb") as f:
                source = f.read()
        except OSError:
            return None, False
        found = missing.site_of(name, m.__name__, source, path, m.__path__ is not None)
        return found or (None, False)

    def all_names(self, package):
        """The names a package's __init__ lists in a literal __all__."""
        if not (package.__file__ or "").endswith(".py"):
            return []
        try:
            with open(package.__file__, "rb") as f:
                tree = ast.parse(f.read())
        except (OSError, SyntaxError, ValueError):
            return []
        names = []
        for node in tree.body:
            if isinstance(node, (ast.Assign, ast.AugAssign)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                if any(getattr(t, "id", None) == "__all__" for t in targets) and \
                        isinstance(node.value, (ast.List, ast.Tuple)):
                    names += [e.value for e in node.value.elts
                              if isinstance(getattr(e, "value", None), str)]
        return names

    def reached_guarded(self, m):
        """Whether the module `m` came in by an import that its importer
        guards: then what it cannot import is an optional feature's."""
        reason = self.reasons.get(m.__name__, "")
        if not reason.startswith("imported by "):
            return False
        importer = self.modules.get(reason[len("imported by "):])
        if importer is None or importer.__name__ == m.__name__:
            return False
        return self.site(m.__name__, importer)[1]

    def excluded(self, name):
        return is_under(name, self.excludes)

    def quiet_import(self, name):
        """Imports `name` if it can be; the parts of a dotted name that are
        attributes, not modules, are no news."""
        parts = name.split(".")
        m = None
        for end in range(1, len(parts) + 1):
            partial = ".".join(parts[:end])
            if partial in self.modules:
                m = self.modules[partial]
            else:
                m = self.try_import(partial)
            if m is None:
                return None
            if m.__path__ is None and end < len(parts):
                return None
        return m

    def _safe_import_hook(self, name, caller, fromlist, level=-1):
        if (self.in_function and level == 0 and caller is not None
                and name.split(".")[0] in DEVELOPMENT_TOOLS
                and caller.__name__.split(".")[0] not in DEVELOPMENT_TOOLS
                and is_stdlib_file(caller.__file__)):
            self.left_out.setdefault(name.split(".")[0], set()).add(caller.__name__)
            return
        # As modulefinder's own, but what is missing is recorded under its
        # absolute name and its true importer (modulefinder passes no caller
        # for `from . import name`), and a name that a from-import did not
        # find as a module is remembered as maybe an attribute.
        importer = caller
        if importer is None and self.loading:
            importer = self.modules.get(self.loading[-1])
        full = name
        if level > 0:
            try:
                parent = self.determine_parent(caller, level=level)
            except ImportError:
                parent = None
            if parent is not None:
                full = parent.__name__ + "." + name if name else parent.__name__
        if full in self.badmodules:
            self._add_badmodule(full, importer)
            return
        try:
            self.import_hook(name, caller, level=level)
        except (ImportError, SyntaxError):
            self._add_badmodule(full, importer)
            for sub in fromlist or ():
                if sub != "*":
                    # What a module makes at run time (six.moves) is known by these.
                    self._add_badmodule(full + "." + sub, importer)
                    self.from_names.add(full + "." + sub)
            return
        for sub in fromlist or ():
            if sub == "*":
                # `from package import *` imports the submodules its __all__
                # names, not every file of its directory as modulefinder has it.
                package = self.modules.get(full)
                for listed in self.all_names(package) if package is not None and package.__path__ else ():
                    try:
                        self.import_hook(full, None, [listed])
                    except ImportError:
                        pass
                continue
            target = full + "." + sub
            self.from_names.add(target)
            if target in self.badmodules:
                self._add_badmodule(target, importer)
                continue
            try:
                self.import_hook(name, caller, [sub], level=level)
            except ImportError:
                self._add_badmodule(target, importer)

    def attempt(self, name, why):
        """Import `name` for the reason `why`; whether it could is for the
        caller to look up in modules, uncompilable and badmodules."""
        outer, self.context = self.context, why
        try:
            self.import_hook(name)
        except ImportError:
            pass
        finally:
            self.context = outer

    def require(self, name, what):
        """Import `name` as an entry of the analysis; PackagingError if it does not import."""
        self.attempt(name, what)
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

    def add_package(self, name, why, leave_out=()):
        """The package `name` and everything below it but the subpackages
        named in `leave_out`; a module that does not compile here is left
        out with a warning."""
        outer, self.context = self.context, why
        try:
            for sub in self.submodules(name):
                if sub.rpartition(".")[2] in leave_out and sub not in self.modules:
                    continue
                try:
                    self.import_hook(sub)
                except ImportError:
                    pass
                if sub in self.uncompilable:
                    warn("leaving out %s: cannot compile %s" % (sub, self.uncompilable.pop(sub)))
                elif self.modules.get(sub) and self.modules[sub].__path__:
                    self.add_package(sub, why, leave_out)
        finally:
            self.context = outer


def top_of(name):
    return name.split(".")[0]


def startup_modules():
    """The modules this interpreter imports before any code of ours runs: those
    it reads from files, and those it has frozen in, which it reads from files
    too where frozen modules are turned off; and the modules whose files it
    would never read, since it takes them frozen."""
    result = subprocess.run([sys.executable, "-I", "-S", os.path.join(PACKAGE_DIR, "probe_startup.py")],
                            stdout=subprocess.PIPE, universal_newlines=True)
    if result.returncode != 0:
        raise PackagingError("%s could not list its start-up modules" % sys.executable)
    found = [line.split() for line in result.stdout.splitlines()]
    return ([name for frozen, name in found if frozen == "False"],
            [name for frozen, name in found if frozen == "True"],
            [name for frozen, name in found if frozen == "unused"])


def is_other_platform(name):
    other = set(_PLATFORMS["nowhere"]) | set(_PLATFORMS["posix" if sys.platform == "win32" else "windows"])
    if sys.platform != "darwin":
        other |= set(_PLATFORMS["darwin"])
    return name.split(".")[0] in other


def is_under(name, names):
    return any(name == other or name.startswith(other + ".") for other in names)


def reported_missing(finder, excludes, own_dirs):
    """The missing modules worth a warning, with who imports them, and the
    lines of those imports: not those imported only by the standard library
    (its optional or other-platform parts), nor those of other platforms,
    nor those the interpreter provides without a file, nor the excluded
    ones; not a name that `from package import name` takes from a package
    found here (an attribute), nor one a module makes at run time (six.moves);
    and from third-party code, not an import that it guards."""
    report = []
    lines = {}
    absent = {name for name in finder.badmodules if name not in finder.modules}
    moved = getattr(finder, "moved", set())
    for name in sorted(absent):
        if name in sys.modules or name in sys.builtin_module_names or name in finder.uncompilable:
            continue
        if is_other_platform(name) or is_under(name, excludes) or name in moved:
            continue
        parent = name.rpartition(".")[0]
        if parent and (parent in absent or name in finder.from_names and parent in finder.modules):
            continue
        importers = []
        for who in sorted(finder.badmodules[name]):
            m = finder.modules.get(who)
            if who == "-" or m is None:
                importers.append(who)
                continue
            if is_stdlib_file(m.__file__):
                continue
            line, guarded = finder.site(name, m)
            if not is_own(m, own_dirs) and (guarded or who in finder.speculative or finder.reached_guarded(m)):
                continue
            importers.append(who)
            if line:
                lines[(name, who)] = line
        if importers:
            report.append((name, [who for who in importers if who != "-"]))
    return report, lines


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
        self.missing_lines = {}  # (missing module, importer) -> line of the import
        self.verbatim = {}    # archive or lib/ path -> bytes shipped as they are (sources)
        self.all_sources = False
        self.distributions = []
        self.reasons = {}     # shipped module -> why it is there


def data_files(directory, prefix, stubs=False):
    """Data files of one package directory and of its non-package
    subdirectories; in those, stub files (.pyi) are data too: nothing imports
    them, tools read them (mypy's typeshed)."""
    found = {}
    for entry in sorted(os.listdir(directory)):
        full = os.path.join(directory, entry)
        if entry in NOT_DATA_NAMES or entry.endswith(NOT_DATA_SUFFIXES) and not (stubs and entry.endswith(".pyi")):
            continue
        if entry.endswith(EXTENSION_SUFFIXES):
            continue
        if os.path.isdir(full):
            if not os.path.exists(os.path.join(full, "__init__.py")):
                found.update(data_files(full, prefix + entry + "/", True))
        elif os.path.isfile(full):
            found[prefix + entry] = full
    return found


def application_dirs(options, script):
    """The directories of the application's own modules."""
    dirs = [os.path.dirname(script)] if script else [os.getcwd()] if (options.module or options.console_script) else []
    return [real(d) + os.sep for d in dirs + [os.path.abspath(p) for p in options.path]]


def is_own(m, dirs):
    return m.__name__ == "__main__" or is_own_file(m.__file__, dirs)


def is_own_file(path, dirs):
    """Whether `path` is a module of the application's own, not the standard
    library's nor an installed distribution's."""
    if not path or is_stdlib_file(path):
        return False
    parts = real(path).split(os.sep)
    if "site-packages" in parts or "dist-packages" in parts:
        return False
    return real(path).startswith(tuple(dirs))


def complete(finder, table, dists, plan):
    """Follows the rules table, the run-time names of modules that make
    them (six.moves), and the entry points of every distribution that has
    shipped modules, together with what those bring, until nothing is new."""
    applied = set()
    shipped = []
    moved = set()
    mirrors = []
    mirrored = set()
    while True:
        finder.settle()
        for name in sorted(set(finder.modules) - applied):
            applied.add(name)
            for rule in table.matching(name):
                why = "the rules table, for %s: %s" % (rule["module"], rule["reason"])
                for target in rule.get("imports", []):
                    finder.pending.append(("import", rules.expand(target), why, name, None))
                for target in rule.get("optional", []):
                    finder.pending.append(("quiet", rules.expand(target), why, name, None))
                for target in rule.get("packages", []):
                    finder.pending.append(("package", rules.expand(target), why, name, None))
                if rule.get("sources"):
                    plan.all_sources = True
                for old, new in rule.get("mirrors", {}).items():
                    mirrors.append((old, new, why, name))
        for old, new, why, owner in mirrors:
            for name in sorted(finder.modules):
                if is_under(name, [old]) and name not in mirrored:
                    mirrored.add(name)
                    finder.pending.append(("quiet", new + name[len(old):], why, owner, None))
        for name in sorted(set(finder.badmodules) - moved):
            found = table.moves_for(name)
            if found and found[0] in finder.modules:
                moved.add(name)
                if found[1]:
                    finder.pending.append(("quiet", found[1], "%s stands for it (the rules table)" % name,
                                           found[0], None))
        tops = {name.split(".")[0] for name, m in finder.modules.items()
                if name != "__main__" and m.__path__ is not None or m.__file__ and not is_stdlib_file(m.__file__)}
        tops.discard("__main__")
        for dist in dists:
            if dist in shipped or not dist.top_levels() & tops:
                continue
            shipped.append(dist)
            for group, entry, module, _attribute in dist.entry_points():
                if group in table.skipped_groups:
                    continue
                why = "entry point %s of %s (%s)" % (entry, dist.name, group)
                finder.pending.append(("quiet", module, why, module, None))
        if not finder.pending:
            break
    finder.moved = moved
    return shipped


def analyse(options, startup_source):
    """The Plan for `options`. `startup_source` makes the __startup__ module's
    source from the name of the module to run (None for a script), and the
    function in it to call, if any."""
    plan = Plan()
    zipped = options.layout == "zip"
    prefix = "" if zipped else "lib:"  # where the application's own entry goes
    table = rules.Rules(options.rules)

    excludes = sorted(set(options.exclude))
    startup, frozen, frozen_names = startup_modules()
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
    dists = metadata.distributions(path)

    module, function = options.module, None
    if options.console_script:
        found = metadata.console_script(path, options.console_script)
        if found is None:
            raise PackagingError("--console-script %s: no installed distribution has a console script so named"
                                 % options.console_script)
        module, function = found[0], found[1]
    elif module and ":" in module:
        module, _, function = module.partition(":")
        if not module or not function or not all(part.isidentifier() for part in function.split(".")):
            raise PackagingError("-m %s: give MODULE or MODULE:FUNCTION" % options.module)
    entry_names = ["__main__"]
    if module and function is None:
        entry_names = [module, module + ".__main__"]
    finder = Finder(path, excludes, entry_names)
    finder.leave_out = frozenset(table.left_out)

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

    entry = "-m " + options.module if options.module else "--console-script " + str(options.console_script)
    if script:
        finder.context = "the script"
        try:
            finder.run_script(script)
        except ImportError:
            raise PackagingError("cannot compile %s" % finder.uncompilable["__main__"])
        with open(script, "rb") as f:
            plan.sources[prefix + "__main__.pyc"] = (os.path.basename(script), f.read())
        startup_text = startup_source(None)
    elif module:
        if is_under(module, excludes):
            raise PackagingError("%s: it is excluded" % entry)
        m = finder.require(module, entry)
        run_name = module
        if m.__path__ and function is None:
            run_name = module + ".__main__"
            finder.attempt(run_name, entry)
            if run_name in finder.uncompilable:
                raise PackagingError("cannot compile %s" % finder.uncompilable[run_name])
            if run_name not in finder.modules:
                raise PackagingError("%s: a package without a __main__ module" % entry)
        if function is None and not (finder.modules[run_name].__file__ or "").endswith(".py"):
            raise PackagingError("%s: not a Python source module" % entry)
        startup_text = startup_source(run_name, function)
    else:
        startup_text = None

    if options.trace:
        from packager import trace
        traced_modules, traced_files = trace.run(options, script, module, function, path)
        for name in traced_modules:
            if not is_under(name, excludes):
                finder.pending.append(("traced", name, "imported when traced (--trace)", name, None))
    else:
        traced_files = []

    shipped_dists = complete(finder, table, dists, plan)
    if plan.all_sources and startup_text is not None and not options.startup and frozen_names:
        startup_text = templates.render("frozen_sources.py") + b"\n" + startup_text

    if options.startup:
        with open(options.startup, "rb") as f:
            startup_text = f.read()
    if startup_text is not None:
        # A file in either layout: it installs the archive's importer of our
        # own, so nothing of ours comes through zipimport's, which reads and
        # unmarshals each module twice.
        plan.sources["lib:__startup__.pyc"] = ("__startup__.py", startup_text)

    own_dirs = application_dirs(options, script)
    for name, text in sorted(finder.uncompilable.items()):
        where = finder.uncompilable_files.get(name)
        if where is None or is_stdlib_file(where):
            continue
        if is_own_file(where, own_dirs):
            raise PackagingError("cannot compile %s" % text)
        warn("leaving out %s: cannot compile %s" % (name, text))
    # Modules the interpreter has frozen in and takes from there: a file of
    # theirs would never be read.
    unused = set(frozen_names)
    modules = {name: m for name, m in finder.modules.items()
               if m.__file__ and name != "__main__" and name not in finder.uncompilable}

    # A package that holds extension modules or data files cannot be loaded
    # from the archive: it goes whole into lib/ as files, and so do a
    # namespace package, whose directories the archive cannot share, and a
    # package that lists its own directory.
    on_disk = set()
    data = {}
    for name, m in finder.modules.items():
        if m.__path__ is None or is_stdlib_file(m.__file__) and name not in finder.namespaces:
            continue
        top = name.split(".")[0]
        if name in finder.namespaces:
            on_disk.add(top)
        for directory in m.__path__:
            found = data_files(directory, "/".join(name.split(".")) + "/")
            if found:
                data.update(found)
                on_disk.add(top)
    for name, m in modules.items():
        if m.__file__.endswith(EXTENSION_SUFFIXES) and ("." in name or m.__path__ is not None):
            on_disk.add(name.split(".")[0])
    on_disk.update(top for top in finder.listed if top in modules)
    for dist in shipped_dists:
        for below, full in dist.files().items():
            data[dist.name + ("/" + below if below else "")] = full
    if traced_files:
        from packager import trace
        data.update(trace.shipped_files(traced_files, finder.modules))
    plan.data = data
    plan.file_packages = sorted(on_disk)
    plan.distributions = [dist.name for dist in shipped_dists]
    source_packages = set(options.sources)

    for name, m in sorted(modules.items()):
        parts = name.split(".")
        plan.reasons[name] = finder.reasons.get(name, "the application")
        if m.__file__.endswith(EXTENSION_SUFFIXES):
            file_name = os.path.basename(m.__file__)
            plan.extensions["/".join((parts if m.__path__ is not None else parts[:-1]) + [file_name])] = m.__file__
            continue
        if not m.__file__.endswith(".py"):
            continue  # a compiled module without source: nothing of ours to ship
        if m.__path__ is not None:
            parts.append("__init__")
        archive_path = "/".join(parts) + ".pyc"
        with open(m.__file__, "rb") as f:
            source = f.read()
        at_start = name in read_at_start or is_under(name, ["encodings"])
        in_zip = zipped and parts[0] not in on_disk and not at_start
        where = "" if in_zip else "lib:" + (START_UP_DIRECTORY + "/" if at_start else "")
        wanted = plan.all_sources or "" in source_packages or is_under(name, source_packages)
        if name in unused:
            # Frozen in, and taken from there: only a tool reading sources needs its file.
            plan.reasons.pop(name, None)
            if wanted:
                plan.verbatim["lib:" + archive_path[:-1]] = source
            continue
        if wanted:
            # The source beside its compiled file, which the import system
            # then takes for that source's cache: in the archive, the .pyc
            # beside the .py is read first; in lib/, its place is __pycache__.
            plan.verbatim[where + archive_path[:-1]] = source
            if not in_zip:
                archive_path = "/".join(parts[:-1] + ["__pycache__", "%s.%s.pyc" % (parts[-1], CACHE_TAG)])
        plan.sources[where + archive_path] = ("/".join(parts) + ".py", source)
        plan.modules += 1
        plan.in_zip += in_zip

    # Only what this application's own modules reach is news: every
    # application ships the start-up modules, whatever they reach.
    for tool, callers in sorted(finder.left_out.items()):
        reached_from = sorted(c for c in callers if c not in baseline)
        if tool not in modules and reached_from:
            plan.left_out.append((tool, reached_from))
    plan.missing, plan.missing_lines = reported_missing(finder, excludes, own_dirs)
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
