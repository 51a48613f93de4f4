"""--check: the packaged application and the same entry under python, run
for real after packaging and compared. Fixtures (tests/fixtures/check/): a
tool that runs the same in every kind of entry; an application that imports
a module by a computed name, and one whose package opens a file beside its
module that the analysis leaves out, each named with the option that ships
it; one that prints where and how it runs, which differs; the
pyproject.toml key; the run without a sandbox; and --trace runs that end
with a status of their own or through os._exit."""

import ast
import os
import re
import sys
import sysconfig
import tempfile
import time
import unittest

from support import ENV, FIXTURES, PackagerTest, package, sandbox_unavailable, temp_dir

CHECK = os.path.join(FIXTURES, "check")
ONEFILE_LAUNCHER = os.environ.get("PACKAGER_ONEFILE_LAUNCHER", "")
# The packager's status for a check that found a difference.
DIFFERS = 3
NO_SANDBOX = re.compile(r"package\.py: warning: --check: .*; the packaged application runs where this machine's "
                        r"Python installations are visible$")


def layouts():
    """(name, the packager's arguments, the launcher) of each layout this build makes."""
    found = [("files", [], None), ("zip", ["--layout", "zip"], None)]
    if ONEFILE_LAUNCHER:
        found.append(("onefile", ["--onefile"], ONEFILE_LAUNCHER))
    return found


def agreed(args, status, lines):
    return ("package.py: --check %r: the packaged application runs as under python (status %d, %d line%s of "
            "output)" % (args, status, lines, "" if lines == 1 else "s"))


