"""What code asks for by name rather than by an import statement: the names
given to importlib.import_module, __import__, find_spec and
pkgutil.resolve_name, the imports made with a name computed at run time, the
listing of a package's own directory, the dotted names a package keeps of its
own modules, and the module names an extension module carries in its strings.

Bytecode is read through dis.get_instructions and judged by instruction
names and argument values only, which read the same on every version from
3.8 on (3.11's PRECALL and PUSH_NULL, 3.12's LOAD_ATTR for methods, 3.13's
FORMAT_SIMPLE are all seen through)."""

import array
import collections
import dis
import importlib
import importlib.util
import re
import string
import struct
import sys
import zlib

# Calls that import the module named by their first argument.
IMPORTING = frozenset(("import_module", "__import__"))
# Calls that only find or resolve a module by name: a literal name is followed,
# a computed one is ordinary import-system work (finders of one's own).
FINDING = frozenset(("find_spec", "resolve_name", "find_loader", "get_loader"))
# Calls that list modules or files of a directory.
LISTING = frozenset(("iter_modules", "walk_packages", "listdir", "scandir", "glob", "iglob", "rglob", "walk",
                     "iterdir"))
CALLED = IMPORTING | FINDING | LISTING
# Names that show a code object can hold one of these calls, or reads a
# package's directory: only such code objects are decoded.
INTERESTING = CALLED | {"__path__"}
# A module that names itself this way imports relative to its own package.
SELF_NAMES = frozenset(("__name__", "__package__", "__spec__"))
# pkgutil's and setuptools' ways of sharing a package's name among several
# directories read __path__ without listing it.
NAMESPACE_IDIOMS = frozenset(("extend_path", "declare_namespace"))

LOADS = frozenset(("LOAD_NAME", "LOAD_GLOBAL", "LOAD_ATTR", "LOAD_METHOD", "LOAD_FAST", "LOAD_DEREF",
                   "LOAD_FAST_CHECK", "LOAD_FAST_LOAD_FAST", "LOAD_CLOSURE"))
BUILDING = frozenset(("BINARY_ADD", "BINARY_OP", "BINARY_MODULO", "FORMAT_VALUE", "FORMAT_SIMPLE",
                      "FORMAT_WITH_SPEC", "CONVERT_VALUE", "BUILD_STRING"))
SKIPPED = frozenset(("PUSH_NULL", "EXTENDED_ARG", "CACHE", "NOP"))

DOTTED = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)+\.?$")
NAME_PART = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# Names that only import_module can import (mypyc's shared module starts
# with its hash) are still names of modules.
BINARY_PART = re.compile(r"^[A-Za-z0-9_]+$")


def code_objects(co):
    """The code object `co` and every code object nested in its constants
    (functions, classes, comprehensions), depth first."""
    yield co
    for const in co.co_consts:
        if hasattr(const, "co_code"):
            yield from code_objects(const)


def resolve(name, package):
    """The absolute name of `name` (relative when it starts with dots) from
    within `package`; None when it climbs out of it."""
    if not name.startswith("."):
        return name
    try:
        return importlib.util.resolve_name(name, package)
    except (ImportError, ValueError):
        return None


def _name_before(instructions, index):
    """The dotted name loaded by the chain of loads that ends at `index`
    (e.g. pygments.lexers for LOAD_GLOBAL pygments, LOAD_ATTR lexers)."""
    parts = []
    while index >= 0 and instructions[index].opname in LOADS:
        argval = instructions[index].argval
        if not isinstance(argval, str):
            return None
        parts.append(argval)
        if instructions[index].opname not in ("LOAD_ATTR", "LOAD_METHOD"):
            return ".".join(reversed(parts))
        index -= 1
    return None


class Findings:
    """What one module's code asks for beyond its import statements."""

    def __init__(self):
        self.imports = []   # (absolute name, line, call) of literal names
        self.packages = []  # (package, line, why) to ship whole
        self.own = []       # (line, why): its own package is drawn from by a computed name
        self.lists = False  # it lists a directory (its own, or one it imports from by computed names)
        self.mentions = []  # (dotted name, line, MENTIONED): a module its strings may name
        self.unresolved = []  # (line, call): imports of names that only the running code knows


# How a module is named by a string of the code that no call imports
# (extensions, plugins, workers named to a framework): a candidate only.
MENTIONED = "a dotted name in a string"
# Such a string: a dotted name, or a name with an attribute after a colon
# ("uvicorn.workers:UvicornWorker", "mypkg:main"), whose module is the part
# before the colon.
MENTION = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(?:(?:\.[A-Za-z_][A-Za-z0-9_]*)+(?::[A-Za-z_][\w.]*)?"
                     r"|:[A-Za-z_][\w.]*)$")


