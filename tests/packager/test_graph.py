"""The dependency graph and its policy, in-process on small fixtures: where
each import stands, relative names, the edges the policy follows between an
application and the distributions it uses, metadata requirements with and
without extras, stripped metadata, a try's fallback, test modules, and a
chain deeper than any recursion limit."""

import ast
import importlib.machinery
import importlib.util
import marshal
import os
import shutil
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from packager import analysis, cache, config  # noqa: E402
from packager.environment import markers, metadata
from packager.analysis import rules
from packager.analysis import graph, layout, policy, report, sites  # noqa: E402
from packager.environment import interpreter


def write_tree(root, files):
    for name, text in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))


def dist_info(project, requires=(), files=None, version="1.0"):
    """The files of a .dist-info: METADATA with its Requires-Dist lines,
    and a RECORD when `files` (paths relative to the site directory) are given."""
    base = "%s-%s.dist-info/" % (project.replace("-", "_"), version)
    tree = {base + "METADATA": "Metadata-Version: 2.1\nName: %s\nVersion: %s\n%s\n" % (
        project, version, "".join("Requires-Dist: %s\n" % r for r in requires))}
    if files is not None:
        tree[base + "RECORD"] = "".join("%s,,\n" % f for f in list(files) + [base + "METADATA", base + "RECORD"])
    return tree


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="packager-graph-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.app = os.path.join(self.root, "app")
        self.site = os.path.join(self.root, "site-packages")
        os.makedirs(self.app)
        os.makedirs(self.site)

    def walk(self, script, site_files, app_files=(), stdlib=False):
        """The finished Walk of `script` (the application's __main__) over
        the fixture, and this interpreter's standard library if `stdlib`."""
        write_tree(self.site, site_files)
        write_tree(self.app, dict(app_files))
        main = os.path.join(self.app, "main.py")
        write_tree(self.app, {"main.py": script})
        path = [self.app, self.site]
        if stdlib:
            path += [p for p in sys.path if p and os.path.isdir(p) and interpreter.is_stdlib_file(os.path.join(p, "x"))]
        walk, self.index = analysis.make_walk(path, graph.application_dirs([self.app]))
        node = graph.Node("__main__", graph.SOURCE, main, None)
        node.classified = node.own = node.own_files = True
        walk.lookup.found["__main__"] = node
        walk.ship(node, "the script", policy.ASKED)
        walk.run()
        return walk

    def shipped(self, walk):
        return {name for name in walk.shipped() if name != "__main__"}

    def completed(self, script, site_files, app_files=(), table=None):
        """The Walk once the analysis has completed it: distributions whole,
        their requirements, plugins and fallbacks."""
        walk = self.walk(script, site_files, app_files, stdlib=True)
        analysis.complete(walk, table or rules.Rules(), self.index)
        return walk


class ImportSites(unittest.TestCase):
    CASES = [
        ("module level", "import a\nfrom b import c\n", [("a", 0, (), sites.MODULE), ("b", 0, ("c",), sites.MODULE)]),
        ("function", "def f():\n    import a\n", [("a", 0, (), sites.FUNCTION)]),
        ("method", "class C:\n    def f(self):\n        from . import x\n", [("", 1, ("x",), sites.FUNCTION)]),
        ("guarded and fallback", "try:\n    import a\nexcept ImportError:\n    import b\n",
         [("a", 0, (), sites.GUARDED), ("b", 0, (), sites.FALLBACK)]),
        ("caught by Exception", "try:\n    import a\nexcept (ValueError, Exception):\n    pass\n",
         [("a", 0, (), sites.GUARDED)]),
        ("another failure's handler", "try:\n    set\nexcept NameError:\n    from sets import Set\n",
         [("sets", 0, ("Set",), sites.GUARDED)]),
        ("try not catching imports", "try:\n    import a\nexcept KeyError:\n    pass\n", [("a", 0, (), sites.MODULE)]),
        ("suppress", "import contextlib\nwith contextlib.suppress(ImportError):\n    import a\n",
         [("contextlib", 0, (), sites.MODULE), ("a", 0, (), sites.GUARDED)]),
        ("type checking", "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import a\nelse:\n    import b\n",
         [("typing", 0, ("TYPE_CHECKING",), sites.MODULE), ("b", 0, (), sites.MODULE)]),
        ("this Python's branch", "import sys\nif sys.version_info >= (3, 8):\n    import new\nelse:\n    import old\n",
         [("sys", 0, (), sites.MODULE), ("new", 0, (), sites.MODULE)]),
        ("another Python's branch", "import sys\nif sys.version_info[:2] < (3, 0):\n    import old\n",
         [("sys", 0, (), sites.MODULE)]),
        ("another platform", "import sys\nif sys.platform == 'win32':\n    import winreg\n",
         [("sys", 0, (), sites.MODULE)] if sys.platform != "win32" else
         [("sys", 0, (), sites.MODULE), ("winreg", 0, (), sites.MODULE)]),
        ("a test of the environment it cannot evaluate", "if IS_PYPY:\n    import a\n",
         [("a", 0, (), sites.GUARDED)]),
        ("another module's main block", "if __name__ == '__main__':\n    import a\n", []),
        ("a handler inside a function", "def f():\n    try:\n        import a\n    except ImportError:\n        import b\n",
         [("a", 0, (), sites.FUNCTION), ("b", 0, (), sites.FUNCTION_FALLBACK)]),
        ("loops and with", "for x in y:\n    import a\nwith open(p):\n    import b\n",
         [("a", 0, (), sites.MODULE), ("b", 0, (), sites.MODULE)]),
    ]

    def test_where_each_import_stands(self):
        for name, source, expected in self.CASES:
            with self.subTest(name):
                found = [(s.name, s.level, s.names, s.how) for s in sites.import_sites(ast.parse(source))]
                self.assertEqual(found, expected)

    def test_the_programs_main_block_counts(self):
        source = "if __name__ == '__main__':\n    import a\n"
        self.assertEqual([s.name for s in sites.import_sites(ast.parse(source), is_main=True)], ["a"])

    def test_fallback_belongs_to_its_try(self):
        source = "try:\n    import a\nexcept ImportError:\n    import b\ntry:\n    import c\nexcept ImportError:\n    import d\n"
        found = sites.import_sites(ast.parse(source))
        self.assertEqual(found[0].group, found[1].group)
        self.assertEqual(found[2].group, found[3].group)
        self.assertNotEqual(found[0].group, found[2].group)


