"""packager.environment.sitedirs, in-process: what .pth and .egg-link files add to the
search, read from a fixture site directory that holds every form (plain
lines, hidden and missing ones, setuptools' two editable forms, a computed
finder, a site hook, an egg-link), and never run."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import ENV, FIXTURES, SOURCE_DIR

sys.path.insert(0, SOURCE_DIR)
from packager.environment import sitedirs  # noqa: E402

ROOT = os.path.join(FIXTURES, "sitedirs")
SITE = os.path.join(ROOT, "site")
SITE2 = os.path.join(ROOT, "site2")


def src(name):
    return os.path.join(ROOT, name)


class SiteDirectories(unittest.TestCase):
    def setUp(self):
        # Anything that ran a hook or a finder would make this directory.
        scratch = tempfile.mkdtemp(prefix="sitedirs-test-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.marker = os.path.join(scratch, "ran")
        os.environ["SITEDIRS_MARKER"] = self.marker
        self.addCleanup(os.environ.pop, "SITEDIRS_MARKER", None)

    def tearDown(self):
        self.assertFalse(os.path.exists(self.marker), "a .pth line or a finder module was executed")

    def test_paths_in_the_order_site_adds_them(self):
        # Before 3.13 site reads hidden .pth files too; .hidden.pth sorts first.
        hidden = [src("src_hidden")] if sys.version_info < (3, 13) else []
        # site dirs, known paths, the directories added
        cases = [
            ("one site directory", [SITE], [], hidden + [src("src_c"), src("src_a"), src("src_b"), src("src_egg")]),
            ("a second one adds only what is new", [SITE, SITE2], [],
             hidden + [src("src_c"), src("src_a"), src("src_b"), src("src_egg"), src("src_d")]),
            ("what the search path has already is left out", [SITE2], [src("src_a")], [src("src_d")]),
            ("a missing site directory adds nothing", [os.path.join(ROOT, "nowhere")], [], []),
        ]
        for name, dirs, known, paths in cases:
            with self.subTest(name):
                self.assertEqual(sitedirs.scan(dirs, known=known).paths, paths)

    def test_editable_finders_are_read_not_run(self):
        found = sitedirs.scan([SITE])
        self.assertEqual(found.modules, {"flat": "/projects/flat/flat", "single": "/projects/flat/single.py"})
        self.assertEqual(found.namespaces, {"ns": ["/projects/flat/ns"]})

    def test_the_first_finder_of_a_name_answers(self):
        self.assertEqual(sitedirs.scan([SITE, SITE2]).modules,
                         {"flat": "/projects/flat/flat", "single": "/projects/flat/single.py",
                          "other": "/projects/flat2/other"})

    def test_import_lines_not_run_are_listed(self):
        found = sitedirs.scan([SITE, SITE2])
        self.assertEqual(found.hooks, [
            sitedirs.Hook(os.path.join(SITE, "__editable__.computed-1.0.pth"), 1,
                          "import __editable___computed_1_0_finder; __editable___computed_1_0_finder.install()"),
            sitedirs.Hook(os.path.join(SITE, "c_hook.pth"), 1,
                          "import os; os.makedirs(os.environ['SITEDIRS_MARKER'])"),
        ])

    def test_directory_lines_of_one_file(self):
        # the .pth file, the directories its lines name, as site joins them
        cases = [
            ("a_plain.pth", [os.path.join(SITE, "../src_a"), os.path.join(SITE, "missing_dir"),
                             os.path.join(SITE, "../src_b")]),
            ("__editable__.srcproj-1.0.pth", [os.path.join(SITE, "../src_c")]),
            ("c_hook.pth", []),
            ("__editable__.flat-1.0.pth", []),
            ("no_such.pth", []),
        ]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(sitedirs.directories(os.path.join(SITE, name)), expected)

    def test_finder_tables(self):
        finder = os.path.join(SITE, "__editable___flat_1_0_finder.py")
        computed = os.path.join(SITE, "__editable___computed_1_0_finder.py")
        self.assertEqual(sitedirs.read_finder(finder)[0]["flat"], "/projects/flat/flat")
        for path in (computed, os.path.join(SITE, "no_such_finder.py"), os.path.join(SITE, "a_plain.pth")):
            with self.subTest(os.path.basename(path)):
                self.assertIsNone(sitedirs.read_finder(path))


# What a child prints of the paths site gave it: its prefixes and sys.path,
# less the checkout that it put first to import the packager.
PATHS = "import json, sys; print(json.dumps([sys.prefix, sys.exec_prefix, [p for p in sys.path if p != %r]]))"
AS_DATA = ("import sys; sys.path.insert(0, %r); from packager.environment import sitedirs; sitedirs.add_site_directories(); "
           % SOURCE_DIR) + PATHS % SOURCE_DIR


class SiteAsData(unittest.TestCase):
    """An interpreter started without site (-S) gets from
    add_site_directories the prefixes and search path that site gives it,
    .pth directory lines included, without running the .pth file's import
    line: for virtual environments with and without the system's site
    directories, and for the interpreter itself."""

    def test_the_paths_site_gives(self):
        work = tempfile.mkdtemp(prefix="sitedirs-test-")
        self.addCleanup(shutil.rmtree, work, True)
        marker = os.path.join(work, "hook-ran")
        added = os.path.join(work, "added")
        os.mkdir(added)
        pythons = [("the interpreter itself", sys.executable)]
        for name, options in (("venv", []), ("venv-with-system-site", ["--system-site-packages"])):
            venv = os.path.join(work, name)
            subprocess.run([sys.executable, "-m", "venv", "--without-pip"] + options + [venv], check=True, env=ENV)
            python = os.path.join(venv, "bin", "python")
            site = subprocess.run([python, "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                                  stdout=subprocess.PIPE, universal_newlines=True, check=True, env=ENV).stdout.strip()
            with open(os.path.join(site, "hook.pth"), "w") as f:
                f.write("%s\nimport os; open(%r, 'a').close()\n" % (added, marker))
            pythons.append((name, python))
        for name, python in pythons:
            with self.subTest(name):
                given = subprocess.run([python, "-I", "-c", PATHS % SOURCE_DIR], stdout=subprocess.PIPE,
                                       universal_newlines=True, check=True, env=ENV, cwd=work)
                if os.path.exists(marker):
                    os.remove(marker)  # site ran the hook: that is what site does
                read = subprocess.run([python, "-I", "-S", "-c", AS_DATA], stdout=subprocess.PIPE,
                                      universal_newlines=True, check=True, env=ENV, cwd=work)
                self.assertFalse(os.path.exists(marker), "the .pth file's import line ran")
                self.assertEqual(read.stdout, given.stdout)
                if name != "the interpreter itself":
                    self.assertIn(added, read.stdout)


if __name__ == "__main__":
    unittest.main()
