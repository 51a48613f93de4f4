"""The single file: a folder the packager has written, made into one
executable that runs without writing anything to disk. The single-file
launcher, then one zip archive of everything below the folder's lib/ (its
library.zip's entries and lib/start-up's at the archive's top), then the
archive's index, read by the launcher before the interpreter starts:

    [launcher] [entries] [index] [trailer] [central directory] [end record]

The archive's offsets count from the file's first byte, so zipfile and
zipimport read it as a zip with leading data. The trailer (32 bytes: a
magic text, the index's size, the CRC-32 of the index and the central
directory together, the format's number) lets the launcher find and check
the index; the end record has no comment and is the file's last 22 bytes,
so that a file cut short or appended to is refused."""

import ast
import fnmatch
import importlib
import importlib.util
import marshal
import os
import sys
import zipfile
import zipimport
import zlib

from packager import templates
from packager.errors import PackagingError, warn

TRAILER_MAGIC = b"pylauncher-index"
TRAILER_FORMAT = 1
TRAILER_SIZE = 32
END_RECORD_SIZE = 22
END_RECORD_SIGNATURE = b"PK\5\6"

# Entries carry this date, so that equal input gives equal bytes.
FIXED_DATE = (1980, 1, 1, 0, 0, 0)
# The folder's parts whose entries go to the archive's top.
TOP_LEVEL = ("library.zip", "start-up")
LIBRARIES = "shared-libraries/"
LOADERS_MODULE = "__startup_onefile__"
# Never read by the application: deflated, where everything read is stored.
DEFLATED = ("shared-libraries/licenses/",)


def entries_of(folder):
    """{archive entry name: bytes} of everything below the folder's lib/:
    its archive's entries and lib/start-up's at the top."""
    lib = os.path.join(folder, "lib")
    found = {}

    def add(name, data):
        if name in found:
            raise PackagingError("the single file would hold %s twice" % name)
        found[name] = data

    archive = os.path.join(lib, "library.zip")
    if os.path.isfile(archive):
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                add(info.filename, z.read(info))
    for directory, dirs, names in os.walk(lib):
        dirs.sort()
        relative = os.path.relpath(directory, lib).replace(os.sep, "/")
        relative = "" if relative == "." else relative + "/"
        for name in sorted(names):
            entry = relative + name
            if entry in ("library.zip", "library.zip" + templates.archive().INDEX_SUFFIX):
                continue
            with open(os.path.join(directory, name), "rb") as f:
                add(entry_name(entry), f.read())
    return found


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


def loaders_source(plan, bundle):
    """The source of the module that loads the file's extension modules and
    libraries from memory, with what it needs to know of them: {ELF entry:
    the shipped libraries it needs itself}, the cycles among them, {a name a
    shipped library is known or asked for by (file name, SONAME): its
    entry}, the data the libraries read by a path of their own, and the
    standard library's extension modules."""
    from packager import libraries
    from packager.analysis import interpreter

    def entry_of(shown):
        return entry_name(shown[len("lib/"):]) if shown.startswith("lib/") else None

    infos, names = {}, {}
    for name, library in sorted(bundle.libraries.items()):
        entry = LIBRARIES + name
        infos[entry] = libraries.read(library.source)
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
    for shown, wanted in libraries.memory_needs(bundle).items():
        found = tuple(entry_of(target) for target in wanted if entry_of(target) in infos)
        if found and entry_of(shown) in infos:
            needs[entry_of(shown)] = found
    groups = {}
    for members in libraries.cycles(needs):
        for member in members:
            groups[member] = members
    data = {}
    for variable, directory in sorted(bundle.environment.items()):
        owner = names.get(bundle.environment_owner.get(variable, ""))
        if owner is not None:
            data.setdefault(owner, []).append((variable, directory.rstrip("/") + "/"))
    standard = tuple(sorted(entry_name(key) for key, source in plan.extensions.items()
                            if interpreter.is_stdlib_file(source)))
    warn_path_readers(plan)
    return templates.render("onefile.py", NEEDS=needs, GROUPS=groups, PLACEHOLDER=libraries.CYCLE_PLACEHOLDER,
                            NAMES=names, DATA={key: tuple(value) for key, value in data.items()},
                            THIRD_PARTY_ONLY=tuple(sorted(bundle.third_party_only)), STANDARD=standard)


