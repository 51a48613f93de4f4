"""The toolkit as pip installs it (pyproject.toml: scikit-build-core drives
the project's CMake). `python -m pip install` of the checkout into a fresh
virtual environment of the system's interpreter and of the oldest and the
newest that scripts/pythons.sh finds, each built once and then checked in
every way: the wheel is tagged for that interpreter, its launchers link the
interpreter as the interpreter's own executable does; the installed command
(`pylauncher-package`, `python -m pylauncher`) packages from the
environment it is installed in, an activated one and a named one, into a
folder and a single file that run in the bare sandbox; `pip uninstall`
leaves the environment as it was. The same from an sdist, through `pip
wheel`. A build without a compiler or the interpreter's headers says so in
one line, and `cmake --install` works after the one target docs/install.md
names.

pip fetches the build backend from the package index; where it cannot, the
suite is skipped and says why."""

import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

from support import ENV, FIXTURES, SOURCE_DIR, run, sandbox_unavailable, sandboxed

sys.path.insert(0, SOURCE_DIR)
from packager.libraries import elf, collection  # noqa: E402
from packager.output import launcher

PYTHONS = os.path.join(SOURCE_DIR, "scripts", "pythons.sh")
PYTHON_LINK = os.path.join(SOURCE_DIR, "cmake", "python_link.py")
APP = os.path.join(FIXTURES, "install", "install_app.py")
with open(os.path.join(SOURCE_DIR, "packager", "VERSION")) as _f:
    VERSION = _f.read().strip()
with open(os.path.join(SOURCE_DIR, "pyproject.toml")) as _f:
    # The build backend as pyproject.toml requires it.
    BACKEND = re.search(r'^requires = \["([^"]+)"\]', _f.read(), re.M).group(1)

# What pip needs of the user's environment to reach the package index as the
# user's own pip does; the build is held to two jobs, as on a small machine.
PASSED = ("HOME", "XDG_CACHE_HOME", "PYENV_ROOT", "SSL_CERT_FILE", "SSL_CERT_DIR")
PROXIES = ("http_proxy", "https_proxy", "no_proxy", "all_proxy")


def tool_env(**extra):
    env = dict(ENV, CMAKE_BUILD_PARALLEL_LEVEL="2")
    for key, value in os.environ.items():
        if key in PASSED or key.startswith("PIP_") or key.lower() in PROXIES:
            env[key] = value
    env.update(extra)
    return env


def call(command, env=None, cwd=None, timeout=1200):
    """command's CompletedProcess, standard error within its output."""
    return subprocess.run(command, env=env or tool_env(), cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=timeout)


def lines_of(output):
    return [line.strip() for line in output.splitlines()]


class Interpreter:
    """One interpreter the suite installs into, and what it says of itself:
    its version, its wheels' tag, and how CMake links the launcher to it
    (cmake/python_link.py, the build's own rule)."""

    PROBE = ("import sys, sysconfig; print('%d.%d' % sys.version_info[:2]); print('%d.%d.%d' % sys.version_info[:3]); "
             "print(sysconfig.get_platform().replace('-', '_').replace('.', '_'))")

    def __init__(self, python):
        self.python = python
        out = subprocess.run([python, "-I", "-c", self.PROBE], stdout=subprocess.PIPE, universal_newlines=True,
                             check=True).stdout.split("\n")
        self.version, self.full_version, platform = out[:3]
        digits = self.version.replace(".", "")
        self.tag = "cp%s-cp%s-%s" % (digits, digits, platform)
        link = subprocess.run([python, "-I", PYTHON_LINK], stdout=subprocess.PIPE,
                              universal_newlines=True, check=True).stdout.split("\n")
        # The build links the static library wherever there is one.
        self.static_library = bool(link[0])
        self.links_statically = self.static_library

    def order(self):
        return tuple(int(part) for part in self.full_version.split("."))


