"""Which missing modules are news: those really missing (not an attribute
taken with `from package import name`, not a name made at run time), imported
by the application, or by third-party code that does not guard the import,
each with the importer and the line of the import."""

import ast

GUARDS = frozenset(("ImportError", "ModuleNotFoundError", "Exception", "BaseException"))


def _handles_import_error(handler):
    if handler.type is None:
        return True
    types = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
    for node in types:
        name = node.attr if isinstance(node, ast.Attribute) else getattr(node, "id", None)
        if name in GUARDS:
            return True
    return False


def _is_type_checking(test):
    name = test.attr if isinstance(test, ast.Attribute) else getattr(test, "id", None)
    return name == "TYPE_CHECKING"


ENVIRONMENT_NAMES = frozenset(("version_info", "hexversion", "platform", "PY2", "PY3", "PYPY", "IS_PYPY",
                               "WIN", "WINDOWS", "IS_WINDOWS", "implementation"))


def _is_environment_test(test):
    """A test of which Python or which platform runs the code."""
    for node in ast.walk(test):
        name = node.attr if isinstance(node, ast.Attribute) else getattr(node, "id", None)
        if name in ENVIRONMENT_NAMES:
            return True
        if isinstance(node, ast.Attribute) and node.attr == "name" and getattr(node.value, "id", None) == "os":
            return True
    return False


def _suppresses_import_error(node):
    for item in node.items:
        call = item.context_expr
        if isinstance(call, ast.Call):
            func = call.func
            name = func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", None)
            if name == "suppress" and any(_handles_import_error(ast.ExceptHandler(type=arg)) for arg in call.args):
                return True
    return False


def import_sites(source, filename):
    """[(absolute-or-relative name, level, alias names, line, guarded)] of
    the import statements of a module, where guarded means that a failing
    import is caught around it (or that it never runs, under TYPE_CHECKING)."""
    try:
        tree = ast.parse(source, filename)
    except (SyntaxError, ValueError):
        return []
    sites = []

    def visit(node, guarded):
        if isinstance(node, ast.Import):
            for alias in node.names:
                sites.append((alias.name, 0, [], node.lineno, guarded))
            return
        if isinstance(node, ast.ImportFrom):
            sites.append((node.module or "", node.level, [a.name for a in node.names], node.lineno, guarded))
            return
        if isinstance(node, ast.Try) or type(node).__name__ == "TryStar":
            inner = guarded or any(_handles_import_error(h) for h in node.handlers)
            for child in node.body:
                visit(child, inner)
            for handler in node.handlers:
                # A fallback, run when something failed, is an alternative
                # (another Python's module, most often), not a need.
                for child in handler.body:
                    visit(child, True)
            for child in node.orelse + node.finalbody:
                visit(child, guarded)
            return
        if isinstance(node, ast.If) and _is_type_checking(node.test):
            for child in node.body:
                visit(child, True)
            for child in node.orelse:
                visit(child, guarded)
            return
        if isinstance(node, ast.If) and _is_environment_test(node.test):
            # Another Python's or another platform's branch, or this one's.
            for child in node.body + node.orelse:
                visit(child, True)
            return
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            # Imported only when called: a library's optional feature.
            for child in ast.iter_child_nodes(node):
                visit(child, True)
            return
        if isinstance(node, (ast.With, ast.AsyncWith)) and _suppresses_import_error(node):
            for child in node.body:
                visit(child, True)
            return
        for child in ast.iter_child_nodes(node):
            visit(child, guarded)

    visit(tree, False)
    return sites


def absolute(name, level, package):
    if not level:
        return name
    parts = package.split(".") if package else []
    if level - 1 > len(parts):
        return None
    base = parts[:len(parts) - (level - 1)]
    return ".".join(base + ([name] if name else []))


def site_of(name, importer, source, filename, is_package):
    """(line, guarded) of the statement by which `importer` imports `name`, or None."""
    package = importer if is_package else importer.rpartition(".")[0]
    best = None
    for module, level, aliases, line, guarded in import_sites(source, filename):
        base = absolute(module, level, package)
        if base is None:
            continue
        candidates = [base] + [(base + "." + alias) if base else alias for alias in aliases]
        if any(c == name or c.startswith(name + ".") for c in candidates):
            # One guarded import makes the module optional to the importer:
            # its other imports of it are conditional on that one.
            if best is None or guarded and not best[1]:
                best = (line, guarded)
    return best
