"""Start-up of packaged applications against the bare interpreter.

For every CPython that scripts/pythons.sh finds (or those named with
--python), builds the launcher against it, packages the benchmark
applications and measures them side by side with the interpreter on the same
libpython, in one run:

  hello      bench/apps/hello.py packaged, against python -I -S hello.pyc
  realistic  bench/apps/realistic.py packaged, against python -I -S realistic.pyc
  floor      a folder whose __startup__ does nothing, and python -I -S running
             an empty compiled module: the interpreter's start and end alone
  layouts    the realistic tool packaged as an archive against as files
  growth     an archive of N generated modules (ten imported) against the same
             modules as files in lib/
  profile    where the realistic tool's instructions go, launcher and python

The reference is the interpreter's own python command, the one users run,
on the compiled script, as the packaged application runs its compiled
modules. Where that command carries the interpreter in itself (Debian's)
while a program on the shared libpython is slower, that program
(bench/python_main.c) is measured too, as an extra row; and wherever the
launcher links the interpreter's static library, so is the same program on
that library.

The primary figure is the instruction count under valgrind's callgrind
(repeatable on a shared machine); wall times come from hyperfine, peak memory
from the kernel's rusage of a child that bench/maxrss.c starts (a parent of
no size of its own: a child inherits its parent's high-water mark). Writes
bench/results.md and bench/growth.png.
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
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
GROWTH_SIZES = [10, 100, 1000, 10000]

# The goals: packaged start-up against the bare interpreter's, the archive
# against files for the realistic tool, and the cost of one more module in
# lib/ that the application never imports.
TARGET_RATIO = 0.97
TARGET_RATIO_STATIC = 1.00  # against a python command that carries the interpreter itself
TARGET_LAYOUTS = 1.02
TARGET_PER_ENTRY = 2000
TARGET_PER_FILE = 1600
FLOOR_STARTUP = os.path.join(BENCH, "apps", "floor_startup.py")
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
    # A few jobs: the project is small, and the machine is often shared.
    sh("cmake", "--build", out, "-j", str(min(4, os.cpu_count() or 2)))
    return out


def reference_python(python, build_dir):
    """The python command, whether it carries the interpreter itself, and
    the program on the shared libpython when it does (None otherwise)."""
    real = sh(python, "-c", "import sys; print(sys.executable)").strip()
    if "libpython" in sh("ldd", real):
        return real, False, None
    return real, True, os.path.join(build_dir, "bench_python")


def launcher_links(build_dir):
    """The interpreter library the folder's launcher is linked with: the
    shared one it loads, or the static one in it."""
    needed = sh("ldd", os.path.join(build_dir, "packaging", "launcher"))
    return "libpython3.X.so" if "libpython" in needed else "libpython3.X.a"


def compiled(python, source, work):
    """`source` compiled by `python` into `work`, as its own cache would hold it."""
    target = os.path.join(work, os.path.basename(source))
    shutil.copy(source, target)
    sh(python, "-m", "py_compile", target)
    cache = os.path.join(work, "__pycache__")
    stem = os.path.splitext(os.path.basename(source))[0] + "."
    name = [n for n in os.listdir(cache) if n.startswith(stem) and n.endswith(".pyc")][0]
    os.rename(os.path.join(cache, name), os.path.join(work, stem + "pyc"))
    return os.path.join(work, stem + "pyc")


def package(python, build_dir, script, name, work, layout="files", dir_name=None, startup=None, options=()):
    """An application directory as the packager makes it for users; the
    launcher's path, and what making it cost."""
    out = os.path.join(work, dir_name or name)
    cmd = [python, os.path.join(ROOT, "tools", "package.py"), "--launcher",
           os.path.join(build_dir, "packaging", "launcher"), "--name", name, "--output", out, "--layout", layout]
    cmd += list(options)
    if startup:
        cmd += ["--startup", startup]
    if script:
        cmd.append(script)
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    size = files = 0
    for directory, _, names in os.walk(out):
        for entry in names:
            size += os.lstat(os.path.join(directory, entry)).st_size
            files += 1
    return os.path.join(out, name), {"name": dir_name or name, "layout": layout, "seconds": seconds,
                                      "bytes": size, "files": files}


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