class Markers(unittest.TestCase):
    def test_markers(self):
        here = "%d.%d" % sys.version_info[:2]
        cases = [
            ('python_version == "%s"' % here, "", True),
            ('python_version < "3.0"', "", False),
            ('python_version >= "3.8" and sys_platform == "%s"' % sys.platform, "", True),
            ('extra == "socks"', "", False),
            ('extra == "socks"', "socks", True),
            ('extra == "Fast_Lane"', "fast-lane", True),
            ('(os_name == "nt" or os_name == "posix") and extra == "x"', "x", os.name in ("nt", "posix")),
            ('not a marker at all (', "", True),
        ]
        for text, extra, expected in cases:
            with self.subTest(text, extra=extra):
                self.assertIs(markers.evaluate(text, extra), expected)

    def test_versions_compare_as_pep_440_specifiers(self):
        # version, operator, the specifier's version, whether it matches
        cases = [
            # A compatible release: at least it, and the same up to its last number.
            ("2.2", "~=", "2.2", True),
            ("2.3", "~=", "2.2", True),
            ("2.10", "~=", "2.2", True),
            ("2.2.1", "~=", "2.2", True),
            ("3.0", "~=", "2.2", False),
            ("2.1", "~=", "2.2", False),
            ("2", "~=", "2.2", False),
            ("1.4.5", "~=", "1.4.5", True),
            ("1.4.9", "~=", "1.4.5", True),
            ("1.4.5.1", "~=", "1.4.5", True),
            ("1.5.0", "~=", "1.4.5", False),
            ("1.4", "~=", "1.4.5", False),
            ("3.12", "~=", "3.8", True),
            ("4.0", "~=", "3.8", False),
            ("3.7", "~=", "3.8", False),
            # Prefix matching: by numbers, the version padded with zeros.
            ("3.11", "==", "3.*", True),
            ("3.11.2", "==", "3.11.*", True),
            ("3", "==", "3.0.*", True),
            ("4.0", "==", "3.*", False),
            ("3.1", "==", "3.11.*", False),
            ("3.11", "!=", "3.*", False),
            ("4.0", "!=", "3.*", True),
            ("3.10", "!=", "3.1.*", True),
            # A pre-release's numbers are its release's, for the prefix;
            # it comes before its release, a post-release after.
            ("3.13.0rc1", "==", "3.13.*", True),
            ("3.13.0rc1", "~=", "3.13", False),
            ("3.13.0rc1", "<", "3.13", True),
            ("3.13.0rc1", ">=", "3.13.0", False),
            ("3.13.0rc1", ">", "3.13.0b4", True),
            ("3.13.0a2", "<", "3.13.0b1", True),
            ("3.13.0.dev1", "<", "3.13.0a1", True),
            ("3.13.0rc1.dev2", "<", "3.13.0rc1", True),
            ("3.13.0.post1", ">", "3.13", True),
            ("3.13.0-1", "==", "3.13.0.post1", True),
            ("3.13.1rc1", ">", "3.13.0", True),
            ("3.13.0+local", "==", "3.13", True),
            ("3.13", "==", "3.13.0.0", True),
            ("3.14.0a1", "~=", "3.13", True),
            ("3.14.0a1", "~=", "3.13.0", False),
            # Not versions: no match.
            ("posix", "~=", "3.8", False),
        ]
        for version, op, wanted, expected in cases:
            text = '"%s" %s "%s"' % (version, op, wanted)
            with self.subTest(text):
                self.assertIs(markers.evaluate(text), expected)
        # A marker variable on either side, as pip reads it.
        here = sys.version_info
        self.assertIs(markers.evaluate('python_version ~= "%d.0"' % here[0]), True)
        self.assertIs(markers.evaluate('python_version ~= "%d.%d"' % (here[0] + 1, 0)), False)
        self.assertIs(markers.evaluate('python_full_version ~= "%d.%d.0"' % (here[0], here[1] + 1)), False)
        # A compatible release of one number is no specifier: the marker
        # cannot be read, and holds, as every such marker does.
        self.assertIs(markers.evaluate('python_version ~= "2"'), True)


class RelativeNames(Fixture):
    def test_every_level_resolves_as_the_import_system_does(self):
        files = {"top/__init__.py": "", "top/mid/__init__.py": "", "top/mid/leaf.py": "", "top/x.py": "",
                 "top/mid/y.py": ""}
        cases = [("top.mid.leaf", ".y"), ("top.mid.leaf", "..x"), ("top.mid", ".y"), ("top.mid", "..x"),
                 ("top.mid.leaf", "..."), ("top", "..x"), ("top.mid.leaf", "....x")]
        write_tree(self.site, files)
        walk, _ = analysis.make_walk([self.site], [])
        for module, relative in cases:
            with self.subTest(module=module, relative=relative):
                node = walk.node(module)
                level = len(relative) - len(relative.lstrip("."))
                site = sites.Site(relative[level:], level, (), 1, sites.MODULE, None)
                try:
                    expected = [importlib.util.resolve_name(relative, node.package)]
                except (ImportError, ValueError):
                    expected = []
                self.assertEqual([name for name, _ in walk.targets(node, site)], expected)

    def test_beyond_the_top_level_package_is_missing(self):
        write_tree(self.site, {"a/__init__.py": "from ..x import y\n"})
        walk = self.walk("import a\n", {})
        self.assertIn("..x", walk.missing)
        self.assertEqual(self.shipped(walk), {"a"})