class _Unknown:
    """A part of a computed name not known before the code runs."""

    def __repr__(self):
        return "<unknown>"


UNKNOWN = _Unknown()
NAME_LOADS = frozenset(("LOAD_NAME", "LOAD_GLOBAL", "LOAD_FAST", "LOAD_DEREF", "LOAD_FAST_CHECK",
                        "LOAD_FAST_BORROW"))
CALLS = frozenset(("CALL", "CALL_FUNCTION", "CALL_METHOD", "CALL_FUNCTION_KW", "CALL_KW", "CALL_FUNCTION_EX"))
PLACEHOLDER = re.compile(r"%(?:\(\w*\))?[-#0 +]*\d*(?:\.\d+)?[a-zA-Z%]")


def _joined(*values):
    """Parts (text or UNKNOWN) of the values' concatenation, texts merged."""
    parts = []
    for value in values:
        for part in value:
            if isinstance(part, str) and parts and isinstance(parts[-1], str):
                parts[-1] += part
            else:
                parts.append(part)
    return tuple(parts)


def _text(value):
    return isinstance(value, tuple) and all(isinstance(part, (str, _Unknown)) for part in value)


def _percent(template, arguments):
    """`template` % `arguments`, as parts."""
    if len(template) != 1 or not isinstance(template[0], str):
        return (UNKNOWN,)
    items = list(arguments[1]) if isinstance(arguments, list) else [arguments]
    parts, last = [], 0
    for match in PLACEHOLDER.finditer(template[0]):
        parts.append((template[0][last:match.start()],))
        last = match.end()
        if match.group() == "%%":
            parts.append(("%",))
        elif not items:
            return (UNKNOWN,)
        else:
            item = items.pop(0)
            parts.append(item if match.group() in ("%s", "%d", "%i") and _text(item) else (UNKNOWN,))
    parts.append((template[0][last:],))
    return _joined(*parts)


def _format(template, arguments):
    """`template`.format(*arguments), as parts (named fields are unknown)."""
    if len(template) != 1 or not isinstance(template[0], str):
        return (UNKNOWN,)
    parts, automatic = [], 0
    try:
        for literal, field, layout, conversion in string.Formatter().parse(template[0]):
            parts.append((literal,))
            if field is None:
                continue
            if field == "":
                field, automatic = str(automatic), automatic + 1
            known = field.isdigit() and int(field) < len(arguments) and not layout and conversion in (None, "s")
            value = arguments[int(field)] if known else None
            parts.append(value if known and _text(value) else (UNKNOWN,))
    except ValueError:
        return (UNKNOWN,)
    return _joined(*parts)