def peak_rss(runner, cmd, cwd, runs=5):
    """Median of the maximum resident set size in KiB, as the small runner
    sees its child's: this process's own high-water mark would be inherited
    by a child of ours."""
    sizes = []
    for _ in range(runs):
        out = subprocess.run([runner] + cmd, cwd=cwd, env=ENV, check=True, stdout=subprocess.PIPE,
                             universal_newlines=True).stdout
        sizes.append(int(out.split()[-1]))
    return statistics.median(sizes)


def measure(commands, cwd, runs, runner=None):
    """Figures of two commands side by side, keyed by the names given; with
    the memory runner, their peak memory too."""
    (a, a_cmd), (b, b_cmd) = commands.items()
    (a_ms, a_sd), (b_ms, b_sd) = wall([a_cmd, b_cmd], cwd, runs)
    row = {a + "_ir": instructions(a_cmd, cwd), b + "_ir": instructions(b_cmd, cwd),
           a + "_ms": a_ms, a + "_sd": a_sd, b + "_ms": b_ms, b + "_sd": b_sd}
    if runner:
        row[a + "_kib"], row[b + "_kib"] = peak_rss(runner, a_cmd, cwd), peak_rss(runner, b_cmd, cwd)
    return row


def callgrind_parts(path):
    """The parts of a combined callgrind dump: for each, its total and the
    inclusive cost of the calls into each function context, counting a call
    from a context into itself no more (with --separate-recs each recursion
    level is a context of its own: name'2, name'3, ...)."""
    parts = []
    part = fn = cfn = None
    call = False
    with open(path) as f:
        for line in f:
            if line.startswith("part:"):
                part = {"total": 0, "calls": {}}
                parts.append(part)
            elif part is None:
                continue
            elif line.startswith("totals:"):
                part["total"] = int(line.split()[1])
            elif line.startswith("fn="):
                fn = line[3:].strip()
            elif line.startswith("cfn="):
                cfn = line[4:].strip()
            elif line.startswith("calls="):
                call = True
            elif call and line[:1] in "0123456789+-*":
                call = False
                if cfn != fn:
                    part["calls"][cfn] = part["calls"].get(cfn, 0) + int(line.split()[1])
    return parts


def levels(calls, name):
    """Inclusive costs of the calls into `name` by recursion level, from 1."""
    found = {}
    for context, cost in calls.items():
        base, _, level = context.partition("'")
        if base == name:
            found[int(level or 1)] = found.get(int(level or 1), 0) + cost
    return [found.get(level, 0) for level in range(1, max(found, default=0) + 1)]


# What the profile's stages are made of. Imports nest in module bodies and
# bodies in imports; each level of recursion is counted apart, so that an
# import inside a module body (level 2 and deeper) is taken out of that body.
IMPORT = "PyImport_ImportModuleLevelObject"
MODULE_BODY = "builtin_exec"  # importlib runs each module's code with exec()
UNMARSHAL = "marshal_loads"
FINALIZE = "Py_FinalizeEx"


