"""Start-up of real applications against the python command users run.

For every CPython that scripts/pythons.sh finds (or those named with
--python), builds the launchers against it (as bench.py does), makes a
virtual environment with the distributions of
bench/apps/realstart-requirements.txt installed from the package index
(pinned, with their hashes), packages three applications from it with the
environment's python, as a user packages them:

  requests   bench/apps/real_requests.py: imports requests, prints its version
  rich       bench/apps/real_rich.py: prints a rich Table to a Console 40
             columns wide, without colour
  typer      bench/apps/real_typer.py: a typer command taking a name and an
             option, run with a name

and counts under valgrind's callgrind the instructions of one start of the
folder (default layout), and of the single file where the single file's
launcher exists, against `venv/bin/python app.pyc`: the compiled script,
with site, as a user runs it. The venv python of Debian's interpreter is a
link to Debian's own python3 command, so its rows are against that command,
which carries the interpreter itself. Each application's output is compared
with python's before it is measured.

Writes bench/results-realstart.md.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import bench

REQUIREMENTS = os.path.join(bench.BENCH, "apps", "realstart-requirements.txt")
# name, script, arguments of the run measured
APPS = (("requests", "real_requests.py", []),
        ("rich", "real_rich.py", []),
        ("typer", "real_typer.py", ["World"]))
# The goal on pyenv's 3.12 (a python command that loads libpython3.12.so):
# each application's folder at most this share of python's instructions.
TARGET = 0.92
TARGET_VERSION = (3, 12)


def environment(python, work):
    """A virtual environment of `python` with the pinned distributions; its
    python."""
    venv = os.path.join(work, "venv")
    bench.sh(python, "-m", "venv", venv)
    venv_python = os.path.join(venv, "bin", "python")
    subprocess.run([venv_python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "--require-hashes", "--only-binary", ":all:", "-r", REQUIREMENTS],
                   check=True, stdout=subprocess.DEVNULL)
    return venv_python


def package(venv_python, build_dir, name, script, work, onefile):
    """The packaged program: the folder's launcher, or the single file."""
    output = os.path.join(work, name + ("-onefile" if onefile else "-folder"))
    launcher = os.path.join(build_dir, "packaging", "launcher-onefile" if onefile else "launcher")
    subprocess.run([venv_python, os.path.join(bench.ROOT, "tools", "package.py"), "--launcher", launcher,
                    "--name", name, "--output", output, "-q"] + (["--onefile"] if onefile else []) + [script],
                   check=True, stdout=subprocess.DEVNULL)
    return output if onefile else os.path.join(output, name)


def same_output(cmd, reference, cwd):
    """Both commands print the same and end with status 0, under the
    environment the measurement uses."""
    runs = [subprocess.run(c, cwd=cwd, env=bench.ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True) for c in (cmd, reference)]
    if runs[0].returncode or runs[1].returncode or runs[0].stdout != runs[1].stdout:
        raise RuntimeError("%s and %s differ:\n%s%s\n---\n%s%s" % (
            cmd[0], reference[0], runs[0].stdout, runs[0].stderr[-1500:], runs[1].stdout, runs[1].stderr[-1500:]))


def links(program):
    """What the program's interpreter is: its own, or a shared libpython."""
    needed = [line.split()[0] for line in bench.sh("ldd", program).splitlines() if "libpython" in line]
    return needed[0] if needed else "its own copy"


