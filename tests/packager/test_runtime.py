"""Packaged applications behave as under the python command where the
interpreter's own machinery meets the folder: multiprocessing's children,
tracebacks, warnings that name a frame of the stack, the name of a program
run as a module, and arguments that look like the interpreter's own
options."""

import concurrent.futures
import importlib.machinery
import json
import os
import re
import shutil
import signal
import pickle
import subprocess
import sys
import time
import tempfile
import unittest
import zipfile

from support import (ENV, FIXTURES, LIBPYTHON, NATIVE_MODULE, SOURCE_DIR, PackagerTest, launcher_links_libpython,
                     run, sandbox_unavailable, sandboxed, temp_dir)

if SOURCE_DIR not in sys.path:
    sys.path.insert(0, SOURCE_DIR)
from packager import templates  # noqa: E402

RUNTIME = os.path.join(FIXTURES, "runtime")
MP_APP = os.path.join(RUNTIME, "mp_app.py")
WARN_APP = os.path.join(RUNTIME, "warnapp")
ONEFILE_LAUNCHER = os.environ.get("PACKAGER_ONEFILE_LAUNCHER", "")

# Each case of mp_app, and what it prints.
MP_CASES = {
    "pool": "pool [0, 1, 4, 9, 16]\n",
    "executor": "executor [0, 1, 4, 9, 16]\n",
    "queue": "queue ['A', 'B']\nexit code 0\n",
    "semaphore": "semaphore held\nexit code 0\n",
    "pool-raises": "pool-raises ValueError: child failed on 7\n",
    "executor-raises": "executor-raises ValueError: child failed on 8\n",
    "process-raises": "process-raises exit code 1\n",
    "nested": "nested ([0, 1, 4], [])\nexit code 0\n",
    "double-fork": "double-fork [0, 1, 4, 9]\n",
}
METHODS = ("spawn", "forkserver", "fork")
FRAME = re.compile(r'^  File "([^"]*)", line (\d+), in (\S+)$', re.MULTILINE)


def run_group(argv, cwd=None, timeout=90, env=None, **kwargs):
    """argv run in a process group of its own, all of which is killed when
    it is done or out of time: a hung child cannot outlive the test."""
    child = subprocess.Popen(argv, cwd=cwd, env=env or ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True, start_new_session=True, **kwargs)
    timed_out = False
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return subprocess.CompletedProcess(argv, child.returncode, out, err), timed_out


def marked(parent):
    """The tests' environment with the mark by which a packaged parent tells
    a child of multiprocessing's that it started it."""
    return dict(ENV, PYLAUNCHER_MULTIPROCESSING_PARENT=str(parent))


def frames(text):
    return [(path, int(line), function) for path, line, function in FRAME.findall(text)]


class Multiprocessing(PackagerTest):
    def test_every_start_method_runs_its_children(self):
        work = temp_dir(self)
        apps = {
            "script": ["--layout", "files", MP_APP],
            "module": ["--layout", "files", "--path", RUNTIME, "-m", "mp_app"],
            "script in the archive": ["--layout", "zip", MP_APP],
            "function": ["--layout", "files", "--path", RUNTIME, "-m", "mp_app:cli"],
            "function in the archive": ["--layout", "zip", "--path", RUNTIME, "-m", "mp_app:cli"],
            "console script": ["--layout", "zip", "--path", RUNTIME, "--console-script", "mp-app"],
        }
        runs = []
        for entry, args in sorted(apps.items()):
            app = os.path.join(work, entry.replace(" ", "-"))
            self.package_ok("--name", "mp", "--output", app, *args)
            for method in METHODS:
                for case in list(MP_CASES) + ["environment"]:
                    runs.append((entry, app, method, case))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda r: run_group([os.path.join(r[1], "mp"), r[2], r[3]]), runs))
        for (entry, app, method, case), (result, timed_out) in zip(runs, results):
            with self.subTest(entry=entry, method=method, case=case):
                self.assertFalse(timed_out, "hung; it printed %r %r" % (result.stdout, result.stderr))
                expected = MP_CASES.get(case)
                if case == "environment":
                    # The folder's own OpenSSL modules, in the application
                    # and in its children alike, whichever the entry.
                    modules = os.path.join("lib", "shared-libraries", "ossl-modules")
                    self.assertTrue(os.path.isdir(os.path.join(app, modules)), "the folder ships no OpenSSL")
                    expected = "environment %s [%r]\n" % (modules, modules)
                self.assertEqual((result.returncode, result.stdout), (0, expected), result.stderr)
                if case != "process-raises":
                    self.assertEqual(result.stderr, "")
                    continue
                # The child's own traceback, with the function that raised
                # named in the folder.
                self.assertTrue(result.stderr.rstrip().endswith("ValueError: child failed on 9"), result.stderr)
                raised = frames(result.stderr)[-1]
                self.assertEqual(raised[2], "fail")
                self.assertTrue(raised[0].startswith(os.path.join(app, "lib") + os.sep), raised)
                self.assertEqual(os.path.basename(raised[0]), "mp_app.py")


