"""Where each import statement of a module stands, which decides whether
importing the module runs it: at module level, inside a function, under a
`try` that catches a failed import, or in such a `try`'s handler, which runs
only when the `try`'s own imports failed. Branches that can never run here
(`if TYPE_CHECKING:`, another Python's or another platform's branch, another
module's `if __name__ == "__main__":` block) are left out altogether."""

import ast
import collections
import os
import sys

MODULE = "module level"
FUNCTION = "inside a function"
GUARDED = "guarded"        # under a try that catches ImportError, or a test of the environment
FALLBACK = "fallback"      # in the handler of such a try
FUNCTION_FALLBACK = "in a handler inside a function"  # such a handler, inside a function

# Handlers that catch a failed import.
CATCHING = frozenset(("ImportError", "ModuleNotFoundError", "Exception", "BaseException"))

# One import statement's target: `name` is relative when `level` > 0;
# `names` are the names taken with `from ... import`; `group` ties the
# imports of a try's body to those of its handlers.
Site = collections.namedtuple("Site", "name level names line how group")


def _catches_import_error(handler_type):
    if handler_type is None:
        return True
    types = handler_type.elts if isinstance(handler_type, ast.Tuple) else [handler_type]
    for node in types:
        name = node.attr if isinstance(node, ast.Attribute) else getattr(node, "id", None)
        if name in CATCHING:
            return True
    return False


def _dotted(node):
    parts = []
    while isinstance(node, ast.Attribute):
        parts.append(node.attr)
        node = node.value
    if isinstance(node, ast.Name):
        parts.append(node.id)
        return ".".join(reversed(parts))
    return None


def _constant(node):
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Tuple):
        values = [_constant(e) for e in node.elts]
        return None if any(v is None for v in values) else tuple(values)
    return None


UNKNOWN = object()
# Names that say which Python runs the code; their value here.
KNOWN_NAMES = {"PY2": False, "PY3": True, "six.PY2": False, "six.PY3": True,
               "TYPE_CHECKING": False, "typing.TYPE_CHECKING": False, "t.TYPE_CHECKING": False}
ENVIRONMENT_WORDS = frozenset(("version_info", "hexversion", "platform", "PY2", "PY3", "PYPY", "IS_PYPY",
                               "WIN", "WINDOWS", "IS_WINDOWS", "implementation", "MACOS", "IS_MACOS",
                               "name", "system"))


def _value(node):
    """The value of an expression about the running Python, or UNKNOWN."""
    name = _dotted(node)
    if name is not None:
        if name in KNOWN_NAMES:
            return KNOWN_NAMES[name]
        if name == "sys.version_info":
            return sys.version_info[:]
        if name == "sys.platform":
            return sys.platform
        if name == "os.name":
            return os.name
        if name == "sys.hexversion":
            return sys.hexversion
        if name == "sys.version_info.major":
            return sys.version_info[0]
        if name == "sys.version_info.minor":
            return sys.version_info[1]
        return UNKNOWN
    if isinstance(node, ast.Subscript) and _dotted(node.value) == "sys.version_info":
        index = node.slice.value if type(node.slice).__name__ == "Index" else node.slice
        if isinstance(index, ast.Slice) and index.lower is None and index.step is None:
            upper = _constant(index.upper) if index.upper is not None else None
            if isinstance(upper, int):
                return tuple(sys.version_info[:upper])
        value = _constant(index)
        if isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 3:
            return sys.version_info[value]
        return UNKNOWN
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and not node.keywords:
        if node.func.attr == "startswith" and len(node.args) == 1:
            owner = _value(node.func.value)
            prefix = _constant(node.args[0])
            if isinstance(owner, str) and isinstance(prefix, (str, tuple)):
                return owner.startswith(prefix)
        return UNKNOWN
    value = _constant(node)
    return UNKNOWN if value is None else value


COMPARE = {ast.Eq: lambda a, b: a == b, ast.NotEq: lambda a, b: a != b, ast.Lt: lambda a, b: a < b,
           ast.LtE: lambda a, b: a <= b, ast.Gt: lambda a, b: a > b, ast.GtE: lambda a, b: a >= b}


