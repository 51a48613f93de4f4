"""The single file: a folder the packager has written, made into one
executable that runs without writing anything to disk, but for the files
that a package reads by a path beside its modules (or a shipped library by
a path of its own), which it writes into a private directory when they
are first needed. The single-file launcher, then one zip archive of
everything below the folder's lib/ (its library.zip's entries and
lib/start-up's at the archive's top), then the archive's index, read by
the launcher before the interpreter starts:

    [launcher] [entries] [index] [trailer] [central directory] [end record]

The archive's offsets count from the file's first byte, so zipfile and
zipimport read it as a zip with leading data. The trailer (32 bytes: a
magic text, the index's size, the CRC-32 of the index and the central
directory together, the format's number) lets the launcher find and check
the index; the end record has no comment and is the file's last 22 bytes,
so that a file cut short or appended to is refused."""

import ast
import collections
import fnmatch
import importlib
import importlib.machinery
import importlib.util
import marshal
import os
import re
import shutil
import subprocess
import sys
import zipfile
import zlib
from concurrent.futures import ThreadPoolExecutor
from typing import Optional

from packager import templates
from packager.analysis import policy
from packager.analysis.layout import is_code
from packager.environment import interpreter
from packager.errors import warn
from packager.libraries import collection
from packager.output import compiler
from packager.output.zip_format import END_RECORD_SIGNATURE, END_RECORD_SIZE, FIXED_DATE
from packager.plan import ARCHIVE_NAME, Destination, LIB, LIB_DIRECTORY, Plan, START_UP_DIRECTORY
from packager.templates import archive as archive_template
from packager.templates.internals import ZIP_RECORD_FIELDS, read_directory

# How much of a file is held at once while it is copied into the single file.
COPY_PIECE = 1 << 20
TRAILER_MAGIC = b"pylauncher-index"
TRAILER_FORMAT = 1
TRAILER_SIZE = 32
# The folder's parts whose entries go to the archive's top.
TOP_LEVEL = (ARCHIVE_NAME, START_UP_DIRECTORY)
LIBRARIES = "shared-libraries/"
LOADERS_MODULE = "__startup_onefile__"
# The module that names the entries whose names are no UTF-8 as the file
# system gives them, where there are such.
RENAMED_MODULE = "__startup_renamed__"
# The module that writes out the files of packages that read them by a path.
UNPACK_MODULE = "__startup_unpack__"
# The flag of a zip entry whose name is UTF-8.
UTF8_NAME = 0x800
# Never read by the application: deflated, where everything read is stored.
DEFLATED = ("shared-libraries/licenses/",)
# A compressed single file (--compress): what the launcher reads itself, the
# compiled modules and the ELF files (extension modules, libraries), as
# Zstandard frames (the zip format's method 93), which the launcher
# decompresses; the data files, which zipfile and zipimport read too
# (importlib.resources, importlib.metadata), deflated, where the interpreter
# has zlib. What compresses to no fewer bytes stays stored.
ZSTD, ZSTD_VERSION = 93, 63
CODEC = "zstd"
COMPRESS_HELPER = "pylauncher-compress"
# Zstandard's level 19: the numpy application's entries 22.0 MiB deflated,
# 19.3 MiB at zstd's level 15, 17.5 MiB at 19, no smaller at 22; each
# decompresses as fast (docs/single-file.md).
COMPRESS_LEVEL = 19
ELF_MAGIC = b"\x7fELF"


class SingleFileError(Exception):
    """The folder cannot be made into a single file: it is too large for the
    archive's format, two of its parts would be one entry, this
    interpreter's zipimport reads archives in another way, or the helper
    that compresses its entries cannot run or fails."""


class FileEntry:
    """An entry whose bytes are copied from its file as the entry is
    written, a piece at a time: the single file is never held whole, nor
    any large entry (a scipy application's archive is some 100 MiB)."""
    __slots__ = ("path",)

    def __init__(self, path):
        self.path = path

    def size(self):
        """The file's size."""
        return os.path.getsize(self.path)

    def open(self):
        """The file, open for reading."""
        return open(self.path, "rb")


class MemberEntry:
    """An entry of the folder's own archive, copied as it is written."""
    __slots__ = ("archive", "name")

    def __init__(self, archive, name):
        self.archive, self.name = archive, name

    def size(self):
        """The member's size."""
        return self.archive.getinfo(self.name).file_size

    def open(self):
        """The member, open for reading."""
        return self.archive.open(self.name)


def write_entry(archive, info, entry):
    """Writes `entry` (bytes, or a FileEntry or MemberEntry) as `info`."""
    if isinstance(entry, bytes):
        archive.writestr(info, entry)
        return
    info.file_size = entry.size()
    with entry.open() as source, archive.open(info, "w") as target:
        shutil.copyfileobj(source, target, COPY_PIECE)


def entries_of(folder):
    """{archive entry name: its bytes, or what reads them (FileEntry,
    MemberEntry)} of everything below the folder's lib/: its archive's
    entries and lib/start-up's at the top; and {entry name: its permission
    bits}, those of its file in the folder (or its entry in the folder's
    archive). The folder's archive is left open for its entries' reads."""
    lib = os.path.join(folder, LIB_DIRECTORY)
    found, modes = {}, {}

    def add(name, data, mode):
        if name in found:
            raise SingleFileError("the single file would hold %s twice" % name)
        found[name] = data
        modes[name] = mode

    archive = os.path.join(lib, ARCHIVE_NAME)
    if os.path.isfile(archive):
        z = zipfile.ZipFile(archive)
        for info in z.infolist():
            add(info.filename, MemberEntry(z, info.filename), (info.external_attr >> 16) & 0o777)
    for directory, dirs, names in os.walk(lib):
        dirs.sort()
        relative = os.path.relpath(directory, lib).replace(os.sep, "/")
        relative = "" if relative == "." else relative + "/"
        for name in sorted(names):
            entry = relative + name
            if entry in (ARCHIVE_NAME, ARCHIVE_NAME + archive_template.INDEX_SUFFIX):
                continue
            path = os.path.join(directory, name)
            add(entry_name(entry), FileEntry(path), os.stat(path).st_mode & 0o777)
    return found, modes


def entry_name(below_lib):
    """The archive entry of a path below the folder's lib/. A module compiled
    into __pycache__ beside its source there is the compiled entry beside the
    source here, the place zipimport reads it from."""
    name = below_lib[len("start-up/"):] if below_lib.startswith("start-up/") else below_lib
    directory, _, file_name = name.rpartition("/")
    cached = "." + sys.implementation.cache_tag + ".pyc"
    if (directory == "__pycache__" or directory.endswith("/__pycache__")) and file_name.endswith(cached):
        name = directory[:-len("__pycache__")] + file_name[:-len(cached)] + ".pyc"
    return name


