"""Faults the packager must survive without losing anything that is not its
own, without leaving half a folder, and without calling a failure success:
an empty output name, directories that appear while it works, interrupts and
kills at each stage, launchers that are not ours, names that collide,
damaged input files and usage errors. Every failure is one line on standard
error with its status, nothing on standard output, and the file system
unchanged outside the output."""

import contextlib
import io
import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from support import (ENV, LAUNCHER, LIBPYTHON, PACKAGER, SOURCE_DIR, PackagerTest, launcher_links_libpython, package,
                     run, temp_dir)
from test_cli import bare_venv, install_toolkit
from test_errors import snapshot

sys.path.insert(0, SOURCE_DIR)
from packager import cli  # noqa: E402
from packager.output import folder
from packager.plan import LIB, Destination, Plan  # noqa: E402

APP = "print('app')\n"
SECONDS = "a number of seconds above 0 and at most 2000000"
# --trace-timeout values that are no time to wait: not a number, nan,
# infinite, none at all, before now, longer than the system's poll waits.
TIMEOUTS = ["nan", "inf", "-inf", "0", "-1", "1e7", "ten"]
# The same, and others, as pyproject.toml values: (project name, the value's
# TOML text, the value as the error shows it)
TIMEOUTS_TOML = [("nan", "nan", "nan"), ("inf", "inf", "inf"), ("negative-inf", "-inf", "-inf"), ("zero", "0", "0"),
                 ("negative", "-1", "-1"), ("too-long", "1e7", "10000000.0"), ("too-long-for-toml", "1e400", "inf"),
                 ("text", '"600"', '"600"'), ("boolean", "true", "true")]


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)
    return path


def users_directory(output, replace=False):
    """What the user does while the packager works: makes a directory at
    the output, or replaces the one there by their own."""
    if replace:
        shutil.rmtree(output)
    write(os.path.join(output, "keep.txt"), "the user's\n")


