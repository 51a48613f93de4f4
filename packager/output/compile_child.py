"""Run by the target interpreter, in a fresh process with a fixed hash seed:
compiles the (code file name, source) pairs marshalled on standard input and
marshals back, for each, (True, pyc bytes) or (False, the reason).

A fresh interpreter, because before 3.11 marshal writes a frozenset constant
in hash order, so the same source gives other bytes under another seed."""

import importlib.util
import marshal
import sys


def compile_one(name, source):
    """(True, the bytes of an unchecked hash-based pyc) of `source` compiled as
    the code file `name`, or (False, the reason, with its line where known)
    where it does not compile."""
    try:
        code = compile(source, name, "exec", dont_inherit=True, optimize=0)
    except (SyntaxError, ValueError) as failure:
        where = " (line %s)" % failure.lineno if getattr(failure, "lineno", None) else ""
        return False, "%s%s" % (getattr(failure, "msg", None) or failure, where)
    # An unchecked hash-based pyc: no time stamp, no source to compare with.
    return True, (importlib.util.MAGIC_NUMBER + b"\1\0\0\0" + importlib.util.source_hash(source)
                  + marshal.dumps(code))


def main():
    """Compiles the jobs marshalled on standard input and marshals their
    results to standard output, in the same order."""
    jobs = marshal.load(sys.stdin.buffer)
    marshal.dump([compile_one(name, source) for name, source in jobs], sys.stdout.buffer)


if __name__ == "__main__":
    main()
