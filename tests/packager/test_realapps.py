"""Real applications from Debian's python3 packages, packaged with the
default options and run with every Python installation hidden: each must
print what the python command prints, on the same input, and end with the
same status.

Only Debian's interpreter has these packages; a row whose package is not
installed is skipped with the package's name (scripts/setup.sh installs
them all)."""

import os
import shutil
import subprocess
import sys
import time
import unittest

from support import ENV, FIXTURES, PackagerTest, package, run, sandbox_unavailable, sandboxed, temp_dir

DIST_PACKAGES = "/usr/lib/python3/dist-packages"
INPUTS = os.path.join(FIXTURES, "realapps")


class Row:
    def __init__(self, name, debian, entry, runs, quiet=False, python=None, stdin=None, optional=()):
        self.name = name
        self.debian = debian      # the Debian package that installs it
        self.entry = entry        # the packager's entry arguments
        self.runs = runs          # argument lists, one run each
        self.quiet = quiet        # packaging must give no warning at all
        self.python = python      # the python command's entry, when not the same as the packager's
        self.stdin = stdin        # a file of INPUTS given on standard input
        # Optional features the run uses: other distributions that the
        # application's code imports only where they may be absent (so they
        # ship only when asked for), installed here beside it.
        self.optional = optional


ROWS = [
    Row("pygments", "python3-pygments", ["-m", "pygments"], [["-f", "html", "highlight_me.py"]]),
    # Its code blocks are highlighted with pygments, where pygments is installed.
    Row("docutils", "python3-docutils", ["-m", "docutils"], [["page.rst"]], optional=["pygments"]),
    Row("markdown", "python3-markdown", ["-m", "markdown"],
        [["-x", "tables", "-x", "fenced_code", "tables.md"]]),
    Row("rich", "python3-rich", ["-m", "rich.markdown"], [["tables.md"]]),
    Row("pylint", "pylint", ["-m", "pylint"], [["--persistent=n", "lint_me.py"]]),
    Row("pybabel", "python3-babel", ["--console-script", "pybabel"], [["extract", "--omit-header", "babelproj"]],
        python=["/usr/bin/pybabel"]),
    Row("metadata", "python3-babel", ["metadata_app.py"], [[]]),
    # Data that Debian's packages link into the data packages they depend on.
    Row("localedata", "python3-babel", ["localedata_app.py"], [[]], quiet=True),
    Row("jquery", "python3-werkzeug", ["jquery_app.py"], [[]], quiet=True),
    Row("cryptography", "python3-cryptography", ["crypto_app.py"], [[]]),
    Row("lxml", "python3-lxml", ["lxml_app.py"], [[]]),
    Row("zoneinfo", "tzdata", ["zoneinfo_app.py"], [[]], quiet=True),
    Row("requests", "python3-requests", ["requests_app.py"], [[]]),
    Row("numpy", "python3-numpy", ["numpy_app.py"], [[]], quiet=True),
    Row("mypy", "mypy", ["-m", "mypy"], [["--version"], ["--no-incremental", "--cache-dir=/dev/null", "typed.py"]]),
    Row("black", "black", ["-m", "black"], [["-q", "-"]], stdin="black_me.py"),
]


def debian_interpreter():
    return os.path.isdir(DIST_PACKAGES) and DIST_PACKAGES in sys.path


def installed(debian):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", debian], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, universal_newlines=True)
    return result.returncode == 0 and "install ok installed" in result.stdout


def python_command(row):
    return [sys.executable] + (row.python or row.entry)


# Rows also packaged with --layout zip: packages that list their own
# directories, metadata and entry points, compiled __init__s.
ARCHIVE_ROWS = ("markdown", "pylint", "metadata", "mypy")


def package_row(row, work, output, *extra):
    """Packages the row from `work`; (CompletedProcess, seconds, folder bytes)."""
    started = time.monotonic()
    included = [option for name in row.optional for option in ("--include", name)]
    result = package(*row.entry, "-q", "--name", row.name, "--output", output, *included, *extra, cwd=work)
    seconds = time.monotonic() - started
    size = sum(os.path.getsize(os.path.join(parent, name))
               for parent, _, names in os.walk(output) for name in names) if result.returncode == 0 else 0
    return result, seconds, size


def run_both(row, app, work, args):
    stdin = None
    if row.stdin:
        with open(os.path.join(INPUTS, row.stdin)) as f:
            stdin = f.read()
    expected = run(python_command(row) + args, cwd=work, input=stdin, env=dict(ENV, COLUMNS="80"))
    actual = run(sandboxed([os.path.join(app, row.name)] + args), cwd=work, input=stdin,
                 env=dict(ENV, COLUMNS="80"))
    return actual, expected


def prepare(test_or_dir):
    work = test_or_dir if isinstance(test_or_dir, str) else temp_dir(test_or_dir)
    inputs = os.path.join(work, "in")
    shutil.copytree(INPUTS, inputs)
    return inputs


@unittest.skipUnless(debian_interpreter(), "needs Debian's interpreter, whose python3-* packages these are")
class RealApplications(PackagerTest):
    def setUp(self):
        super().setUp()
        why = sandbox_unavailable()
        if why:
            self.skipTest("no sandbox: " + why)

    def test_applications_run_as_under_python(self):
        self.check_rows(ROWS)

    def test_applications_from_the_archive_layout(self):
        self.check_rows([row for row in ROWS if row.name in ARCHIVE_ROWS], "--layout", "zip")

    def check_rows(self, rows, *extra):
        work = prepare(self)
        for row in rows:
            with self.subTest(row.name, options=extra):
                if not installed(row.debian):
                    self.skipTest("Debian package %s is not installed (scripts/setup.sh installs it)"
                                  % row.debian)
                app = os.path.join(os.path.dirname(work), row.name)
                packaging, seconds, size = package_row(row, work, app, *extra)
                self.assertEqual(packaging.returncode, 0, packaging.stderr)
                self.assertNotIn("Traceback", packaging.stderr)
                if row.quiet:
                    self.assertEqual(packaging.stderr, "")
                print("%s: packaged in %.1f s, %.1f MiB" % (row.name, seconds, size / 1048576.0), file=sys.stderr)
                for args in row.runs:
                    actual, expected = run_both(row, app, work, args)
                    self.assertEqual((actual.returncode, actual.stdout, actual.stderr),
                                     (expected.returncode, expected.stdout, expected.stderr), args)
                    self.assertTrue(actual.stdout or actual.stderr, "the application printed nothing")
                shutil.rmtree(app)


if __name__ == "__main__":
    unittest.main()
