"""The packager as a command-line tool: its version, short options, quiet and
verbose output, argument files, the [tool.pylauncher] table of a
pyproject.toml, the launcher it finds by itself once installed, the run path
of the launcher it ships, and the __startup__ templates on their own."""

import os
import shutil
import subprocess
import sys
import unittest

from support import (BUILD_LAUNCHER, ENV, LAUNCHER, PACKAGER, SOURCE_DIR, PackagerTest, launcher_links_libpython,
                     package, run, temp_dir)

sys.path.insert(0, SOURCE_DIR)
from packager import config, summary, templates  # noqa: E402
from packager.libraries import elf

BUILD_DIR = os.environ.get("PACKAGER_BUILD_DIR", "")
PROJECT_VERSION = os.environ.get("PACKAGER_PROJECT_VERSION", "")
APP = "import sys, json\nprint('packaged', json.dumps(sys.argv[1:]))\n"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


class CommandLine(PackagerTest):
    def test_version_is_the_projects(self):
        if not PROJECT_VERSION:
            self.fail("PACKAGER_PROJECT_VERSION is not set; run these tests through CTest")
        for command in ([sys.executable, PACKAGER, "--version"], [sys.executable, "-m", "packager", "--version"]):
            with self.subTest(command[1]):
                result = run(command, cwd=SOURCE_DIR)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout.split()[-1], PROJECT_VERSION)

    def test_short_options_quiet_and_argument_files(self):
        work = temp_dir(self)
        script = write(os.path.join(work, "tool.py"), APP)
        args_file = write(os.path.join(work, "args.txt"), "-n\nrenamed\n-o\n%s\n%s\n"
                          % (os.path.join(work, "out"), script))
        # name, arguments, the launcher's path in the output
        cases = [
            ("-o and -n", ["-n", "short", "-o", os.path.join(work, "short"), script], "short/short"),
            ("an argument file", ["@" + args_file], "out/renamed"),
        ]
        for name, args, launcher in cases:
            with self.subTest(name):
                result = self.package_ok("-q", *args)
                self.assertEqual((result.stdout, result.stderr), ("", ""))
                ran = run([os.path.join(work, launcher), "a b"])
                self.assertEqual((ran.returncode, ran.stdout), (0, 'packaged ["a b"]\n'))
        normal = self.package_ok("-o", os.path.join(work, "loud"), script)
        self.assertIn("Packaged tool into", normal.stdout)

    def test_verbose_tells_why_each_module_is_shipped(self):
        work = temp_dir(self)
        script = write(os.path.join(work, "tool.py"), "import toolhelper\n" + APP)
        write(os.path.join(work, "toolhelper.py"), "from toolparts import part\n")
        write(os.path.join(work, "toolparts", "__init__.py"), "")
        write(os.path.join(work, "toolparts", "part.py"), "")
        result = self.package_ok("-v", "-o", os.path.join(work, "out"), "--include", "email", script)
        reasons = dict(line.strip().split(": ", 1) for line in result.stdout.splitlines()
                       if line.startswith("    "))
        self.assertEqual(reasons["toolhelper"], "imported by __main__")
        self.assertEqual(reasons["toolparts.part"], "imported by toolhelper")
        self.assertEqual(reasons["email.mime.text"], "--include email")
        self.assertEqual(reasons["encodings.cp1252"], "the interpreter looks codecs up in encodings")
        self.assertIn("the interpreter imports it to start", reasons.values())
        shipped = sum(1 for _ in os.walk(os.path.join(work, "out", "lib")))
        self.assertGreater(len(reasons), shipped)  # every module, not only the packages

    def test_the_doctest_note_is_about_this_application(self):
        work = temp_dir(self)
        # name, source, whether the summary mentions doctest
        # Every application ships the start-up modules, some of which reach
        # doctest from a self-test function; difflib is one that only an
        # application brings.
        cases = [("hello", "print('hello')\n", False), ("difflib", "import difflib\n", True)]
        for name, source, mentioned in cases:
            with self.subTest(name):
                script = write(os.path.join(work, "app_%s.py" % name), source)
                result = self.package_ok("-o", os.path.join(work, name), script)
                self.assertEqual("doctest" in result.stdout, mentioned, result.stdout)
                if mentioned:
                    self.assertIn("not followed:      doctest, reached only from inside functions of difflib",
                                  result.stdout)


