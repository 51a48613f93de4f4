"""The interpreter's internals that the packager and the modules it ships
rely on (packager/templates/internals.py), each as this interpreter has
it; the templates, each a module that imports alone, as
packager.templates.NAME and run from its own file, and that names only what
it makes or imports; and the joiner, which makes the shipped modules of
the parts declared and refuses parts that do not fit."""

import ast
import builtins
import contextlib
import importlib
import importlib.util
import inspect
import marshal
import os
import re
import shutil
import sys
import tempfile
import unittest
import zipfile
import zipimport
import zlib
from unittest import mock

from support import SOURCE_DIR, run, temp_dir

sys.path.insert(0, SOURCE_DIR)
from packager import templates  # noqa: E402

TEMPLATES = os.path.join(SOURCE_DIR, "packager", "templates")
VERSION = sys.version_info[:2]
MODULE_NAMES = {"__name__", "__file__", "__doc__", "__package__", "__spec__", "__loader__", "__builtins__"}


def resolve(dotted):
    """The object `dotted` names on this interpreter (a module, then
    attributes), and None; or None and why there is none."""
    parts = dotted.split(".")
    for count in range(len(parts), 0, -1):
        try:
            found = importlib.import_module(".".join(parts[:count]))
        except ImportError:
            continue
        for at, name in enumerate(parts[count:], count):
            if not hasattr(found, name):
                return None, "%s has no %s" % (".".join(parts[:at]), name)
            found = getattr(found, name)
        return found, None
    return None, "no module %s" % parts[0]


def signature(expected):
    """A check that the internal is called as `expected` says: by its
    signature, or where it has none, by the one its documentation gives."""
    def check(found):
        try:
            given = str(inspect.signature(found))
        except (TypeError, ValueError):
            text = getattr(found, "__text_signature__", None)
            if text is None:
                return "has no signature to compare with %s" % expected
            given = text.replace("($module, ", "(").replace("($self, ", "(")
        return None if given == expected else "is called as %s, not %s" % (given, expected)
    return check


def arguments(required, optional=0):
    """A check that the internal takes `required` arguments and `optional`
    ones more, whatever their names (the import record's is the
    interpreter's to choose)."""
    def check(found):
        try:
            values = list(inspect.signature(found).parameters.values())
            shape = (sum(1 for value in values if value.default is value.empty),
                     sum(1 for value in values if value.default is not value.empty))
        except (TypeError, ValueError):
            text = getattr(found, "__text_signature__", None)
            if text is None:
                return "has no signature to count its arguments by"
            names = [name.strip() for name in text.strip("()").split(",")]
            names = [name for name in names if name and name not in ("/", "*", "$module", "$self")]
            shape = (sum(1 for name in names if "=" not in name), sum(1 for name in names if "=" in name))
        if shape != (required, optional):
            return "takes %d arguments and %d optional ones, not %d and %d" % (shape + (required, optional))
        return None
    return check


def kind(expected, test=None):
    """A check that the internal is an `expected` (and passes `test`)."""
    def check(found):
        if not isinstance(found, expected):
            return "is a %s, not a %s" % (type(found).__name__, expected.__name__)
        return test(found) if test is not None else None
    return check


def all_of(*checks):
    def check(found):
        return next((problem for problem in (each(found) for each in checks) if problem), None)
    return check


