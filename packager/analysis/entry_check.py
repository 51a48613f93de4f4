"""What the command line names, checked against what the analysis found:
MODULE:FUNCTION is known at packaging time to name something the module
has, instead of failing with an AttributeError when the packaged program
starts, and --sources PACKAGE names something shipped. What does not hold
is the analysis's verdict: PackagingError."""

import ast
import importlib.machinery
import os
import sys
from typing import Any, Dict, Iterable, Optional, Sequence, Set, Tuple

from packager.analysis.entry import Entry
from packager.environment import metadata
from packager.errors import PackagingError
from packager.plan import START_UP_DIRECTORY, Destination, Plan, Report

START_UP = START_UP_DIRECTORY + "/"


def bound_names(statements: Iterable[ast.stmt]) -> Set[str]:
    """The names the statements bind at the top level; also those of both
    branches of an if or a try, since which of them runs is not known here."""
    names = set()
    for node in statements:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.name == "*":
                    names.add("*")
                else:
                    names.add(alias.asname or alias.name.split(".")[0])
        elif isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            for target in targets:
                names.update(n.id for n in ast.walk(target) if isinstance(n, ast.Name))
        elif isinstance(node, (ast.For, ast.AsyncFor, ast.With, ast.AsyncWith)):
            if isinstance(node, (ast.For, ast.AsyncFor)):
                names.update(n.id for n in ast.walk(node.target) if isinstance(n, ast.Name))
            else:
                for item in node.items:
                    if item.optional_vars is not None:
                        names.update(n.id for n in ast.walk(item.optional_vars) if isinstance(n, ast.Name))
            names |= bound_names(node.body) | bound_names(getattr(node, "orelse", []))
        elif isinstance(node, ast.If) or isinstance(node, ast.While):
            names |= bound_names(node.body) | bound_names(node.orelse)
        elif isinstance(node, ast.Try) or type(node).__name__ == "TryStar":
            # (3.11's try/except*, which 3.8's ast does not name, has the same parts.)
            tried: Any = node
            names |= bound_names(tried.body) | bound_names(tried.orelse) | bound_names(tried.finalbody)
            for handler in tried.handlers:
                names |= bound_names(handler.body)
    return names


def defines_name(source_bytes: bytes, function: str) -> bool:
    """Whether the module whose source is `source_bytes` defines, assigns or
    imports the first part of `function` (main, or Tool for Tool.run) at its
    top level. A module that imports * or assigns through globals() may
    have it too: only `import *` counts as having it, since its names are
    not known without the other module."""
    first = function.split(".")[0]
    try:
        tree = ast.parse(source_bytes)
    except (SyntaxError, ValueError):
        return True  # the compiler reports what is wrong with it
    names = bound_names(tree.body)
    return first in names or "*" in names or "__getattr__" in names


def module_source(sources: Dict[Destination, Tuple[str, bytes]], module: str,
                  path: Sequence[str]) -> Optional[bytes]:
    """The source of `module` as the analysis shipped it (`sources`: the
    Plan's, code file name and source by compiled file), else as the path
    finder finds it on `path` (a module the interpreter has frozen in ships
    no file); None for a module without source, e.g. an extension module."""
    parts = module.split(".")
    wanted = {"/".join(parts) + ".py", "/".join(parts + ["__init__"]) + ".py"}
    for code_name, source in sources.values():
        if code_name in wanted:
            return source
    places: Optional[Sequence[str]] = path
    found = None
    for depth in range(len(parts)):
        found = importlib.machinery.PathFinder.find_spec(".".join(parts[:depth + 1]), places)
        if found is None:
            return None
        places = found.submodule_search_locations
        if places is None and depth < len(parts) - 1:
            return None
    origin = found.origin if found is not None else None
    if not origin or not origin.endswith(".py"):
        return None
    try:
        with open(origin, "rb") as f:
            return f.read()
    except OSError:
        return None


def is_shipped(plan: Plan, name: str) -> bool:
    """Whether the plan ships the module `name` (compiled, or as an extension module)."""
    parts = name.split(".")
    stems = {"/".join(parts), "/".join(parts + ["__init__"])}
    if any(key.path.rpartition(".")[0].replace("start-up/", "", 1) in stems for key in plan.sources):
        return True
    return any(path.split(".")[0] in stems for path in plan.extensions)


def check_entry(given: Entry, paths: Sequence[str], plan: Plan) -> None:
    """-m MODULE:FUNCTION, or a console script's entry point, names what its
    module has (looked for on the --path directories `paths`, then this
    interpreter's path)."""
    path = [os.path.abspath(p) for p in paths] + sys.path
    if given.console_script:
        found = metadata.console_script(path, given.console_script)
        if found is None:
            return  # the analysis has said so already
        module, function = found[0], found[1]
        entry = "--console-script %s (%s:%s)" % (given.console_script, module, function)
    else:
        module, function = given.module or "", given.function or ""
        entry = "-m %s" % given.module_option()
        path = [os.getcwd()] + path
    if not function:
        return
    source = module_source(plan.sources, module, path)
    first = function.split(".")[0]
    if source is not None and not defines_name(source, function) and not is_shipped(plan, module + "." + first):
        raise PackagingError("%s: %s defines or imports no %s" % (entry, module, function.split(".")[0]))


def shipped_modules(plan: Plan, findings: Report) -> Set[str]:
    """The names of the modules the plan ships, compiled or as sources only
    (a module the interpreter has frozen in)."""
    names = set(findings.reasons)
    for key in plan.verbatim:
        path = key.path
        if path.startswith(START_UP):
            path = path[len(START_UP):]
        if path.endswith(".py"):
            parts = path[:-3].split("/")
            names.add(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return names


def check_sources(sources: Sequence[str], plan: Plan, findings: Report) -> None:
    """Each --sources PACKAGE of `sources` names a module or package that
    the plan ships ("", every module, always does)."""
    shipped = shipped_modules(plan, findings)
    for name in sources:
        if name and not any(m == name or m.startswith(name + ".") for m in shipped):
            raise PackagingError("--sources %s: no shipped module or package of that name" % name)
