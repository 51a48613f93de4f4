"""Packaging time and folder size of the real applications of the packager's
tests (tests/packager/test_realapps.py), with the default options, and what
the whole-package rules cost: the same packaging with them turned off.
Run with Debian's interpreter and a built launcher:

    python3 bench/realapps.py build/X/packaging/launcher [BEFORE-CHECKOUT]

With BEFORE-CHECKOUT (another checkout of the project, e.g. a git worktree
of an earlier commit), each row is packaged once with its packager too, for
the sizes before and after a change. Writes bench/results-realapps.md."""
import os
import platform
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "packager"))
os.environ.setdefault("PACKAGER_LAUNCHER", "")

import test_realapps  # noqa: E402

sys.path.insert(0, ROOT)
from packager.summary import size_of as folder  # noqa: E402


def package(tool, launcher, row, work, output, verbose=False):
    command = [sys.executable, tool, "--launcher", launcher] + row.entry + [
        option for name in row.optional for option in ("--include", name)] + [
        "--name", row.name, "--output", output, "-v" if verbose else "-q"]
    started = time.monotonic()
    result = subprocess.run(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, env=test_realapps.ENV)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        lines = result.stderr.strip().splitlines()
        raise Failed(lines[-1] if lines else "status %d" % result.returncode)
    return seconds, result


def revision(checkout):
    result = subprocess.run(["git", "-C", checkout, "log", "-1", "--format=%h (%ad)", "--date=short"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True)
    return result.stdout.strip() or os.path.basename(checkout)


class Failed(Exception):
    pass


def before_cells(before, launcher, row, work, out):
    if before is None:
        return ""
    try:
        seconds, _ = package(os.path.join(before, "tools", "package.py"), launcher, row, work, out)
    except Failed as failure:
        return " fails: %s | |" % str(failure)[:50].replace("|", "/")
    return " %.1f | %.1f |" % (seconds, folder(out)[0] / 1048576.0)


def whole_count(stdout):
    """Modules shipped because a package is shipped whole by a rule."""
    reasons = [line.split(": ", 1)[1] for line in stdout.splitlines()
               if line.startswith("    ") and ": " in line]
    return sum(1 for r in reasons if " of a computed name" in r or "lists its own directory" in r
               or "reads its own __path__" in r or "of a name that starts" in r or ".__path__" in r)


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    launcher = os.path.abspath(sys.argv[1])
    before = os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else None
    if not test_realapps.debian_interpreter():
        raise SystemExit("run this with Debian's interpreter, whose python3-* packages these are")
    rows = []
    with tempfile.TemporaryDirectory(prefix="realapps-") as base:
        work = test_realapps.prepare(os.path.join(base, "w"))
        for row in test_realapps.ROWS:
            if not test_realapps.installed(row.debian):
                rows.append("| %s | not installed (%s) | | | | | |" % (row.name, row.debian))
                continue
            out = os.path.join(base, row.name)
            best = min(package(os.path.join(ROOT, "tools", "package.py"), launcher, row, work, out)[0]
                       for _ in range(2))
            size, files = folder(out)
            _, verbose = package(os.path.join(ROOT, "tools", "package.py"), launcher, row, work, out, True)
            plain = min(package(os.path.join(HERE, "package_without_whole.py"), launcher, row, work, out)[0]
                        for _ in range(2))
            plain_size, _ = folder(out)
            rows.append("| %s | %.1f | %.1f | %d | %d | %.1f | %.1f |%s"
                        % (row.name, best, size / 1048576.0, files, whole_count(verbose.stdout), plain,
                           plain_size / 1048576.0, before_cells(before, launcher, row, work, out)))
            print(rows[-1], flush=True)
    text = ["# Real applications: packaging time and folder size", "",
            "Made by `bench/realapps.py` with Debian's Python %s, %d cores shared with other work; the best "
            "of two packagings, default options." % (platform.python_version(), os.cpu_count()), "",
            "The last three columns tell what the whole-package rules cost: the modules they add, and the "
            "packaging time and size with them turned off (bench/package_without_whole.py)."
            + (" The before columns: the packager of %s, once, in the same environment." % revision(before)
               if before else ""),
            "",
            "| application | packaging, s | folder, MiB | files | modules from whole-package rules "
            "| s without them | MiB without them |" + (" before: s | before: MiB |" if before else ""),
            "|---|---|---|---|---|---|---|" + ("---|---|" if before else "")] + rows
    with open(os.path.join(HERE, "results-realapps.md"), "w") as f:
        f.write("\n".join(text) + "\n")


if __name__ == "__main__":
    main()