def loaders_source(plan: Plan, bundle: collection.Bundle) -> bytes:
    """The source of the module that loads the file's extension modules and
    libraries from memory, with what it needs to know of them: {ELF entry:
    the shipped libraries it needs itself}, the cycles among them, {a name a
    shipped library is known or asked for by (file name, SONAME): its
    entry}, the data the libraries read by a path of their own, and the
    standard library's extension modules. Where packages read their files
    by a path, the plan gets the module that writes them out when they are
    imported (plan.unpacked names them)."""

    def entry_of(shown):
        return entry_name(shown[len("lib/"):]) if shown.startswith("lib/") else None

    infos, names = {}, {}
    for name, library in sorted(bundle.libraries.items()):
        entry = LIBRARIES + name
        infos[entry] = collection.read(library.source)
        names.setdefault(name, entry)
        if infos[entry].soname:
            names.setdefault(infos[entry].soname, entry)
    for shown, obj in bundle.shipped:
        if shown.startswith("lib/"):
            infos[entry_of(shown)] = obj.info
    # A library among a package's own files is known by its names too, for
    # ctypes: it is loaded from its entry, where a run path leads nowhere.
    for entry, info in sorted(infos.items()):
        if not entry.startswith(LIBRARIES):
            names.setdefault(entry.rpartition("/")[2], entry)
            if info.soname:
                names.setdefault(info.soname, entry)
    # What each needs, as the folder's loader finds it.
    needs = {}
    for shown, wanted in collection.memory_needs(bundle).items():
        found = tuple(entry_of(target) for target in wanted if entry_of(target) in infos)
        if found and entry_of(shown) in infos:
            needs[entry_of(shown)] = found
    groups = {}
    for members in collection.cycles(needs):
        for member in members:
            groups[member] = members
    data = {}
    for variable, directory in sorted(bundle.environment.items()):
        owner = names.get(bundle.environment_owner.get(variable, ""))
        if owner is not None:
            data.setdefault(owner, []).append((variable, directory.rstrip("/") + "/"))
    standard = tuple(sorted(entry_name(key) for key, source in plan.extensions.items()
                            if interpreter.is_stdlib_file(source)))
    by_path = loaded_by_path(plan)
    plan.unpacked = warn_path_readers(plan, by_path)
    for tops in mypyc_groups(plan, plan.unpacked).values():
        plan.unpacked = sorted(set(plan.unpacked) | set(tops))
    if plan.unpacked:
        plan.verbatim[Destination(LIB, UNPACK_MODULE + ".pyc")] = unpack_module(plan, plan.unpacked, by_path, needs)
    return templates.render("onefile.py", NEEDS=needs, GROUPS=groups, PLACEHOLDER=collection.CYCLE_PLACEHOLDER,
                            NAMES=names, DATA={key: tuple(value) for key, value in data.items()},
                            THIRD_PARTY_ONLY=tuple(sorted(bundle.third_party_only)), STANDARD=standard)


def unpack_module(plan, tops, by_path, needs):
    """The compiled module that writes out the files of the packages `tops`
    when they are imported (templates/unpack.py): each one's data files and
    the libraries it loads by a path (`by_path`), with their modes; and
    which of those need shipped libraries loaded first (`needs`)."""
    packages, modes = {}, {}
    files = [(key, source) for key, source in plan.data.items()] + [(key, plan.extensions[key]) for key in by_path]
    for key, source in sorted(files):
        top = key.split("/")[0]
        if top not in tops or "/" not in key:
            continue
        entry = entry_name(key)
        packages.setdefault(top, []).append(entry)
        try:
            mode = policy.shipped_mode(os.stat(source).st_mode) if key in plan.data else 0o755
        except OSError:
            continue
        if mode != 0o644:
            modes[entry] = mode
    for top in tops:
        packages.setdefault(top, [])  # one without data files, placed with its group's library
    preload = tuple(sorted(entry for names in packages.values() for entry in names if entry in needs))
    source = templates.render("unpack.py", PACKAGES={top: tuple(names) for top, names in sorted(packages.items())},
                              MODES=modes, PRELOAD=preload, MYPYC_GROUPS=mypyc_groups(plan, packages))
    key = Destination(LIB, UNPACK_MODULE + ".pyc")
    return compiler.compile_all({key: (UNPACK_MODULE + ".py", source)})[key]


# The library of a group of modules that mypyc compiled together: a
# top-level extension module whose name its modules' own small extension
# modules hold. It makes those modules itself, named after its own place.
MYPYC_GROUP = re.compile(rb"\b([0-9a-f]{20}__mypyc)\b")


def mypyc_groups(plan, written):
    """{group library's module name: (the packages it makes modules of)},
    of the groups that make modules of a package in `written`: such a
    library is placed where those packages' files are written, or their
    modules' __file__ would name the archive, and so then is every package
    whose modules it makes (their modules named after the same place)."""
    shipped = {key.split(".")[0] for key in plan.extensions if "/" not in key and MYPYC_GROUP.match(key.encode())}
    if not written or not shipped:
        return {}  # the extension modules are read only where a group can matter
    groups = {}
    for key, path in sorted(plan.extensions.items()):
        if "/" not in key:
            continue
        try:
            with open(path, "rb") as f:
                names = set(MYPYC_GROUP.findall(f.read()))
        except OSError:
            continue
        for name in names:
            if name.decode() in shipped:
                groups.setdefault(name.decode(), set()).add(key.split("/")[0])
    return {group: tuple(sorted(tops)) for group, tops in sorted(groups.items()) if tops & set(written)}


# ---------------------------------------------------------------- data read by a path

# What names a module's own place on disk: its __file__ (or another
# module's), its package's __path__, its import record's origin.
PLACE_NAMES = frozenset(("__file__", "__path__"))
# Calls that read, list or test files by the path they are given, or, as a
# method, by the path they are called on.
READERS = frozenset(("open", "listdir", "scandir", "walk", "glob", "iglob", "rglob", "iterdir", "read_text",
                     "read_bytes", "exists", "isfile", "isdir", "getsize", "loadtxt", "genfromtxt", "fromfile",
                     "CDLL", "LoadLibrary", "PyDLL", "WinDLL", "OleDLL", "dlopen", "load_library"))
# importlib.resources' path of a package's files, and the call that makes
# a real file of one: in the single file that path is an entry of the
# file's archive, which the system's calls cannot open.
RESOURCE_FILES = frozenset(("importlib.resources.files", "importlib_resources.files"))
RESOURCE_AS_FILE = frozenset(("importlib.resources.as_file", "importlib_resources.as_file"))
# What turns a path into the string or path object the system's calls take.
CONVERTERS = frozenset(("str", "os.fspath", "open", "io.open", "builtins.open", "pathlib.Path", "pathlib.PurePath",
                        "pathlib.PosixPath", "pathlib.PurePosixPath"))
CONVERTING_MODULES = ("os.", "posixpath.", "shutil.", "glob.")
IMPORT_ERRORS = frozenset(("ImportError", "ModuleNotFoundError"))


