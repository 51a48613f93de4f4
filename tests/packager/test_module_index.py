"""The index of a folder's lib/ and the finder that serves imports from it:
what the packager puts into it, the same import record as the import
system's own search for every module in it, the search left to do what the
index cannot know, and a packaged application that imports past it."""

import importlib.machinery
import marshal
import os
import shutil
import sys
import unittest

from support import FIXTURES, SOURCE_DIR, PackagerTest, run, temp_dir

if SOURCE_DIR not in sys.path:
    sys.path.insert(0, SOURCE_DIR)
from packager import templates  # noqa: E402
from packager.output import folder

EXTENSION = importlib.machinery.EXTENSION_SUFFIXES[0]
# A lib/ as the packager could write it: file name -> what the index holds
# for it, or None where the import system's search is left to find it.
FOLDER = {
    "plain.pyc": ("plain", ("", "plain.pyc", 0)),
    "fast.pyc": None,
    "fast" + EXTENSION: ("fast", ("", "fast" + EXTENSION, 2)),  # an extension module wins
    "both.pyc": None,
    "both/__init__.pyc": ("both", ("", "both/__init__.pyc", 1)),  # a package wins
    "pkg/__init__.pyc": ("pkg", ("", "pkg/__init__.pyc", 1)),
    "pkg/mod.pyc": ("pkg.mod", ("pkg", "mod.pyc", 0)),
    "pkg/sub/__init__.pyc": ("pkg.sub", ("pkg", "sub/__init__.pyc", 1)),
    "pkg/sub/deep.pyc": ("pkg.sub.deep", ("pkg/sub", "deep.pyc", 0)),
    "pkg/data.txt": None,
    "extpkg/__init__" + EXTENSION: ("extpkg", ("", "extpkg/__init__" + EXTENSION, 3)),
    # With its source, where the search reads the compiled file from
    # __pycache__: left to the search.
    "sourced.py": None,
    "sourced/__pycache__/x.pyc": None,
    "withsource.py": None,
    "__pycache__/withsource.%s.pyc" % sys.implementation.cache_tag: None,
    "namespace/inner.pyc": None,
    "not-a-name.pyc": None,
    "__main__.pyc": None,
    "__startup__.pyc": None,
    "__startup_index__.pyc": None,
    "shared-libraries/libthing.so": None,
    "start-up/encodings/__init__.pyc": None,  # imported while the interpreter starts
    "start-up/encodings/utf_8.pyc": ("encodings.utf_8", ("start-up/encodings", "utf_8.pyc", 0)),
    "start-up/top.pyc": None,  # start-up/ is no place of sys.path once the interpreter runs
}


