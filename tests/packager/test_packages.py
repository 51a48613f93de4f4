"""What goes into the directory, and how the application is run: packages
with an extension module or data files, the entry forms (script, -m module,
-m package), and what the import analysis ships or leaves out."""

import os
import shutil
import sys
import unittest
import zipfile

from support import (BUILD_LAUNCHER, ENV, FIXTURES, NATIVE_MODULE, PackagerTest, run, sandbox_unavailable,
                     sandboxed, temp_dir)


def run_app(argv, **kwargs):
    """Runs a packaged application, in the sandbox where the machine allows one."""
    return run(argv if sandbox_unavailable() else sandboxed(argv), **kwargs)


def archive_names(app):
    with zipfile.ZipFile(os.path.join(app, "lib", "library.zip")) as archive:
        return set(archive.namelist())


def shipped_modules(app):
    """The compiled modules of either layout, by their path below the search
    entry they are found in: lib/, the archive, or lib/start-up while the
    interpreter starts."""
    lib = os.path.join(app, "lib")
    names = {name.replace(os.sep, "/") for name in files_below(lib) if name.endswith(".pyc")}
    names = {name[len("start-up/"):] if name.startswith("start-up/") else name for name in names}
    if os.path.exists(os.path.join(lib, "library.zip")):
        names |= archive_names(app)
    return names


def files_below(directory):
    return {os.path.relpath(os.path.join(parent, name), directory)
            for parent, _, names in os.walk(directory) for name in names}