class Unknown(Exception):
    """A condition that cannot be judged at packaging time. It never leaves
    this module: both branches of the test it is in are then followed."""


def static_value(node, constants):
    """The value of a condition on the interpreter's version or platform
    (sys.version_info, sys.platform, os.name) or on a name the module sets
    once to a constant (`constants`), as the packaged application will see
    it: the packager's own interpreter is the one it ships."""
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Name) and node.id in constants:
        return constants[node.id]
    if isinstance(node, ast.Tuple):
        return tuple(static_value(item, constants) for item in node.elts)
    if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name):
        if node.value.id == "sys" and node.attr in ("version_info", "platform"):
            return getattr(sys, node.attr)
        if node.value.id == "os" and node.attr == "name":
            return os.name
    if isinstance(node, ast.Attribute) and node.attr in ("major", "minor"):
        value = static_value(node.value, constants)
        if value is sys.version_info:
            return getattr(value, node.attr)
    if isinstance(node, ast.Subscript):
        value = static_value(node.value, constants)
        if value is not sys.version_info:
            raise Unknown()
        index = node.slice.value if type(node.slice).__name__ == "Index" else node.slice
        if isinstance(index, ast.Slice):
            parts = [None if part is None else static_value(part, constants)
                     for part in (index.lower, index.upper, index.step)]
            return tuple(value[slice(*parts)])
        return value[static_value(index, constants)]
    if isinstance(node, ast.Compare):
        compare = {ast.Lt: lambda a, b: a < b, ast.LtE: lambda a, b: a <= b, ast.Gt: lambda a, b: a > b,
                   ast.GtE: lambda a, b: a >= b, ast.Eq: lambda a, b: a == b, ast.NotEq: lambda a, b: a != b}
        left = static_value(node.left, constants)
        for operator, right in zip(node.ops, node.comparators):
            right = static_value(right, constants)
            if type(operator) not in compare:
                raise Unknown()
            try:
                if not compare[type(operator)](tuple(left) if left is sys.version_info else left, right):
                    return False
            except TypeError:
                raise Unknown()
            left = right
        return True
    if isinstance(node, ast.BoolOp):
        # As Python runs it: what follows a false operand of `and` (a true
        # one of `or`) does not count, so it may be anything.
        deciding = isinstance(node.op, ast.Or)
        for value in node.values:
            if bool(static_value(value, constants)) == deciding:
                return deciding
        return not deciding
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        return not static_value(node.operand, constants)
    raise Unknown()


def module_constants(tree):
    """{name: value} of the names that a module binds once, at its top, to
    a constant (DEBUNDLED = False), and in no other statement there."""
    bound, constants = {}, {}
    for node in tree.body:
        for target in node.targets if isinstance(node, ast.Assign) else [getattr(node, "target", None)]:
            if isinstance(target, ast.Name):
                bound[target.id] = bound.get(target.id, 0) + 1
                if isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant):
                    constants[target.id] = node.value.value
        for name in bound_names(node):
            bound[name] = bound.get(name, 0) + 1
    return {name: value for name, value in constants.items() if bound.get(name) == 1}


def bound_names(node):
    """The names that `node` binds in its scope, but those bound by an
    assignment's targets (Name nodes of their own)."""
    if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
        return [node.id]
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        return [node.name]
    if isinstance(node, ast.arg):
        return [node.arg]
    if isinstance(node, (ast.Import, ast.ImportFrom)):
        return [(alias.asname or alias.name).split(".")[0] for alias in node.names]
    return []


def importable(statement, package, modules):
    """Whether the import `statement` of a module of `package` succeeds
    where the application runs: a module the plan ships, or a module of the
    standard library that has the names it asks for."""
    if isinstance(statement, ast.ImportFrom):
        if statement.level:
            return True  # of the package itself, which ships
        wanted = [(statement.module, [alias.name for alias in statement.names])]
    else:
        wanted = [(alias.name, []) for alias in statement.names]
    for name, names in wanted:
        if name.split(".")[0] in modules:
            continue
        if not standard_module(name):
            return False
        try:
            module = importlib.import_module(name)
        except Exception:
            return False
        for item in names:
            if item == "*" or hasattr(module, item):
                continue
            try:
                if importlib.util.find_spec(name + "." + item) is None:
                    return False
            except (ImportError, ValueError):
                return False  # not a package: the name is not there
    return True


def standard_module(name, known={}):
    """Whether `name` is a module of the standard library (site, os): its
    __file__ is no place of the package's own."""
    if name not in known:
        try:
            record = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            record = None
        known[name] = record is not None and interpreter.is_stdlib_file(
            record.origin if record.has_location else None)
    return known[name]


SCOPES = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)


def live_nodes(tree, package, modules, constants):
    """(node, the function or class it is in, or the module) of the nodes of
    a module that can run where the application runs: not the branches of a
    test of the version or the platform that does not hold there, nor the
    handler of a failed import that does not fail."""
    pending = [(tree, tree)]
    while pending:
        node, scope = pending.pop()
        yield node, scope
        inner = node if isinstance(node, SCOPES) else scope
        if isinstance(node, ast.If):
            try:
                taken = static_value(node.test, constants)
            except Unknown:
                pass
            else:
                pending.extend((child, scope) for child in reversed(node.body if taken else node.orelse))
                continue
        if isinstance(node, ast.Try):
            guarded = all(importable(statement, package, modules) for statement in node.body
                          if isinstance(statement, (ast.Import, ast.ImportFrom)))
            for handler in node.handlers:
                caught = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
                if guarded and any(isinstance(item, ast.Name) and item.id in IMPORT_ERRORS for item in caught):
                    continue
                pending.append((handler, scope))
            for field in ("body", "orelse", "finalbody"):
                pending.extend((child, scope) for child in reversed(getattr(node, field)))
            continue
        pending.extend((child, inner) for child in reversed(list(ast.iter_child_nodes(node))))


def module_aliases(tree, package):
    """{name: the dotted name it is bound to} by the imports of a module of
    `package` (its own package's dotted name): `import a.b as c` binds c to
    a.b, `from a import b` b to a.b (a module or a name of a). A name bound
    to two different things is left out."""
    aliases, ambiguous = {}, set()

    def bind(name, target):
        if aliases.setdefault(name, target) != target:
            ambiguous.add(name)

    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname:
                    bind(alias.asname, alias.name)
                else:
                    bind(alias.name.split(".")[0], alias.name.split(".")[0])
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".") if package else []
                parts = parts[:len(parts) - node.level + 1] if node.level > 1 else parts
                base = ".".join(parts + ([node.module] if node.module else []))
            for alias in node.names:
                if alias.name != "*" and base:
                    bind(alias.asname or alias.name, base + "." + alias.name)
    for name in ambiguous:
        del aliases[name]
    return aliases


