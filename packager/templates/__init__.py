"""The __startup__ modules that run an application, and the modules shipped
beside them, made of the modules of this package. Each of those is a real
module: it imports alone, as packager.templates.NAME or run from its own
file, and imports what it takes from another of them by name, on lines
of its own at its top:

    if __package__:
        from .runtime import ROOTS, SEP
    else:  # run from its own file: the other templates are beside it
        from runtime import ROOTS, SEP

A shipped module joins one or several of them into one module, in the
order declared here (STARTUP_PARTS for __startup__); the imports of the
parts before it are dropped, the names being then the same module's. The
joiner checks each such import: it must name a part joined before it, and
names that part makes itself; an import of the parts of one layout alone
sits under `if ARCHIVE:`, and counts only where that is filled in true.
A name imported from internals.py brings along only the statements that
make it, put before the first part's code. A value filled in at
packaging time is a top-level assignment on one line marked FILLED."""

import ast
import os
import sys
import types
from typing import Dict

# Its modules run inside the packaged application, where the packager is not:
# they import only the standard library and each other, and what only some
# runs need inside the function that needs it, since every start pays for
# each import at the top.
MAY_IMPORT = ()

# The parts of __startup__, for each way in and whether the folder has an
# archive (or is a single file), in the order they are joined: only what
# that start runs, since every start reads all of its code.
# - runtime: naming the folder's modules; the constants every part shares;
# - find: finding a module as the import system would (a module entry, a
#   script in the archive);
# - archive: the archive's importer, and the finder of its modules; or
#   lazy_index: the stand-in for the finder of lib/'s index;
# - startup: what every start does before it enters the application;
# - entry_*: the way in, which hands `run` to the launcher.
STARTUP_PARTS = {
    ("script", False): ("runtime", "lazy_index", "startup", "entry_script"),
    ("script", True): ("runtime", "find", "archive", "startup", "entry_script"),
    ("module", False): ("runtime", "find", "lazy_index", "startup", "entry_module"),
    ("module", True): ("runtime", "find", "archive", "startup", "entry_module"),
    ("function", False): ("runtime", "lazy_index", "startup", "entry_function"),
    ("function", True): ("runtime", "archive", "startup", "entry_function"),
}
ENTRIES = ("script", "module", "function")

# The modules of this package that a __startup__ of ours imports, each only
# when it needs it, shipped beside it in lib/: module name there -> template.
# The launcher names what the interpreter imported to start itself, except
# on Windows.
COMPANIONS = {"__startup_children__": "multiprocessing_children"}
if sys.platform == "win32":
    COMPANIONS["__startup_names__"] = "startup_names"

FILLED = "# filled in at packaging time"
# The interpreter's internals, of which a module gets only what it imports.
INTERNALS = "internals"
HERE = os.path.dirname(os.path.abspath(__file__))
RUN_ALONE = "__package__"


class TemplateError(ValueError):
    """Templates that cannot be joined as they are declared: a fault of the
    packager's own, which its tests catch."""


def bound_names(statements):
    """The names that `statements`, at a module's top level, bind there:
    through its control flow, never inside a function or class."""
    names = set()
    pending = list(statements)
    while pending:
        node = pending.pop()
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update((alias.asname or alias.name).partition(".")[0] for alias in node.names)
        elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
            names.add(node.id)
        elif not isinstance(node, (ast.Lambda, ast.GeneratorExp, ast.ListComp, ast.SetComp, ast.DictComp)):
            pending.extend(ast.iter_child_nodes(node))  # those have scopes of their own
    return names


def used_names(node):
    """The names `node` reads that it does not bind itself (roughly: a
    function's own parameters and local imports are its own)."""
    loaded = {inner.id for inner in ast.walk(node) if isinstance(inner, ast.Name) and isinstance(inner.ctx, ast.Load)}
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
        own = bound_names(node.body) | {inner.arg for inner in ast.walk(node.args) if isinstance(inner, ast.arg)}
        loaded -= own
    return loaded


class Import:
    """One import of a part by another: `names` from `part`, counted only
    where the filled-in constant `guard` is true (None: always)."""

    def __init__(self, part, names, guard, line):
        self.part, self.names, self.guard, self.line = part, names, guard, line