def make_lib(test):
    lib = os.path.join(temp_dir(test), "lib")
    for name in FOLDER:
        path = os.path.join(lib, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb"):
            pass
    return lib


class TheIndex(unittest.TestCase):
    def test_what_the_packager_puts_into_it(self):
        lib = make_lib(self)
        expected = dict(entry for entry in FOLDER.values() if entry is not None)
        self.assertEqual(folder.module_index(lib), expected)
        folder.write_module_index(lib)
        with open(os.path.join(lib, "modules.index"), "rb") as f:
            self.assertEqual(marshal.loads(f.read()), ("pylauncher module index 1", expected))

    def finder(self, lib):
        finder = templates.load("index")
        finder.install([os.path.join(os.path.dirname(lib), "lib", "library.zip"), lib])
        return finder

    def searched(self, name, path, roots):
        saved = sys.path[:]
        sys.path[:] = roots
        try:
            return importlib.machinery.PathFinder.find_spec(name, path)
        finally:
            sys.path[:] = saved
            importlib.machinery.PathFinder.invalidate_caches()

    def found(self, finder, name, path, roots):
        saved = sys.path[:]
        sys.path[:] = roots
        try:
            return finder.find_spec(name, path)
        finally:
            sys.path[:] = saved

    def test_each_record_is_the_searchs(self):
        lib = make_lib(self)
        folder.write_module_index(lib)
        finder = self.finder(lib)
        roots = finder.TOP[:]
        for name, (directory, _, _) in folder.module_index(lib).items():
            with self.subTest(name):
                path = [os.path.join(lib, *directory.split("/"))] if directory else None
                ours, theirs = self.found(finder, name, path, roots), self.searched(name, path, roots)
                self.assertIsNotNone(ours)
                for attribute in ("name", "origin", "submodule_search_locations", "has_location", "cached",
                                  "parent"):
                    self.assertEqual(getattr(ours, attribute), getattr(theirs, attribute), attribute)
                self.assertIs(type(ours.loader), type(theirs.loader))
                self.assertEqual((ours.loader.name, ours.loader.path), (theirs.loader.name, theirs.loader.path))

    def test_what_it_cannot_know_is_left_to_the_search(self):
        lib = make_lib(self)
        folder.write_module_index(lib)
        finder = self.finder(lib)
        roots = finder.TOP[:]
        elsewhere = os.path.join(temp_dir(self), "plugins")
        cases = {
            "a place put before the folder's": ("plain", None, [elsewhere] + roots),
            "the folder's places not first": ("plain", None, roots[::-1]),
            "a package path of another place": ("pkg.mod", [elsewhere], roots),
            "a package path grown": ("pkg.mod", [os.path.join(lib, "pkg"), elsewhere], roots),
            "a module not in the index": ("withsource", None, roots),
            "a package's module asked at the top": ("mod", None, roots),
        }
        for case, (name, path, searched) in cases.items():
            with self.subTest(case):
                self.assertIsNone(self.found(finder, name, path, searched))
        self.assertIsNotNone(self.found(finder, "plain", None, roots))
        finder.invalidate_caches()
        self.assertIsNone(self.found(finder, "plain", None, roots))

    def test_an_index_that_cannot_serve_finds_nothing(self):
        cases = (("missing", None), ("damaged", b"\x00not marshal"),
                 ("another format", marshal.dumps(("pylauncher module index 0", {"plain": ("", "plain.pyc", 0)}))),
                 ("no table", marshal.dumps(("pylauncher module index 1", ["plain"]))))
        for case, content in cases:
            with self.subTest(case):
                lib = make_lib(self)
                if content is not None:
                    with open(os.path.join(lib, "modules.index"), "wb") as f:
                        f.write(content)
                finder = self.finder(lib)
                self.assertIsNone(self.found(finder, "plain", None, finder.TOP[:]))


class InThePackagedApplication(PackagerTest):
    def test_imports_past_the_index_are_pythons(self):
        work = temp_dir(self)
        app = os.path.join(work, "app")
        script = os.path.join(FIXTURES, "index", "index_app.py")
        self.package_ok(script, "--name", "app", "--output", app)
        self.assertTrue(os.path.isfile(os.path.join(app, "lib", "modules.index")))
        expected = ("package module the folder's\nshadowed the plugin\nlate written late\n")
        self.assertEqual(run([sys.executable, "-s", script]).stdout, expected)
        result = run([os.path.join(app, "app")])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, expected, ""))
        # Without its index, or with one that does not serve, the folder runs
        # as well, on the import system's search.
        for case, content in (("missing", None), ("damaged", b"\x00")):
            with self.subTest(case):
                copy = os.path.join(work, case)
                shutil.copytree(app, copy, symlinks=True)
                index = os.path.join(copy, "lib", "modules.index")
                os.remove(index)
                if content is not None:
                    with open(index, "wb") as f:
                        f.write(content)
                result = run([os.path.join(copy, "app")])
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, expected, ""))

    def test_an_archive_has_no_index_of_lib(self):
        app = os.path.join(temp_dir(self), "zip")
        self.package_ok(os.path.join(FIXTURES, "index", "index_app.py"), "--name", "app", "--output", app,
                        "--layout", "zip")
        self.assertFalse(os.path.exists(os.path.join(app, "lib", "modules.index")))
        self.assertFalse(os.path.exists(os.path.join(app, "lib", "__startup_index__.pyc")))


if __name__ == "__main__":
    unittest.main()