def string_pattern(node):
    """The text of a string that `node` makes, with `*` for each part known
    only as the code runs (f"{name}.yaml", name + ".yaml", "%s.yaml" % name:
    "*.yaml"); None for a node that makes no string of known parts. Whole
    directories known only as it runs at its start are the place it is
    joined to (f"{here}/data.txt": "data.txt")."""
    if isinstance(node, ast.Constant):
        return node.value if isinstance(node.value, str) else None
    if isinstance(node, ast.JoinedStr):
        text = "".join(item.value if isinstance(item, ast.Constant) else "*" for item in node.values)
    elif isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        left, right = string_pattern(node.left), string_pattern(node.right)
        if left is None and right is None:
            return None
        text = (left or "*") + (right or "*")
    elif isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod) and isinstance(node.left, ast.Constant) \
            and isinstance(node.left.value, str):
        text = re.sub(r"%(\([^)]*\))?[-#0 +]*[0-9*]*(\.[0-9*]+)?[a-zA-Z]", "*", node.left.value.replace("%%", "%"))
    else:
        return None
    while text.startswith(("*/", "*\\")):
        text = text[2:]
    return text


def reads_beside(tree, data, package, modules, name="<module>", directory="", known=None, imported=None,
                 is_package=True, aliases=None):
    """The places where the module `tree` (of the directory `directory`
    below lib/) makes a path from a module's place (__file__ and the like,
    or a name given such a path) and reads a file by it, or joins it with
    names that lead to data shipped there; or turns a path that
    importlib.resources gives into a string or a path for the system's
    calls. ({directory whose files it reads: the first line}, {a name the
    module binds at its top to such a place: (its directories, whether it is
    importlib.resources' path)}). `data` tells the directories' data
    (PathData); `known`: {dotted name of a shipped module: its directory};
    `imported`: such names of other modules, by the modules' dotted names;
    `is_package`: whether the module is its package's __init__; `aliases`:
    module_aliases of it, where known already. A name is followed within its scope, and into functions that do not
    bind it themselves."""
    known = known or {}
    imported = imported or {}
    constants = module_constants(tree)
    constants.setdefault("__name__", name)  # a module of a package: never "__main__"
    if aliases is None:
        aliases = module_aliases(tree, name if is_package else name.rpartition(".")[0])
    nodes = list(live_nodes(tree, package, modules, constants))
    scope_of = {id(node): scope for node, scope in nodes}
    bound = {}
    for node, scope in nodes:
        bound.setdefault(id(scope), set()).update(bound_names(node))
    module = id(tree)
    own = frozenset((directory,))
    none = frozenset()
    # scope -> {name: the directories of the place it holds}; the same for
    # names that hold importlib.resources' paths; attribute -> directories.
    places, resources, attributes = {}, {}, {}

    def resolve(node):
        """The dotted name that a name or attribute stands for, where the
        module's imports tell it."""
        if isinstance(node, ast.Name):
            return aliases.get(node.id, node.id)
        if isinstance(node, ast.Attribute):
            base = resolve(node.value)
            return base + "." + node.attr if base else None
        return None

    def lookup(table, name, scope):
        found = table.get(id(scope), {}).get(name)
        if found is None and name not in bound.get(id(scope), ()):
            found = table.get(module, {}).get(name)
        return found or none

    def exported(node):
        """(directories, is a resources path) of `module.name`, a name that
        another module binds to a place."""
        if isinstance(node, ast.Attribute):
            names = imported.get(resolve(node.value) or "", {})
            if node.attr in names:
                return names[node.attr]
        return none, False

    def package_directory(node):
        """The directory of the package that importlib.resources.files is
        given: a name of a shipped module, or the module's own."""
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and node.value:
            return known.get(node.value, node.value.replace(".", "/"))
        return directory

    def resource_of(node, scope):
        """The directories of the package whose importlib.resources path
        `node` is (files(...), joined with names), or none."""
        if isinstance(node, ast.Call):
            target = resolve(node.func)
            if target in RESOURCE_FILES:
                given = node.args[:1] or [keyword.value for keyword in node.keywords]
                return frozenset((package_directory(given[0] if given else None),))
            if isinstance(node.func, ast.Attribute) and node.func.attr == "joinpath":
                return resource_of(node.func.value, scope)
            if isinstance(node.func, ast.Name):
                return lookup(resources, node.func.id, scope)
            return none
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div):
            return resource_of(node.left, scope)
        if isinstance(node, ast.Name):
            return lookup(resources, node.id, scope)
        if isinstance(node, ast.Attribute):
            found, resource = exported(node)
            return found if resource else none
        return none

    def converted(node, scope):
        """The directories of the resources paths that the call `node` turns
        into a string or a path of the system's (str(), os.fspath, open, a
        function of os.path, pathlib.Path, as_file of a directory, a
        reader's argument)."""
        target = resolve(node.func) or ""
        called = target.rpartition(".")[2]
        arguments = list(node.args) + [keyword.value for keyword in node.keywords]
        if target in RESOURCE_AS_FILE:
            # A directory needs a real one: the file's would be written and
            # removed again for each use, and gone where its path is kept.
            found = set()
            for argument in arguments[:1]:
                for place in resource_of(argument, scope):
                    if data.is_directory(place, path_parts(argument)):
                        found.add(place)
            return frozenset(found)
        if not (target in CONVERTERS or target.startswith(CONVERTING_MODULES) or called in READERS):
            return none
        found = set()
        for argument in arguments:
            found.update(resource_of(argument, scope))
        return frozenset(found)

    def place_of(sub, scope):
        if isinstance(sub, ast.Name):
            return own if sub.id in PLACE_NAMES else lookup(places, sub.id, scope)
        if isinstance(sub, ast.Attribute):
            if sub.attr in PLACE_NAMES:  # another module's __file__
                target = resolve(sub.value)
                if target in known:
                    return frozenset((known[target],))
                if target is not None and standard_module(target):
                    return none
                return own
            if sub.attr == "origin" and isinstance(sub.value, ast.Name) and sub.value.id == "__spec__":
                return own
            found, resource = exported(sub)
            if found and not resource:
                return found
            return attributes.get(sub.attr, none)
        if isinstance(sub, ast.Call):
            return converted(sub, scope)
        if type(sub).__name__ == "FormattedValue":
            return resource_of(sub.value, scope)
        return none

    remembered = {}  # node -> from_place's answer, while no name is given a new place
    children = {}  # node -> its children, listed once

    def from_place(expression, scope):
        """The directories of the places the expression makes its value from:
        each node's, from its own and its children's."""
        found = remembered.get(id(expression))
        if found is not None:
            return found
        order, pending = [], [expression]
        while pending:
            node = pending.pop()
            if id(node) not in remembered:
                order.append(node)
                below = children.get(id(node))
                if below is None:
                    below = children[id(node)] = tuple(ast.iter_child_nodes(node))
                pending.extend(below)
        for node in reversed(order):
            found = place_of(node, scope)
            for child in children[id(node)]:
                if remembered[id(child)]:
                    found = found | remembered[id(child)]
            remembered[id(node)] = found
        return remembered[id(expression)]

    def targets(target):
        if isinstance(target, ast.Name):
            return [target.id], []
        if isinstance(target, ast.Attribute):
            return [], [target.attr]
        found = [], []
        for item in getattr(target, "elts", ()):
            more = targets(item)
            found[0].extend(more[0])
            found[1].extend(more[1])
        return found

    def path_parts(expression):
        """The names that the string constants of `expression` hold, in the
        order they stand: the path they make below the module's place. The
        name of the package whose resources are asked for is none."""
        constants, pending = [], [expression]
        while pending:
            sub = pending.pop()
            pattern = string_pattern(sub)
            if pattern is not None:
                constants.append((sub.lineno, sub.col_offset, pattern))
                continue
            if isinstance(sub, ast.Call) and resolve(sub.func) in RESOURCE_FILES:
                continue
            pending.extend(ast.iter_child_nodes(sub))
        parts = []
        for _, _, value in sorted(constants):
            parts += [part for part in value.replace("\\", "/").split("/") if part not in ("", ".", "..")]
        return tuple(parts[:8])

    judged = {}

    def elsewhere(expression, found):
        """Joined with names of which none is the data of the directories
        `found`: a path to something else (its C headers, a directory of
        another program's)."""
        key = id(expression), found
        if key not in judged:
            parts = path_parts(expression)
            judged[key] = bool(parts) and not any(data.is_data(place, parts) for place in found)
        return judged[key]

    # The names that the module's imports bind to another module's place.
    for node, scope in nodes:
        if isinstance(node, ast.ImportFrom):
            for alias in node.names:
                given = imported.get((aliases.get(alias.asname or alias.name) or "").rpartition(".")[0], {})
                found, resource = given.get(alias.name, (none, False))
                if found:
                    table = resources if resource else places
                    table.setdefault(id(scope), {})[alias.asname or alias.name] = found

    # A name holds such a path where every assignment of it in its scope,
    # and every loop over it, gives it one (a name set from __file__ in one
    # branch and from sys.argv in another does not; a parameter given a new
    # value does); an attribute where any assignment does.
    bindings = {}  # (scope, name) -> how many times it is assigned there
    for node, scope in nodes:
        if isinstance(node, (ast.Assign, ast.AnnAssign, ast.For, ast.AsyncFor, ast.withitem, ast.comprehension)) \
                or type(node).__name__ == "NamedExpr":
            for target in getattr(node, "targets", None) or [getattr(node, "target", None)
                                                             or getattr(node, "optional_vars", None)]:
                for sub in ast.walk(target) if target is not None else ():
                    if isinstance(sub, ast.Name):
                        bindings[id(scope), sub.id] = bindings.get((id(scope), sub.id), 0) + 1
    sites = []  # (scope bound in, name or None, attribute or None, value, scope read in)
    returns = {}  # function -> its return values
    for node, scope in nodes:
        if isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)) or type(node).__name__ == "NamedExpr":
            if getattr(node, "value", None) is None:
                continue
            for target in getattr(node, "targets", None) or [node.target]:
                if isinstance(node, ast.AugAssign) and not isinstance(target, ast.Attribute):
                    continue
                # Each name of a tuple is given a part of the value: a part
                # of a path made from the place (os.path.split) is one too.
                names, attributes_set = targets(target)
                for item in names:
                    sites.append((scope, item, None, node.value, scope))
                for item in attributes_set:
                    sites.append((scope, None, item, node.value, scope))
        elif isinstance(node, ast.Return) and isinstance(scope, (ast.FunctionDef, ast.AsyncFunctionDef)):
            returns.setdefault(scope, []).append(node.value)

    def merge(table, scope, name, found):
        current = table.setdefault(scope, {}).get(name, none)
        if found - current:
            table[scope][name] = current | found
            return True
        return False

    changed = True
    while changed:
        changed = False
        remembered.clear()
        given = {}  # (scope, name, resources or places) -> (the sites that give it one, their directories)
        for index, (where, name, attribute, value, scope) in enumerate(sites):
            found = from_place(value, scope)
            if found and elsewhere(value, found):
                found = none
            if attribute is not None:
                if found and found - attributes.get(attribute, none):
                    attributes[attribute] = attributes.get(attribute, none) | found
                    changed = True
                continue
            for kind, got in ((places, found), (resources, resource_of(value, scope))):
                if got:
                    count, union = given.get((id(where), name, id(kind)), (0, none))
                    given[id(where), name, id(kind)] = count + 1, union | got
        for (where, name, kind), (count, union) in given.items():
            if count == bindings.get((where, name)):
                changed |= merge(places if kind == id(places) else resources, where, name, union)
        for function, values in returns.items():
            parent = id(scope_of[id(function)])
            if (parent, function.name) in bindings:
                continue
            for kind, of in ((places, from_place), (resources, resource_of)):
                found = [of(value, function) if value is not None else none for value in values]
                if kind is places:
                    found = [item if item and not elsewhere(value, item) else none
                             for item, value in zip(found, values)]
                if all(found):
                    changed |= merge(kind, parent, function.name, frozenset().union(*found))

    remembered.clear()
    hits = {}

    def hit(found, line):
        for place in found:
            if hits.get(place, line + 1) > line:
                hits[place] = line

    for node, scope in nodes:
        if isinstance(node, ast.Call):
            function = node.func
            called = function.attr if isinstance(function, ast.Attribute) else getattr(function, "id", None)
            arguments = list(node.args) + [keyword.value for keyword in node.keywords]
            read = arguments + ([function.value] if isinstance(function, ast.Attribute) else [])
            if called in READERS:
                for path in read:
                    found = from_place(path, scope)
                    if found and not elsewhere(path, found):
                        hit(found, node.lineno)
            found = converted(node, scope)
            if found and not elsewhere(node, found):
                hit(found, node.lineno)
        if isinstance(node, (ast.Call, ast.BinOp, ast.JoinedStr)):
            found = from_place(node, scope)
            parts = path_parts(node) if found else ()
            if parts:
                hit(frozenset(place for place in found if data.is_data(place, parts)), node.lineno)
    exports = {}
    for kind, resource in ((places, False), (resources, True)):
        for item, found in kind.get(module, {}).items():
            exports[item] = (found, resource)
    return hits, exports


