"""The packager's errors: one line on standard error, status 2, and nothing
written, removed or left half-done; how each error class of the packager
is told, and with which status; and when an existing directory is
replaced."""

import builtins
import contextlib
import dis
import errno
import importlib
import io
import os
import shutil
import signal
import sys
import tempfile
import types
import unittest

from support import (LAUNCHER, LIBPYTHON, PACKAGER, SHARED_LAUNCHER, SOURCE_DIR, PackagerTest,
                     launcher_links_libpython, package, run, temp_dir)
from test_structure import imports, modules

sys.path.insert(0, SOURCE_DIR)
from packager import cli, command, core, templates  # noqa: E402
from packager.check import CheckFailed  # noqa: E402
from packager.environment import markers  # noqa: E402
from packager.errors import Stopped, UsageError  # noqa: E402
from packager.libraries import ldcache  # noqa: E402
from packager.output import folder, single_file  # noqa: E402

APP = "import sys\nprint('packaged', sys.argv[1:])\n"


def snapshot(directory):
    """Every file and directory below `directory`, with what would change if
    it were written, replaced or removed."""
    state = {}
    for parent, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            state[os.path.relpath(path, directory)] = (info.st_ino, info.st_size, info.st_mtime_ns)
    return state


def other_version_launcher(path):
    """A copy of the launcher that names the libpython of another version."""
    with open(SHARED_LAUNCHER, "rb") as f:
        data = f.read()
    version = "%d.%d" % sys.version_info[:2]
    other = "3." + "0" * (len(version) - 2)
    fake = LIBPYTHON.replace(version, other)
    assert len(fake) == len(LIBPYTHON) and LIBPYTHON.encode() in data
    with open(path, "wb") as f:
        f.write(data.replace(LIBPYTHON.encode() + b"\0", fake.encode() + b"\0"))
    os.chmod(path, 0o755)
    return fake


