"""A table of real applications from PyPI, each packaged with the default
options from one crowded virtual environment, as a folder and as a single
file, and run in the bare-system sandbox (no Python installation, no
environment, a system's library directories with glibc's and GCC's
libraries alone, no /usr/share) in an empty working directory: each must
print what the environment's python (or the console script) prints, on
the same input, end with the same status, and print what shows that the
feature it stands for ran.

The environment holds every application of the table and a crowd of
unrelated distributions (sympy, scipy, pandas, sphinx, ipython ...) that
none of them imports, installed with pip from the pinned wheels of
tests/apps/requirements-3.X.txt (3.8, 3.11, 3.13), from the cache that
scripts/fetch-wheels.sh fills; tests/wheels/lock.py --apps moves the pins.

PACKAGER_APPS_TABLE=small runs the subset for CI, the rows marked `ci`:
pillow, msgpack, flake8, gunicorn, jinja2, pendulum and jc, one of each
main kind, both forms; the whole table is the default."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support import (ENV, LAUNCHER, PACKAGER, SOURCE_DIR, VERSION, WHEEL_CACHE, PackagerTest, PinnedEnvironment,
                     sandbox_unavailable, sandboxed)

APPS = os.path.join(SOURCE_DIR, "tests", "apps")
INPUTS = os.path.join(APPS, "inputs")
LOCK = os.path.join(APPS, "requirements-%s.txt" % VERSION)
ONEFILE_LAUNCHER = os.environ.get("PACKAGER_ONEFILE_LAUNCHER", "")
CACHE = WHEEL_CACHE
SMALL = os.environ.get("PACKAGER_APPS_TABLE") == "small"
RUN_ENV = dict(ENV, COLUMNS="80")
RUN_TIMEOUT = 180

# Kinds of row: what in the application the packager has to find.
LIBRARIES = "wheel's own shared libraries"
LOADED_BY_PATH = "libraries opened by path (ctypes, cffi)"
RUST = "Rust extension module"
CYTHON = "Cython 3 extension modules"
PLUGINS = "plugins through entry points"
SERVER = "web server, classes named in strings"
TEMPLATES = "template engine"
ZONES = "time zones without the system's database"
CONSOLE = "console script"
BY_NAME = "modules and data found by name"


class Row:
    def __init__(self, name, category, entry, runs=((),), expect=(), cython=(), ci=False, unavailable=None,
                 requires=()):
        self.name = name
        # The application's own [project] dependencies: an extra it uses is
        # declared there, as a project declares it (its pyproject.toml is
        # where the packager is run).
        self.requires = requires
        self.category = category
        self.entry = entry            # the packager's entry arguments: a driver of tests/apps, or a console script
        # One run per item: its arguments, or (arguments, file of tests/apps/inputs on standard input).
        self.runs = [(list(run[0]), run[1]) if isinstance(run, tuple) and len(run) == 2 and isinstance(run[1], str)
                     else (list(run), None) for run in runs]
        self.expect = expect          # what stdout must hold: the feature ran
        self.cython = cython          # packages with extension modules that Cython 3 or later generated
        self.ci = ci                  # in the small table
        self.unavailable = unavailable or {}  # interpreter version: why the row cannot exist there

    @property
    def console_script(self):
        return self.entry[1] if self.entry[0] == "--console-script" else None

    @property
    def program(self):
        return self.console_script or self.name


ROWS = [
    Row("pillow", LIBRARIES, ["pillow_app.py"], ci=True,
        expect=["jpg True", "webp True", "libtiff True", "freetype2 True", "TIFF TIFF (64, 48) RGB"]),
    Row("shapely", LIBRARIES, ["shapely_app.py"], cython=["shapely"],
        expect=["disc area 3.136548", "union POLYGON ((2 0, 0 0, 0 2, 1 2, 1 3, 3 3, 3 1, 2 1, 2 0)) 7.0"]),
    Row("pyzmq", LIBRARIES, ["zmq_app.py"], cython=["zmq/backend/cython"],
        expect=["inproc [b'hello', b'world']", "tcp {'twice': 42}", "curve True"]),
    Row("psycopg2", LIBRARIES, ["psycopg2_app.py"],
        expect=["'sslmode': 'require'", "b\"'O''Reilly'\"",
                'connection to server on socket "/nonexistent-socket-dir/.s.PGSQL.5432" failed']),
    Row("pyproj", LIBRARIES, ["pyproj_app.py"],
        expect=["UTM 33N 500000.0 5761038.21", "RGF93 v1 / Lambert-93", "Paris-London 343.897 km"]),
    Row("soundfile", LOADED_BY_PATH, ["soundfile_app.py"],
        expect=["WAV PCM_16 8000 (800,) 0.0", "OGG VORBIS 8000 (800,)"]),
    Row("pycryptodome", LOADED_BY_PATH, ["pycryptodome_app.py"],
        expect=["AES-GCM 28a2f332faf086ed97a91e0917ef 6423b479457ca8c079274995640c1d07",
                "SHA3-256 3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532", "verified"]),
    Row("pynacl", LOADED_BY_PATH, ["nacl_app.py"],
        expect=["rejected: Signature was forged or corrupt", "SecretBox de9b2b3f670799870d1c66afd91cf048"]),
    Row("bcrypt", RUST, ["bcrypt_app.py"],
        expect=["$2b$04$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6e", "wrong False"]),
    Row("msgpack", CYTHON, ["msgpack_app.py"], cython=["msgpack"], ci=True,
        expect=["packer msgpack._cmsgpack unpacker msgpack._cmsgpack", "streamed True",
                "Timestamp(seconds=1700000000, nanoseconds=5)"]),
    Row("yarl", CYTHON, ["yarl_app.py"], cython=["yarl", "propcache", "frozenlist"],
        expect=["quoter yarl._quoting_c", "frozenlist frozenlist._frozenlist", "propcache propcache._helpers_c",
                "http://xn--e1afmkfd.xn--p1ai/"]),
    Row("sqlalchemy", CYTHON, ["sqlalchemy_app.py"], cython=["sqlalchemy"],
        expect=["compiled extensions True", "dialect sqlalchemy.dialects.sqlite.pysqlite",
                "Le Guin ['Lavinia', 'The Dispossessed']"]),
    # A lint must reject bad input: its checks are the plugins it finds.
    Row("flake8", PLUGINS, ["--console-script", "flake8"], ci=True,
        runs=((["--max-complexity", "3", "-"], "lint_me.py"), ["--version"]),
        expect=["stdin:1:1: F401 'os' imported but unused", "E231 missing whitespace", "C901 'tangled' is too complex",
                "(mccabe: "]),
    Row("pytest", PLUGINS, ["pytest_app.py"],
        expect=["+  where 3 = add(1, 2)", "test_sample.py::test_mocker passed",
                "test_sample.py::test_skipped skipped"]),
    Row("sqlfluff", PLUGINS, ["--console-script", "sqlfluff"],
        runs=((["lint", "--dialect", "ansi", "-"], "query.sql"), (["fix", "--dialect", "postgres", "-"], "query.sql")),
        expect=["CP01 | Keywords must be consistently upper case.", "GROUP BY a.id, b.name"]),
    Row("httpie", PLUGINS, ["--console-script", "http"],
        runs=(["--offline", "--ignore-stdin", "--print=HBhb", "POST", "example.org/api", "name=ann", "n:=3",
               "X-Shop:tea"],),
        expect=["POST /api HTTP/1.1", "X-Shop: tea", '{"name": "ann", "n": 3}']),
    Row("uvicorn", SERVER, ["uvicorn_app.py"], cython=["uvloop", "httptools"], requires=["uvicorn[standard]"],
        expect=["200 application/json {'hello': 'uvicorn', 'loop': 'uvloop'}",
                "protocol uvicorn.protocols.http.httptools_impl", "lifespan ['startup', 'shutdown']"]),
    Row("gunicorn", SERVER, ["gunicorn_app.py"], ci=True,
        expect=["worker class gunicorn.workers.gthread ThreadWorker", "/items/12 200 gunicorn",
                "<ul><li>&lt;tea&gt;</li><li>cake</li></ul>", "/missing 404"]),
    Row("hypercorn", SERVER, ["hypercorn_app.py"], requires=["hypercorn[trio]"],
        expect=["GET /echo/x via trio", "lifespan ['lifespan.startup', 'lifespan.shutdown']"]),
    Row("aiohttp", SERVER, ["aiohttp_app.py"], cython=["aiohttp"],
        expect=["parser aiohttp._http_parser", "{'hello': 'aio', 'agent': 'Python/'}", "websocket SHOUT"]),
    Row("jinja2", TEMPLATES, ["jinja2_app.py"], ci=True,
        expect=["escape markupsafe._speedups", "<li>&lt;tea&gt;: 3</li>", "4 items",
                "SecurityError: access to attribute '__class__' of 'str' object is unsafe."]),
    Row("mako", TEMPLATES, ["mako_app.py"],
        expect=["<li>cake &amp; cream: 5.50 EUR</li>", '<a href="/q?a+b%26c">', "Unterminated control keyword"]),
    Row("django", TEMPLATES, ["django_app.py"],
        expect=["django.template.backends.django", "1,2\xa0millions", "dimanche 14 juillet 2024 12:30 -03",
                "00:30 JST"]),
    Row("cookiecutter", TEMPLATES, ["cookiecutter_app.py"],
        expect=["out/tea-shop", "-- tea_shop/__init__.py", "version 2.0, MIT", '"a": 1']),
    Row("pendulum", ZONES, ["pendulum_app.py"], ci=True,
        expect=["Asia/Kolkata 2024-03-31T06:00:00+05:30 IST", "Pacific/Chatham 2024-03-31T14:15:00+13:45",
                "2024-03-31T12:00:00+02:00 23 hours", "fr 57 semaines 1 jour 5 heures", "Mittwoch 1 Mai 2024"]),
    Row("arrow", ZONES, ["arrow_app.py"],
        expect=["Asia/Tehran 2024-11-03T08:00:00+03:30", "range 2024-11-03T02:30:00-05:00 EST",
                "2024-07-14T15:30:00+02:00", "ru через 3 дня"]),
    Row("dateutil", ZONES, ["dateutil_app.py"],
        expect=["Europe/Paris 2024-07-01T14:00:00+02:00 CEST", "Pacific/Apia 2024-07-02T01:00:00+13:00",
                "2024-10-27T02:30:00+02:00 True"]),
    Row("pytz", ZONES, ["pytz_app.py"],
        expect=["2024-03-10T01:59:00-05:00 2024-03-10T03:00:00-04:00", "Asia/Shanghai 2024-04-01T20:00:00+08:00",
                "AmbiguousTimeError: 2024-10-27 02:30:00"]),
    Row("yamllint", CONSOLE, ["--console-script", "yamllint"],
        runs=((["-f", "parsable", "-"], "bad.yaml"), (["-d", "relaxed", "-f", "parsable", "-"], "trailing.yaml")),
        expect=['duplication of key "items" in mapping (key-duplicates)', "trailing spaces (trailing-spaces)"]),
    Row("isort", CONSOLE, ["--console-script", "isort"],
        runs=((["--profile", "black", "-"], "unsorted.py"), (["--force-single-line-imports", "-"], "unsorted.py"),
              (["--check-only", "-"], "unsorted.py")),
        expect=["from collections import OrderedDict, defaultdict\nfrom typing import Dict, List\n\nimport numpy as np",
                "from typing import Dict\nfrom typing import List"]),
    # tabulate measures East Asian wide characters with wcwidth, its extra.
    Row("tabulate", CONSOLE, ["--console-script", "tabulate"], requires=["tabulate[widechars]"],
        runs=((["-s", ",", "-1", "-f", "fancy_grid"], "table.csv"),),
        expect=["│ tea    │ 中国      │    12 │    3.5  │ 2024-03-01 │"]),
    Row("csvlook", CONSOLE, ["--console-script", "csvlook"], runs=(([], "table.csv"),),
        expect=["| tea   | 中国      |  12 |  3.50 | 2024-03-01 |"]),
    Row("csvsql", CONSOLE, ["--console-script", "csvsql"],
        runs=((["--query", "select country, sum(qty) as qty, round(sum(qty * price), 2) as total from stdin "
                           "group by country order by country"], "table.csv"),),
        expect=["France,28.0,64.25", "中国,12.0,42.0"]),
    Row("pyfiglet", CONSOLE, ["--console-script", "pyfiglet"],
        runs=(["-f", "slant", "Tea time"], ["-f", "banner", "ok"]),
        expect=["/_/  \\___/\\__,_/   \\__/_/_/ /_/ /_/\\___/"]),
    Row("jc", CONSOLE, ["--console-script", "jc"], ci=True,
        runs=((["--ini", "-p"], "config.ini"), (["--csv"], "table.csv")),
        expect=['"name": "Tea & Cake"', '{"item":"tea","country":"中国","qty":"12"']),
    Row("faker", BY_NAME, ["faker_app.py"],
        expect=["fr_FR | Antoine-Lucas Andre", "ja_JP | 石井 浩", "locales True"]),
    Row("humanize", BY_NAME, ["humanize_app.py"],
        expect=["| 3e | 3 jours | sept |", "| 3ий | 3 дня | семь |"]),
    Row("matplotlib", BY_NAME, ["matplotlib_app.py"],
        expect=["backend agg matplotlib.backends.backend_agg", "font DejaVuSans.ttf"]),
]

FORMS = ("folder", "onefile")

WARNING_LINE = re.compile(r"^\S.*:\d+: \w*Warning: ")
CYTHON_ABI = re.compile(rb"_cython_(\d+)_(\d+)_\d+")


def without_warning_sources(text):
    """stderr without the source lines under warnings: python reads them
    from the script, the folder ships no sources by default (--sources)."""
    lines, kept = text.splitlines(True), []
    for i, line in enumerate(lines):
        if i and line.startswith("  ") and WARNING_LINE.match(lines[i - 1]):
            continue
        kept.append(line)
    return "".join(kept)


def first_difference(actual, expected):
    """The first line where two outputs part, for the failure's message."""
    a, e = actual.splitlines(), expected.splitlines()
    for i in range(max(len(a), len(e))):
        got = a[i] if i < len(a) else "<end>"
        wanted = e[i] if i < len(e) else "<end>"
        if got != wanted:
            return "line %d: %r instead of %r" % (i + 1, got[:300], wanted[:300])
    return "same"


