"""The single file: one executable that holds the whole application and runs
from memory. Run in a sandbox whose root is read-only, with no writable
/tmp, every Python hidden and a bare system's libraries, it prints what the
application prints under the ordinary interpreter; a run writes nothing,
but for the files of packages that read them by a path, which it writes
into a private directory of its own and removes at exit; a hundred start
at once; a file that is cut, added to or damaged is refused with the
launcher's report and status 1, never a crash."""

import ast
import io
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import sysconfig
import tempfile
import time
import unittest
import zipfile
import zlib
from concurrent.futures import ThreadPoolExecutor

from support import ENV as PLAIN_ENV
from support import FIXTURES, PACKAGER, SOURCE_DIR, PackagerTest, package, sandbox_unavailable, sandboxed, temp_dir
from support import run as run_in

sys.path.insert(0, SOURCE_DIR)
from packager.output import single_file  # noqa: E402

# The sanitizer build's single file runs with address and undefined
# behaviour checks but no leak checks: its suppressions match symbolized
# frames only, and the symbolizer, a process of its own, cannot read the
# libraries loaded from memory (/proc/self/fd/N is its own there), a file
# removed or replaced since it started, nor anything in the bare sandbox;
# under strace it could not stop the process's threads either. Any other
# program ignores the variable.
ENV = dict(PLAIN_ENV, ASAN_OPTIONS="detect_leaks=0")


def run(argv, cwd=None, env=None, input=None):
    return run_in(argv, cwd=cwd, env=env or ENV, input=input)

LAUNCHER = os.environ.get("PACKAGER_ONEFILE_LAUNCHER", "")
LIBRARIES = os.path.join(FIXTURES, "libraries")
RUNTIME = os.path.join(FIXTURES, "runtime")
DATA = os.path.join(FIXTURES, "data")
ONEFILE = os.path.join(FIXTURES, "onefile")
SEEN_APP = os.path.join(FIXTURES, "onefile", "seen_app.py")
HELLO = os.path.join(FIXTURES, "onefile", "hello.py")
FORK_APP = os.path.join(FIXTURES, "onefile", "fork_app.py")
DATAPATH = os.path.join(ONEFILE, "datapath")
LIBPATH = os.path.join(ONEFILE, "libpath")
ARCHIVE_REPORT = "Fatal error: Unable to read the application's archive!\n"
PERMISSION_REPORT = "Fatal error: Unable to read the application's archive: permission denied\n"
# The calls by which a process makes, changes or removes a file or directory.
WRITING_CALLS = ("open", "openat", "openat2", "creat", "mkdir", "mkdirat", "rename", "renameat", "renameat2",
                 "link", "linkat", "symlink", "symlinkat", "unlink", "unlinkat", "rmdir", "truncate", "mknod",
                 "mknodat")


def package_file(test, script, output, *args):
    result = package(script, "--onefile", "--output", output, *args, launcher=LAUNCHER)
    test.assertEqual(result.returncode, 0, result.stderr)
    test.assertTrue(os.path.isfile(output))
    return result


def read_only(argv, scratch=None):
    """argv in the bare sandbox, with the whole tree read-only, /tmp too;
    with `scratch`, that directory is writable and TMPDIR names it."""
    command = sandboxed(argv, bare=True)
    assert command[1:4] == ["--dev-bind", "/", "/"]
    writable = ["--bind", scratch, scratch, "--setenv", "TMPDIR", scratch] if scratch else []
    return command[:1] + ["--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"] + writable + command[4:]


def run_read_only(argv, **kwargs):
    return run(read_only(argv), **kwargs)


def written_calls(argv, env=None):
    """The calls by which argv (and its children) made, changed or removed
    a file or directory, as strace shows them; None without strace."""
    if not shutil.which("strace"):
        return None
    log = os.path.join(tempfile.mkdtemp(prefix="packager-test-"), "calls")
    # The sanitizer build's runtime makes the directory of its reports as
    # the process starts: here they go to standard error, which fails the
    # run, instead.
    env = dict(env or ENV)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":log_path=stderr"
    env["UBSAN_OPTIONS"] = "log_path=stderr"
    try:
        result = run(["strace", "-f", "-qq", "-o", log, "-e", "trace=" + ",".join(
            call for call in WRITING_CALLS if call_exists(call))] + argv, env=env)
        if result.returncode != 0:
            raise AssertionError(result.stderr)
        with open(log) as f:
            calls = f.read().splitlines()
    finally:
        shutil.rmtree(os.path.dirname(log))
    if not any("openat" in line for line in calls):
        raise AssertionError("strace saw no call at all")
    # A device opened for writing (/dev/null) is no file on disk.
    return [line for line in calls
            if re.search(r"O_(CREAT|WRONLY|RDWR|TRUNC)|^\d+ +(mkdir|rename|link|symlink|unlink|rmdir|truncate|"
                         r"mknod|creat)", line) and '"/dev/' not in line]


def mo_file(po):
    """The GNU gettext catalogue (.mo) of the catalogue source `po`, as
    msgfmt writes it, for the messages of one line each."""
    messages, key = {}, None
    for line in po.splitlines():
        if line.startswith("msgid "):
            key = ast.literal_eval(line[len("msgid "):])
        elif line.startswith("msgstr "):
            messages[key] = ast.literal_eval(line[len("msgstr "):])
    keys = sorted(messages)
    originals, translations = [key.encode() for key in keys], [messages[key].encode() for key in keys]
    start = 28 + 16 * len(keys)
    tables, data = [], b""
    for strings in (originals, translations):
        table = b""
        for text in strings:
            table += struct.pack("<2I", len(text), start + len(data))
            data += text + b"\0"
        tables.append(table)
    return struct.pack("<7I", 0x950412de, 0, len(keys), 28, 28 + 8 * len(keys), 0, 0) + b"".join(tables) + data


def datapath_fixture(work):
    """A copy of the fixture's packages that read their data by a path,
    with bytext's catalogue compiled."""
    copy = os.path.join(work, "datapath-source")
    shutil.copytree(DATAPATH, copy, ignore=shutil.ignore_patterns("__pycache__"))
    catalogue = os.path.join(copy, "bytext", "locale", "fr", "LC_MESSAGES", "bytext")
    with open(catalogue + ".po", encoding="utf-8") as f, open(catalogue + ".mo", "wb") as mo:
        mo.write(mo_file(f.read()))
    return copy


def datapath_warnings():
    table_line = 10 if sys.version_info >= (3, 9) else 12
    return ["package.py: warning: %s: its files are read by a path beside its modules (%s, line %d): the single "
            "file writes them to a private temporary directory when %s is first imported" % (top, code, line, top)
            for top, code, line in (("bypath", "bypath/__init__.py", 9), ("bytable", "bytable/__init__.py", table_line),
                                    ("bytext", "bytext/__init__.py", 6))]


def private_directories(scratch):
    return [name for name in os.listdir(scratch) if name.startswith("pylauncher-")]


class SingleFileTest(PackagerTest):
    @classmethod
    def setUpClass(cls):
        if not LAUNCHER:
            raise unittest.SkipTest("no single-file launcher in this build (no static libpython to link)")