class Errors(PackagerTest):
    @classmethod
    def setUpClass(cls):
        cls.work = work = tempfile.mkdtemp(prefix="packager-errors-")
        for name, text in (("app.py", APP), ("broken.py", "print('one')\ndef broken(:\n"),
                           ("plainpkg/__init__.py", ""), ("afile", "not a directory\n"),
                           ("foreign/keep.txt", "someone else's\n"),
                           # Someone's home: nothing in it may go, whatever the flags.
                           ("home/.ssh/id_ed25519", "key\n"), ("home/Documents/letter.txt", "Dear\n"),
                           ("notelf", "#!/bin/sh\n"),
                           ("badtoml/app.py", APP), ("badtoml/pyproject.toml", "[tool.pylauncher]\nname = \n"),
                           ("unknownkey/app.py", APP),
                           ("unknownkey/pyproject.toml", "[tool.pylauncher]\nnmae = 'x'\n"),
                           ("farkey/app.py", APP),
                           ("farkey/pyproject.toml", "[tool.pylauncher]\nzzz = 'x'\n"),
                           ("badtype/app.py", APP), ("badtype/pyproject.toml", "[tool.pylauncher]\ninclude = 'json'\n")):
            os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        cls.fake = other_version_launcher(os.path.join(work, "other-launcher"))
        os.chmod(os.path.join(work, "notelf"), 0o755)
        with open(os.path.join(work, "nul-args"), "w") as f:
            f.write(os.path.join(work, "app.py") + "\0x\n")
        # A file the system refuses to read: as root every mode is readable,
        # but reading a process's memory from its start fails.
        cls.unreadable = os.path.join(work, "unreadable.py")
        if os.geteuid() == 0:
            os.symlink("/proc/self/mem", cls.unreadable)
        else:
            with open(cls.unreadable, "w") as f:
                f.write("print('secret')\n")
            os.chmod(cls.unreadable, 0)
        # A directory the packager made: a failed run must leave it as it was.
        result = package(os.path.join(work, "app.py"), "--output", os.path.join(work, "out"))
        assert result.returncode == 0, result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_errors(self):
        w = self.work
        app = os.path.join(w, "app.py")
        out = ["--output", os.path.join(w, "out")]
        version = "%d.%d" % sys.version_info[:2]
        # name, arguments after --launcher, the message after "package.py: error: "
        cases = [
            ("missing script", [os.path.join(w, "none.py")] + out, "no such script: %s/none.py" % w),
            ("missing -m module", ["-m", "no_such_module_here"] + out,
             "-m no_such_module_here: no module named no_such_module_here"),
            ("-m package without __main__", ["-m", "plainpkg", "--path", w] + out,
             "-m plainpkg: a package without a __main__ module"),
            ("script that does not compile", [os.path.join(w, "broken.py")] + out,
             "cannot compile %s/broken.py: " % w),
            ("--include that does not import", [app, "--include", "no_such_module_here"] + out,
             "--include no_such_module_here: no module named no_such_module_here"),
            ("--exclude of a start-up module", [app, "--exclude", "encodings"] + out,
             "--exclude encodings: the interpreter needs it to start"),
            ("--path that is no directory", [app, "--path", os.path.join(w, "afile")] + out,
             "--path %s/afile: no such directory" % w),
            ("output made by someone else", [app, "--output", os.path.join(w, "foreign")],
             "%s/foreign exists and was not made by the packager; choose another output" % w),
            ("another output made by someone else", [app, "--output", os.path.join(w, "home")],
             "%s/home exists and was not made by the packager; choose another output" % w),
            ("output below a file", [app, "--output", os.path.join(w, "afile", "out")],
             "%s/afile/out cannot be made: %s/afile is not a directory" % (w, w)),
            ("script that is a directory", [os.path.join(w, "plainpkg")] + out,
             "%s/plainpkg is a directory, not a script" % w),
            # No command line can hold a NUL byte, but an argument file can.
            ("script with a NUL byte", ["@" + os.path.join(w, "nul-args")] + out, "the script's name holds a NUL byte"),
            ("script that cannot be read", [self.unreadable] + out, "cannot read the script %s: " % self.unreadable),
            ("launcher of another format", [app, "--launcher", os.path.join(w, "notelf")] + out,
             "%s/notelf is not an executable of this system" % w),
            ("output that is a file", [app, "--output", os.path.join(w, "afile")],
             "%s/afile exists and is not a directory" % w),
            ("missing launcher", [app, "--launcher", os.path.join(w, "none")] + out,
             "no such launcher: %s/none" % w),
            ("launcher that is no executable", [app, "--launcher", os.path.join(w, "afile")] + out,
             "%s/afile is not an executable of this system" % w),
            ("launcher of another Python", [app, "--launcher", os.path.join(w, "other-launcher")] + out,
             "the launcher links %s, but this is Python %s (%s): run the packager with the interpreter "
             "the launcher was built for" % (self.fake, version, LIBPYTHON)),
            ("missing --startup file", [app, "--startup", os.path.join(w, "none.py")] + out,
             "no such startup file: %s/none.py" % w),
            ("output that holds the script", [app, "--output", w],
             "%s holds the script; it cannot be the output" % w),
        ]
        toml = sys.version_info >= (3, 11)
        old = "the [tool.pylauncher] table needs Python 3.11 or later to be read; this is %s" % version
        cases += [
            ("malformed pyproject.toml", [os.path.join(w, "badtoml", "app.py")] + out,
             "%s/badtoml/pyproject.toml: %s" % (w, "not valid TOML: " if toml else old)),
            ("pyproject.toml with an unknown key", [os.path.join(w, "unknownkey", "app.py")] + out,
             "%s/unknownkey/pyproject.toml: %s" % (w, "[tool.pylauncher] has an unknown key 'nmae'; did you mean 'name'?\n"
                                                     if toml else old)),
            ("pyproject.toml with a key close to none", [os.path.join(w, "farkey", "app.py")] + out,
             "%s/farkey/pyproject.toml: %s" % (w, "[tool.pylauncher] has an unknown key 'zzz'; known keys: "
                                               if toml else old)),
            ("pyproject.toml with a wrong type", [os.path.join(w, "badtype", "app.py")] + out,
             "%s/badtype/pyproject.toml: %s" % (w, "[tool.pylauncher] include must be a list of strings"
                                                 if toml else old)),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                before = snapshot(w)
                result = package(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("package.py: error: " + message), result.stderr)
                self.assertEqual(snapshot(w), before, "the failed run changed the file system")

    def test_usage_errors(self):
        # arguments, the message after "package.py: error: ", before " (see --help)"
        cases = [
            ([], "--name is needed when there is no script, -m or --console-script"),
            (["app.py", "-m", "mod"], "argument -m: not allowed with argument script"),
            (["--launcher", LAUNCHER, "--name", "a/b", "app.py"], "--name must be a plain file name"),
            # A mistyped option names the one it is closest to; one close to none, none.
            (["app.py", "--inclde", "x"], "unrecognized arguments: --inclde x; did you mean --include?"),
            (["app.py", "--no-stirp", "--exlude=y"],
             "unrecognized arguments: --no-stirp --exlude=y; did you mean --no-strip or --exclude?"),
            (["app.py", "--force"], "unrecognized arguments: --force"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run([sys.executable, PACKAGER] + args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "package.py: error: %s (see --help)\n" % message)

    def test_help(self):
        result = run([sys.executable, PACKAGER, "--help"])
        self.assertEqual(result.returncode, 0)
        for option in ("-m MODULE", "--launcher", "--name", "--output", "--include", "--exclude",
                       "--path"):
            self.assertIn(option, result.stdout)

    def test_replacing_an_existing_directory(self):
        # name, what is there before, extra arguments
        cases = [
            ("made by the packager", "packaged", []),
            ("absent, below directories still to make", "absent", []),
        ]
        for name, before, args in cases:
            with self.subTest(name):
                work = temp_dir(self)
                with open(os.path.join(work, "app.py"), "w") as f:
                    f.write(APP)
                output = os.path.join(work, *(["dist", "nested", "app"] if before == "absent" else ["app"]))
                if before == "packaged":
                    self.package_ok(os.path.join(work, "app.py"), "--output", output)
                    with open(os.path.join(output, "lib", "stale.py"), "w") as f:
                        f.write("stale\n")
                self.package_ok(os.path.join(work, "app.py"), "--output", output, *args)
                # The interpreter's library beside the launcher, unless the launcher carries it.
                interpreter = [LIBPYTHON] if launcher_links_libpython() else []
                self.assertEqual(sorted(os.listdir(output)), sorted([".packaged", "app", "lib"] + interpreter))
                self.assertNotIn("stale.py", os.listdir(os.path.join(output, "lib")))
                # Nothing of the work in progress is left beside it.
                self.assertEqual(sorted(os.listdir(os.path.dirname(output))),
                                 ["app"] + (["app.py"] if before != "absent" else []))
                result = run([os.path.join(output, "app"), "x"])
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "packaged ['x']\n", ""))


def process_modules():
    """The packager's modules that its own process imports: those that the
    command (the entry of tools/package.py and of python -m packager)
    reaches by its imports, with the packages that hold them. The rest are
    programs run in children of their own (the probes, the tracer, the
    compiling child) and the packaged application's templates: no error of
    theirs reaches cli."""
    known = modules(SOURCE_DIR)
    reached, pending = set(), ["packager.command"]
    while pending:
        name = pending.pop()
        if name in reached:
            continue
        reached.add(name)
        pending += [name.rpartition(".")[0]] if "." in name else []
        pending += [target for target, _, _, _ in imports(name, known[name], known) if target in known]
    return reached


def error_classes():
    """{class: where it is defined} of every error class of those modules."""
    found = {}
    for name in sorted(process_modules()):
        for value in vars(importlib.import_module(name)).values():
            if isinstance(value, type) and issubclass(value, BaseException) and value.__module__ == name:
                found[value] = "%s.%s" % (name, value.__qualname__)
    return found


class Told(unittest.TestCase):
    """Each error that ends a run, raised where the packager works, told
    through the command line's own path: its one line and its status."""

    # class: (an instance, its line on standard error or None, the status);
    # every other class that cli.TOLD knows is an error told in its own
    # words with status 2, but for FAULTS.
    SPECIAL = {
        UsageError: (UsageError("argument -m: expected\none argument"),
                     "package.py: error: argument -m: expected one argument (see --help)", 2),
        OSError: (OSError(errno.ENOSPC, "No space left on device", "/x/out"),
                  "package.py: error: [Errno %d] No space left on device: '/x/out'" % errno.ENOSPC, 2),
        CheckFailed: (CheckFailed("1 of 2 checks differ"), None, 3),
        KeyboardInterrupt: (KeyboardInterrupt(), "package.py: error: interrupted", 128 + signal.SIGINT),
        Stopped: (Stopped(signal.SIGTERM, "SIGTERM"), "package.py: error: stopped by SIGTERM", 128 + signal.SIGTERM),
    }
    # Told as a fault of the packager's own, status 70: what no module
    # expects, and the errors that each module catches where it raises them.
    FAULTS = (Exception, ldcache.CacheError, markers.MarkerError, single_file.Unknown, templates.TemplateError)

    def expected(self, kind):
        """(an instance of `kind`, its line or None, its status)."""
        if kind in self.SPECIAL:
            return self.SPECIAL[kind]
        failure = kind("%s names\nwhat failed: " % kind.__name__)
        if kind in self.FAULTS:
            return failure, ("package.py: internal error: %s: %s names what failed (a fault of the packager; "
                             "--debug shows where)" % (kind.__name__, kind.__name__)), cli.INTERNAL
        return failure, "package.py: error: %s names what failed: " % kind.__name__, 2

    def tell(self, entry, failure):
        """(status, standard error, standard output) of a run through
        `entry` ("cli": the packager's command line, "command": the
        installed command, before it runs the packager) that `failure`
        ends where the work begins."""
        def fail(*args):
            raise failure

        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            self.addCleanup(signal.signal, number, signal.getsignal(number))
        work = temp_dir(self)
        script = os.path.join(work, "app.py")
        with open(script, "w") as f:
            f.write(APP)
        original = (core.package, command.interpreter)
        core.package = command.interpreter = fail
        stderr, stdout = io.StringIO(), io.StringIO()
        try:
            with contextlib.redirect_stderr(stderr), contextlib.redirect_stdout(stdout):
                if entry == "cli":
                    status = cli.main([script, "--launcher", LAUNCHER], prog="package.py")
                else:
                    status = command.main([script], SOURCE_DIR, "package.py")
        finally:
            core.package, command.interpreter = original
        return status, stderr.getvalue(), stdout.getvalue()

    def test_every_error_class_is_told_in_its_line_with_its_status(self):
        for kind in cli.TOLD:
            failure, line, status = self.expected(kind)
            for entry in ("cli", "command"):
                with self.subTest(kind.__name__, entry=entry):
                    self.assertIs(type(failure), kind)
                    told, stderr, stdout = self.tell(entry, failure)
                    self.assertEqual((told, stderr, stdout), (status, line + "\n" if line else "", ""))

    def test_a_class_is_told_as_its_nearest_base(self):
        class Narrower(folder.OutputError):
            pass

        # the failure, its line, the status
        cases = [
            (Narrower("out exists"), "package.py: error: out exists", 2),
            (FileNotFoundError(2, "No such file or directory", "x"),
             "package.py: error: [Errno 2] No such file or directory: 'x'", 2),
            (ValueError("unforeseen"), "package.py: internal error: ValueError: unforeseen (a fault of the packager; "
                                       "--debug shows where)", cli.INTERNAL),
        ]
        for failure, line, status in cases:
            with self.subTest(type(failure).__name__):
                self.assertEqual(self.tell("cli", failure), (status, line + "\n", ""))

    def test_what_ends_the_program_otherwise_goes_on(self):
        # --help and --version end by SystemExit, which no mapping may swallow.
        for entry in ("cli", "command"):
            with self.subTest(entry):
                with self.assertRaises(SystemExit) as caught:
                    self.tell(entry, SystemExit(0))
                self.assertEqual(caught.exception.code, 0)

    def test_every_error_class_of_the_packager_is_known_to_the_mapping(self):
        found = error_classes()
        untold = sorted(where for kind, where in found.items() if kind not in cli.TOLD)
        self.assertEqual(untold, [], "error classes that cli.TOLD does not say how to tell")
        # And the walk finds what the mapping names: it reaches every module.
        ours = {kind for kind in cli.TOLD if kind.__module__.startswith("packager")}
        self.assertEqual(ours - set(found), set())

    def test_every_global_name_a_function_uses_is_defined(self):
        # A raise names its error class by what its module imports: one that
        # names a class the module does not have (an edit that brings back
        # another module's class) would fail, when the error comes, as a
        # NameError, an internal error in place of its own line.
        undefined = []
        for name in sorted(process_modules()):
            if name.startswith("packager.templates."):
                # Run inside the packaged application, where each part
                # defines what its layout uses (a single file's names only
                # in a single file); the templates' own test checks them.
                continue
            module = importlib.import_module(name)
            with open(module.__file__, encoding="utf-8") as f:
                pending = [compile(f.read(), module.__file__, "exec")]
            while pending:
                code = pending.pop()
                pending += [value for value in code.co_consts if isinstance(value, types.CodeType)]
                undefined += ["%s.%s uses %s" % (name, code.co_name, instruction.argval)
                              for instruction in dis.get_instructions(code) if instruction.opname == "LOAD_GLOBAL"
                              and instruction.argval not in vars(module) and not hasattr(builtins, instruction.argval)]
        self.assertEqual(undefined, [])


if __name__ == "__main__":
    unittest.main()