def _evaluate(instructions, index, known):
    """The first argument, as parts, of the call whose arguments start at
    instructions[index]: made of literal strings and the names in `known`,
    joined by +, %, str.format and f-strings. None where it is made some
    other way."""
    stack = []
    for ins in instructions[index:index + 64]:
        op = ins.opname
        try:
            if op == "LOAD_CONST":
                value = ins.argval
                if isinstance(value, str):
                    stack.append((value,))
                elif isinstance(value, tuple):
                    stack.append(["tuple", [(item,) if isinstance(item, str) else (UNKNOWN,) for item in value]])
                else:
                    stack.append((UNKNOWN,))
            elif op in NAME_LOADS:
                value = known.get(ins.argval) if isinstance(ins.argval, str) else None
                stack.append((value,) if value is not None else (UNKNOWN,))
            elif op == "LOAD_FAST_LOAD_FAST":
                for name in ins.argval:
                    value = known.get(name)
                    stack.append((value,) if value is not None else (UNKNOWN,))
            elif op in ("LOAD_ATTR", "LOAD_METHOD"):
                owner = stack.pop()
                stack.append(["format", owner] if ins.argval == "format" and _text(owner) else (UNKNOWN,))
            elif op == "FORMAT_VALUE":
                if ins.arg & 4:
                    stack.pop()
                value = stack.pop()
                stack.append(value if _text(value) and ins.arg & 3 in (0, 1) else (UNKNOWN,))
            elif op == "FORMAT_SIMPLE":
                value = stack.pop()
                stack.append(value if _text(value) else (UNKNOWN,))
            elif op == "CONVERT_VALUE":
                # !s keeps a string (3.13 writes "%s" % x so as well).
                value = stack.pop()
                stack.append(value if _text(value) and ins.arg == 1 else (UNKNOWN,))
            elif op == "FORMAT_WITH_SPEC":
                stack.pop()
                stack.pop()
                stack.append((UNKNOWN,))
            elif op == "BUILD_STRING":
                values = stack[len(stack) - ins.arg:]
                del stack[len(stack) - ins.arg:]
                stack.append(_joined(*[value if _text(value) else (UNKNOWN,) for value in values]))
            elif op == "BUILD_TUPLE":
                values = stack[len(stack) - ins.arg:] if ins.arg else []
                del stack[len(stack) - ins.arg:]
                stack.append(["tuple", values])
            elif op in ("BINARY_ADD", "BINARY_MODULO", "BINARY_OP"):
                right, left = stack.pop(), stack.pop()
                sign = {"BINARY_ADD": "+", "BINARY_MODULO": "%"}.get(op, ins.argrepr.rstrip("="))
                if sign == "+" and _text(left) and _text(right):
                    stack.append(_joined(left, right))
                elif sign == "%" and _text(left):
                    stack.append(_percent(left, right))
                else:
                    stack.append((UNKNOWN,))
            elif op in ("PRECALL", "KW_NAMES", "CACHE", "NOP", "EXTENDED_ARG", "PUSH_NULL"):
                continue
            elif op in CALLS:
                count = ins.arg or 0
                if op not in ("CALL", "CALL_FUNCTION", "CALL_METHOD") or len(stack) <= count:
                    break  # the call the arguments are for
                arguments = stack[len(stack) - count:] if count else []
                del stack[len(stack) - count:]
                method = stack.pop()
                stack.append(_format(method[1], arguments) if isinstance(method, list) and method[0] == "format"
                             else (UNKNOWN,))
            else:
                return None
        except (IndexError, TypeError):
            return None
    return stack[0] if stack and _text(stack[0]) else None


def _stack_effect(ins):
    try:
        return dis.stack_effect(ins.opcode, ins.arg if ins.opcode >= dis.HAVE_ARGUMENT else None)
    except ValueError:
        return None


def _producer(instructions, end):
    """The index of the first instruction of those, ending at `end`, that
    push one value; None where it cannot be told."""
    depth = 0
    for index in range(end, -1, -1):
        effect = _stack_effect(instructions[index])
        if effect is None or instructions[index].opname.startswith(("JUMP", "POP_JUMP", "RETURN")):
            return None
        depth += effect
        if depth == 1:
            return index
    return None


def _constant_strings(instructions, start, end):
    """{key: value} of a dict of literal keys and strings made by
    instructions[start:end + 1]: BUILD_CONST_KEY_MAP or BUILD_MAP."""
    last = instructions[end]
    loads = instructions[start:end]
    if any(ins.opname != "LOAD_CONST" for ins in loads):
        return {}
    values = [ins.argval for ins in loads]
    if last.opname == "BUILD_CONST_KEY_MAP" and values and isinstance(values[-1], tuple):
        pairs = zip(values[-1], values[:-1])
    elif last.opname == "BUILD_MAP":
        pairs = zip(values[0::2], values[1::2])
    else:
        return {}
    return {key: value for key, value in pairs if isinstance(key, str) and isinstance(value, str)}


def function_defaults(code):
    """{code object: {argument: string}} of the functions that `code` makes,
    for their arguments whose default values are literal strings."""
    found = {}
    try:
        instructions = list(dis.get_instructions(code))
    except (TypeError, ValueError):
        return found
    for index, ins in enumerate(instructions):
        if ins.opname != "LOAD_CONST" or not hasattr(ins.argval, "co_code"):
            continue
        child = ins.argval
        # MAKE_FUNCTION's flags, after the qualified name up to 3.10; from
        # 3.13 on one SET_FUNCTION_ATTRIBUTE after it for each.
        flags, made = 0, False
        for later in instructions[index + 1:index + 12]:
            if later.opname == "MAKE_FUNCTION":
                flags, made = flags | (later.arg or 0), True
            elif later.opname == "SET_FUNCTION_ATTRIBUTE" and made:
                flags |= later.arg or 0
            elif later.opname != "LOAD_CONST" or made:
                break
        values = {}
        end = index - 1
        # Below the code object: defaults, keyword defaults, annotations,
        # closure, pushed in that order.
        for bit in (8, 4, 2, 1):
            if not flags & bit:
                continue
            start = _producer(instructions, end) if end >= 0 else None
            if start is None:
                break
            if bit == 1 and start == end and isinstance(instructions[end].argval, tuple):
                defaults = instructions[end].argval
                positional = child.co_varnames[:child.co_argcount]
                for name, value in zip(positional[len(positional) - len(defaults):], defaults):
                    if isinstance(value, str):
                        values[name] = value
            elif bit == 2:
                values.update(_constant_strings(instructions, start, end))
            end = start - 1
        if values:
            found[child] = values
    return found