class Policy(Fixture):
    def test_what_is_followed_between_distributions(self):
        site = {
            # alpha requires beta, and omega through an extra that only top asks for.
            "alpha/__init__.py": """
                import delta                     # unconditional: needed whenever alpha is
                def f():
                    import beta                  # required
                    import gamma                 # optional: nothing requires it
                    import omega                 # required through the extra [fast], when asked
                    import alpha.tests           # a test package
                try:
                    import notinstalled
                except ImportError:
                    import fallback_one          # the try's import is missing: its handler runs
                try:
                    import gamma
                except ImportError:
                    import fallback_two          # gamma is not shipped: the handler runs
                try:
                    import beta
                except ImportError:
                    import fallback_three        # beta is shipped: the handler never runs
                """,
            "alpha/tests/__init__.py": "import pytest\n",
            "beta.py": "", "gamma.py": "", "delta.py": "", "omega.py": "",
            "fallback_one.py": "", "fallback_two.py": "", "fallback_three.py": "",
        }
        site.update(dist_info("alpha", ["beta>=1", 'omega; extra == "fast"', 'nothere; extra == "slow"'],
                              ["alpha/__init__.py", "alpha/tests/__init__.py"]))
        for name in ("beta", "gamma", "delta", "omega", "fallback-one", "fallback-two", "fallback-three"):
            site.update(dist_info(name, [], [name.replace("-", "_") + ".py"]))
        site["top.py"] = "import alpha\n"
        site.update(dist_info("top", ["alpha[fast]"], ["top.py"]))
        walk = self.completed("import alpha\n", site)
        # Every member of alpha's extra [fast] is installed, but no
        # requirement asks for it: installing omega changes nothing.
        self.assertEqual(self.shipped(walk), {"alpha", "beta", "delta", "fallback_one", "fallback_two"})
        decisions = {(e.importer, e.target): e.decision for e in walk.edges}
        self.assertEqual(decisions[("alpha", "gamma")], policy.OPTIONAL)
        self.assertEqual(decisions[("alpha", "omega")], policy.OPTIONAL)
        self.assertEqual(decisions[("alpha", "alpha.tests")], policy.DROPPED)
        # Reached through top, whose requirement asks for alpha[fast].
        walk = self.completed("import top\n", {})
        self.assertEqual(self.shipped(walk), {"top", "alpha", "beta", "delta", "omega", "fallback_one", "fallback_two"})

    def test_names_given_to_importing_calls(self):
        site = {"alpha/__init__.py": "import importlib\ndef load():\n    importlib.import_module('alpha.sub')\n"
                                     "    importlib.import_module('gamma')\n",
                "alpha/sub.py": "", "gamma.py": ""}
        site.update(dist_info("alpha", [], ["alpha/__init__.py", "alpha/sub.py"]))
        site.update(dist_info("gamma", [], ["gamma.py"]))
        walk = self.walk("import alpha\n", site)
        self.assertEqual(self.shipped(walk) - {"importlib"}, {"alpha", "alpha.sub"})
        decisions = {(e.importer, e.target, e.how): e.decision for e in walk.edges}
        self.assertEqual(decisions[("alpha", "gamma", policy.NAMED)], policy.OPTIONAL)

    def test_the_applications_own_code_follows_everything(self):
        site = {"gamma.py": "", "lib/__init__.py": "", "lib/tests/__init__.py": ""}
        site.update(dist_info("gamma", [], ["gamma.py"]))
        walk = self.walk("def f():\n    import gamma\n    import lib.tests\ntry:\n    import helper\n"
                         "except ImportError:\n    pass\n", site, {"helper.py": ""})
        self.assertEqual(self.shipped(walk), {"gamma", "helper", "lib", "lib.tests"})

    def test_stripped_metadata_still_follows_module_level_imports(self):
        # An egg-info without requires.txt, as Debian ships some.
        site = {"req/__init__.py": "import urllib_like\ndef f():\n    import extra_like\n",
                "req-1.0.egg-info/PKG-INFO": "Metadata-Version: 1.1\nName: req\n",
                "req-1.0.egg-info/top_level.txt": "req\n", "urllib_like.py": "", "extra_like.py": ""}
        walk = self.walk("import req\n", site)
        self.assertEqual(self.shipped(walk), {"req", "urllib_like"})

    def test_an_optional_part_brings_no_other_distribution(self):
        # big.build is reached only from inside big's functions: its own
        # module-level import of another distribution is optional too.
        site = {"big/__init__.py": "def setup():\n    from big import build\n",
                "big/build.py": "import tooling\n", "tooling.py": ""}
        site.update(dist_info("big", [], ["big/__init__.py", "big/build.py"]))
        site.update(dist_info("tooling", [], ["tooling.py"]))
        walk = self.walk("import big\n", site)
        self.assertEqual(self.shipped(walk), {"big", "big.build"})
        # Imported by the application itself, it is needed whole.
        walk = self.walk("import big\nimport big.build\n", {})
        self.assertEqual(self.shipped(walk), {"big", "big.build", "tooling"})

    def test_requirements_by_name_and_extra(self):
        site = dist_info("Main_Project", ["Other.Name (>=2)", "missing-extra-member; extra == 'x'",
                                          "win-only; sys_platform == 'never'"])
        site.update(dist_info("other-name"))
        write_tree(self.site, site)
        index = metadata.Index(metadata.distributions([self.site]))
        self.assertEqual(index.requires(index.by_project["main-project"]), {"other-name"})