class Cache(unittest.TestCase):
    def test_info_and_clear_touch_only_the_packagers_own_files(self):
        home = temp_dir(self)
        env = dict(ENV, XDG_CACHE_HOME=home)
        work = temp_dir(self)
        write(os.path.join(work, "app.py"), APP)
        # A real run fills the cache; someone else's files sit beside it.
        made = run([sys.executable, PACKAGER, "--launcher", LAUNCHER, "-o", os.path.join(work, "out"),
                    os.path.join(work, "app.py")], env=env)
        self.assertEqual(made.returncode, 0, made.stderr)
        directory = os.path.join(home, "pylauncher")
        own = sorted(os.listdir(directory))
        self.assertTrue(own and all(name.endswith(".marshal") for name in own), own)
        write(os.path.join(directory, "notes.txt"), "mine\n")
        os.mkdir(os.path.join(directory, "keep.marshal"))
        info = run([sys.executable, PACKAGER, "--cache-info"], env=env)
        self.assertEqual((info.returncode, info.stderr), (0, ""))
        self.assertEqual(info.stdout.splitlines()[0], "cache: " + directory)
        for name in own:
            self.assertIn(name, info.stdout)
        self.assertNotIn("notes.txt", info.stdout)
        self.assertIn("%d files" % len(own), info.stdout)
        cleared = run([sys.executable, PACKAGER, "--clear-cache"], env=env)
        self.assertEqual((cleared.returncode, cleared.stderr), (0, ""))
        self.assertTrue(cleared.stdout.startswith("removed %d files" % len(own)), cleared.stdout)
        self.assertEqual(sorted(os.listdir(directory)), ["keep.marshal", "notes.txt"])
        # Nothing of its own left and nothing else there: the directory goes too.
        shutil.rmtree(directory)
        os.mkdir(directory)
        self.assertEqual(run([sys.executable, PACKAGER, "--clear-cache"], env=env).returncode, 0)
        self.assertFalse(os.path.exists(directory))


class Configuration(PackagerTest):
    def setUp(self):
        super().setUp()
        if sys.version_info < (3, 11):
            self.skipTest("pyproject.toml is read with tomllib, which Python 3.11 brings")

    def test_pyproject_table_and_overrides(self):
        work = temp_dir(self)
        project = os.path.join(work, "project")
        write(os.path.join(project, "src", "tool.py"), APP)
        write(os.path.join(project, "pyproject.toml"),
              '[project]\nname = "tool"\n\n[tool.pylauncher]\nscript = "src/tool.py"\nname = "configured"\n'
              'output = "build/app"\ninclude = ["email"]\nlayout = "zip"\n')
        elsewhere = os.path.join(work, "elsewhere")
        os.makedirs(elsewhere)
        # name, current directory, arguments, the launcher made, what the archive must hold
        cases = [
            ("the table alone, from the project", project, [], "build/app/configured", "email/mime/text.pyc"),
            ("the command line overrides", project, ["-n", "other", "-o", os.path.join(work, "over")],
             "../over/other", "email/mime/text.pyc"),
            ("found beside the script", elsewhere, [os.path.join(project, "src", "..", "src", "tool.py")],
             None, None),
        ]
        for name, cwd, args, launcher, member in cases:
            with self.subTest(name):
                result = self.package_ok(*args, cwd=cwd)
                if launcher is None:
                    # The script's directory has no pyproject.toml: the defaults hold.
                    launcher = os.path.join(elsewhere, "dist", "tool", "tool")
                else:
                    launcher = os.path.normpath(os.path.join(project, launcher))
                    import zipfile
                    with zipfile.ZipFile(os.path.join(os.path.dirname(launcher), "lib", "library.zip")) as z:
                        self.assertIn(member, z.namelist())
                ran = run([launcher, "x"])
                self.assertEqual((ran.returncode, ran.stdout), (0, 'packaged ["x"]\n'), result.stdout)


    def test_keys_named_as_the_long_options(self):
        work = temp_dir(self)
        write(os.path.join(work, "tool.py"), APP)
        # the table's text, whether the run is quiet, whether -v is given too
        cases = [
            ("quiet = true\n", True, False),
            ("verbose = true\n", False, False),
            ("quiet = true\n", False, True),  # the command line's -v wins
        ]
        for text, quiet, verbose in cases:
            with self.subTest(text):
                write(os.path.join(work, "pyproject.toml"), '[tool.pylauncher]\nscript = "tool.py"\n' + text)
                args = ["-o", os.path.join(work, "out")] + (["-v"] if verbose else [])
                result = self.package_ok(*args, cwd=work)
                self.assertEqual(result.stderr, "")
                if quiet:
                    self.assertEqual(result.stdout, "")
                else:
                    self.assertIn("why each module is shipped:", result.stdout)