def module_constants(co):
    """{name: string} of the module's names bound once, at its top level,
    to a literal string (BASE = "mypkg.plugins")."""
    stores = collections.Counter()
    for code in code_objects(co):
        for ins in dis.get_instructions(code):
            if ins.opname in ("STORE_NAME", "STORE_GLOBAL", "DELETE_NAME", "DELETE_GLOBAL"):
                stores[ins.argval] += 1
    found = {}
    previous = None
    for ins in dis.get_instructions(co):
        if ins.opname in ("STORE_NAME", "STORE_GLOBAL") and stores[ins.argval] == 1 and previous is not None \
                and previous.opname == "LOAD_CONST" and isinstance(previous.argval, str):
            found[ins.argval] = previous.argval
        if ins.opname not in SKIPPED:
            previous = ins
    return found


def _lines(code, instructions):
    """{offset: line} of the instructions, a skipped one (3.11's PUSH_NULL)
    starting a line too."""
    lines, line = {}, code.co_firstlineno
    for ins in instructions:
        if isinstance(ins.starts_line, bool):  # 3.13 on
            line = ins.line_number if ins.starts_line and ins.line_number else line
        elif ins.starts_line:
            line = ins.starts_line
        lines[ins.offset] = line
    return lines


def _mentions(code):
    """Whether any constant of `code` is a string that MENTION matches."""
    for const in code.co_consts:
        items = const if isinstance(const, (tuple, frozenset)) else (const,)
        if any(isinstance(item, str) and len(item) < 200 and MENTION.match(item) for item in items):
            return True
    return False


def scan_code(co, module, is_package):
    """The Findings of the module `module` whose top-level code is `co`."""
    findings = Findings()
    package = module if is_package else module.rpartition(".")[0]
    constants = None
    parents = {}
    defaults = {}  # parent code object -> its function_defaults
    for code in code_objects(co):
        for const in code.co_consts:
            if hasattr(const, "co_code"):
                parents[const] = code
        interesting = INTERESTING & set(code.co_names)
        mentions = _mentions(code)
        if not interesting and not mentions:
            continue
        if interesting and constants is None:
            constants = module_constants(co)
        known = dict(constants or {})
        if interesting and code in parents:
            parent = parents[code]
            if parent not in defaults:
                defaults[parent] = function_defaults(parent)
            # A default argument rebound in the function is no longer known.
            stored = {i.argval for i in dis.get_instructions(code) if i.opname in ("STORE_FAST", "DELETE_FAST")}
            known.update((name, value) for name, value in defaults[parent].get(code, {}).items()
                         if name not in stored)
        for name in SELF_NAMES:
            known.pop(name, None)
        everything = list(dis.get_instructions(code))
        instructions = [i for i in everything if i.opname not in SKIPPED]
        lines = _lines(code, everything)
        uses_file = "__file__" in code.co_names
        imported = set()
        for index, ins in enumerate(instructions):
            line = lines[ins.offset]
            if ins.opname == "LOAD_CONST" and mentions:
                items = ins.argval if isinstance(ins.argval, (tuple, frozenset)) else (ins.argval,)
                for item in items:
                    if isinstance(item, str) and len(item) < 200 and MENTION.match(item):
                        findings.mentions.append((item.partition(":")[0], line, MENTIONED))
                continue
            if ins.opname not in LOADS or not isinstance(ins.argval, str) or not interesting:
                continue
            what = ins.argval
            if what == "__path__":
                if NAMESPACE_IDIOMS & set(code.co_names):
                    continue
                if ins.opname in ("LOAD_NAME", "LOAD_GLOBAL") and is_package:
                    findings.own.append((line, "reads its own __path__"))
                elif ins.opname == "LOAD_ATTR":
                    owner = _name_before(instructions, index - 1)
                    if owner:
                        findings.packages.append((owner, line, "reads %s.__path__" % owner))
                continue
            if what not in CALLED:
                continue
            if what in LISTING:
                findings.lists = True
                if uses_file or what in ("iter_modules", "walk_packages") and "__path__" in code.co_names:
                    findings.own.append((line, "lists its own directory with %s" % what))
                continue
            argument = instructions[index + 1] if index + 1 < len(instructions) else None
            if argument is None or argument.opname.startswith(("CALL", "PRECALL")):
                continue  # no argument: not a call of ours
            value = _evaluate(instructions, index + 1, known)
            if value is None:
                value = (argument.argval,) if argument.opname == "LOAD_CONST" and isinstance(argument.argval, str) \
                    else (UNKNOWN,)
                after = [i.opname for i in instructions[index + 2:index + 4]]
                if value[0] is not UNKNOWN and ("%" in value[0] or "{" in value[0] or after and (
                        after[0] in BUILDING or after[0] in LOADS and len(after) > 1 and after[1] in BUILDING)):
                    # A template filled from what the scan cannot know
                    # ("formats.%s" % TABLE[kind]): its text up to the
                    # first placeholder is the prefix.
                    value = (re.split(r"[%{]", value[0])[0], UNKNOWN)
            text = value[0] if isinstance(value[0], str) else ""
            if len(value) > 1 or value[0] is UNKNOWN or text.endswith("."):
                if what in IMPORTING:
                    prefix = text.rpartition(".")[0]
                    prefix = resolve(prefix, package) if prefix.strip(".") else None
                    if prefix:
                        findings.packages.append((prefix, line, "%s of a name that starts %s." % (what, prefix)))
                    elif is_package or SELF_NAMES & set(code.co_names):
                        # A package's own code imports by a computed name
                        # from the package; a plain module of it, when it
                        # names itself.
                        findings.own.append((line, "%s of a computed name" % what))
                    elif what in IMPORTING:
                        findings.unresolved.append((line, what))
                continue
            name = resolve(text, package)
            if name and all(NAME_PART.match(part) for part in name.split(".")):
                findings.imports.append((name, line, what))
                imported.add((text, line))
        if imported:
            findings.mentions = [m for m in findings.mentions if (m[0], m[1]) not in imported]
    return findings