class Completeness(Fixture):
    """What ships once the analysis is complete: whole distributions, the
    edges of whatever ships, plugins, the fallbacks that may run."""

    def test_a_distribution_ships_whole_less_its_test_suites(self):
        files = ["wide/__init__.py", "wide/loaded_by_name.py", "wide/data/table.csv", "wide/testing/__init__.py",
                 "wide/tests/__init__.py", "wide/tests/test_it.py", "wide/sub/tests/data.txt", "wide/conftest.py",
                 "wide.libs/libhelper.so.1", "../../../bin/wide-tool"]
        site = {name: "" for name in files if not name.startswith("..")}
        site.update(dist_info("wide", [], files))
        walk = self.completed("import wide\n", site)
        self.assertEqual(self.shipped(walk), {"wide", "wide.loaded_by_name", "wide.testing"})
        dist = self.index.by_project["wide"]
        data = layout.distribution_data(analysis.distribution_files(dist, self.index.files(dist)), (), [], [])
        self.assertEqual(sorted(data), ["wide.libs/libhelper.so.1", "wide/data/table.csv"])
        # --exclude trims it.
        data = layout.distribution_data(analysis.distribution_files(dist, self.index.files(dist)), ["wide.data"], [], [])
        self.assertEqual(sorted(data), ["wide.libs/libhelper.so.1"])

    def test_the_applications_own_requirements_start_the_chain(self):
        site = {"server/__init__.py": "def run(loop):\n    import importlib\n    importlib.import_module(loop)\n",
                "fastloop.py": "", "other.py": ""}
        site.update(dist_info("server", ['fastloop; extra == "standard"'], ["server/__init__.py"]))
        site.update(dist_info("fastloop", [], ["fastloop.py"]))
        site.update(dist_info("other", [], ["other.py"]))
        walk = self.walk("import server\nserver.run('fastloop')\n", site, stdlib=True)
        analysis.complete(walk, rules.Rules(), self.index)
        self.assertNotIn("fastloop", self.shipped(walk))
        # Declared as the application's project declares it, the extra counts.
        walk = self.walk("import server\nserver.run('fastloop')\n", site, stdlib=True)
        analysis.complete(walk, rules.Rules(), self.index, requires=["server[standard]", "absent>=1",
                                                                      "other; sys_platform == 'never'"])
        self.assertIn("fastloop", self.shipped(walk))
        self.assertNotIn("other", self.shipped(walk))

    def test_a_projects_dependencies_are_read_without_a_toml_library(self):
        cases = [
            ('[project]\nname = "a"\ndependencies = [\n  "x[y,z] >= 1", # why\n  \'w; python_version < "4"\',\n]\n'
             '[tool.other]\ndependencies = ["no"]\n', ["x[y,z] >= 1", 'w; python_version < "4"']),
            ('[project]\nname = "a"\n', []),
            ('[tool.pylauncher]\ninclude = ["x"]\n', []),
        ]
        for text, expected in cases:
            with self.subTest(text):
                with open(os.path.join(self.app, "pyproject.toml"), "w") as f:
                    f.write(text)
                self.assertEqual(config.project_requirements(os.path.join(self.app, "main.py")), expected)

    def test_a_lazily_exported_module_brings_its_module_level_imports(self):
        # lazy.tools ships only because lazy's __getattr__ names it; its own
        # module-level imports run whenever it is imported.
        site = {"lazy/__init__.py": "def __getattr__(name):\n    import importlib\n"
                                    "    return importlib.import_module('lazy.tools')\n",
                "lazy/tools.py": "import unittest\nimport pydoc\nimport req\n", "req.py": ""}
        site.update(dist_info("lazy", ["req"], ["lazy/__init__.py", "lazy/tools.py"]))
        site.update(dist_info("req", [], ["req.py"]))
        walk = self.completed("import lazy\n", site)
        self.assertTrue({"lazy.tools", "unittest", "pydoc", "req"} <= self.shipped(walk))

    def test_the_standard_library_is_followed_from_third_party_functions(self):
        site = {"tool.py": "def debug():\n    import pdb\n    pdb.set_trace()\n"}
        site.update(dist_info("tool", [], ["tool.py"]))
        walk = self.completed("import tool\n", site)
        self.assertIn("pdb", self.shipped(walk))
        # Within the standard library, a development tool reached from a
        # function stays out.
        walk = self.completed("import difflib\n", {})
        self.assertNotIn("doctest", self.shipped(walk))

    def test_a_fallback_runs_where_its_try_cannot_import(self):
        # (A handler's import of the same distribution ships anyway, with
        # the distribution: these fall back on the standard library.)
        site = {"fast_or_slow/__init__.py": "try:\n    from .fast import go\nexcept ImportError:\n"
                                            "    from sched import scheduler as go\n",
                "fast_or_slow/fast.py": "import accelerator\ndef go(): pass\n",
                "sure/__init__.py": "try:\n    from .one import x\nexcept ImportError:\n    from colorsys import rgb_to_hls as x\n",
                "sure/one.py": "x = 1\n"}
        site.update(dist_info("fast-or-slow", [], [n for n in site if n.startswith("fast_or_slow/")]))
        site.update(dist_info("sure", [], [n for n in site if n.startswith("sure/")]))
        walk = self.completed("import fast_or_slow, sure\n", site)
        shipped = self.shipped(walk)
        # accelerator is not installed: fast fails to import, the handler
        # runs and what it imports must be there.
        self.assertIn("sched", shipped)
        # sure.one imports for certain: the handler never runs.
        self.assertNotIn("colorsys", shipped)

    def test_the_standard_librarys_fallbacks_are_decided_on_this_interpreter(self):
        walk = self.completed("import random\n", {})
        shipped = self.shipped(walk)
        # random takes its hash from a module of this interpreter: hashlib,
        # its fallback, and OpenSSL with it, never run.
        self.assertNotIn("hashlib", shipped)
        # What an extension module imports as it loads ships with it.
        walk = self.completed("import decimal\n", {})
        shipped = self.shipped(walk)
        self.assertIn("numbers", shipped)
        self.assertNotIn("_pydecimal", shipped)

    def test_plugins_of_a_group_that_a_shipped_distribution_reads(self):
        site = {"checker/__init__.py": "from importlib.metadata import entry_points\n"
                                       "def checks():\n    return entry_points(group='lint.checks')\n",
                "checker/core.py": "", "strict/__init__.py": "", "named/__init__.py": "",
                "unrelated/__init__.py": ""}
        site.update(dist_info("checker", [], ["checker/__init__.py", "checker/core.py"]))
        site.update(dist_info("strict", [], ["strict/__init__.py"]))
        site.update(dist_info("named", [], ["named/__init__.py"]))
        site.update(dist_info("unrelated", [], ["unrelated/__init__.py"]))
        # Named by the host's code, named after the host, for another host.
        site["strict-1.0.dist-info/entry_points.txt"] = "[lint.checks]\nstrict = strict\n"
        site["named-1.0.dist-info/entry_points.txt"] = "[checker.extensions]\nnamed = named\n"
        site["unrelated-1.0.dist-info/entry_points.txt"] = "[other.host]\nu = unrelated\n[console_scripts]\nu = unrelated:main\n"
        walk = self.completed("import checker\n", site)
        self.assertEqual(self.shipped(walk) & {"strict", "named", "unrelated"}, {"strict", "named"})
        # A plugin manager's call, and a comparison of each entry point's group.
        for reader in ("pm.load_setuptools_entrypoints('other.host')\n",
                       "found = [ep for ep in eps if ep.group == 'other.host']\n"):
            with self.subTest(reader):
                site["checker/core.py"] = reader
                walk = self.completed("import checker\n", site)
                self.assertIn("unrelated", self.shipped(walk))

    def test_modules_named_in_strings_and_by_computed_names(self):
        site = {"workerlib/__init__.py": "", "workerlib/workers.py": "import gunicornish\nclass Worker: pass\n",
                "gunicornish.py": "", "ext/__init__.py": "", "ext/tables.py": "",
                "plugs/__init__.py": "", "plugs/one.py": "", "other/__init__.py": "", "other/one.py": ""}
        walk = self.completed(
            "import importlib\n"
            "WORKER = 'workerlib.workers:Worker'\n"
            "EXTENSIONS = ['ext.tables']\n"
            "def load(name, base='plugs'):\n"
            "    return importlib.import_module(f'{base}.{name}')\n", site)
        shipped = self.shipped(walk)
        self.assertTrue({"workerlib.workers", "gunicornish", "ext.tables", "plugs.one"} <= shipped, shipped)
        self.assertNotIn("other.one", shipped)

    def test_imports_no_scan_can_resolve_are_recorded_with_their_lines(self):
        site = {"loader/__init__.py": "import importlib\ndef load(name):\n    return importlib.import_module(name)\n"}
        site.update(dist_info("loader", [], ["loader/__init__.py"]))
        walk = self.completed("import importlib, sys, loader\n\nplugin = importlib.import_module(sys.argv[1])\n", site)
        findings = report.Report()
        report.fill(findings, walk, set(), [], set(), self.index)
        self.assertEqual([(os.path.basename(path), line) for path, line, _ in findings.unresolved],
                         [("main.py", 3)])

    def test_standard_library_modules_named_in_compiled_strings(self):
        suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
        site = {"fastlib/__init__.py": "from . import _speed\n"}
        write_tree(self.site, {})
        path = os.path.join(self.site, "fastlib", "_speed" + suffix)
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(b"\x7fELF\0cmath\0fractions\0PyInit__speed\0")
        walk = self.completed("import fastlib\n", site)
        self.assertTrue({"fastlib._speed", "cmath", "fractions"} <= self.shipped(walk))

    def test_an_import_of_what_is_imported_already_brings_nothing(self):
        # sqlfluff's `if sys.modules.get("pytest") is not None: import pytest`
        # shipped pytest, its plugins and Django wherever they were installed.
        site = {"testtool/__init__.py": "import json\n", "testtool/mark.py": "", "other.py": ""}
        cases = [
            ('if sys.modules.get("testtool") is not None:\n    import testtool\n', False),
            ('if sys.modules.get("testtool"):\n    from testtool import mark\n', False),
            # A submodule may not be imported yet where its package is.
            ('if sys.modules.get("testtool"):\n    import testtool.mark\n', True),
            ('if "testtool" in sys.modules and flag:\n    from testtool import mark\n    import other\n', False),
            ('if not sys.modules.get("testtool"):\n    import testtool\n', True),
            ('if "testtool" not in sys.modules:\n    import testtool\n', True),
            ('if sys.modules.get("testtool") or flag:\n    import testtool\n', True),
            ('if "other" in sys.modules:\n    pass\nelse:\n    import testtool\n', True),
        ]
        for source, ships in cases:
            with self.subTest(source):
                walk = self.completed("import sys\nflag = len(sys.argv) > 1\n" + source, site)
                self.assertEqual("testtool" in self.shipped(walk), ships)
                findings = report.Report()
                report.fill(findings, walk, set(), [], set(), self.index)
                self.assertEqual([name for name, _ in findings.missing], [])
        walk = self.completed('import sys\nif "testtool" in sys.modules and flag:\n    import other\n',
                              site)
        self.assertIn("other", self.shipped(walk), "the branch's other imports stay")

    def test_a_branch_on_a_flag_that_a_try_sets_imports_what_may_be_absent(self):
        # requests.compat: `has_simplejson` set by whether simplejson
        # imported; `if has_simplejson: from simplejson import ...` was told
        # missing wherever simplejson is not installed.
        site = {"plainjson.py": "class DecodeError(Exception): pass\n",
                "jsoncompat.py": "try:\n    import fastjsonx as j\n    has_fast = True\nexcept ImportError:\n"
                                 "    import plainjson as j\n    has_fast = False\n"
                                 "if has_fast:\n    from fastjsonx import DecodeError\n"
                                 "else:\n    from plainjson import DecodeError\n"}
        walk = self.completed("import jsoncompat\n", site)
        self.assertIn("plainjson", self.shipped(walk))
        findings = report.Report()
        report.fill(findings, walk, set(), [], set(), self.index)
        self.assertEqual([name for name, _ in findings.missing], [])

    def test_words_of_compiled_strings_are_searched_only_where_a_top_level_name_exists(self):
        # An extension module's strings hold some 10^5 words: each looked up
        # through every directory of the path made packaging take seconds.
        suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
        words = [b"word%d" % i for i in range(2000)] + [b"word7.part", b"fastlib.helper", b"fractions"]
        write_tree(self.site, {})
        path = os.path.join(self.site, "fastlib", "_speed" + suffix)
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(b"\x7fELF\0" + b"\0".join(words) + b"\0PyInit__speed\0")
        searched = []
        real_search = graph.Lookup._search

        def search(lookup, name, directories):
            searched.append(name)
            return real_search(lookup, name, directories)

        graph.Lookup._search = search
        try:
            walk = self.completed("import fastlib\n", {"fastlib/__init__.py": "from . import _speed\n",
                                                        "fastlib/helper.py": ""})
        finally:
            graph.Lookup._search = real_search
        self.assertTrue({"fastlib._speed", "fastlib.helper", "fractions"} <= self.shipped(walk))
        self.assertEqual(sorted(name for name in searched if name.startswith("word"))[:3], [],
                         "words that no directory holds were searched")

    @unittest.skipIf(sys.version_info < (3, 9), "zoneinfo is new in 3.9")
    def test_tzdata_ships_as_zoneinfos_fallback(self):
        files = ["tzdata/__init__.py", "tzdata/zoneinfo/__init__.py", "tzdata/zoneinfo/Europe/Paris"]
        site = {name: "" for name in files}
        site.update(dist_info("tzdata", [], files))
        walk = self.completed("import zoneinfo\n", site)
        self.assertIn("tzdata.zoneinfo", self.shipped(walk))
        walk = self.completed("import json\n", {})
        self.assertNotIn("tzdata", self.shipped(walk))


