"""Compiling the modules to ship, by the target interpreter in a child
process of its own (compile_child.py), so that equal input gives equal bytes."""

import marshal
import os
import subprocess
import sys
from typing import Dict, List, Mapping, Tuple, TypeVar

from packager import cache
from packager.plan import Destination

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compile_child.py")


class CompileError(Exception):
    """A module to ship does not compile (the message names its file and
    why), or a compiling child failed."""


COMPILED = cache.Store("compiled")
# At most this many compiling children, each with at least this many modules.
CHILDREN = 4
PER_CHILD = 100


# What names a module to compile: its Destination, or a plain name.
Key = TypeVar("Key", Destination, str)


def compile_all(sources: Mapping[Key, Tuple[str, bytes]]) -> Dict[Key, bytes]:
    """pyc bytes for each key of `sources` ({key: (code file name, source)})."""
    compiled: Dict[Key, bytes] = {}
    keys: Dict[Key, str] = {}
    for name, (code_name, source) in sources.items():
        keys[name] = cache.content_key(code_name, source)
        known = COMPILED.get(keys[name])
        if known is not None:
            compiled[name] = known
    names = sorted(name for name in sources if name not in compiled)
    if not names:
        return compiled
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    env["PYTHONHASHSEED"] = "0"
    # A few children at once, each compiling its share: every child starts
    # alike, so the bytes are the same whichever compiles a module.
    count = max(1, min(CHILDREN, (os.cpu_count() or 1), len(names) // PER_CHILD))
    shares = [names[index::count] for index in range(count)]
    children: List["subprocess.Popen[bytes]"] = []
    for share in shares:
        child = subprocess.Popen([sys.executable, "-S", "-s", CHILD], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, env=env)
        children.append(child)
    outputs = []
    try:
        for child, share in zip(children, shares):
            # Each child's input is read whole before it writes: one at a time
            # cannot block on a full pipe.
            assert child.stdin is not None and child.stdout is not None  # both piped
            child.stdin.write(marshal.dumps([sources[name] for name in share]))
            child.stdin.close()
        for child in children:
            assert child.stdout is not None
            outputs.append(child.stdout.read())
            child.wait()
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    for child, share, output in zip(children, shares, outputs):
        if child.returncode != 0:
            raise CompileError("compiling the modules failed (status %d)" % child.returncode)
        for name, (ok, value) in zip(share, marshal.loads(output)):
            if not ok:
                raise CompileError("cannot compile %s: %s" % (sources[name][0], value))
            compiled[name] = value
            COMPILED.put(keys[name], value)
    COMPILED.save()
    return compiled
