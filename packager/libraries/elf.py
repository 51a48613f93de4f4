"""Reading ELF files, in one place for every caller: what a shared object or
an executable needs from the loader, where it tells the loader to look,
which symbol versions it asks of each library it needs, and the notes the
build put in it. Every field is read only once the file is known to be long
enough to hold it, and each file is read once per run."""

import struct
from typing import Dict, List, Optional, Tuple

DT_NULL, DT_NEEDED, DT_STRTAB, DT_SONAME, DT_RPATH, DT_RUNPATH = 0, 1, 5, 14, 15, 29
DT_FLAGS_1, DT_VERNEED, DT_VERNEEDNUM = 0x6ffffffb, 0x6ffffffe, 0x6fffffff
DF_1_NODEFLIB = 0x800
ET_EXEC, ET_DYN = 2, 3
PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE = 1, 2, 3, 4
MAGIC = b"\x7fELF"
# e_ident's class and data bytes, then the whole file header, of each class.
IDENT_SIZE = 16
HEADER_SIZE = {1: 52, 2: 64}


class ElfError(Exception):
    """The file says it is ELF but its dynamic section cannot be read; the
    message names the file, and is the user's error as it stands."""


class Dynamic:
    """The dynamic section's strings, with where each run-path string lies
    in the file so that it can be rewritten in place."""

    def __init__(self) -> None:
        self.needed: List[str] = []
        self.soname: Optional[str] = None
        self.runpath: Optional[str] = None   # the text of DT_RUNPATH, or None
        self.rpath: Optional[str] = None     # the text of DT_RPATH, or None
        self.path_strings: List[Tuple[int, int]] = []  # (file offset, length) of the run-path strings
        self.wide = True
        self.machine: Optional[int] = None
        self.kind: Optional[int] = None        # e_type: ET_EXEC, ET_DYN, ...
        self.has_dynamic = False
        self.interpreter: Optional[str] = None  # PT_INTERP: the loader the kernel starts for it
        self.nodeflib = False   # DF_1_NODEFLIB: the loader skips its cache and default directories
        # needed file name -> the symbol versions asked of it, in file order
        self.version_needs: Dict[str, List[str]] = {}
        # (owner name, type, descriptor bytes) of the PT_NOTE segments
        self.notes: List[Tuple[str, int, bytes]] = []

    def search_path(self) -> List[str]:
        """Run-path entries as the loader reads them: RUNPATH wins over RPATH."""
        text = self.runpath if self.runpath is not None else self.rpath
        return text.split(":") if text is not None else []


def is_elf(path):
    """Whether the file at `path` starts as an ELF file does."""
    with open(path, "rb") as f:
        return f.read(len(MAGIC)) == MAGIC


def header(path):
    """(wide, machine) from the file header of `path`, or None for a file
    that is not ELF or too short to be one; the loader checks both before
    taking a candidate."""
    try:
        with open(path, "rb") as f:
            head = f.read(IDENT_SIZE + 4)
    except OSError:
        return None
    if len(head) < IDENT_SIZE + 4 or head[:4] != MAGIC or head[4] not in HEADER_SIZE or head[5] not in (1, 2):
        return None
    machine, = struct.unpack_from("<H" if head[5] == 1 else ">H", head, 0x12)
    return head[4] == 2, machine


def read_dynamic(path):
    """The Dynamic of the ELF file at `path`, or None for a file of another format."""
    with open(path, "rb") as f:
        # Data files are asked too: one of another format is not read whole.
        head = f.read(len(MAGIC))
        if head != MAGIC:
            return None
        data = head + f.read()
    return parse_dynamic(data, path)


_read = {}


def read(path: str) -> Optional[Dynamic]:
    """read_dynamic, once per file and run: the same libraries are needed by
    many files of a folder."""
    if path not in _read:
        _read[path] = read_dynamic(path)
    return _read[path]