class RulesTable(Fixture):
    def test_a_rule_ships_a_distribution_whole(self):
        files = ["plug/__init__.py", "plug/a.py", "plug/b/__init__.py", "plug/b/c.py"]
        site = {name: "" for name in files}
        site.update(dist_info("plug", [], files))
        walk = self.walk("import plug\n", site)
        self.assertEqual(self.shipped(walk), {"plug"})
        path = os.path.join(self.root, "rules.json")
        with open(path, "w") as f:
            f.write('{"rules": [{"module": "plug", "distribution": true, "reason": "loads its parts by path"}]}')
        analysis.complete(walk, rules.Rules([path]))
        self.assertEqual(self.shipped(walk), {"plug", "plug.a", "plug.b", "plug.b.c"})


    def test_modules_a_package_names_in_its_configuration(self):
        site = {"tool/__init__.py": "import json\n", "tool/plugins.json": '{"load": ["tool.ext.alpha:run"]}',
                "tool/ext/__init__.py": "", "tool/ext/alpha.py": "", "tool/ext/beta.py": ""}
        walk = self.walk("import tool\n", site)
        self.assertEqual(self.shipped(walk), {"tool", "tool.ext", "tool.ext.alpha"})

    def test_entry_points_only_for_a_host_that_ships(self):
        files = ["ext/__init__.py", "ext/for_host.py", "ext/for_other.py"]
        site = {name: "" for name in files}
        site["ext/for_other.py"] = "import othertool\n"
        site.update({"host/__init__.py": "", "othertool.py": ""})
        site.update(dist_info("ext", [], files))
        site["ext-1.0.dist-info/entry_points.txt"] = (
            "[host.plugins]\nmine = ext.for_host\n[othertool]\n_ = ext.for_other\n"
            "[console_scripts]\next = ext.for_other:main\n")
        walk = self.completed("import host, ext\n", site)
        # ext ships whole; what its part for another tool imports of that
        # tool is optional.
        self.assertEqual(self.shipped(walk), {"host", "ext", "ext.for_host", "ext.for_other"})


