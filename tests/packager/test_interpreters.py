"""packager.environment.selection in-process (an interpreter's version, the active
virtual environment, the launcher for a version among several, which
interpreter the installed command runs under), and the installed
pylauncher-package packaging from a virtual environment: activated, and
named with --python."""

import os
import shutil
import sys
import unittest

from support import FIXTURES, LAUNCHER, PackagerTest, run, temp_dir

from test_cli import bare_venv, install_toolkit

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from packager.environment import selection  # noqa: E402
from packager.output import launcher  # noqa: E402

VERSION = tuple(sys.version_info[:2])
OTHER = (VERSION[0], VERSION[1] + 1)
INPUTS = os.path.join(FIXTURES, "environment")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def fake_venv(root, cfg):
    """A directory shaped as a virtual environment: pyvenv.cfg and bin/python."""
    write(os.path.join(root, "pyvenv.cfg"), cfg)
    write(os.path.join(root, "bin", "python"), "", 0o755)
    return root


class Interpreters(unittest.TestCase):
    def test_version_and_executable_of_an_interpreter(self):
        self.assertEqual(selection.interpreter_version(sys.executable), VERSION)
        self.assertEqual(selection.probe(sys.executable)[1], sys.executable)

    def test_what_was_searched(self):
        # executable, prefix, base prefix, the description
        cases = [
            ("/venv/bin/python", "/venv", "/usr", "Python 3.11 (/venv/bin/python), in the virtual environment /venv"),
            ("/usr/bin/python3", "/usr", "/usr", "Python 3.11 (/usr/bin/python3), with no virtual environment"),
        ]
        for executable, prefix, base, expected in cases:
            with self.subTest(executable):
                self.assertEqual(selection.searched(executable, prefix, base, (3, 11)), expected)
        self.assertIn(sys.executable, selection.searched())

    def test_what_is_no_interpreter_is_one_clear_error(self):
        work = temp_dir(self)
        for python in ("/bin/false", os.path.join(work, "no-such-python")):
            with self.subTest(python):
                with self.assertRaises(selection.SelectionError) as caught:
                    selection.interpreter_version(python)
                self.assertIn(python, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))

    def test_active_environment(self):
        work = temp_dir(self)
        venv = fake_venv(os.path.join(work, "venv"), "home = /opt/py/bin\nversion = 3.11.2\n")
        uv = fake_venv(os.path.join(work, "uv"), "home = /opt/py/bin\nversion_info = 3.12.1.final.0\n")
        # environ, (python, home, version) or None
        cases = [
            ({}, None),
            ({"VIRTUAL_ENV": ""}, None),
            ({"VIRTUAL_ENV": venv}, (os.path.join(venv, "bin", "python"), "/opt/py/bin", (3, 11))),
            ({"VIRTUAL_ENV": uv}, (os.path.join(uv, "bin", "python"), "/opt/py/bin", (3, 12))),
        ]
        for environ, expected in cases:
            with self.subTest(environ):
                found = selection.active_environment(environ)
                self.assertEqual(found and (found.python, found.home, found.version), expected)
        with self.assertRaises(selection.SelectionError) as caught:
            selection.active_environment({"VIRTUAL_ENV": work})
        self.assertIn("%s, which holds no pyvenv.cfg" % work, str(caught.exception))

    def test_launcher_for_the_version(self):
        work = temp_dir(self)
        named, nested, plain = (os.path.join(work, d) for d in ("named", "nested", "plain"))
        tag = "%d.%d" % VERSION
        write(os.path.join(named, "launcher-" + tag), "", 0o755)
        write(os.path.join(nested, tag, "launcher"), "", 0o755)
        os.makedirs(plain)
        shutil.copy(LAUNCHER, os.path.join(plain, "launcher"))  # links this version's libpython
        # places, the launcher chosen
        cases = [
            ([named, nested], os.path.join(named, "launcher-" + tag)),
            ([nested, named], os.path.join(nested, tag, "launcher")),
            ([os.path.join(work, "none"), plain], os.path.join(plain, "launcher")),
        ]
        for places, expected in cases:
            with self.subTest(places):
                self.assertEqual(launcher.find_launcher(VERSION, places), expected)
        with self.assertRaises(launcher.LauncherError) as caught:
            launcher.find_launcher(OTHER, [named, nested, plain])
        message = str(caught.exception)
        self.assertNotIn("\n", message)
        other = "%d.%d" % OTHER
        for part in ("Python " + other, "launcher-" + other, os.path.join(other, "launcher"), named, nested, plain):
            self.assertIn(part, message)

    def test_which_interpreter_packages(self):
        work = temp_dir(self)
        venv = fake_venv(os.path.join(work, "venv"), "version = 3.11.2\n")
        venv_python = os.path.join(venv, "bin", "python")
        current = sys.executable
        # argv, environ, (python, args, named)
        cases = [
            (["app.py"], {}, (None, ["app.py"], False)),
            (["--python", "/x/python", "app.py"], {}, ("/x/python", ["app.py"], True)),
            (["app.py", "--python=/x/python"], {"VIRTUAL_ENV": venv}, ("/x/python", ["app.py"], True)),
            (["app.py"], {"VIRTUAL_ENV": venv}, (venv_python, ["app.py"], False)),
            (["--python", current, "app.py"], {"VIRTUAL_ENV": venv}, (None, ["app.py"], True)),
            (["app.py", "--", "--python", "x"], {}, (None, ["app.py", "--", "--python", "x"], False)),
        ]
        for argv, environ, expected in cases:
            with self.subTest(argv=argv, environ=environ):
                choice = selection.choose_python(argv, environ, current=current)
                self.assertEqual((choice.python, choice.args, choice.named), expected)
        with self.assertRaises(selection.SelectionError):
            selection.choose_python(["app.py", "--python"], {}, current=current)


