"""Packaged applications run where no Python is installed: inside a mount
namespace that hides every Python installation and the system's libpython,
they load the libpython shipped beside the launcher and print what the same
application prints under the ordinary interpreter."""

import glob
import importlib.util
import os
import shutil
import subprocess
import sys
import unittest

from support import (ENV, EXAMPLE, LIBPYTHON, SHARED_LAUNCHER, PackagerTest, launcher_links_libpython, run,
                     run_sandboxed_with_maps, sandbox_unavailable,
                     sandboxed, temp_dir)

SQL = "select a, b from t where x = 1 and y in (select z from u) order by a\n"


def sqlparse_dir():
    """The directory of the sqlparse package that Debian's python3-sqlparse installs."""
    found = importlib.util.find_spec("sqlparse")
    if found and found.origin:
        return os.path.dirname(found.origin)
    try:
        listing = subprocess.run(["dpkg", "-L", "python3-sqlparse"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, universal_newlines=True).stdout
    except OSError:
        return None
    for line in listing.splitlines():
        if line.endswith(os.sep + os.path.join("sqlparse", "__init__.py")):
            return os.path.dirname(line)
    return None


class Sandbox(PackagerTest):
    @classmethod
    def setUpClass(cls):
        reason = sandbox_unavailable()
        if reason:
            raise unittest.SkipTest("no sandbox: " + reason)

    def assertLoadsBundledLibpython(self, app_dir, mapped):
        # A launcher that carries the interpreter itself loads none at all.
        bundled = {os.path.realpath(os.path.join(app_dir, LIBPYTHON))} if launcher_links_libpython() else set()
        loaded = {path for path in mapped if "libpython" in os.path.basename(path)}
        self.assertEqual(loaded, bundled, "mapped files: %s" % sorted(mapped))

    def test_nothing_of_python_is_visible(self):
        # Without this the other tests would prove nothing: the interpreter
        # cannot run in the sandbox, and a packaged directory whose libpython
        # is taken away does not start.
        result = run(sandboxed([sys.executable, "-c", "print('visible')"]))
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn("visible", result.stdout)
        for python in glob.glob("/usr/bin/python3*") + glob.glob("/usr/local/bin/python3*"):
            self.assertNotEqual(run(sandboxed([python, "-c", "pass"])).returncode, 0, python)

        app = os.path.join(temp_dir(self), "wordfreq")
        # With the interpreter in the launcher itself, the same launcher on
        # the shared libpython shows the system's libpython hidden.
        self.package_ok(EXAMPLE, "--output", app, launcher=SHARED_LAUNCHER)
        os.remove(os.path.join(app, LIBPYTHON))
        result = run(sandboxed([os.path.join(app, "wordfreq"), "--help"]))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("libpython", result.stderr)
        self.assertEqual(result.stdout, "")

    def test_example_application(self):
        app = os.path.join(temp_dir(self), "wordfreq")
        packaging = self.package_ok(EXAMPLE, "--name", "wordfreq", "--output", app)
        self.assertEqual(packaging.stderr, "", "the example's analysis reported noise")
        with open(os.path.join(os.path.dirname(EXAMPLE), "sample.txt"), encoding="utf-8") as f:
            sample = f.read()
        launcher = os.path.join(app, "wordfreq")

        actual, mapped = run_sandboxed_with_maps([launcher, "-n", "4", "-i", "-"], sample)
        expected = run([sys.executable, "-I", EXAMPLE, "-n", "4", "-i", "-"], input=sample)
        self.assertSameRun(actual, expected)
        self.assertLoadsBundledLibpython(app, mapped)

        sample_path = os.path.join(os.path.dirname(EXAMPLE), "sample.txt")
        for args in (["--json", sample_path], ["--top", "0", sample_path], ["no-such-file.txt"]):
            with self.subTest(args=args):
                self.assertSameRun(run(sandboxed([launcher] + args)),
                                   run([sys.executable, "-I", EXAMPLE] + args))

    def test_third_party_package_run_with_m(self):
        source = sqlparse_dir()
        if source is None:
            self.skipTest("Debian's python3-sqlparse is not installed; scripts/setup.sh installs it")
        # A copy, so that only it is on the search path, and not the rest of
        # the system's third-party packages.
        work = temp_dir(self)
        packages = os.path.join(work, "packages")
        shutil.copytree(source, os.path.join(packages, "sqlparse"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        app = os.path.join(work, "sqlformat")
        packaging = self.package_ok("-m", "sqlparse", "--path", packages, "--name", "sqlformat",
                                    "--output", app)
        self.assertEqual(packaging.stderr, "")
        launcher = os.path.join(app, "sqlformat")

        plain = [sys.executable, "-s", "-m", "sqlparse"]
        plain_env = dict(ENV, PYTHONPATH=packages)
        args = ["-r", "-k", "upper", "-"]
        actual, mapped = run_sandboxed_with_maps([launcher] + args, SQL)
        self.assertSameRun(actual, run(plain + args, env=plain_env, input=SQL))
        self.assertIn("SELECT a,", actual.stdout)
        self.assertLoadsBundledLibpython(app, mapped)

        for args in (["--help"], ["--keywords", "nonsense", "-"]):
            with self.subTest(args=args):
                self.assertSameRun(run(sandboxed([launcher] + args), input=SQL),
                                   run(plain + args, env=plain_env, input=SQL))


if __name__ == "__main__":
    unittest.main()