def parse_dynamic(data, name="<data>"):
    """The Dynamic of the ELF file whose bytes are `data`, or None for bytes of
    another format; an ElfError, naming the file `name`, where they start as
    ELF but the headers or the dynamic section cannot be read. A file linked
    statically has has_dynamic False and needs nothing."""
    if data[:4] != MAGIC:
        return None
    if len(data) < IDENT_SIZE or data[4] not in HEADER_SIZE or data[5] not in (1, 2) \
            or len(data) < HEADER_SIZE[data[4]]:
        raise ElfError("%s: starts as an ELF file but is too short or damaged to be one" % name)
    info = Dynamic()
    info.wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    try:
        info.kind, info.machine = struct.unpack_from(order + "HH", data, 0x10)
        if info.wide:
            phoff, = struct.unpack_from(order + "Q", data, 0x20)
            phentsize, phnum = struct.unpack_from(order + "HH", data, 0x36)
            header, dyn = order + "IIQQQQQQ", order + "qQ"
        else:
            phoff, = struct.unpack_from(order + "I", data, 0x1C)
            phentsize, phnum = struct.unpack_from(order + "HH", data, 0x2A)
            header, dyn = order + "IIIIIIII", order + "iI"
        if phnum and (phentsize < struct.calcsize(header) or phoff + phnum * phentsize > len(data)):
            raise ElfError("%s: its program headers lie outside the file" % name)
        loads, dynamic = [], None
        for i in range(phnum):
            fields = struct.unpack_from(header, data, phoff + i * phentsize)
            if info.wide:
                kind, _, offset, vaddr, _, filesz, _, align = fields
            else:
                kind, offset, vaddr, _, filesz, _, _, align = fields
            if kind in (PT_DYNAMIC, PT_INTERP, PT_NOTE) and offset + filesz > len(data):
                raise ElfError("%s: a segment lies outside the file" % name)
            if kind == PT_LOAD:
                loads.append((vaddr, offset, filesz))
            elif kind == PT_DYNAMIC:
                dynamic = (offset, filesz)
            elif kind == PT_INTERP:
                info.interpreter = data[offset:offset + filesz].rstrip(b"\0").decode("utf-8", "replace")
            elif kind == PT_NOTE:
                info.notes += read_notes(data[offset:offset + filesz], order, 8 if align == 8 else 4)
        if dynamic is None:
            return info  # linked statically: it needs nothing
        info.has_dynamic = True
        entries = []
        step = struct.calcsize(dyn)
        for at in range(dynamic[0], dynamic[0] + dynamic[1], step):
            tag, value = struct.unpack_from(dyn, data, at)
            if tag == DT_NULL:
                break
            entries.append((tag, value))

        def file_offset(address):
            return next(offset + address - vaddr for vaddr, offset, size in loads
                        if vaddr <= address < vaddr + size)

        strtab = next(value for tag, value in entries if tag == DT_STRTAB)
        base = file_offset(strtab)

        def string(at):
            start = base + at
            return data[start:data.index(b"\0", start)]

        for tag, value in entries:
            if tag == DT_NEEDED:
                info.needed.append(string(value).decode("utf-8", "replace"))
            elif tag == DT_SONAME:
                info.soname = string(value).decode("utf-8", "replace")
            elif tag in (DT_RPATH, DT_RUNPATH):
                text = string(value)
                info.path_strings.append((base + value, len(text)))
                if tag == DT_RUNPATH:
                    info.runpath = text.decode("utf-8", "replace")
                else:
                    info.rpath = text.decode("utf-8", "replace")
            elif tag == DT_FLAGS_1:
                info.nodeflib = bool(value & DF_1_NODEFLIB)
        tags = dict(entries)
        if DT_VERNEED in tags:
            read_version_needs(info, data, order, file_offset(tags[DT_VERNEED]), tags.get(DT_VERNEEDNUM, 0),
                               string)
    except (struct.error, StopIteration, ValueError, IndexError):
        raise ElfError("%s: cannot read its dynamic section" % name)
    return info


def read_notes(segment, order, align):
    """(owner, type, descriptor) of each note in a PT_NOTE segment: owner and
    descriptor are each padded to the segment's alignment, four or eight."""
    notes = []
    at = 0
    while at + 12 <= len(segment):
        name_size, desc_size, kind = struct.unpack_from(order + "III", segment, at)
        at += 12
        name_end = at + name_size
        desc_at = name_end + -name_end % align
        desc_end = desc_at + desc_size
        if desc_end > len(segment):
            break
        notes.append((segment[at:name_end].rstrip(b"\0").decode("utf-8", "replace"), kind,
                      segment[desc_at:desc_end]))
        at = desc_end + -desc_end % align
    return notes


def read_version_needs(info, data, order, at, count, string):
    """The Elf_Verneed chain: for each needed file, its Elf_Vernaux entries
    name the symbol versions asked of it (the same layout in both classes)."""
    for _ in range(count):
        _, aux_count, file_name, aux, following = struct.unpack_from(order + "HHIII", data, at)
        versions = info.version_needs.setdefault(string(file_name).decode("utf-8", "replace"), [])
        where = at + aux
        for _ in range(aux_count):
            _, _, _, name, aux_next = struct.unpack_from(order + "IHHII", data, where)
            versions.append(string(name).decode("utf-8", "replace"))
            if not aux_next:
                break
            where += aux_next
        if not following:
            break
        at += following


def shorten_run_path(data: bytes, info: "Dynamic", value: str) -> Optional[bytes]:
    """`data` with every run-path string replaced by `value`, padded with NUL
    bytes, or None when `value` does not fit in one of them. The string
    table keeps its size, so nothing else in the file moves."""
    encoded = value.encode()
    out = bytearray(data)
    for offset, length in info.path_strings:
        if len(encoded) > length:
            return None
        out[offset:offset + length] = encoded + b"\0" * (length - len(encoded))
    return bytes(out)