class Part:
    """A template as the joiner reads it: its lines, the imports of other
    parts it makes (dropped when joined), its constants to fill in, and
    the names it makes itself."""

    def __init__(self, name):
        self.name = name
        self.path = os.path.join(HERE, name + ".py")
        try:
            with open(self.path, encoding="utf-8") as f:
                self.text = f.read()
        except OSError:
            raise TemplateError("no template %s" % name)
        self.lines = self.text.splitlines(True)
        self.tree = ast.parse(self.text, self.path)
        self.imports = []
        self.dropped = []  # (first line, last line) of each statement that imports parts
        self.filled = {}  # constant -> its line
        self.statements = []  # the rest of the top level
        for node in self.tree.body:
            if self.read_import(node):
                self.dropped.append((node.lineno, node.end_lineno))
                continue
            self.statements.append(node)
            line = self.lines[node.lineno - 1].rstrip("\n")
            if isinstance(node, ast.Assign) and line.endswith("  " + FILLED):
                if (len(node.targets) != 1 or not isinstance(node.targets[0], ast.Name)
                        or node.end_lineno != node.lineno):
                    self.fail(node, "a constant to fill in is one name assigned on one line")
                self.filled[node.targets[0].id] = node
        for node in ast.walk(self.tree):
            if not isinstance(node, (ast.Import, ast.ImportFrom)) or any(
                    first <= node.lineno <= last for first, last in self.dropped):
                continue
            if isinstance(node, ast.ImportFrom) and node.level:
                self.fail(node, "imports another part other than on a line of its own at the top")
            for module in [node.module] if isinstance(node, ast.ImportFrom) else [alias.name for alias in node.names]:
                if module and os.path.isfile(os.path.join(HERE, module + ".py")):
                    self.fail(node, "imports the part %s by its own name outside `if %s:`" % (module, RUN_ALONE))
        self.made = bound_names(self.statements)

    def fail(self, node, problem):
        raise TemplateError("%s.py line %d %s" % (self.name, node.lineno, problem))

    def read_import(self, node):
        """Whether `node` is a statement of imports of parts; those it
        makes are added to self.imports."""
        if isinstance(node, ast.ImportFrom):
            if node.level == 0:
                return False
            if node.level != 1 or not node.module or any(alias.asname for alias in node.names):
                self.fail(node, "imports a part other than as `from .PART import NAME, ...`")
            self.imports.append(Import(node.module, [alias.name for alias in node.names], None, node.lineno))
            return True
        if not isinstance(node, ast.If) or not isinstance(node.test, ast.Name):
            return False
        if node.test.id == RUN_ALONE:
            # Both ways of importing the others, the same but for the dot.
            if ast.dump(ast.Module(body=node.orelse, type_ignores=[])) != ast.dump(
                    ast.Module(body=[absolute(inner) for inner in node.body], type_ignores=[])):
                self.fail(node, "imports other parts from its own file otherwise than from its package")
            for inner in node.body:
                if not self.read_import(inner):
                    self.fail(inner, "has other code than imports of parts under `if %s:`" % RUN_ALONE)
            return True
        guarded = [inner for inner in node.body if isinstance(inner, ast.ImportFrom) and inner.level]
        if not guarded:
            return False
        if node.orelse or len(guarded) != len(node.body):
            self.fail(node, "has other code than imports of parts under `if %s:`" % node.test.id)
        for inner in guarded:
            self.read_import(inner)
            self.imports[-1].guard = node.test.id
        return True

    def docstring_end(self):
        """The last line of the module's docstring, 0 without one."""
        first = self.tree.body[0] if self.tree.body else None
        if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(first.value.value, str):
            return first.end_lineno
        return 0


def absolute(node):
    """A copy of `node` with each import of a part made absolute, as a
    module run from its own file imports the others."""
    copy = clone(node)
    for inner in ast.walk(copy):
        if isinstance(inner, ast.ImportFrom):
            inner.level = 0
    return copy


def clone(node):
    if isinstance(node, ast.AST):
        return type(node)(**{name: clone(value) for name, value in ast.iter_fields(node)})
    if isinstance(node, list):
        return [clone(item) for item in node]
    return node


_parts = {}


def part(name):
    """The template `name`, read once a process."""
    if name not in _parts:
        _parts[name] = Part(name)
    return _parts[name]


def internals_prelude(wanted):
    """The statements of internals.py that make the names `wanted`, and
    those they need, in their order there."""
    library = part(INTERNALS)
    if library.imports:
        raise TemplateError("%s.py imports other parts: it is the one every part takes from" % INTERNALS)
    makers = {}
    for node in library.statements:
        for name in bound_names([node]):
            makers.setdefault(name, []).append(node)
    missing = sorted(set(wanted) - set(makers))
    if missing:
        raise TemplateError("%s.py makes no %s" % (INTERNALS, ", ".join(missing)))
    chosen, pending = set(), list(wanted)
    while pending:
        for node in makers.get(pending.pop(), ()):
            if id(node) not in chosen:
                chosen.add(id(node))
                pending.extend(name for name in used_names(node) if name in makers)
    return [node for node in library.statements if id(node) in chosen]


def source_of(template, node):
    return "".join(template.lines[node.lineno - 1:node.end_lineno])


