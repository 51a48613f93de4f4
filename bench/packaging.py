"""Packaging time, processor time, peak memory and size, by application
size: a hello application, 5,000 tiny modules, and one-import applications
(markdown, requests, numpy, a scipy-class and a sympy-class one) of the
environment of the interpreter that runs this, each packaged with the
default options as a folder, cold (the packager's cache empty) and warm
(the same again), and as a single file, warm. Run with the interpreter to
measure (Debian's python3 has every application as its python3-* packages;
a virtual environment's python works too) and the built launchers:

    python3 bench/packaging.py build/X/packaging [--cores 4] [--before CHECKOUT]

The packager runs on --cores processors (default 4: the figure the targets
are for), pinned with the scheduler's affinity. Processor time is user and
system time of the packager and every child it waits for; peak memory is
the largest resident set among them (what a machine must have free).
With --before (another checkout, e.g. a git worktree of an earlier commit)
the warm folder is measured with its packager too. Writes
bench/results-packaging.md."""
import argparse
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MODULES = 5000
# (name, source of the application, the ceiling of its folder above hello's
# in MiB, or None)
APPLICATIONS = [
    ("markdown", "import markdown\nprint(markdown.markdown('*x*'))\n", 2),
    ("requests", "import requests\nprint(requests.__name__)\n", 8),
    ("numpy", "import numpy\nprint(numpy.arange(3).sum())\n", 40),
    ("scipy", "import scipy.optimize, scipy.linalg, scipy.stats, scipy.sparse, scipy.integrate, scipy.signal\n"
              "print(scipy.optimize.minimize(lambda x: (x[0] - 1) ** 2, [0]).x.round(3), scipy.stats.norm.cdf(0))\n",
     None),
    ("sympy", "import sympy\nx = sympy.symbols('x')\nprint(sympy.integrate(sympy.sin(x) ** 2, x))\n", None),
]
# The targets for the scipy-class application (seconds), and the single
# file's peak memory against its folder's.
WARM_CPU, WARM_WALL, COLD_WALL, ONEFILE_MEMORY = 6.0, 3.0, 8.0, 1.10


def folder_size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(parent, name)) for parent, _, names in os.walk(path) for name in names)


class Measured:
    """One packaging: wall and processor seconds, peak resident KiB, the
    output's bytes; or the error it ended with."""

    def __init__(self, wall=None, cpu=None, peak=None, size=None, error=None):
        self.wall, self.cpu, self.peak, self.size, self.error = wall, cpu, peak, size, error


def package(checkout, launchers, script, output, cache, cores, onefile=False):
    tool = os.path.join(checkout, "tools", "package.py")
    launcher = os.path.join(launchers, "launcher-onefile" if onefile else "launcher")
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    command = [sys.executable, tool, "--launcher", launcher, script, "-o", output, "-q"]
    command += ["--onefile"] if onefile else []
    started = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=os.path.dirname(script),
                               env=env, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    error = process.stderr.read().decode("utf-8", "replace")
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8
    if process.returncode != 0:
        lines = error.strip().splitlines()
        return Measured(error=lines[-1] if lines else "status %d" % process.returncode)
    # The packager's own usage includes its children's (waited for by it).
    return Measured(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, folder_size(output))