# ---------------------------------------------------------------- data read by a path

# What names a module's own place on disk: its __file__ (or another
# module's), its package's __path__, its spec's origin.
PLACE_NAMES = frozenset(("__file__", "__path__"))
# Calls that read, list or test files by the path they are given, or, as a
# method, by the path they are called on.
READERS = frozenset(("open", "listdir", "scandir", "walk", "glob", "iglob", "rglob", "iterdir", "read_text",
                     "read_bytes", "exists", "isfile", "isdir", "getsize", "loadtxt", "genfromtxt", "fromfile",
                     "CDLL", "LoadLibrary", "PyDLL"))
IMPORT_ERRORS = frozenset(("ImportError", "ModuleNotFoundError"))


class Unknown(Exception):
    """A condition that cannot be judged at packaging time."""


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
        from packager.analysis import interpreter
        try:
            spec = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            spec = None
        known[name] = spec is not None and interpreter.is_stdlib_file(spec.origin if spec.has_location else None)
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


def reads_beside(tree, is_data, package, modules, name="<module>"):
    """The line of the first place where the module `tree` makes a path from
    its own place (__file__ and the like, or a name given such a path) and
    reads a file by it, or joins it with names that `is_data` (a tuple of
    names -> bool) takes for a path to data the package ships; None where
    it does not.
    A name is followed within its scope, and into functions that do not
    bind it themselves."""
    constants = module_constants(tree)
    constants.setdefault("__name__", name)  # a module of a package: never "__main__"
    nodes = list(live_nodes(tree, package, modules, constants))
    scope_of = {id(node): scope for node, scope in nodes}
    bound, tainted = {}, {}
    for node, scope in nodes:
        bound.setdefault(id(scope), set()).update(bound_names(node))
    attributes = {"__file__"}
    module = id(tree)

    def from_place(expression, scope):
        for sub in ast.walk(expression):
            if isinstance(sub, ast.Name):
                if sub.id in PLACE_NAMES or sub.id in tainted.get(id(scope), ()) or (
                        sub.id not in bound.get(id(scope), ()) and sub.id in tainted.get(module, ())):
                    return True
            elif isinstance(sub, ast.Attribute):
                if sub.attr in attributes and not (isinstance(sub.value, ast.Name) and standard_module(sub.value.id)):
                    return True
                if sub.attr == "origin" and isinstance(sub.value, ast.Name) and sub.value.id == "__spec__":
                    return True
        return False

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
        order they stand: the path they make below the module's place."""
        constants = sorted((sub.lineno, sub.col_offset, sub.value) for sub in ast.walk(expression)
                           if isinstance(sub, ast.Constant) and isinstance(sub.value, str))
        parts = []
        for _, _, value in constants:
            parts += [part for part in value.replace("\\", "/").split("/") if part not in ("", ".", "..")]
        return tuple(parts[:8])

    def names_data(expression):
        parts = path_parts(expression)
        return bool(parts) and is_data(parts)

    judged = {}

    def elsewhere(expression):
        """Joined with names of which none is the package's data: a path to
        something else (its C headers, a directory of another program's)."""
        if id(expression) not in judged:
            parts = path_parts(expression)
            judged[id(expression)] = bool(parts) and not is_data(parts)
        return judged[id(expression)]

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
                if isinstance(target, ast.Name) and not isinstance(node, ast.AugAssign):
                    sites.append((scope, target.id, None, node.value, scope))
                elif isinstance(target, ast.Attribute):
                    sites.append((scope, None, target.attr, node.value, scope))
        elif isinstance(node, ast.Return) and isinstance(scope, (ast.FunctionDef, ast.AsyncFunctionDef)):
            returns.setdefault(scope, []).append(node.value)
    good = {}  # (scope, name) -> the sites found to give such a path
    changed = True
    while changed:
        changed = False
        for index, (where, name, attribute, value, scope) in enumerate(sites):
            if index in good.get((id(where), name), ()) or attribute in attributes:
                continue
            if from_place(value, scope) and not elsewhere(value):
                changed = True
                if attribute is not None:
                    attributes.add(attribute)
                    continue
                found = good.setdefault((id(where), name), set())
                found.add(index)
                if len(found) == bindings.get((id(where), name)):
                    tainted.setdefault(id(where), set()).add(name)
        for function, values in returns.items():
            parent = scope_of[id(function)]
            if function.name in tainted.get(id(parent), ()) or (id(parent), function.name) in bindings:
                continue
            if all(value is not None and from_place(value, function) and not elsewhere(value) for value in values):
                tainted.setdefault(id(parent), set()).add(function.name)
                changed = True

    for node, scope in nodes:
        if isinstance(node, ast.Call):
            function = node.func
            called = function.attr if isinstance(function, ast.Attribute) else getattr(function, "id", None)
            arguments = list(node.args) + [keyword.value for keyword in node.keywords]
            read = arguments + ([function.value] if isinstance(function, ast.Attribute) else [])
            if called in READERS and any(from_place(path, scope) and not elsewhere(path) for path in read):
                return node.lineno
        if isinstance(node, (ast.Call, ast.BinOp, ast.JoinedStr)) and from_place(node, scope) and names_data(node):
            return node.lineno
    return None