# A name relative to the package that keeps it, as lazy-export tables
# write them ("._path.local:LocalPath").
RELATIVE = re.compile(r"^\.+[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*(:[A-Za-z_][\w.]*)?$")
# An absolute one with its attribute ("mypkg.loops:make_loop"), as
# frameworks are told which class or factory to load.
ATTRIBUTE_OF = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)+:[A-Za-z_][\w.]*$")


def own_dotted_names(co, top, package=None):
    """Dotted names, below the top-level package `top`, kept as string
    constants in the code: a package that writes its own modules' names down
    imports them by those names somewhere. A name ending in a dot is the
    prefix of such names. With `package`, names relative to it
    ("._path.local", "._path.local:LocalPath") count too, made absolute."""
    found = set()
    start = top + "."

    def consider(item):
        if not isinstance(item, str) or len(item) >= 200:
            return
        if item.startswith(start) and DOTTED.match(item):
            found.add(item)
        elif item.startswith(start) and ATTRIBUTE_OF.match(item):
            found.add(item.partition(":")[0])
        elif package and item.startswith(".") and RELATIVE.match(item):
            name = resolve(item.partition(":")[0], package)
            if name and name.startswith(start):
                found.add(name)

    for code in code_objects(co):
        for const in code.co_consts:
            if isinstance(const, tuple):
                for item in const:
                    consider(item)
            else:
                consider(const)
    return found


# Runs of name characters and dots in a binary: C strings are NUL-ended, but
# Rust and others keep them back to back, so a run may hold several names.
BINARY_TOKEN = re.compile(rb"[A-Za-z0-9_][A-Za-z0-9_.]{0,200}")
# A whole string of a string table that may name a module.
TABLE_NAME = re.compile(r"^[A-Za-z0-9_]+(\.[A-Za-z0-9_]+)*$")