def a_small_archive(directory):
    path = os.path.join(directory, "small.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("m.txt", b"the entry's data")
    return path


def zip_record(read_directory):
    # (full path, compression, compressed size, size, offset, time, date,
    # CRC), as the archive's index and the single file's loaders read it.
    with temporary_directory() as directory:
        path = a_small_archive(directory)
        record = read_directory(path)["m.txt"]
        data = b"the entry's data"
        expected = (path + os.sep + "m.txt", 0, len(data), len(data), 0, record[5], record[6], zlib.crc32(data))
        if tuple(record) != expected:
            return "reads the record %r, not one of the form %r" % (record, expected)
    return None


def with_cache_and_importer(check):
    """The importer's directory, as this version keeps it."""
    def run_check(found):
        with temporary_directory() as directory:
            path = a_small_archive(directory)
            try:
                importer = zipimport.zipimporter(path)
                return check(found, importer, zipimport._zip_directory_cache.get(path))
            finally:
                zipimport._zip_directory_cache.pop(path, None)
    return run_check


@contextlib.contextmanager
def temporary_directory():
    path = tempfile.mkdtemp(prefix="packager-test-")
    try:
        yield path
    finally:
        shutil.rmtree(path, True)


def templates_internals():
    # Imported only by the tests that compare it with the internals: where
    # one is gone, the checks name it, and importing it fails.
    from packager.templates import internals
    return internals


def compile_bytecode_is_looked_up_at_each_call(found):
    # The loaders of compiled files call it by its name in their module: a
    # function put there makes every code they load.
    import _frozen_importlib_external as external
    called = []

    def ours(data, name=None, bytecode_path=None, source_path=None):
        called.append(bytecode_path)
        return found(data, name, bytecode_path, source_path)
    with temporary_directory() as directory:
        path = os.path.join(directory, "m.pyc")
        with open(path, "wb") as f:
            f.write(importlib.util.MAGIC_NUMBER + b"\1\0\0\0" + b"\0" * 8
                    + marshal.dumps(compile("X = 1", "m.py", "exec")))
        with mock.patch.object(external, "_compile_bytecode", ours):
            external.SourcelessFileLoader("m", path).get_code("m")
    return None if called == [path] else "is not what the loaders of compiled files call"


def fix_co_filename_renames_the_code_inside(found):
    code = compile("def inner():\n    pass\n", "m.py", "exec")
    found(code, "/folder/m.py")
    inner = next(constant for constant in code.co_consts if hasattr(constant, "co_filename"))
    return None if (code.co_filename, inner.co_filename) == ("/folder/m.py",) * 2 else "renames no code inside"


def frozen_modules_keep_their_files(found):
    # Where the interpreter takes modules frozen, their records keep the
    # source's file and the name they were frozen under.
    record = getattr(sys.modules.get("zipimport"), "__spec__", None)
    if getattr(record, "origin", None) != "frozen":
        return None
    state = record.loader_state
    if not (hasattr(state, "filename") and getattr(state, "origname", None) == "zipimport"):
        return "is set, but a frozen module's loader_state is %r" % (state,)
    return None


def spawnv_passfds_imports_posixsubprocess(found):
    code = found.__code__
    if "_posixsubprocess" not in code.co_varnames + code.co_names or "fork_exec" not in code.co_names:
        return "does not start its child by _posixsubprocess.fork_exec"
    return None


def environment_at(position, name):
    """The argument at `position` is the child's environment, `name` in
    the signature where the function has one."""
    def check(found):
        try:
            parameters = list(inspect.signature(found).parameters)
        except (TypeError, ValueError):
            return None  # its place is shown by starting a child (test_a_child_started_so_gets_the_mark)
        if len(parameters) <= position or parameters[position] != name:
            return "takes %s as its argument %d, not %s" % (parameters[position:position + 1], position, name)
        return None
    return check


class Internal:
    """An internal of the interpreter's as internals.py names it (`ours`):
    the internal itself, where it lives (`internal`, dotted), and what it
    must be (a check, which returns the problem or None). Only relied on
    from `since` to `until`, and on `platform` if given; an attribute
    `of_instances` is checked on an instance, given its class."""

    def __init__(self, ours, internal, check, since=(3, 8), until=None, platform=None, of_instances=False):
        self.ours, self.internal, self.check = ours, internal, check
        self.since, self.until, self.platform, self.of_instances = since, until, platform, of_instances

    def relied_on(self):
        return (self.since <= VERSION and (self.until is None or VERSION <= self.until)
                and (self.platform is None or sys.platform.startswith(self.platform)))


INTERNALS = [
    Internal("load_record", "_frozen_importlib_external._bootstrap._load", arguments(1)),
    Internal("COMPILE_BYTECODE", "_frozen_importlib_external._compile_bytecode",
             all_of(signature("(data, name=None, bytecode_path=None, source_path=None)"),
                    compile_bytecode_is_looked_up_at_each_call)),
    Internal("path_isabs", "_frozen_importlib_external._path_isabs", signature("(path)")),
    Internal("path_join", "_frozen_importlib_external._path_join", signature("(*path_parts)")),
    Internal("path_isfile", "_frozen_importlib_external._path_isfile", signature("(path)")),
    Internal("path_isdir", "_frozen_importlib_external._path_isdir", signature("(path)")),
    Internal("path_sep", "_frozen_importlib_external.path_sep", kind(str, lambda found: None if found == os.sep
                                                                      else "is %r, not os.sep" % found)),
    Internal("path_separators", "_frozen_importlib_external.path_separators",
             kind(str, lambda found: None if os.sep in found else "does not hold os.sep")),
    Internal("os_module", "_frozen_importlib_external._os",
             lambda found: None if found is sys.modules[os.name] else "is not the %s module" % os.name),
    Internal("LoaderBasics", "_frozen_importlib_external._LoaderBasics",
             kind(type, lambda found: None if hasattr(found, "exec_module") and hasattr(found, "load_module")
                  else "has no exec_module and load_module")),
    Internal("supported_file_loaders", "_frozen_importlib_external._get_supported_file_loaders", signature("()")),
    Internal("fix_co_filename", "_imp._fix_co_filename",
             all_of(signature("(code, path, /)"), fix_co_filename_renames_the_code_inside)),
    Internal("CHECK_HASH_BASED_PYCS", "_imp.check_hash_based_pycs",
             lambda found: None if found in ("default", "always", "never") else "is %r" % (found,)),
    Internal("create_dynamic", "_imp.create_dynamic", arguments(1, 1)),
    Internal("exec_dynamic", "_imp.exec_dynamic", signature("(mod, /)")),
    Internal("extension_suffixes", "_imp.extension_suffixes", signature("()")),
    Internal("frozen_module_names", "_imp._frozen_module_names", signature("()"), since=(3, 11)),
    Internal("getframe", "sys._getframe", signature("(depth=0, /)")),
    Internal("STDLIB_DIR", "sys._stdlib_dir", all_of(kind(str), frozen_modules_keep_their_files), since=(3, 11)),
    Internal("BASE_EXECUTABLE", "sys._base_executable", kind(str)),
    Internal("zip_directory_cache", "zipimport._zip_directory_cache", kind(dict)),
    Internal("ZIPIMPORTER_FILES", "zipimport.zipimporter._files",
             with_cache_and_importer(lambda found, importer, cache: None if getattr(importer, "_files", None) is cache
                                     else "is not zipimport's directory of the archive"),
             until=(3, 12), of_instances=True),
    Internal("get_files", "zipimport.zipimporter._get_files",
             all_of(signature("(self)"), with_cache_and_importer(
                 lambda found, importer, cache: None if found(importer) is cache
                 else "gives no zipimport's directory of the archive")), since=(3, 13)),
    Internal("ZIP_RECORD_FIELDS", "zipimport._read_directory", lambda found: zip_record(found)),
    Internal("get_data", "zipimport._get_data", signature("(archive, toc_entry)")),
    Internal("read_directory", "zipimport._read_directory", signature("(archive)")),
    Internal("zipimporter_find_spec", "zipimport._get_module_info", signature("(self, fullname)"), until=(3, 9)),
    Internal("zipimporter_find_spec", "zipimport._get_module_path", signature("(self, fullname)"), until=(3, 9)),
    Internal("zipimporter_find_spec", "zipimport._is_dir", signature("(self, path)"), until=(3, 9)),
    Internal("zip_path_sep", "zipimport.path_sep", kind(str)),
    Internal("interpreter_flags", "subprocess._args_from_interpreter_flags", signature("()")),
    Internal("SPAWNV_PASSFDS", "multiprocessing.util.spawnv_passfds",
             all_of(signature("(path, args, passfds)"), spawnv_passfds_imports_posixsubprocess), platform="linux"),
    Internal("POSIX_SUBPROCESS", "_posixsubprocess", kind(type(sys)), platform="linux"),
    Internal("FORK_EXEC_ENVIRONMENT", "_posixsubprocess.fork_exec", environment_at(5, "env"), platform="linux"),
    Internal("WINAPI", "multiprocessing.popen_spawn_win32._winapi", kind(type(sys)), platform="win32"),
    Internal("CREATE_PROCESS_ENVIRONMENT", "_winapi.CreateProcess", environment_at(6, "env_mapping"),
             platform="win32"),
]


def problems():
    """What is not as internals.py relies on, on this interpreter: one line
    for each internal, naming it."""
    found = []
    for internal in INTERNALS:
        if not internal.relied_on():
            continue
        value, missing = resolve(internal.internal.rpartition(".")[0] if internal.of_instances else internal.internal)
        if missing is not None:
            found.append("%s is gone: %s" % (internal.internal, missing))
            continue
        try:
            problem = internal.check(value)
        except Exception as failure:
            problem = "fails its check: %r" % failure
        if problem is not None:
            found.append("%s %s" % (internal.internal, problem))
    return found


@contextlib.contextmanager
def removed(owner, name):
    saved = getattr(owner, name)
    delattr(owner, name)
    try:
        yield
    finally:
        setattr(owner, name, saved)


class Internals(unittest.TestCase):
    def test_each_internal_is_as_relied_on(self):
        self.assertEqual(problems(), [])

    def test_internals_names_each_one_checked_here(self):
        internals = templates_internals()
        with open(internals.__file__, encoding="utf-8") as f:
            modules = templates.bound_names([node for node in ast.parse(f.read()).body
                                             if isinstance(node, (ast.Import, ast.ImportFrom))])
        names = {name for name in vars(internals) if not name.startswith("_") and name not in modules}
        self.assertEqual(names, {internal.ours for internal in INTERNALS})
        for internal in INTERNALS:
            ours = getattr(internals, internal.ours)
            with self.subTest(internal.ours):
                value, missing = resolve(internal.internal)
                if internal.of_instances:
                    self.assertEqual(ours, internal.internal.rpartition(".")[2])
                elif internal.ours == "ZIP_RECORD_FIELDS":
                    with temporary_directory() as directory:
                        path = a_small_archive(directory)
                        self.assertEqual(ours, len(value(path)["m.txt"]) - 1)
                elif isinstance(ours, int):
                    continue  # a place: its check shows it
                elif isinstance(ours, str) and internal.ours.isupper():
                    # The attribute's name, or the module's.
                    self.assertEqual(ours, internal.internal.rpartition(".")[2])
                elif not internal.relied_on():
                    self.assertIsNone(ours, "named where this version has none")
                elif internal.ours == "interpreter_flags":
                    self.assertEqual(ours(), value())
                elif internal.ours == "zipimporter_find_spec":
                    self.assertTrue(callable(ours))  # made of the internal
                else:
                    self.assertIs(ours, value)

    def test_an_internal_gone_or_changed_is_named(self):
        # internal, how it is made to go or change
        cases = [
            ("zipimport._get_data", lambda: removed(zipimport, "_get_data")),
            ("_imp._fix_co_filename", lambda: mock.patch("_imp._fix_co_filename", lambda code: None)),
            ("_frozen_importlib_external._compile_bytecode",
             lambda: mock.patch("_frozen_importlib_external._compile_bytecode", lambda data, name=None: None)),
            ("_frozen_importlib_external._LoaderBasics",
             lambda: removed(sys.modules["_frozen_importlib_external"], "_LoaderBasics")),
            ("zipimport._read_directory", lambda: mock.patch("zipimport._read_directory", lambda archive: {
                "m.txt": ("m.txt", 0, 1)})),
        ]
        for internal, change in cases:
            with self.subTest(internal):
                with change():
                    found = problems()
                self.assertTrue(found and all(line.startswith(internal + " ") for line in found), found)
        # internals.py itself, imported where one is gone, fails naming it.
        result = run([sys.executable, "-I", "-c", "import zipimport; del zipimport._get_data; import sys; "
                      "sys.path.insert(0, %r); import packager.templates.internals" % SOURCE_DIR])
        self.assertEqual(result.returncode, 1)
        self.assertIn("'zipimport' has no attribute '_get_data'", result.stderr)

    @unittest.skipUnless(sys.platform.startswith("linux"), "multiprocessing's POSIX start")
    def test_a_child_started_so_gets_the_mark(self):
        # marking_spawnv_passfds (multiprocessing_children.py) gives fork_exec the
        # environment at FORK_EXEC_ENVIRONMENT, on every version, also where
        # fork_exec has no signature to read the place from.
        import multiprocessing.util
        children = templates.load("multiprocessing_children")
        read, write = os.pipe()
        self.addCleanup(os.close, read)
        code = "import os; os.write(%d, os.environ.get(%r, 'none').encode())" % (write, children.MARK)
        try:
            pid = children.marking_spawnv_passfds(multiprocessing.util.spawnv_passfds)(
                os.fsencode(sys.executable), [sys.executable, "-I", "-c", code], [write])
        finally:
            os.close(write)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(status, 0)
        self.assertEqual(os.read(read, 100), str(os.getpid()).encode())

    def test_no_other_module_of_the_packager_names_an_internal(self):
        # Each through internals.py: a grep finds them all there.
        owners = (r"(?:zipimport|_imp|sys|_external|_bootstrap|_frozen_importlib(?:_external)?|subprocess"
                  r"|_posixsubprocess)")
        pattern = re.compile(r"\b%s\._[a-z]\w*|from %s import [^\n]*\b_[a-z]" % (owners, owners))
        found = []
        for directory, _, files in os.walk(os.path.join(SOURCE_DIR, "packager")):
            for name in files:
                path = os.path.join(directory, name)
                if name.endswith(".py") and path != os.path.join(TEMPLATES, "internals.py"):
                    with open(path, encoding="utf-8") as f:
                        found += ["%s: %s" % (os.path.relpath(path, SOURCE_DIR), match.group(0))
                                  for match in pattern.finditer(f.read())]
        self.assertEqual(found, [])
        # The launcher's, by their names in C, are named there too.
        with open(os.path.join(TEMPLATES, "internals.py"), encoding="utf-8") as f:
            listed = f.read()
        launcher = os.path.join(SOURCE_DIR, "launcher")
        for name in sorted(os.listdir(launcher)):
            with open(os.path.join(launcher, name), encoding="utf-8") as f:
                names = set(re.findall(r'"(_[a-z]\w*)"', f.read())) - {"_pylauncher"}
            for internal in sorted(names):
                with self.subTest(name, internal=internal):
                    self.assertIn(internal, listed)


def template_names():
    return sorted(name[:-3] for name in os.listdir(TEMPLATES) if name.endswith(".py") and name != "__init__.py")


def unbound_names(source, name):
    """The names `source` reads that it binds nowhere, builtins aside."""
    tree = ast.parse(source, name)
    bound = set(MODULE_NAMES) | set(dir(builtins))
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and isinstance(node.ctx, (ast.Store, ast.Del)):
            bound.add(node.id)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif isinstance(node, ast.arg):
            bound.add(node.arg)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            bound.update((alias.asname or alias.name).partition(".")[0] for alias in node.names)
        elif isinstance(node, ast.ExceptHandler) and node.name:
            bound.add(node.name)
    return sorted({node.id for node in ast.walk(tree) if isinstance(node, ast.Name)
                   and isinstance(node.ctx, ast.Load) and node.id not in bound})


def shipped_modules():
    """{what: (source, the names it reads only where a constant filled in
    false says so)} of every module made of the templates."""
    made = {}
    for (entry, archive), parts in sorted(templates.STARTUP_PARTS.items()):
        unused = {name for part in parts for imported in templates.part(part).imports
                  if imported.guard == "ARCHIVE" and not archive for name in imported.names}
        made["__startup__ %s %s" % (entry, "archive" if archive else "folder")] = (
            templates.startup_source(entry, archive), unused)
    for archive in (False, True):
        made.update((name, (source, set())) for name, source in templates.companions(archive).items())
    for name in ("startup_names", "onefile", "unpack", "renamed", "startup_libraries", "frozen_sources"):
        made[name] = (templates.render(name + ".py"), set())
    return {what: (source.decode("utf-8"), unused) for what, (source, unused) in made.items()}


class EachTemplate(unittest.TestCase):
    def test_imports_alone_from_its_package_and_from_its_own_file(self):
        work = temp_dir(self)
        names = template_names()
        self.assertIn("internals", names)
        for name in names:
            # how it is imported, the command
            ways = [("from its package", [sys.executable, "-I", "-c",
                                          "import sys; sys.path.insert(0, %r); import packager.templates.%s"
                                          % (SOURCE_DIR, name)]),
                    ("from its own file", [sys.executable, "-E", "-s", os.path.join(TEMPLATES, name + ".py")])]
            for way, command in ways:
                with self.subTest(name, way=way):
                    result = run(command, cwd=work)
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_names_only_what_it_makes_or_imports(self):
        for name in template_names():
            with self.subTest(name):
                with open(os.path.join(TEMPLATES, name + ".py"), encoding="utf-8") as f:
                    self.assertEqual(unbound_names(f.read(), name), [])

    def test_each_shipped_module_names_only_what_it_makes(self):
        # Joined, with the imports of other parts dropped: the parts before
        # and what internals.py brings make every name.
        for what, (source, unused) in shipped_modules().items():
            with self.subTest(what):
                tree = ast.parse(source, what)
                self.assertEqual(unbound_names(source, what), sorted(unused))
                left = [node.lineno for node in ast.walk(tree) if isinstance(node, ast.ImportFrom) and node.level
                        or isinstance(node, ast.If) and isinstance(node.test, ast.Name)
                        and node.test.id == templates.RUN_ALONE]
                self.assertEqual(left, [])

    def test_a_module_gets_only_the_internals_it_uses(self):
        internals = ast.parse(open(os.path.join(TEMPLATES, "internals.py"), encoding="utf-8").read())
        made = templates.bound_names(internals.body)
        for what, (source, _) in shipped_modules().items():
            with self.subTest(what):
                tree = ast.parse(source)
                read = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name)
                        and isinstance(node.ctx, ast.Load)}
                brought = templates.bound_names(tree.body) & made
                self.assertEqual(brought - read, set())

    def test_each_start_joins_only_its_own_parts(self):
        for (entry, archive), parts in sorted(templates.STARTUP_PARTS.items()):
            with self.subTest(entry, archive=archive):
                source = templates.startup_source(entry, archive).decode()
                self.assertEqual(source.count("\ndef enter():"), 1)
                self.assertEqual(source.count("\nrun = "), 1)
                self.assertEqual("def install_archive():" in source, archive)
                self.assertEqual("def find(" in source, "find" in parts)
                self.assertIn("ARCHIVE = %r  %s" % (archive, templates.FILLED), source)


