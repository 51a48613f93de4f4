"""Compiling the modules to ship, by the target interpreter in a child
process of its own (compile_child.py), so that equal input gives equal bytes."""

import marshal
import os
import subprocess
import sys

from packager.errors import PackagingError

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compile_child.py")


def compile_all(sources):
    """pyc bytes for each key of `sources` ({key: (code file name, source)})."""
    names = sorted(sources)
    jobs = [sources[name] for name in names]
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    env["PYTHONHASHSEED"] = "0"
    result = subprocess.run([sys.executable, "-S", "-s", CHILD], input=marshal.dumps(jobs),
                            stdout=subprocess.PIPE, env=env)
    if result.returncode != 0:
        raise PackagingError("compiling the modules failed (status %d)" % result.returncode)
    compiled = {}
    for name, (ok, value) in zip(names, marshal.loads(result.stdout)):
        if not ok:
            raise PackagingError("cannot compile %s: %s" % (sources[name][0], value))
        compiled[name] = value
    return compiled
