"""The packager's shape: each stage (a subpackage) imports only what its
__init__ declares in MAY_IMPORT, the base modules only each other, no two
modules import each other through any chain, and an import inside a
function says why on its line or the line above. Read from the sources, so
that a module that is never imported by a test is checked too."""

import ast
import os
import sys
import tempfile
import unittest

from support import SOURCE_DIR

sys.path.insert(0, SOURCE_DIR)
import packager  # noqa: E402
from packager.libraries import collection  # noqa: E402


# The command line and the run above every stage: what they hold (the options
# value, the request) goes no further down than core.
TOP = ("packager.__main__", "packager.cli", "packager.command", "packager.config", "packager.core")


def modules(root, package="packager"):
    """{dotted name: path} of every module of the package under `root`."""
    found = {}
    top = os.path.join(root, package)
    for parent, directories, files in os.walk(top):
        directories[:] = sorted(d for d in directories if d != "__pycache__")
        for name in files:
            if not name.endswith(".py"):
                continue
            parts = os.path.relpath(os.path.join(parent, name), root)[:-3].split(os.sep)
            if parts[-1] == "__init__":
                parts.pop()
            found[".".join(parts)] = os.path.join(parent, name)
    return found


def imports(name, path, known):
    """[(imported module, line, inside a function, has a comment)] of the
    module `name`: `from P import N` names P.N where that is a module of
    `known`, else P itself, whose __init__ gives N."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    lines = source.splitlines()
    tree = ast.parse(source, path)
    package = name if path.endswith("__init__.py") else name.rpartition(".")[0]
    found = []

    def commented(node):
        line = lines[node.lineno - 1]
        above = lines[node.lineno - 2].strip() if node.lineno > 1 else ""
        return "#" in line or above.startswith("#")

    def visit(node, in_function):
        for child in ast.iter_child_nodes(node):
            inside = in_function or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
            if isinstance(child, ast.Import):
                for alias in child.names:
                    found.append((alias.name, child.lineno, in_function, commented(child)))
            elif isinstance(child, ast.ImportFrom):
                base = child.module or ""
                if child.level:
                    anchor = package.split(".")
                    anchor = anchor[:len(anchor) - child.level + 1]
                    base = ".".join(anchor + ([base] if base else []))
                targets = set()
                for alias in child.names:
                    full = base + "." + alias.name
                    targets.add(full if full in known else base)
                for target in sorted(targets):
                    found.append((target, child.lineno, in_function, commented(child)))
            visit(child, inside)

    visit(tree, False)
    return found


def defined(tree, prefix=""):
    """(node, the classes it is in) of each function and class of `tree`,
    methods included; not those inside functions."""
    for node in ast.iter_child_nodes(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            yield node, prefix
            if isinstance(node, ast.ClassDef):
                yield from defined(node, prefix + node.name + ".")


def owner(name, stages):
    """The stage (subpackage) that `name` belongs to, or None."""
    for stage in stages:
        if name == stage or name.startswith(stage + "."):
            return stage
    return None


def allowed(target, rules):
    return any(target == rule or target.startswith(rule + ".") for rule in rules)


def problems(root, base, stages):
    """What breaks the declared shape of the package under `root`: `base`
    the base modules, `stages` {subpackage: its MAY_IMPORT}."""
    known = modules(root)
    graph = {}
    out = []
    for name, path in sorted(known.items()):
        graph[name] = set()
        stage = owner(name, stages)
        for target, line, in_function, has_comment in imports(name, path, known):
            ours = target == "packager" or target.startswith("packager.")
            # The templates defer their imports by design: every start of a
            # packaged application runs their top level (templates/__init__).
            if in_function and not has_comment and owner(name, ("packager.templates",)) is None:
                out.append("%s:%d imports %s inside a function with no comment saying why" % (name, line, target))
            if not ours:
                continue
            graph[name].add(target)
            if name not in TOP and target in TOP:
                out.append("%s:%d imports %s: below core, only the values a stage needs come down" % (name, line, target))
            if stage is not None:
                if owner(target, stages) != stage and not allowed(target, stages[stage]):
                    out.append("%s:%d imports %s, which %s does not declare" % (name, line, target, stage))
            elif name in base and target not in base:
                out.append("%s:%d: a base module imports %s" % (name, line, target))
    out += ["import cycle: " + " -> ".join(cycle) for cycle in cycles(graph)]
    return out


def cycles(graph):
    """Each strongly connected group of more than one module (the
    packager's own search for library cycles), or a module that imports
    itself, as a closed path through it."""
    groups = [list(members) for members in collection.cycles(graph)]
    groups += [[node] for node in sorted(graph) if node in graph[node]]
    return [members + [members[0]] for members in groups]


def declared_stages():
    """{subpackage: MAY_IMPORT} of the packager's stages, as their
    __init__ modules declare them."""
    stages = {}
    for entry in sorted(os.listdir(packager.HOME)):
        init = os.path.join(packager.HOME, entry, "__init__.py")
        if os.path.isfile(init):
            module = __import__("packager." + entry, fromlist=["MAY_IMPORT"])
            stages["packager." + entry] = tuple(getattr(module, "MAY_IMPORT"))
    return stages


class Declarations(unittest.TestCase):
    def test_every_subpackage_declares_what_it_may_import(self):
        for stage, rules in declared_stages().items():
            with self.subTest(stage=stage):
                self.assertTrue(all(isinstance(rule, str) for rule in rules), rules)
                module = sys.modules[stage]
                self.assertTrue((module.__doc__ or "").strip(), "%s has no docstring saying what it owns" % stage)

    def test_the_packager_keeps_its_declared_shape(self):
        self.assertEqual(problems(SOURCE_DIR, packager.BASE, declared_stages()), [])

    def test_every_public_function_and_class_says_what_it_is(self):
        # The templates are left out: their code runs at every start of a
        # packaged application, where a docstring would be read for nothing
        # (they say it in comments).
        missing = []
        for name, path in sorted(modules(SOURCE_DIR).items()):
            if owner(name, ("packager.templates",)):
                continue
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read(), path)
            for node, prefix in defined(tree):
                if not node.name.startswith("_") and ast.get_docstring(node) is None:
                    missing.append("%s:%d %s%s" % (name, node.lineno, prefix, node.name))
        self.assertEqual(missing, [])

    def test_the_stages_are_the_pipelines(self):
        self.assertLessEqual({"packager.environment", "packager.analysis", "packager.libraries", "packager.output",
                              "packager.templates"}, set(declared_stages()))


class Checker(unittest.TestCase):
    """The check itself finds what it is for, on a small package of its own."""

    FILES = {
        "packager/__init__.py": "",
        "packager/errors.py": "",
        "packager/core.py": "from packager.low import a\nfrom packager.high import b\n",
        "packager/low/__init__.py": "MAY_IMPORT = ('packager.errors',)\n",
        "packager/low/a.py": "from packager import errors\n",
        "packager/high/__init__.py": "MAY_IMPORT = ('packager.errors', 'packager.low')\n",
        "packager/high/b.py": "from packager.low import a\n",
    }

    def check(self, changes):
        with tempfile.TemporaryDirectory() as root:
            for name, text in dict(self.FILES, **changes).items():
                path = os.path.join(root, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            stages = {"packager.low": ("packager.errors",), "packager.high": ("packager.errors", "packager.low")}
            return problems(root, ("packager", "packager.errors"), stages)

    def test_cases(self):
        cases = [
            ("the shape as declared, the function's import said why",
             {"packager/high/b.py": "from packager.low import a\n\n\ndef late():\n    import json  # only on error\n"},
             []),
            ("a function's import with no comment",
             {"packager/high/b.py": "from packager.low import a\n\n\ndef late():\n    import json\n"},
             ["packager.high.b:5 imports json inside a function"]),
            ("a stage importing one it does not declare",
             {"packager/low/a.py": "from packager.high import b  # noqa\n", "packager/high/b.py": "x = 1\n"},
             ["packager.low.a:1 imports packager.high.b, which packager.low does not declare"]),
            ("a base module importing a stage",
             {"packager/errors.py": "from packager.low import a\n"},
             ["packager.errors:1: a base module imports packager.low.a",
              "import cycle: packager.errors -> packager.low.a -> packager.errors"]),
            ("a module below core importing the command line's options",
             {"packager/low/a.py": "from packager import config  # noqa\n", "packager/config.py": ""},
             ["packager.low.a:1 imports packager.config: below core",
              "packager.low.a:1 imports packager.config, which packager.low does not declare"]),
            ("a cycle inside one stage",
             {"packager/low/a.py": "from packager.low import c\n", "packager/low/c.py": "from . import a\n"},
             ["import cycle: packager.low.a -> packager.low.c -> packager.low.a"]),
        ]
        for label, changes, expected in cases:
            with self.subTest(label):
                found = self.check(changes)
                self.assertEqual(len(found), len(expected), found)
                for want, got in zip(expected, found):
                    self.assertTrue(got.startswith(want), (want, got))


if __name__ == "__main__":
    unittest.main()
