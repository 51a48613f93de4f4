"""The system's library cache, /etc/ld.so.cache, as glibc's loader reads it:
a pure parser of its bytes, and the cache of this machine read once."""

import struct
from typing import List

CACHE = "/etc/ld.so.cache"
CACHE_MAGIC = b"glibc-ld.so.cache1.1"
OLD_CACHE_MAGIC = b"ld.so-1.7.0"
FLAG_TYPE_MASK, FLAG_ELF_LIBC6 = 0x00FF, 0x0003
HEADER_SIZE, ENTRY_SIZE = 48, 24


class CacheError(ValueError):
    """The cache says it is one but its tables do not fit in it. It never
    leaves this module: LibraryCache then takes the cache as empty."""


def parse_cache(data):
    """The entries of a glibc library cache ("glibc-ld.so.cache1.1"), as
    (name, path, flags, hwcap) in the cache's order; [] for another format."""
    start = 0
    if data.startswith(OLD_CACHE_MAGIC):
        # The old format's table, then the new one, aligned, with its own header.
        if len(data) < 16:
            raise CacheError("the old format's header is cut short")
        count, = struct.unpack_from("<I", data, 12)
        start = 16 + count * 12
        start += -start % 8
    if data[start:start + len(CACHE_MAGIC)] != CACHE_MAGIC:
        return []
    if start + HEADER_SIZE > len(data):
        raise CacheError("the header is cut short")
    order = "<"
    count, = struct.unpack_from(order + "I", data, start + 20)
    if start + HEADER_SIZE + count * ENTRY_SIZE > len(data):
        # Written on a machine of the other byte order.
        order = ">"
        count, = struct.unpack_from(order + "I", data, start + 20)
        if start + HEADER_SIZE + count * ENTRY_SIZE > len(data):
            raise CacheError("the table of %d entries does not fit" % count)

    def string(offset):
        at = start + offset
        end = data.find(b"\0", at)
        if at >= len(data) or end < 0:
            raise CacheError("a name lies outside the cache")
        return data[at:end].decode("utf-8", "replace")

    entries = []
    for i in range(count):
        flags, key, value, _, hwcap = struct.unpack_from(order + "iIIIQ", data, start + HEADER_SIZE + i * ENTRY_SIZE)
        entries.append((string(key), string(value), flags, hwcap))
    return entries


class LibraryCache:
    """The system's library cache, read once: name -> candidate paths, the
    ones for no particular hardware first (those run on any machine of the
    architecture, which is what a folder for other machines wants)."""

    def __init__(self, path: str = CACHE) -> None:
        self.paths = {}
        try:
            with open(path, "rb") as f:
                entries = parse_cache(f.read())
        except (OSError, CacheError):
            entries = []  # the loader then searches the default directories only
        plain, special = {}, {}
        for name, target, flags, hwcap in entries:
            if flags & FLAG_TYPE_MASK == FLAG_ELF_LIBC6:
                (special if hwcap else plain).setdefault(name, []).append(target)
        for name in set(plain) | set(special):
            self.paths[name] = plain.get(name, []) + special.get(name, [])

    def lookup(self, name: str) -> List[str]:
        """The candidate paths for the library `name`, for no particular hardware first."""
        return self.paths.get(name, [])
