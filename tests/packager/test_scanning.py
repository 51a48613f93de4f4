"""What the scans find that no import statement says: the module names in
the string tables of compiled Cython modules (compressed or back to back,
only in read-only data, decoded within bounds), names computed from default
arguments and module constants, "module:attribute" strings, and dotted names
kept in strings of the code."""

import os
import struct
import sys
import tempfile
import textwrap
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from packager.analysis import scanning  # noqa: E402
from support import FIXTURES  # noqa: E402

TABLES = os.path.join(FIXTURES, "scanning")
# What tables.pyx imports; "decimal" is also in the module's plain strings.
IMPORTED = {"cmath", "fractions", "json.decoder", "decimal", "collections"}


def temp_file(test, data):
    handle, path = tempfile.mkstemp(prefix="scanning-")
    with os.fdopen(handle, "wb") as f:
        f.write(data)
    test.addCleanup(os.remove, path)
    return path


def cython_table(names):
    """A string table as Cython 3.3 writes one: its non-interned text,
    then its interned names, each part sorted, back to back; and the C
    array of their lengths."""
    text = sorted(["(tree fragment)", "Cannot pickle this object"])
    interned = sorted(set(names) | {"__main__", "__module__", "__name__", "__qualname__", "__test__",
                                    "asyncio.coroutines", "cline_in_traceback"})
    strings = [s.encode() for s in text + interned]
    return b"".join(strings), struct.pack("<%dI" % len(strings), *map(len, strings))


def elf(sections):
    """A little-endian ELF64 file of the sections [(name, flags, data)],
    all of type PROGBITS (flags: "a" allocated, "w" writable, "x" code)."""
    names = b"\0" + b"".join(name.encode() + b"\0" for name, _, _ in sections) + b".shstrtab\0"
    body, headers, offset, label = b"", [bytes(64)], 64, 1
    for name, flags, data in sections + [(".shstrtab", None, names)]:
        bits = ("a" in flags) * 2 + ("w" in flags) * 1 + ("x" in flags) * 4 if flags is not None else 0
        kind = 3 if flags is None else 1
        headers.append(struct.pack("<IIQQQQIIQQ", label, kind, bits, 0, offset + len(body), len(data), 0, 0, 1, 0))
        label += len(name) + 1
        body += data + bytes(-len(data) % 8)
    table = 64 + len(body)
    header = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 0, table, 0, 64, 0, 0, 64,
                                                              len(headers), len(headers) - 1)
    return header + body + b"".join(headers)


def lzss(data):
    """Cython's LZSS encoding of `data`: a flags byte for every eight items,
    each a literal byte or a reference back (distance past the match, length)
    in two or three bytes; references do not overlap what they copy."""
    out, flags_at, flags, count, pos = bytearray(b"\0"), 0, 0, 0, 0
    while pos < len(data):
        best = (0, 0)
        for start in range(max(0, pos - 8000), pos):
            length = 0
            while length < 258 and pos + length < len(data) and start + length < pos and \
                    data[start + length] == data[pos + length]:
                length += 1
            if length >= 3 and length > best[1] and pos - start - length < 0x80 + (1 << 14):
                best = (pos - start - length, length)
        back, length = best
        if length >= 3 and back <= 0x7F:
            out += bytes((back, length - 3))
        elif length >= 4 and back < 0x80 + (1 << 14):
            back -= 0x80
            out += bytes((back & 0x7F | 0x80, (back >> 7) & 0x7F | 0x80, length - 3))
        else:
            flags |= 1 << count
            out.append(data[pos])
            length = 1
        pos += length
        count += 1
        if count == 8:
            out[flags_at] = flags
            flags_at, flags, count = len(out), 0, 0
            out.append(0)
    out[flags_at] = flags | (0xFF << count & 0xFF) if count else out[flags_at]
    if not count:
        out.pop()
    return bytes(out)