class Interpreter(PackagerTest):
    def test_the_launchers_interpreter_serves_ctypes_and_extension_modules(self):
        # Linked statically or loaded from the folder's libpython: either way
        # ctypes.pythonapi reaches the running interpreter, and an extension
        # module links against it; in the sandbox too, where there is one.
        app = os.path.join(temp_dir(self), "interp")
        self.package_ok(os.path.join(RUNTIME, "interpreter_app.py"), "--name", "interp", "--output", app)
        exe = os.path.join(app, "interp")
        for sandbox in (False, True):
            if sandbox and sandbox_unavailable():
                continue
            with self.subTest(sandbox=sandbox):
                result = run(sandboxed([exe]) if sandbox else [exe])
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "1 2 True\n", ""))
        carried = os.path.exists(os.path.join(app, LIBPYTHON))
        self.assertEqual(carried, launcher_links_libpython(), "the folder carries a libpython exactly when "
                                                             "its launcher loads one")


class StartupModule(PackagerTest):
    def test_the_launcher_takes_what_the_search_would_of_the_name_in_lib(self):
        # The packager's lib/__startup__.pyc is read without the search only
        # where the search would take it too: anything else of the name in
        # lib/ that the search takes first still wins.
        app = os.path.join(temp_dir(self), "args")
        self.package_ok(os.path.join(RUNTIME, "argv_app.py"), "--name", "args", "--output", app)
        ours = run([os.path.join(app, "args"), "x"])
        self.assertEqual(ours.returncode, 0, ours.stderr)
        other = "def run():\n    print('%s')\n"
        cases = [
            ("alone", {}, (0, ours.stdout, "")),
            ("a source beside it", {"__startup__.py": other % "source"}, (0, "source\n", "")),
            ("a package", {"__startup__/__init__.py": other % "package"}, (0, "package\n", "")),
            ("a directory without __init__", {"__startup__/data.txt": ""}, (0, ours.stdout, "")),
        ]
        if NATIVE_MODULE:
            cases.append(("an extension module", {"__startup__" + importlib.machinery.EXTENSION_SUFFIXES[0]: None},
                          (1, "", "PyInit___startup__")))
        for label, files, (status, out, err) in cases:
            with self.subTest(label):
                copy = os.path.join(temp_dir(self), "args")
                shutil.copytree(app, copy, symlinks=True)
                for name, text in files.items():
                    path = os.path.join(copy, "lib", *name.split("/"))
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    if text is None:
                        shutil.copy(NATIVE_MODULE, path)
                    else:
                        with open(path, "w") as f:
                            f.write(text)
                result = run([os.path.join(copy, "args"), "x"])
                self.assertEqual((result.returncode, result.stdout), (status, out), result.stderr)
                if err:
                    self.assertIn(err, result.stderr)
                else:
                    self.assertEqual(result.stderr, "")