class Environment(PinnedEnvironment):
    """The crowded virtual environment that every row shares: made once."""

    @classmethod
    def make(cls):
        if cls.root or cls.why_not:
            return
        cls.why_not = cls.unfetched(LOCK, ".fetched-apps-" + VERSION, "the application table has no lock for "
                                    "Python %s: %s" % (VERSION, LOCK))
        if cls.why_not:
            return
        cls.root = tempfile.mkdtemp(prefix="packager-apps-")
        cls.venv = os.path.join(cls.root, "venv")
        cls.work = os.path.join(cls.root, "work")
        try:
            cls.install()
        except BaseException:
            # unittest does not tear down a module whose set-up failed.
            cls.remove()
            raise

    @classmethod
    def install(cls):
        os.mkdir(cls.work)
        for name in os.listdir(APPS):
            if name.endswith(".py"):
                shutil.copy(os.path.join(APPS, name), cls.work)
        started = time.monotonic()
        cls.call([sys.executable, "-m", "venv", cls.venv])
        # The lock holds every distribution that its interpreter's pip
        # resolved: --no-deps, since an older pip asks the pin of a
        # dependency named with an extra (requests[socks]) under the extra's
        # name; pip check then sees that nothing is missing.
        pip = [cls.python(), "-m", "pip", "--disable-pip-version-check"]
        cls.call(pip + ["install", "-q", "--no-index", "--find-links", CACHE, "--require-hashes", "--no-deps",
                        "-r", LOCK])
        cls.call(pip + ["check"])
        print("environment for Python %s made in %.1f s" % (VERSION, time.monotonic() - started), file=sys.stderr)


