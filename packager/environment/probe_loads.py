"""Run by the target interpreter with -I -S, with the names of standard
library modules as arguments: imports each in a child of its own (a fork of
this bare process) and prints, one line a module, the module and what its
import brought into sys.modules beyond this process's own. Extension modules
import in C what no scan of a source sees (_decimal imports numbers and
contextvars, _asyncio half of asyncio); the interpreter itself tells.

Only os and sys are used, both there before any code of ours runs, so the
baseline is the interpreter's own start."""
import os
import sys

baseline = set(sys.modules)
for name in sys.argv[1:]:
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        try:
            __import__(name)
        except BaseException:
            os._exit(1)
        brought = sorted(set(sys.modules) - baseline - {name})
        os.write(writer, (" ".join([name] + brought) + "\n").encode())
        os._exit(0)
    os.close(writer)
    chunks = []
    while True:
        chunk = os.read(reader, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(reader)
    os.waitpid(pid, 0)
    sys.stdout.write(b"".join(chunks).decode())
