"""Packaging the same input twice gives the same bytes, whatever the hash
seed, the current directory or the output's path, and the archive holds no
path of the machine that made it."""

import marshal
import os
import sys
import unittest
import zipfile

from support import ENV, EXAMPLE, FIXTURES, SOURCE_DIR, PackagerTest, temp_dir


def contents(directory):
    found = {}
    for parent, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, directory)] = (f.read(), os.stat(path).st_mode)
    return found


def machine_paths(*extra):
    """Paths of this machine that a compiled file could carry: the sources,
    the output, the home folder, an interpreter installed outside the
    system's directories (whose names the standard library itself uses)."""
    paths = {SOURCE_DIR, os.path.expanduser("~")} | set(extra)
    for prefix in (sys.prefix, sys.base_prefix, os.path.dirname(os.path.realpath(sys.executable))):
        if not prefix.startswith(("/usr/", "/bin", "/lib")) and prefix not in ("/usr", "/"):
            paths.add(prefix)
    paths |= {os.path.realpath(p) for p in paths}
    return sorted(p for p in paths if len(p) > 1 and os.path.isabs(p))


class Reproducible(PackagerTest):
    def test_same_input_gives_same_bytes(self):
        # The example in both layouts, and the data-files fixture (in the
        # archive layout, a package as compiled files in lib/ beside it).
        data_app = os.path.join(FIXTURES, "data", "data_app.py")
        for script, layout in ((EXAMPLE, "files"), (EXAMPLE, "zip"), (data_app, "zip")):
            with self.subTest(os.path.basename(script), layout=layout):
                work = temp_dir(self)
                first = os.path.join(work, "a")
                second = os.path.join(work, "some", "much", "longer", "path", "b")
                os.makedirs(os.path.dirname(second))
                # Before 3.11 marshal writes frozensets in hash order: other
                # seeds must not give other bytes.
                self.package_ok(script, "--name", "app", "--output", first, "--layout", layout,
                                env=dict(ENV, PYTHONHASHSEED="1"))
                self.package_ok(os.path.relpath(script, os.path.dirname(second)), "--name", "app",
                                "--output", "b", "--layout", layout, cwd=os.path.dirname(second),
                                env=dict(ENV, PYTHONHASHSEED="2"))
                a, b = contents(first), contents(second)
                self.assertEqual(sorted(a), sorted(b))
                self.assertEqual([name for name in a if a[name] != b[name]], [])
                self.main_file = os.path.basename(script)
                archive = os.path.join(first, "lib", "library.zip")
                self.assertEqual(os.path.exists(archive), layout == "zip")
                if layout == "zip":
                    self.check_archive(archive, machine_paths(work))
                for name, (data, _) in a.items():
                    if name.endswith(".pyc"):
                        # Named as found below its search entry: lib/, or
                        # lib/start-up while the interpreter starts.
                        below = name.replace(os.sep, "/").split("/", 1)[1]
                        if below.startswith("start-up/"):
                            below = below[len("start-up/"):]
                        self.check_pyc(below, data, machine_paths(work))

    def check_archive(self, path, paths):
        with zipfile.ZipFile(path) as archive:
            infos = archive.infolist()
            names = [info.filename for info in infos]
            self.assertEqual(names, sorted(names))
            for info in infos:
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0), info.filename)
                self.assertEqual(info.compress_type, zipfile.ZIP_STORED, info.filename)
                self.check_pyc(info.filename, archive.read(info), paths)

    def check_pyc(self, name, data, paths):
        self.assertTrue(name.endswith(".pyc"), name)
        # Unchecked hash-based: no time stamp, and no source to look for.
        self.assertEqual(int.from_bytes(data[4:8], "little"), 1, name)
        code = marshal.loads(data[16:])
        # Tracebacks name the file by its place in the archive or in lib/.
        self.assertEqual(code.co_filename, self.main_file if name == "__main__.pyc" else name[:-1])
        for path in paths:
            self.assertFalse(path.encode() in data, "%s holds %s" % (name, path))


if __name__ == "__main__":
    unittest.main()
