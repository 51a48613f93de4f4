"""Start-up of packaged applications against the bare interpreter.

For every CPython that scripts/pythons.sh finds (or those named with
--python), builds the launcher against it, packages the benchmark
applications and measures them side by side with the interpreter on the same
libpython, in one run:

  hello      a packaged print('hello') against python -I -S -c "print('hello')"
  realistic  bench/apps/realistic.py packaged, against python -I -S realistic.py
  growth     an archive of N generated modules (ten imported) against the same
             modules as files in lib/

The primary figure is the instruction count under valgrind's callgrind
(repeatable on a shared machine); wall times come from hyperfine, peak memory
from the kernel's rusage. Writes bench/results.md and bench/growth.png.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
GROWTH_SIZES = [10, 100, 1000, 10000]
ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, universal_newlines=True, **kw).stdout


def interpreters(names):
    if names:
        return names
    return sh("bash", os.path.join(ROOT, "scripts", "pythons.sh")).split()


def version_of(python):
    return sh(python, "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])").strip()


def build(python, version):
    """The launcher and, for interpreters linked statically, a python command
    of our own on the same libpython."""
    out = os.path.join(ROOT, "build", "bench-" + version)
    sh("cmake", "-S", ROOT, "-B", out, "-DPython3_EXECUTABLE=" + python, "-DBUILD_TESTING=OFF",
       "-DBUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release")
    sh("cmake", "--build", out, "-j", str(os.cpu_count() or 2))
    return out


def reference_python(python, build_dir):
    real = sh(python, "-c", "import sys; print(sys.executable)").strip()
    if "libpython" in sh("ldd", real):
        return real, "python"
    return os.path.join(build_dir, "bench_python"), "python (Py_BytesMain on the shared libpython)"


def package(python, build_dir, script, name, work, layout="files"):
    """An application directory as the packager makes it for users."""
    out = os.path.join(work, name)
    cmd = [python, os.path.join(ROOT, "tools", "package.py"), "--launcher",
           os.path.join(build_dir, "packaging", "launcher"), "--name", name, "--output", out, "--layout", layout]
    if script:
        cmd.append(script)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.join(out, name)


def instructions(cmd, cwd):
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd, cwd=cwd,
                         env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if run.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd, run.stderr[-2000:]))
    return int(re.search(r"Collected : (\d+)", run.stderr).group(1))


def wall(cmds, cwd, runs):
    """Median and standard deviation in milliseconds, measured interleaved."""
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", str(runs), "--export-json", report.name]
                       + [" ".join(shlex.quote(a) for a in c) for c in cmds],
                       cwd=cwd, env=ENV, check=True, stdout=subprocess.DEVNULL)
        data = json.load(open(report.name))
    return [(r["median"] * 1000, r["stddev"] * 1000) for r in data["results"]]


def peak_rss(cmd, cwd, runs=5):
    """Median of the maximum resident set size in KiB."""
    sizes = []
    for _ in range(runs):
        pid = os.fork()
        if pid == 0:
            os.chdir(cwd)
            fd = os.open(os.devnull, os.O_WRONLY)
            os.dup2(fd, 1)
            os.execve(cmd[0], cmd, ENV)
        _, _, usage = os.wait4(pid, 0)
        sizes.append(usage.ru_maxrss)
    return statistics.median(sizes)


def measure(commands, cwd, runs, memory=False):
    """Figures of two commands side by side, keyed by the names given."""
    (a, a_cmd), (b, b_cmd) = commands.items()
    (a_ms, a_sd), (b_ms, b_sd) = wall([a_cmd, b_cmd], cwd, runs)
    row = {a + "_ir": instructions(a_cmd, cwd), b + "_ir": instructions(b_cmd, cwd),
           a + "_ms": a_ms, a + "_sd": a_sd, b + "_ms": b_ms, b + "_sd": b_sd}
    if memory:
        row[a + "_kib"], row[b + "_kib"] = peak_rss(a_cmd, cwd), peak_rss(b_cmd, cwd)
    return row


def growth(python, build_dir, work, runs):
    # One packaged start-up base for all sizes, copied and grown for each.
    base = os.path.dirname(package(python, build_dir, None, "growth", work, layout="zip"))
    rows = []
    for n in GROWTH_SIZES:
        exes = {}
        for layout in ("zip", "files"):
            app = os.path.join(work, "growth-%s-%d" % (layout, n))
            shutil.copytree(base, app, symlinks=True)
            sh(python, os.path.join(BENCH, "make_growth.py"), app, "--modules", str(n), "--layout", layout)
            exes[layout] = [os.path.join(app, "growth")]
        rows.append(dict(measure(exes, work, runs), modules=n))
    return rows


def bench_one(python, runs):
    version = version_of(python)
    print("== Python %s" % version, file=sys.stderr)
    build_dir = build(python, version)
    reference, reference_kind = reference_python(python, build_dir)
    work = tempfile.mkdtemp(prefix="launcher-bench-")
    try:
        hello = package(python, build_dir, os.path.join(BENCH, "apps", "hello.py"), "hello", work)
        realistic = package(python, build_dir, os.path.join(BENCH, "apps", "realistic.py"), "realistic", work)
        script = os.path.join(work, "realistic.py")
        shutil.copy(os.path.join(BENCH, "apps", "realistic.py"), script)
        # The reference's own cached bytecode is made once beforehand, as any
        # installed python has it.
        subprocess.run([reference, "-I", "-S", script], cwd=work, env=ENV, check=True, stdout=subprocess.DEVNULL)
        pairs = [
            dict(measure({"launcher": [hello], "reference": [reference, "-I", "-S", "-c", "print('hello')"]},
                         work, runs, memory=True), name="hello"),
            dict(measure({"launcher": [realistic], "reference": [reference, "-I", "-S", script]},
                         work, runs, memory=True), name="realistic"),
        ]
        return {"version": version, "reference": reference_kind, "pairs": pairs,
                "growth": growth(python, build_dir, work, runs)}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def markdown(results):
    lines = ["# Start-up benchmark", "",
             "Launcher over the bare interpreter on the same libpython. Instructions (Ir) are counted by "
             "`valgrind --tool=callgrind` and are the primary figure; wall times are hyperfine's median ± "
             "standard deviation; memory is the median peak resident set. Written by `python3 bench/bench.py`.", "",
             "## Packaged application against the python command", "",
             "| Python | benchmark | launcher Ir | python Ir | ratio Ir | launcher ms | python ms | "
             "launcher KiB | python KiB | ratio KiB |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        for p in r["pairs"]:
            lines.append("| %s | %s | %s | %s | **%.3f** | %.1f ± %.1f | %.1f ± %.1f | %d | %d | %.3f |" % (
                r["version"], p["name"], format(p["launcher_ir"], ","), format(p["reference_ir"], ","),
                p["launcher_ir"] / p["reference_ir"], p["launcher_ms"], p["launcher_sd"], p["reference_ms"],
                p["reference_sd"], p["launcher_kib"], p["reference_kib"], p["launcher_kib"] / p["reference_kib"]))
    lines += ["", "References: " + "; ".join("%s: %s" % (r["version"], r["reference"]) for r in results), "",
              "## Growth: modules in the archive against the same modules as files in lib/", "",
              "| Python | modules | archive Ir | files Ir | ratio Ir | archive ms | files ms |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        for g in r["growth"]:
            lines.append("| %s | %d | %s | %s | **%.3f** | %.1f ± %.1f | %.1f ± %.1f |" % (
                r["version"], g["modules"], format(g["zip_ir"], ","), format(g["files_ir"], ","),
                g["zip_ir"] / g["files_ir"], g["zip_ms"], g["zip_sd"], g["files_ms"], g["files_sd"]))
    lines += ["", "Cost of a thousand modules more in the archive (Ir, from the 10 and 10,000 points):", ""]
    for r in results:
        g = {row["modules"]: row for row in r["growth"]}
        per_zip = (g[10000]["zip_ir"] - g[10]["zip_ir"]) / 9.99
        per_files = (g[10000]["files_ir"] - g[10]["files_ir"]) / 9.99
        lines.append("- %s: archive %s, files %s" % (r["version"], format(int(per_zip), ","),
                                                     format(int(per_files), ",")))
    return "\n".join(lines) + "\n"


def plot(results, path):
    data = tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False)
    with data:
        for r in results:
            data.write('"%s"\n' % r["version"])
            for g in r["growth"]:
                data.write("%d %f %f\n" % (g["modules"], g["zip_ir"] / 1e6, g["files_ir"] / 1e6))
            data.write("\n\n")
    terminals = subprocess.run(["gnuplot", "-e", "set terminal"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               universal_newlines=True).stdout
    script = ["set terminal %s size 900,600" % ("pngcairo" if "pngcairo" in terminals else "png"),
              "set output '%s'" % path, "set logscale x", "set xlabel 'modules in the application'",
              "set ylabel 'start-up, million instructions'", "set key left top",
              "set title 'Start-up against application size: archive (solid) and files in lib/ (dashed)'",
              "plot " + ", ".join(
                  "'{f}' index {i} using 1:2 with linespoints lw 2 lc {c} title '{v} archive', "
                  "'{f}' index {i} using 1:3 with linespoints lw 2 dt 2 lc {c} title '{v} files'".format(
                      f=data.name, i=i, c=i + 1, v=r["version"]) for i, r in enumerate(results))]
    subprocess.run(["gnuplot"], input="\n".join(script), universal_newlines=True, check=True)
    os.remove(data.name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", default=[], help="an interpreter to measure (repeatable)")
    parser.add_argument("--runs", type=int, default=30, help="hyperfine runs per command (default 30)")
    parser.add_argument("--output", default=BENCH, help="where results.md and growth.png go")
    args = parser.parse_args()
    results = [bench_one(p, args.runs) for p in interpreters(args.python)]
    with open(os.path.join(args.output, "results.md"), "w") as f:
        f.write(markdown(results))
    with open(os.path.join(args.output, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    plot(results, os.path.join(args.output, "growth.png"))
    sys.stdout.write(markdown(results))


if __name__ == "__main__":
    main()