class Summary(unittest.TestCase):
    def plan(self, **given):
        from packager.plan import Plan
        plan = Plan()
        plan.modules = 10
        for key, value in given.items():
            setattr(plan, key, value)
        return plan

    def lines(self, work, plan):
        from packager.plan import Report
        return summary.lines("app", "dist/app", work, plan, Report())

    def test_the_licence_texts_of_wheels_libraries(self):
        from packager.libraries.collection import Bundle
        info = "img-2.0.dist-info"
        metadata = {info + "/METADATA": "x", info + "/licenses/LICENSE": "x", info + "/licenses/LICENSE_libjpeg.txt": "x",
                    info + "/licenses/img/vendored/zlib/COPYING": "x", "bare-1.0.dist-info/METADATA": "x"}
        owners = {"img.libs": ("img", info), "img": ("img", info), "bare.libs": ("bare", "bare-1.0.dist-info")}
        # the wheels' libraries in place, the lines
        cases = [
            ({"libz-0a1b2c3d.so.1": "lib/img.libs/libz-0a1b2c3d.so.1", "libpng16.so.16": "lib/img.libs/libpng16.so.16"},
             ["  wheel libraries:   2 of img's, under its licence files: lib/%s/licenses/LICENSE, "
              "lib/%s/licenses/LICENSE_libjpeg.txt and 1 more below lib/%s/ (the wheel's, for all of them)"
              % (info, info, info)]),
            ({"libz-0a1b2c3d.so.1": "lib/img.libs/libz-0a1b2c3d.so.1",
              "libjpeg-6dc8d115.so.62.4.0": "lib/img.libs/libjpeg-6dc8d115.so.62.4.0"},
             ["  wheel libraries:   2 of img's, under its licence files: lib/%s/licenses/LICENSE and 1 more below "
              "lib/%s/ (the wheel's, for the other 1); libjpeg-6dc8d115.so.62.4.0: lib/%s/licenses/LICENSE_libjpeg.txt"
              % (info, info, info)]),
            ({"libfoo.so.1": "lib/bare.libs/libfoo.so.1"},
             ["  no licence found:  libfoo.so.1 (bare's wheel carries no licence file)"]),
            # Found on the system, not in a wheel: the other licence lines' business.
            ({}, []),
        ]
        for in_place, expected in cases:
            with self.subTest(in_place=sorted(in_place)):
                bundle = Bundle()
                bundle.in_place = in_place
                plan = self.plan(metadata=metadata, owners_of=owners)
                self.assertEqual(summary.wheel_licence_lines(plan, bundle), expected)

    def test_what_the_summary_counts(self):
        work = temp_dir(self)
        metadata = {"pkg-1.0.dist-info/METADATA": "x", "pkg-1.0.dist-info/entry_points.txt": "x",
                    "old.egg-info": "x"}
        # name, the plan, lines it holds, texts it does not
        cases = [
            ("data and metadata apart", self.plan(data={"pkg/words.txt": "x"}, metadata=metadata,
                                                  distributions=["pkg-1.0.dist-info", "old.egg-info"]),
             ["  data files:        1", "  distributions:     2, with 3 metadata files (for importlib.metadata)"],
             []),
            ("only metadata", self.plan(metadata={"pkg-1.0.dist-info/METADATA": "x"},
                                        distributions=["pkg-1.0.dist-info"]),
             ["  distributions:     1, with 1 metadata files (for importlib.metadata)"], ["data files:"]),
            ("files layout", self.plan(file_packages=["pkg"]), ["  modules:           10, compiled files in lib/"],
             ["packages as files"]),
            ("zip layout", self.plan(in_zip=7, file_packages=["pkg"]),
             ["  packages as files: pkg (in lib/: extension modules or data files)"], []),
        ]
        for name, plan, present, absent in cases:
            with self.subTest(name):
                lines = self.lines(work, plan)
                for line in present:
                    self.assertIn(line, lines)
                for text in absent:
                    self.assertNotIn(text, "\n".join(lines))
        zipped = self.lines(work, self.plan(in_zip=7, file_packages=["pkg"]))[1]
        self.assertIn("10, 7 of them in lib/library.zip", zipped)
        self.assertIn("the other 3 compiled files in lib/", zipped)


OPTIONS_DOC = os.path.join(SOURCE_DIR, "docs", "options.md")
OPTIONS_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "options-doc.py")
REGENERATE = "python3 scripts/options-doc.py"