class PathData:
    """The data files a directory's modules may read: the paths below lib/
    of the data (and of the libraries loaded by a path), each as its parts
    and every start of them, from each directory above it."""

    def __init__(self, paths):
        self.below = {}  # directory -> the paths of data below it, and every start of them
        self.directories = {}  # directory -> the starts that are directories
        for path in paths:
            parts = path.split("/")
            for split in range(1, len(parts)):
                found = self.below.setdefault("/".join(parts[:split]), set())
                found.update(tuple(parts[split:end]) for end in range(split + 1, len(parts) + 1))
                self.directories.setdefault("/".join(parts[:split]), set()).update(
                    tuple(parts[split:end]) for end in range(split + 1, len(parts)))

    def tops(self):
        """The top-level names that the paths start with."""
        return {path.split("/")[0] for path in self.below}

    def _places(self, directory, table):
        places = []
        while directory:
            places.append(table.get(directory, ()))
            directory = directory.rpartition("/")[0]
        return places

    def is_data(self, directory, parts):
        """Whether the names `parts`, from `directory`, lead to data there
        or in a directory above."""
        places = self._places(directory, self.below)
        if any(parts in known for known in places):
            return True
        if not any(char in part for part in parts for char in "*?["):
            return False
        return any(len(known) == len(parts) and all(fnmatch.fnmatchcase(name, pattern) for name, pattern in
                                                    zip(known, parts)) for found in places for known in found)

    def is_directory(self, directory, parts):
        """Whether `parts` (none: the directory itself) name a directory of data."""
        if not parts:
            return directory in self.below
        return any(parts in known for known in self._places(directory, self.directories))