def package_meanwhile(args, rules, meanwhile, cwd):
    """Runs the packager with `rules`, a named pipe, as a --rules file: it
    blocks reading it as its analysis begins, after the output was checked,
    and `meanwhile` runs in that window."""
    command = [sys.executable, PACKAGER, "--launcher", LAUNCHER, "--rules", rules] + args
    child = subprocess.Popen(command, cwd=cwd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
    with open(rules, "w") as f:  # opened once the packager opens it
        meanwhile()
        f.write('{"rules": []}')
    stdout, stderr = child.communicate(timeout=300)
    return subprocess.CompletedProcess(command, child.returncode, stdout, stderr)


def outside(state, output):
    """The snapshot without what lies in or at `output`."""
    return {path: value for path, value in state.items()
            if path != output and not path.startswith(output + os.sep)}


class Faults(PackagerTest):
    @classmethod
    def setUpClass(cls):
        cls.work = work = tempfile.mkdtemp(prefix="packager-faults-")
        write(os.path.join(work, "app.py"), APP)
        write(os.path.join(work, "helper_mod.py"), "def helper():\n    return 1\n")
        # A distribution whose console script names a function its module lacks.
        info = os.path.join(work, "site", "brokentool-1.0.dist-info")
        write(os.path.join(info, "METADATA"), "Metadata-Version: 2.1\nName: brokentool\nVersion: 1.0\n")
        write(os.path.join(info, "RECORD"), "brokentool.py,,\nbrokentool-1.0.dist-info/METADATA,,\n")
        write(os.path.join(info, "top_level.txt"), "brokentool\n")
        write(os.path.join(info, "entry_points.txt"), "[console_scripts]\nbrokentool = brokentool:main\n")
        write(os.path.join(work, "site", "brokentool.py"), "def run():\n    return 0\n")
        write(os.path.join(work, "elf4"), b"\x7fELF", "wb")
        write(os.path.join(work, "elf5"), b"\x7fELF\x02", "wb")
        write(os.path.join(work, "elf-header-only"), b"\x7fELF\x02\x01\x01" + b"\0" * 9, "wb")
        # Rules files of the wrong shape.
        write(os.path.join(work, "rules-list.json"), "[]")
        write(os.path.join(work, "rules-names.json"), '{"whole_packages_leave_out": {"names": 5}, "rules": []}')
        write(os.path.join(work, "rules-groups.json"),
              '{"entry_points_not_followed": {"groups": [["a"]]}, "rules": []}')
        # pyproject.toml files that must not be ignored.
        write(os.path.join(work, "broken", "app.py"), APP)
        write(os.path.join(work, "broken", "pyproject.toml"), '[tool.pylauncher\nname = "x"\n')
        write(os.path.join(work, "both", "app.py"), APP)
        write(os.path.join(work, "both", "pyproject.toml"), "[tool.pylauncher]\nquiet = true\nverbose = true\n")
        # Time-outs that are no time to wait, each in a project of its own.
        for name, value, _ in TIMEOUTS_TOML:
            write(os.path.join(work, "timeout-" + name, "app.py"), APP)
            write(os.path.join(work, "timeout-" + name, "pyproject.toml"), "[tool.pylauncher]\ntrace-timeout = %s\n"
                  % value)
        # Apart from the work directory: writing to it changes its times.
        cls.pipes = tempfile.mkdtemp(prefix="packager-faults-pipe-")
        cls.pipe = os.path.join(cls.pipes, "rules.json")
        os.mkfifo(cls.pipe)
        # An earlier result, which the user swaps for a directory of their own.
        result = package(os.path.join(work, "app.py"), "-o", os.path.join(work, "swapped"), "-q")
        assert result.returncode == 0, result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        shutil.rmtree(cls.pipes, ignore_errors=True)

    def test_failures(self):
        w = self.work
        app = os.path.join(w, "app.py")
        out = os.path.join(w, "out")
        toml = sys.version_info >= (3, 11)
        old_python = "the [tool.pylauncher] table needs Python 3.11 or later to be read"
        python = os.path.realpath(sys.executable)
        ls = shutil.which("ls", path=ENV["PATH"])
        swapped = os.path.join(w, "swapped")
        # name, arguments after --launcher, current directory (None: w), the
        # output the run may touch, the message after "package.py: error: ",
        # the status, and what happens while the packager analyses
        cases = [
            ("empty output", [app, "-o", ""], None, None, "the output's name is empty", 2, None),
            ("a directory appears at the output while packaging", [app, "-o", out], None, out,
             "%s exists and was not made by the packager" % out, 2, lambda: users_directory(out)),
            ("a directory replaces the earlier result while packaging", [app, "-o", swapped], None, swapped,
             "%s exists and was not made by the packager" % swapped, 2, lambda: users_directory(swapped, True)),
            ("a foreign ELF file as launcher", [app, "-o", out, "--launcher", ls], None, out,
             "%s is not a launcher of this project (it carries no pylauncher note)" % ls, 2, None),
            ("a python binary as launcher", [app, "-o", out, "--launcher", python], None, out,
             "%s is not a launcher of this project (it carries no pylauncher note)" % python, 2, None),
            ("a missing function of the standard library", ["-m", "json.tool:nosuchfunc", "-o", out], None, out,
             "-m json.tool:nosuchfunc: json.tool defines or imports no nosuchfunc", 2, None),
            ("a missing function of the application", ["-m", "helper_mod:main", "-o", out], w, out,
             "-m helper_mod:main: helper_mod defines or imports no main", 2, None),
            ("a console script's missing function",
             ["--console-script", "brokentool", "--path", os.path.join(w, "site"), "-o", out], None, out,
             "--console-script brokentool (brokentool:main): brokentool defines or imports no main", 2, None),
            ("the name of lib/", [app, "-o", out, "-n", "lib"], None, out,
             "the name lib is taken by the folder's lib/ directory", 2, None),
        ] + ([
            # Beside a launcher that loads the interpreter library (one that
            # carries the interpreter itself leaves the name free).
            ("the name of the interpreter library", [app, "-o", out, "-n", LIBPYTHON], None, out,
             "the name %s is taken by the interpreter library beside the launcher" % LIBPYTHON, 2, None),
        ] if launcher_links_libpython() else []) + [
            ("the name of the marker", [app, "-o", out, "-n", ".packaged"], None, out,
             "the name .packaged is taken by the packager's marker file", 2, None),
            ("a launcher of four bytes", [app, "-o", out, "--launcher", os.path.join(w, "elf4")], None, out,
             "%s/elf4: starts as an ELF file but is too short or damaged to be one" % w, 2, None),
            ("a launcher of five bytes", [app, "-o", out, "--launcher", os.path.join(w, "elf5")], None, out,
             "%s/elf5: starts as an ELF file but is too short or damaged to be one" % w, 2, None),
            ("a launcher of only the identification", [app, "-o", out, "--launcher",
                                                        os.path.join(w, "elf-header-only")], None, out,
             "%s/elf-header-only: starts as an ELF file but is too short or damaged to be one" % w, 2, None),
            ("rules: a list at the top", [app, "-o", out, "--rules", os.path.join(w, "rules-list.json")], None,
             out, '%s/rules-list.json: a rules file is an object with a list "rules"' % w, 2, None),
            ("rules: names a number", [app, "-o", out, "--rules", os.path.join(w, "rules-names.json")], None, out,
             '%s/rules-names.json: "whole_packages_leave_out" is an object with a list of strings "names"' % w, 2, None),
            ("rules: groups holding lists", [app, "-o", out, "--rules", os.path.join(w, "rules-groups.json")],
             None, out, '%s/rules-groups.json: "entry_points_not_followed" is an object with a list of strings '
             '"groups"' % w, 2, None),
            ("pyproject.toml with a broken header", [os.path.join(w, "broken", "app.py"), "-o", out], None, out,
             "%s/broken/pyproject.toml: %s" % (w, "not valid TOML" if toml else old_python), 2, None),
            ("pyproject.toml with quiet and verbose", [os.path.join(w, "both", "app.py"), "-o", out], None, out,
             "%s/both/pyproject.toml: %s" % (w, "[tool.pylauncher] has both quiet and verbose" if toml
                                              else old_python), 2, None),
        ] + [
            ("pyproject.toml with trace-timeout = %s" % value, [os.path.join(w, "timeout-" + name, "app.py"), "-o", out],
             None, out, "%s/timeout-%s/pyproject.toml: %s" % (
                 w, name, "[tool.pylauncher] trace-timeout must be %s, not %s\n" % (SECONDS, shown)
                 if toml else old_python), 2, None)
            for name, value, shown in TIMEOUTS_TOML
        ] + [
            ("usage: --trace-timeout %s" % value, [app, "-o", out, "--trace-timeout=" + value], None, None,
             "argument --trace-timeout: must be %s, not %r (see --help)\n" % (SECONDS, value), 2, None)
            for value in TIMEOUTS
        ] + [
            ("--sources of nothing shipped", [app, "-o", out, "--sources", "nosuchpkg"], None, out,
             "--sources nosuchpkg: no shipped module or package of that name", 2, None),
            ("usage: -q with -v", [app, "-q", "-v"], None, None,
             "argument -v/--verbose: not allowed with argument -q/--quiet (see --help)", 2, None),
            ("usage: an unknown layout", [app, "--layout", "tar"], None, None,
             "argument --layout: invalid choice: 'tar'", 2, None),
            ("usage: a missing argument file", ["@missing.txt"], None, None,
             "[Errno 2] No such file or directory: 'missing.txt' (see --help)", 2, None),
            ("-m without a module", ["-m", ":main"], None, None, "-m :main: give MODULE or MODULE:FUNCTION\n", 2,
             None),
            ("-m with a path", ["-m", "json/tool"], None, None, "-m json/tool: give MODULE or MODULE:FUNCTION\n", 2,
             None),
        ]
        for name, args, cwd, output, message, status, meanwhile in cases:
            with self.subTest(name):
                before = snapshot(w)
                if meanwhile:
                    result = package_meanwhile(args, self.pipe, meanwhile, cwd or w)
                else:
                    result = package(*args, cwd=cwd or w)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("package.py: error: " + message), result.stderr)
                if name.startswith("usage:"):
                    self.assertTrue(result.stderr.endswith(" (see --help)\n"), result.stderr)
                rel = os.path.relpath(output, w) if output else "\0"
                self.assertEqual(outside(snapshot(w), rel), outside(before, rel),
                                 "the failed run changed the file system")
                if meanwhile:
                    # The user's directory, whole.
                    self.assertEqual(os.listdir(output), ["keep.txt"])
                    shutil.rmtree(output)

    def test_a_damaged_elf_data_file_is_data(self):
        work = temp_dir(self)
        write(os.path.join(work, "pkgwithblob", "__init__.py"), "")
        write(os.path.join(work, "pkgwithblob", "blob.bin"), b"\x7fELF\x02", "wb")
        script = write(os.path.join(work, "app.py"), "import pkgwithblob\nprint('ok')\n")
        result = package(script, "-o", os.path.join(work, "out"), "-q")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        with open(os.path.join(work, "out", "lib", "pkgwithblob", "blob.bin"), "rb") as f:
            self.assertEqual(f.read(), b"\x7fELF\x02")