class Arguments(PackagerTest):
    def setUp(self):
        super().setUp()
        self.app = os.path.join(temp_dir(self), "args")
        self.package_ok(os.path.join(RUNTIME, "argv_app.py"), "--name", "args", "--output", self.app)
        self.exe = os.path.join(self.app, "args")
        flags = run([self.exe, "--flags"])
        self.assertEqual(flags.returncode, 0, flags.stderr)
        self.flags = json.loads(flags.stdout)

    def test_options_of_the_application_reach_sys_argv(self):
        spawn = "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=3, pipe_handle=4)"
        tracker = "from multiprocessing.resource_tracker import main;main(3)"
        forkserver = "from multiprocessing.forkserver import main; main(3, 4, ['__main__'], **{})"
        cases = [
            ["-c", "config.ini"],
            ["-c", "print(1)"],
            ["-m", "x"],
            ["-S", "-E"],
            ["-S", "-E", "-c", "print(1)"],
            ["--multiprocessing-fork"],
            ["--multiprocessing-fork", "tracker_fd=3", "pipe_handle=4"],
            # Near multiprocessing's own command lines, but not them.
            self.flags + ["-c", spawn + "; print(1)", "--multiprocessing-fork"],
            self.flags + ["-c", spawn],
            self.flags + ["-c", spawn, "--multiprocessing-fork", "more"],
            self.flags + ["-c", spawn.replace("tracker_fd=3", "tracker_fd=__import__('os').getpid()"),
                          "--multiprocessing-fork"],
            self.flags + ["-c", spawn.replace("tracker_fd", "other"), "--multiprocessing-fork"],
            self.flags + ["-c", tracker.replace("(3)", "(3); print(1)")],
            self.flags + ["-c", tracker.replace("(3)", "(\u0663)")],
            self.flags + ["-c", tracker, "extra"],
            ["-E", "-s"] + ["-c", tracker],
            self.flags[:-1] + ["-c", tracker],
            self.flags + ["-c", forkserver.replace("['__main__']", "[__import__('os').name]")],
            self.flags + ["-c", forkserver.replace("**{}", "**{'sys_path': []}, extra=1")],
            self.flags + ["-c", forkserver.replace("**{}", "**{'other': 1}")],
            self.flags + ["-c", forkserver + "; print(1)"],
            self.flags + ["-c"],
        ]
        for args in cases:
            with self.subTest(args=args):
                # Marked as a child of this process, as multiprocessing's
                # parent marks its own: the command line alone decides.
                result, timed_out = run_group([self.exe] + args, timeout=60, env=marked(os.getpid()))
                self.assertFalse(timed_out)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, json.dumps(args) + "\n", ""))

    def test_the_resource_tracker_command_line_runs_the_tracker(self):
        # The exact command line, marked by its parent, runs the tracker, not
        # the application: it reads its pipe until the parent closes it, and
        # prints nothing.
        read_end, write_end = os.pipe()
        os.close(write_end)
        try:
            argv = [self.exe] + self.flags + ["-c", "from multiprocessing.resource_tracker import main;main(%d)"
                                              % read_end]
            result, timed_out = run_group(argv, timeout=60, pass_fds=(read_end,), env=marked(os.getpid()))
        finally:
            os.close(read_end)
        self.assertFalse(timed_out)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))