def join(parts, **values):
    """The source of one module made of the templates `parts` (names of
    modules of this package), in this order, with the constants in `values`
    filled in; TemplateError where the parts do not fit together so."""
    if not parts:
        raise TemplateError("nothing to join")
    templates = [part(name) for name in parts]
    marked = {}
    for template in templates:
        if template.name == INTERNALS:
            raise TemplateError("%s.py is no part: a part imports from it what it needs" % INTERNALS)
        if parts.count(template.name) > 1:
            raise TemplateError("%s.py is joined twice" % template.name)
        for name in template.filled:
            if name in marked:
                raise TemplateError("%s is filled in both %s.py and %s.py" % (name, marked[name].name, template.name))
            marked[name] = template
    for name in values:
        if name not in marked:
            raise TemplateError("no part of %s has a constant %s to fill in" % (", ".join(parts), name))
    constants = {name: values[name] if name in values else ast.literal_eval(template.filled[name].value)
                 for name, template in marked.items()}

    # Each import of a part names one joined before it, and what that one makes.
    wanted, before = [], []
    for template in templates:
        for imported in template.imports:
            where = "%s.py line %d" % (template.name, imported.line)
            if imported.guard is not None:
                if imported.guard not in constants:
                    raise TemplateError("%s imports under %s, which no part fills in" % (where, imported.guard))
                if not constants[imported.guard]:
                    continue
            if imported.part == INTERNALS:
                wanted.extend(name for name in imported.names if name not in wanted)
                continue
            if imported.part not in before:
                raise TemplateError("%s imports from %s, which is not joined before it in %s"
                                    % (where, imported.part, ", ".join(parts)))
            missing = [name for name in imported.names if name not in part(imported.part).made]
            if missing:
                raise TemplateError("%s imports %s from %s, which does not make it"
                                    % (where, ", ".join(missing), imported.part))
        before.append(template.name)
    prelude = internals_prelude(wanted) if wanted else []

    # One name, one maker: a part never makes a name another part makes, but
    # for modules imported alike, each imported once.
    makers, imported_once = {}, set()
    for owner, statements in [(INTERNALS, prelude)] + [(template.name, template.statements) for template in templates]:
        for node in statements:
            for name in bound_names([node]):
                key = ast.dump(node) if isinstance(node, (ast.Import, ast.ImportFrom)) else None
                previous = makers.setdefault(name, (owner, key))
                if previous[0] != owner and (key is None or previous[1] != key):
                    raise TemplateError("%s is made by both %s.py and %s.py" % (name, previous[0], owner))

    chunks = []
    first = templates[0]
    start = first.docstring_end()
    if start:
        chunks.append("".join(first.lines[:start]))
    if prelude:
        text = ["# The interpreter's internals this module uses (templates/%s.py).\n" % INTERNALS]
        for node in prelude:
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                imported_once.add(ast.dump(node))
            text.append(source_of(part(INTERNALS), node))
        chunks.append("".join(text))
    for index, template in enumerate(templates):
        skip = {}  # first line -> last line of what is left out
        for first_line, last_line in template.dropped:
            skip[first_line] = last_line
        for node in template.statements:
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                key = ast.dump(node)
                if key in imported_once:
                    skip[node.lineno] = node.end_lineno
                imported_once.add(key)
        fill = {node.lineno: name for name, node in template.filled.items()}
        line = start + 1 if index == 0 else 1
        text = []
        while line <= len(template.lines):
            if line in skip:
                line = skip[line] + 1
                continue
            if line in fill:
                name = fill[line]
                text.append("%s = %r  %s\n" % (name, constants[name], FILLED))
            else:
                text.append(template.lines[line - 1])
            line += 1
        chunks.append("".join(text))
    return "\n".join(chunk if chunk.endswith("\n") else chunk + "\n" for chunk in chunks).encode("utf-8")


def render(template: str, **values: object) -> bytes:
    """The source of the template named by its file name `template`, with
    what it imports from internals.py, and the constants in `values` filled
    in: a module shipped on its own."""
    return join((template[:-3] if template.endswith(".py") else template,), **values)


def startup_source(entry: str = "script", archive: bool = False, **values: object) -> bytes:
    """The source of __startup__ for `entry` (one of ENTRIES), with the
    archive's importer if `archive`, and the constants in `values`."""
    return join(STARTUP_PARTS[entry, bool(archive)], ARCHIVE=bool(archive), **values)


def companions(archive: bool = False) -> Dict[str, bytes]:
    """The modules that go beside a __startup__ of ours: {module name: source};
    the finder from the index of lib/ only where there is no archive."""
    names = dict(COMPANIONS)
    if not archive:
        names["__startup_index__"] = "index"
    return {name: join((template,)) for name, template in names.items()}


def load(*parts, **values):
    """The templates named, joined as a shipped module joins them, as one
    module of this interpreter: for tests."""
    module = types.ModuleType("joined_templates")
    module.__file__ = os.path.join(HERE, parts[-1] + ".py")
    exec(compile(join(parts, **values), "<%s joined>" % "+".join(parts), "exec"), module.__dict__)
    return module