class RecordedNames(PackagerTest):
    def test_names_that_the_record_quotes_ship(self):
        # A RECORD is a CSV file: a name with a comma or a quote is quoted,
        # a quote in it doubled, as installers write it.
        names = ["plain.txt", "a,b.txt", 'say "hi".txt', "x,y,z.dat"]
        work = temp_dir(self)
        site = os.path.join(work, "site")
        write(os.path.join(site, "quoted", "__init__.py"), "")
        for name in names:
            write(os.path.join(site, "quoted", name), name + "\n")
        info = os.path.join(site, "quoted-1.0.dist-info")
        write(os.path.join(info, "METADATA"), "Metadata-Version: 2.1\nName: quoted\nVersion: 1.0\n")
        rows = ["quoted/__init__.py,sha256=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU,0"]
        for name in names:
            field = "quoted/" + name
            if "," in field or '"' in field:
                field = '"%s"' % field.replace('"', '""')
            rows.append("%s,,%d" % (field, len(name) + 1))
        write(os.path.join(info, "RECORD"), "\n".join(rows + ["quoted-1.0.dist-info/METADATA,,",
                                                           "quoted-1.0.dist-info/RECORD,,"]) + "\n")
        script = write(os.path.join(work, "app.py"), "import quoted\n")
        output = os.path.join(work, "out")
        self.package_ok(script, "--path", site, "-o", output, "-q")
        for name in names:
            with self.subTest(name):
                with open(os.path.join(output, "lib", "quoted", name)) as f:
                    self.assertEqual(f.read(), name + "\n")


class Environments(PackagerTest):
    """What the environment being packaged must not do to the packaging: a
    .pth file's import line runs only where the user started an
    interpreter of that environment, never in one that the toolkit starts
    (its questions to an interpreter, the installed command's run of itself),
    while the directories its lines name are still searched; and an
    activated environment that no installed launcher is for stops the
    installed command, as --python does."""

    def test_environments(self):
        work = temp_dir(self)
        command = install_toolkit(self, work)
        venv, python, site = bare_venv(self, work)
        write(os.path.join(site, "venvonly.py"), 'WORD = "venv"\n')
        # A directory that only the .pth file's line puts on the path, and
        # a hook that notes each interpreter that runs it, by its arguments.
        write(os.path.join(work, "bypth", "frompth.py"), 'WORD = "pth"\n')
        marker = os.path.join(work, "hook-ran")
        write(os.path.join(site, "hook.pth"), "%s\nimport sys; open(%r, 'a').write(repr(sys.argv) + '\\n')\n"
              % (os.path.join(work, "bypth"), marker))
        app = write(os.path.join(work, "app.py"), "import frompth, venvonly\nprint(frompth.WORD, venvonly.WORD)\n")
        # An activated environment of a Python that no installed launcher is
        # for: its python answers the toolkit's question as that version.
        other = "%d.%d" % (sys.version_info[0], sys.version_info[1] + 1)
        stranger = os.path.join(work, "other-venv")
        write(os.path.join(stranger, "pyvenv.cfg"), "home = /nowhere\nversion = %s.0\n" % other)
        write(os.path.join(stranger, "bin", "python"), "#!/bin/sh\nprintf '%s\\n%%s\\n' \"$0\"\n" % other)
        os.chmod(os.path.join(stranger, "bin", "python"), 0o755)
        libdir = os.path.join(os.path.dirname(os.path.dirname(command)), "lib", "pylauncher")

        def activated(environment):
            return dict(ENV, PATH=os.path.join(environment, "bin") + ":" + ENV["PATH"], VIRTUAL_ENV=environment)

        out = os.path.join(work, "out")
        # name, command, environment, status, the error line (None: it
        # packages), the arguments of the interpreters that may run the hook
        cases = [
            ("the installed command in the activated environment", [command, "-q", app, "-o", out],
             activated(venv), 0, None, []),
            ("the installed command with --python", [command, "--python", python, "-q", app, "-o", out],
             dict(ENV), 0, None, []),
            # The application's run under python is the user's own start.
            ("--check of the installed command in the activated environment",
             [command, "-q", app, "-o", out, "--check", "x"], activated(venv), 0, None, [[app, "x"]]),
            ("tools/package.py under the environment's python",
             [python, PACKAGER, "--launcher", LAUNCHER, "-q", app, "-o", out], dict(ENV), 0, None,
             [[PACKAGER, "--launcher", LAUNCHER, "-q", app, "-o", out]]),
            # From outside the environment, as the installed command: it runs
            # again under the environment's python, without site.
            ("tools/package.py with --python", [sys.executable, PACKAGER, "--python", python, "--launcher", LAUNCHER,
                                                "-q", app, "-o", out], dict(ENV), 0, None, []),
            ("tools/package.py in the activated environment",
             [sys.executable, PACKAGER, "--launcher", LAUNCHER, "-q", app, "-o", out], activated(venv), 0, None, []),
            ("an activated environment that no launcher is for", [command, "-q", app, "-o", out],
             activated(stranger), 2,
             "pylauncher-package: error: the active virtual environment's python (%s): no launcher for Python %s: "
             "looked for launcher-%s and %s/launcher, and for a launcher built for Python %s, in %s; install a "
             "launcher built for Python %s, or name another interpreter with --python"
             % (os.path.join(stranger, "bin", "python"), other, other, other, other, libdir, other), None),
        ]
        for name, argv, env, status, error, hooked in cases:
            with self.subTest(name):
                shutil.rmtree(out, ignore_errors=True)
                if os.path.exists(marker):
                    os.remove(marker)
                result = run(argv, cwd=work, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, "")
                if error is not None:
                    self.assertEqual(result.stderr, error + "\n")
                    self.assertFalse(os.path.exists(out))
                    continue
                if not argv[-2:] == ["--check", "x"]:
                    self.assertEqual(result.stderr, "")
                ran = run([os.path.join(out, "app")])
                self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, "pth venv\n", ""))
                lines = []
                if os.path.exists(marker):
                    with open(marker) as f:
                        lines = f.read().splitlines()
                # Each start of an environment's interpreter runs a .pth
                # file twice: site reads the environment's site directory
                # once as its own and once as its prefix's.
                self.assertEqual(sorted(set(lines)), sorted(repr(args) for args in hooked), lines)