class Sandboxed(SingleFileTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        reason = sandbox_unavailable()
        if reason:
            raise unittest.SkipTest("no sandbox: " + reason)

    def test_standard_library_application(self):
        from test_libraries import STDLIB_APP, self_signed
        work = temp_dir(self)
        cert, key = self_signed(self, work)
        app = os.path.join(work, "stdlib")
        package_file(self, STDLIB_APP, app)
        expected = run([sys.executable, "-I", STDLIB_APP, cert, key])
        self.assertNotIn("failed:", expected.stdout, "this interpreter lacks a module of the test")
        self.assertSameRun(run_read_only([app, cert, key]), expected)

    def test_a_packages_files_as_a_tree(self):
        script = os.path.join(FIXTURES, "onefile", "traversed_app.py")
        app = os.path.join(temp_dir(self), "traversed")
        package_file(self, script, app)
        # Before 3.10 a directory's reader has no files(), so the python
        # command fails there; the single file's has, as 3.10's zipimport's.
        self.assertEqual(run_read_only([app]).stdout, "True True\ntea False\n")
        if sys.version_info >= (3, 10):
            self.assertSameRun(run_read_only([app]), run([sys.executable, script]))

    def test_extension_modules_with_their_own_libraries(self):
        from test_libraries import DEBIAN_APP, DEBIAN_MODULES
        try:
            for name in DEBIAN_MODULES:
                __import__(name)
        except ImportError as missing:
            self.skipTest("Debian's packages are not installed for this interpreter: %s" % missing)
        work = temp_dir(self)
        app = os.path.join(work, "debian")
        package_file(self, DEBIAN_APP, app)
        expected = run([sys.executable, "-I", DEBIAN_APP])
        # cryptography loads OpenSSL's legacy provider, a file that OpenSSL
        # opens by its path: the one thing written, where TMPDIR says, and
        # removed at exit.
        scratch = os.path.join(work, "scratch")
        os.mkdir(scratch)
        self.assertSameRun(run(read_only([app], scratch)), expected)
        self.assertEqual(os.listdir(scratch), [])

    def test_multiprocessing(self):
        from test_runtime import MP_CASES as CASES
        work = temp_dir(self)
        app = os.path.join(work, "mp")
        package_file(self, os.path.join(RUNTIME, "mp_app.py"), app)
        # The fork server listens on a socket in a temporary directory of
        # multiprocessing's own, under python too.
        scratch = os.path.join(work, "scratch")
        os.mkdir(scratch)
        for method in ("spawn", "forkserver"):
            for case in ("pool", "queue", "pool-raises", "nested", "double-fork"):
                with self.subTest(method=method, case=case):
                    result = run(read_only([app, method, case], scratch if method == "forkserver" else None))
                    self.assertEqual((result.returncode, result.stdout), (0, CASES[case]), result.stderr)
        self.assertEqual(os.listdir(scratch), [])

    def test_namespace_package_and_compiled_init(self):
        # zipimport knows a namespace package by its directory's entry; a
        # package whose __init__ is an extension module is loaded from memory.
        from test_analysis import ANALYSIS, EXTINIT_MODULE, copy_fixture
        if not os.path.isfile(EXTINIT_MODULE):
            self.fail("PACKAGER_EXTINIT_MODULE does not name the built fixture module")
        ext = copy_fixture(self, "ext")
        shutil.copy(EXTINIT_MODULE, os.path.join(ext, "extpkg"))
        for name, script in (("ns", os.path.join(ANALYSIS, "ns", "ns_app.py")),
                             ("ext", os.path.join(ext, "ext_app.py"))):
            with self.subTest(name):
                app = os.path.join(temp_dir(self), name)
                package_file(self, script, app)
                self.assertSameRun(run_read_only([app]), run([sys.executable, "-s", script]))

    def test_libraries_that_need_each_other(self):
        # Each of two libraries names the other in DT_NEEDED (and in its
        # version needs): from memory, neither can be loaded first and find
        # the other by its name.
        from test_libraries import build_library, compiler
        from packager.libraries import elf
        cc = compiler()
        if not cc:
            self.skipTest("no C compiler")
        work = temp_dir(self)
        native = os.path.join(work, "native")
        sources = {}
        for name in ("cycle_a.c", "cycle_b.c", "cycleext.c"):
            with open(os.path.join(ONEFILE, name)) as f:
                sources[name] = f.read()
        versions = "-Wl,--version-script=" + os.path.join(ONEFILE, "cycle.map")
        a, b = os.path.join(native, "libcyca.so.1"), os.path.join(native, "libcycb.so.1")
        build_library(cc, a, sources["cycle_a.c"], versions)
        build_library(cc, b, sources["cycle_b.c"], versions, "-L" + native, "-l:libcyca.so.1", "-Wl,-rpath,$ORIGIN")
        build_library(cc, a, sources["cycle_a.c"], versions, "-L" + native, "-l:libcycb.so.1", "-Wl,-rpath,$ORIGIN")
        self.assertIn("libcycb.so.1", elf.read_dynamic(a).needed)
        self.assertIn("libcyca.so.1", elf.read_dynamic(b).needed)
        self.assertIn("libcyca.so.1", elf.read_dynamic(b).version_needs)
        app_dir = os.path.join(work, "app")
        build_library(cc, os.path.join(app_dir, "_cycleext" + sysconfig.get_config_var("EXT_SUFFIX")),
                      sources["cycleext.c"], "-I" + sysconfig.get_paths()["include"], "-L" + native,
                      "-l:libcyca.so.1", "-Wl,-rpath," + native)
        script = os.path.join(app_dir, "cycle_app.py")
        shutil.copy(os.path.join(ONEFILE, "cycle_app.py"), script)
        app = os.path.join(work, "cycle")
        package_file(self, script, app)
        orders = (["extension"], ["ctypes"], ["extension", "ctypes"], ["ctypes", "extension"])
        expected = {tuple(order): run([sys.executable, "-s", script] + order, env=dict(ENV, LD_LIBRARY_PATH=native))
                    for order in orders}
        self.assertEqual(expected[("extension", "ctypes")].stdout, "extension: 22\nctypes: 32\n",
                         expected[("extension", "ctypes")].stderr)
        shutil.rmtree(native)  # what the file holds is all there is
        for order in orders:
            with self.subTest(order=order):
                self.assertSameRun(run_read_only([app] + order), expected[tuple(order)])

    def test_what_the_application_sees(self):
        work = temp_dir(self)
        app = os.path.join(work, "seen")
        package_file(self, SEEN_APP, app, "--path", DATA, "--path", RUNTIME, "--sources", "mp_app",
                     "--include-library", "libz.so.1")
        result = run_read_only([app])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "executable: True True", "package file: True", "module file: True", "extension file: True",
            "resource: ['alpha', 'beta', 'gamma']", "metadata: 1.0 ['mp-app']",
            "traceback: ['File \"<file>/mp_app.py\", line 17, in fail', "
            "'raise ValueError(\"child failed on %d\" % n)', 'ValueError: child failed on 3']",
            "library by name: True"])
        # A path asked for is a file made for the asking, in a temporary
        # directory, and gone when the run is over.
        scratch = os.path.join(work, "scratch")
        os.mkdir(scratch)
        result = run([app, "path"], env=dict(ENV, TMPDIR=scratch))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("as a file: ['alpha', 'beta', 'gamma'] True\n", result.stdout)
        self.assertEqual(os.listdir(scratch), [])