# Modules judged again as other modules' places become known, at most so
# many times.
ROUNDS = 5
PLACE_WORDS = (b"__file__", b"__path__", b"__spec__")
FOREIGN_PLACE = re.compile(rb"(\w+)\.__(?:file|path)__")
RESOURCE_CALL = re.compile(rb"\bfiles\(")
# An import's module and the names it binds: `from A.B import C, D as E`,
# `import A.B as C`, `import A`.
IMPORTED = re.compile(rb"^[ \t]*(?:from[ \t]+([\w.]+)[ \t]+import|import)[ \t]+([^\n#;]*)", re.MULTILINE)


def path_readers(sources, data, libraries=()):
    """[(top-level package, code file, line)] of the packages whose files,
    shipped as data (`data`: paths below lib/) or as libraries loaded by a
    path (`libraries`), a module opens by a path made from a module's place
    (its own, another's, or importlib.resources' made a string), which a
    single file can serve only from a real directory; `sources`: {code
    file ("pkg/mod.py"): source}. Code that reads its data through
    importlib.resources or its loader's get_data makes no such path."""
    modules = {name.split("/")[0][:-3] if name.endswith(".py") and "/" not in name else name.split("/")[0]
               for name in sources}
    # C headers, stubs, libraries: read by compilers and loaders, not by the package.
    shipped = PathData([path for path in data if "/" in path and not is_code(path.rpartition("/")[2])]
                       + [path for path in libraries if "/" in path])
    tops = shipped.tops()
    known, dotted = {}, {}  # module -> its directory; code file -> module
    for code in sources:
        module = code[:-3].replace("/", ".")
        if module.endswith(".__init__"):
            module = module[:-len(".__init__")]
        known[module] = code.rpartition("/")[0]
        dotted[code] = module

    known_foreign = {}

    def foreign(code):
        if code not in known_foreign:
            known_foreign[code] = reads_another(code)
        return known_foreign[code]

    def reads_another(code):
        """Whether the module may read another package's files: it names the
        place (X.__file__) of a module it imports from another package with
        files, or asks importlib.resources for files."""
        text = sources[code]
        if b"resources" in text and RESOURCE_CALL.search(text):
            return True
        if b".__file__" not in text and b".__path__" not in text:
            return False
        named = set(FOREIGN_PLACE.findall(text))
        own = code.split("/")[0].encode()
        for source, names in IMPORTED.findall(text):
            for item in names.replace(b"(", b" ").replace(b")", b" ").split(b","):
                item = item.split()
                module = source or (item[0] if item else b".")
                top = module.split(b".")[0]
                if top in tops_words and top != own:
                    # `import a.b` binds a; `import a.b as c` and `from a import b as c` bind c
                    if (item[-1] if source or len(item) == 3 else top) in named:
                        return True
        return False

    def candidate(code):
        if code.split("/")[0] in tops:
            return any(word in sources[code] for word in PLACE_WORDS) or foreign(code)
        return foreign(code)

    def needed(code):
        # Once a package is named, its other modules are read only for
        # what they may read of another package's.
        return code.split("/")[0] not in found or foreign(code)

    tops_words = {top.encode() for top in tops}

    # A tree is parsed again in a later round rather than kept: the trees of
    # a scipy-class application's modules together weigh some 20 MiB.
    unparsed, found, exports, aliases = set(), {}, {}, {}
    pending = sorted(code for code in sources if candidate(code))
    for _ in range(ROUNDS):
        changed = []
        for code in pending:
            if not needed(code) or code in unparsed:
                continue
            try:
                tree = ast.parse(sources[code], code)
            except (SyntaxError, ValueError):
                unparsed.add(code)
                continue
            is_package = code.endswith("/__init__.py")
            if code not in aliases:
                module = dotted[code]
                aliases[code] = module_aliases(tree, module if is_package else module.rpartition(".")[0])
            hits, names = reads_beside(tree, shipped, code.split("/")[0], modules, dotted[code],
                                       code.rpartition("/")[0], known, exports, is_package, aliases[code])
            for place, line in hits.items():
                top = place.split("/")[0]
                if top in tops and (top not in found or (code, line) < found[top]):
                    found[top] = (code, line)
            if names and names != exports.get(dotted[code]):
                exports[dotted[code]] = names
                changed.append(dotted[code])
        if not changed:
            break
        # The modules that import from what changed, judged again.
        words = {module.rpartition(".")[2].encode(): {name.encode() for name in exports[module]} for module in changed}
        pending = [code for code in sorted(sources) if needed(code) and imports_from(sources[code], words)]
    return sorted((top, code, line) for top, (code, line) in found.items())


def imports_from(text, wanted):
    """Whether the source `text` imports one of the names `wanted` ({the
    last part of a module's name: names}) from its module, or that module
    itself, by the import statements' text."""
    if not any(last in text and any(name in text for name in names) for last, names in wanted.items()):
        return False
    for source, names in IMPORTED.findall(text):
        for item in names.replace(b"(", b" ").replace(b")", b" ").split(b","):
            item = item.split()
            if not item:
                continue
            if source:
                last = source.rpartition(b".")[2]
                if item[0] in wanted.get(last, ()) or item[0] in wanted and any(
                        name in text for name in wanted[item[0]]):
                    return True
            elif item[0].rpartition(b".")[2] in wanted and any(
                    name in text for name in wanted[item[0].rpartition(b".")[2]]):
                return True
    return False


def loaded_by_path(plan):
    """The paths below lib/ of the files of packages named as extension
    modules (a .so among them) that no import can load: no PyInit_ function
    of their name. Plain libraries, which a package loads by a path
    (PyCryptodome's Crypto/Cipher/_raw_aes.abi3.so, soundfile's
    _soundfile_data/libsndfile_x86_64.so)."""
    found = []
    for key, source in sorted(plan.extensions.items()):
        parts = key.split("/")
        if len(parts) < 2:
            continue
        name = parts[-1].split(".")[0]
        if name == "__init__":
            name = parts[-2]
        strings = dynamic_strings(source)
        if strings is not None and b"\0PyInit_" + name.encode("utf-8", "surrogateescape") + b"\0" not in strings:
            found.append(key)
    return found