def path_readers(sources, data):
    """[(top-level package, code file, line)] of the packages that ship data
    files (`data`: paths below lib/) and open them by a path made from
    their modules' own place, which a single file cannot serve; `sources`:
    {code file ("pkg/mod.py"): source}. Code that reads its data through
    importlib.resources or its loader's get_data makes no such path."""
    from packager.analysis.layout import is_code
    modules = {name.split("/")[0][:-3] if name.endswith(".py") and "/" not in name else name.split("/")[0]
               for name in sources}
    below = {}  # directory -> the paths of data below it, and every start of them
    for path in data:
        parts = path.split("/")
        if len(parts) < 2 or is_code(parts[-1]):
            continue  # C headers, stubs, libraries: read by compilers and loaders, not by the package
        for split in range(1, len(parts)):
            found = below.setdefault("/".join(parts[:split]), set())
            found.update(tuple(parts[split:end]) for end in range(split + 1, len(parts) + 1))

    def is_data_beside(code):
        places = []
        directory = code.rpartition("/")[0]
        while directory:
            places.append(below.get(directory, ()))
            directory = directory.rpartition("/")[0]

        def is_data(parts):
            if any(parts in known for known in places):
                return True
            if not any(char in part for part in parts for char in "*?["):
                return False
            return any(len(known) == len(parts) and all(fnmatch.fnmatchcase(name, pattern) for name, pattern in
                                                        zip(known, parts)) for found in places for known in found)
        return is_data

    readers = []
    for top in sorted({path.split("/")[0] for path in below}):
        for code in sorted(name for name in sources if name.split("/")[0] == top):
            text = sources[code]
            if not any(word.encode() in text for word in ("__file__", "__path__", "__spec__")):
                continue
            try:
                tree = ast.parse(text, code)
            except (SyntaxError, ValueError):
                continue
            module = code[:-3].replace("/", ".")
            line = reads_beside(tree, is_data_beside(code), top, modules,
                                module[:-len(".__init__")] if module.endswith(".__init__") else module)
            if line is not None:
                readers.append((top, code, line))
                break
    return readers