ONEFILE_LAUNCHER = os.environ.get("PACKAGER_ONEFILE_LAUNCHER", "")
LAYOUTS = ("folder", "single file")
NOT_OURS = "%s exists and was not made by the packager; choose another output, or remove it yourself"


def package_as(layout, *args, **kwargs):
    """The packager's run for the folder or, with the single-file launcher,
    the single file."""
    if layout == "single file":
        return package("--onefile", *args, launcher=ONEFILE_LAUNCHER, **kwargs)
    return package(*args, **kwargs)


def skip_without(test, layout):
    if layout == "single file" and not os.path.isfile(ONEFILE_LAUNCHER):
        test.skipTest("this build has no single-file launcher (PACKAGER_ONEFILE_LAUNCHER)")


def packaged_as(test, layout, work, script, *args, **kwargs):
    """`script` packaged in `layout` into a place of its own below `work`:
    (that place, the packager's run), which must have succeeded."""
    skip_without(test, layout)
    output = os.path.join(work, layout.replace(" ", "-"))
    result = package_as(layout, script, "-o", output, *args, **kwargs)
    test.assertEqual(result.returncode, 0, result.stderr)
    return output, result


def shipped(output, layout):
    """{path below lib/ (an entry of the single file): (its bytes, its mode)}
    of the files the output holds."""
    found = {}
    if layout == "single file":
        with zipfile.ZipFile(output) as archive:
            for info in archive.infolist():
                if not info.filename.endswith("/"):
                    found[info.filename] = (archive.read(info), (info.external_attr >> 16) & 0o7777)
        return found
    lib = os.path.join(output, "lib")
    for parent, _, names in os.walk(lib):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, lib)] = (f.read(), stat.S_IMODE(os.lstat(path).st_mode))
    return found


def state(path):
    """What is at `path`, a directory: its mode, and each entry's mode and
    bytes."""
    found = {".": stat.S_IMODE(os.lstat(path).st_mode)}
    for parent, dirs, names in os.walk(path):
        for name in dirs + names:
            full = os.path.join(parent, name)
            data = None
            if os.path.isfile(full):
                with open(full, "rb") as f:
                    data = f.read()
            found[os.path.relpath(full, path)] = (stat.S_IMODE(os.lstat(full).st_mode), data)
    return found


class Outputs(PackagerTest):
    """-o replaces only what the packager made: a folder with its marker or
    a single file it wrote, whichever it makes now; never another
    directory, empty or not, decided on what is there when it is replaced."""

    def test_a_directory_not_ours_is_refused_and_left_as_it_is(self):
        def empty(path):
            os.mkdir(path)

        def shared(path):
            os.mkdir(path)
            os.chmod(path, 0o1777)

        def users(path):
            write(os.path.join(path, "keep.txt"), "the user's\n")

        # name, what makes the directory, whether it appears only while the packager works
        cases = [
            ("an empty directory", empty, False),
            ("an empty directory of mode 1777", shared, False),
            ("a directory of the user's files", users, False),
            ("an empty directory that appears while packaging", empty, True),
        ]
        work = temp_dir(self)
        script = write(os.path.join(work, "app.py"), APP)
        pipes = temp_dir(self)
        pipe = os.path.join(pipes, "rules.json")
        os.mkfifo(pipe)
        for layout in LAYOUTS:
            for name, make, meanwhile in cases:
                with self.subTest(name, layout=layout):
                    skip_without(self, layout)
                    output = os.path.join(work, "out")
                    args = [script, "-o", output] + (["--onefile", "--launcher", ONEFILE_LAUNCHER]
                                                     if layout == "single file" else [])
                    if meanwhile:
                        result = package_meanwhile(args, pipe, lambda: make(output), work)
                    else:
                        make(output)
                        before = state(output)
                        result = package(*args)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (2, "", "package.py: error: %s\n" % (NOT_OURS % output)))
                    if meanwhile:
                        self.assertEqual(os.listdir(output), [])
                    else:
                        self.assertEqual(state(output), before)
                    self.assertEqual(sorted(os.listdir(work)), ["app.py", "out"])
                    shutil.rmtree(output)

    def test_an_earlier_result_is_replaced(self):
        work = temp_dir(self)
        script = write(os.path.join(work, "app.py"), APP)
        output = os.path.join(work, "out")
        # what was made before, what is made now
        for earlier, now in [(a, b) for a in LAYOUTS for b in LAYOUTS]:
            with self.subTest(earlier=earlier, now=now):
                skip_without(self, earlier)
                skip_without(self, now)
                self.assertEqual(package_as(earlier, script, "-o", output, "-q").returncode, 0)
                result = package_as(now, script, "-o", output, "-q")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
                self.assertEqual(os.path.isdir(output), now == "folder")
                program = os.path.join(output, "app") if now == "folder" else output
                self.assertEqual(run([program]).stdout, "app\n")
                self.assertEqual(sorted(os.listdir(work)), ["app.py", "out"])


