"""What the analysis finds beyond import statements, and the forms it
handles: computed and literal import names, modules named in compiled code,
namespace packages and compiled __init__s, distribution metadata and entry
points, function entries and console scripts, sources, frozen modules,
traces, the user's rules, and which problems are errors or warnings."""

import json
import os
import shutil
import sys
import time
import unittest
import zipfile

from support import ENV, FIXTURES, PackagerTest, package, run, sandbox_unavailable, sandboxed, temp_dir

ANALYSIS = os.path.join(FIXTURES, "analysis")
EXTINIT_MODULE = os.environ.get("PACKAGER_EXTINIT_MODULE", "")


def searched_environment():
    if sys.prefix != sys.base_prefix:
        return "the virtual environment " + sys.prefix
    return sys.prefix


def run_app(argv, **kwargs):
    return run(argv if sandbox_unavailable() else sandboxed(argv), **kwargs)


def shipped(app):
    """Every file of the folder below lib/, archive entries included."""
    lib = os.path.join(app, "lib")
    names = {os.path.relpath(os.path.join(parent, name), lib).replace(os.sep, "/")
             for parent, _, files in os.walk(lib) for name in files}
    if "library.zip" in names:
        with zipfile.ZipFile(os.path.join(lib, "library.zip")) as archive:
            names |= set(archive.namelist())
    return names


def copy_fixture(test, name):
    target = os.path.join(temp_dir(test), name)
    shutil.copytree(os.path.join(ANALYSIS, name), target)
    return target