class Runs(SingleFileTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = temp_dir_for_class(cls)
        cls.app = os.path.join(cls.work, "hello")
        result = package(HELLO, "--onefile", "--output", cls.app, launcher=LAUNCHER)
        if result.returncode != 0:
            raise AssertionError(result.stderr)
        with open(cls.app, "rb") as f:
            cls.data = f.read()

    def test_packaging_holds_one_entry_at_a_time(self):
        # A package whose data grows by 96 MiB: the folder's packaging copies
        # it (asked whether it is ELF, it is read no further than its magic),
        # and the single file is written entry by entry, in pieces, so that
        # neither takes that much more memory.
        from support import LAUNCHER as FOLDER_LAUNCHER, ENV
        work = temp_dir(self)
        os.makedirs(os.path.join(work, "bulky"))
        with open(os.path.join(work, "bulky", "__init__.py"), "w") as f:
            f.write("SIZE = 0\n")
        blob = os.path.join(work, "bulky", "blob.bin")
        script = os.path.join(work, "app.py")
        with open(script, "w") as f:
            f.write("import bulky, pkgutil\nprint(len(pkgutil.get_data('bulky', 'blob.bin')))\n")

        def peak(*args, launcher):
            command = [sys.executable, PACKAGER, "--launcher", launcher, "-q"] + list(args) + [script]
            child = subprocess.Popen(command, cwd=work, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            _, status, usage = os.wait4(child.pid, 0)
            child.stderr.close()
            self.assertEqual(status, 0)
            return usage.ru_maxrss * 1024
        with open(blob, "wb") as f:
            f.write(b"small")
        # Twice, so that both are measured with a warm cache.
        for run in ("cold", "small"):
            small = peak("-o", os.path.join(work, run), launcher=FOLDER_LAUNCHER)
        with open(blob, "wb") as f:
            for _ in range(96):
                f.write(os.urandom(1 << 20))
        folder = peak("-o", os.path.join(work, "folder"), launcher=FOLDER_LAUNCHER)
        single = peak("--onefile", "-o", os.path.join(work, "single"), launcher=LAUNCHER)
        self.assertLess(folder - small, 48 << 20, "the folder's packaging held the data file whole")
        self.assertLess(single, folder * 1.1 + (16 << 20), "folder %d, single file %d bytes" % (folder, single))
        self.assertEqual(run_in([os.path.join(work, "single")]).stdout, "%d\n" % (96 << 20))

    def test_nothing_is_written(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed; scripts/setup.sh installs it")
        from test_libraries import STDLIB_APP
        # The standard library's modules, and a package that reads its data
        # through importlib.resources: nothing of theirs is written.
        # (OpenSSL's providers are written only where a module outside the
        # standard library loads libcrypto.)
        for name, script, told in (("stdlib", STDLIB_APP, "writes only its libraries' data, when they are loaded"),
                                   ("resources", os.path.join(DATAPATH, "resource_app.py"),
                                    "runs without writing to disk")):
            with self.subTest(name):
                app = os.path.join(temp_dir(self), name)
                result = package_file(self, script, app)
                self.assertNotIn("warning", result.stderr)
                self.assertIn(", %s\n" % told, result.stdout)
                with zipfile.ZipFile(app) as archive:
                    self.assertNotIn(single_file.UNPACK_MODULE + ".pyc", archive.namelist())
                self.assertEqual(written_calls([app]), [])

    def test_many_at_once(self):
        expected = run([self.app, "x"])
        self.assertEqual((expected.returncode, expected.stdout), (0, "hello ['x']\n"), expected.stderr)
        with ThreadPoolExecutor(100) as pool:
            results = list(pool.map(lambda n: run([self.app, "x"]), range(100)))
        self.assertEqual([(r.returncode, r.stdout, r.stderr) for r in results], [(0, "hello ['x']\n", "")] * 100)

    def test_killed_start_leaves_nothing(self):
        scratch = os.path.join(temp_dir(self), "scratch")
        os.mkdir(scratch)
        for delay in (0.0, 0.005, 0.02):
            child = subprocess.Popen([self.app, "wait"], env=dict(ENV, TMPDIR=scratch), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(delay)
            child.kill()
            child.communicate()
            self.assertEqual(child.returncode, -signal.SIGKILL)
        self.assertEqual(os.listdir(scratch), [])
        self.assertEqual(os.listdir(self.work), ["hello"])

    def test_a_file_put_in_its_place_changes_nothing_of_a_run(self):
        # An upgrade while the program runs: what it loads later comes from
        # the file it started from.
        for change in ("replaced", "removed"):
            with self.subTest(change):
                work = temp_dir(self)
                path = os.path.join(work, "hello")
                shutil.copy(self.app, path)
                child = subprocess.Popen([path, "late"], env=ENV, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, universal_newlines=True)
                self.assertEqual(child.stdout.readline(), "hello ['late']\n")
                if change == "replaced":
                    with open(os.path.join(work, "new"), "wb") as f:
                        f.write(bytes(len(self.data)))  # nothing of it can be read
                    os.rename(os.path.join(work, "new"), path)
                else:
                    os.remove(path)
                out, err = child.communicate("", timeout=60)
                self.assertEqual((child.returncode, out, err), (0, "b'squeezed'\n{\"late\": true}\n", ""))

    def test_data_made_for_a_library_is_removed_by_its_maker_only(self):
        work = temp_dir(self)
        app = os.path.join(work, "fork")
        result = package(FORK_APP, "--onefile", "--output", app, "--include-library", "libcrypto.so.3",
                         launcher=LAUNCHER)
        if result.returncode != 0 and "libcrypto.so.3" in result.stderr:
            self.skipTest("no libcrypto.so.3 here: " + result.stderr.strip())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("writes only its libraries' data", result.stdout)
        scratch = os.path.join(work, "scratch")
        os.mkdir(scratch)
        ran = run([app], env=dict(ENV, TMPDIR=scratch))
        # Made when asked for, still there after a forked child's exit,
        # removed at its maker's.
        self.assertEqual((ran.returncode, ran.stdout, ran.stderr), (0, "made: True True\n", ""))
        self.assertEqual(os.listdir(scratch), [])

    def damaged(self, data, *args):
        path = os.path.join(temp_dir(self), "hello")
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)
        return run([path] + list(args))

    def test_damaged_file(self):
        data = self.data
        size = len(data)
        offset, directory_size = single_file.end_record(data[-single_file.END_RECORD_SIZE:], size)
        trailer = offset - single_file.TRAILER_SIZE
        index_size = int.from_bytes(data[trailer + 16:trailer + 24], "little")
        index = trailer - index_size
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            entries = {info.filename: info for info in archive.infolist()}
        first_entry = min(info.header_offset for info in entries.values())

        def middle(name):
            """The middle byte of the entry's data."""
            info = entries[name]
            header = data[info.header_offset:info.header_offset + 30]
            start = (info.header_offset + 30 + int.from_bytes(header[26:28], "little")
                     + int.from_bytes(header[28:30], "little"))
            return start + info.compress_size // 2
        extension = next(name for name in entries if name.startswith("_bz2."))

        def flip(at):
            return data[:at] + bytes([data[at] ^ 0x40]) + data[at + 1:]

        structure = {
            "cut by one byte": data[:-1],
            "cut in the central directory": data[:offset + directory_size // 2],
            "cut to the launcher": data[:first_entry],
            "one byte added": data + b"\0",
            "a zip added": data + data[first_entry:],
            "end record damaged": flip(size - 10),
            "trailer damaged": flip(trailer + 3),
            "index size damaged": flip(trailer + 17),
            "index damaged": flip(index + index_size // 2),
            "central directory damaged": flip(offset + directory_size // 2),
        }
        for case, damaged in structure.items():
            with self.subTest(case=case):
                result = self.damaged(damaged)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", ARCHIVE_REPORT))
        content = {
            "a compiled module damaged": flip(middle("__startup__.pyc")),
            "a start-up module damaged": flip(middle("encodings/__init__.pyc")),
            "an extension module damaged": flip(middle(extension)),
        }
        for case, damaged in content.items():
            with self.subTest(case=case):
                result = self.damaged(damaged, "bz2")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotIn("squeezed", result.stdout)
                self.assertIn("damaged entry in the application's archive", result.stderr)

    def test_replaces_only_its_own_file(self):
        output = os.path.join(temp_dir(self), "tool")
        with open(output, "w") as f:
            f.write("not ours\n")
        result = package(HELLO, "--onefile", "--output", output, launcher=LAUNCHER)
        self.assertEqual(result.returncode, 2)
        self.assertIn("is not a file the packager made", result.stderr)
        with open(output) as f:
            self.assertEqual(f.read(), "not ours\n")
        os.remove(output)
        package_file(self, HELLO, output)
        package_file(self, HELLO, output)  # its own file is replaced
        self.assertEqual(run([output]).stdout, "hello []\n")
        self.assertEqual(sorted(os.listdir(os.path.dirname(output))), ["tool"])

    def test_same_input_same_bytes(self):
        again = os.path.join(temp_dir(self), "again")
        package_file(self, HELLO, again)
        with open(again, "rb") as f:
            self.assertTrue(f.read() == self.data, "two packagings of the same application differ")
        with zipfile.ZipFile(self.app) as archive:
            # What is read is stored, for the launcher to read it in place.
            kinds = {info.filename: info.compress_type for info in archive.infolist()}
        self.assertEqual({name for name, kind in kinds.items() if kind != zipfile.ZIP_STORED},
                         {name for name in kinds if name.startswith(single_file.DEFLATED)})
        self.assertIn("__startup__.pyc", kinds)

    def test_launchers_of_the_other_layout_are_refused(self):
        from support import LAUNCHER as FOLDER_LAUNCHER
        work = temp_dir(self)
        result = package(HELLO, "--onefile", "--output", os.path.join(work, "a"), launcher=FOLDER_LAUNCHER)
        self.assertEqual(result.returncode, 2)
        self.assertIn("give the single file's launcher", result.stderr)
        result = package(HELLO, "--output", os.path.join(work, "b"), launcher=LAUNCHER)
        self.assertEqual(result.returncode, 2)
        self.assertIn("is the launcher of a single file", result.stderr)
        # A single file carries the launcher's notes, and is no launcher.
        result = package(HELLO, "--onefile", "--output", os.path.join(work, "c"), launcher=self.app)
        self.assertEqual(result.returncode, 2)
        self.assertIn("is an application the packager made, not a launcher", result.stderr)
        self.assertEqual(os.listdir(work), [])


def entry_data_start(data, info):
    """Where the data of the zip entry `info` starts in the file `data`."""
    header = data[info.header_offset:info.header_offset + 30]
    return (info.header_offset + 30 + int.from_bytes(header[26:28], "little")
            + int.from_bytes(header[28:30], "little"))


class Compressed(SingleFileTest):
    """--compress: the compiled modules and ELF files in Zstandard frames,
    which the launcher decompresses into memory and checks against their
    CRC-32; the data deflated. It runs as the stored file does, writes
    nothing, is smaller, and a damaged entry is refused as a stored one is."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = temp_dir_for_class(cls)
        cls.files = {}
        for kind, args in (("stored", ()), ("compressed", ("--compress",))):
            path = os.path.join(cls.work, kind, "hello")
            result = package(HELLO, "--onefile", "--output", path, *args, launcher=LAUNCHER)
            if result.returncode != 0:
                raise AssertionError(result.stderr)
            with open(path, "rb") as f:
                cls.files[kind] = f.read()

    def test_smaller_and_runs_as_the_stored_file(self):
        stored, compressed = self.files["stored"], self.files["compressed"]
        self.assertLess(len(compressed), len(stored) * 0.9, "stored %d, compressed %d bytes"
                        % (len(stored), len(compressed)))
        for kind in ("stored", "compressed"):
            with self.subTest(kind):
                app = os.path.join(self.work, kind, "hello")
                result = run([app, "late"], input="")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "hello ['late']\nb'squeezed'\n{\"late\": true}\n", ""))
        with zipfile.ZipFile(io.BytesIO(compressed)) as archive:
            infos = {info.filename: info for info in archive.infolist()}
        methods = {name: info.compress_type for name, info in infos.items()}
        extension = next(name for name in infos if name.startswith("_bz2."))
        for name in ("__startup__.pyc", "encodings/__init__.pyc", "__startup_onefile__.pyc", extension):
            self.assertEqual(methods[name], single_file.ZSTD, name)
        # Each frame holds what its record says: the size and CRC-32 of the
        # stored file's entry.
        with zipfile.ZipFile(io.BytesIO(stored)) as archive:
            for name in ("__startup__.pyc", extension):
                original = archive.read(name)
                self.assertEqual((infos[name].file_size, infos[name].CRC), (len(original), zlib.crc32(original)))
                self.assertLess(infos[name].compress_size, len(original))
        # Every file of this one shrinks: only directories stay stored.
        self.assertEqual({name for name, method in methods.items() if method == zipfile.ZIP_STORED},
                         {name for name in infos if name.endswith("/") and not name.startswith(single_file.DEFLATED)})

    def test_an_extension_module_and_data_read_through_importlib_resources(self):
        work = temp_dir(self)
        source = datapath_fixture(work)
        script = os.path.join(source, "compressed_app.py")
        with open(script, "w") as f:
            f.write("import bz2, byresource\nprint(byresource.greeting())\n"
                    "print(bz2.decompress(bz2.compress(b'squeezed')))\n")
        app = os.path.join(work, "app")
        package_file(self, script, app, "--compress")
        with zipfile.ZipFile(app) as archive:
            methods = {info.filename: info.compress_type for info in archive.infolist()}
        data = [name for name in methods if name.startswith("byresource/") and not name.endswith((".pyc", "/"))]
        self.assertTrue(data)
        self.assertEqual({methods[name] for name in data}, {zipfile.ZIP_DEFLATED})
        expected = run([sys.executable, "-s", script])
        self.assertEqual(expected.returncode, 0, expected.stderr)
        # Where there is a sandbox, on a bare system whose every directory
        # is read-only.
        self.assertSameRun(run(read_only([app]) if not sandbox_unavailable() else [app]), expected)
        calls = written_calls([app])
        if calls is not None:
            self.assertEqual(calls, [])

    def test_a_damaged_entry_is_refused_as_a_stored_one_is(self):
        def damaged(kind, name, where):
            data = self.files[kind]
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                info = archive.getinfo(name)
            start = entry_data_start(data, info)
            # The frame's header (its magic, its content size) or the
            # middle of its data.
            at = start + (5 if where == "header" else info.compress_size // 2)
            path = os.path.join(temp_dir(self), "hello")
            with open(path, "wb") as f:
                f.write(data[:at] + bytes([data[at] ^ 0x40]) + data[at + 1:])
            os.chmod(path, 0o755)
            result = run([path, "bz2"])
            # Named as the file and its directory are, where the
            # interpreter's start-up reports its configuration.
            return (result.returncode, result.stdout,
                    result.stderr.replace(path, "APP").replace(os.path.dirname(path), "DIR"))

        with zipfile.ZipFile(io.BytesIO(self.files["compressed"])) as archive:
            extension = next(name for name in archive.namelist() if name.startswith("_bz2."))
        for name in ("__startup__.pyc", "encodings/__init__.pyc", extension):
            for where in ("header", "middle"):
                with self.subTest(entry=name, where=where):
                    status, out, err = damaged("compressed", name, where)
                    self.assertEqual(status, 1, err)
                    self.assertNotIn("squeezed", out)
                    self.assertIn("damaged entry in the application's archive", err)
                    self.assertEqual((status, out, err), damaged("stored", name, where))

    def test_refused_where_it_cannot_be_made(self):
        work = temp_dir(self)
        result = package(HELLO, "--compress", "--output", os.path.join(work, "folder"))
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertEqual(result.stderr, "package.py: error: --compress compresses a single file: it needs --onefile "
                                        "(see --help)\n")
        # A launcher without the helper beside it.
        alone = os.path.join(work, "launcher-onefile")
        shutil.copy(LAUNCHER, alone)
        output = os.path.join(work, "hello")
        result = package(HELLO, "--onefile", "--compress", "--output", output, launcher=alone)
        self.assertEqual((result.returncode, result.stdout), (2, ""))
        self.assertEqual(result.stderr, "package.py: error: --compress needs %s, which is built and installed beside "
                                        "the single file's launcher\n" % os.path.join(work, single_file.COMPRESS_HELPER))
        self.assertFalse(os.path.exists(output))


class Descriptors(SingleFileTest):
    """The single file's own descriptors (its archive, its memory files) are
    none of the standard streams, and what the application does to them
    (closes them, puts another file at their numbers) changes nothing of
    what it imports next; where no path leads to the running file, or none
    it may read, the file runs, or says so in one line."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = temp_dir_for_class(cls)
        cls.script = os.path.join(ONEFILE, "descriptors_app.py")
        cls.app = os.path.join(cls.work, "descriptors")
        # decimal's pure module, which it falls back to, ships only when asked for.
        result = package(cls.script, "--onefile", "--output", cls.app, "--include", "_pydecimal", launcher=LAUNCHER)
        if result.returncode != 0:
            raise AssertionError(result.stderr)

    def test_closed_standard_streams_stay_closed(self):
        cases = {"stdin": "<&-", "stdout": ">&-", "stderr": "2>&-", "all three": "<&- >&- 2>&-"}
        for case, closing in cases.items():
            with self.subTest(case):
                runs = []
                for argv in ([self.app], [sys.executable, "-I", self.script]):
                    report = os.path.join(temp_dir(self), "report")
                    result = run(["sh", "-c", 'exec "$@" ' + closing, "sh"] + argv + ["streams", report])
                    with open(report) as f:
                        runs.append((result.returncode, result.stdout, result.stderr, f.read()))
                self.assertEqual(runs[0], runs[1])
                self.assertIn("squeezed", runs[0][3])

    def test_imports_after_the_application_closes_or_replaces_its_descriptors(self):
        both = 'squeezed {"after": true} pressed\n'
        cases = {
            "all closed above the standard streams": (["closerange"], 'squeezed {"after": true}\n'),
            "/dev/null at the archive's number": (["replace", "archive"], both),
            "/dev/null at a library's memory file": (["replace", "library"], both),
            "/dev/null at an extension module's memory file": (["replace", "extension"], both),
            # New memory files would get the numbers of lzma's, whose paths
            # the system's loader knows for lzma's libraries.
            "the numbers of loaded libraries free again": (["reuse"], both),
        }
        for case, (args, expected) in cases.items():
            with self.subTest(case):
                result = run([self.app] + args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, expected, ""))

    def test_without_executable_memory_files(self):
        # In a PID namespace of its own, where vm.memfd_noexec=2 holds for
        # that namespace alone.
        if not os.path.exists("/proc/sys/vm/memfd_noexec"):
            self.skipTest("this kernel has no vm.memfd_noexec")
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a PID namespace of its own needs root and unshare")
        result = run(["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c",
                      'echo 2 > /proc/sys/vm/memfd_noexec || exit 77; exec "$@"', "sh", self.app, "noexec"])
        if result.returncode == 77:
            self.skipTest("vm.memfd_noexec cannot be set in a new PID namespace: " + result.stderr.strip())
        refused = re.compile(r"^ImportError: (\S+) cannot be loaded from memory: the system allows no executable "
                             r"memory files \(vm\.memfd_noexec\)$")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 3, result.stdout)
        # json's fallback works: its pure functions.
        self.assertEqual(lines[0], '{"after": true} True')
        # decimal's fallback is taken, and its pure module fails in turn on
        # an extension module of its own (_contextvars; math where that is
        # one): each an ImportError of the same kind.
        self.assertTrue(lines[1].startswith("decimal "), lines[1])
        failures = [refused.match(failure) for failure in lines[1][len("decimal "):].split("<-")]
        self.assertTrue(len(failures) >= 2 and all(failures), lines[1])
        self.assertEqual(failures[-1].group(1), "_decimal" + sysconfig.get_config_var("EXT_SUFFIX"))
        self.assertEqual(lines[2], "bz2 ImportError: libbz2.so.1.0 cannot be loaded from memory: the system allows "
                                   "no executable memory files (vm.memfd_noexec)")
        # Outside it, the same file loads them.
        self.assertEqual(run([self.app, "noexec"]).stdout.splitlines(),
                         ['{"after": true} False', "decimal loaded", "bz2 loaded"])

    def test_run_from_a_descriptor_with_no_path(self):
        # Executed by its descriptor (as fexecve does): a memory file's copy,
        # and a file removed once opened; both opened only for reading.
        with open(self.app, "rb") as f:
            data = f.read()
        memory = os.memfd_create("copy", 0) if hasattr(os, "memfd_create") else None
        removed = os.path.join(temp_dir(self), "removed")
        with open(removed, "wb") as f:
            f.write(data)
        os.chmod(removed, 0o755)
        sources = {"a memory file": memory, "a removed file": removed}
        for case, source in sources.items():
            with self.subTest(case):
                if source is None:
                    self.skipTest("no os.memfd_create here")
                if case == "a memory file":
                    os.write(source, data)
                    fd = os.open("/proc/self/fd/%d" % source, os.O_RDONLY)
                    os.close(source)
                else:
                    fd = os.open(source, os.O_RDONLY)
                    os.remove(source)
                try:
                    result = subprocess.run(["/proc/self/fd/%d" % fd, "where"], pass_fds=(fd,), env=ENV,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            universal_newlines=True, timeout=120)
                finally:
                    os.close(fd)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, 'True True squeezed {"after": true}\n', ""))

    def test_execute_only_file_run_by_another_user(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("running as another user needs root and setpriv")
        place = temp_dir(self)
        os.chmod(place, 0o711)
        app = os.path.join(place, "app")
        shutil.copy(self.app, app)
        os.chmod(app, 0o711)
        result = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", app])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", PERMISSION_REPORT))


class WrittenPackages(SingleFileTest):
    """Packages that read their files by a path beside their modules: the
    single file writes those files into a private directory of the process
    when the package is first imported, names the package's modules after
    their places there, and removes the directory at exit."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = temp_dir_for_class(cls)
        cls.source = datapath_fixture(cls.work)
        cls.script = os.path.join(cls.source, "datapath_app.py")
        cls.app = os.path.join(cls.work, "datapath")
        cls.packaged = package(cls.script, "--onefile", "--output", cls.app, launcher=LAUNCHER)
        if cls.packaged.returncode != 0:
            raise AssertionError(cls.packaged.stderr)

    def scratch(self):
        path = os.path.join(temp_dir(self), "scratch")
        os.mkdir(path)
        return path

    def test_the_files_are_written_and_found_by_their_paths(self):
        reason = sandbox_unavailable()
        if reason:
            self.skipTest("no sandbox: " + reason)
        self.assertEqual(self.packaged.stderr.splitlines(), datapath_warnings())
        self.assertIn(", writes the files of bypath, bytable, bytext to a private temporary directory when they are "
                      "imported\n", self.packaged.stdout)
        with zipfile.ZipFile(self.app) as archive:
            self.assertIn("bytext/locale/fr/LC_MESSAGES/bytext.mo", archive.namelist())
        expected = run([sys.executable, "-s", self.script])
        self.assertEqual(expected.stdout.splitlines()[1:], ["hello by path", "bonjour", "[['tea', '3'], ['cake', '5']]"],
                         expected.stderr)
        # On a bare system, with the file's own directory and all but the
        # temporary directory read-only.
        scratch = self.scratch()
        self.assertSameRun(run(read_only([self.app], scratch)), expected)
        self.assertEqual(os.listdir(scratch), [])
        # A folder serves them from beside its modules, and is not warned about.
        from support import LAUNCHER as FOLDER_LAUNCHER
        folder = os.path.join(temp_dir(self), "folder")
        result = package(self.script, "--output", folder, launcher=FOLDER_LAUNCHER)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertSameRun(run([os.path.join(folder, "datapath_app")]), expected)

    def test_a_forked_child_reads_its_parents_files_and_removes_only_its_own(self):
        scratch = self.scratch()
        result = run(read_only([self.app, "fork"], scratch) if not sandbox_unavailable() else [self.app, "fork"],
                     env=dict(ENV, TMPDIR=scratch))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:7], ["byresource hello by resource", "hello by path", "bonjour",
                                     "child: hello by path", "parent: hello by path",
                                     "child: hello by path [['tea', '3'], ['cake', '5']]", "parent: hello by path"])
        # What the second child imported after the fork it wrote into a
        # directory of its own, removed at its exit; each child left its
        # parent's to the parent.
        label, _, rest = lines[7].partition(": ")
        table, _, exists = rest.rpartition(" ")
        self.assertEqual((label, exists), ("child's table", "False"))
        self.assertTrue(table.startswith(scratch + os.sep + "pylauncher-"), table)
        self.assertEqual(os.listdir(scratch), [])

    def test_its_directory_descriptor_closed_or_replaced(self):
        # Another directory put at the number of the private directory's
        # descriptor is none of its own: nothing is written into it, nor
        # removed from it at exit.
        for case in ("closed", "replaced"):
            with self.subTest(case):
                scratch = self.scratch()
                other = os.path.join(temp_dir(self), "other")
                os.mkdir(other)
                with open(os.path.join(other, "keep"), "w") as f:
                    f.write("the application's own\n")
                result = run([self.app, case, other], env=dict(ENV, TMPDIR=scratch))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout.splitlines()[-1], "[['tea', '3'], ['cake', '5']]")
                self.assertEqual(os.listdir(other), ["keep"])
                self.assertEqual(os.listdir(scratch), [])

    def test_each_run_has_a_directory_of_its_own(self):
        scratch = self.scratch()
        children = [subprocess.Popen([self.app, "wait"], env=dict(ENV, TMPDIR=scratch), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
                    for _ in range(2)]
        places = []
        for child in children:
            lines = [child.stdout.readline() for _ in range(4)]
            self.assertTrue(lines[3].startswith("data: "), lines)
            places.append(lines[3][len("data: "):].strip())
        self.assertNotEqual(places[0], places[1])
        for place, child in zip(places, children):
            self.assertEqual(os.path.dirname(place), scratch)
            self.assertRegex(os.path.basename(place), r"^pylauncher-%d-[0-9a-f]{16}$" % child.pid)
            found = os.lstat(place)
            self.assertEqual((stat.S_ISDIR(found.st_mode), stat.S_IMODE(found.st_mode), found.st_uid),
                             (True, 0o700, os.geteuid()))
            self.assertTrue(os.path.isfile(os.path.join(place, "bypath", "greeting.txt")))
            # Its data only: the modules are read from the file.
            self.assertFalse([name for name in os.listdir(os.path.join(place, "bypath")) if name.endswith(".pyc")])
        for child in children:
            out, err = child.communicate("", timeout=60)
            self.assertEqual(child.returncode, 0, err)
        self.assertEqual(os.listdir(scratch), [])

    def test_where_the_private_directory_is_made(self):
        scratch = self.scratch()
        base = temp_dir(self)
        private, open_to_others, shared = (os.path.join(base, name) for name in ("private", "open", "shared"))
        for path, mode in ((private, 0o700), (open_to_others, 0o755), (shared, 0o777)):
            os.mkdir(path)
            os.chmod(path, mode)
        # (XDG_RUNTIME_DIR, TMPDIR, where the directory is made)
        cases = {
            "the user's runtime directory": (private, scratch, private),
            "a runtime directory others can read": (open_to_others, scratch, scratch),
            "a runtime directory that is not there": (os.path.join(base, "missing"), scratch, scratch),
            "no runtime directory": (None, scratch, scratch),
            "a temporary directory that is not there": (None, os.path.join(base, "missing"), "/tmp"),
            "one that others may change without the sticky bit": (None, shared, "/tmp"),
        }
        for case, (runtime, temporary, expected) in cases.items():
            with self.subTest(case):
                env = dict(ENV, TMPDIR=temporary)
                if runtime:
                    env["XDG_RUNTIME_DIR"] = runtime
                result = run([self.app, "wait"], env=env, input="")
                self.assertEqual(result.returncode, 0, result.stderr)
                place = result.stdout.splitlines()[3][len("data: "):]
                self.assertEqual(os.path.dirname(place), expected)
                self.assertFalse(os.path.exists(place))
        self.assertEqual([os.listdir(path) for path in (private, open_to_others, shared, scratch)], [[]] * 4)

    def test_only_new_files_below_its_own_directory(self):
        # Each file made new and each directory opened without following a
        # link, through the descriptor of the directory it made.
        scratch = self.scratch()
        calls = written_calls([self.app], env=dict(ENV, TMPDIR=scratch))
        if calls is None:
            self.skipTest("strace is not installed; scripts/setup.sh installs it")
        self.assertTrue(calls)
        made = re.compile(r'^\d+ +(mkdir|rmdir)\("%s/pylauncher-\d+-[0-9a-f]{16}"' % re.escape(scratch))
        for line in calls:
            with self.subTest(line=line):
                absolute = made.search(line)
                self.assertTrue(absolute or re.search(r'^\d+ +\w+at\(\d+, "[^/"]+"', line), line)
                if absolute and absolute.group(1) == "mkdir":
                    self.assertIn(", 0700)", line)
                if "O_CREAT" in line:
                    self.assertIn("O_EXCL", line)
                    self.assertIn("O_NOFOLLOW", line)
        self.assertEqual(os.listdir(scratch), [])


class LibrariesByPath(SingleFileTest):
    def test_a_package_that_loads_libraries_beside_its_modules(self):
        reason = sandbox_unavailable()
        if reason:
            self.skipTest("no sandbox: " + reason)
        from test_libraries import build_library, compiler
        cc = compiler()
        if not cc:
            self.skipTest("no C compiler")
        work = temp_dir(self)
        source = os.path.join(work, "libpath-source")
        shutil.copytree(LIBPATH, source, ignore=shutil.ignore_patterns("__pycache__"))
        package_dir = os.path.join(source, "bylib")
        built = os.path.join(work, "built")

        def build(c_file, name, *flags):
            with open(os.path.join(source, c_file)) as f:
                return build_library(cc, os.path.join(built, name), f.read(), *flags)
        # A library that needs another, which ships among the shared
        # libraries: loaded from memory before the package loads the first
        # by its path. And one named as an extension module that exports no
        # PyInit_ function: only ctypes loads it.
        build("base.c", "libbase.so.1")
        shutil.copy(build("greet.c", "libgreet.so", "-L" + built, "-l:libbase.so.1", "-Wl,-rpath," + built),
                    package_dir)
        shutil.copy(build("rawsum.c", "_rawsum" + sysconfig.get_config_var("EXT_SUFFIX")), package_dir)
        # Installed as a distribution, whose RECORD lists what ships.
        record = os.path.join(source, "bylib-1.0.dist-info", "RECORD")
        with open(record, "w") as f:
            for name in sorted(os.listdir(package_dir)):
                f.write("bylib/%s,,\n" % name)
            f.write("bylib-1.0.dist-info/METADATA,,\nbylib-1.0.dist-info/RECORD,,\n")
        script = os.path.join(source, "libpath_app.py")
        app = os.path.join(work, "libpath")
        result = package_file(self, script, app)
        self.assertEqual(result.stderr.splitlines(), [
            "package.py: warning: bylib: its files are read by a path beside its modules (bylib/__init__.py, line 13): "
            "the single file writes them to a private temporary directory when bylib is first imported"])
        self.assertIn("libbase.so.1", result.stdout)
        expected = run([sys.executable, "-s", script])
        self.assertEqual(expected.stdout, "42 5 helper ran\n", expected.stderr)
        shutil.rmtree(built)  # what the file holds is all there is
        scratch = os.path.join(work, "scratch")
        os.mkdir(scratch)
        self.assertSameRun(run(read_only([app], scratch)), expected)
        self.assertEqual(os.listdir(scratch), [])


class EntryNames(unittest.TestCase):
    def test_compiled_files_beside_their_sources_are_the_entries_zipimport_reads(self):
        tag = sys.implementation.cache_tag
        cases = {
            "start-up/encodings/__pycache__/utf_8.%s.pyc" % tag: "encodings/utf_8.pyc",
            "start-up/encodings/utf_8.py": "encodings/utf_8.py",
            "pkg/__pycache__/mod.%s.pyc" % tag: "pkg/mod.pyc",
            "__pycache__/mod.%s.pyc" % tag: "mod.pyc",
            "start-up/encodings/utf_8.pyc": "encodings/utf_8.pyc",
            # Another interpreter's, or not in a cache directory: as it is.
            "pkg/__pycache__/mod.cpython-27.pyc": "pkg/__pycache__/mod.cpython-27.pyc",
            "pkg/not__pycache__/mod.%s.pyc" % tag: "pkg/not__pycache__/mod.%s.pyc" % tag,
            "pkg/data/__pycache__.txt": "pkg/data/__pycache__.txt",
        }
        for below_lib, entry in cases.items():
            with self.subTest(below_lib):
                self.assertEqual(single_file.entry_name(below_lib), entry)


class CompiledGroups(unittest.TestCase):
    """Modules that mypyc compiled together are made by one top-level
    library, which names them after its own place: where one package of
    its group reads its files by a path, the library and every package of
    its group are placed in the private directory with it."""

    def test_a_groups_packages_are_placed_together(self):
        from packager.plan import Plan
        work = temp_dir(self)
        group = "0123456789abcdef0123__mypyc"
        suffix = ".cpython-311-x86_64-linux-gnu.so"

        def library(name, text):
            path = os.path.join(work, name.replace("/", "_"))
            with open(path, "wb") as f:
                f.write(b"\x7fELF\0" + text + b"\0")
            return path
        plan = Plan()
        plan.extensions = {group + suffix: library(group, b"group"),
                           "reader/parse" + suffix: library("reader/parse", b"PyInit_parse\0" + group.encode()),
                           "tool/__init__" + suffix: library("tool/init", group.encode() + b"\0CPyInit_tool"),
                           "apart/fast" + suffix: library("apart/fast", b"ffffffffffffffffffff__mypyc"),
                           "plain/speed" + suffix: library("plain/speed", b"PyInit_speed")}
        # the packages whose files are written, the groups placed with them
        cases = [
            (["reader"], {group: ("reader", "tool")}),
            (["tool", "plain"], {group: ("reader", "tool")}),
            (["plain"], {}),
            # A group whose library is not shipped is none of the folder's.
            (["apart"], {}),
        ]
        for written, expected in cases:
            with self.subTest(written=written):
                self.assertEqual(single_file.mypyc_groups(plan, written), expected)


class PathReaders(unittest.TestCase):
    """Which packages the single file warns about: those that open their
    shipped data by a path made from their own place, and not those that
    read it through importlib.resources or make such a path for another
    use."""

    def test_what_is_taken_for_reading_data_by_a_path(self):
        old = sys.version_info < (3, 9)  # importlib.resources.files is new in 3.9
        # name, pkg/__init__.py's text, the line warned about (None: no warning)
        cases = [
            ("beside __file__", "import os\nopen(os.path.join(os.path.dirname(__file__), 'data.txt'))\n", 2),
            ("a pathlib path and a data directory",
             "from pathlib import Path\nTEMPLATES = Path(__file__).parent / 'templates'\n", 2),
            ("a name given the place, read in a function with a computed name",
             "import os\nHERE = os.path.dirname(__file__)\ndef load(name):\n"
             "    return open(os.path.join(HERE, name)).read()\n", 4),
            ("a function that gives the place",
             "import os\ndef here():\n    return os.path.dirname(__file__)\n"
             "def words():\n    return os.path.join(here(), 'data.txt')\n", 5),
            ("a listing of __path__", "import os\nNAMES = os.listdir(__path__[0])\n", 2),
            ("a glob of its data", "import glob, os\nFOUND = glob.glob(os.path.join(os.path.dirname(__file__), "
             "'*.txt'))\n", 2),
            ("importlib.resources", "from importlib.resources import files\n"
             "TEXT = files(__name__).joinpath('data.txt').read_text()\n", None),
            ("the loader's get_data", "import pkgutil\nTEXT = pkgutil.get_data(__name__, 'data.txt')\n", None),
            ("__file__ for its name only", "import os\nNAME = os.path.basename(os.path.dirname(__file__))\n"
             "PATH = os.path.join(os.path.dirname(__file__), 'build')\n", None),
            ("a fallback for older versions",
             "import os, sys\nif sys.version_info >= (3, 7):\n    import pkgutil\n"
             "    TEXT = pkgutil.get_data(__name__, 'data.txt')\nelse:\n"
             "    TEXT = open(os.path.join(os.path.dirname(__file__), 'data.txt')).read()\n", None),
            ("a fallback for a failed import of the standard library's",
             "import os\ntry:\n    from importlib.resources import files\nexcept ImportError:\n"
             "    TEXT = open(os.path.join(os.path.dirname(__file__), 'data.txt')).read()\n", 5 if old else None),
            ("another platform's branch",
             "import os, sys\nLIBS = os.path.join(os.path.dirname(__file__), '.libs')\n"
             "if sys.platform == 'win32' and os.path.isdir(LIBS):\n    os.add_dll_directory(LIBS)\n", None),
            ("a module's run as a script", "if __name__ == '__main__':\n    print(open(__file__).read())\n", None),
            ("the standard library's __file__", "import os, site\n"
             "SITE = open(os.path.join(os.path.dirname(site.__file__), 'orig-prefix.txt'))\n", None),
            ("a name given the place in another function",
             "import os\ndef one():\n    where = os.path.dirname(__file__)\n    return where\n"
             "def two(where):\n    return open(where)\n", None),
            ("a dead branch of a constant", "import glob, os\nDEBUNDLED = False\nif DEBUNDLED:\n"
             "    glob.glob(os.path.join(os.path.dirname(__file__), '*.whl'))\n", None),
            ("a name made by formatting", "import os\nHERE = os.path.dirname(__file__)\ndef page(name):\n"
             "    return os.path.isfile(os.path.join(HERE, 'templates', f'{name}.html'))\n", 4),
            ("a name made by %-formatting", "import os\nHERE = os.path.dirname(__file__)\n"
             "PAGE = os.path.join(HERE, 'templates/%s.html' % 'page')\n", 3),
            ("a name of no shipped data made by formatting", "import os\nHERE = os.path.dirname(__file__)\n"
             "def built(name):\n    return os.path.isfile(os.path.join(HERE, 'build', name + '.o'))\n", None),
            # importlib.resources' path, which in the single file is an entry of
            # its archive, turned into what the system's calls take.
            ("importlib.resources' path made a string", "from importlib.resources import files\n"
             "TABLE = str(files('pkg') / 'data.txt')\n", 2),
            ("its path given to open", "import importlib.resources\n"
             "TEXT = open(importlib.resources.files(__name__).joinpath('data.txt')).read()\n", 2),
            ("os.fspath of it, through a name", "import os\nfrom importlib import resources\n"
             "ROOT = resources.files(__package__)\nPATH = os.fspath(ROOT / 'templates')\n", 4),
            ("a function that makes its string", "from importlib import resources as r\n"
             "def filename(package, name):\n    return str(r.files(package) / name)\n", 3),
            ("as_file of the package's directory, kept after", "import importlib.resources as ir\n"
             "def locale():\n    with ir.as_file(ir.files(__package__)) as here:\n        return here / 'x'\n", 3),
            ("as_file of a data file, read inside", "from importlib.resources import as_file, files\n"
             "with as_file(files(__name__) / 'data.txt') as path:\n    TEXT = open(path).read()\n", None),
            ("a resources path read through its own methods", "from importlib.resources import files\n"
             "TEXT = (files(__name__) / 'data.txt').read_text()\n"
             "NAMES = [item.name for item in files(__name__).joinpath('templates').iterdir()]\n", None),
            ("a resources path of no shipped data made a string", "from importlib.resources import files\n"
             "SOURCE = str(files(__name__) / 'src' / 'module.c')\n", None),
            # Libraries loaded by their paths.
            ("a library loaded by ctypes", "import ctypes, os\n"
             "LIB = ctypes.CDLL(os.path.join(os.path.dirname(__file__), 'libhelper.so'))\n", 2),
            ("cffi's dlopen of a path split from the place", "import os\nfrom cffi import FFI\nffi = FFI()\n"
             "here, _ = os.path.split(os.path.abspath(__file__))\n"
             "lib = ffi.dlopen(os.path.join(here, 'libhelper.so'))\n", 5),
        ]
        # From a subpackage: its own place, and the one above it.
        beside = [
            ("a directory above, through ..",
             "import os\nPAGE = os.path.join(os.path.dirname(__file__), '..', 'templates', 'page.html')\n", 2),
            ("a parameter given the place", "import os\ndef load(path=None):\n"
             "    path = os.path.join(os.path.dirname(__file__), path)\n    return open(path)\n", 4),
            ("a name given the place in one branch only", "import os, sys\nif len(sys.argv) > 1:\n"
             "    where = os.path.dirname(__file__)\nelse:\n    where = sys.argv[0]\nos.path.isfile(where)\n",
             None),
            ("names that lead to no shipped data", "import os\nHERE = os.path.dirname(__file__)\n"
             "SOURCE = os.path.join(HERE, 'src', 'module.c')\nopen(SOURCE)\n", None),
            ("a data directory of another subpackage's, by its own name",
             "import os\nPATH = os.path.join(os.path.dirname(__file__), 'assets')\n", None),
        ]
        data = ["pkg/data.txt", "pkg/templates/page.html", "pkg/other/assets/logo.png", "pkg/sub/src/module.c"]
        libraries = ["pkg/libhelper.so"]
        for module, table in (("pkg/__init__.py", cases), ("pkg/sub/__init__.py", beside)):
            for name, text, line in table:
                with self.subTest(name):
                    found = single_file.path_readers({module: text.encode()}, data, libraries)
                    self.assertEqual(found, [("pkg", module, line)] if line else [])

    def test_places_made_in_other_modules(self):
        # A module's place, or a function that gives one, imported by another
        # module; another package's place, by its module: that package's
        # files are read. (sources, data, what is found)
        helper = "import os\ndef data_file(name):\n    here, _ = os.path.split(os.path.abspath(__file__))\n" \
                 "    return os.path.join(here, name)\n"
        cases = [
            ("a function of another module of the package",
             {"pkg/__init__.py": "import os\nfrom ._paths import data_file\ndef load(name):\n"
                                 "    path = data_file(name)\n    return os.path.isfile(path)\n",
              "pkg/_paths.py": helper}, ["pkg/x.so"], [("pkg", "pkg/__init__.py", 5)]),
            ("a name of another module, by its module",
             {"pkg/__init__.py": "from pkg import _where\nTEXT = open(_where.HERE + '/data.txt').read()\n",
              "pkg/_where.py": "import os\nHERE = os.path.dirname(__file__)\n"}, ["pkg/data.txt"],
             [("pkg", "pkg/__init__.py", 2)]),
            ("another package's place, from a module of no package",
             {"reader.py": "import os\nimport pkgdata\nHERE = os.path.dirname(pkgdata.__file__)\n"
                           "TABLE = open(os.path.join(HERE, 'table.txt')).read()\n", "pkgdata/__init__.py": ""},
             ["pkgdata/table.txt"], [("pkgdata", "reader.py", 4)]),
            ("a subpackage of another package, imported from it",
             {"reader.py": "import ctypes, os\nfrom pkgdata import native\n"
                           "LIB = ctypes.CDLL(os.path.join(os.path.dirname(native.__file__), 'libnative.so'))\n",
              "pkgdata/__init__.py": "", "pkgdata/native/__init__.py": ""}, ["pkgdata/native/libnative.so"],
             [("pkgdata", "reader.py", 3)]),
            ("a module of no package, by its own place", {"reader.py": "TEXT = open(__file__ + '.txt').read()\n"},
             ["reader.py.txt"], []),
            ("another package's place, joined to no data of it",
             {"reader.py": "import os\nimport pkgdata\nopen(os.path.join(os.path.dirname(pkgdata.__file__), "
                           "'missing.txt'))\n", "pkgdata/__init__.py": ""}, ["pkgdata/table.txt"], []),
        ]
        for name, sources, data, found in cases:
            with self.subTest(name):
                shipped = [path for path in data if path.endswith(".so")]
                self.assertEqual(single_file.path_readers({code: text.encode() for code, text in sources.items()},
                                                         [path for path in data if path not in shipped], shipped),
                                 found)

    def test_packages_without_data_are_not_read(self):
        # Only a package that ships data can be reading it by a path; and a
        # source that is no Python is passed over.
        text = b"import os\nopen(os.path.join(os.path.dirname(__file__), 'data.txt'))\n"
        self.assertEqual(single_file.path_readers({"pkg/__init__.py": text}, ["other/data.txt"]), [])
        self.assertEqual(single_file.path_readers({"pkg/__init__.py": b"__file__ = (\n"}, ["pkg/data.txt"]), [])


def call_exists(name):
    """Whether strace knows the system call here (some are missing on x86-64)."""
    probe = subprocess.run(["strace", "-qq", "-e", "trace=" + name, "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def temp_dir_for_class(cls):
    path = tempfile.mkdtemp(prefix="packager-test-")
    cls.addClassCleanup(shutil.rmtree, path, True)
    return path


if __name__ == "__main__":
    unittest.main()