class CythonTables(unittest.TestCase):
    def test_real_tables(self):
        # file, the module it imports to decompress its table
        cases = [("cython3.3-lzss.rodata", set()), ("cython3.3-plain.rodata", set()),
                 ("cython3.2-zlib.rodata", {"zlib"}), ("cython3.2-bz2.rodata", {"bz2"})]
        for name, decompressors in cases:
            with self.subTest(name):
                found = scanning.binary_strings(os.path.join(TABLES, name))
                self.assertLessEqual(IMPORTED, found.table)
                self.assertLessEqual(IMPORTED, scanning.binary_names(os.path.join(TABLES, name)))
                self.assertEqual(found.decompressors, decompressors)
                self.assertEqual(found.unsplit, [])
                # Whole strings, not runs of names back to back.
                self.assertIn("cline_in_traceback", found.table)
                self.assertFalse([s for s in found.table if "cmath" in s and s != "cmath"])

    def test_lzss_stream_that_starts_with_references(self):
        # Repeats in its first bytes: no all-literal group at its start.
        table, lengths = cython_table(["fractions", "mypkg.plugins"])
        table = b"''''''''''''" + table
        lengths = struct.pack("<I", 12) + lengths
        stream = lzss(table)
        self.assertNotEqual(stream[0], 0xFF)
        data = b"\x01\x02\0" * 50 + stream
        found = scanning.binary_strings(temp_file(self, data + bytes(32 + -len(data) % 4) + lengths))
        self.assertIn("mypkg.plugins", found.table)
        self.assertIn("fractions", found.table)

    def test_only_read_only_data_is_decoded(self):
        table, lengths = cython_table(["readonly.names"])
        other, _ = cython_table(["writable.names"])
        code, _ = cython_table(["code.names"])
        path = temp_file(self, elf([(".text", "ax", zlib.compress(code, 9)),
                                    (".rodata", "a", lengths + zlib.compress(table, 9) + b"zlib\0"),
                                    (".data", "aw", zlib.compress(other, 9))]))
        found = scanning.binary_strings(path)
        self.assertIn("readonly.names", found.table)
        self.assertEqual(found.decompressors, {"zlib"})
        names = found.names()
        self.assertNotIn("writable.names", names)
        self.assertNotIn("code.names", names)

    def test_table_without_its_lengths(self):
        # The lengths kept in code (a small table): its text to search, its runs.
        table, _ = cython_table(["cmath"])
        found = scanning.binary_strings(temp_file(self, b"\0" + table + b"\0"))
        self.assertEqual(found.table, set())
        self.assertEqual(found.unsplit, [table.decode()])
        self.assertTrue([token for token in found.tokens if "cmath" in token])

    def test_bounds(self):
        # Streams that decode to more than a table can be: cut, each and in all.
        bomb = zlib.compress(bytes(scanning.TABLE_LIMIT + (1 << 20)), 9)
        data = b"\0".join([bomb] * (scanning.TABLES_LIMIT // scanning.TABLE_LIMIT + 2))
        order, regions = scanning.read_only_data(data)
        tables = scanning.compressed_tables(data, regions)
        self.assertTrue(all(len(table) <= scanning.TABLE_LIMIT for table, _ in tables))
        self.assertLessEqual(sum(len(table) for table, _ in tables), scanning.TABLES_LIMIT)
        # An LZSS stream that copies its last eight bytes on and on.
        repeats = b"\xff__main__" + (b"\0" + b"\0\x05" * 8) * (scanning.TABLE_LIMIT // 48)
        tables = scanning.compressed_tables(repeats, [(0, len(repeats))])
        self.assertEqual([len(table) for table, _ in tables], [scanning.TABLE_LIMIT])

    def test_broken_and_foreign_data(self):
        with open(os.path.join(TABLES, "cython3.3-lzss.rodata"), "rb") as f:
            real = f.read()
        stream = real.index(b"\xff(tree fr")
        # data, whether a table is still found
        cases = [("stream cut short", real[:stream + 400], False), ("lengths lost", real[stream:], False),
                 ("noise", bytes(range(256)) * 64, False), ("ELF cut short", elf([(".rodata", "a", real)])[:200], False),
                 ("empty", b"", False), ("whole", real, True)]
        for name, data, table in cases:
            with self.subTest(name):
                found = scanning.binary_strings(temp_file(self, data))
                self.assertEqual(bool(found.table), table)
                self.assertEqual(found.decompressors, set())


def scan(source, module="app.loader", is_package=False):
    return scanning.scan_code(compile(textwrap.dedent(source), module, "exec"), module, is_package)


class ComputedNames(unittest.TestCase):
    def test_prefixes_from_defaults_and_constants(self):
        # source, packages shipped whole, literal imports
        cases = [
            ('def load(name, base="mypkg.plugins"):\n    return importlib.import_module(f"{base}.{name}")\n',
             ["mypkg.plugins"], []),
            ('def load(name: str, base: str = "mypkg.plugins") -> object:\n'
             '    return importlib.import_module("%s.%s" % (base, name))\n', ["mypkg.plugins"], []),
            ('def load(name, *, base="mypkg.plugins"):\n    return importlib.import_module("{}.{}".format(base, name))\n',
             ["mypkg.plugins"], []),
            ('BASE = "mypkg.plugins"\ndef load(name):\n    return importlib.import_module(BASE + "." + name)\n',
             ["mypkg.plugins"], []),
            ('BASE = "mypkg.plugins"\ndef load(name):\n    return __import__(f"{BASE}.{name}")\n', ["mypkg.plugins"], []),
            ('BASE = "mypkg.plugins"\ndef load():\n    return importlib.import_module(BASE + ".core")\n',
             [], ["mypkg.plugins.core"]),
            # Not known: bound twice, or rebound in the function.
            ('BASE = "mypkg.plugins"\nBASE = "other.plugins"\ndef load(name):\n'
             '    return importlib.import_module(BASE + "." + name)\n', [], []),
            ('def load(name, base="mypkg.plugins"):\n    base = name.upper()\n'
             '    return importlib.import_module(f"{base}.{name}")\n', [], []),
            # As before: literal prefixes.
            ('def load(name):\n    return importlib.import_module("pkg.plugins.%s" % name)\n', ["pkg.plugins"], []),
            ('def load(name):\n    return importlib.import_module("pkg.plugins." + name)\n', ["pkg.plugins"], []),
            # A template filled from what no scan can know (a table's entry).
            ('TABLE = {"a": "b"}\ndef load(kind):\n    return __import__("pkg.plugins.%s" % TABLE[kind], None, None, ["x"])\n',
             ["pkg.plugins"], []),
        ]
        for source, packages, imports in cases:
            with self.subTest(source.splitlines()[0]):
                found = scan("import importlib\n" + source)
                self.assertEqual([p for p, _, _ in found.packages], packages)
                self.assertEqual([i for i, _, _ in found.imports], imports)

    def test_own_package_when_the_prefix_is_unknown(self):
        found = scan('def load(name):\n    return importlib.import_module("." + name, __package__)\n',
                     "app.plugins", True)
        self.assertEqual((found.packages, [why for _, why in found.own]), ([], ["import_module of a computed name"]))
        found = scan('def load(name, base="mypkg.plugins"):\n    return importlib.import_module(f"{base}.{name}")\n',
                     "app.plugins", True)
        self.assertEqual(([p for p, _, _ in found.packages], found.own), (["mypkg.plugins"], []))


class NamesInStrings(unittest.TestCase):
    def test_attribute_after_a_colon(self):
        source = 'LOOPS = {"fast": "mypkg.loops:make_loop", "worker": "mypkg.workers:Worker.run"}\n'
        co = compile(source, "mypkg/config.py", "exec")
        self.assertEqual(scanning.own_dotted_names(co, "mypkg", "mypkg"), {"mypkg.loops", "mypkg.workers"})
        found = scan('worker_class = "uvicorn.workers:UvicornWorker"\nentry = "mytool:main"\n')
        self.assertEqual([(name, line) for name, line, _ in found.mentions],
                         [("uvicorn.workers", 1), ("mytool", 2)])

    def test_dotted_names_kept_in_strings(self):
        found = scan('''\
            import markdown
            EXTENSIONS = ["pkg.ext.name", "pkg.ext.other"]
            def render(text):
                return markdown.markdown(text, extensions=[
                    "markdown.extensions.tables",
                    "markdown.extensions.toc"])
            WHERE = ("no dots", "1.2.3", "a.b c", ".relative", "trailing.", "plain")
            APPS = {"admin": "django.contrib.admin"}
            ''')
        self.assertEqual(sorted((name, line) for name, line, _ in found.mentions),
                         [("django.contrib.admin", 8), ("markdown.extensions.tables", 5),
                          ("markdown.extensions.toc", 6), ("pkg.ext.name", 2), ("pkg.ext.other", 2)])
        self.assertEqual({how for _, _, how in found.mentions}, {scanning.MENTIONED})
        self.assertNotEqual(scanning.MENTIONED, "import_module")

    def test_a_name_imported_by_a_call_is_no_mention(self):
        found = scan('import importlib\nimportlib.import_module("pkg.sub")\nOTHER = "pkg.other"\n')
        self.assertEqual([(name, line) for name, line, _ in found.imports], [("pkg.sub", 2)])
        self.assertEqual([(name, line) for name, line, _ in found.mentions], [("pkg.other", 3)])


if __name__ == "__main__":
    unittest.main()