# Cython (3.2 on) keeps a module's Python strings as one table: the strings
# back to back, text before bytes, each part sorted (the text sorted first
# by whether Cython interns the string), their lengths in arrays of C
# unsigned ints beside the code. Cython 3.2 compresses the table with zlib
# by default (bz2 or, on 3.14, compression.zstd when the build asks), and
# imports that module to read it; Cython 3.3 with its own LZSS, decoded in
# C. A table decodes to at most this many bytes, and all of one binary's to
# at most TABLES_LIMIT: beyond that it is a bomb, not a table.
TABLE_LIMIT = 4 << 20
TABLES_LIMIT = 16 << 20
# Dunder names glued together ("__main____module____name__") show a table
# whose strings are back to back: every Cython module's has them.
GLUED_DUNDERS = re.compile(rb"[a-z0-9]____[a-z]")
# Where a stream of each format may start: zlib's header (its check bits
# hold for these four), bzip2's and xz's magic numbers, zstd's frame. Cython
# writes its LZSS stream without a header: a flags byte, then eight
# literals while there is nothing to refer back to: a table's names make
# groups of eight literals, all flags set, from which its start is found.
ZLIB_START = re.compile(rb"\x78[\x01\x5e\x9c\xda]")
BZ2_START = re.compile(rb"BZh[1-9]1AY&SY")
XZ_START = re.compile(rb"\xfd7zXZ\x00")
ZSTD_START = re.compile(rb"\x28\xb5\x2f\xfd")
LZSS_START = re.compile(rb"\xff[\t\n\r\x20-\x7e]{8}")
# How far before its first all-literal group an LZSS stream may start.
LZSS_WINDOW = 4096
# Names every Cython module interns, and what an interned string looks
# like: names, dotted names, qualified names ("f.<locals>.g").
ANCHORS = (b"__name__", b"__main__", b"__module__", b"__test__")
INTERNED = re.compile(rb"^[!-~]+$")
# Padding, not compressed data: the compressor never writes this many zeros.
LZSS_END = bytes(16)
# Words whose two high bytes are zero, as the high bytes of the words at
# 4-byte places, OR-ed together, show them: runs of lengths.
SMALL_WORDS = re.compile(rb"\x00{4,}")
# ELF section header fields: type, flags and file offset, size.
SHT_PROGBITS, SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 1, 1, 2, 4
NOT_DATA = (".eh_frame", ".gcc_except_table", ".note")


class BinaryStrings:
    """What the bytes of an extension module name."""

    def __init__(self):
        self.tokens = set()         # identifier-like runs of its bytes and of its tables' decoded bytes
        self.table = set()          # whole strings of its string tables that may name modules
        self.decompressors = set()  # modules it imports to read its string table before anything else
        self.unsplit = []           # text of string tables whose lengths were not found (kept in code)

    def names(self):
        """Every name found, in one set: the tokens, the tables' strings and
        the decompressors' modules."""
        return self.tokens | self.table | self.decompressors


def read_only_data(data):
    """The byte order of an ELF file's words and the (start, end) of its
    sections of read-only data, where a compiler puts constant strings and
    arrays; little-endian and the whole file for anything else."""
    whole = ("<", [(0, len(data))])
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return whole
    order = "<" if data[5] == 1 else ">"
    wide = data[4] == 2
    try:
        if wide:
            (offset,) = struct.unpack_from(order + "Q", data, 0x28)
            size, count, names = struct.unpack_from(order + "HHH", data, 0x3a)
            layout = order + "IIQQQQ"
        else:
            (offset,) = struct.unpack_from(order + "I", data, 0x20)
            size, count, names = struct.unpack_from(order + "HHH", data, 0x2e)
            layout = order + "IIIIII"
        headers = [struct.unpack_from(layout, data, offset + index * size) for index in range(count)]
        table = headers[names] if names < count else None
    except struct.error:
        return whole
    regions = []
    for name, kind, flags, _address, start, length in headers:
        if kind != SHT_PROGBITS or not flags & SHF_ALLOC or flags & (SHF_WRITE | SHF_EXECINSTR):
            continue
        if table is not None:
            label = data[table[4] + name:table[4] + name + 64].split(b"\0")[0].decode("ascii", "replace")
            if label.startswith(NOT_DATA):
                continue
        if start + length <= len(data):
            regions.append((start, start + length))
    return (order, regions) if regions else whole