class Analysis(PackagerTest):
    def same_as_python(self, app, name, python_args, args=(), cwd=None, pythonpath=None):
        actual = run_app([os.path.join(app, name)] + list(args), cwd=cwd)
        env = dict(ENV, PYTHONPATH=pythonpath) if pythonpath else ENV
        expected = run([sys.executable, "-s"] + python_args + list(args), cwd=cwd, env=env)
        self.assertSameRun(actual, expected)
        return actual

    def test_names_no_import_statement_gives(self):
        # Listing __path__ with a computed relative name, a name made from a
        # prefix, literal names to find_spec and import_module.
        source = os.path.join(ANALYSIS, "computed")
        for layout in ("files", "zip"):
            with self.subTest(layout=layout):
                app = os.path.join(temp_dir(self), "computed")
                packaging = self.package_ok(os.path.join(source, "computed_app.py"), "--output", app,
                                            "--layout", layout)
                self.assertEqual(packaging.stderr, "")
                actual = self.same_as_python(app, "computed_app", [os.path.join(source, "computed_app.py")])
                self.assertIn("['alpha', 'beta']\nSHOUT whisper\n**\n", actual.stdout)

    def test_namespace_package_and_compiled_init(self):
        if not os.path.isfile(EXTINIT_MODULE):
            self.fail("PACKAGER_EXTINIT_MODULE does not name the built fixture module")
        ext = copy_fixture(self, "ext")
        shutil.copy(EXTINIT_MODULE, os.path.join(ext, "extpkg"))
        cases = [("ns", os.path.join(ANALYSIS, "ns", "ns_app.py")), ("ext", os.path.join(ext, "ext_app.py"))]
        for name, script in cases:
            for layout in ("files", "zip"):
                with self.subTest(name, layout=layout):
                    app = os.path.join(temp_dir(self), name)
                    packaging = package(script, "--output", app, "--layout", layout)
                    self.assertEqual((packaging.returncode, packaging.stderr), (0, ""))
                    actual = self.same_as_python(app, os.path.basename(script)[:-3], [script])
                    self.assertIn("hello from a module named only in compiled code helper\n"
                                  if name == "ext" else "module of a namespace subpackage\n", actual.stdout)
        names = shipped(app)
        self.assertIn("extpkg/" + os.path.basename(EXTINIT_MODULE), names)
        self.assertIn("extpkg/_hidden.pyc", names)

    def test_metadata_and_entry_points(self):
        site = os.path.join(ANALYSIS, "dist", "site")
        script = os.path.join(ANALYSIS, "dist", "dist_app.py")
        for layout in ("files", "zip"):
            with self.subTest(layout=layout):
                app = os.path.join(temp_dir(self), "dist")
                packaging = self.package_ok(script, "--path", site, "--output", app, "--layout", layout)
                self.assertEqual(packaging.stderr, "")
                actual = self.same_as_python(app, "dist_app", [script], pythonpath=site)
                self.assertEqual(actual.stdout, "[('hello', 'hello from a plugin')]\n")
                names = shipped(app)
                self.assertIn("mytool-1.2.dist-info/METADATA", names)
                self.assertIn("mytool-1.2.dist-info/entry_points.txt", names)
                self.assertNotIn("mytool-1.2.dist-info/RECORD", names)

    def test_function_entries_and_console_scripts(self):
        site = os.path.join(ANALYSIS, "dist", "site")
        # name, the packager's entry, the python command's equivalent, where the module lives
        cases = [
            ("funcs", ["-m", "funcs:main"], "import sys, funcs; sys.exit(funcs.main())", ANALYSIS),
            ("tool", ["-m", "funcs:Tool.run"], "import sys, funcs; sys.exit(funcs.Tool.run())", ANALYSIS),
            # The wrappers' `from subentry import cli` imports the submodule.
            ("subentry", ["-m", "subentry:cli.main"], "import sys; from subentry import cli; sys.exit(cli.main())",
             ANALYSIS),
            ("mytool", ["--console-script", "mytool", "--path", site],
             "import sys, mytool; sys.exit(mytool.main())", site),
        ]
        for name, entry, command, where in cases:
            with self.subTest(name):
                app = os.path.join(temp_dir(self), name)
                packaging = self.package_ok(*entry, "--name", name, "--output", app, cwd=ANALYSIS)
                self.assertEqual(packaging.stderr, "")
                actual = self.same_as_python(app, name, ["-c", command], args=["a", "b c"], cwd=ANALYSIS,
                                             pythonpath=where)
                self.assertNotEqual(actual.returncode, 0)

    def test_entry_errors(self):
        # arguments, the one line on standard error
        cases = [
            (["--console-script", "no-such-script-anywhere"],
             "package.py: error: --console-script no-such-script-anywhere: no installed distribution has a "
             "console script so named on the path of %s (%s); if the application is installed in another "
             "environment, name its python with --python\n" % (sys.executable, searched_environment())),
            (["-m", "no_such_module_anywhere"],
             "package.py: error: -m no_such_module_anywhere: no module named no_such_module_anywhere on the path "
             "of %s (%s); if the application is installed in another environment, name its python with --python\n"
             % (sys.executable, searched_environment())),
            (["-m", "funcs:"], "package.py: error: -m funcs:: give MODULE or MODULE:FUNCTION\n"),
            (["-m", "funcs:no-such"], "package.py: error: -m funcs:no-such: give MODULE or MODULE:FUNCTION\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = os.path.join(temp_dir(self), "out")
                result = package(*args, "--name", "x", "--output", out, cwd=ANALYSIS)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (2, "", message))
                self.assertFalse(os.path.exists(out))

    def test_modules_that_do_not_compile(self):
        broken = os.path.join(ANALYSIS, "broken")
        # The application's own: an error naming the file and the line, and nothing written.
        out = os.path.join(temp_dir(self), "own")
        result = package(os.path.join(broken, "own_broken_app.py"), "--output", out)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertTrue(result.stderr.startswith("package.py: error: cannot compile %s: "
                                                 % os.path.join(broken, "own_broken.py")), result.stderr)
        self.assertTrue(result.stderr.endswith(" (line 3)\n"), result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertFalse(os.path.exists(out))
        # A third party's: a warning, and the rest is packaged.
        site = os.path.join(broken, "site-packages")
        app = os.path.join(temp_dir(self), "third")
        result = self.package_ok(os.path.join(broken, "third_broken_app.py"), "--path", site, "--output", app)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("package.py: warning: leaving out thirdparty.bad: cannot compile %s: "
                                            % os.path.join(site, "thirdparty", "bad.py")), lines[0])
        self.assertTrue(lines[0].endswith(" (line 2)"), lines[0])
        self.same_as_python(app, "third_broken_app", [os.path.join(broken, "third_broken_app.py")],
                            pythonpath=site)

    def test_warnings_name_what_is_really_missing(self):
        site = os.path.join(ANALYSIS, "warn", "site-packages")
        script = os.path.join(ANALYSIS, "warn", "warn_app.py")
        app = os.path.join(temp_dir(self), "warn")
        # Not the attributes taken with from-imports, not the guarded or the
        # in-function imports of third-party code; the module-level one, with
        # its line under --verbose.
        result = self.package_ok(script, "--path", site, "--output", app)
        self.assertEqual(result.stderr, "package.py: warning: module not found: noisy_needed_but_missing "
                                        "(imported by noisy)\n")
        result = self.package_ok(script, "--path", site, "--output", app, "-v")
        self.assertEqual(result.stderr, "package.py: warning: module not found: noisy_needed_but_missing "
                                        "(imported by noisy line 17)\n")
        self.same_as_python(app, "warn_app", [script], pythonpath=site)

    def test_sources_beside_compiled_files(self):
        script = os.path.join(ANALYSIS, "sources_app.py")
        for layout in ("files", "zip"):
            with self.subTest(layout=layout):
                app = os.path.join(temp_dir(self), "sources")
                self.package_ok(script, "--sources", "srcpkg", "--output", app, "--layout", layout)
                actual = self.same_as_python(app, "sources_app", [script])
                self.assertIn("return 42", actual.stdout)
                self.assertIn('raise ValueError("shown with its line")', actual.stdout)
                names = shipped(app)
                self.assertIn("srcpkg/mod.py", names)
                self.assertNotIn("json/__init__.py", names)  # only the package asked for
                if layout == "files":
                    self.assertIn("srcpkg/__pycache__/mod.%s.pyc" % sys.implementation.cache_tag, names)
        # Without it, the source is not there to read.
        app = os.path.join(temp_dir(self), "plain")
        self.package_ok(script, "--output", app)
        self.assertNotEqual(run_app([os.path.join(app, "sources_app")]).returncode, 0)

    def test_frozen_modules_ship_no_files(self):
        script = os.path.join(ANALYSIS, "frozen_app.py")
        app = os.path.join(temp_dir(self), "frozen")
        self.package_ok(script, "--output", app)
        self.assertEqual(self.same_as_python(app, "frozen_app", [script]).stdout, "True\nTrue True\n")
        # What the interpreter reads to start lies in a directory of its own.
        names = {name[len("start-up/"):] if name.startswith("start-up/") else name for name in shipped(app)}
        # importlib._bootstrap is frozen on every version; os and codecs from 3.11.
        never_read = ["importlib/_bootstrap.pyc", "importlib/_bootstrap_external.pyc"]
        read = ["encodings/__init__.pyc"]
        if sys.version_info >= (3, 11):
            never_read += ["os.pyc", "codecs.pyc", "abc.pyc", "io.pyc", "stat.pyc", "posixpath.pyc"]
        else:
            read += ["os.pyc", "codecs.pyc"]
        self.assertEqual([name for name in never_read if name in names], [])
        self.assertEqual([name for name in read if name not in names], [])

    def test_trace_ships_what_a_run_used(self):
        script = os.path.join(ANALYSIS, "trace_app.py")
        work = temp_dir(self)
        plain = os.path.join(work, "plain")
        self.package_ok(script, "--output", plain)
        self.assertIn("No module named 'colorsys'", run_app([os.path.join(plain, "trace_app"), "colorsys"]).stderr)
        traced = os.path.join(work, "traced")
        packaging = self.package_ok(script, "--trace", "colorsys", "--output", traced)
        self.assertEqual(packaging.stdout.count("Packaged "), 1)  # the traced run printed nothing here
        self.same_as_python(traced, "trace_app", [script], args=["colorsys"])
        self.assertIn("email/architecture.rst", shipped(traced))

    def test_a_trace_that_fails_or_does_not_end_is_an_error(self):
        script = os.path.join(ANALYSIS, "trace_app.py")
        work = temp_dir(self)
        with open(os.path.join(work, "sleeper.py"), "w") as f:
            f.write("import time\nprint('sleeping', flush=True)\ntime.sleep(60)\n")
        cases = [
            (["--trace", "no_such_module_anywhere"],
             "package.py: error: --trace 'no_such_module_anywhere': the traced run failed: it raised "
             "ModuleNotFoundError: No module named 'no_such_module_anywhere': "),
            (["--trace", "sleeper", "--trace-timeout", "2", "--path", work],
             "package.py: error: --trace 'sleeper': the application did not end within 2 seconds "
             "(--trace-timeout)"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = os.path.join(work, "out")
                started = time.monotonic()
                result = package(script, "--output", out, *args)
                self.assertLess(time.monotonic() - started, 30)
                self.assertEqual((result.returncode, result.stdout), (2, ""))
                last = result.stderr.splitlines()[-1]
                self.assertTrue(last.startswith(message), last)
                self.assertFalse(os.path.exists(out))
        # What the run printed is shown, on standard error.
        self.assertIn("sleeping\n", result.stderr)

    def test_rules_of_ones_own(self):
        work = temp_dir(self)
        script = os.path.join(ANALYSIS, "trace_app.py")
        rules = os.path.join(work, "rules.json")
        with open(rules, "w") as f:
            json.dump({"rules": [{"module": "email", "imports": ["colorsys"],
                                  "reason": "the application names it on its command line"}]}, f)
        app = os.path.join(work, "app")
        self.package_ok(script, "--rules", rules, "--output", app)
        self.assertIn("colorsys.pyc", shipped(app))
        # A rules file that cannot be used: one line, status 2.
        cases = [
            ("{", "not valid JSON"),
            ('{"rules": [{"module": "email"}]}', 'rule 1 (email) gives no "reason"'),
            ('{"rules": [{"module": "email", "reason": "r", "imports": "colorsys"}]}',
             "rule 1 (email): imports must be list"),
            ('{"rules": [{"module": "email", "reason": "r", "bogus": 1}]}', "rule 1 (email) has an unknown key 'bogus'"),
        ]
        for text, message in cases:
            with self.subTest(text):
                with open(rules, "w") as f:
                    f.write(text)
                result = package(script, "--rules", rules, "--output", os.path.join(work, "bad"))
                self.assertEqual(result.returncode, 2)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)


if __name__ == "__main__":
    unittest.main()