class OptionsReference(unittest.TestCase):
    """docs/options.md is written from the parser: a changed option, help
    text or pyproject.toml key that is not written into it fails here."""

    def test_the_reference_is_what_the_parser_gives(self):
        result = run([sys.executable, "-I", "-B", OPTIONS_SCRIPT, "--stdout"], cwd=SOURCE_DIR)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        with open(OPTIONS_DOC, encoding="utf-8") as f:
            written = f.read()
        if result.stdout != written:
            import difflib
            diff = difflib.unified_diff(written.splitlines(), result.stdout.splitlines(), "docs/options.md",
                                        "the parser's", lineterm="", n=1)
            self.fail("docs/options.md is not what the packager's parser gives; regenerate it with `%s`:\n%s"
                      % (REGENERATE, "\n".join(list(diff)[:40])))

    def test_the_reference_names_every_option_and_key(self):
        import argparse
        from packager import cli
        with open(OPTIONS_DOC, encoding="utf-8") as f:
            written = f.read()
        items = [line for line in written.splitlines() if line.startswith("- `")]
        options = [option for action in cli.parser("prog")._actions if action.help != argparse.SUPPRESS
                   for option in action.option_strings]
        for option in options:
            with self.subTest(option):
                # At the start of an entry, or after another form of the same option.
                self.assertTrue(any(item.startswith("- `%s" % option) or ", `%s" % option in item.split(": ")[0]
                                    for item in items), "%s is not in docs/options.md; regenerate it with `%s`"
                                % (option, REGENERATE))
        for key in config.KEYS:
            with self.subTest(key):
                self.assertIn("\n| `%s` |" % key, written)


def install_toolkit(test, work):
    """The toolkit installed by `cmake --install` below `work`: its command."""
    if not BUILD_DIR:
        test.fail("PACKAGER_BUILD_DIR is not set; run these tests through CTest")
    prefix = os.path.join(work, "prefix")
    install = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True)
    test.assertEqual(install.returncode, 0, install.stdout)
    return os.path.join(prefix, "bin", "pylauncher-package")


def bare_venv(test, work):
    """A virtual environment of this interpreter, without pip, below `work`:
    (its directory, its python, its site-packages)."""
    venv = os.path.join(work, "venv")
    made = run([sys.executable, "-m", "venv", "--without-pip", venv])
    test.assertEqual(made.returncode, 0, made.stderr)
    return venv, os.path.join(venv, "bin", "python"), os.path.join(
        venv, "lib", "python%d.%d" % sys.version_info[:2], "site-packages")