class Joining(unittest.TestCase):
    """The joiner on parts of a directory of the test's own."""

    def parts(self, **sources):
        work = temp_dir(self)
        for name, source in sources.items():
            with open(os.path.join(work, name + ".py"), "w") as f:
                f.write(source)
        patches = [mock.patch.object(templates, "HERE", work), mock.patch.object(templates, "_parts", {})]
        for patch in patches:
            patch.start()
            self.addCleanup(patch.stop)

    def test_parts_that_do_not_fit_are_refused_by_name(self):
        imports_a = "if __package__:\n    from .a import X\nelse:\n    from a import X\n"
        # case, parts, the joined order, values, the error
        cases = [
            ("imported from a part joined after it", {"a": "X = 1\n", "b": imports_a + "Y = X\n"}, ("b", "a"), {},
             "b.py line 2 imports from a, which is not joined before it in b, a"),
            ("imported from a part not joined", {"b": imports_a + "Y = X\n"}, ("b",), {},
             "b.py line 2 imports from a, which is not joined before it in b"),
            ("a name the part does not make", {"a": "Z = 1\n", "b": imports_a}, ("a", "b"), {},
             "b.py line 2 imports X from a, which does not make it"),
            ("a name the part imports itself", {"c": "X = 1\n", "a": "from .c import X\n", "b": imports_a},
             ("c", "a", "b"), {}, "b.py line 2 imports X from a, which does not make it"),
            ("its own file imports otherwise", {"a": "X = 1\n", "b": "if __package__:\n    from .a import X\n"
                                                "else:\n    from a import X, Y\n"}, ("a", "b"), {},
             "b.py line 1 imports other parts from its own file otherwise than from its package"),
            ("a part imported inside a function", {"a": "X = 1\n", "b": "def f():\n    from .a import X\n"},
             ("a", "b"), {}, "b.py line 2 imports another part other than on a line of its own at the top"),
            ("a part imported by its own name", {"a": "X = 1\n", "b": "from a import X\n"}, ("a", "b"), {},
             "b.py line 1 imports the part a by its own name outside `if __package__:`"),
            ("other code among the imports", {"a": "X = 1\n", "b": "if __package__:\n    from .a import X\n"
                                              "    Y = 2\nelse:\n    from a import X\n    Y = 2\n"}, ("a", "b"),
             {}, "b.py line 3 has other code than imports of parts under `if __package__:`"),
            ("a name made twice", {"a": "X = 1\n", "b": "X = 2\n"}, ("a", "b"), {},
             "X is made by both a.py and b.py"),
            ("a guard that is no constant", {"a": "X = 1\n", "b": "if FLAG:\n    from .a import X\n"},
             ("a", "b"), {}, "b.py line 2 imports under FLAG, which no part fills in"),
            ("a guarded import where it counts", {"a": "X = 1\n", "f": "FLAG = False  %s\n" % templates.FILLED,
                                                  "b": "if FLAG:\n    from .a import X\n"},
             ("f", "b", "a"), {"FLAG": True}, "b.py line 2 imports from a, which is not joined before it in f, b, a"),
            ("a constant no part has", {"a": "X = 1\n"}, ("a",), {"Y": 2}, "no part of a has a constant Y to fill in"),
            ("a constant of two parts", {"a": "X = 1  %s\n" % templates.FILLED, "b": "X = 2  %s\n" % templates.FILLED},
             ("a", "b"), {}, "X is filled in both a.py and b.py"),
            ("a name internals.py does not make", {"internals": "import os\nSEP = os.sep\n",
                                                   "b": "from .internals import SEPARATOR\n"}, ("b",), {},
             "internals.py makes no SEPARATOR"),
            ("internals.py joined as a part", {"internals": "ONE = 1\n"}, ("internals",), {},
             "internals.py is no part: a part imports from it what it needs"),
            ("a part joined twice", {"a": "X = 1\n"}, ("a", "a"), {}, "a.py is joined twice"),
        ]
        for case, sources, order, values, error in cases:
            with self.subTest(case):
                self.parts(**sources)
                with self.assertRaises(templates.TemplateError) as caught:
                    templates.join(order, **values)
                self.assertEqual(str(caught.exception), error)

    def test_the_parts_join_into_one_module(self):
        self.parts(
            internals="import os\n\n# used\nSEP = os.sep\n# not used\nPATHSEP = os.pathsep\n\n\n"
                      "def twice(text):\n    return text + SEP + text\n",
            a='"""Part a."""\nimport sys\n\nif __package__:\n    from .internals import twice\nelse:\n'
              '    from internals import twice\n\nWORD = "word"  %s\n' % templates.FILLED,
            b="import sys\n\nif __package__:\n    from .a import WORD\n    from .internals import twice\n"
              "    if LOUD:\n        from .d import X\nelse:\n    from a import WORD\n    from internals import twice\n"
              "    if LOUD:\n        from d import X\n\nSAID = twice(WORD)\n",
            c="LOUD = False  %s\n" % templates.FILLED)
        source = templates.join(("c", "a", "b"), WORD="hello").decode()
        self.assertNotIn("PATHSEP", source)
        self.assertEqual(source.count("import sys\n"), 1)
        self.assertEqual(source.count("import os\n"), 1)
        self.assertIn("WORD = 'hello'  %s" % templates.FILLED, source)
        namespace = {}
        exec(compile(source, "joined", "exec"), namespace)
        self.assertEqual(namespace["SAID"], "hello" + os.sep + "hello")
        # The first part's docstring stays the module's.
        self.parts(a='"""Part a."""\nfrom .internals import ONE\n', internals="ONE = 1\n")
        namespace = {}
        exec(compile(templates.join(("a",)), "joined", "exec"), namespace)
        self.assertEqual((namespace["__doc__"], namespace["ONE"]), ("Part a.", 1))


if __name__ == "__main__":
    unittest.main()