class RunAgain(unittest.TestCase):
    def test_the_run_again_knows_itself(self):
        code = "import sys; sys.path.insert(0, %r); from packager.environment import selection; print(selection.is_rerun())" \
            % os.path.dirname(os.path.dirname(os.path.dirname(selection.__file__)))
        python = sys.executable
        # the command, whether it is the installed command's run again
        cases = [
            # As the installed command starts itself: "-c" stands for its file.
            (selection.rerun_command(python, "-c", [code]), True),
            # With site: the user's own start.
            ([python, "-I", "-X", selection.RERUN_OPTION, "-c", code], False),
            ([python, "-I", "-S", "-c", code], False),
            ([python, "-I", "-S", "-X", "pylauncher-site=other", "-c", code], False),
        ]
        for command, expected in cases:
            with self.subTest(command[1:-1]):
                result = run(command)
                self.assertEqual((result.returncode, result.stdout), (0, "%s\n" % expected), result.stderr)


class InstalledCommand(PackagerTest):
    """The installed command packages with a virtual environment's python:
    the environment's own modules ship, which the toolkit's interpreter
    does not see."""

    def test_packages_from_a_virtual_environment(self):
        work = temp_dir(self)
        command = install_toolkit(self, work)
        venv, _, site = bare_venv(self, work)
        shutil.copy(os.path.join(INPUTS, "venvonly.py"), site)
        shutil.copy(os.path.join(INPUTS, "venv_tool.py"), work)
        path = "/usr/bin:/bin"
        # name, arguments, environment
        cases = [
            ("activated", [], {"PATH": os.path.join(venv, "bin") + ":" + path, "VIRTUAL_ENV": venv}),
            ("--python", ["--python", os.path.join(venv, "bin", "python")], {"PATH": path}),
        ]
        for name, extra, env in cases:
            with self.subTest(name):
                output = os.path.join(work, "dist", name)
                result = run([command] + extra + ["-q", "venv_tool.py", "-o", output], cwd=work, env=env)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                ran = run([os.path.join(output, "venv_tool")])
                self.assertEqual((ran.returncode, ran.stdout), (0, "from the environment: venv\n"), ran.stderr)
        # The toolkit's own interpreter does not see the environment's module.
        result = run([command, "-q", "venv_tool.py", "-o", os.path.join(work, "dist", "plain")], cwd=work,
                     env={"PATH": path})
        self.assertIn("module not found: venvonly", result.stderr)
        # Launchers side by side: the plain one belongs to another version (a
        # later install), launcher-3.X is this one's.
        libdir = [parent for parent, _, names in os.walk(os.path.join(work, "prefix")) if "launcher-%d.%d" % VERSION in names]
        self.assertEqual(len(libdir), 1, "cmake --install installs launcher-%d.%d once" % VERSION)
        write(os.path.join(libdir[0], "launcher"), "another version's launcher\n", 0o755)
        output = os.path.join(work, "dist", "side-by-side")
        result = run([command, "--python", os.path.join(venv, "bin", "python"), "-q", "venv_tool.py", "-o", output],
                     cwd=work, env={"PATH": path})
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(run([os.path.join(output, "venv_tool")]).stdout, "from the environment: venv\n")
        os.remove(os.path.join(libdir[0], "launcher-%d.%d" % VERSION))
        result = run([command, "--python", os.path.join(venv, "bin", "python"), "venv_tool.py"], cwd=work,
                     env={"PATH": path})
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertIn("no launcher for Python %d.%d: looked for launcher-%d.%d" % (VERSION + VERSION), result.stderr)
        # A --python that is no interpreter: one line, status 2.
        result = run([command, "--python", "/bin/false", "venv_tool.py"], cwd=work, env={"PATH": path})
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertIn("/bin/false does not answer as a Python interpreter", result.stderr)


if __name__ == "__main__":
    unittest.main()