class Namespaces(Fixture):
    def test_a_namespace_package_across_site_directories(self):
        other = os.path.join(self.root, "user-site-packages")
        write_tree(self.site, {"nsp/part_a.py": "import nsp.part_b\n"})
        write_tree(other, {"nsp/part_b.py": "", "nsp/part_c.py": ""})
        write_tree(self.app, {"main.py": "import nsp.part_a\n"})
        walk, _ = analysis.make_walk([self.app, self.site, other], graph.application_dirs([self.app]))
        node = graph.Node("__main__", graph.SOURCE, os.path.join(self.app, "main.py"), None)
        node.classified = node.own = node.own_files = True
        walk.lookup.found["__main__"] = node
        walk.ship(node, "the script", policy.ASKED)
        walk.run()
        self.assertEqual(self.shipped(walk), {"nsp", "nsp.part_a", "nsp.part_b"})
        self.assertEqual(walk.node("nsp").search, [os.path.join(self.site, "nsp"), os.path.join(other, "nsp")])


class Depth(Fixture):
    def test_a_chain_deeper_than_the_recursion_limit(self):
        depth = 3000
        files = {"chain/__init__.py": ""}
        for i in range(depth):
            files["chain/m%d.py" % i] = "import chain.m%d\n" % (i + 1) if i + 1 < depth else "X = 1\n"
        started = time.monotonic()
        walk = self.walk("import chain.m0\n", {}, files)
        self.assertEqual(len(self.shipped(walk)), depth + 1)
        self.assertLess(time.monotonic() - started, 60)