def profile(cmd, cwd, main_by_exec):
    """The instructions of one run split into stages, summing to the total:
    start (the process and what runs before the interpreter), init (the
    interpreter's own start, without the imports it makes), import machinery
    (finding and loading modules), unmarshal, module bodies (each module's
    top-level code, without the imports it makes), application (the main
    script's own code) and finalization. `main_by_exec`: the main script's
    code runs through exec() (the launcher's __startup__), not the python
    command's own runner."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--separate-recs=200",
                              "--combine-dumps=yes", "--compress-strings=no", "--compress-pos=no",
                              "--dump-before=Py_InitializeFromConfig", "--dump-after=Py_InitializeFromConfig"]
                             + cmd, cwd=cwd, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             universal_newlines=True)
        if run.returncode != 0:
            raise RuntimeError("%s failed: %s" % (cmd, run.stderr[-2000:]))
        parts = callgrind_parts(out)
    if len(parts) != 3:
        raise RuntimeError("%s: %d parts in the profile, not 3 (before, during, after start)" % (cmd, len(parts)))
    before, init, after = parts
    seen = {context.partition("'")[0] for part in parts for context in part["calls"]}
    if not {IMPORT, MODULE_BODY, UNMARSHAL, FINALIZE} <= seen:
        # A library stripped of its static functions' names (Debian's).
        return {"missing": sorted({IMPORT, MODULE_BODY, UNMARSHAL, FINALIZE} - seen)}
    imports = bodies = unmarshal = 0
    for part in parts:
        import_levels = levels(part["calls"], IMPORT)
        body_levels = levels(part["calls"], MODULE_BODY)
        if main_by_exec and part is after and body_levels:
            body_levels = body_levels[1:]  # __startup__'s exec of the main script, imports and all
            body_levels.insert(0, 0)
        imports += sum(import_levels[:1])
        bodies += sum(body_levels) - sum(import_levels[1:])
        unmarshal += sum(levels(part["calls"], UNMARSHAL))
    finalize = sum(levels(after["calls"], FINALIZE))
    init_imports = sum(levels(init["calls"], IMPORT)[:1])
    stages = {
        "start": before["total"],
        "init": init["total"] - init_imports,
        "import machinery": imports - bodies - unmarshal,
        "unmarshal": unmarshal,
        "module bodies": bodies,
        "application": after["total"] - finalize - (imports - init_imports),
        "finalization": finalize,
    }
    stages["total"] = before["total"] + init["total"] + after["total"]
    return stages


def growth(python, build_dir, work, runs):
    # One packaged start-up base for all sizes, copied and grown for each.
    launcher, _ = package(python, build_dir, os.path.join(BENCH, "apps", "hello.py"), "growth", work, layout="zip")
    base = os.path.dirname(launcher)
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
    reference, static, shared_program = reference_python(python, build_dir)
    runner = os.path.join(build_dir, "bench_maxrss")
    work = tempfile.mkdtemp(prefix="launcher-bench-")
    try:
        apps = os.path.join(BENCH, "apps")
        hello, hello_made = package(python, build_dir, os.path.join(apps, "hello.py"), "hello", work)
        realistic, realistic_made = package(python, build_dir, os.path.join(apps, "realistic.py"), "realistic", work)
        realistic_zip, zip_made = package(python, build_dir, os.path.join(apps, "realistic.py"), "realistic", work,
                                          layout="zip", dir_name="realistic-zip")
        floor, _ = package(python, build_dir, os.path.join(apps, "hello.py"), "floor", work, startup=FLOOR_STARTUP)
        hello_pyc = compiled(python, os.path.join(apps, "hello.py"), work)
        realistic_pyc = compiled(python, os.path.join(apps, "realistic.py"), work)
        empty_pyc = compiled(python, os.path.join(apps, "empty.py"), work)
        hello_ref = [reference, "-I", "-S", hello_pyc]
        realistic_ref = [reference, "-I", "-S", realistic_pyc]
        pairs = [
            dict(measure({"launcher": [hello], "reference": hello_ref}, work, runs, runner), name="hello"),
            dict(measure({"launcher": [realistic], "reference": realistic_ref}, work, runs, runner),
                 name="realistic"),
        ]
        # The python command's own main on the library the launcher links,
        # built as the launcher is: the launcher's work against python's on
        # the same interpreter code, whatever the installed python is linked
        # with; and where that python carries the interpreter itself, the
        # same main on the shared libpython.
        programs = [(shared_program, "shared libpython")] if shared_program else []
        static_program = os.path.join(build_dir, "bench_python_static")
        if os.path.exists(static_program):
            programs.append((static_program, "launcher's static libpython"))
        for program, label in programs:
            for name, script, launcher in (("hello", hello_pyc, hello), ("realistic", realistic_pyc, realistic)):
                pairs.append(dict(measure({"launcher": [launcher], "reference": [program, "-I", "-S", script]},
                                          work, runs, runner),
                                  name="%s (against Py_BytesMain on the %s)" % (name, label), extra=True))
        floors = {"launcher_ir": instructions([floor], work),
                  "reference_ir": instructions([reference, "-I", "-S", empty_pyc], work)}
        layouts = dict(measure({"zip": [realistic_zip], "files": [realistic]}, work, runs, runner), name="realistic")
        # The profile needs the names of the interpreter's static functions,
        # which the launcher's symbol table holds and the packager strips
        # from the copy it ships: the same folders, packaged keeping it (the
        # code that runs is the same).
        unstripped = {}
        for script, name, layout, dir_name in (("realistic", "realistic", "files", "realistic-sym"),
                                               ("realistic", "realistic", "zip", "realistic-zip-sym"),
                                               ("hello", "hello", "files", "hello-sym")):
            unstripped[dir_name], _ = package(python, build_dir, os.path.join(apps, script + ".py"), name, work,
                                              layout=layout, dir_name=dir_name, options=["--no-strip"])
        profiles = {"realistic, launcher, files": profile([unstripped["realistic-sym"]], work, True),
                    "realistic, launcher, zip": profile([unstripped["realistic-zip-sym"]], work, True),
                    "realistic, python": profile(realistic_ref, work, False),
                    "hello, launcher": profile([unstripped["hello-sym"]], work, True),
                    "hello, python": profile(hello_ref, work, False)}
        return {"version": version, "static": static, "launcher_links": launcher_links(build_dir), "pairs": pairs, "floor": floors, "layouts": [layouts],
                "profiles": profiles, "packaging": [hello_made, realistic_made, zip_made],
                "growth": growth(python, build_dir, work, runs)}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def per_unused(result, layout):
    """Instructions that one more module, never imported, adds: in lib/
    ("files") or in the archive ("zip")."""
    g = {row["modules"]: row for row in result["growth"]}
    return (g[max(g)][layout + "_ir"] - g[min(g)][layout + "_ir"]) / (max(g) - min(g))


def main_pairs(result):
    return [p for p in result["pairs"] if not p.get("extra")]


def mark(ok):
    return "yes" if ok else "**no**"


def markdown(results):
    lines = ["# Start-up benchmark", "",
             "The packaged application against the python command users run, on the compiled script "
             "(`python -I -S app.pyc`). Instructions (Ir) are counted by "
             "`valgrind --tool=callgrind` and are the primary figure; wall times are hyperfine's median ± "
             "standard deviation; memory is the median peak resident set of the command alone, as "
             "`bench/maxrss.c` reports it for its child. Written by `python3 bench/bench.py`.", "",
             "## Targets", "",
             "| Python | launcher links | hello / python | realistic / python | floor / python's floor | "
             "realistic zip / files | Ir per unused archive entry | Ir per unused file in lib/ | met |",
             "|---|---|---:|---:|---:|---:|---:|---:|---|"]
    for r in results:
        hello, realistic = (p["launcher_ir"] / p["reference_ir"] for p in main_pairs(r))
        floor = r["floor"]["launcher_ir"] / r["floor"]["reference_ir"]
        layouts = r["layouts"][0]["zip_ir"] / r["layouts"][0]["files_ir"]
        per_entry, per_file = per_unused(r, "zip"), per_unused(r, "files")
        ratio = TARGET_RATIO_STATIC if r["static"] else TARGET_RATIO
        met = (hello <= ratio and realistic <= ratio and layouts <= TARGET_LAYOUTS and per_entry <= TARGET_PER_ENTRY)
        lines.append("| %s | %s | %.3f | %.3f | %.3f | %.3f | %s | %s | %s |" % (
            r["version"], r.get("launcher_links") or ("libpython3.X.a" if r["static"] else "libpython3.X.so"),
            hello, realistic, floor,
            layouts, format(int(per_entry), ","), format(int(per_file), ","), mark(met)))
    lines += ["", "Goals: at most %.2f of the python command for both applications (%.2f where the python "
              "command carries the interpreter itself, and the launcher links it statically too), at most "
              "%.2f for the archive over files, at most %s instructions for each archive entry that is never "
              "imported (from the growth figures' 10 and 10,000 points; a file in lib/ is shown beside it). "
              "The floor is a folder whose `__startup__` does nothing against python running an empty "
              "compiled module: the interpreter's own start and end, under which no application starts." % (
                  TARGET_RATIO, TARGET_RATIO_STATIC, TARGET_LAYOUTS, format(TARGET_PER_ENTRY, ",")), "",
              "## The floor", "",
              "| Python | launcher Ir | python Ir | ratio Ir | hello over the floor, launcher | "
              "hello over the floor, python |",
              "|---|---:|---:|---:|---:|---:|"]
    for r in results:
        f = r["floor"]
        hello = main_pairs(r)[0]
        lines.append("| %s | %s | %s | %.3f | %s | %s |" % (
            r["version"], format(f["launcher_ir"], ","), format(f["reference_ir"], ","),
            f["launcher_ir"] / f["reference_ir"], format(hello["launcher_ir"] - f["launcher_ir"], ","),
            format(hello["reference_ir"] - f["reference_ir"], ",")))
    lines += ["",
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
    lines += ["", "Rows marked *against Py_BytesMain on the shared libpython* compare the same launcher with "
              "`bench/python_main.c`, the python command's own main linked against the shared libpython, "
              "where the installed python carries the interpreter itself. Rows marked *on the launcher's static "
              "libpython* link that main with the static library the launcher links, built as the launcher is: "
              "the same interpreter code linked the same way, so the ratio is the work the launcher does against "
              "the work the python command does; the difference from the row against the installed python comes "
              "from how that python was built and linked (Debian's with link-time optimization, pyenv's on its "
              "shared libpython).", "",
              "## The realistic tool: archive against files", "",
              "| Python | zip Ir | files Ir | ratio Ir | zip ms | files ms | zip KiB | files KiB |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        for p in r["layouts"]:
            lines.append("| %s | %s | %s | **%.3f** | %.1f ± %.1f | %.1f ± %.1f | %d | %d |" % (
                r["version"], format(p["zip_ir"], ","), format(p["files_ir"], ","), p["zip_ir"] / p["files_ir"],
                p["zip_ms"], p["zip_sd"], p["files_ms"], p["files_sd"], p["zip_kib"], p["files_kib"]))
    stages = ["start", "init", "import machinery", "unmarshal", "module bodies", "application", "finalization"]
    lines += ["", "## Where the instructions go", "",
              "Millions of instructions by stage, from one callgrind run each with every recursion level "
              "counted apart (`--separate-recs`) and a dump at each end of `Py_InitializeFromConfig`: "
              "*start* is the process up to the interpreter's start; *init* is `Py_InitializeFromConfig` "
              "without the imports it makes; *import machinery* is what the outermost calls of "
              "`PyImport_ImportModuleLevelObject` cost less the module bodies and unmarshalling inside "
              "them; *unmarshal* is every call of `marshal.loads`; *module bodies* are importlib's "
              "`exec()` of each module's code less the imports that code makes (the calls one level "
              "deeper); *application* is the main script's own code (for the launcher, `__startup__` "
              "running it), without its imports; *finalization* is `Py_FinalizeEx`. The stages sum "
              "to the total. The launcher's rows run the same folders packaged with `--no-strip`, whose "
              "launcher keeps the names of the interpreter's functions.", "",
              "| Python | application, run by | " + " | ".join(stages) + " | total |",
              "|---|---|" + "---:|" * (len(stages) + 1)]
    for r in results:
        for name, stage in r["profiles"].items():
            if "missing" in stage:
                lines.append("| %s | %s | %s |" % (r["version"], name, "the library has no symbols for "
                                                   + ", ".join(stage["missing"]) + " |" * len(stages)))
                continue
            lines.append("| %s | %s | %s | %.2f |" % (r["version"], name, " | ".join(
                "%.2f" % (stage[s] / 1e6) for s in stages), stage["total"] / 1e6))
    lines += ["", "## Packaging the benchmark applications", "",
              "| Python | application | layout | seconds | directory | files |",
              "|---|---|---|---:|---:|---:|"]
    for r in results:
        for made in r["packaging"]:
            lines.append("| %s | %s | %s | %.1f | %.1f MiB | %d |" % (
                r["version"], made["name"], made["layout"], made["seconds"], made["bytes"] / 1048576.0,
                made["files"]))
    lines += ["", "## Growth: modules in the archive against the same modules as files in lib/", "",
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
    parser.add_argument("--combine", action="append", default=[], metavar="JSON",
                        help="write up the results.json of earlier runs (one interpreter each, run side by "
                             "side) instead of measuring (repeatable)")
    args = parser.parse_args()
    if args.combine:
        results = [r for path in args.combine for r in json.load(open(path))]
    else:
        results = [bench_one(p, args.runs) for p in interpreters(args.python)]
    with open(os.path.join(args.output, "results.md"), "w") as f:
        f.write(markdown(results))
    with open(os.path.join(args.output, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    plot(results, os.path.join(args.output, "growth.png"))
    sys.stdout.write(markdown(results))


if __name__ == "__main__":
    main()