def distributions_of(plan):
    """{top-level name: the distribution that installed it}, from the
    shipped distributions' RECORD files."""
    owners = {}
    for key, source in sorted(plan.metadata.items()):
        directory, _, file_name = key.rpartition("/")
        if file_name != "RECORD" or not directory.endswith(".dist-info"):
            continue
        name = directory[:-len(".dist-info")].split("-")[0]
        try:
            with open(source, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            top = line.split(",")[0].split("/")[0]
            if top and not top.endswith((".dist-info", ".data")) and top != "..":
                owners.setdefault(top[:-3] if top.endswith(".py") else top, name)
    return owners


def warn_path_readers(plan):
    """One warning for each package whose data files the single file ships
    but that opens them by a path beside its modules."""
    sources = {}
    for key, (code, text) in plan.sources.items():
        sources[code] = text
    owners = distributions_of(plan)
    for top, code, line in path_readers(sources, plan.data):
        owner = owners.get(top)
        warn("%s%s opens its data files by a path beside its modules (%s, line %d): the single file ships them but "
             "cannot serve that path; package it as a folder" % (
                 top, " (distribution %s)" % owner if owner and owner != top else "", code, line))


def build(folder, name):
    """Makes the single file from the finished `folder` (launcher `name`),
    inside it, and gives its path."""
    entries = entries_of(folder)
    with open(os.path.join(folder, name), "rb") as f:
        launcher_bytes = f.read()
    path = os.path.join(folder, "." + name + ".single")
    write(path, launcher_bytes, entries)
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


def write(path, launcher_bytes, entries):
    """Writes the file at `path`: the launcher, the archive of `entries`
    and of the directories they are in, and the index that the launcher
    reads."""
    entries = with_directories(entries)
    with open(path, "wb") as f:
        f.write(launcher_bytes)
        with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED) as archive:
            for name in sorted(entries):
                info = zipfile.ZipInfo(name, FIXED_DATE)
                info.create_system = 3
                mode = 0o40755 if name.endswith("/") else 0o755 if entries[name][:4] == b"\x7fELF" else 0o644
                info.external_attr = mode << 16
                if name.startswith(DEFLATED):
                    info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, entries[name])
    with open(path, "rb") as f:
        length = f.seek(0, os.SEEK_END)
        f.seek(max(length - END_RECORD_SIZE, 0))
        directory, size = end_record(f.read(), length)
        if directory is None:
            raise PackagingError("the application is too large for a single file (%d entries, %d bytes); package "
                                 "it as a folder" % (len(entries), length))
        f.seek(directory)
        data = f.read()  # the central directory and the end record
    index = make_index(path)
    tail = data[:size]
    trailer = (TRAILER_MAGIC + len(index).to_bytes(8, "little")
               + zlib.crc32(index + tail).to_bytes(4, "little") + TRAILER_FORMAT.to_bytes(4, "little"))
    moved = directory + len(index) + len(trailer)
    if moved > 0xFFFFFFFF - size - END_RECORD_SIZE:
        raise PackagingError("the application is too large for a single file (%d bytes); package it as a folder"
                             % length)
    end = bytearray(data[size:])
    end[16:20] = moved.to_bytes(4, "little")
    with open(path, "r+b") as f:
        f.seek(directory)
        f.truncate()
        f.write(index + trailer + tail + bytes(end))
    os.chmod(path, 0o755)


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
    records = zipimport._read_directory(path)
    names = tuple(records)
    if any(len(records[name]) != templates.archive().RECORD_FIELDS + 1 for name in names):
        raise PackagingError("this interpreter's zipimport keeps records of another shape; package as a folder")
    numbers = b"".join(number.to_bytes(8, "little") for name in names for number in records[name][1:])
    return marshal.dumps((templates.archive().INDEX_FORMAT, "little", 0, b"", names, numbers))


def is_single_file(path):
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
