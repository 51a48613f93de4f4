"""Packaging time and folder size: a hello application, 5,000 tiny modules,
and one-import applications of Debian's packages (markdown, requests, numpy)
against the hello folder on the same interpreter, packaged with the default
options. Run with the interpreter to measure and a built launcher:

    python3 bench/packaging.py build/X/packaging/launcher [BEFORE-CHECKOUT]

With BEFORE-CHECKOUT (another checkout of the project, e.g. a git worktree
of an earlier commit) each figure is measured with its packager too. Writes
bench/results-packaging.md."""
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
# (name, source of the one-line application, the ceiling above hello)
APPLICATIONS = [("markdown", "import markdown\nprint(markdown.markdown('*x*'))\n", 2),
                ("requests", "import requests\nprint(requests.__name__)\n", 8),
                ("numpy", "import numpy\nprint(numpy.arange(3).sum())\n", 40)]


def folder_size(path):
    return sum(os.path.getsize(os.path.join(parent, name)) for parent, _, names in os.walk(path) for name in names)


def package(checkout, launcher, script, output, cache):
    """(seconds, bytes) of one packaging with the packager's cache in
    `cache`, or (None, the error) when it failed."""
    tool = os.path.join(checkout, "tools", "package.py")
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    started = time.monotonic()
    result = subprocess.run([sys.executable, tool, "--launcher", launcher, script, "-o", output, "-q"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                            cwd=os.path.dirname(script), env=env)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        lines = result.stderr.strip().splitlines()
        return None, lines[-1] if lines else "status %d" % result.returncode
    return seconds, folder_size(output)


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
        path = os.path.join(work, name + "_app.py")
        with open(path, "w") as f:
            f.write(source)
        scripts[name] = path
    return scripts


def shown(value, size=False):
    if value[0] is None:
        return "fails: " + value[1][:60]
    return "%.1f MiB" % (value[1] / 1048576.0) if size else "%.2f s" % value[0]


def main():
    launcher = os.path.abspath(sys.argv[1])
    before = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    # "cold": a packager cache of its own, empty; "warm": the same again.
    checkouts = [("now, cold", ROOT), ("now, warm", ROOT)] + ([("before", before)] if before else [])
    work = tempfile.mkdtemp(prefix="packaging-bench-")
    try:
        scripts = write_apps(work)
        results = {}
        for label, checkout in checkouts:
            for name, script in scripts.items():
                output = os.path.join(work, "out-%s-%s" % (label, name.replace(" ", "_")))
                cache = os.path.join(work, "cache-%s" % name.replace(" ", "_"))
                results[(label, name)] = package(checkout, launcher, script, output, cache)
                shutil.rmtree(output, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    lines = ["# Packaging time and folder size", "",
             "`python3 bench/packaging.py LAUNCHER [BEFORE]` with %s %s, on %s with %d cores; one run each "
             "(wall times, so a few tenths of noise). Cold: the packager's per-user cache empty; warm: "
             "the same packaging again." % (platform.python_implementation(), platform.python_version(),
                                                         platform.machine(), os.cpu_count()), ""]
    head = "| application | " + " | ".join("%s: time | %s: size" % (l, l) for l, _ in checkouts) + " |"
    lines += [head, "|---" * (1 + 2 * len(checkouts)) + "|"]
    for name in scripts:
        cells = []
        for label, _ in checkouts:
            cells += [shown(results[(label, name)]), shown(results[(label, name)], True)]
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    lines += ["", "Folder size above hello's, against the ceiling:", "",
              "| application | above hello | ceiling |", "|---|---:|---:|"]
    hello = results[("now, cold", "hello")]
    for name, _, ceiling in APPLICATIONS:
        value = results[("now, cold", name)]
        above = "%.1f MiB" % ((value[1] - hello[1]) / 1048576.0) if value[0] is not None and hello[0] else "-"
        lines.append("| %s | %s | %d MiB |" % (name, above, ceiling))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(HERE, "results-packaging.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