def dynamic_strings(path):
    """The dynamic string table of the 64-bit little-endian ELF file at
    `path` (the names of the symbols it exports are there), read by itself;
    None for any other file."""
    def number(data, at, size):
        return int.from_bytes(data[at:at + size], "little")

    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:6] != b"\x7fELF\2\1":
                return None
            size, count = number(head, 0x36, 2), number(head, 0x38, 2)
            f.seek(number(head, 0x20, 8))
            table = f.read(size * count)
            loads, dynamic = [], b""
            for at in range(0, len(table) - size + 1, size):
                kind = number(table, at, 4)
                if kind == 1:  # PT_LOAD: (address, offset, size in the file)
                    loads.append((number(table, at + 16, 8), number(table, at + 8, 8), number(table, at + 32, 8)))
                elif kind == 2:  # PT_DYNAMIC
                    f.seek(number(table, at + 8, 8))
                    dynamic = f.read(number(table, at + 32, 8))
            tags = {}
            for at in range(0, len(dynamic) - 15, 16):
                tag = number(dynamic, at, 8)
                if tag == 0:
                    break
                tags.setdefault(tag, number(dynamic, at + 8, 8))
            address, length = tags.get(5), tags.get(10)  # DT_STRTAB, DT_STRSZ
            start = next((offset + address - base for base, offset, span in loads
                          if address is not None and base <= address < base + span), None)
            if start is None or length is None:
                return None
            f.seek(start)
            return f.read(length)
    except OSError:
        return None


def warn_path_readers(plan, libraries):
    """The packages whose files are read by a path beside their modules,
    which the single file writes to a directory of its own when they are
    imported: one warning for each, with the first place that reads so."""
    sources = {}
    for key, (code, text) in plan.sources.items():
        sources[code] = text
    # An extension module compiled from Python (mypyc's, black's blib2to3)
    # keeps its source beside it: what that source reads, the module does.
    for below, path in sorted(plan.extensions.items()):
        directory, _, file_name = below.rpartition("/")
        source = os.path.join(os.path.dirname(path), file_name.split(".")[0] + ".py")
        code = (directory + "/" if directory else "") + file_name.split(".")[0] + ".py"
        if code not in sources and os.path.isfile(source):
            try:
                with open(source, "rb") as f:
                    sources[code] = f.read()
            except OSError:
                pass
    owners = plan.owners_of
    readers = path_readers(sources, plan.data, libraries)
    for top, code, line in readers:
        owner = owners.get(top, (None,))[0]
        warn("%s%s: its files are read by a path beside its modules (%s, line %d): the single file writes them to "
             "a private temporary directory when %s is first imported" % (
                 top, " (distribution %s)" % owner if owner and owner != top else "", code, line, top))
    return [top for top, _, _ in readers]


def build(folder: str, name: str, compressor: Optional["Compressor"] = None) -> str:
    """Makes the single file from the finished `folder` (launcher `name`),
    inside it, compressed with `compressor` where given, and gives its path."""
    entries, modes = entries_of(folder)
    path = os.path.join(folder, "." + name + ".single")
    try:
        with open(os.path.join(folder, name), "rb") as launcher:
            write(path, launcher, entries, modes, compressor)
    finally:
        for entry in entries.values():
            if isinstance(entry, MemberEntry):
                entry.archive.close()
    return path


def with_directories(entries):
    """`entries` and an entry for each directory they are in: zipimport
    knows a namespace package only by its directory's entry."""
    found = dict(entries)
    for name in entries:
        parts = name.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            found.setdefault("/".join(parts[:depth]) + "/", b"")
    return found


class Entry(zipfile.ZipInfo):
    """An entry whose name may hold bytes that are no UTF-8 (a file name
    the system gave as it is, which Python keeps as surrogate escapes):
    stored as those bytes, without the flag that says UTF-8, as a zip of
    such a file names it. zipimport, and so the index, read it in code
    page 437; the file's __startup_renamed__ names it at start as the
    folder's file system does (renamed_module)."""
    __slots__ = ()

    def _encodeFilenameFlags(self):
        try:
            return super()._encodeFilenameFlags()
        except UnicodeEncodeError:
            return self.filename.encode("utf-8", "surrogateescape"), self.flag_bits & ~UTF8_NAME