class Toolkit(PackagerTest):
    def test_installed_command_finds_its_launcher(self):
        work = temp_dir(self)
        command = install_toolkit(self, work)
        project = os.path.join(work, "anywhere")
        script = write(os.path.join(project, "tool.py"), APP)
        # No --launcher, no variables, another directory.
        result = run([command, "tool.py", "-o", "dist/app"], cwd=project, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(result.stdout.startswith("Packaged tool into dist/app"), result.stdout)
        ran = run([os.path.join(project, "dist", "app", "tool"), "y"])
        self.assertEqual((ran.returncode, ran.stdout), (0, 'packaged ["y"]\n'))
        self.assertEqual(run([command, "--version"]).stdout.split()[-1], PROJECT_VERSION or "?")
        if os.environ.get("PACKAGER_ONEFILE_LAUNCHER"):
            # The single file's launcher is installed beside it too.
            result = run([command, "--onefile", "tool.py", "-o", "dist/one"], cwd=project, env={"PATH": "/usr/bin:/bin"})
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            ran = run([os.path.join(project, "dist", "one"), "z"])
            self.assertEqual((ran.returncode, ran.stdout), (0, 'packaged ["z"]\n'))

        # Without a launcher beside it, the error names where it looked.
        bare = os.path.join(work, "bare")
        shutil.copytree(os.path.join(SOURCE_DIR, "packager"), os.path.join(bare, "packager"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        result = run([sys.executable, "-m", "packager", script, "-o", os.path.join(work, "none")],
                     cwd=bare)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        tag = "%d.%d" % sys.version_info[:2]
        self.assertIn("no --launcher given, and no launcher for Python %s: looked for launcher-%s and %s/launcher, "
                      "and for a launcher built for Python %s, in %s, %s"
                      % (tag, tag, tag, tag, bare, os.path.join(bare, "build", "packaging")), result.stderr)
        # A packager outside a checkout points to an install for this
        # Python; in a checkout, to a build tree configured for it.
        self.assertIn("install the toolkit for this Python ('%s -m pip install'" % sys.executable, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(work, "none")))
        with open(os.path.join(bare, "CMakeLists.txt"), "w"):
            pass
        result = run([sys.executable, "-m", "packager", script, "-o", os.path.join(work, "none")], cwd=bare)
        tree = os.path.join(bare, "build", "python-" + tag)
        self.assertIn("build one for this Python with 'cmake -S %s -B %s -DPython3_EXECUTABLE=%s && cmake --build %s "
                      "--target launcher_packaged', or name one with --launcher" % (bare, tree, sys.executable, tree),
                      result.stderr)

    def test_the_launchers_load_no_cpp_runtime(self):
        # The launcher is C++ written against the C library only: libstdc++
        # loaded and relocated costs some 1.6 M instructions at every start
        # (a function's static initialised at its first call needs it).
        for launcher in (LAUNCHER, os.environ.get("PACKAGER_ONEFILE_LAUNCHER")):
            if not launcher:
                continue
            with self.subTest(launcher):
                info = elf.read_dynamic(launcher)
                self.assertEqual([name for name in info.needed if name.startswith("libstdc++")], [])

    def test_the_shipped_launcher_names_no_directory_of_this_machine(self):
        work = temp_dir(self)
        script = write(os.path.join(work, "tool.py"), APP)
        with open(BUILD_LAUNCHER, "rb") as f:
            data = f.read()
        info = elf.parse_dynamic(data)
        # name, the launcher's run path, whether it can be shipped
        cases = [
            ("the build tree's", None, True),
            ("one without $ORIGIN, fixed in place", "/nonexistent/lib", True),
            # A launcher that carries the interpreter itself links libraries
            # that the folder ships (zlib, expat): its copy gets their
            # directory from patchelf, whatever its own run path.
            ("one too short to fix", "/opt", not launcher_links_libpython(BUILD_LAUNCHER)),
        ]
        for name, runpath, fixable in cases:
            with self.subTest(name):
                launcher = os.path.join(work, "launcher-%d" % len(runpath or ""))
                with open(launcher, "wb") as f:
                    f.write(data if runpath is None else elf.shorten_run_path(data, info, runpath))
                os.chmod(launcher, 0o755)
                out = os.path.join(work, "out-%d" % len(runpath or ""))
                result = package(script, "-o", out, launcher=launcher)
                if not fixable:
                    self.assertEqual(result.returncode, 2)
                    self.assertIn("package the install-form launcher (build/packaging/launcher", result.stderr)
                    self.assertFalse(os.path.exists(out))
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("the copy's leaves it out", result.stderr)
                shipped = elf.read_dynamic(os.path.join(out, "tool"))
                # Beside it, and the folder's own libraries, if it ships any.
                self.assertIn(shipped.search_path(), (["$ORIGIN"], ["$ORIGIN", "$ORIGIN/lib/shared-libraries"]))
                with open(launcher, "rb") as f:
                    self.assertEqual(f.read()[:64], data[:64], "the original was changed")
                self.assertEqual(run([os.path.join(out, "tool"), "z"]).stdout, 'packaged ["z"]\n')


class Templates(unittest.TestCase):
    def test_module_template_is_filled_in_and_runs(self):
        source = templates.startup_source("module", MODULE="pkg.__main__", PARENT="pkg").decode()
        self.assertIn("MODULE = 'pkg.__main__'  # filled in at packaging time", source)
        self.assertIn("PARENT = 'pkg'  # filled in at packaging time", source)
        compile(source, "__startup__.py", "exec")
        with self.assertRaises(ValueError):
            templates.render("startup.py", SCRIPT="x")
        # entry -> the constants of its part
        values = {"script": {}, "module": {"MODULE": "m"}, "function": {"MODULE": "m", "FUNCTION": "f"}}
        for entry in templates.ENTRIES:
            # Only the entry's own part: each start reads all of the code.
            source = templates.startup_source(entry, **values[entry]).decode()
            self.assertEqual(source.count("\ndef enter():"), 1, entry)
            self.assertNotIn("install_archive():", source)
            self.assertIn("def install_archive():", templates.startup_source(entry, True, **values[entry]).decode())

    def test_module_template_runs_a_module_as_main(self):
        work = temp_dir(self)
        write(os.path.join(work, "pkg", "__init__.py"), "")
        write(os.path.join(work, "pkg", "helper.py"), "WORD = 'helped'\n")
        write(os.path.join(work, "pkg", "__main__.py"),
              "import sys\nfrom . import helper\nprint(__name__, __package__, helper.WORD, sys.argv[1:])\n")
        write(os.path.join(work, "__startup__.py"),
              templates.startup_source("module", MODULE="pkg.__main__", PARENT="pkg").decode())
        result = run([sys.executable, "-I", "-c", "import sys; sys.path[:0] = [%r]; sys.argv[1:] = ['a'];"
                      "import __startup__; __startup__.run()" % work])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "__main__ pkg helped ['a']\n", ""))


if __name__ == "__main__":
    unittest.main()
