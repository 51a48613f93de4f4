"""What the packager's tests share: the packager run as a user runs it, the
same application under the ordinary interpreter, and a sandbox in which no
Python installation is visible.

CTest runs these tests with the interpreter of the build, and tells them in
the environment which launcher to ship (PACKAGER_LAUNCHER), the build tree's
own (PACKAGER_BUILD_LAUNCHER), and where the fixture's extension module was
built (PACKAGER_NATIVE_MODULE)."""

import fnmatch
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGER = os.path.join(SOURCE_DIR, "tools", "package.py")
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "wordfreq", "wordfreq.py")
LAUNCHER = os.environ.get("PACKAGER_LAUNCHER", "")
BUILD_LAUNCHER = os.environ.get("PACKAGER_BUILD_LAUNCHER", "")  # the build tree's, with its link directory
NATIVE_MODULE = os.environ.get("PACKAGER_NATIVE_MODULE", "")
LIBPYTHON = sysconfig.get_config_var("INSTSONAME")
# The same launcher on the shared libpython, where LAUNCHER carries the
# interpreter itself (linked statically); LAUNCHER otherwise.
SHARED_LAUNCHER = os.environ.get("PACKAGER_SHARED_LAUNCHER", "") or LAUNCHER

# A small, fixed environment for everything the tests start.
ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C.UTF-8"}


def launcher_links_libpython(path=None):
    """Whether the launcher loads a libpython, which the folder then carries,
    rather than carry the interpreter itself."""
    sys.path.insert(0, SOURCE_DIR)
    try:
        from packager.libraries import elf
    finally:
        sys.path.remove(SOURCE_DIR)
    info = elf.read_dynamic(path or LAUNCHER)
    return any(name.startswith("libpython") for name in info.needed)


def package(*args, cwd=None, env=None, launcher=None, python=None):
    """Runs the packager (with `python`, by default this interpreter); its
    CompletedProcess, output as text."""
    command = [python or sys.executable, PACKAGER, "--launcher", launcher or LAUNCHER] + list(args)
    return subprocess.run(command, cwd=cwd, env=env or ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300)


def run(argv, cwd=None, env=None, input=None):
    return subprocess.run(argv, cwd=cwd, env=env or ENV, input=input, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)


def temp_dir(test):
    path = tempfile.mkdtemp(prefix="packager-test-")
    test.addCleanup(shutil.rmtree, path, True)
    return path