class Unpickled:
    """What the spawn child unpickles first from its pipe: here it makes a
    directory."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return os.mkdir, (self.path,)


def forged_children(test, flags):
    """The command lines of multiprocessing's three children, each with what
    it takes in that runs or removes something of the caller's choosing:
    {form: (arguments, standard input, whether it ran)}. The spawn child
    unpickles what comes on its pipe (here standard input), the fork server
    runs its main_path, the resource tracker removes what is registered on
    its pipe once it closes (a POSIX shared-memory object, in /dev/shm)."""
    place = temp_dir(test)
    evil = os.path.join(place, "evil.py")
    with open(evil, "w") as f:
        f.write("open(%r, 'w').close()\n" % os.path.join(place, "evil ran"))
    segment = "/pylauncher-forged-%d-%s" % (os.getpid(), os.path.basename(place))
    with open("/dev/shm" + segment, "w"):
        pass
    test.addCleanup(lambda: os.path.exists("/dev/shm" + segment) and os.remove("/dev/shm" + segment))
    return {
        "spawn": (flags + ["-c", "from multiprocessing.spawn import spawn_main; spawn_main(pipe_handle=0)",
                           "--multiprocessing-fork"],
                  pickle.dumps(Unpickled(os.path.join(place, "unpickled"))),
                  lambda: os.path.isdir(os.path.join(place, "unpickled"))),
        "forkserver": (flags + ["-c", "from multiprocessing.forkserver import main; main(0, 0, ['__main__'], "
                                      "**{'main_path': %r})" % evil],
                       b"", lambda: os.path.exists(os.path.join(place, "evil ran"))),
        "resource tracker": (flags + ["-c", "from multiprocessing.resource_tracker import main;main(0)"],
                             b"REGISTER:%s:shared_memory\n" % segment.encode(),
                             lambda: not os.path.exists("/dev/shm" + segment)),
    }


def run_forged(argv, stdin, env):
    """run_group of argv with `stdin` (bytes) as its standard input."""
    with tempfile.TemporaryFile() as f:
        f.write(stdin)
        f.seek(0)
        return run_group(argv, env=env, timeout=60, stdin=f)


class ForgedChildren(PackagerTest):
    """multiprocessing's command lines for its children are honoured only for
    a child that its packaged parent marked as it started it: never typed,
    never past sudo's new environment, never in secure-execution mode. Any
    other time they reach the application as its arguments."""

    def apps(self):
        """The application in each layout: (layout, its executable)."""
        work = temp_dir(self)
        for layout in ("files", "zip"):
            app = os.path.join(work, layout)
            self.package_ok(os.path.join(RUNTIME, "forged_app.py"), "--name", "forged", "--output", app,
                            "--layout", layout)
            yield layout, os.path.join(app, "forged")
        if ONEFILE_LAUNCHER:
            app = os.path.join(work, "onefile")
            self.package_ok(os.path.join(RUNTIME, "forged_app.py"), "--onefile", "--output", app,
                            launcher=ONEFILE_LAUNCHER)
            yield "onefile", app

    def flags(self, exe):
        result = run([exe, "--flags"])
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_only_the_children_a_packaged_parent_marked_run_as_children(self):
        # Each way of running a child's command line: its command, the
        # environment it is started with, and whether the child runs as one
        # (what it takes in runs), which it does by the mark of its actual
        # parent (this process) only. `env -i` resets the environment as sudo
        # does; a packaged application that started children of
        # multiprocessing, then this as a program of its own, marks it not.
        reset = ["env", "-i", "PATH=/usr/bin:/bin"]
        # A parent that has ended, reaped or not yet (a zombie until its own
        # parent waits for it): its child, reparented, is still its.
        ended = subprocess.Popen(["true"])
        ended.wait()
        zombie = subprocess.Popen(["true"])
        self.addCleanup(zombie.wait)
        for _ in range(500):
            with open("/proc/%d/stat" % zombie.pid, "rb") as f:
                if f.read().rpartition(b")")[2].split()[0] == b"Z":
                    break
            time.sleep(0.01)
        ways = [
            ("marked by its parent", lambda exe: [exe], marked(os.getpid()), True),
            ("marked by a parent that has ended", lambda exe: [exe], marked(ended.pid), True),
            ("marked by a parent that has ended, not yet reaped", lambda exe: [exe], marked(zombie.pid), True),
            ("typed", lambda exe: [exe], ENV, False),
            ("marked for another parent", lambda exe: [exe], marked(os.getppid()), False),
            ("marked, environment reset", lambda exe: reset + [exe], marked(os.getpid()), False),
            ("started by a packaged parent", lambda exe: [exe, "--parent", exe], ENV, False),
            ("started by a packaged parent, environment reset", lambda exe: [exe, "--parent"] + reset + [exe],
             ENV, False),
        ]
        runs = []
        for layout, exe in self.apps():
            flags = self.flags(exe)
            for way, command, env, honoured in ways:
                for form, (args, stdin, ran) in forged_children(self, flags).items():
                    runs.append(((layout, way, form), command(exe) + args, stdin, env, ran, honoured, args))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda r: run_forged(r[1], r[2], r[3]), runs))
        for (case, _, _, _, ran, honoured, args), (result, timed_out) in zip(runs, results):
            with self.subTest(case):
                self.assertFalse(timed_out, "hung; it printed %r %r" % (result.stdout, result.stderr))
                self.assertEqual(ran(), honoured, result.stderr)
                if not honoured:
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, json.dumps({"argv": args, "secure": 0}) + "\n", ""))

    def test_never_in_secure_execution_mode(self):
        # A set-user-ID root copy run by another user starts in the kernel's
        # secure-execution mode (AT_SECURE), where the environment is that
        # user's: the mark that the same copy run by root honours is taken
        # away there, and the child's command line reaches the application.
        if os.geteuid() != 0:
            self.skipTest("making a set-user-ID root copy needs root; this runs as uid %d" % os.geteuid())
        if not shutil.which("setpriv"):
            self.skipTest("no setpriv to run the set-user-ID copy as another user")
        with open("/proc/self/status") as f:
            if re.search(r"^NoNewPrivs:\s*1$", f.read(), re.MULTILINE):
                self.skipTest("this process runs with no_new_privs, under which set-user-ID gives no rights")
        work = temp_dir(self)
        if os.statvfs(work).f_flag & os.ST_NOSUID:
            self.skipTest("%s is on a file system mounted nosuid" % os.path.dirname(work))
        os.chmod(work, 0o755)  # for the other user, to reach the copy
        other = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        for layout, exe in self.apps():
            if layout == "zip":
                continue  # started as the files layout is
            with self.subTest(layout=layout):
                if layout == "files" and launcher_links_libpython():
                    self.skipTest("this launcher loads libpython by $ORIGIN, which the loader ignores for a "
                                  "set-user-ID program")
                copy = os.path.join(work, layout)
                if layout == "files":
                    shutil.copytree(os.path.dirname(exe), copy, symlinks=True)
                    copy = os.path.join(copy, os.path.basename(exe))
                else:
                    shutil.copy(exe, copy)
                os.chmod(copy, 0o4755)
                flags = self.flags(copy)
                for user, command, honoured, secure in (("root", [], True, 0), ("another user", other, False, 1)):
                    for form, (args, stdin, ran) in forged_children(self, flags).items():
                        with self.subTest(layout=layout, user=user, form=form):
                            result, timed_out = run_forged(command + [copy] + args, stdin, marked(os.getpid()))
                            self.assertFalse(timed_out, "hung; it printed %r %r" % (result.stdout, result.stderr))
                            self.assertEqual(ran(), honoured, result.stderr)
                            if not honoured:
                                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                                 (0, json.dumps({"argv": args, "secure": secure}) + "\n", ""))


class NamesInPython(unittest.TestCase):
    def test_modules_imported_to_start_are_named_where_the_launcher_does_not(self):
        # The cases of the launcher's own naming test, walked by the module
        # that __startup__ imports for it on Windows.
        sys.path.insert(0, os.path.join(FIXTURES, "names"))
        self.addCleanup(sys.path.remove, sys.path[0])
        import names_cases
        names = templates.load("startup_names")
        names_cases.prepare(set_path=False)
        self.addCleanup(names_cases.remove)
        names.name_loaded(tuple(root + "/" for root in names_cases.FOLDER))
        for case in names_cases.CASES:
            with self.subTest(case):
                self.assertEqual(names_cases.named(case), names_cases.expected(case))


class MarkingOnWindows(unittest.TestCase):
    def test_children_started_through_winapi_get_the_mark(self):
        # On Windows multiprocessing starts every child by popen_spawn_win32's
        # _winapi.CreateProcess, which __startup__ has mark it: the child's
        # environment is the one given (None: the process's own) with the
        # mark naming this process; everything else is _winapi's.
        children = templates.load("multiprocessing_children")
        calls = []

        class Winapi:
            INFINITE = 0xFFFFFFFF

            def CreateProcess(self, *arguments):
                calls.append(arguments)
                return "handles"

        winapi = children.MarkingWinapi(Winapi())
        self.assertEqual(winapi.INFINITE, Winapi.INFINITE)
        mark = {children.MARK: str(os.getpid())}
        for given, expected in ((None, dict(os.environ, **mark)),
                                ({"A": "1", children.MARK: "1"}, dict(A="1", **mark))):
            with self.subTest(given=given):
                del calls[:]
                # As popen_spawn_win32 calls it, by position.
                arguments = ("python.exe", "python.exe -c ...", None, None, False, 0, given, None, "startup")
                self.assertEqual(winapi.CreateProcess(*arguments), "handles")
                self.assertEqual(calls, [arguments[:6] + (expected,) + arguments[7:]])


def decoys(directory, names):
    """Files of these relative names under `directory`, every line of which
    says it is a decoy."""
    text = "".join("raise DecoyLine(%d)\n" % number for number in range(1, 2000))
    for name in names:
        path = os.path.join(directory, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def shipped_sources(app):
    """The .py name of every compiled module of the folder, relative to lib/
    or to the archive."""
    lib = os.path.join(app, "lib")
    names = []
    for parent, _, files in os.walk(lib):
        names += [os.path.relpath(os.path.join(parent, f), lib).replace(os.sep, "/")[:-1]
                  for f in files if f.endswith(".pyc")]
    archive = os.path.join(lib, "library.zip")
    if os.path.exists(archive):
        with zipfile.ZipFile(archive) as z:
            names += [name[:-1] for name in z.namelist() if name.endswith(".pyc")]
    return names


class Tracebacks(PackagerTest):
    SCRIPT = os.path.join(RUNTIME, "tbapp", "tb_app.py")

    def package_layouts(self):
        work = temp_dir(self)
        for layout in ("files", "zip"):
            app = os.path.join(work, layout)
            self.package_ok(self.SCRIPT, "--name", "tb", "--output", app, "--layout", layout)
            yield layout, app

    def decoy_directory(self, app):
        # Every name a compiled module could be looked up by relative to the
        # current directory: its path below lib/ or the archive, that path
        # below lib/, its base name; and the script's.
        names = set()
        for name in shipped_sources(app) + ["tb_app.py"]:
            names.update({name, "lib/" + name, "lib/library.zip/" + name, name.rpartition("/")[2]})
        directory = os.path.join(temp_dir(self), "decoys")
        decoys(directory, sorted(names))
        return directory

    def check_traceback(self, app, result):
        self.assertEqual(result.returncode, 1)
        self.assertNotIn("DecoyLine", result.stderr)
        self.assertEqual(result.stderr.count("ValueError: helper failed"), 2, result.stderr)
        self.assertIn("json.decoder.JSONDecodeError", result.stderr)
        found = frames(result.stderr)
        self.assertTrue(found)
        for path, _, _ in found:
            self.assertTrue(path.startswith(os.path.join(app, "lib") + os.sep), path)
        # The launcher named the code the interpreter read to start.
        self.assertIn(os.path.join(app, "lib", "start-up", "encodings", "__init__.py"),
                      [path for path, _, _ in found], result.stderr)
        return found

    def test_no_file_outside_the_folder_is_read(self):
        for layout, app in self.package_layouts():
            with self.subTest(layout=layout):
                result = run([os.path.join(app, "tb")], cwd=self.decoy_directory(app))
                found = self.check_traceback(app, result)
                self.assertIn((os.path.join(app, "lib", "tbpkg", "helper.py") if layout == "files"
                               else os.path.join(app, "lib", "library.zip", "tbpkg", "helper.py"), 2, "fail"), found)
                # No source is shipped: no line is shown at all.
                self.assertNotIn("    raise", result.stderr)

    def test_sources_shipped_under_the_code_names_show(self):
        import json.decoder
        sources = {"tb_app.py": self.SCRIPT,
                   "tbpkg/helper.py": os.path.join(RUNTIME, "tbapp", "tbpkg", "helper.py"),
                   "json/decoder.py": json.decoder.__file__}
        for layout, app in self.package_layouts():
            with self.subTest(layout=layout):
                lib = os.path.join(app, "lib")
                if layout == "files":
                    for name, source in sources.items():
                        shutil.copyfile(source, os.path.join(lib, *name.split("/")))
                    base = lib
                else:
                    with zipfile.ZipFile(os.path.join(lib, "library.zip"), "a") as archive:
                        for name, source in sources.items():
                            archive.write(source, name)
                    base = os.path.join(lib, "library.zip")
                result = run([os.path.join(app, "tb")], cwd=self.decoy_directory(app))
                self.check_traceback(app, result)
                lines = result.stderr.splitlines()
                uncaught = max(n for n, line in enumerate(lines) if line == "Traceback (most recent call last):")
                shown = 0
                for number, line in enumerate(lines):
                    match = FRAME.match(line)
                    if not match:
                        continue
                    name = os.path.relpath(match.group(1), base).replace(os.sep, "/")
                    if name not in sources:
                        continue
                    with open(sources[name], encoding="utf-8") as f:
                        expected = f.read().splitlines()[int(match.group(2)) - 1].strip()
                    # Before 3.13 the interpreter prints an uncaught
                    # exception itself, reading files only: from the archive,
                    # the lines show where the traceback module prints.
                    if layout == "zip" and sys.version_info < (3, 13) and number > uncaught:
                        continue
                    self.assertEqual(lines[number + 1].strip(), expected, result.stderr)
                    shown += 1
                self.assertGreaterEqual(shown, 4, result.stderr)


def without_sources(text):
    """stderr without the source lines that python shows under a warning or
    a traceback's frame, and the marks under them: the folder ships none."""
    return "".join(line for line in text.splitlines(True) if not line.startswith("  ") or line.startswith('  File "'))


