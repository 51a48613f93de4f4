"""What code asks for by name rather than by an import statement: the names
given to importlib.import_module, __import__, find_spec and
pkgutil.resolve_name, the imports made with a name computed at run time, the
listing of a package's own directory, the dotted names a package keeps of its
own modules, and the module names an extension module carries in its strings.

Bytecode is read through dis.get_instructions and judged by instruction
names and argument values only, which read the same on every version from
3.8 on (3.11's PRECALL and PUSH_NULL, 3.12's LOAD_ATTR for methods, 3.13's
FORMAT_SIMPLE are all seen through)."""

import dis
import importlib.util
import re

# Calls that import the module named by their first argument.
IMPORTING = frozenset(("import_module", "__import__"))
# Calls that only find or resolve a module by name: a literal name is followed,
# a computed one is ordinary import-system work (finders of one's own).
FINDING = frozenset(("find_spec", "resolve_name", "find_loader", "get_loader"))
# Calls that list modules or files of a directory.
LISTING = frozenset(("iter_modules", "walk_packages", "listdir", "scandir", "glob", "iglob", "rglob", "walk",
                     "iterdir"))
CALLED = IMPORTING | FINDING | LISTING
# Names that show a code object can hold one of these calls, or reads a
# package's directory: only such code objects are decoded.
INTERESTING = CALLED | {"__path__"}
# A module that names itself this way imports relative to its own package.
SELF_NAMES = frozenset(("__name__", "__package__", "__spec__"))
# pkgutil's and setuptools' ways of sharing a package's name among several
# directories read __path__ without listing it.
NAMESPACE_IDIOMS = frozenset(("extend_path", "declare_namespace"))

LOADS = frozenset(("LOAD_NAME", "LOAD_GLOBAL", "LOAD_ATTR", "LOAD_METHOD", "LOAD_FAST", "LOAD_DEREF",
                   "LOAD_FAST_CHECK", "LOAD_FAST_LOAD_FAST", "LOAD_CLOSURE"))
BUILDING = frozenset(("BINARY_ADD", "BINARY_OP", "BINARY_MODULO", "FORMAT_VALUE", "FORMAT_SIMPLE",
                      "FORMAT_WITH_SPEC", "CONVERT_VALUE", "BUILD_STRING"))
SKIPPED = frozenset(("PUSH_NULL", "EXTENDED_ARG", "CACHE", "NOP"))

DOTTED = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)+\.?$")
NAME_PART = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# Names that only import_module can import (mypyc's shared module starts
# with its hash) are still names of modules.
BINARY_PART = re.compile(r"^[A-Za-z0-9_]+$")


def code_objects(co):
    yield co
    for const in co.co_consts:
        if hasattr(const, "co_code"):
            yield from code_objects(const)


def resolve(name, package):
    """The absolute name of `name` (relative when it starts with dots) from
    within `package`; None when it climbs out of it."""
    if not name.startswith("."):
        return name
    try:
        return importlib.util.resolve_name(name, package)
    except (ImportError, ValueError):
        return None


def _name_before(instructions, index):
    """The dotted name loaded by the chain of loads that ends at `index`
    (e.g. pygments.lexers for LOAD_GLOBAL pygments, LOAD_ATTR lexers)."""
    parts = []
    while index >= 0 and instructions[index].opname in LOADS:
        argval = instructions[index].argval
        if not isinstance(argval, str):
            return None
        parts.append(argval)
        if instructions[index].opname not in ("LOAD_ATTR", "LOAD_METHOD"):
            return ".".join(reversed(parts))
        index -= 1
    return None


class Findings:
    """What one module's code asks for beyond its import statements."""

    def __init__(self):
        self.imports = []   # (absolute name, line, call) of literal names
        self.packages = []  # (package, line, why) to ship whole
        self.own = []       # (line, why): its own package is drawn from by a computed name
        self.lists = False  # it lists a directory (its own, or one it imports from by computed names)