def setUpModule():
    Environment.make()


def tearDownModule():
    Environment.remove()


def run(argv, cwd, stdin_file):
    if stdin_file:
        with open(os.path.join(INPUTS, stdin_file), "rb") as f:
            return _run(argv, cwd, f)
    return _run(argv, cwd, subprocess.DEVNULL)


def _run(argv, cwd, stdin):
    result = subprocess.run(argv, cwd=cwd, env=RUN_ENV, stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    return subprocess.CompletedProcess(argv, result.returncode, result.stdout.decode("utf-8", "replace"),
                                       result.stderr.decode("utf-8", "replace"))


class Applications(PackagerTest):
    maxDiff = None

    def setUp(self):
        super().setUp()
        why = sandbox_unavailable()
        if why:
            self.skipTest("no sandbox: " + why)
        if Environment.why_not:
            self.skipTest(Environment.why_not)

    def check_cython(self, row):
        """The row stands for Cython 3's generated code: its packages hold
        extension modules that Cython generated, each of them carrying the
        ABI name of Cython 3 or a later one (their C modules have none)."""
        site = Environment.site_packages()
        for package in row.cython:
            versions = {}
            for module in glob.glob(os.path.join(site, package, "**", "*.so"), recursive=True):
                with open(module, "rb") as f:
                    found = {(int(m.group(1)), int(m.group(2))) for m in CYTHON_ABI.finditer(f.read())}
                if found:
                    versions[os.path.relpath(module, site)] = max(found)
            self.assertTrue(versions, "no extension module of %s was generated by Cython" % package)
            older = {name: version for name, version in versions.items() if version < (3, 0)}
            self.assertFalse(older, "generated by a Cython older than 3: %s" % older)

    def check_row(self, row, form):
        if VERSION in row.unavailable:
            self.skipTest(row.unavailable[VERSION])
        if form == "onefile" and not ONEFILE_LAUNCHER:
            self.skipTest("no single-file launcher in this build")
        env = Environment
        self.check_cython(row)
        app = os.path.join(env.root, "dist", "%s-%s" % (row.name, form))
        launcher = ["--launcher", ONEFILE_LAUNCHER, "--onefile"] if form == "onefile" else ["--launcher", LAUNCHER]
        command = [env.python(), PACKAGER] + launcher + ["-q", "--name", row.program, "--output", app]
        where, entry = env.work, row.entry
        if row.requires:
            where = os.path.join(env.root, "projects", row.name)
            os.makedirs(where, exist_ok=True)
            with open(os.path.join(where, "pyproject.toml"), "w") as f:
                f.write('[project]\nname = "%s-app"\nversion = "1"\ndependencies = [%s]\n'
                        % (row.name, ", ".join('"%s"' % r for r in row.requires)))
            entry = [os.path.join(env.work, part) if part.endswith(".py") else part for part in entry]
        started = time.monotonic()
        packaging = subprocess.run(command + entry, cwd=where, env=ENV, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, universal_newlines=True, timeout=1200)
        seconds = time.monotonic() - started
        print("%s %s: packaged in %.1f s%s" % (row.name, form, seconds, "; " + packaging.stderr.strip()
                                               if packaging.stderr else ""), file=sys.stderr)
        self.assertEqual(packaging.returncode, 0, packaging.stderr)
        self.assertNotIn("Traceback", packaging.stderr)
        if row.console_script:
            python = [os.path.join(env.venv, "bin", row.console_script)]
        else:
            python = [env.python()] + row.entry
        program = app if form == "onefile" else os.path.join(app, row.program)
        # A warning names the script by its place in the folder, as the
        # folder's tracebacks do; python names it as it was given.
        prefix = (app if form == "onefile" else os.path.join(app, "lib")) + os.sep
        printed = ""
        for args, stdin_file in row.runs:
            expected = run(python + args, env.work, stdin_file)
            self.assertTrue(expected.stdout.strip() or expected.stderr.strip(), "the environment's run printed nothing")
            self.assertNotIn(env.root, expected.stdout, "the application prints a path of this run")
            printed += expected.stdout
            empty = tempfile.mkdtemp(prefix="cwd-", dir=env.root)
            started = time.monotonic()
            actual = run(sandboxed([program] + args, bare=True, hide=[env.venv, env.work]), empty, stdin_file)
            ran = time.monotonic() - started
            shutil.rmtree(empty, True)
            stderr = without_warning_sources(actual.stderr.replace(prefix, ""))
            # python names the script by its absolute path (3.9 on).
            wanted_stderr = without_warning_sources(expected.stderr.replace(env.work + os.sep, ""))
            if (actual.returncode, actual.stdout, stderr) != (expected.returncode, expected.stdout, wanted_stderr):
                self.fail("%s %s %s: status %s instead of %s; stdout %s; stderr %s\n--- stderr of the packaged run:\n%s"
                          % (row.name, form, args, actual.returncode, expected.returncode,
                             first_difference(actual.stdout, expected.stdout),
                             first_difference(stderr, wanted_stderr),
                             actual.stderr[-3000:]))
            print("%s %s: ran in %.1f s" % (row.name, form, ran), file=sys.stderr)
        for wanted in row.expect:
            self.assertIn(wanted, printed, "the run did not show that the feature ran")
        if form == "onefile":
            os.remove(app)
        else:
            shutil.rmtree(app)


def _row_test(row, form):
    def test(self):
        self.check_row(row, form)
    test.__doc__ = "%s (%s), packaged as a %s, runs as in its environment" % (
        row.name, row.category, "single file" if form == "onefile" else "folder")
    return test


for _row in ROWS:
    if _row.ci or not SMALL:
        for _form in FORMS:
            setattr(Applications, "test_%s_%s" % (_row.name.replace("-", "_"), _form), _row_test(_row, _form))


if __name__ == "__main__":
    unittest.main()