def evaluate(test):
    """True or False for a test whose outcome is fixed on this interpreter
    and platform (its version, sys.platform, os.name, TYPE_CHECKING), else
    UNKNOWN."""
    if isinstance(test, ast.BoolOp):
        values = [evaluate(v) for v in test.values]
        if isinstance(test.op, ast.And):
            if any(v is False for v in values):
                return False
            return True if all(v is True for v in values) else UNKNOWN
        if any(v is True for v in values):
            return True
        return False if all(v is False for v in values) else UNKNOWN
    if isinstance(test, ast.UnaryOp) and isinstance(test.op, ast.Not):
        value = evaluate(test.operand)
        return UNKNOWN if value is UNKNOWN else not value
    if isinstance(test, ast.Compare) and len(test.ops) == 1 and type(test.ops[0]) in COMPARE:
        left, right = _value(test.left), _value(test.comparators[0])
        if left is UNKNOWN or right is UNKNOWN:
            return UNKNOWN
        try:
            return bool(COMPARE[type(test.ops[0])](left, right))
        except TypeError:
            return UNKNOWN
    if isinstance(test, ast.Constant):
        return bool(test.value)
    value = _value(test)
    if isinstance(value, bool):
        return value
    return UNKNOWN


def is_environment_test(test):
    """Whether the test `test` names something of the running Python or
    platform: a name or attribute among ENVIRONMENT_WORDS anywhere in it."""
    for node in ast.walk(test):
        name = node.attr if isinstance(node, ast.Attribute) else getattr(node, "id", None)
        if name in ENVIRONMENT_WORDS:
            return True
    return False


def is_main_guard(test):
    """Whether the test `test` is `__name__ == "__main__"`, either
    way round."""
    if not (isinstance(test, ast.Compare) and len(test.ops) == 1 and isinstance(test.ops[0], ast.Eq)):
        return False
    sides = {_dotted(test.left) or _constant(test.left), _dotted(test.comparators[0]) or _constant(test.comparators[0])}
    return sides == {"__name__", "__main__"}


def _suppresses_import_error(node):
    for item in node.items:
        call = item.context_expr
        if isinstance(call, ast.Call) and (_dotted(call.func) or "").rpartition(".")[2] == "suppress":
            if any(_catches_import_error(arg) for arg in call.args):
                return True
    return False


def imported_already(test):
    """The modules that the test `test` requires to be imported already
    (`sys.modules.get("x")`, `sys.modules.get("x") is not None`,
    `"x" in sys.modules`, or such a test joined with others by `and`): in
    its branch an import of one of them finds it there, and brings it only
    where something else imports it."""
    def asked(node):
        if (isinstance(node, ast.Call) and _dotted(node.func) == "sys.modules.get" and node.args
                and isinstance(_constant(node.args[0]), str)):
            return _constant(node.args[0])
        return None

    if isinstance(test, ast.BoolOp) and isinstance(test.op, ast.And):
        return set().union(*(imported_already(value) for value in test.values))
    if asked(test) is not None:
        return {asked(test)}
    if isinstance(test, ast.Compare) and len(test.ops) == 1:
        left, op, right = test.left, test.ops[0], test.comparators[0]
        if (isinstance(op, ast.IsNot) and asked(left) is not None and isinstance(right, ast.Constant)
                and right.value is None):
            return {asked(left)}
        if isinstance(op, ast.In) and _dotted(right) == "sys.modules" and isinstance(_constant(left), str):
            return {_constant(left)}
    return set()


