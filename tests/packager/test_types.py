"""The packager's static types: mypy, with the project's mypy.ini, finds no
error in the modules it lists, and does check each of them strictly, as
Python 3.8 reads them: a wrong type or an untyped function added to any of
them fails the check. Skipped where no mypy is installed (Debian's package
`mypy`, which scripts/setup.sh installs)."""

import configparser
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import SOURCE_DIR

CONFIG = os.path.join(SOURCE_DIR, "mypy.ini")


def mypy_command():
    """How to run mypy here: under this interpreter where it has it, else
    the installed command (Debian's runs under the system's interpreter,
    whatever interpreter runs the tests); None where there is none."""
    if importlib.util.find_spec("mypy") is not None:
        return [sys.executable, "-m", "mypy"]
    found = shutil.which("mypy")
    return [found] if found else None


def listed_files():
    """The files that mypy.ini's [mypy] section lists, relative to the source tree."""
    parser = configparser.ConfigParser()
    parser.read(CONFIG)
    return [name.strip() for name in parser["mypy"]["files"].replace("\n", ",").split(",") if name.strip()]


def run_mypy(command, tree):
    """mypy's run over the source tree `tree` with its mypy.ini, its cache
    kept nowhere (the tree is not written to)."""
    env = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "MYPY"))}
    return subprocess.run(command + ["--config-file", os.path.join(tree, "mypy.ini"), "--cache-dir", os.devnull,
                                     "--no-error-summary", "--show-error-codes"],
                          cwd=tree, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=600)


# What is appended to every listed module, each with the error code that
# strict checking gives it: a value of the wrong type, and a function with
# no annotations, which only the strict flags refuse.
INJECTED = [("def _wrong_type() -> int:\n    return 'text'\n", "return-value"),
            ("def _untyped(value):\n    return value\n", "no-untyped-def")]


@unittest.skipIf(mypy_command() is None, "mypy is not installed (Debian's package mypy)")
class StaticTypes(unittest.TestCase):
    def test_the_listed_modules_pass(self):
        result = run_mypy(mypy_command(), SOURCE_DIR)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.strip(), "", result.stdout)

    def test_an_error_in_any_listed_module_fails_the_check(self):
        files = listed_files()
        self.assertIn("packager/core.py", files)
        self.assertIn("packager/plan.py", files)
        work = tempfile.mkdtemp(prefix="packager-types-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        tree = os.path.join(work, "tree")
        shutil.copytree(os.path.join(SOURCE_DIR, "packager"), os.path.join(tree, "packager"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(CONFIG, os.path.join(tree, "mypy.ini"))
        expected = set()
        for name in files:
            path = os.path.join(tree, *name.split("/"))
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            text = "\n".join(lines) + "\n"
            for code, error in INJECTED:
                # The line that mypy reports: each function's first.
                line = len(lines) + 3
                text += "\n\n" + code
                lines += ["", ""] + code.splitlines()
                expected.add((name, line if error == "no-untyped-def" else line + 1, error))
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        result = run_mypy(mypy_command(), tree)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        reported = set()
        for report in result.stdout.splitlines():
            parts = report.split(":")
            if len(parts) >= 4 and parts[2].strip() == "error" and report.endswith("]"):
                reported.add((parts[0], int(parts[1]), report.rpartition("[")[2][:-1]))
        self.assertEqual(expected - reported, set(), result.stdout)


if __name__ == "__main__":
    unittest.main()