class Compressor:
    """Compresses entries with the helper built beside the single file's
    launcher (tools/compress.cpp): the packager runs the standard library
    only, which has no Zstandard before Python 3.14."""

    def __init__(self, helper):
        self.helper = helper

    def __call__(self, name, data):
        try:
            done = subprocess.run([self.helper, str(COMPRESS_LEVEL)], input=data, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        except OSError as failure:
            raise SingleFileError("cannot run %s: %s" % (self.helper, failure.strerror))
        if done.returncode != 0:
            why = done.stderr.decode("utf-8", "replace").strip().splitlines()
            raise SingleFileError("compressing %s: %s" % (name, why[-1] if why else "%s failed with status %d"
                                                          % (self.helper, done.returncode)))
        return done.stdout


def entry_bytes(entry):
    """The whole of an entry (bytes, FileEntry, MemberEntry)."""
    if isinstance(entry, bytes):
        return entry
    with entry.open() as f:
        return f.read()


# The name of a shared library or an extension module: libfoo.so, libfoo.so.1.2.
LIBRARY_NAME = re.compile(r"\.so(\.\d+)*$")


def read_by_launcher(name, entry):
    """Whether the launcher reads the entry itself: a compiled module, or an
    ELF file named as a library (an extension module, a shared library). An
    ELF program among a package's data is data: zipfile reads it
    (importlib.resources' as_file), which knows no Zstandard."""
    if name.endswith(".pyc"):
        return True
    if not LIBRARY_NAME.search(name):
        return False
    if isinstance(entry, bytes):
        return entry[:4] == ELF_MAGIC
    if isinstance(entry, FileEntry):
        with entry.open() as f:
            return f.read(4) == ELF_MAGIC
    return False


def frames(names, entries, compressor):
    """(name, (frame, CRC-32, size) or None) for each of `names`, in their
    order: the entries the launcher reads, compressed where that makes them
    smaller, a few at a time in parallel, the rest None. Only those few are
    held at once."""

    def compress(name):
        entry = entries[name]
        if name.endswith("/") or not read_by_launcher(name, entry):
            return None
        data = entry_bytes(entry)
        frame = compressor(name, data) if data else b""
        if not data or len(frame) >= len(data):
            return None
        return frame, zlib.crc32(data), len(data)
    workers = max(1, min(4, os.cpu_count() or 1))
    pending = collections.deque()
    with ThreadPoolExecutor(workers) as pool:
        for name in names:
            pending.append((name, pool.submit(compress, name)))
            if len(pending) > 2 * workers:
                done, job = pending.popleft()
                yield done, job.result()
        while pending:
            done, job = pending.popleft()
            yield done, job.result()


def write_frame(archive, f, info, frame, crc, size):
    """Writes the Zstandard frame of an entry as `info`: zipfile writes no
    method it cannot compress with, so the frame is written as a stored
    entry's data, and its local header and record then name the method, the
    CRC-32 and the size of what the frame holds."""
    archive.writestr(info, frame)  # the record it keeps for the central directory is `info`
    end = f.tell()
    # The version of the format that names Zstandard, and the method.
    info.extract_version = max(info.extract_version, ZSTD_VERSION)
    f.seek(info.header_offset + 4)
    f.write(bytes([info.extract_version]))
    f.seek(info.header_offset + 8)
    f.write(ZSTD.to_bytes(2, "little"))
    f.seek(info.header_offset + 14)
    f.write(crc.to_bytes(4, "little") + len(frame).to_bytes(4, "little") + size.to_bytes(4, "little"))
    f.seek(end)
    info.compress_type, info.CRC, info.file_size = ZSTD, crc, size


def umask():
    """The process's umask, which only setting one tells."""
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write(path, launcher, entries, modes=None, compressor=None):
    """Writes the file at `path`: the launcher (its bytes, or a file to copy
    from in pieces), the archive of `entries`
    (with their permission bits, `modes`, where given) and of the
    directories they are in, and the index that the launcher reads; with a
    `compressor`, compressed (ZSTD). The file is an executable as the
    folder's launcher is, readable and runnable by whom the umask lets."""
    entries = with_directories(entries)
    renamed = {name: stored_name(name) for name in entries if has_surrogates(name)}
    if renamed:
        entries[RENAMED_MODULE + ".pyc"] = renamed_module(renamed)
    modes = modes or {}
    names = sorted(entries)
    compressed = frames(names, entries, compressor) if compressor else ((name, None) for name in names)
    # Data deflated only where zipimport and zipfile can inflate it.
    inflates = compressor is not None and reads_deflated(entries)
    with open(path, "wb") as f:
        if isinstance(launcher, bytes):
            f.write(launcher)
        else:
            shutil.copyfileobj(launcher, f, COPY_PIECE)
        with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED) as archive:
            for name, frame in compressed:
                info = Entry(name, FIXED_DATE)
                info.create_system = 3
                mode = 0o40755 if name.endswith("/") else 0o100000 | modes.get(name, 0o644)
                info.external_attr = mode << 16
                if frame is not None:
                    write_frame(archive, f, info, *frame)
                    continue
                if name.startswith(DEFLATED) or (inflates and not name.endswith("/")
                                                 and not read_by_launcher(name, entries[name])):
                    info.compress_type = zipfile.ZIP_DEFLATED
                    info._compresslevel = 9
                write_entry(archive, info, entries[name])
    with open(path, "rb") as f:
        length = f.seek(0, os.SEEK_END)
        f.seek(max(length - END_RECORD_SIZE, 0))
        directory, size = end_record(f.read(), length)
        if directory is None:
            raise SingleFileError("the application is too large for a single file (%d entries, %d bytes); package "
                                  "it as a folder" % (len(entries), length))
        f.seek(directory)
        data = f.read()  # the central directory and the end record
    index = make_index(path)
    tail = data[:size]
    trailer = (TRAILER_MAGIC + len(index).to_bytes(8, "little")
               + zlib.crc32(index + tail).to_bytes(4, "little") + TRAILER_FORMAT.to_bytes(4, "little"))
    moved = directory + len(index) + len(trailer)
    if moved > 0xFFFFFFFF - size - END_RECORD_SIZE:
        raise SingleFileError("the application is too large for a single file (%d bytes); package it as a folder"
                              % length)
    end = bytearray(data[size:])
    end[16:20] = moved.to_bytes(4, "little")
    with open(path, "r+b") as f:
        f.seek(directory)
        f.truncate()
        f.write(index + trailer + tail + bytes(end))
    os.chmod(path, 0o755 & ~umask())


def reads_deflated(entries):
    """Whether the file's interpreter inflates deflated entries: zlib is
    built into it, or ships among the entries as an extension module."""
    if "zlib" in sys.builtin_module_names:
        return True
    return any(name.startswith("zlib.") and name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
               for name in entries)


def end_record(end, file_size):
    """The central directory's offset and size from the file's last 22
    bytes, as the launcher reads them, or (None, None) for an end record it
    would refuse."""
    if len(end) != END_RECORD_SIZE or end[:4] != END_RECORD_SIGNATURE or end[20:22] != b"\0\0":
        return None, None
    size = int.from_bytes(end[12:16], "little")
    offset = int.from_bytes(end[16:20], "little")
    if 0xFFFFFFFF in (size, offset) or end[8:10] == b"\xff\xff" or offset + size + END_RECORD_SIZE != file_size:
        return None, None
    return offset, size


def make_index(path):
    """The archive's directory as zipimport reads it, as the folder's index
    holds it (templates/archive.py), its numbers little-endian as the
    launcher reads them."""
    records = read_directory(path)
    names = tuple(records)
    if any(len(records[name]) != ZIP_RECORD_FIELDS + 1 for name in names):
        raise SingleFileError("this interpreter's zipimport keeps records of another shape; package as a folder")
    numbers = b"".join(number.to_bytes(8, "little") for name in names for number in records[name][1:])
    return marshal.dumps((archive_template.INDEX_FORMAT, "little", 0, b"", names, numbers))


def stored_name(name):
    """The name by which zipimport knows an entry stored by bytes that are
    no UTF-8: those bytes in code page 437."""
    return name.encode("utf-8", "surrogateescape").decode("cp437")


def renamed_module(renamed):
    """The compiled module that names the entries `renamed` ({name as the
    file system gives it: name as zipimport reads it}) as the folder's file
    system does, in the directory the launcher gives zipimport: the index
    holds zipimport's names, which its loading needs no codec for
    (surrogate escapes would, before the interpreter has one)."""
    key = Destination(LIB, RENAMED_MODULE + ".pyc")
    source = templates.render("renamed.py", RENAMED=dict(sorted(renamed.items())))
    return compiler.compile_all({key: (RENAMED_MODULE + ".py", source)})[key]


def has_surrogates(name):
    """Whether `name` holds surrogates (bytes that were not UTF-8), which UTF-8 cannot encode."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def is_single_file(path: str) -> bool:
    """Whether `path` is a single file this packager wrote: its end is the
    end record and the trailer of one."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            if size < END_RECORD_SIZE + TRAILER_SIZE:
                return False
            f.seek(size - END_RECORD_SIZE)
            end = f.read()
            offset, _ = end_record(end, size)
            if offset is None or offset < TRAILER_SIZE:
                return False
            f.seek(offset - TRAILER_SIZE)
            return f.read(len(TRAILER_MAGIC)) == TRAILER_MAGIC
    except OSError:
        return False
