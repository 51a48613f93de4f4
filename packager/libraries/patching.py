"""The side effects of shipping shared libraries: the copies written into
the folder, stripped and given run paths by the system's tools, and their
licence files. Every tool runs through Tools.run, the one place where a
tool's failure becomes an error."""

import os
import posixpath
import re
import shutil
import subprocess
from typing import Callable, Optional, Sequence, Tuple

from packager.environment.interpreter import is_installed_file
from packager.libraries import elf
from packager.libraries.collection import CYCLE_PLACEHOLDER, DIRECTORY, LICENSES, Bundle, relative, stem


class ToolError(Exception):
    """A tool that changes the copies is not on PATH, cannot be started, or
    failed; the message names the tool and what it was run on."""


def tool(name, why, package):
    """The path of the program `name` on PATH; where there is none,
    a ToolError that says `why` it is needed and which
    `package` to install."""
    found = shutil.which(name)
    if not found:
        raise ToolError("%s is needed %s and is not on PATH; install %s" % (name, why, package))
    return found


def run_tool(argv: Sequence[str]) -> Tuple[int, str]:
    """(status, standard error) of a tool's run."""
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    return result.returncode, result.stderr


class Tools:
    """The programs that change the copies, found before anything is written,
    and run by `runner` (run_tool; the tests give one that fails)."""

    def __init__(self, strip: bool, patch: bool,
                 runner: Callable[[Sequence[str]], Tuple[int, str]] = run_tool) -> None:
        self.strip = tool("strip", "to strip the shipped copies of debug information (--no-strip keeps it)",
                          "binutils") if strip else None
        self.patchelf = tool("patchelf", "to set the run paths of the shipped copies",
                             "patchelf") if patch else None
        self.runner = runner

    def run(self, argv, what):
        """Runs `argv` through the runner; a ToolError, with the
        tool's standard error on one line, where it cannot be started or
        ends with a status other than 0. `what`: the copy it worked on, as
        the error names it."""
        try:
            status, errors = self.runner(argv)
        except OSError as failure:
            raise ToolError("%s: %s" % (argv[0], failure.strerror or failure))
        if status != 0:
            message = " ".join(errors.split()) or "status %d" % status
            raise ToolError("%s failed on %s: %s" % (os.path.basename(argv[0]), what, message))