class SourceTreeData(Fixture):
    def test_what_a_source_tree_ships_as_data(self):
        write_tree(self.app, {
            "pkg/__init__.py": "", "pkg/data.txt": "data", "pkg/assets/logo.svg": "<svg/>",
            "pkg/.env": "SECRET=1", "pkg/.git/config": "[core]", "pkg/cli.py~": "old", "pkg/x.swp": "",
            "pkg/merge.orig": "", "pkg/merge.rej": "", "pkg/__pycache__/x.cpython-311.pyc": "",
            "pkg/dist/.packaged": "Made by the packager", "pkg/dist/lib/libpython.so": "",
            "pkg/sub/__init__.py": "", "pkg/sub/inner.txt": "",
        })
        os.symlink(".", os.path.join(self.app, "pkg", "assets", "self"))
        os.symlink(self.root, os.path.join(self.app, "pkg", "outside"))
        warnings, left_out = [], []
        found = layout.tree_data(os.path.join(self.app, "pkg"), warnings, left_out)
        self.assertEqual(sorted(found), ["assets/logo.svg", "data.txt"])
        self.assertEqual(sorted(os.path.basename(w.split(":")[0]) for w in warnings), ["outside", "self"])
        self.assertEqual(sorted(os.path.basename(p) for p in left_out),
                         sorted([".env", ".git", "cli.py~", "x.swp", "merge.orig", "merge.rej", "__pycache__",
                                 ".packaged"]))

    def test_where_a_link_may_lead(self):
        def unasked():
            raise AssertionError("the shipped set's lists were read where the decision needs none")

        # name, the resolved target, its parts below an own directory (None:
        # in none), whether the shipped set installed it, followed
        cases = [
            ("the process's environment, though listed", "/proc/self/environ", None, lambda: True, False),
            ("the kernel's objects, in the application's directory", "/sys/kernel", ["kernel"], unasked, False),
            ("a device", "/dev/sda", None, lambda: True, False),
            ("a file of the application's", "/app/data/x.txt", ["data", "x.txt"], unasked, True),
            ("the application's dotfile", "/app/.env", [".env"], lambda: False, False),
            ("a shipped distribution's file in the application's .venv", "/app/.venv/lib/d/x.txt",
             [".venv", "lib", "d", "x.txt"], lambda: True, True),
            ("a shipped distribution's file elsewhere", "/usr/share/javascript/jquery/jquery.js", None,
             lambda: True, True),
            ("a file no shipped distribution installed", "/etc/shadow", None, lambda: False, False),
            ("a place whose name only starts as /proc's", "/procedures/x.txt", None, lambda: True, True),
        ]
        for name, target, own_parts, installed, followed in cases:
            with self.subTest(name):
                why = policy.link_followed(target, own_parts, installed)
                self.assertEqual(why is None, followed, why)

    def test_recorded_data_is_what_the_record_lists(self):
        files = {"pkg/__init__.py": "", "pkg/listed.json": "{}", "pkg/unlisted.json": "{}",
                 "pkg/_speed.cpython-39-x86_64-linux-gnu.so": "", "pkg/sub/__init__.py": "",
                 "pkg/sub/own.txt": "", "pkg/stubs/mod.pyi": ""}
        write_tree(self.site, files)
        listed = [os.path.join(self.site, *p.split("/")) for p in files if p != "pkg/unlisted.json"]
        found = layout.recorded_data(os.path.join(self.site, "pkg"), listed)
        self.assertEqual(sorted(found), ["listed.json", "stubs/mod.pyi"])