class Packages(PackagerTest):
    def test_package_with_an_extension_module(self):
        if not os.path.isfile(NATIVE_MODULE):
            self.fail("PACKAGER_NATIVE_MODULE does not name the built fixture module")
        work = temp_dir(self)
        source = os.path.join(work, "src")
        shutil.copytree(os.path.join(FIXTURES, "native"), source, ignore=shutil.ignore_patterns("*.c"))
        shutil.copy(NATIVE_MODULE, os.path.join(source, "nativepkg"))
        app = os.path.join(work, "native")
        packaging = self.package_ok(os.path.join(source, "native_app.py"), "--name", "native",
                                    "--output", app, "--layout", "zip")
        self.assertEqual(packaging.stderr, "")
        self.assertIn("packages as files: nativepkg", packaging.stdout)

        # Neither the extension module nor its package can be loaded from the
        # archive: both are files in lib/.
        lib = os.path.join(app, "lib")
        self.assertEqual(files_below(os.path.join(lib, "nativepkg")),
                         {"__init__.pyc", "words.pyc", os.path.basename(NATIVE_MODULE)})
        self.assertFalse([name for name in archive_names(app) if name.startswith("nativepkg")])

        args = ["packaged", "words"]
        actual = run_app([os.path.join(app, "native")] + args)
        expected = run([sys.executable, "-E", "-s", os.path.join(source, "native_app.py")] + args)
        self.assertSameRun(actual, expected)
        self.assertIn("loaded from nativepkg", actual.stdout)

    def test_package_with_data_files(self):
        app = os.path.join(temp_dir(self), "data")
        script = os.path.join(FIXTURES, "data", "data_app.py")
        packaging = self.package_ok(script, "--output", app, "--layout", "zip")
        self.assertEqual(packaging.stderr, "")
        # The data files of the packages imported, beside their modules; not
        # those of a subpackage nobody imports, nor type markers.
        self.assertEqual(files_below(os.path.join(app, "lib", "datapkg")),
                         {"__init__.pyc", "words.txt", os.path.join("templates", "greeting.txt")})
        self.assertFalse([name for name in archive_names(app) if name.startswith("datapkg")])
        # The summary tells the true sizes.
        total = sum(os.path.getsize(os.path.join(app, name)) for name in files_below(app))
        zip_size = os.path.getsize(os.path.join(app, "lib", "library.zip"))
        self.assertIn("(%d bytes)" % zip_size, packaging.stdout)
        self.assertIn("(%d bytes) in %d files" % (total, len(files_below(app))), packaging.stdout)
        self.assertIn("data files:        2\n", packaging.stdout)

        actual = run_app([os.path.join(app, "data_app")])
        self.assertSameRun(actual, run([sys.executable, "-E", "-s", script]))
        self.assertEqual(actual.stdout, "alpha beta gamma delta\nHello, packager, from the data file.\n")

    def test_entry_forms_run_as_main(self):
        # name, the packager's entry arguments, the plain interpreter's
        entry = os.path.join(FIXTURES, "entry")
        cases = [
            ("module", ["-m", "entrymod"], ["-m", "entrymod"]),
            ("package", ["-m", "entrypkg"], ["-m", "entrypkg"]),
            ("submodule", ["-m", "entrypkg.cli"], ["-m", "entrypkg.cli"]),
            ("script", [os.path.join(entry, "entry_script.py")], [os.path.join(entry, "entry_script.py")]),
        ]
        work = temp_dir(self)
        for name, packager_args, python_args in cases:
            with self.subTest(name):
                app = os.path.join(work, name)
                # -m searches the current directory first, as python -m does.
                packaging = self.package_ok(*packager_args, "--name", name, "--output", app, cwd=entry)
                self.assertEqual(packaging.stderr, "")
                args = ["one", "two words", "--three"]
                actual = run_app([os.path.join(app, name)] + args)
                expected = run([sys.executable, "-s"] + python_args + args, cwd=entry,
                               env=dict(ENV, PYTHONPATH=entry))
                self.assertSameRun(actual, expected)
                self.assertIn("name __main__\n", actual.stdout)
                self.assertGreater(actual.returncode, 2)

    def test_what_the_analysis_ships(self):
        # script, extra arguments, archive entries that must be there, entries that must not
        cases = [
            # The standard library's self-tests and debuggers are not followed
            # from inside its functions, nor anything excluded.
            ("import heapq, pickle, argparse\n", ["--exclude", "gettext"],
             ["heapq.pyc", "pickle.pyc", "argparse.pyc"],
             ["doctest.pyc", "pdb.pyc", "unittest/__init__.pyc", "pydoc.pyc", "gettext.pyc"]),
            # They are followed from the application's functions and from the
            # standard library's module level, and a module the standard
            # library imports by computed name comes along.
            ("import xmlrpc.server, xml.sax\ndef later():\n    import doctest\n", [],
             ["xmlrpc/server.pyc", "pydoc.pyc", "doctest.pyc", "pdb.pyc", "xml/sax/expatreader.pyc"], []),
            # --include: a package whole, a module with what it imports.
            ("pass\n", ["--include", "email", "--include", "xml.dom.minidom"],
             ["email/mime/text.pyc", "email/mime/__init__.pyc", "xml/dom/minidom.pyc"],
             ["xml/etree/ElementTree.pyc"]),
        ]
        work = temp_dir(self)
        for number, (source, args, present, absent) in enumerate(cases):
            with self.subTest(source=source, args=args):
                script = os.path.join(work, "app%d.py" % number)
                with open(script, "w") as f:
                    f.write(source)
                app = os.path.join(work, "out%d" % number)
                self.package_ok(script, "--output", app, *args)
                names = shipped_modules(app)
                self.assertIn("__main__.pyc", names)
                self.assertIn("__startup__.pyc", names)
                self.assertIn("encodings/__init__.pyc", names)
                self.assertEqual([name for name in present if name not in names], [])
                self.assertEqual([name for name in absent if name in names], [])

    def test_frozen_modules_are_not_shipped(self):
        # The interpreter's frozen copy is what an import finds, wherever the
        # file is; one that is not frozen here is shipped and comes from it.
        import _imp
        names = ["abc", "codecs", "io", "os", "stat", "posixpath", "zipimport", "json"]
        work = temp_dir(self)
        script = os.path.join(work, "frozen_app.py")
        with open(script, "w") as f:
            f.write("import sys, %s\n" % ", ".join(names)
                    + "for name in %r:\n" % names
                    + "    origin = sys.modules[name].__spec__.origin\n"
                    + "    print(name, 'frozen' if origin == 'frozen' else 'file', 'lib' in origin)\n")
        for layout in ("files", "zip"):
            with self.subTest(layout=layout):
                app = os.path.join(work, layout)
                self.package_ok(script, "--output", app, "--layout", layout)
                shipped = shipped_modules(app)
                frozen = [name for name in names if _imp.is_frozen(name)]
                self.assertEqual([name for name in frozen if name + ".pyc" in shipped], [])
                self.assertIn("json/__init__.pyc", shipped)
                if sys.version_info >= (3, 11):
                    self.assertIn("os", frozen)  # the case this guards
                result = run_app([os.path.join(app, "frozen_app")])
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout.splitlines(),
                                 ["%s %s %s" % ((name, "frozen", False) if name in frozen else (name, "file", True))
                                  for name in names])

    def test_warnings_without_noise(self):
        # A missing module is news, and so is a launcher whose run path names
        # a directory of this machine (or the current one, with an empty entry).
        app = os.path.join(temp_dir(self), "warnings")
        result = self.package_ok(os.path.join(FIXTURES, "warnings_app.py"), "--name", "warnings",
                                 "--output", app, launcher=BUILD_LAUNCHER)
        lines = result.stderr.splitlines()
        runpath = [line for line in lines if line.startswith("package.py: warning: the launcher's RUNPATH ")]
        self.assertTrue(runpath, result.stderr)
        self.assertEqual([line for line in lines if line not in runpath],
                         ["package.py: warning: module not found: no_such_module_for_the_packager "
                          "(imported by __main__)"])
        self.assertEqual(run([os.path.join(app, "warnings")]).stdout, "ok b\n")


if __name__ == "__main__":
    unittest.main()
