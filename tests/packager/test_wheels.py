"""Applications installed with pip from PyPI's wheels into a fresh virtual
environment of this build's interpreter, packaged by the packager running
under the environment's python with the default options, and run in the
bare-system sandbox with every Python installation and the environment
hidden: each must print what the environment's python prints, on the same
input, and end with the same status.

The wheels are the pinned ones of tests/wheels/requirements-3.X.txt, from
the cache that scripts/fetch-wheels.sh fills (scripts/setup.sh runs it);
pip installs from the cache alone. Debian's interpreter runs the whole
table, the others the rows marked `everywhere`, so that the suite stays
within its time on every interpreter.

Also here: local projects installed editable (a finder module and a path
line, setuptools' two forms) and a directory reached through a plain .pth
line, which the packager must follow as the environment's python does."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support import (ENV, FIXTURES, LAUNCHER, PACKAGER, SOURCE_DIR, VERSION, WHEEL_CACHE, PackagerTest,
                     PinnedEnvironment, run, sandbox_unavailable, sandboxed)

LOCK = os.path.join(SOURCE_DIR, "tests", "wheels", "requirements-%s.txt" % VERSION)
ONEFILE_LAUNCHER = os.environ.get("PACKAGER_ONEFILE_LAUNCHER", "")
CACHE = WHEEL_CACHE
INPUTS = os.path.join(FIXTURES, "wheels")
# Local projects, built and installed from a copy: setuptools writes into them.
PROJECTS = ("greeter", "editable_flat", "editable_src", "pthdir")
EDITABLE = ("editable_flat", "editable_src")
RUN_ENV = dict(ENV, COLUMNS="80")
# The sanitizer build's launcher symbolizes its leak reports to match them
# against its suppressions, and the symbolizer needs the libraries that the
# bare sandbox hides: there the applications run with every Python hidden
# only (PACKAGER_WHEELS_BARE=0).
BARE = os.environ.get("PACKAGER_WHEELS_BARE") != "0"


WARNING_LINE = re.compile(r"^\S.*:\d+: \w*Warning: ")


def without_warning_sources(text):
    """stderr without the source lines under warnings: python reads them
    from the script, the folder ships no sources by default (--sources)."""
    lines, kept = text.splitlines(True), []
    for i, line in enumerate(lines):
        if i and line.startswith("  ") and WARNING_LINE.match(lines[i - 1]):
            continue
        kept.append(line)
    return "".join(kept)


def full_table():
    """Debian's interpreter runs every row, the others the smaller table;
    PACKAGER_WHEELS_TABLE=full or =small says otherwise (the sanitizer
    build, on Debian's interpreter, runs the smaller one)."""
    chosen = os.environ.get("PACKAGER_WHEELS_TABLE")
    if chosen in ("full", "small"):
        return chosen == "full"
    return os.path.realpath(sys.base_prefix) == "/usr"


class Row:
    def __init__(self, name, entry, runs=([],), stdin=None, command=None, program=None, everywhere=False,
                 onefile=False):
        self.name = name
        self.onefile = onefile        # packaged as a single file
        self.program = program or name  # the launcher's name: what the application calls itself
        self.entry = entry            # the packager's entry arguments
        self.runs = runs              # argument lists, one run each
        self.stdin = stdin            # text given on standard input
        self.command = command        # the environment's command, relative to it, when not its python + entry
        self.everywhere = everywhere  # also in the smaller table of the other interpreters


ROWS = [
    Row("numpy", ["numpy_blas.py"], everywhere=True),
    Row("lxml", ["lxml_app.py"]),
    Row("cryptography", ["crypto_app.py"]),
    Row("orjson", ["orjson_app.py"]),
    Row("pydantic", ["pydantic_app.py"], everywhere=True),
    Row("black", ["black_app.py"]),
    Row("protobuf", ["protobuf_app.py"]),
    Row("typer", ["--console-script", "greet"], runs=(["World", "--count", "2"], ["--help"], ["--count", "x"]),
        command=["bin", "greet"], program="greet", everywhere=True),
    Row("pyyaml", ["yaml_app.py"]),
    Row("charset-normalizer", ["charset_app.py"]),
    Row("editable-paths", ["editable_paths_app.py"]),
    Row("editable-finder", ["editable_finder_app.py"], everywhere=True),
    # A wheel's own libraries (numpy.libs/, lxml.libs/) loaded from memory.
    Row("numpy-onefile", ["numpy_blas.py"], everywhere=True, onefile=True, program="numpy"),
    Row("lxml-onefile", ["lxml_app.py"], onefile=True, program="lxml"),
]

# Rows that fail today, and on which interpreters (None: wherever the row
# runs), each with its cause. They stay in the table, as expected failures,
# so that the fix shows as an unexpected success and the mark is removed.
KNOWN_FAILURES = {
}


def known_failure(row):
    versions, _ = KNOWN_FAILURES.get(row.name, ((), ""))
    return row.name in KNOWN_FAILURES and (versions is None or VERSION in versions)


class Environment(PinnedEnvironment):
    """The virtual environment that every row shares: made once per run."""
    projects = None

    @classmethod
    def make(cls):
        if cls.root or cls.why_not:
            return
        cls.why_not = cls.unfetched(LOCK, ".fetched-" + VERSION, "no lock file for Python %s: %s" % (VERSION, LOCK))
        if cls.why_not:
            return
        cls.root = tempfile.mkdtemp(prefix="packager-wheels-")
        cls.venv = os.path.join(cls.root, "venv")
        cls.projects = os.path.join(cls.root, "projects")
        cls.work = os.path.join(cls.root, "work")
        os.mkdir(cls.work)
        for name in sorted(os.listdir(INPUTS)):
            source = os.path.join(INPUTS, name)
            if name in PROJECTS:
                shutil.copytree(source, os.path.join(cls.projects, name))
            elif name.endswith(".py"):
                shutil.copy(source, cls.work)
        started = time.monotonic()
        cls.call([sys.executable, "-m", "venv", cls.venv])
        pip = [cls.python(), "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index",
               "--find-links", CACHE]
        cls.call(pip + ["--require-hashes", "-r", LOCK])
        # The environment's own setuptools, from the lock, builds them.
        local = [os.path.join(cls.projects, "greeter")]
        for name in EDITABLE:
            local += ["-e", os.path.join(cls.projects, name)]
        cls.call(pip + ["--no-build-isolation"] + local)
        with open(os.path.join(cls.site_packages(), "pylauncher_test_extra.pth"), "w") as f:
            f.write(os.path.join(cls.projects, "pthdir") + "\n")
        print("environment for Python %s made in %.1f s" % (VERSION, time.monotonic() - started), file=sys.stderr)


def setUpModule():
    Environment.make()


def tearDownModule():
    Environment.remove()


class Wheels(PackagerTest):
    maxDiff = None

    def setUp(self):
        super().setUp()
        why = sandbox_unavailable()
        if why:
            self.skipTest("no sandbox: " + why)
        if Environment.why_not:
            self.skipTest(Environment.why_not)

    def check_row(self, row):
        env = Environment
        app = os.path.join(env.root, "dist", row.name)
        if row.onefile and not ONEFILE_LAUNCHER:
            self.skipTest("no single-file launcher in this build")
        launcher = ["--launcher", ONEFILE_LAUNCHER, "--onefile"] if row.onefile else ["--launcher", LAUNCHER]
        command = [env.python(), PACKAGER] + launcher + ["-q", "--name", row.program, "--output", app]
        started = time.monotonic()
        packaging = subprocess.run(command + row.entry, cwd=env.work, env=ENV, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, universal_newlines=True, timeout=900)
        seconds = time.monotonic() - started
        self.assertEqual(packaging.returncode, 0, packaging.stderr)
        self.assertNotIn("Traceback", packaging.stderr)
        print("%s: packaged in %.1f s%s" % (row.name, seconds, "; " + packaging.stderr.strip()
                                            if packaging.stderr else ""), file=sys.stderr)
        python = [os.path.join(env.venv, *row.command)] if row.command else [env.python()] + row.entry
        hidden = [env.venv, env.projects]
        for args in row.runs:
            expected = run(python + args, cwd=env.work, input=row.stdin, env=RUN_ENV)
            self.assertTrue(expected.stdout or expected.stderr, "the environment's python printed nothing")
            program = app if row.onefile else os.path.join(app, row.program)
            actual = run(sandboxed([program] + args, bare=BARE, hide=hidden), cwd=env.work,
                         input=row.stdin, env=RUN_ENV)
            # A warning names the script by its place in the folder, as the
            # folder's tracebacks do; python names it as it was given.
            stderr = actual.stderr.replace((app if row.onefile else os.path.join(app, "lib")) + os.sep, "")
            self.assertEqual((actual.returncode, actual.stdout, without_warning_sources(stderr)),
                             (expected.returncode, expected.stdout, without_warning_sources(expected.stderr)), args)
        if row.onefile:
            os.remove(app)
        else:
            shutil.rmtree(app)


class EditableForms(unittest.TestCase):
    """packager.environment.sitedirs on what this environment's pip and setuptools
    really wrote: both editable forms, the plain line, setuptools' own hook."""

    def setUp(self):
        if Environment.why_not:
            self.skipTest(Environment.why_not)

    def test_site_packages_read_as_site_would(self):
        sys.path.insert(0, SOURCE_DIR)
        self.addCleanup(sys.path.remove, SOURCE_DIR)
        from packager.environment import sitedirs
        projects = Environment.projects
        found = sitedirs.scan([Environment.site_packages()])
        self.assertEqual(found.modules, {"flatpkg": os.path.join(projects, "editable_flat", "flatpkg")})
        self.assertEqual(found.paths, [os.path.join(projects, "editable_src", "src"), os.path.join(projects, "pthdir")])
        # setuptools' distutils-precedence.pth is a site hook
        self.assertEqual([os.path.basename(hook.file) for hook in found.hooks], ["distutils-precedence.pth"])


def _row_test(row):
    def test(self):
        self.check_row(row)
    test.__doc__ = "%s, packaged from the virtual environment, runs as under its python" % row.name
    if known_failure(row):
        test = unittest.expectedFailure(test)
    return test


for _row in ROWS:
    if _row.everywhere or full_table():
        setattr(Wheels, "test_" + _row.name.replace("-", "_"), _row_test(_row))


if __name__ == "__main__":
    unittest.main()