def bench_one(python):
    version = bench.version_of(python)
    print("== Python %s" % version, file=sys.stderr)
    started = time.monotonic()
    build_dir = bench.build(python, version)
    has_single = os.path.isfile(os.path.join(build_dir, "packaging", "launcher-onefile"))
    work = tempfile.mkdtemp(prefix="launcher-bench-")
    rows = []
    try:
        venv_python = environment(python, work)
        reference = os.path.realpath(venv_python)
        for name, script, args in APPS:
            source = os.path.join(bench.BENCH, "apps", script)
            pyc = bench.compiled(venv_python, source, work)
            python_cmd = [venv_python, pyc] + args
            folder_cmd = [package(venv_python, build_dir, name, source, work, False)] + args
            same_output(folder_cmd, python_cmd, work)
            row = {"app": name, "python": bench.instructions(python_cmd, work),
                   "folder": bench.instructions(folder_cmd, work), "single": None}
            if has_single:
                single_cmd = [package(venv_python, build_dir, name, source, work, True)] + args
                same_output(single_cmd, python_cmd, work)
                row["single"] = bench.instructions(single_cmd, work)
            rows.append(row)
            print("   %s: %.3f" % (name, row["folder"] / row["python"]), file=sys.stderr)
        versions = bench.sh(venv_python, "-c", "from importlib.metadata import version as v; "
                            "print(' '.join('%s %s' % (n, v(n)) for n in ('requests', 'rich', 'typer')))").split()
        return {"version": version, "python": links(reference), "launcher": links(folder_cmd[0]),
                "distributions": dict(zip(versions[::2], versions[1::2])), "rows": rows,
                "seconds": time.monotonic() - started}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def is_target(result):
    """pyenv's 3.12: the python command loads the shared libpython."""
    major_minor = tuple(int(part) for part in result["version"].split(".")[:2])
    return major_minor == TARGET_VERSION and result["python"] != "its own copy"


def markdown(results):
    lines = ["# Real applications: start-up against the python command", "",
             "Made by `bench/realstart.py` (see its docstring). Instructions of one start under callgrind: the "
             "packaged folder (default layout) and the single file against `venv/bin/python app.pyc`, the "
             "compiled script run with site as a user runs it, in a virtual environment with "
             "`bench/apps/realstart-requirements.txt` installed from the package index. The Python whose "
             "command carries the interpreter is Debian's own `python3` (the venv's python is a link to "
             "it); the others are pyenv's, whose python loads the shared libpython. Goal: on pyenv's %d.%d, "
             "each application's folder at most %.2f of python's instructions." % (TARGET_VERSION + (TARGET,)),
             "",
             "| app | Python | python command | launcher | python Ir | folder Ir | folder / python "
             "| single file Ir | single file / python | ≤ %.2f |" % TARGET,
             "|---|---|---|---|---:|---:|---:|---:|---:|---|"]
    for app, _, _ in APPS:
        for result in results:
            for row in (r for r in result["rows"] if r["app"] == app):
                ratio = row["folder"] / row["python"]
                single = row["single"]
                met = ("yes" if ratio <= TARGET else "**no**") if is_target(result) else ""
                lines.append("| %s %s | %s | %s | %s | %s | %s | **%.3f** | %s | %s | %s |" % (
                    app, result["distributions"].get(app, ""), result["version"],
                    "links " + result["python"] if result["python"] != "its own copy" else "carries the interpreter",
                    "links " + result["launcher"] if result["launcher"] != "its own copy"
                    else "links libpython%s.a" % ".".join(result["version"].split(".")[:2]),
                    format(row["python"], ","), format(row["folder"], ","), ratio,
                    format(single, ",") if single else "no single-file launcher",
                    "%.3f" % (single / row["python"]) if single else "", met))
    for result in results:
        if result["python"] == "its own copy":
            lines += ["", "%s, whose python command carries the interpreter: the folder starts in %s of its "
                      "instructions." % (result["version"], ", ".join(
                          "%.3f (%s)" % (row["folder"] / row["python"], row["app"]) for row in result["rows"]))]
    targets = [r for r in results if is_target(r)]
    if targets:
        worst = max(row["folder"] / row["python"] for r in targets for row in r["rows"])
        lines += ["", "Goal on pyenv's %d.%d (every application's folder at most %.2f of python): %s; the "
                  "highest ratio is %.3f." % (TARGET_VERSION + (TARGET, "**met**" if worst <= TARGET
                                                                else "**not met**", worst))]
    else:
        lines += ["", "Goal on pyenv's %d.%d: not measured (no such interpreter found)." % TARGET_VERSION]
    lines += ["", "Time the run took, by interpreter (building, the environment, packaging, callgrind): "
              + ", ".join("%s %.0f s" % (r["version"], r["seconds"]) for r in results) + "."]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", default=[], help="an interpreter to measure (repeatable)")
    parser.add_argument("--output", default=bench.BENCH, help="where results-realstart.md goes")
    args = parser.parse_args()
    results = []
    for python in bench.interpreters(args.python):
        results.append(bench_one(python))
        print("   %.0f s" % results[-1]["seconds"], file=sys.stderr)
    text = markdown(results)
    with open(os.path.join(args.output, "results-realstart.md"), "w", encoding="utf-8") as f:
        f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
