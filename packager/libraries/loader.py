"""The loader's search: which file glibc's loader maps for a library that an
ELF file needs, through the run paths, the library cache and the default
directories. Nothing here writes; what it reads is the candidates' headers."""

import os
from typing import Callable, List, Optional, Protocol

from packager.libraries import elf


class Cache(Protocol):
    """What the search asks of the library cache (ldcache.LibraryCache)."""

    def lookup(self, name: str) -> List[str]:
        """The candidate paths for the library `name`."""


class Object:
    """An ELF file as the loader sees it, and the object that made the
    loader load it (whose DT_RPATH, without a DT_RUNPATH of its own, applies
    to what this one needs)."""

    def __init__(self, path: str, info: elf.Dynamic, loader: Optional["Object"] = None,
                 origin: Optional[str] = None) -> None:
        self.path = path
        self.info = info
        self.loader = loader
        # $ORIGIN: where the file is, by the path the loader opened (the
        # executable's is the real one: the kernel's /proc/self/exe).
        self.origin = origin or os.path.dirname(os.path.abspath(path))


def expand(entry, obj):
    """The run-path entry `entry` with $ORIGIN (or ${ORIGIN}) replaced by the
    directory of the Object `obj`; the loader's other tokens ($LIB, $PLATFORM)
    are left as they are."""
    for token in ("${ORIGIN}", "$ORIGIN"):
        entry = entry.replace(token, obj.origin)
    return entry


def compatible(path, info):
    """Whether `path` is an ELF file of the class and machine of `info`, as
    the loader checks before taking a candidate."""
    return elf.header(path) == (info.wide, info.machine)


class Resolver:
    """The search over `cache` (a LibraryCache) and the default directories
    that `defaults` gives for an ELF class (wide: 64-bit)."""

    def __init__(self, cache: Cache, defaults: Callable[[bool], List[str]]) -> None:
        self.cache = cache
        self.defaults = defaults

    def search(self, name: str, needer: Object) -> Optional[str]:
        """The file the loader would map for `name`, needed by the Object
        `needer`, or None: the run paths, the cache, the default directories."""
        info = needer.info
        if "/" in name:
            path = name if os.path.isabs(name) else os.path.abspath(name)
            return path if compatible(path, info) else None
        places = []
        if info.runpath is None:
            # DT_RPATH of the needer and of each object up the chain of
            # loaders, ending with the executable; an object's RPATH counts
            # only when it has no RUNPATH.
            obj = needer
            while obj is not None:
                if obj.info.runpath is None and obj.info.rpath is not None:
                    places += [expand(entry, obj) for entry in obj.info.rpath.split(":")]
                obj = obj.loader
        else:
            places += [expand(entry, needer) for entry in info.runpath.split(":")]
        for place in places:
            # An empty entry is the current directory: never a place to ship from.
            if place:
                candidate = os.path.join(place, name)
                if compatible(candidate, info):
                    return os.path.normpath(candidate)
        if info.nodeflib:
            return None
        for candidate in self.cache.lookup(name):
            if compatible(candidate, info):
                return candidate
        for directory in self.defaults(info.wide):
            candidate = os.path.join(directory, name)
            if compatible(candidate, info):
                return candidate
        return None
