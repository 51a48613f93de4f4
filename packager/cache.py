"""A per-user cache of what the packager learns from files that rarely
change (the standard library, installed distributions): the import sites of
each module, and each module's compiled bytes. Kept under
$XDG_CACHE_HOME/pylauncher (~/.cache/pylauncher), one file per interpreter
version, keyed by what it was made from, so a stale entry is never used; a
cache that cannot be read or written is simply not used. Only this module
writes there, and only its own files."""

import hashlib
import importlib.util
import marshal
import os
import re
import sys
import tempfile
from typing import Any, Dict, List, Optional, Tuple, Union

from packager import HOME

# Past this size a store drops its least recently used entries, down to
# KEPT of it, as it is saved.
LIMIT = 64 * 1024 * 1024
KEPT = 0.75


def packager_digest() -> str:
    """What tells one packager from another: the digest of its own modules
    and data, so that an upgrade (or a checkout of another commit), which may
    classify imports otherwise, never reuses what an older one learnt. About
    a millisecond."""
    digest = hashlib.sha256()
    for top, directories, files in os.walk(HOME):
        directories[:] = sorted(d for d in directories if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".py", ".json", ".txt")) or name == "VERSION":
                path = os.path.join(top, name)
                digest.update(os.path.relpath(path, HOME).encode("utf-8", "surrogateescape") + b"\0")
                try:
                    with open(path, "rb") as f:
                        digest.update(f.read())
                except OSError:
                    pass
                digest.update(b"\0")
    return digest.hexdigest()[:16]


_tag: Optional[str] = None


def tag() -> str:
    """The interpreter's bytecode and the packager itself, in every store's file name."""
    global _tag
    if _tag is None:
        _tag = "%s-%s-%s" % (sys.implementation.cache_tag, importlib.util.MAGIC_NUMBER.hex(), packager_digest())
    return _tag


def directory() -> str:
    """The cache's directory."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "pylauncher")


class Store:
    """One marshalled dict of the cache, read at first use and written
    back (whole, atomically) by `save` when it changed. The dict's order is
    that of use: an entry read or written moves to its end."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.entries: Optional[Dict[str, Any]] = None
        self.changed = False

    @property
    def path(self) -> str:
        """The store's file."""
        return os.path.join(directory(), "%s-%s.marshal" % (self.name, tag()))

    def load(self) -> Dict[str, Any]:
        """The store's entries, read at the first call."""
        if self.entries is None:
            self.entries = {}
            try:
                with open(self.path, "rb") as f:
                    loaded = marshal.load(f)
                if isinstance(loaded, dict):
                    self.entries = loaded
            except (OSError, EOFError, ValueError, TypeError):
                pass
        return self.entries

    def get(self, key: str) -> Any:
        """The value stored for `key`, or None."""
        entries = self.load()
        value = entries.pop(key, None)
        if value is not None:
            # Saved with the next change: a run that only reads writes
            # nothing, at the cost of an order of use that lags behind.
            entries[key] = value
        return value

    def put(self, key: str, value: Any) -> None:
        """Stores `value` for `key`, saved by the next save()."""
        entries = self.load()
        entries.pop(key, None)
        entries[key] = value
        self.changed = True

    def evict(self, size: int) -> None:
        """Drops the least recently used entries of a store of `size`
        marshalled bytes until what is left fits in KEPT of LIMIT."""
        excess = size - int(LIMIT * KEPT)
        entries = self.load()
        for key in list(entries):
            if excess <= 0:
                break
            excess -= len(marshal.dumps((key, entries.pop(key))))

    def save(self) -> None:
        """Writes the store back, if it changed."""
        if not self.changed:
            return
        data = marshal.dumps(self.entries)
        if len(data) > LIMIT:
            self.evict(len(data))
            data = marshal.dumps(self.entries)
        try:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            handle, temporary = tempfile.mkstemp(prefix=".", dir=os.path.dirname(self.path))
            try:
                with os.fdopen(handle, "wb") as f:
                    f.write(data)
                os.replace(temporary, self.path)
            except BaseException:
                os.unlink(temporary)
                raise
            self.remove_others()
        except OSError:
            pass
        self.changed = False

    def remove_others(self) -> None:
        """Removes this store's files of other packagers for the same
        interpreter, which this one never reads: without it every upgrade
        would leave a whole cache behind."""
        own = os.path.basename(self.path)
        stem = "%s-%s-%s" % (self.name, sys.implementation.cache_tag, importlib.util.MAGIC_NUMBER.hex())
        for name in os.listdir(os.path.dirname(self.path)):
            if name != own and name.startswith(stem) and name.endswith(".marshal"):
                try:
                    os.unlink(os.path.join(os.path.dirname(self.path), name))
                except OSError:
                    pass


def file_key(path: str) -> Optional[str]:
    """What identifies a file's content without reading it: its real path,
    size and modification time."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return "%s\0%d\0%d" % (os.path.realpath(path), status.st_size, status.st_mtime_ns)


def content_key(*parts: Union[str, bytes]) -> str:
    """The digest of `parts`, the key of what is made from them alone."""
    digest = hashlib.sha256()
    for part in parts:
        digest.update(part if isinstance(part, bytes) else part.encode("utf-8", "surrogateescape"))
        digest.update(b"\0")
    return digest.hexdigest()


# What save() leaves in the directory: a store's file, or the temporary file
# it writes first (left by a run killed while it wrote).
OWN_FILE = re.compile(r"^(?:[a-z0-9]+-[a-z]+-\d+-[0-9a-f]{8}(?:-[0-9a-f]{16})?\.marshal|\.\w{8})$")


def own_files() -> List[Tuple[str, int]]:
    """[(name, size)] of the files this module made in the cache directory."""
    try:
        names = sorted(os.listdir(directory()))
    except OSError:
        return []
    found = []
    for name in names:
        path = os.path.join(directory(), name)
        if OWN_FILE.match(name) and os.path.isfile(path) and not os.path.islink(path):
            found.append((name, os.path.getsize(path)))
    return found


def describe() -> List[str]:
    """The lines --cache-info prints."""
    files = own_files()
    lines = ["cache: %s" % directory()]
    lines += ["  %-52s %9.1f KiB" % (name, size / 1024) for name, size in files]
    lines.append("%d files, %.1f MiB in all; stores past %d MiB drop their least recently used entries"
                 % (len(files), sum(size for _, size in files) / 1024 / 1024, LIMIT // 1024 // 1024))
    return lines


def clear() -> Tuple[int, int]:
    """Removes the files this module made (and nothing else there); the
    number removed and their size."""
    removed = size = 0
    for name, length in own_files():
        try:
            os.unlink(os.path.join(directory(), name))
        except OSError:
            continue
        removed += 1
        size += length
    try:
        os.rmdir(directory())  # only if nothing else is left in it
    except OSError:
        pass
    return removed, size