class Warnings(PackagerTest):
    """A warning names the frame its stacklevel reaches, and is filtered by
    that frame's module: what the application sees of the stack is python's,
    with nothing of __startup__'s below or among its frames."""

    def forms(self, name, entry):
        """The application of the packager's arguments `entry` in each form:
        (form, its command, the place its modules are named in)."""
        work = temp_dir(self)
        for layout in ("files", "zip"):
            app = os.path.join(work, layout)
            self.package_ok(*entry, "--name", name, "--output", app, "--layout", layout)
            lib = os.path.join(app, "lib")
            yield layout, os.path.join(app, name), lib if layout == "files" else os.path.join(lib, "library.zip")
        app = os.path.join(work, "onefile")
        if ONEFILE_LAUNCHER:
            self.package_ok(*entry, "--onefile", "--output", app, launcher=ONEFILE_LAUNCHER)
        yield "onefile", app, app

    def assertRunsAsUnderPython(self, cases):
        for name, entry, python, args in cases:
            expected = run([sys.executable, "-s"] + python + args, cwd=WARN_APP, env=dict(ENV, PYTHONPATH=WARN_APP))
            self.assertTrue(expected.stderr)
            for form, command, place in self.forms(name, entry):
                with self.subTest(name, form=form):
                    if form == "onefile" and not ONEFILE_LAUNCHER:
                        self.skipTest("no single-file launcher in this build (no static libpython to link)")
                    actual = run([command] + args)
                    # The modules are named by their places in the folder,
                    # the script by its name there.
                    self.assertEqual(
                        (actual.returncode, actual.stdout, without_sources(actual.stderr.replace(place + os.sep, ""))),
                        (expected.returncode, expected.stdout,
                         without_sources(expected.stderr.replace(WARN_APP + os.sep, ""))))

    def test_a_warning_past_the_programs_code_is_reported_as_pythons(self):
        script = os.path.join(WARN_APP, "stack_app.py")
        args = ["0", "1", "2", "fail"]
        # entry, the packager's arguments, python's, the application's
        self.assertRunsAsUnderPython([
            ("script", [script], [script], args),
            # python -m runs the module below two frames of runpy's, which
            # the packaged module has not: below it, as below a script, is
            # nothing.
            ("module", ["--path", WARN_APP, "-m", "stack_app"], [script], args),
            # python calls the function from the top level of -c's code, as
            # a console script's wrapper does; the packaged one is called
            # from nothing. Past that one frame both are python's sys:1.
            ("function", ["--path", WARN_APP, "-m", "stack_app:main"],
             ["-c", "import sys, stack_app; sys.exit(stack_app.main())"], ["0", "2", "3"]),
        ])

    def test_a_deprecation_that_names_the_importer_is_filtered_by_the_importers_module(self):
        # Shown by python's default filters where the importer is __main__'s
        # code, and by the module's own filter where it is a function's.
        self.assertRunsAsUnderPython([
            ("script", [os.path.join(WARN_APP, "dep_app.py")], [os.path.join(WARN_APP, "dep_app.py")], []),
            ("module", ["--path", WARN_APP, "-m", "dep_app"], ["-m", "dep_app"], []),
            ("function", ["--path", WARN_APP, "-m", "dep_app:main"],
             ["-c", "import sys, dep_app; sys.exit(dep_app.main())"], []),
        ])