# A value of the packager's environment, which no file of the output may hold.
SECRET_VALUE = "the-packagers-own-environment-8c1f"


class DataLinks(PackagerTest):
    """A link among package data, or among a whole distribution's files, is
    followed only into what the shipped distributions installed or into the
    application's own directories; anything else is left out with a
    warning naming the link and its target, in the folder and the single
    file alike."""

    def fixture(self, work):
        app, outside, site = (os.path.join(work, name) for name in ("app", "outside", "site"))
        write(os.path.join(app, "app.py"), "import otherdist, pkg\nprint('ok')\n")
        write(os.path.join(app, "shared.txt"), "the application's\n")
        write(os.path.join(app, ".env"), "SECRET=1\n")
        write(os.path.join(app, "pkg", "__init__.py"), "")
        write(os.path.join(app, "pkg", "data.txt"), "the package's\n")
        write(os.path.join(app, "pkg", "assets", "logo.txt"), "logo\n")
        write(os.path.join(app, "pkg", "deep", "er", "kept.txt"), "deep\n")
        os.chmod(write(os.path.join(outside, "secret.txt"), "outside, private\n"), 0o600)
        write(os.path.join(outside, "dir", "inner.txt"), "outside's directory\n")
        listed = {"otherdist/__init__.py": "", "otherdist/data.json": '{"listed": true}\n',
                  "otherdist/res/a.txt": "listed resource\n"}
        for below, text in listed.items():
            write(os.path.join(site, below), text)
        write(os.path.join(site, "otherdist", "unlisted.json"), "{}\n")
        # Links the distribution's own list names: to a file and into a directory outside.
        os.symlink(os.path.join(outside, "secret.txt"), os.path.join(site, "otherdist", "secret.txt"))
        os.symlink(os.path.join(outside, "dir"), os.path.join(site, "otherdist", "linked"))
        info = os.path.join(site, "otherdist-1.0.dist-info")
        write(os.path.join(info, "METADATA"), "Metadata-Version: 2.1\nName: otherdist\nVersion: 1.0\n")
        write(os.path.join(info, "top_level.txt"), "otherdist\n")
        record = sorted(listed) + ["otherdist/secret.txt", "otherdist/linked/inner.txt",
                                   "otherdist-1.0.dist-info/METADATA", "otherdist-1.0.dist-info/RECORD",
                                   "otherdist-1.0.dist-info/top_level.txt"]
        write(os.path.join(info, "RECORD"), "".join(line + ",,\n" for line in record))
        return app, outside, site

    def test_links_among_data(self):
        work = temp_dir(self)
        app, outside, site = self.fixture(work)
        # name, the link made (below the work directory, None: the fixture's),
        # where it leads, the shipped file to look for, its text (None: left
        # out), the link the warning names (None: no warning)
        cases = [
            ("to the process's environment", "app/pkg/env.txt", "/proc/self/environ", "pkg/env.txt", None,
             "app/pkg/env.txt"),
            ("to a private file outside", "app/pkg/shadow.txt", os.path.join(outside, "secret.txt"),
             "pkg/shadow.txt", None, "app/pkg/shadow.txt"),
            ("to a directory outside", "app/pkg/outdir", os.path.join(outside, "dir"), "pkg/outdir/inner.txt",
             None, "app/pkg/outdir"),
            ("deep below the package", "app/pkg/deep/er/env.txt", "/proc/self/environ", "pkg/deep/er/env.txt",
             None, "app/pkg/deep/er/env.txt"),
            ("to the kernel's objects", "app/pkg/kernel", "/sys/kernel", "pkg/kernel/uevent_seqnum", None,
             "app/pkg/kernel"),
            ("to the application's dotfile", "app/pkg/dotenv", "../.env", "pkg/dotenv", None, "app/pkg/dotenv"),
            ("to a file the other distribution did not install", "app/pkg/unlisted.json",
             os.path.join(site, "otherdist", "unlisted.json"), "pkg/unlisted.json", None, "app/pkg/unlisted.json"),
            ("a distribution's own, to a private file outside", None, None, "otherdist/secret.txt", None,
             "site/otherdist/secret.txt"),
            ("a distribution's own, into a directory outside", None, None, "otherdist/linked/inner.txt", None,
             "site/otherdist/linked/inner.txt"),
            ("among a distribution's metadata, to a private file outside", "site/otherdist-1.0.dist-info/LICENSE",
             os.path.join(outside, "secret.txt"), "otherdist-1.0.dist-info/LICENSE", None,
             "site/otherdist-1.0.dist-info/LICENSE"),
            ("within the package", "app/pkg/again.txt", "data.txt", "pkg/again.txt", "the package's\n", None),
            ("to a directory within the package", "app/pkg/more", "assets", "pkg/more/logo.txt", "logo\n", None),
            ("into the application's directory", "app/pkg/shared.txt", "../shared.txt", "pkg/shared.txt",
             "the application's\n", None),
            ("into another shipped distribution", "app/pkg/dist.json", os.path.join(site, "otherdist", "data.json"),
             "pkg/dist.json", '{"listed": true}\n', None),
            ("to a directory of another shipped distribution", "app/pkg/distres",
             os.path.join(site, "otherdist", "res"), "pkg/distres/a.txt", "listed resource\n", None),
            ("a file not linked, beside a link left out", None, None, "pkg/deep/er/kept.txt", "deep\n", None),
        ]
        for _, link, target, _, _, _ in cases:
            if link:
                os.symlink(target, os.path.join(work, link))
        env = dict(ENV, PYTHONPATH=site, PACKAGER_TEST_SECRET=SECRET_VALUE)
        for layout in LAYOUTS:
            with self.subTest(layout=layout):
                output, result = packaged_as(self, layout, work, os.path.join(app, "app.py"), "-q", env=env, cwd=work)
                found = shipped(output, layout)
                warned = {line.split(": ")[2][len("leaving out "):]: line for line in result.stderr.splitlines()
                          if line.startswith("package.py: warning: leaving out ")}
                for name, link, target, below, text, warning in cases:
                    with self.subTest(name, layout=layout):
                        self.assertEqual(found.get(below, (None,))[0], text and text.encode())
                        if warning is None:
                            self.assertNotIn(os.path.join(work, link or below), warned)
                            continue
                        line = warned.get(os.path.join(work, warning), "")
                        shown = target or os.path.realpath(os.path.join(work, warning))
                        self.assertIn(": a link to %s" % ("the directory " + shown if target and
                                                          os.path.isdir(target) else shown), line, result.stderr)
                self.assertEqual(len(warned), sum(1 for case in cases if case[5]), result.stderr)
                everything = b"".join(data for data, _ in found.values())
                self.assertNotIn(SECRET_VALUE.encode(), everything)
                self.assertNotIn(b"outside, private", everything)
                program = os.path.join(output, "app") if layout == "folder" else output
                self.assertEqual(run([program]).stdout, "ok\n")


