"""Compiling the modules to ship, by the target interpreter in a child
process of its own (compile_child.py), so that equal input gives equal bytes."""

import marshal
import os
import subprocess
import sys

from packager import cache
from packager.errors import PackagingError

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compile_child.py")


COMPILED = cache.Store("compiled")


def compile_all(sources):
    """pyc bytes for each key of `sources` ({key: (code file name, source)})."""
    compiled = {}
    keys = {}
    for name, (code_name, source) in sources.items():
        keys[name] = cache.content_key(code_name, source)
        known = COMPILED.get(keys[name])
        if known is not None:
            compiled[name] = known
    names = sorted(name for name in sources if name not in compiled)
    jobs = [sources[name] for name in names]
    if not jobs:
        return compiled
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    env["PYTHONHASHSEED"] = "0"
    result = subprocess.run([sys.executable, "-S", "-s", CHILD], input=marshal.dumps(jobs),
                            stdout=subprocess.PIPE, env=env)
    if result.returncode != 0:
        raise PackagingError("compiling the modules failed (status %d)" % result.returncode)
    for name, (ok, value) in zip(names, marshal.loads(result.stdout)):
        if not ok:
            raise PackagingError("cannot compile %s: %s" % (sources[name][0], value))
        compiled[name] = value
        COMPILED.put(keys[name], value)
    COMPILED.save()
    return compiled