class ProgramName(PackagerTest):
    def test_a_module_application_names_itself_after_the_application(self):
        work = temp_dir(self)
        for module in ("named", "named.cli"):
            with self.subTest(module=module):
                app = os.path.join(work, module)
                self.package_ok("--path", RUNTIME, "-m", module, "--name", "tool", "--output", app)
                result = run([os.path.join(app, "tool")])
                # The namespace is python -m's: relative imports work and
                # __package__ is the package's, as the python command gives.
                expected = run([sys.executable, "-s", "-m", module], env=dict(ENV, PYTHONPATH=RUNTIME))
                self.assertEqual(expected.stdout.splitlines()[0], "name python -m " + module)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "name tool\n" + expected.stdout.split("\n", 1)[1], ""))

    def test_click_names_the_application(self):
        try:
            import click  # noqa: F401
        except ImportError:
            self.skipTest("click is not installed for this interpreter (Debian's python3-click is)")
        app = os.path.join(temp_dir(self), "app")
        self.package_ok("--path", RUNTIME, "-m", "clickapp", "--name", "greet", "--output", app)
        result = run([os.path.join(app, "greet"), "--help"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("Usage: greet [OPTIONS]\n"), result.stdout)
        self.assertIn("Says hello.", result.stdout)
        self.assertEqual(run([os.path.join(app, "greet"), "--count", "2"]).stdout, "Says hello.Says hello.\n")
        expected = run([sys.executable, "-m", "clickapp", "--help"], env=dict(ENV, PYTHONPATH=RUNTIME))
        self.assertTrue(expected.stdout.startswith("Usage: python -m clickapp [OPTIONS]\n"), expected.stdout)


if __name__ == "__main__":
    unittest.main()