def chosen_interpreters():
    """The system's interpreter (the first that scripts/pythons.sh names,
    Debian's), then the oldest and the newest it names: each once."""
    listed = subprocess.run(["bash", PYTHONS], env=tool_env(), stdout=subprocess.PIPE, universal_newlines=True)
    found = [Interpreter(path) for path in listed.stdout.split()]
    if not found:
        return []
    chosen = []
    for interpreter in (found[0], min(found, key=Interpreter.order), max(found, key=Interpreter.order)):
        if interpreter not in chosen:
            chosen.append(interpreter)
    return chosen


def make_venv(test, interpreter, path, pip=True):
    made = call([interpreter.python, "-m", "venv"] + ([] if pip else ["--without-pip"]) + [path])
    test.assertEqual(made.returncode, 0, made.stdout)
    return path


def venv_python(venv):
    return os.path.join(venv, "bin", "python")


def site_packages(venv):
    found = [os.path.join(parent, name) for parent, names, _ in os.walk(os.path.join(venv, "lib"))
             for name in names if name == "site-packages"]
    assert len(found) == 1, found
    return found[0]


def files_of(venv):
    """Every file and directory below the environment, relative to it, less
    the compiled modules that pip's own runs leave in its package."""
    found = set()
    for parent, dirs, names in os.walk(venv):
        relative = os.path.relpath(parent, venv)
        parts = relative.split(os.sep)
        if "__pycache__" in parts and "pip" in parts[:parts.index("__pycache__")]:
            continue
        found.update(os.path.normpath(os.path.join(relative, name)) for name in dirs + names)
    return found


class PipInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="packager-install-")
        try:
            cls.prepare()
        except BaseException:
            # tearDownClass runs only after a setUpClass that returned.
            shutil.rmtree(cls.work, True)
            raise

    @classmethod
    def prepare(cls):
        cls.pythons = chosen_interpreters()
        if not cls.pythons:
            raise unittest.SkipTest("scripts/pythons.sh finds no interpreter to install into")
        cls.system = cls.pythons[0]
        # An environment for pip's own runs that install nothing into it:
        # whether the backend can be fetched, and builds that must fail.
        cls.tools = os.path.join(cls.work, "tools")
        made = call([cls.system.python, "-m", "venv", cls.tools])
        if made.returncode != 0:
            raise AssertionError("cannot make a virtual environment with pip:\n" + made.stdout)
        fetched = call([venv_python(cls.tools), "-m", "pip", "download", "--no-deps", "--dest",
                        os.path.join(cls.work, "backend"), BACKEND], timeout=300)
        if fetched.returncode != 0:
            last = lines_of(fetched.stdout)[-1] if fetched.stdout.strip() else "status %d" % fetched.returncode
            raise unittest.SkipTest("the build backend %s cannot be fetched: %s" % (BACKEND, last))
        cls.sandbox = sandbox_unavailable()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def venv(self, interpreter, name, pip=True):
        return make_venv(self, interpreter, os.path.join(self.work, name), pip)

    # ------------------------------------------------------------ the checks

    def installed(self, interpreter, venv):
        """The wheel's tag, and the launchers beside the packager: for this
        version, linked as the interpreter's own executable is, the single
        file's with only what every system has."""
        site = site_packages(venv)
        with open(os.path.join(site, "pylauncher-%s.dist-info" % VERSION, "WHEEL")) as f:
            wheel = f.read()
        self.assertIn("Tag: %s\n" % interpreter.tag, wheel)
        self.assertIn("Root-Is-Purelib: false\n", wheel)
        home = os.path.join(site, "pylauncher")
        expected = ["launcher-" + interpreter.version] + (
            ["launcher-onefile-" + interpreter.version] if interpreter.static_library else [])
        self.assertEqual(sorted(name for name in os.listdir(home) if name.startswith("launcher")), sorted(expected))
        for name in expected:
            info = elf.read_dynamic(os.path.join(home, name))
            self.assertEqual(launcher.note_text(info, launcher.NOTE_PYTHON), interpreter.version, name)
            self.assertEqual(launcher.launcher_version(info), VERSION, name)
            loads = [needed for needed in info.needed if needed.startswith("libpython")]
            if "onefile" in name:
                self.assertEqual([needed for needed in info.needed if collection.system_entry(needed) is None], [],
                                 name)
            else:
                self.assertEqual(bool(loads), not interpreter.links_statically, (name, info.needed))
                self.assertEqual(info.search_path(), ["$ORIGIN"], name)

    def packages_and_runs(self, interpreter, venv):
        """The installed command packages from the environment it is
        installed in, an activated one and a named one (whose own module
        ships), folder and single file; each result runs in the bare
        sandbox."""
        shutil.copy(os.path.join(FIXTURES, "environment", "venvonly.py"), site_packages(venv))
        other = self.venv(interpreter, os.path.basename(venv) + "-other", pip=False)
        with open(os.path.join(site_packages(other), "venvonly.py"), "w") as f:
            f.write('WORD = "other"\n')
        out = os.path.join(self.work, "out", os.path.basename(venv))
        path = ENV["PATH"]
        command, module = os.path.join(venv, "bin", "pylauncher-package"), [venv_python(venv), "-m", "pylauncher"]
        def activated(env):
            return {"PATH": os.path.join(env, "bin") + ":" + path, "VIRTUAL_ENV": env}
        # name, command, its options, environment, the module's word
        cases = [
            ("installed in", [command], [], {"PATH": path}, "venv"),
            ("its own activated, python -m", module, ["--onefile"], activated(venv), "venv"),
            ("another activated", [command], ["--onefile"], activated(other), "other"),
            ("another named", [command], ["--python", venv_python(other)], {"PATH": path}, "other"),
        ]
        try:
            for name, argv, options, env, word in cases:
                if "--onefile" in options and not interpreter.static_library:
                    continue
                with self.subTest(name):
                    output = os.path.join(out, name.replace(" ", "-").replace(",", ""))
                    made = run(argv + options + ["-q", APP, "-o", output], cwd=self.work, env=env)
                    self.assertEqual((made.returncode, made.stdout, made.stderr), (0, "", ""))
                    program = output if "--onefile" in options else os.path.join(output, "install_app")
                    if self.sandbox:
                        self.skipTest("no sandbox: " + self.sandbox)
                    ran = run(sandboxed([program, "a b"], bare=True, hide=[venv, other]))
                    self.assertEqual((ran.returncode, ran.stdout, ran.stderr),
                                     (0, 'Python %s from the environment: %s ["a b"]\n' % (interpreter.version, word),
                                      ""))
        finally:
            os.remove(os.path.join(site_packages(venv), "venvonly.py"))

    def uninstalls(self, venv, before):
        removed = call([venv_python(venv), "-m", "pip", "uninstall", "-y", "pylauncher"])
        self.assertEqual(removed.returncode, 0, removed.stdout)
        after = files_of(venv)
        self.assertEqual((sorted(after - before), sorted(before - after)), ([], []),
                         "left behind, and removed, by install and uninstall")

    def install_and_check(self, interpreter, venv, install):
        """`install` (pip's arguments) into the fresh environment, every check
        on what it installed, and the uninstall."""
        before = files_of(venv)
        installed = call([venv_python(venv), "-m", "pip", "install"] + install)
        self.assertEqual(installed.returncode, 0, installed.stdout)
        self.assertIn("Successfully installed pylauncher-%s" % VERSION, installed.stdout)
        for name, check in (("installed", lambda: self.installed(interpreter, venv)),
                            ("packages", lambda: self.packages_and_runs(interpreter, venv)),
                            ("uninstalled", lambda: self.uninstalls(venv, before))):
            with self.subTest(name):
                check()

    # ------------------------------------------------------------- the tests

    def test_install_of_the_checkout(self):
        for interpreter in self.pythons:
            with self.subTest(python=interpreter.version):
                venv = self.venv(interpreter, "checkout-%s" % interpreter.version)
                self.install_and_check(interpreter, venv, [SOURCE_DIR])

    def test_wheel_of_the_sdist(self):
        frontend = call([venv_python(self.tools), "-m", "pip", "install", "build"], timeout=300)
        if frontend.returncode != 0:
            self.skipTest("the build frontend cannot be fetched: " + lines_of(frontend.stdout)[-1])
        dist = os.path.join(self.work, "sdist")
        made = call([venv_python(self.tools), "-m", "build", "--sdist", "--outdir", dist, SOURCE_DIR])
        self.assertEqual(made.returncode, 0, made.stdout)
        sdist = os.path.join(dist, "pylauncher-%s.tar.gz" % VERSION)
        with tarfile.open(sdist) as archive:
            names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
        # What the build needs, and not the tests.
        for needed in ("CMakeLists.txt", "pyproject.toml", "cmake/python_link.py", "launcher/main.cpp",
                       "packager/VERSION", "pylauncher/__main__.py", "scripts/pylauncher-package.in"):
            self.assertIn(needed, names)
        self.assertEqual([name for name in names if name.startswith("tests/")], [])
        wheels = os.path.join(self.work, "wheels")
        venv = self.venv(self.system, "sdist-%s" % self.system.version)
        built = call([venv_python(venv), "-m", "pip", "wheel", "--no-deps", "--wheel-dir", wheels, sdist])
        self.assertEqual(built.returncode, 0, built.stdout)
        self.assertEqual(os.listdir(wheels), ["pylauncher-%s-%s.whl" % (VERSION, self.system.tag)])
        self.install_and_check(self.system, venv, [os.path.join(wheels, os.listdir(wheels)[0])])

    def test_build_without_compiler_or_headers_says_so_in_one_line(self):
        interpreter = self.system
        missing = os.path.join(self.work, "missing")
        # name, command, environment, the line
        cases = [
            ("pip, no compiler", [venv_python(self.tools), "-m", "pip", "wheel", "--no-deps", "--wheel-dir",
                                  os.path.join(self.work, "none"), SOURCE_DIR],
             tool_env(CXX=os.path.join(missing, "c++")),
             "No C++ compiler found: install g++ (Debian: apt-get install g++), or name the compiler in the CXX "
             "environment variable"),
            # Where the interpreter's headers are not installed, the include
            # directory it names (which pip's build passes on) is not there.
            ("no headers", ["cmake", "-S", SOURCE_DIR, "-B", os.path.join(self.work, "headless"),
                            "-DPython3_EXECUTABLE=" + interpreter.python, "-DPython3_INCLUDE_DIR=" + missing],
             tool_env(),
             "Python %s (%s) has no headers and library to embed: install its development files (Debian: "
             "apt-get install libpython%s-dev)" % (interpreter.full_version, interpreter.python, interpreter.version)),
        ]
        for name, command, env, line in cases:
            with self.subTest(name):
                result = call(command, env=env)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(line, lines_of(result.stdout), result.stdout)

    def test_cmake_install_after_the_documented_target(self):
        # docs/install.md's lines: the folder's launcher target, then the install
        # of everything it names, the single file's launcher too.
        build, prefix = os.path.join(self.work, "cmake-build"), os.path.join(self.work, "prefix")
        interpreter = Interpreter(sys.executable)
        for command in (["cmake", "-S", SOURCE_DIR, "-B", build, "-DPython3_EXECUTABLE=" + sys.executable,
                         "-DBUILD_TESTING=OFF"],
                        ["cmake", "--build", build, "--target", "launcher_packaged"],
                        ["cmake", "--install", build, "--prefix", prefix]):
            result = call(command)
            self.assertEqual(result.returncode, 0, result.stdout)
        homes = [parent for parent, _, names in os.walk(prefix) if "launcher-" + interpreter.version in names]
        self.assertEqual(len(homes), 1, homes)
        found = {name for name in os.listdir(homes[0]) if name.startswith("launcher")}
        self.assertIn("packager", os.listdir(homes[0]))
        expected = {"launcher", "launcher-" + interpreter.version}
        if interpreter.static_library:
            expected |= {"launcher-onefile", "launcher-onefile-" + interpreter.version}
        self.assertEqual(found, expected)


if __name__ == "__main__":
    unittest.main()