class Check(PackagerTest):
    def check(self, *args, status=0, launcher=None, cwd=None, env=None):
        """Packages with `args`; (the packager's result, its standard error's
        lines without the line that says there is no sandbox)."""
        result = package(*args, launcher=launcher, cwd=cwd, env=env)
        self.assertEqual(result.returncode, status, result.stderr)
        # The summary alone on standard output; nothing of the runs.
        if "-q" not in args:
            self.assertTrue(result.stdout.startswith("Packaged "), result.stdout)
        self.assertNotIn("words on standard error", result.stdout + result.stderr)
        lines = result.stderr.splitlines()
        if sandbox_unavailable():
            self.assertRegex(lines[0], NO_SANDBOX)
            lines = lines[1:]
        # The runs' tracebacks are quoted, indented: never one of the packager's own.
        self.assertFalse([line for line in lines if line.startswith("Traceback")], result.stderr)
        return result, lines

    def test_an_application_that_runs_as_under_python(self):
        # Every kind of entry: each run under the name python gives it, so
        # that the usage line of --help agrees.
        site = CHECK
        entries = [
            ("script", [os.path.join(CHECK, "agree_app.py")], CHECK),
            ("package", ["-m", "checkpkg"], CHECK),
            ("function", ["-m", "checkpkg.cli:main", "--name", "tool"], CHECK),
            ("console script", ["--console-script", "checktool", "--path", site], temp_dir(self)),
        ]
        checks = ["--check=--help", "--check", "--status 3 a 'b c' a", "--check", ""]
        for name, entry, cwd in entries:
            with self.subTest(name):
                out = os.path.join(temp_dir(self), "out")
                result, lines = self.check(*entry, "--output", out, *checks, cwd=cwd)
                self.assertEqual(len(lines), 3, result.stderr)
                self.assertRegex(lines[0], r"^package\.py: --check '--help': the packaged application runs as "
                                           r"under python \(status 0, \d+ lines of output\)$")
                self.assertEqual(lines[1:], [agreed("--status 3 a 'b c' a", 3, 1), agreed("", 0, 1)])
        # Quiet: nothing at all when the checks agree.
        out = os.path.join(temp_dir(self), "quiet")
        result, lines = self.check(os.path.join(CHECK, "agree_app.py"), "-q", "--output", out, "--check", "x y")
        self.assertEqual((result.stdout, lines), ("", []))

    def test_a_module_imported_by_a_computed_name(self):
        script = os.path.join(CHECK, "computed_app.py")
        for name, args, launcher in layouts():
            with self.subTest(name):
                out = os.path.join(temp_dir(self), "computed")
                result, lines = self.check(script, "--output", out, "--check", "", *args, status=DIFFERS,
                                           launcher=launcher)
                self.assertEqual(lines[-1], "package.py: error: --check '': the packaged application misses the "
                                            "module colorsys; --include colorsys ships it")
                self.assertIn("package.py: --check '' failed:", lines)
                self.assertIn("  exit status:     packaged 1, python 0", lines)
                self.assertIn("  standard output: packaged 0 lines, python 1 line; the first difference is "
                              "line 1:", lines)
                self.assertIn("    python:   '(0.0, 1.0, 1.0)\\n'", lines)
                self.assertIn("    | ModuleNotFoundError: No module named 'colorsys'", lines)
                # What was packaged stays, to be looked at.
                self.assertTrue(os.path.isfile(out if launcher else os.path.join(out, "computed_app")))
                # What the check names is what ships it.
                result, lines = self.check(script, "--output", out, "--check", "", "--include", "colorsys", *args,
                                           launcher=launcher)
                self.assertEqual(lines, [agreed("", 0, 1)])
                # Left out on purpose, it is the --exclude that is named.
                result, lines = self.check(script, "--output", out, "--check", "", "--exclude", "colorsys", *args,
                                           status=DIFFERS, launcher=launcher)
                self.assertEqual(lines[-1], "package.py: error: --check '': the packaged application misses the "
                                            "module colorsys, which --exclude colorsys leaves out")

    def test_a_file_that_a_package_opens_beside_its_module(self):
        script = os.path.join(CHECK, "data_app.py")
        source = os.path.join(CHECK, "checkdata", ".defaults")
        for name, args, launcher in layouts():
            with self.subTest(name):
                out = os.path.join(temp_dir(self), "data")
                result, lines = self.check(script, "--output", out, "--check", "", *args, status=DIFFERS,
                                           launcher=launcher)
                missed = ("package.py: error: --check '': the packaged application misses the file "
                          "checkdata/.defaults of the package checkdata (%s)" % source)
                if launcher:
                    self.assertEqual(lines[-1], missed + ", opened by a path, which a single file has none of; a "
                                     "folder (no --onefile) with --trace '' ships the files a run opens in a "
                                     "shipped package")
                    continue
                self.assertEqual(lines[-1], missed + "; --trace '' ships the files a run opens in a shipped package")
                self.assertIn("  exit status:     packaged 1, python 0", lines)
                result, lines = self.check(script, "--output", out, "--check", "", "--trace", "", *args,
                                           launcher=launcher)
                # The traced run's output first, on standard error.
                self.assertEqual(lines, ["colour = blue", agreed("", 0, 1)])

    def test_an_application_that_prints_otherwise(self):
        # Where it runs, its standard input, and whether it sees the
        # packaging interpreter's standard library.
        script = os.path.join(CHECK, "differs_app.py")
        stdlib = sysconfig.get_paths()["stdlib"]
        out = os.path.join(temp_dir(self), "differs")
        result, lines = self.check(script, "--output", out, "--check", stdlib, status=DIFFERS)
        self.assertEqual(lines[-1], "package.py: error: --check %r: the packaged application's standard output "
                                    "differs from python's" % stdlib)
        self.assertIn("  exit status:     0 in both", lines)
        self.assertIn("  standard output: packaged 1 line, python 1 line; the first difference is line 1:", lines)
        self.assertIn("  the packaged run wrote nothing on standard error", lines)
        shown = {}
        for line in lines:
            found = re.match(r"^    (packaged|python): +(.*)$", line)
            if found:
                shown[found.group(1)] = ast.literal_eval(found.group(2)).rstrip("\n").split(" | ")
        self.assertEqual(set(shown), {"packaged", "python"})
        places = []
        for who, (cwd, listing, stdin, sees_stdlib) in shown.items():
            # A fresh empty directory each, removed since; nothing to read.
            self.assertTrue(os.path.basename(cwd).startswith("pylauncher-check-"), cwd)
            self.assertEqual(os.path.realpath(os.path.dirname(cwd)), os.path.realpath(tempfile.gettempdir()))
            self.assertFalse(os.path.exists(cwd))
            self.assertEqual((listing, stdin), ("[]", "''"))
            places.append(cwd)
        self.assertNotEqual(places[0], places[1])
        self.assertEqual(shown["python"][3], "True")
        self.assertEqual(shown["packaged"][3], "True" if sandbox_unavailable() else "False")

    def test_a_traceback_that_only_the_packaged_run_prints(self):
        # The same status and output: a failure of its own, whatever python's
        # status, is no agreement.
        script = os.path.join(CHECK, "traceback_app.py")
        out = os.path.join(temp_dir(self), "traceback")
        result, lines = self.check(script, "--output", out, "--check", "x", status=DIFFERS)
        self.assertEqual(lines[-1], "package.py: error: --check 'x': the packaged application printed a traceback "
                                    "that python did not")
        self.assertIn("  exit status:     1 in both", lines)
        self.assertIn("    | LookupError: a resource only the environment has", lines)

    def test_without_a_sandbox(self):
        # A bubblewrap that cannot make one: the packaged run runs plainly,
        # and one line says so.
        work = temp_dir(self)
        tools = os.path.join(work, "bin")
        os.mkdir(tools)
        with open(os.path.join(tools, "bwrap"), "w") as f:
            f.write("#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n")
        os.chmod(os.path.join(tools, "bwrap"), 0o755)
        env = dict(ENV, PATH=tools + os.pathsep + ENV["PATH"])
        stdlib = sysconfig.get_paths()["stdlib"]
        result = package(os.path.join(CHECK, "differs_app.py"), "--output", os.path.join(work, "plain"),
                         "--check", stdlib, env=env)
        self.assertEqual(result.returncode, DIFFERS, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(lines[0], "package.py: warning: --check: bubblewrap cannot make a sandbox here: bwrap: No "
                                   "permissions to create new namespace; the packaged application runs where this "
                                   "machine's Python installations are visible")
        self.assertEqual(sum("bubblewrap" in line for line in lines), 1)
        # Run plainly, the packaged application sees the standard library's directory.
        packaged = [ast.literal_eval(line.split(":", 1)[1].strip()) for line in lines
                    if line.startswith("    packaged: ")]
        self.assertEqual(len(packaged), 1, result.stderr)
        self.assertTrue(packaged[0].endswith(" | True\n"), packaged)

    def test_a_run_that_does_not_end(self):
        # Both runs are stopped at --trace-timeout, with what they left
        # running: the sleep each started, found by its command line.
        marker = "0.%d" % os.getpid()
        out = os.path.join(temp_dir(self), "sleeper")
        started = time.monotonic()
        result, lines = self.check(os.path.join(CHECK, "sleeper_app.py"), "--output", out, "--check", marker,
                                   "--trace-timeout", "2", status=DIFFERS)
        self.assertLess(time.monotonic() - started, 120)
        self.assertIn("  exit status:     did not end within 2 seconds (--trace-timeout) in both", lines)
        self.assertIn("  standard output: the same in both (1 line)", lines)
        self.assertEqual(lines[-1], "package.py: error: --check %r: the packaged application did not end within 2 "
                                    "seconds (--trace-timeout) and python's run did not end within 2 seconds "
                                    "(--trace-timeout)" % marker)
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if marker.encode() in f.read().split(b"\0"):
                        left.append(pid)
            except OSError:
                pass
        self.assertEqual(left, [])

    def test_the_pyproject_key(self):
        if sys.version_info < (3, 11):
            self.skipTest("pyproject.toml is read with tomllib, which Python 3.11 brings")
        project = temp_dir(self)
        script = os.path.join(CHECK, "agree_app.py")

        def configure(value):
            with open(os.path.join(project, "pyproject.toml"), "w") as f:
                f.write('[tool.pylauncher]\nscript = %r\noutput = "out"\ncheck = %s\n' % (script, value))

        configure('["--status 4 x", "y y"]')
        result, lines = self.check(cwd=project)
        self.assertEqual(lines, [agreed("--status 4 x", 4, 1), agreed("y y", 0, 1)])
        # The command line's replace the table's.
        result, lines = self.check("--check", "z", cwd=project)
        self.assertEqual(lines, [agreed("z", 0, 1)])
        configure('"y"')
        result = package(cwd=project)
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertEqual(result.stderr, "package.py: error: %s: [tool.pylauncher] check must be a list of strings\n"
                         % os.path.join(project, "pyproject.toml"))

    def test_arguments_that_cannot_be_checked(self):
        # One line, status 2, before anything is written.
        work = temp_dir(self)
        out = os.path.join(work, "out")
        cases = [
            ([os.path.join(CHECK, "agree_app.py"), "--check", "'unclosed"],
             "package.py: error: --check \"'unclosed\": No closing quotation\n"),
            (["--name", "nothing", "--check", "x"],
             "package.py: error: --check needs a script, -m or --console-script to run\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = package(*args, "--output", out, cwd=work)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (2, "", message))
                self.assertFalse(os.path.exists(out))

    def test_traces_that_end_with_a_status_of_their_own(self):
        # The module that a traced run imports ships though the run ends
        # with a status of its own, or through os._exit, which runs no exit
        # handlers; the check shows the folder then runs as python does.
        script = os.path.join(CHECK, "trace_exit_app.py")
        for args, status in (("colorsys exit", 3), ("colorsys _exit", 4)):
            with self.subTest(args):
                out = os.path.join(temp_dir(self), "traced")
                result, lines = self.check(script, "--output", out, "--trace", args, "--check", args)
                # The traced run's own output is shown, on standard error.
                self.assertEqual(lines, ["colorsys", agreed(args, status, 1)])
                self.assertTrue(os.path.isfile(os.path.join(out, "lib", "colorsys.pyc")))


if __name__ == "__main__":
    unittest.main()