def ship_libraries(work: str, bundle: Bundle, tools: Tools, launcher_run_path: Optional[str],
                   interpreter_name: Optional[str]) -> None:
    """Copies the libraries into the folder being written at `work`, then
    strips every ELF copy and sets its run path: the launcher's to
    `launcher_run_path` when it is not None (it needs more than $ORIGIN); the
    others' to what run_path names, unless their own finds that already and
    names nothing outside the folder, or to none when they need nothing of
    the folder's (their own would name this machine's directories). A
    library that the plan ships as a file of lib/ stays the one copy there.
    In a single file's copies, the members of a cycle name each other by a
    placeholder that the single file's loader fills in."""
    directory = os.path.join(work, *DIRECTORY.split("/"))
    copies = [(shown, obj.info) for shown, obj in bundle.shipped]
    sources = {shown: obj.path for shown, obj in bundle.shipped}
    if bundle.libraries:
        os.makedirs(directory, exist_ok=True)
    for name, library in sorted(bundle.libraries.items()):
        target = os.path.join(directory, name)
        shutil.copyfile(library.source, target)
        os.chmod(target, 0o644)
        copies.append((DIRECTORY + "/" + name, elf.read(library.source)))
        sources[DIRECTORY + "/" + name] = library.source
    for shown, obj in bundle.companions:
        target = os.path.join(work, *shown.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(obj.path, target)
        os.chmod(target, 0o644)
        copies.append((shown, obj.info))
    for shown, source in bundle.data:
        target = os.path.join(work, *shown.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.isdir(source):
            # As files: a link inside may lead anywhere on this machine.
            shutil.copytree(source, target, symlinks=False)
        else:
            shutil.copyfile(source, target)
    for index, (shown, info) in enumerate(copies):
        # Every change is made to the folder's copy, never to the original.
        target = os.path.join(work, *shown.split("/"))
        if tools.strip and not is_installed_file(sources.get(shown)) and has_debug_information(target):
            # Before patchelf: strip rewrites the layout that patchelf may
            # have grown, and not always correctly. What pip installed is
            # left as built: wheels' libraries come stripped and rewritten by
            # auditwheel's patchelf, which strip can break (numpy's
            # vendored libgfortran then no longer loads).
            tools.run([tools.strip, "--strip-debug", target], shown)
        if index == 0 and tools.strip and not is_sanitized(target):
            # The launcher's own symbol table as well (1 MB of a hello
            # folder's 13 MiB, Debian 3.11): extension modules find the
            # interpreter's functions through its dynamic symbols, which
            # stay. A sanitizer build's reports name its frames from it.
            tools.run([tools.strip, "--strip-unneeded", target], shown)
        if not tools.patchelf:
            continue
        links_interpreter = bool(interpreter_name) and interpreter_name in info.needed and "/" in shown
        if index == 0:
            if launcher_run_path is not None:
                tools.run([tools.patchelf, "--set-rpath", launcher_run_path, target], shown)
            continue
        entries = run_path(shown, bundle, links_interpreter)
        if entries and not covers(shown, info.search_path(), entries):
            # (A wheel's vendored library has its $ORIGIN already, and a
            # wheel's module its way to its package's libraries.)
            tools.run([tools.patchelf, "--set-rpath", ":".join(entries), target], shown)
        elif not entries and not covers(shown, info.search_path(), []):
            # A module that needs nothing of the folder's, and whose own run
            # path would name this machine's directories. One without a run
            # path, or whose run path names only places in the folder, is
            # left as it is: patchelf's rewriting of a file is not always
            # safe (mypyc's shim modules crash after it).
            tools.run([tools.patchelf, "--remove-rpath", target], shown)
    for shown, names in sorted(bundle.cycle_needs.items()):
        # The single file's copies: each names the others of its cycle by a
        # path that its loader fills in with their memory files'.
        replace = []
        for name in names:
            replace += ["--replace-needed", name, CYCLE_PLACEHOLDER + name]
        if replace:
            tools.run([tools.patchelf] + replace + [os.path.join(work, *shown.split("/"))], shown)
    for name, library in bundle.libraries.items():
        library.size = os.path.getsize(os.path.join(directory, name))
    bundle.size = sum(library.size for library in bundle.libraries.values()) + sum(
        os.path.getsize(os.path.join(work, *shown.split("/"))) for shown, _ in bundle.companions)
    bundle.stripped = bool(tools.strip)
    copy_licenses(work, bundle)


def run_path(shown, bundle, links_interpreter):
    """The run path that the folder's copy `shown` needs: the directory of
    each file of the folder that it needs (a wheel's library among its own
    files, found as it was installed), then the libraries' directory, for
    every shipped library and for each file that needs one of them or links
    the interpreter library (then the folder's top too)."""
    entries = []
    places = [os.path.dirname(target) for _, target in bundle.targets.get(shown, ())
              if not target.startswith(DIRECTORY + "/")]
    if bundle.libraries and (links_interpreter or shown.startswith(DIRECTORY + "/") or any(
            target.startswith(DIRECTORY + "/") for _, target in bundle.targets.get(shown, ()))):
        places.append(DIRECTORY)
        if links_interpreter:
            places.append(".")
    for place in places:
        entry = relative(shown, place)
        if entry not in entries:
            entries.append(entry)
    return entries


def covers(shown, own, entries):
    """Whether the run path `own` of the copy `shown` finds what `entries`
    name, and names nothing outside the folder: then it is left as built."""
    inside = []
    for entry in own:
        entry = entry.replace("${ORIGIN}", "$ORIGIN")
        if entry != "$ORIGIN" and not entry.startswith("$ORIGIN/"):
            return False
        place = posixpath.normpath(posixpath.join(posixpath.dirname(shown), entry[len("$ORIGIN/"):]))
        if place == ".." or place.startswith("../") or "$" in place:
            return False
        inside.append(relative(shown, place))
    return all(entry in inside for entry in entries)


def holds(path, words, piece=1 << 20):
    """Whether the file at `path` holds one of `words`, read a piece at a
    time (a library may be tens of MiB)."""
    overlap = max(len(word) for word in words) - 1
    kept = b""
    with open(path, "rb") as f:
        while True:
            data = f.read(piece)
            if not data:
                return False
            window = kept + data
            if any(word in window for word in words):
                return True
            kept = window[-overlap:] if overlap else b""


def has_debug_information(path):
    """Whether the ELF file at `path` has debug sections: their names stand
    in its section-name table, which a stripped file no longer holds."""
    return holds(path, (b".debug_info\0", b".debug_line\0"))


def is_sanitized(path):
    """Whether the executable at `path` was built with a sanitizer, whose
    runtime it carries."""
    return holds(path, (b"__asan_init", b"__ubsan_handle_"))


# ---------------------------------------------------------------- licences

def alternatives(path):
    """The names by which a package manager may know a file on a system
    whose /lib is /usr/lib."""
    names = [path, os.path.realpath(path)]
    for name in list(names):
        if name.startswith("/usr/"):
            names.append(name[4:])
        elif name.startswith(("/lib/", "/lib64/", "/lib32/")):
            names.append("/usr" + name)
    seen = []
    for name in names:
        if name not in seen:
            seen.append(name)
    return seen


def owners(paths):
    """path -> the Debian packages that installed it, from dpkg -S; None where
    there is no dpkg to ask."""
    if not paths:
        return {}
    try:
        result = subprocess.run(["dpkg", "-S"] + paths, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                universal_newlines=True)
    except OSError:
        return None
    found = {}
    for line in result.stdout.splitlines():
        if line.startswith("diversion ") or ": " not in line:
            continue
        packages, path = line.split(": ", 1)
        found[path] = [package.strip().split(":")[0] for package in packages.split(",")]
    return found


def copy_licenses(work, bundle):
    """Copies into the folder at `work` (under LICENSES) the copyright file of
    each Debian package that installed a shipped library, once per package: the
    owner dpkg -S names, or without dpkg a documentation directory named as the
    library. Sets bundle.licenses ({package: its libraries}) and adds to
    bundle.no_license the libraries with none."""
    doc = "/usr/share/doc"
    candidates = {name: alternatives(library.source) for name, library in bundle.libraries.items()}
    known = owners(sorted({path for paths in candidates.values() for path in paths}))
    licenses = {}
    for name in sorted(bundle.libraries):
        packages = []
        if known is not None:
            for path in candidates[name]:
                if path in known:
                    packages = known[path]
                    break
        else:
            # No package manager to ask: a documentation directory named
            # as the library, with a version after it.
            key = re.compile(r"^%s(\d[0-9a-z.+~-]*)?$" % re.escape(stem(name)))
            try:
                packages = sorted(entry for entry in os.listdir(doc) if key.match(entry))
            except OSError:
                packages = []
        packages = [p for p in packages if os.path.isfile(os.path.join(doc, p, "copyright"))]
        if not packages:
            bundle.no_license.append(name)
        for package in packages:
            licenses.setdefault(package, []).append(name)
    for package in sorted(licenses):
        target = os.path.join(work, *LICENSES.split("/") + [package, "copyright"])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(doc, package, "copyright"), target)
        os.chmod(target, 0o644)
    bundle.licenses = licenses