class Cache(Fixture):
    def setUp(self):
        super().setUp()
        saved = os.environ.get("XDG_CACHE_HOME")
        os.environ["XDG_CACHE_HOME"] = os.path.join(self.root, "cache")
        self.addCleanup(lambda: os.environ.pop("XDG_CACHE_HOME") if saved is None
                        else os.environ.__setitem__("XDG_CACHE_HOME", saved))

    def test_entries_survive_and_a_changed_file_has_another_key(self):
        path = os.path.join(self.root, "m.py")
        write_tree(self.root, {"m.py": "import a\n"})
        key = cache.file_key(path)
        store = cache.Store("test")
        store.put(key, [("a", 0, (), 1, sites.MODULE, None)])
        store.save()
        self.assertEqual(cache.Store("test").get(key), [("a", 0, (), 1, sites.MODULE, None)])
        write_tree(self.root, {"m.py": "import a, b\n"})
        self.assertNotEqual(cache.file_key(path), key)

    def test_a_damaged_or_unwritable_cache_is_not_used(self):
        store = cache.Store("test")
        os.makedirs(os.path.dirname(store.path))
        with open(store.path, "wb") as f:
            f.write(b"\xff not marshal")
        self.assertIsNone(cache.Store("test").get("anything"))
        os.chmod(os.path.dirname(store.path), 0o500)
        self.addCleanup(os.chmod, os.path.dirname(store.path), 0o700)
        store.put("key", 1)
        store.save()  # no error: the cache is only an aid
        if os.geteuid() != 0:
            self.assertIsNone(cache.Store("test").get("key"))

    def test_past_the_limit_the_least_recently_used_entries_go(self):
        store = cache.Store("test")
        def value(i):  # distinct objects: marshal writes a repeated one once
            return b"%d" % i * 300
        for i in range(40):
            store.put("k%d" % i, value(i))
        store.save()
        store = cache.Store("test")
        self.assertEqual(store.get("k0"), value(0))  # used again: now the most recent
        store.put("new", value(40))
        saved = cache.LIMIT
        cache.LIMIT = 20 * 1000
        self.addCleanup(setattr, cache, "LIMIT", saved)
        store.save()
        kept = cache.Store("test").load()
        self.assertLessEqual(len(marshal.dumps(kept)), cache.LIMIT * cache.KEPT)
        self.assertIn("k0", kept)
        self.assertIn("new", kept)
        self.assertIn("k39", kept)
        self.assertNotIn("k1", kept)  # the oldest left are the first to go
        self.assertGreater(len(kept), 5)

    def test_another_packager_never_reads_this_ones_entries(self):
        store = cache.Store("test")
        store.put("key", 1)
        store.save()
        self.assertEqual(cache.Store("test").get("key"), 1)
        saved = cache._tag
        self.addCleanup(setattr, cache, "_tag", saved)
        # The digest covers the packager's own files: one changed, another tag.
        real_walk = os.walk
        module = os.path.join(self.root, "extra.py")
        write_tree(self.root, {"extra.py": "X = 1\n"})

        def walk(top, *args, **kwargs):
            for entry in real_walk(top, *args, **kwargs):
                yield entry
            yield self.root, [], ["extra.py"]
        cache._tag = None
        os.walk = walk
        try:
            first = cache.tag()
            write_tree(self.root, {"extra.py": "X = 2\n"})
            cache._tag = None
            second = cache.tag()
        finally:
            os.walk = real_walk
        self.assertNotEqual(first, saved)
        self.assertNotEqual(first, second)
        old_file = cache.Store("test").path.replace(cache._tag, saved)
        self.assertTrue(os.path.isfile(old_file))
        store = cache.Store("test")
        self.assertIsNone(store.get("key"))
        # Saving removes the other packager's file of the same store only.
        other_store = os.path.join(os.path.dirname(old_file), "other-" + os.path.basename(old_file))
        with open(other_store, "wb") as f:
            f.write(marshal.dumps({}))
        store.put("key", 2)
        store.save()
        self.assertEqual(sorted(os.listdir(os.path.dirname(old_file))),
                         sorted([os.path.basename(store.path), os.path.basename(other_store)]))
        self.assertTrue(os.path.isfile(module))

    def test_one_compiling_child_or_several_give_the_same_bytes(self):
        from packager.output import compiler
        sources = {"m%d.pyc" % i: ("m%d.py" % i, b"X = {%d, 'a', 'b', 'c'}\ndef f():\n    return X\n" % i)
                   for i in range(2 * compiler.PER_CHILD + 7)}
        results = []
        for children in (1, compiler.CHILDREN):
            compiler.COMPILED.entries = {}  # nothing from a cache: each compiles all
            saved, compiler.CHILDREN = compiler.CHILDREN, children
            try:
                results.append(compiler.compile_all(sources))
            finally:
                compiler.CHILDREN = saved
        self.assertEqual(sorted(results[0]), sorted(sources))
        self.assertEqual(results[0], results[1])

    def test_modules_are_compiled_by_several_children_at_once(self):
        from packager.output import compiler
        sources = {"m%d.pyc" % i: ("m%d.py" % i, b"X = %d\n" % i) for i in range(4 * compiler.PER_CHILD)}
        started = []
        real_popen, real_count = compiler.subprocess.Popen, compiler.os.cpu_count

        def popen(*args, **kwargs):
            started.append(args)
            return real_popen(*args, **kwargs)

        compiler.COMPILED.entries = {}
        compiler.subprocess.Popen, compiler.os.cpu_count = popen, lambda: 4
        try:
            compiled = compiler.compile_all(sources)
        finally:
            compiler.subprocess.Popen, compiler.os.cpu_count = real_popen, real_count
        self.assertEqual(sorted(compiled), sorted(sources))
        self.assertEqual(len(started), min(compiler.CHILDREN, 4))

    def test_cached_sites_give_the_same_graph(self):
        site = {"alpha/__init__.py": "import beta\ndef f():\n    import gamma\n", "beta.py": "", "gamma.py": ""}
        first = self.walk("import alpha\n", site)
        graph.SITES.save()
        second = self.walk("import alpha\n", {})
        self.assertEqual(self.shipped(first), self.shipped(second))
        self.assertEqual(sorted(first.edges), sorted(second.edges))

    def test_a_module_that_asks_by_name_is_neither_parsed_nor_compiled_again(self):
        # It imports by a computed name from its own package, names a module
        # in a string and reads an entry-point group.
        site = {"alpha/__init__.py": textwrap.dedent("""\
                    import importlib
                    from importlib.metadata import entry_points
                    HANDLER = "alpha.handlers.json_handler:Handler"
                    def load(kind):
                        importlib.import_module("alpha.kinds." + kind)
                        return entry_points(group="alpha.plugins")
                    """),
                "alpha/handlers/__init__.py": "", "alpha/handlers/json_handler.py": "",
                "alpha/kinds/__init__.py": "", "alpha/kinds/one.py": "", "alpha/kinds/two.py": ""}
        first = self.walk("import alpha\n", site)
        graph.SITES.save()
        graph.NAMES.save()
        parsed = []
        real_parse = graph.Walk.parse

        def parse(walk, node, path=None):
            parsed.append(node.name)
            return real_parse(walk, node, path)
        graph.Walk.parse = parse
        try:
            second = self.walk("import alpha\n", {})
        finally:
            graph.Walk.parse = real_parse
        self.assertNotIn("alpha", parsed)
        self.assertIn("alpha.kinds.two", self.shipped(second))
        self.assertIn("alpha.handlers.json_handler", self.shipped(second))
        self.assertEqual(self.shipped(first), self.shipped(second))
        self.assertEqual(sorted(map(repr, first.edges)), sorted(map(repr, second.edges)))
        self.assertEqual(first.groups_read, second.groups_read)
        self.assertEqual(second.groups_read, {"alpha.plugins": {"alpha"}})


if __name__ == "__main__":
    unittest.main()