def scan_code(co, module, is_package):
    """The Findings of the module `module` whose top-level code is `co`."""
    findings = Findings()
    package = module if is_package else module.rpartition(".")[0]
    for code in code_objects(co):
        if not INTERESTING & set(code.co_names):
            continue
        instructions = [i for i in dis.get_instructions(code) if i.opname not in SKIPPED]
        line = code.co_firstlineno
        uses_file = "__file__" in code.co_names
        for index, ins in enumerate(instructions):
            if ins.starts_line and not isinstance(ins.starts_line, bool):
                line = ins.starts_line
            elif getattr(ins, "line_number", None):
                line = ins.line_number
            if ins.opname not in LOADS or not isinstance(ins.argval, str):
                continue
            what = ins.argval
            if what == "__path__":
                if NAMESPACE_IDIOMS & set(code.co_names):
                    continue
                if ins.opname in ("LOAD_NAME", "LOAD_GLOBAL") and is_package:
                    findings.own.append((line, "reads its own __path__"))
                elif ins.opname == "LOAD_ATTR":
                    owner = _name_before(instructions, index - 1)
                    if owner:
                        findings.packages.append((owner, line, "reads %s.__path__" % owner))
                continue
            if what not in CALLED:
                continue
            if what in LISTING:
                findings.lists = True
                if uses_file or what in ("iter_modules", "walk_packages") and "__path__" in code.co_names:
                    findings.own.append((line, "lists its own directory with %s" % what))
                continue
            argument = instructions[index + 1] if index + 1 < len(instructions) else None
            if argument is None or argument.opname.startswith(("CALL", "PRECALL")):
                continue  # no argument: not a call of ours
            after = [i.opname for i in instructions[index + 2:index + 4]]
            if argument.opname == "LOAD_CONST" and isinstance(argument.argval, str):
                text = argument.argval
                computed = bool(after) and (after[0] in BUILDING or after[0] in LOADS and len(after) > 1
                                            and after[1] in BUILDING)
                if computed or text.endswith(".") or "%" in text or "{" in text:
                    if what in IMPORTING:
                        prefix = re.split(r"[%{]", text)[0].rpartition(".")[0]
                        prefix = resolve(prefix, package) if prefix.strip(".") else None
                        if prefix:
                            findings.packages.append((prefix, line, "%s of a name that starts %s." % (what, prefix)))
                        elif is_package or SELF_NAMES & set(code.co_names):
                            findings.own.append((line, "%s of a computed name" % what))
                    continue
                name = resolve(text, package)
                if name and all(NAME_PART.match(part) for part in name.split(".")):
                    findings.imports.append((name, line, what))
            elif what in IMPORTING and (is_package or SELF_NAMES & set(code.co_names)):
                # A package's own code imports by a computed name from the
                # package; a plain module of it, when it names itself.
                findings.own.append((line, "%s of a computed name" % what))
    return findings


# A name relative to the package that keeps it, as lazy-export tables
# write them ("._path.local:LocalPath").
RELATIVE = re.compile(r"^\.+[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*(:[A-Za-z_][\w.]*)?$")


def own_dotted_names(co, top, package=None):
    """Dotted names, below the top-level package `top`, kept as string
    constants in the code: a package that writes its own modules' names down
    imports them by those names somewhere. A name ending in a dot is the
    prefix of such names. With `package`, names relative to it
    ("._path.local", "._path.local:LocalPath") count too, made absolute."""
    found = set()
    start = top + "."

    def consider(item):
        if not isinstance(item, str) or len(item) >= 200:
            return
        if item.startswith(start) and DOTTED.match(item):
            found.add(item)
        elif package and item.startswith(".") and RELATIVE.match(item):
            name = resolve(item.partition(":")[0], package)
            if name and name.startswith(start):
                found.add(name)

    for code in code_objects(co):
        for const in code.co_consts:
            if isinstance(const, tuple):
                for item in const:
                    consider(item)
            else:
                consider(const)
    return found


# Runs of name characters and dots in a binary: C strings are NUL-ended, but
# Rust and others keep them back to back, so a run may hold several names.
BINARY_TOKEN = re.compile(rb"[A-Za-z0-9_][A-Za-z0-9_.]{0,200}")


def binary_names(path):
    """The distinct identifier-like tokens of a binary file, as text."""
    with open(path, "rb") as f:
        data = f.read()
    tokens = set(BINARY_TOKEN.findall(data))
    return {token.decode("ascii").strip(".") for token in tokens}