class DataModes(PackagerTest):
    """A data file keeps its source's execute bits and never gets read bits
    it lacks, in the folder, in the single file's entries and where the
    single file writes it out; the single file itself is as the umask
    lets."""

    # name, mode, text
    FILES = [
        ("private.txt", 0o600, "private\n"),
        ("own.sh", 0o700, "#!/bin/sh\necho owner only\n"),
        ("shared.sh", 0o755, "#!/bin/sh\necho anyone\n"),
        ("plain.txt", 0o644, "plain\n"),
        ("group.txt", 0o664, "group\n"),
    ]
    # Each by its own name, as a package names its files.
    REPORT = ("import os, subprocess\n"
              "HERE = os.path.dirname(__file__)\n"
              "def report():\n"
              "%s"
              "    for line in (subprocess.run([os.path.join(HERE, 'own.sh')], stdout=subprocess.PIPE),\n"
              "                 subprocess.run([os.path.join(HERE, 'shared.sh')], stdout=subprocess.PIPE)):\n"
              "        print(line.stdout.decode().strip())\n")
    STAT = "    print(%r, oct(os.stat(os.path.join(HERE, %r)).st_mode & 0o777))\n"

    def test_data_modes(self):
        work = temp_dir(self)
        script = write(os.path.join(work, "app.py"), "import modespkg\nmodespkg.report()\n")
        write(os.path.join(work, "modespkg", "__init__.py"),
              self.REPORT % "".join(self.STAT % (name, name) for name, _, _ in self.FILES))
        for name, mode, text in self.FILES:
            os.chmod(write(os.path.join(work, "modespkg", name), text), mode)
        expected = run([sys.executable, "-E", "-s", script])
        self.assertEqual(expected.returncode, 0, expected.stderr)
        self.assertIn("owner only\nanyone\n", expected.stdout)
        for layout in LAYOUTS:
            with self.subTest(layout=layout):
                output, result = packaged_as(self, layout, work, script, "-q")
                found = shipped(output, layout)
                self.assertEqual({name: found["modespkg/" + name] for name, _, _ in self.FILES},
                                 {name: (text.encode(), mode & 0o755) for name, mode, text in self.FILES})
                program = os.path.join(output, "app") if layout == "folder" else output
                actual = run([program])
                # What the application sees where the single file writes the package out.
                self.assertEqual((actual.returncode, actual.stdout, actual.stderr),
                                 (0, expected.stdout.replace("0o664", "0o644"), ""))

    def test_the_single_file_follows_the_umask(self):
        skip_without(self, "single file")
        work = temp_dir(self)
        script = write(os.path.join(work, "app.py"), APP)
        for umask in (0o022, 0o027, 0o077):
            with self.subTest(umask=oct(umask)):
                output = os.path.join(work, "app-%o" % umask)
                previous = os.umask(umask)
                try:
                    result = package_as("single file", script, "-o", output, "-q")
                finally:
                    os.umask(previous)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(output).st_mode), 0o755 & ~umask)
                self.assertEqual(run([output]).stdout, "app\n")


