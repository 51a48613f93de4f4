"""The archive layout's own importer: each module read and unmarshalled
once, the archive's directory taken from the index beside it, and nothing
else that the application can see changed against zipimport's importer,
whether the index serves or, missing, stale or damaged, is passed over."""

import ast
import importlib.machinery
import importlib.util
import marshal
import os
import shutil
import sys
import tempfile
import unittest
import zipfile
import zipimport

from support import (ENV, FIXTURES, LAUNCHER, SOURCE_DIR, PackagerTest, package, run, sandbox_unavailable,
                     sandboxed, temp_dir)


APP = os.path.join(FIXTURES, "archive", "archive_app.py")
if SOURCE_DIR not in sys.path:
    sys.path.insert(0, SOURCE_DIR)
from packager import templates  # noqa: E402
from packager.output import folder


def rewrite_reversed(path):
    """The archive written again with the same entries in the other order:
    still a good archive, but every entry elsewhere than its index says."""
    with zipfile.ZipFile(path) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()]
    with zipfile.ZipFile(path, "w") as archive:
        for info, data in reversed(entries):
            archive.writestr(info, data)


# How an index can fail the archive it lies beside: the importer must pass
# each over and leave the archive to zipimport.
INDEX_FAULTS = {
    "index missing": lambda archive: os.remove(archive + ".index"),
    "index damaged": lambda archive: open(archive + ".index", "wb").write(b"\xe3not an index"),
    "index truncated": lambda archive: open(archive + ".index", "r+b").truncate(
        os.path.getsize(archive + ".index") // 2),
    "index of another form": lambda archive: open(archive + ".index", "wb").write(marshal.dumps([1, 2, 3])),
    "index stale": rewrite_reversed,
}


def run_app(argv):
    return run(argv if sandbox_unavailable() else sandboxed(argv), env=ENV)


def load_template():
    """The importer's template as a module of this interpreter."""
    return templates.load("runtime", "archive")


class InThePackagedApplication(PackagerTest):
    @classmethod
    def setUpClass(cls):
        # One packaging each, shared by the tests: with our __startup__, and
        # with one that leaves zipimport's importer in place.
        cls.runs = {}
        if not os.path.isfile(LAUNCHER):
            return  # setUp reports it
        work = tempfile.mkdtemp(prefix="packager-test-")
        cls.addClassCleanup(shutil.rmtree, work, True)
        stock = os.path.join(FIXTURES, "archive", "zipimport_startup.py")
        for name, extra in (("ours", []), ("zipimport", ["--startup", stock])):
            out = os.path.join(work, name)
            made = package(APP, "--layout", "zip", "--output", out, *extra)
            cls.runs[name] = (out, made, run_app([os.path.join(out, "archive_app")]))
        for name, damage in INDEX_FAULTS.items():
            out = os.path.join(work, name.replace(" ", "-"))
            made = cls.runs["ours"][1]
            if made.returncode == 0:
                shutil.copytree(cls.runs["ours"][0], out, symlinks=True)
                damage(os.path.join(out, "lib", "library.zip"))
            cls.runs[name] = (out, made, run_app([os.path.join(out, "archive_app")]))

    def report(self, name):
        out, made, result = self.runs[name]
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual((result.returncode, result.stderr), (0, ""), name)
        first, _, rest = result.stdout.partition("\n")
        words = first.split(" ", 1)[1]
        loads_text, _, tail = words.partition(" opens ")
        opens, _, modules = tail.partition(" modules ")
        return ast.literal_eval(loads_text), int(opens), int(modules), rest.replace(out, "<app>")

    def test_application_modules_come_from_the_archive(self):
        self.report("ours")
        out = self.runs["ours"][0]
        with zipfile.ZipFile(os.path.join(out, "lib", "library.zip")) as archive:
            names = set(archive.namelist())
        for entry in ("__main__.pyc", "zpkg/__init__.pyc", "zpkg/inner/deep.pyc", "email/utils.pyc"):
            self.assertIn(entry, names)
        # What our __startup__ and the interpreter need before the importer is
        # in place does not come through zipimport's.
        for entry in ("__startup__.pyc", "start-up/encodings/__init__.pyc"):
            self.assertNotIn(entry.split("/", 1)[-1] if entry.startswith("start-up/") else entry, names)
            self.assertTrue(os.path.isfile(os.path.join(out, "lib", *entry.split("/"))), entry)

    def test_each_module_is_read_and_unmarshalled_once(self):
        loads, opens, _, _ = self.report("ours")
        names = dict(loads)
        for module in ("zpkg/__init__.py", "zpkg/sub.py", "zpkg/inner/__init__.py", "zpkg/inner/deep.py",
                       "email/__init__.py", "email/utils.py"):
            self.assertEqual(names.get(module), 1, module)
        self.assertEqual({count for _, count in loads}, {1})
        self.assertEqual(opens, len(loads), "the archive was opened once for each module loaded")

    def test_the_count_sees_zipimports_double_load(self):
        # The same count under zipimport's importer: it finds what is fixed.
        loads, opens, _, _ = self.report("zipimport")
        self.assertEqual(dict(loads).get("zpkg/inner/deep.py"), 2)
        self.assertEqual(opens, 2 * len(loads))

    def test_the_application_sees_what_zipimport_gives(self):
        # Module attributes, specs, loaders' answers, get_data, resource
        # readers, pkgutil, sys.path, flags and GC thresholds: line for line.
        ours = self.report("ours")
        theirs = self.report("zipimport")
        self.assertEqual(ours[2], theirs[2])
        self.assertGreater(ours[2], 6)
        self.maxDiff = None
        self.assertEqual(ours[3].splitlines(), theirs[3].splitlines())
        self.assertIn("words zpkg.sub.inner.deep zpkg.sub", ours[3])

    def test_an_index_that_does_not_serve_leaves_the_archive_to_zipimport(self):
        self.maxDiff = None
        theirs = self.report("zipimport")
        for name in INDEX_FAULTS:
            with self.subTest(name):
                loads, opens, modules, rest = self.report(name)
                self.assertEqual({count for _, count in loads}, {1})
                self.assertEqual((modules, rest.splitlines()), (theirs[2], theirs[3].splitlines()))

    def test_the_index_lies_beside_the_archive(self):
        out = self.runs["ours"][0]
        archive = os.path.join(out, "lib", "library.zip")
        self.assertTrue(os.path.isfile(archive + ".index"))
        self.assertIsNotNone(load_template().read_index(archive))


class TheImporterAlone(unittest.TestCase):
    """The template under this interpreter, on archives made here."""

    def make_archive(self, entries):
        path = os.path.join(temp_dir(self), "archive.zip")
        with zipfile.ZipFile(path, "w") as archive:
            for name, data in entries.items():
                archive.writestr(name, data)
        return path

    def pyc(self, source):
        code = compile(source, "m.py", "exec")
        return importlib.util.MAGIC_NUMBER + b"\1\0\0\0" + importlib.util.source_hash(source) + marshal.dumps(code)

    def test_file_names_as_zipimport_gives_them(self):
        module = load_template()
        good = self.pyc(b"X = 1\n")
        cases = [
            ("module", {"m.pyc": good}, "m"),
            ("package", {"p/__init__.pyc": good, "p/m.pyc": good}, "p"),
            ("package before module", {"p/__init__.pyc": good, "p.pyc": good}, "p"),
        ]
        for label, entries, name in cases:
            with self.subTest(label):
                path = self.make_archive(entries)
                stock = zipimport.zipimporter(path).get_filename(name)
                counted = []
                real = marshal.loads
                marshal.loads = lambda data, *a: counted.append(1) or real(data, *a)
                try:
                    found = module.Archive(path).get_filename(name)
                finally:
                    marshal.loads = real
                self.assertEqual(found, stock)
                self.assertEqual(counted, [], "the code was loaded to name its file")
                with self.assertRaises(zipimport.ZipImportError):
                    module.Archive(path).get_filename("absent")

    def indexed(self, entries):
        path = self.make_archive(entries)
        folder.write_index(path)
        return path

    def test_the_index_gives_zipimports_directory_without_reading_it(self):
        module = load_template()
        good = self.pyc(b"X = 1\n")
        path = self.indexed({"m.pyc": good, "p/__init__.pyc": good, "q.py": b"Y = 2\n", "data/x.txt": b"x"})
        stock = zipimport._read_directory(path)
        files = module.read_index(path)
        self.assertEqual(sorted(files), sorted(stock))
        self.assertEqual({name: files[name] for name in files}, stock)
        self.assertEqual(files.get("q.py"), stock["q.py"])
        self.assertIsNone(files.get("absent"))
        read = zipimport._read_directory
        zipimport._read_directory = None  # any read of the archive's directory fails
        try:
            zipimport._zip_directory_cache.pop(path, None)
            self.assertTrue(module.use_index(path))
            importer = module.Archive(path)
            self.assertEqual(importer.get_filename("p"), stock["p/__init__.pyc"][0])
            self.assertEqual(importer.get_data(os.path.join(path, "data", "x.txt")), b"x")
            self.assertEqual(importer.get_source("q"), "Y = 2\n")
            # Asked to forget what it knows, it takes the index again.
            importer.invalidate_caches()
            self.assertIs(type(zipimport._zip_directory_cache[path]), module.Directory)
        finally:
            zipimport._read_directory = read
            zipimport._zip_directory_cache.pop(path, None)

    def test_an_index_not_made_for_the_archive_is_passed_over(self):
        module = load_template()
        good = self.pyc(b"X = 1\n")
        for name, damage in sorted(INDEX_FAULTS.items()):
            with self.subTest(name):
                path = self.indexed({"m.pyc": good, "n.pyc": good})
                damage(path)
                self.assertIsNone(module.read_index(path))
                zipimport._zip_directory_cache.pop(path, None)
                self.assertFalse(module.use_index(path))
        with self.subTest("another archive of the same size"):
            path = self.indexed({"m.pyc": good, "n.pyc": good})
            size = os.path.getsize(path)
            with zipfile.ZipFile(path, "w") as archive:
                archive.writestr("m.pyc", good)
                archive.writestr("o.pyc", good)
            self.assertEqual(os.path.getsize(path), size)
            self.assertIsNone(module.read_index(path))

    def test_an_entry_reads_as_zipimport_reads_it(self):
        # The same bytes, or the same kind of error, whatever the entry and
        # whatever became of the archive since its directory was read.
        module = load_template()
        good = self.pyc(b"X = 1\n")

        def outcome(read, path, entry):
            try:
                return read(path, entry)
            except Exception as error:  # the kind is what must agree
                return type(error)

        def cut(path):
            # Inside the entry's data, its local header whole.
            with open(path, "r+b") as f:
                f.truncate(zipimport._read_directory(path)["m.pyc"][4] + 40)

        cases = [
            ("stored", zipfile.ZIP_STORED, None),
            ("compressed", zipfile.ZIP_DEFLATED, None),
            ("archive removed", zipfile.ZIP_STORED, os.remove),
            ("archive cut short", zipfile.ZIP_STORED, cut),
        ]
        for label, compression, change in cases:
            with self.subTest(label):
                path = os.path.join(temp_dir(self), "archive.zip")
                with zipfile.ZipFile(path, "w", compression) as archive:
                    archive.writestr("first.txt", b"x" * 100)
                    archive.writestr("m.pyc", good)
                entry = zipimport._read_directory(path)["m.pyc"]
                if change:
                    change(path)
                    zipimport._zip_directory_cache.pop(path, None)
                ours = outcome(module.read_entry, path, entry)
                self.assertEqual(ours, outcome(zipimport._get_data, path, entry))
                if change is None:
                    self.assertEqual(ours, good)

    def test_other_archives_keep_zipimports_importer(self):
        # One of another maker may hold a compiled module that does not load,
        # which zipimport passes over for the next entry: it is not ours to serve.
        module = load_template()
        path = self.make_archive({"m.py": b"X = 2\n"})
        self.assertNotIn(path, module.ROOTS)
        with self.assertRaises(ImportError):
            module.path_hook(path)


def import_record(record):
    """What the application sees of an import record, its loader by identity."""
    if record is None:
        return None
    return (record.name, record.origin, id(record.loader), type(record.loader).__name__,
            getattr(record.loader, "archive", None), getattr(record.loader, "prefix", None),
            record.submodule_search_locations, record.has_location, record.cached, record.parent, record.loader_state)


class TheArchivesFinder(unittest.TestCase):
    """__startup__ answers imports from the archive's directory before the
    import system's search: with the search's own record wherever it answers,
    and nothing wherever the search could come to another."""

    def setUp(self):
        good = TheImporterAlone.pyc(self, b"X = 1\n")
        work = temp_dir(self)
        self.archive = os.path.join(work, "lib", "library.zip")
        self.lib = os.path.dirname(self.archive)
        self.first = os.path.join(work, "first")
        os.makedirs(self.first)
        os.makedirs(self.lib)
        with open(os.path.join(self.first, "m.py"), "w") as f:
            f.write("X = 3\n")
        with zipfile.ZipFile(self.archive, "w") as archive:
            for name in ("m.pyc", "p/__init__.pyc", "p/sub.pyc", "p/inner/__init__.pyc", "p/inner/deep.pyc",
                         "s/__init__.py", "s.pyc", "ns/x.pyc", "both/__init__.pyc", "both.pyc"):
                archive.writestr(name, b"X = 1\n" if name.endswith(".py") else good)
            archive.writestr("q.py", b"Y = 2\n")
        folder.write_index(self.archive)
        saved = (sys.path[:], sys.path_hooks[:], dict(sys.path_importer_cache))

        def restore():
            sys.path[:], sys.path_hooks[:] = saved[:2]
            sys.path_importer_cache.clear()
            sys.path_importer_cache.update(saved[2])
            zipimport._zip_directory_cache.pop(self.archive, None)
        self.addCleanup(restore)
        # As the launcher starts it: the folder's two places alone on sys.path.
        sys.path[:] = [self.archive, self.lib]
        self.module = load_template()
        sys.path_importer_cache.clear()
        sys.path_hooks[:] = saved[1]
        self.module.install_archive()
        self.hooks = sys.path_hooks[:]

    def both(self, name, path=None):
        ours = self.module.find_spec(name, path)
        theirs = importlib.machinery.PathFinder.find_spec(name, path)
        return import_record(ours), import_record(theirs)

    def test_the_search_s_own_record(self):
        package = os.path.join(self.archive, "p")
        cases = [
            ("module", "m", None),
            ("package", "p", None),
            ("package before a module of its name", "both", None),
            ("submodule", "p.sub", [package]),
            ("subpackage", "p.inner", [package]),
            ("two levels down", "p.inner.deep", [os.path.join(package, "inner")]),
        ]
        for label, name, path in cases:
            with self.subTest(label):
                ours, theirs = self.both(name, path)
                self.assertIsNotNone(theirs)
                self.assertEqual(ours, theirs)

    def test_left_to_the_search(self):
        package = os.path.join(self.archive, "p")
        cases = [
            ("a source package before a compiled module", "s", None, None),
            ("a source alone", "q", None, None),
            ("a directory without __init__", "ns", None, None),
            ("absent", "absent", None, None),
            ("absent below a package", "p.absent", [package], None),
            ("a package with two places", "p.sub", [package, self.first], None),
            ("a package's path not a list", "p.sub", (package,), None),
            ("a place outside the folder", "m", [self.first], None),
            ("a directory first on sys.path", "m", None, lambda: sys.path.insert(0, self.first)),
            ("the archive not first on sys.path", "m", None, lambda: sys.path.reverse()),
            ("another hook first", "p.sub", [package],
             lambda: sys.path_hooks.insert(0, zipimport.zipimporter)),
            ("a place the search gives no importer", "p.sub", [package],
             lambda: sys.path_importer_cache.__setitem__(package, None)),
            ("another importer for the archive", "m", None,
             lambda: sys.path_importer_cache.__setitem__(self.archive, zipimport.zipimporter(self.archive))),
        ]
        for label, name, path, change in cases:
            with self.subTest(label):
                sys.path[:] = [self.archive, self.lib]
                sys.path_importer_cache.clear()
                sys.path_hooks[:] = self.hooks
                if change:
                    change()
                self.assertIsNone(self.module.find_spec(name, path))
                if label == "a directory first on sys.path":
                    self.assertEqual(self.both(name, path)[1][1], os.path.join(self.first, "m.py"))


if __name__ == "__main__":
    unittest.main()