class _Walker:
    def __init__(self):
        self.sites = []
        self.groups = 0
        self.found_already = ()  # the modules the branch being walked finds imported
        self.import_flags = set()  # names set by whether a try's import worked

    def tests_import_flag(self, test):
        """Whether `test` is one of import_flags, or its negation."""
        if isinstance(test, ast.UnaryOp) and isinstance(test.op, ast.Not):
            test = test.operand
        return isinstance(test, ast.Name) and test.id in self.import_flags

    def add(self, node, how, group):
        """Records the Sites of the import statement `node`: one for each name
        of an `import`, one for a `from ... import`; none of a module that
        the branch it stands in finds imported already (its submodules do
        count)."""
        def found_already(name):
            # The module itself: a submodule of it may not be imported yet.
            return name in self.found_already

        if isinstance(node, ast.Import):
            for alias in node.names:
                if not found_already(alias.name):
                    self.sites.append(Site(alias.name, 0, (), node.lineno, how, group))
        elif node.level or not found_already(node.module or ""):
            self.sites.append(Site(node.module or "", node.level, tuple(a.name for a in node.names),
                                   node.lineno, how, group))

    def body(self, statements, how, group, top=False, is_main=False):
        """Walks the statements `statements` as `statement` walks each."""
        for node in statements:
            self.statement(node, how, group, top, is_main)

    def statement(self, node, how, group, top, is_main):
        """Records the imports of the statement `node` and of those within it
        as standing at `how`, in the try `group` (None: in none). A function's
        body is FUNCTION; of an `if` whose test is fixed here only the branch
        that runs counts, and another module's `__main__` block none; at module
        level, a test of the environment and a try that catches a failed import
        make their imports GUARDED, the try's handlers FALLBACK
        (FUNCTION_FALLBACK inside a function). `top`: `node` stands at the
        module's top level; `is_main`: the module runs as the program."""
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            self.add(node, how, group)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            self.body(node.body, FUNCTION, None)
        elif isinstance(node, ast.ClassDef):
            self.body(node.body, how, group)
        elif isinstance(node, ast.If):
            if top and not is_main and is_main_guard(node.test):
                # Runs only when this module is the program.
                self.body(node.orelse, how, group, top, is_main)
                return
            outcome = evaluate(node.test)
            already = imported_already(node.test)
            if already and outcome is UNKNOWN:
                # The branch runs only where those modules were imported by
                # something else (sqlfluff's `if sys.modules.get("pytest")`),
                # whose own import ships them.
                saved, self.found_already = self.found_already, tuple(self.found_already) + tuple(sorted(already))
                try:
                    self.body(node.body, how, group, top, is_main)
                finally:
                    self.found_already = saved
                self.body(node.orelse, how, group, top, is_main)
                return
            if outcome is True:
                self.body(node.body, how, group, top, is_main)
            elif outcome is False:
                self.body(node.orelse, how, group, top, is_main)
            elif how == MODULE and (is_environment_test(node.test) or self.tests_import_flag(node.test)):
                self.body(node.body + node.orelse, GUARDED, group)
            else:
                self.body(node.body, how, group, top, is_main)
                self.body(node.orelse, how, group, top, is_main)
        elif isinstance(node, ast.Try) or type(node).__name__ == "TryStar":
            catching = any(_catches_import_error(h.type) for h in node.handlers)
            if catching and how == FUNCTION:
                # Inside a function the try's imports stay the function's;
                # its handler is told apart, for it may never run here.
                self.groups += 1
                mine = self.groups
                self.body(node.body, FUNCTION, mine)
                for handler in node.handlers:
                    self.body(handler.body, FUNCTION_FALLBACK, mine)
            elif catching and how in (MODULE, GUARDED, FALLBACK):
                # A flag the try sets by whether its import worked
                # (`has_simplejson = True`, False in the handler): a branch
                # on it imports only what may be absent too.
                for statement in node.body + [line for handler in node.handlers for line in handler.body]:
                    if (isinstance(statement, ast.Assign) and len(statement.targets) == 1
                            and isinstance(statement.targets[0], ast.Name)
                            and isinstance(statement.value, ast.Constant) and isinstance(statement.value.value, bool)):
                        self.import_flags.add(statement.targets[0].id)
                self.groups += 1
                mine = self.groups
                self.body(node.body, GUARDED, mine)
                for handler in node.handlers:
                    self.body(handler.body, FALLBACK if how == MODULE else how,
                              mine if how == MODULE else group)
            else:
                self.body(node.body, how, group)
                for handler in node.handlers:
                    # Runs only when the body failed otherwise (NameError,
                    # AttributeError): another Python's way, most often.
                    self.body(handler.body, GUARDED if how == MODULE else how, group)
            self.body(node.orelse + node.finalbody, how, group)
        elif isinstance(node, (ast.With, ast.AsyncWith)):
            inner = GUARDED if how == MODULE and _suppresses_import_error(node) else how
            self.body(node.body, inner, group)
        elif isinstance(node, (ast.For, ast.AsyncFor, ast.While)):
            self.body(node.body + node.orelse, how, group)
        elif type(node).__name__ == "Match":
            for case in node.cases:
                self.body(case.body, how, group)


def import_sites(tree, is_main=False):
    """The Sites of a parsed module, in the order they stand. `is_main`:
    the module runs as the program, so its `__main__` block counts."""
    walker = _Walker()
    walker.body(tree.body, MODULE, None, top=True, is_main=is_main)
    return walker.sites


def strip_main_block(tree):
    """The module without its top-level `if __name__ == "__main__":` blocks,
    for the scans of what its code asks for by name."""
    tree.body = [node for node in tree.body if not (isinstance(node, ast.If) and is_main_guard(node.test))]
    return tree


def all_names(tree):
    """The names a module lists in a literal __all__."""
    names = []
    for node in tree.body:
        if isinstance(node, (ast.Assign, ast.AugAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            if any(getattr(t, "id", None) == "__all__" for t in targets) and \
                    isinstance(node.value, (ast.List, ast.Tuple)):
                names += [e.value for e in node.value.elts if isinstance(getattr(e, "value", None), str)]
    return names