def _lzss(data, pos, end, limit):
    """Cython's LZSS stream at `pos` decoded until it refers before its
    start, reaches padding, `end` or `limit` bytes: the table, perhaps with
    some bytes of what follows it (the stream's length is in the code)."""
    out = bytearray()
    try:
        while pos < end and len(out) < limit:
            flags = data[pos]
            if flags == 0xFF:
                out += data[pos + 1:pos + 9]
                pos += 9
                continue
            if not flags and data[pos:pos + len(LZSS_END)] == LZSS_END:
                break
            pos += 1
            for _ in range(8):
                if flags & 1:
                    out.append(data[pos])
                    pos += 1
                else:
                    low, high = data[pos], data[pos + 1]
                    pos += 2
                    if not low & 0x80:
                        back, length = low, high
                    elif not high & 0x80:
                        back, length = 0x80 + ((high << 2) & 0x180 | low & 0x7F), high & 0x1F
                    else:
                        back, length = 0x80 + ((high & 0x7F) << 7 | low & 0x7F), data[pos]
                        pos += 1
                    length += 3
                    start = len(out) - back - length
                    if start < 0:
                        return out[:limit], pos
                    out += out[start:start + length]
                flags >>= 1
    except IndexError:
        pass
    return out[:limit], pos


def _decompressors():
    """(start pattern, new decompressor, module a Cython table so compressed imports)."""
    formats = [(ZLIB_START, zlib.decompressobj, "zlib")]
    for module, pattern, make in (("bz2", BZ2_START, lambda lib: lib.BZ2Decompressor),
                                  ("lzma", XZ_START, lambda lib: lambda: lib.LZMADecompressor(lib.FORMAT_XZ)),
                                  ("compression.zstd", ZSTD_START, lambda lib: lib.ZstdDecompressor)):
        try:
            formats.append((pattern, make(importlib.import_module(module)), module))
        except ImportError:
            pass  # an interpreter built without it reads no such table
    return formats


def _is_text(data):
    """Whether `data` starts as text does: UTF-8 (perhaps cut short) without
    control characters but tabs and newlines."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as failure:
        if failure.start < len(data) - 3:
            return False
        text = data[:failure.start].decode("utf-8")
    return all(char.isprintable() or char in "\t\n\r" for char in text)


def compressed_tables(data, regions):
    """[(decoded bytes, module its decompression imports or None)] of the
    compressed streams in the read-only data: every whole zlib, bzip2, xz
    (and, where this Python has it, zstd) stream, and every LZSS stream that
    decodes to text, each to at most TABLE_LIMIT bytes."""
    found = []
    budget = TABLES_LIMIT
    view = memoryview(data)
    for start, end in regions:
        for pattern, make, module in _decompressors():
            after = start
            for match in pattern.finditer(data, start, end):
                if match.start() < after or budget <= 0:
                    continue
                decompressor = make()
                try:
                    out = decompressor.decompress(view[match.start():end], min(TABLE_LIMIT, budget))
                except Exception:  # any fault of the stream: not one
                    continue
                if not decompressor.eof and len(out) < min(TABLE_LIMIT, budget):
                    continue
                budget -= len(out)
                found.append((out, module))
                after = end - len(decompressor.unused_data) if decompressor.eof else end
        after = start
        for match in LZSS_START.finditer(data, start, end):
            if match.start() < after or budget <= 0:
                continue
            out, _ = _lzss(data, match.start(), end, 64)
            if len(out) < 64 or not _is_text(bytes(out)):
                continue
            first = _lzss_start(data, max(start, after), match.start())
            out, stop = _lzss(data, first, end, min(TABLE_LIMIT, budget))
            budget -= len(out)
            found.append((bytes(out), None))
            after = stop
    return found


def _lzss_start(data, floor, found):
    """Where the LZSS stream that is being decoded at `found` starts: a
    table that starts with repeats (quotes, spaces) has no eight literals at
    its start, so its first all-literal group is further in. The earliest
    place after a NUL (the end of what comes before the literal) of the
    LZSS_WINDOW before it from which the stream decodes to text up to
    `found` starts it."""
    for place in range(max(floor, found - LZSS_WINDOW), found):
        if data[place - 1] or not data[place] & 1:
            continue
        out, stop = _lzss(data, place, found, LZSS_WINDOW * 9)
        if stop >= found and _is_text(bytes(out[:256])):
            return place
    return found


def _length_runs(data, regions, order):
    """Runs of at least four 4-byte words below 65536, at 4-byte places of
    the read-only data: where a string table's lengths may be."""
    runs = []
    for start, end in regions:
        start += -start % 4
        count = (end - start) // 4
        if count < 4:
            continue
        chunk = data[start:start + 4 * count]
        high = chunk[2::4], chunk[3::4]
        if order == ">":
            high = chunk[0::4], chunk[1::4]
        either = int.from_bytes(high[0], "little") | int.from_bytes(high[1], "little")
        words = array.array("I")
        if words.itemsize != 4:
            return runs
        words.frombytes(chunk)
        if (order == "<") != (sys.byteorder == "little"):
            words.byteswap()
        for match in SMALL_WORDS.finditer(either.to_bytes(count, "little")):
            runs.append(words[match.start():match.end()])
    return runs


