"""Reading the dynamic section of ELF files: what a shared object or an
executable needs from the loader, and where it tells the loader to look."""

import struct

DT_NULL, DT_NEEDED, DT_STRTAB, DT_SONAME, DT_RPATH, DT_RUNPATH = 0, 1, 5, 14, 15, 29
PT_LOAD, PT_DYNAMIC = 1, 2


class ElfError(Exception):
    """The file says it is ELF but its dynamic section cannot be read."""


class Dynamic:
    """The dynamic section's strings, with where each run-path string lies
    in the file so that it can be rewritten in place."""

    def __init__(self):
        self.needed = []
        self.soname = None
        self.runpath = None   # the text of DT_RUNPATH, or None
        self.rpath = None     # the text of DT_RPATH, or None
        self.path_strings = []  # (file offset, length) of the run-path strings
        self.wide = True
        self.machine = None

    def search_path(self):
        """Run-path entries as the loader reads them: RUNPATH wins over RPATH."""
        text = self.runpath if self.runpath is not None else self.rpath
        return text.split(":") if text is not None else []


def read_dynamic(path):
    """The Dynamic of the ELF file at `path`, or None for a file of another format."""
    with open(path, "rb") as f:
        data = f.read()
    return parse_dynamic(data, path)


def parse_dynamic(data, name="<data>"):
    if data[:4] != b"\x7fELF":
        return None
    info = Dynamic()
    info.wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    try:
        info.machine, = struct.unpack_from(order + "H", data, 0x12)
        if info.wide:
            phoff, = struct.unpack_from(order + "Q", data, 0x20)
            phentsize, phnum = struct.unpack_from(order + "HH", data, 0x36)
            header, dyn = order + "IIQQQQQQ", order + "qQ"
        else:
            phoff, = struct.unpack_from(order + "I", data, 0x1C)
            phentsize, phnum = struct.unpack_from(order + "HH", data, 0x2A)
            header, dyn = order + "IIIIIIII", order + "iI"
        loads, dynamic = [], None
        for i in range(phnum):
            fields = struct.unpack_from(header, data, phoff + i * phentsize)
            if info.wide:
                kind, _, offset, vaddr, _, filesz, _, _ = fields
            else:
                kind, offset, vaddr, _, filesz, _, _, _ = fields
            if kind == PT_LOAD:
                loads.append((vaddr, offset, filesz))
            elif kind == PT_DYNAMIC:
                dynamic = (offset, filesz)
        if dynamic is None:
            return info  # linked statically: it needs nothing
        entries = []
        step = struct.calcsize(dyn)
        for at in range(dynamic[0], dynamic[0] + dynamic[1], step):
            tag, value = struct.unpack_from(dyn, data, at)
            if tag == DT_NULL:
                break
            entries.append((tag, value))
        strtab = next(value for tag, value in entries if tag == DT_STRTAB)
        base = next(offset + strtab - vaddr for vaddr, offset, size in loads
                    if vaddr <= strtab < vaddr + size)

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
    except (struct.error, StopIteration, ValueError, IndexError):
        raise ElfError("%s: cannot read its dynamic section" % name)
    return info


def shorten_run_path(data, info, value):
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
