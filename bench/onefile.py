"""The single file against the same application's folder.

For every CPython that scripts/pythons.sh finds (or those named with
--python), builds the launchers against it (as bench.py does), packages
bench/apps/hello.py and bench/apps/realistic.py both ways, the folder in its
default layout, and measures in one run:

  start      instructions under valgrind's callgrind (repeatable on a shared
             machine) of one start, the single file against the folder
  size       the file's bytes against the sum of the folder's files
  packaging  the packager's wall time, median of seven runs of each form in
             turn, with its cache warm (each form packaged once before)

Writes bench/results-onefile.md.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import bench

TARGET_START = 1.10
TARGET_SIZE = 1.00
TARGET_PACKAGING = 1.10
APPS = ("hello", "realistic")
RUNS = 7


def packaging(python, build_dir, app, work, onefile):
    """The packager's command for the app, and the program it makes."""
    script = os.path.join(bench.BENCH, "apps", app + ".py")
    output = os.path.join(work, app + ("-onefile" if onefile else "-folder"))
    launcher = os.path.join(build_dir, "packaging", "launcher-onefile" if onefile else "launcher")
    cmd = [python, os.path.join(bench.ROOT, "tools", "package.py"), "--launcher", launcher, "--name", app,
           "--output", output] + (["--onefile"] if onefile else []) + [script]
    return cmd, output if onefile else os.path.join(output, app)


def timed(cmd):
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def size_of(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.lstat(os.path.join(directory, name)).st_size
               for directory, _, names in os.walk(path) for name in names)


def package_both(python, build_dir, app, work):
    """Both programs, their sizes, and the median packaging times, the two
    forms packaged in turn (so that a busy spell of the machine falls on
    both), each once before to fill the cache."""
    (folder_cmd, folder), (single_cmd, single) = (packaging(python, build_dir, app, work, onefile)
                                                  for onefile in (False, True))
    timed(folder_cmd)
    timed(single_cmd)
    folder_times, single_times = [], []
    for _ in range(RUNS):
        folder_times.append(timed(folder_cmd))
        single_times.append(timed(single_cmd))
    return (folder, size_of(os.path.dirname(folder)), statistics.median(folder_times),
            single, size_of(single), statistics.median(single_times))


def bench_one(python):
    version = bench.version_of(python)
    build_dir = bench.build(python, version)
    if not os.path.isfile(os.path.join(build_dir, "packaging", "launcher-onefile")):
        return {"version": version, "rows": [], "note": "no single-file launcher (no static libpython)"}
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-onefile-") as work:
        for app in APPS:
            folder, folder_size, folder_time, single, single_size, single_time = package_both(
                python, build_dir, app, work)
            rows.append({"app": app,
                         "folder": bench.instructions([folder], work), "single": bench.instructions([single], work),
                         "folder_size": folder_size, "single_size": single_size,
                         "folder_time": folder_time, "single_time": single_time})
    return {"version": version, "rows": rows}


def mark(ok):
    return "yes" if ok else "**no**"


def markdown(results):
    lines = ["# The single file against its folder", "",
             "Made by `bench/onefile.py` (see its docstring). Start: instructions of one start under callgrind;",
             "size: the file against the sum of the folder's files; packaging: the packager's wall time, median of",
             "%d runs with a warm cache. Targets: start ≤ %.2f × the folder, size ≤ %.2f ×, packaging ≤ %.2f ×."
             % (RUNS, TARGET_START, TARGET_SIZE, TARGET_PACKAGING), "",
             "| Python | app | folder start | file start | ratio | met | folder bytes | file bytes | ratio | met "
             "| folder packaging | file packaging | ratio | met |",
             "|---|---|---:|---:|---:|---|---:|---:|---:|---|---:|---:|---:|---|"]
    for result in results:
        if not result["rows"]:
            lines.append("| %s | | %s | | | | | | | | | | | |" % (result["version"], result["note"]))
        for row in result["rows"]:
            start = row["single"] / row["folder"]
            size = row["single_size"] / row["folder_size"]
            made = row["single_time"] / row["folder_time"]
            lines.append("| %s | %s | %.2f M | %.2f M | %.3f | %s | %d | %d | %.3f | %s | %.2f s | %.2f s | %.3f | %s |"
                         % (result["version"], row["app"], row["folder"] / 1e6, row["single"] / 1e6, start,
                            mark(start <= TARGET_START), row["folder_size"], row["single_size"], size,
                            mark(size <= TARGET_SIZE), row["folder_time"], row["single_time"], made,
                            mark(made <= TARGET_PACKAGING)))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", default=[], help="an interpreter to measure (repeatable)")
    parser.add_argument("--output", default=bench.BENCH, help="where results-onefile.md goes")
    args = parser.parse_args()
    results = [bench_one(python) for python in bench.interpreters(args.python)]
    text = markdown(results)
    with open(os.path.join(args.output, "results-onefile.md"), "w", encoding="utf-8") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
