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
import sys
import tempfile

TAG = "%s-%s" % (sys.implementation.cache_tag, importlib.util.MAGIC_NUMBER.hex())
# Every entry is found again by its key; a file past this size starts anew.
LIMIT = 64 * 1024 * 1024


def directory():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "pylauncher")


class Store:
    """One marshalled dict of the cache, read at first use and written
    back (whole, atomically) by `save` when it changed."""

    def __init__(self, name):
        self.name = name
        self.entries = None
        self.changed = False

    @property
    def path(self):
        return os.path.join(directory(), "%s-%s.marshal" % (self.name, TAG))

    def load(self):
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

    def get(self, key):
        return self.load().get(key)

    def put(self, key, value):
        self.load()[key] = value
        self.changed = True

    def save(self):
        if not self.changed:
            return
        data = marshal.dumps(self.entries)
        if len(data) > LIMIT:
            return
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
        except OSError:
            pass
        self.changed = False


def file_key(path):
    """What identifies a file's content without reading it: its real path,
    size and modification time."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return "%s\0%d\0%d" % (os.path.realpath(path), status.st_size, status.st_mtime_ns)


def content_key(*parts):
    digest = hashlib.sha256()
    for part in parts:
        digest.update(part if isinstance(part, bytes) else part.encode("utf-8", "surrogateescape"))
        digest.update(b"\0")
    return digest.hexdigest()