class DataNames(PackagerTest):
    """A data file whose name is no UTF-8 is read back by the application as
    from the folder: by a listing of its package's directory, by its
    loader's get_data and through importlib.resources."""

    def test_a_name_that_is_no_utf8(self):
        work = temp_dir(self)
        name = b"caf\xe9.txt"
        # One package reads its files by a path (the single file writes them
        # out), the other through its loader and importlib.resources (read
        # from the archive).
        write(os.path.join(work, "bylisting", "__init__.py"),
              "import os\nHERE = os.path.dirname(__file__)\n"
              "def names():\n    return ' '.join(sorted(ascii(n) for n in os.listdir(HERE) if n.endswith('.txt')))\n"
              "def read(name):\n    with open(os.path.join(HERE, name)) as f:\n        return f.read()\n")
        write(os.path.join(work, "byloader", "__init__.py"), "")
        for top in ("bylisting", "byloader"):
            write(os.path.join(os.fsencode(work), top.encode(), name), b"accented\n", "wb")
            write(os.path.join(work, top, "plain.txt"), "plain\n")
        script = write(os.path.join(work, "app.py"), "\n".join([
            "import os, pkgutil, sys", "import bylisting, byloader",
            "name = os.fsdecode(%r)" % name,
            "print(bylisting.names(), ascii(bylisting.read(name)))",
            "print(ascii(pkgutil.get_data('byloader', name)))",
            "if sys.version_info >= (3, 9):",
            "    import importlib.resources",
            "    files = importlib.resources.files('byloader')",
            "    print(' '.join(sorted(ascii(p.name) for p in files.iterdir() if p.name.endswith('.txt'))))",
            "    print(ascii(files.joinpath(name).read_text()))", ""]))
        expected = run([sys.executable, "-E", "-s", script])
        self.assertEqual(expected.returncode, 0, expected.stderr)
        self.assertIn("'caf\\udce9.txt'", expected.stdout)
        for layout in LAYOUTS:
            with self.subTest(layout=layout):
                output, result = packaged_as(self, layout, work, script)
                warned = [line.split(": ")[2] for line in result.stderr.splitlines()]
                self.assertEqual(warned, ["bylisting"] if layout == "single file" else [], result.stderr)
                program = os.path.join(output, "app") if layout == "folder" else output
                actual = run([program])
                self.assertEqual((actual.returncode, actual.stdout, actual.stderr),
                                 (0, expected.stdout, ""))
                if layout == "single file":
                    # Stored by its bytes, as a zip of such a file names it.
                    with zipfile.ZipFile(output) as archive:
                        stored = [info for info in archive.infolist() if info.filename.startswith("byloader/caf")]
                    self.assertEqual([(info.orig_filename.encode("cp437"), info.flag_bits & 0x800)
                                      for info in stored], [(b"byloader/" + name, 0)])


class Signals(PackagerTest):
    """A signal at each stage: SIGTERM cleans up and says so; after SIGKILL,
    the next run removes what the killed one left. The stage is the one the
    packager shows on a terminal, so each kill lands in it."""

    STAGES = ("analysing", "finding shared libraries", "compiling", "writing", "copying, stripping and patching")

    def start_on_terminal(self, args):
        leader, follower = pty.openpty()
        command = [sys.executable, PACKAGER, "--launcher", LAUNCHER] + args
        child = subprocess.Popen(command, env=ENV, stdout=subprocess.PIPE, stderr=follower,
                                 stdin=subprocess.DEVNULL)
        os.close(follower)
        self.addCleanup(os.close, leader)
        return child, leader

    def wait_for(self, leader, text, child):
        """Reads the terminal until `text` is shown; the text read."""
        seen = b""
        deadline = time.monotonic() + 120
        while text.encode() not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                seen += chunk
            elif child.poll() is not None:
                break
        self.assertIn(text, seen.decode("utf-8", "replace"), "the packager never showed this stage")
        return seen

    def test_signals_at_each_stage(self):
        work = temp_dir(self)
        script = write(os.path.join(work, "app.py"), APP)
        output = os.path.join(work, "dist", "app")
        self.package_ok(script, "-o", output, "-q")
        with open(os.path.join(output, "app"), "rb") as f:
            earlier = f.read()
        ended_first = []
        killed_with_staging = 0  # kills that left a staging folder for the next run to remove
        cases = [(stage, signum) for stage in self.STAGES for signum in (signal.SIGTERM, signal.SIGKILL)]
        cases += [(stage, signum) for stage in ("compiling", "copying, stripping and patching")
                  for signum in (signal.SIGHUP, signal.SIGINT)]
        for stage, signum in cases:
            with self.subTest(stage=stage, signal=signum.name):
                child, leader = self.start_on_terminal([script, "-o", output])
                self.wait_for(leader, stage, child)
                child.send_signal(signum)
                stdout, _ = child.communicate(timeout=120)
                if child.returncode == 0:
                    ended_first.append((stage, signum.name))
                    continue  # it ended before the signal came: nothing to see
                self.assertEqual(stdout, b"")
                # The earlier result, whole, or the new one: never half of one.
                with open(os.path.join(output, "app"), "rb") as f:
                    self.assertEqual(f.read(), earlier)
                if signum != signal.SIGKILL:
                    self.assertEqual(child.returncode, 128 + signum)
                    self.assertEqual(os.listdir(os.path.dirname(output)), ["app"])
                else:
                    self.assertEqual(child.returncode, -signal.SIGKILL)
                    left = [name for name in os.listdir(os.path.dirname(output)) if name != "app"]
                    self.assertTrue(all(".pylauncher-staging." in name for name in left), left)
                    killed_with_staging += bool(left)
                again = package(script, "-o", output, "-q")
                self.assertEqual((again.returncode, again.stdout, again.stderr), (0, "", ""))
                self.assertEqual(os.listdir(os.path.dirname(output)), ["app"])
                self.assertEqual(run([os.path.join(output, "app")]).stdout, "app\n")
        # Each stage lasts long enough for the signal to land in most of them.
        self.assertLessEqual(len(ended_first), 2, ended_first)
        self.assertGreater(killed_with_staging, 0)

    def test_progress_only_on_a_terminal_and_not_when_quiet(self):
        work = temp_dir(self)
        script = write(os.path.join(work, "app.py"), APP)
        # arguments, whether the stages are shown
        for args, shown in (([], True), (["-q"], False)):
            with self.subTest(args=args):
                child, leader = self.start_on_terminal([script, "-o", os.path.join(work, "out")] + args)
                seen = b""
                while True:
                    ready, _, _ = select.select([leader], [], [], 0.5)
                    chunk = b""
                    if ready:
                        try:
                            chunk = os.read(leader, 4096)
                        except OSError:
                            pass
                    seen += chunk
                    if not chunk and child.poll() is not None:
                        break
                child.communicate(timeout=60)
                self.assertEqual(child.returncode, 0)
                text = seen.decode()
                self.assertEqual("analysing" in text and "compiling (" in text, shown, text)
                # Erased at the end: the terminal's last line is empty.
                self.assertEqual(text.rsplit("\r", 1)[-1], "\x1b[K" if shown else "")