class PackagerTest(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(LAUNCHER):
            self.fail("PACKAGER_LAUNCHER does not name the launcher; run these tests through CTest")

    def package_ok(self, *args, **kwargs):
        result = package(*args, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def assertSameRun(self, actual, expected):
        """The packaged application behaved as under the ordinary interpreter."""
        self.assertEqual((actual.returncode, actual.stdout, actual.stderr),
                         (expected.returncode, expected.stdout, expected.stderr))
        self.assertTrue(actual.stdout or actual.stderr, "the application printed nothing")


# ---------------------------------------------------------------- sandbox

def _python_places():
    """Directories and files through which a Python installation could be
    found: the system's, /usr/local's, pyenv's and this interpreter's own."""
    dirs, files = set(), set()
    for pattern in ("/usr/lib/python3*", "/usr/lib/python2*", "/usr/local/lib/python3*"):
        dirs.update(glob.glob(pattern))
    for pattern in ("/usr/bin/python*", "/usr/local/bin/python*", "/usr/lib/*/libpython*",
                    "/usr/lib/libpython*", "/usr/local/lib/libpython*", "/lib/*/libpython*"):
        files.update(glob.glob(pattern))
    libdir = sysconfig.get_config_var("LIBDIR")
    if libdir:
        files.update(glob.glob(os.path.join(libdir, "libpython*")))
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    if os.path.isdir(pyenv):
        dirs.add(pyenv)
    for prefix in {sys.base_prefix, sys.prefix}:
        if os.path.realpath(prefix) not in ("/", "/usr", "/usr/local"):
            dirs.add(prefix)
    files.add(sys.executable)
    dirs = {os.path.realpath(d) for d in dirs if os.path.isdir(d)}
    files = {os.path.realpath(f) for f in files if os.path.isfile(f)}
    files = {f for f in files if not any(f.startswith(d + os.sep) for d in dirs)}
    return sorted(dirs), sorted(files)


def sandbox_unavailable():
    """Why the sandbox cannot be made here, or None."""
    if not shutil.which("bwrap"):
        return "bubblewrap (bwrap) is not installed; scripts/setup.sh installs it"
    probe = subprocess.run(["bwrap", "--dev-bind", "/", "/", "true"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True)
    if probe.returncode != 0:
        return "this machine does not permit namespaces for bwrap: " + probe.stderr.strip()
    return None


# What a bare glibc system has in its library directories: glibc's own
# libraries, GCC's run-time support and C++ library. Written out here, apart
# from the packager's own list, so that a library the packager wrongly
# leaves to the system is missing in the sandbox.
BARE_SYSTEM = ("libc.so*", "libm.so*", "libmvec.so*", "libpthread.so*", "libdl.so*", "librt.so*", "libutil.so*",
               "libresolv.so*", "libanl.so*", "libnss_*", "ld-linux*", "libgcc_s.so*", "libstdc++.so*")


def library_dirs():
    """The system's library directories (each once, by its real path): those
    that the bare sandbox replaces."""
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    candidates = ["/lib64", "/usr/lib64"]
    if multiarch:
        candidates = ["/lib/" + multiarch, "/usr/lib/" + multiarch] + candidates
    found = []
    for d in candidates:
        if os.path.isdir(d) and os.path.realpath(d) not in found:
            found.append(os.path.realpath(d))
    return found


def _bare_mounts():
    """bwrap arguments that replace each library directory by one that holds
    only BARE_SYSTEM's files and symbolic links."""
    arguments = []
    for d in library_dirs():
        arguments += ["--tmpfs", d]
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            if not any(fnmatch.fnmatchcase(name, pattern) for pattern in BARE_SYSTEM):
                continue
            if os.path.islink(path):
                arguments += ["--symlink", os.readlink(path), path]
            elif os.path.isfile(path):
                arguments += ["--ro-bind", path, path]
    return arguments


def sandboxed(argv, info_fd=None, bare=False, hide=()):
    """argv run in a mount namespace where every Python installation is
    hidden, and the directories `hide` (a virtual environment) too; with
    `bare`, the system's library directories hold only what every glibc
    system has (BARE_SYSTEM)."""
    dirs, files = _python_places()
    dirs = dirs + [os.path.realpath(d) for d in hide]
    command = ["bwrap", "--dev-bind", "/", "/", "--die-with-parent"]
    replaced = tuple(d + os.sep for d in library_dirs()) if bare else ()
    if bare:
        # The data that libraries keep under /usr/share (Tcl's script
        # library, databases) is the system's too: a bare system has none.
        command += _bare_mounts() + ["--tmpfs", "/usr/share"]
    for d in dirs:
        if not d.startswith(replaced):
            command += ["--tmpfs", d]
    for f in files:
        if not f.startswith(replaced):
            command += ["--ro-bind", "/dev/null", f]
    if info_fd is not None:
        command += ["--info-fd", str(info_fd)]
    return command + ["--"] + list(argv)


def run_sandboxed_with_maps(argv, input, cwd=None):
    """Runs argv in the sandbox with `input` on its standard input, held back
    until the application has started, and returns its CompletedProcess and
    the files its process had mapped while it waited for input."""
    read_end, write_end = os.pipe()
    try:
        child = subprocess.Popen(sandboxed(argv, info_fd=write_end), cwd=cwd, env=ENV, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(write_end,))
    finally:
        os.close(write_end)
    try:
        with os.fdopen(read_end, "rb") as info:
            pid = json.loads(info.read().decode())["child-pid"]
        # The child is bwrap's until it has exec'd the application.
        target = os.path.realpath(argv[0])
        deadline = time.monotonic() + 30
        maps = ""
        # Right after the exec only the loader is mapped: wait for it to have
        # mapped the interpreter (whichever one), while stdin holds the
        # application back.
        while time.monotonic() < deadline and child.poll() is None:
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == target:
                    with open("/proc/%d/maps" % pid) as f:
                        maps = f.read()
                    if "libpython" in maps:
                        break
            except OSError:
                pass
            time.sleep(0.01)
        out, err = child.communicate(input.encode(), timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    mapped = {line.split(None, 5)[5] for line in maps.splitlines() if len(line.split(None, 5)) == 6}
    return subprocess.CompletedProcess(argv, child.returncode, out.decode(), err.decode()), mapped


# The cache of pinned wheels that scripts/fetch-wheels.sh fills.
WHEEL_CACHE = os.environ.get("PYLAUNCHER_WHEEL_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "pylauncher-wheels")
VERSION = "%d.%d" % sys.version_info[:2]


class PinnedEnvironment:
    """A virtual environment that a suite's rows share, installed by pip
    from the pinned wheels of a lock file alone: made once per run."""
    root = venv = work = None
    why_not = None

    @classmethod
    def unfetched(cls, lock, stamp, missing):
        """Why the wheels of `lock` cannot be installed (`missing`, where it
        is not there), or None; `stamp` is fetch-wheels.sh's file in the
        cache, which holds the hash of the lock it fetched."""
        if not os.path.isfile(lock):
            return missing
        with open(lock, "rb") as f:
            wanted = hashlib.sha256(f.read()).hexdigest()
        try:
            with open(os.path.join(WHEEL_CACHE, stamp)) as f:
                fetched = f.read().strip()
        except OSError:
            fetched = None
        if fetched != wanted:
            return ("the wheels of %s are not all in %s: run scripts/fetch-wheels.sh"
                    % (os.path.relpath(lock, SOURCE_DIR), WHEEL_CACHE))
        return None

    @classmethod
    def call(cls, command, timeout=1800):
        result = subprocess.run(command, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True, timeout=timeout)
        if result.returncode != 0:
            raise AssertionError("%s failed:\n%s" % (" ".join(command), result.stdout))

    @classmethod
    def python(cls):
        return os.path.join(cls.venv, "bin", "python")

    @classmethod
    def site_packages(cls):
        return os.path.join(cls.venv, "lib", "python" + VERSION, "site-packages")

    @classmethod
    def remove(cls):
        if cls.root:
            shutil.rmtree(cls.root, True)
            cls.root = None