def write_apps(work):
    scripts = {}
    hello = os.path.join(work, "hello.py")
    with open(hello, "w") as f:
        f.write("print('hello')\n")
    scripts["hello"] = hello
    many = os.path.join(work, "many")
    os.makedirs(os.path.join(many, "tiny"))
    open(os.path.join(many, "tiny", "__init__.py"), "w").close()
    for i in range(MODULES):
        with open(os.path.join(many, "tiny", "m%d.py" % i), "w") as f:
            f.write("X = %d\n" % i)
    with open(os.path.join(many, "many.py"), "w") as f:
        f.write("".join("import tiny.m%d\n" % i for i in range(MODULES)) + "print('ok')\n")
    scripts["%d tiny modules" % MODULES] = os.path.join(many, "many.py")
    for name, source, _ in APPLICATIONS:
        probe = subprocess.run([sys.executable, "-c", "import " + name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            print("skipping %s: not installed for %s" % (name, sys.executable), file=sys.stderr)
            continue
        path = os.path.join(work, name + "_app.py")
        with open(path, "w") as f:
            f.write(source)
        scripts[name] = path
    return scripts


def cell(value, what):
    if value.error is not None:
        return "fails: " + value.error[:50]
    if what == "size":
        return "%.1f MiB" % (value.size / 1048576.0)
    if what == "peak":
        return "%.0f MiB" % (value.peak / 1024.0)
    return "%.2f s" % getattr(value, what)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("launchers", help="the directory of the built launchers (build/X/packaging)")
    parser.add_argument("--cores", type=int, default=4)
    parser.add_argument("--before", help="another checkout, whose packager is measured warm beside")
    args = parser.parse_args()
    launchers = os.path.abspath(args.launchers)
    available = sorted(os.sched_getaffinity(0))
    cores = set(available[-args.cores:])
    onefile = os.path.isfile(os.path.join(launchers, "launcher-onefile"))
    runs = [("folder, cold", ROOT, False, True), ("folder, warm", ROOT, False, False)]
    if onefile:
        runs.append(("single file, warm", ROOT, True, False))
    if args.before:
        runs.append(("before: folder, warm", os.path.abspath(args.before), False, False))
    work = tempfile.mkdtemp(prefix="packaging-bench-")
    results = {}
    # Warm for the form measured: a single file's modules are compiled
    # under their names in its archive, a folder's under theirs in lib/.
    warmed = set()
    try:
        scripts = write_apps(work)
        for name, script in scripts.items():
            safe = name.replace(" ", "_")
            for label, checkout, single, cold in runs:
                cache = os.path.join(work, "cache-%s-%s" % (safe, "before" if checkout != ROOT else "now"))
                if cold:
                    shutil.rmtree(cache, ignore_errors=True)
                    warmed = {key for key in warmed if key[0] != cache}
                elif (cache, single) not in warmed:
                    # Warm: packaged once before, in the same form.
                    package(checkout, launchers, script, os.path.join(work, "warmup"), cache, cores, single)
                    shutil.rmtree(os.path.join(work, "warmup"), ignore_errors=True)
                warmed.add((cache, single))
                output = os.path.join(work, "out-%s-%s" % (safe, label.replace(" ", "_").replace(",", "")))
                results[(label, name)] = package(checkout, launchers, script, output, cache, cores, single)
                shutil.rmtree(output, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    lines = ["# Packaging: time, processor time, peak memory and size", "",
             "`%s bench/packaging.py LAUNCHERS --cores %d` with %s %s, on %s; the packager pinned to %d of this "
             "machine's %d cores; one run each (wall times carry a few tenths of noise). Cold: the packager's "
             "per-user cache empty; warm: the same packaging again. Processor time: user and system time of the "
             "packager and its children; peak: the largest resident set among them."
             % (os.path.basename(sys.executable), args.cores, platform.python_implementation(),
                platform.python_version(), platform.machine(), len(cores), os.cpu_count()), ""]
    lines += ["| application | run | wall | processor | peak memory | size |", "|---|---|---:|---:|---:|---:|"]
    for name in scripts:
        for label, _, _, _ in runs:
            value = results[(label, name)]
            lines.append("| %s | %s | %s | %s | %s | %s |" % (name, label, cell(value, "wall"), cell(value, "cpu"),
                                                             cell(value, "peak"), cell(value, "size")))
    lines += ["", "Targets:", "", "| figure | target | measured | met |", "|---|---:|---:|---|"]

    def target(label, limit, measured, unit):
        if measured is None:
            lines.append("| %s | %s | - | - |" % (label, unit % limit))
        else:
            lines.append("| %s | %s | %s | %s |" % (label, unit % limit, unit % measured,
                                                    "yes" if measured <= limit else "**no**"))

    if "scipy" in scripts:
        cold, warm = results[("folder, cold", "scipy")], results[("folder, warm", "scipy")]
        target("scipy, warm: processor", WARM_CPU, warm.cpu, "%.2f s")
        target("scipy, warm: wall", WARM_WALL, warm.wall, "%.2f s")
        target("scipy, cold: wall", COLD_WALL, cold.wall, "%.2f s")
    if onefile:
        for name in scripts:
            folder, single = results[("folder, warm", name)], results[("single file, warm", name)]
            ratio = single.peak / float(folder.peak) if folder.peak and single.peak else None
            target("%s: single file's peak against the folder's" % name, ONEFILE_MEMORY, ratio, "%.2f")
    lines += ["", "Folder size above hello's, against the ceiling:", "",
              "| application | above hello | ceiling |", "|---|---:|---:|"]
    hello = results[("folder, cold", "hello")]
    for name, _, ceiling in APPLICATIONS:
        if name not in scripts or ceiling is None:
            continue
        value = results[("folder, cold", name)]
        above = "%.1f MiB" % ((value.size - hello.size) / 1048576.0) if value.error is None and hello.error is None \
            else "-"
        lines.append("| %s | %s | %d MiB |" % (name, above, ceiling))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(HERE, "results-packaging.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