class Writer(unittest.TestCase):
    """The writer in-process, with the callback it calls before the move
    standing for what happens meanwhile."""

    plan = Plan()

    def write(self, output, finish):
        return folder.write_directory(output, "app", b"#!/bin/sh\n", self.plan, {Destination(LIB, "__startup__.pyc"): b""},
                                      finish)

    def test_what_happens_meanwhile(self):
        # name, what the callback does (given the output), the exception, what is left below the work directory
        def appears(output):
            write(os.path.join(output, "keep.txt"), "the user's\n")

        def interrupted_with_a_stranger(output):
            write(os.path.join(os.path.dirname(output), "stranger.txt"), "another program's\n")
            raise KeyboardInterrupt

        def interrupted(output):
            raise KeyboardInterrupt

        cases = [
            ("a directory appears at the output", appears, folder.OutputError,
             {"build", "build/new", "build/new/out", "build/new/out/keep.txt"}),
            ("interrupted after the parent was made, with a stranger's file in it",
             interrupted_with_a_stranger, KeyboardInterrupt, {"build", "build/new", "build/new/stranger.txt"}),
            ("interrupted after the parent was made", interrupted, KeyboardInterrupt, set()),
        ]
        for name, meanwhile, exception, left in cases:
            with self.subTest(name):
                work = temp_dir(self)
                output = os.path.join(work, "build", "new", "out")
                with self.assertRaises(exception):
                    self.write(output, lambda staging: meanwhile(output))
                self.assertEqual(set(snapshot(work)), left)

    def test_stale_folders_of_dead_runs_only(self):
        work = temp_dir(self)
        output = os.path.join(work, "out")
        dead = subprocess.Popen(["true"])
        dead.wait()
        pid, start = folder.this_run()
        live = ".out.pylauncher-staging.%d.%d.abc" % (pid, start)
        stale = ".out.pylauncher-staging.%d.%d.def" % (dead.pid, start)
        reused = ".out.pylauncher-staging.%d.%d.ghi" % (pid, start + 1)  # this pid, another start
        moved = ".out.pylauncher-replaced.%d.%d.jkl" % (dead.pid, start)
        other = ".other.pylauncher-staging.%d.%d.mno" % (dead.pid, start)  # another output's
        for name in (live, stale, reused, other):
            write(os.path.join(work, name, folder.MARKER), folder.MARKER_TEXT)
        write(os.path.join(work, moved, "dir", folder.MARKER), folder.MARKER_TEXT)
        self.write(output, None)
        self.assertEqual(sorted(os.listdir(work)), sorted([live, other, "out"]))
        # The directory a dead run had moved aside was back in place, and
        # then replaced as ours.
        self.assertEqual(sorted(os.listdir(output)), [".packaged", "app", "lib"])

    def test_unusable_output_names(self):
        for output in ("", " ", "/", ".", ".."):
            with self.subTest(output=output):
                with self.assertRaises(folder.OutputError):
                    folder.check_output(output, [])


class ElfInput(unittest.TestCase):
    def test_every_field_is_read_only_once_the_file_holds_it(self):
        from packager.libraries import elf
        import struct
        wide = b"\x7fELF\x02\x01\x01" + b"\0" * 9
        # e_phoff beyond the file, one program header of the usual size
        far = wide + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 1 << 20, 0, 0, 64, 56, 1, 64, 0, 0)
        # name, the bytes, the error (None: not ELF at all)
        cases = [
            ("another format", b"#!/bin/sh\n", None),
            ("the magic alone", b"\x7fELF", "too short or damaged"),
            ("and the class", b"\x7fELF\x02", "too short or damaged"),
            ("an unknown class", b"\x7fELF\x07\x01" + b"\0" * 60, "too short or damaged"),
            ("the identification alone", wide, "too short or damaged"),
            ("program headers outside the file", far, "its program headers lie outside the file"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                if message is None:
                    self.assertIsNone(elf.parse_dynamic(data, "f"))
                    continue
                with self.assertRaises(elf.ElfError) as caught:
                    elf.parse_dynamic(data, "f")
                self.assertIn(message, str(caught.exception))
                if "short" not in message:
                    continue
                # Nor is it a candidate for the loader's search.
                work = temp_dir(self)
                with open(os.path.join(work, "f"), "wb") as f:
                    f.write(data)
                self.assertIsNone(elf.header(os.path.join(work, "f")))


class LastResort(unittest.TestCase):
    def test_an_unexpected_exception_is_one_line_with_its_own_status(self):
        def broken(options):
            raise RuntimeError("something\nunforeseen")

        work = temp_dir(self)
        script = write(os.path.join(work, "app.py"), APP)
        from packager import core
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            self.addCleanup(signal.signal, number, signal.getsignal(number))
        original = core.package
        core.package = broken
        self.addCleanup(setattr, core, "package", original)
        # arguments, whether the traceback is shown
        for extra, traceback_shown in (([], False), (["--debug"], True)):
            with self.subTest(extra=extra):
                stderr, stdout = io.StringIO(), io.StringIO()
                with contextlib.redirect_stderr(stderr), contextlib.redirect_stdout(stdout):
                    status = cli.main([script, "--launcher", LAUNCHER] + extra, prog="package.py")
                self.assertEqual(status, cli.INTERNAL)
                self.assertEqual(stdout.getvalue(), "")
                last = stderr.getvalue().splitlines()[-1]
                self.assertEqual(last, "package.py: internal error: RuntimeError: something unforeseen (a fault of "
                                       "the packager; --debug shows where)")
                self.assertEqual("Traceback (most recent call last)" in stderr.getvalue(), traceback_shown)
                if not traceback_shown:
                    self.assertEqual(len(stderr.getvalue().splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