def _text_end(table):
    """The length of the table's text part as far as UTF-8 says: bytes
    strings (code objects' line tables) are seldom UTF-8."""
    try:
        table.decode("utf-8")
        return len(table)
    except UnicodeDecodeError as failure:
        return failure.start


def split_table(table, runs):
    """The strings of the string table `table` by the run of lengths that
    splits it where the names Cython always interns stand ("__name__" and
    the like), up to the end of the sorted run of interned names around
    them; None where no run does. Cython 3.2 sorts the table by the strings'
    C names, 3.3 by the strings, but both keep the interned names last of
    the text, sorted by name; the lengths of what comes before show where
    the first string starts."""
    text = _text_end(table)
    best, longest = None, 3
    for anchor in ANCHORS:
        places = [match.start() for match in re.finditer(re.escape(anchor), table[:text])][:8]
        for run in runs:
            if not places or len(anchor) not in run or sum(run) < places[0] + len(anchor):
                continue
            sums = [0]
            for length in run:
                sums.append(sums[-1] + length)
            first = {}
            for index, total in enumerate(sums):
                first.setdefault(total, index)
            for at in (index for index, length in enumerate(run) if length == len(anchor)):
                for place in places:
                    start = first.get(sums[at] - place)
                    if start is None:
                        continue
                    strings = _sorted_around(table, run, sums, start, at)
                    if strings is not None and strings[1] > longest:
                        best, longest = strings[0], strings[1]
        if best is not None:
            return best
    return best


def _sorted_around(table, run, sums, start, at):
    """The strings from `start` to the end of the sorted run of names around
    the one at `at`, and that run's length; None where it is no run of names."""
    base = sums[start]

    def piece(index):
        if index < start or index >= len(run) or sums[index + 1] - base > len(table):
            return None
        return table[sums[index] - base:sums[index + 1] - base]

    def name(value):
        return value is not None and value and INTERNED.match(value) is not None

    if not name(piece(at)):
        return None
    low = at
    while low > start and name(piece(low - 1)) and piece(low - 1) < piece(low):
        low -= 1
    high = at
    while name(piece(high + 1)) and piece(high + 1) > piece(high):
        high += 1
    if high - low + 1 < 4:
        return None
    return [piece(index) for index in range(start, high + 1)], high - low + 1


def plain_tables(data, regions):
    """The string tables kept uncompressed: a run of text without NULs that
    holds dunder names back to back, from its start."""
    found = []
    for start, end in regions:
        at = data.find(b"____", start, end)
        while at >= 0:
            match = GLUED_DUNDERS.match(data, at - 1, end)
            if match is None:
                at = data.find(b"____", at + 4, end)
                continue
            first = data.rfind(b"\0", start, at) + 1 or start
            last = data.find(b"\0", match.end(), end)
            last = end if last < 0 else last
            found.append(data[max(first, start):last])
            at = data.find(b"____", last, end)
    return found


def binary_strings(path):
    """The BinaryStrings of the binary file at `path`."""
    with open(path, "rb") as f:
        data = f.read()
    found = BinaryStrings()
    found.tokens = {token.decode("ascii").strip(".") for token in set(BINARY_TOKEN.findall(data))}
    order, regions = read_only_data(data)
    tables = compressed_tables(data, regions)
    glued = [(table, None) for table in plain_tables(data, regions)]
    runs = _length_runs(data, regions, order) if tables or glued else []
    for table, module in tables + glued:
        strings = split_table(table, runs)
        glued = GLUED_DUNDERS.search(table, 0, _text_end(table))
        if strings is None:
            if module is None and not glued:
                continue  # text that only looked like an LZSS stream
            found.tokens |= {token.decode("ascii").strip(".") for token in set(BINARY_TOKEN.findall(table))}
            if glued:
                found.unsplit.append(table[:_text_end(table)].decode("utf-8"))
        else:
            for piece in strings:
                text = piece.decode("utf-8", "replace")
                if TABLE_NAME.match(text):
                    found.table.add(text)
        if module is not None and (strings is not None or glued) and module in found.tokens:
            # Cython's own decompression names the module it imports.
            found.decompressors.add(module)
    return found


def binary_names(path):
    """The distinct identifier-like tokens of a binary file, as text, with
    the strings of its string tables (see binary_strings)."""
    return binary_strings(path).names()
