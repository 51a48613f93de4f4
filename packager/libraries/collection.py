"""The shared libraries a folder needs: every library that a shipped ELF file
needs, found as the loader would find it on this machine, and shipped in one
directory of the folder unless every glibc system has it or the folder
ships it as a file of lib/ already (a wheel's own, found there by its
dependents' run paths); then the copies stripped and given run paths that
name only places inside the folder.

What is left to the system is data (data/library-policy.json), with the
reason for each entry. A library that is loaded by name at run time, e.g.
ctypes.CDLL("libuuid.so.1"), is invisible to this analysis: --include-library
ships it. It is found at run time because every shipped extension module,
_ctypes among them, carries a run path to the libraries' directory, and the
loader searches the run path of the object that calls dlopen. Note that
ctypes.util.find_library() asks ldconfig, gcc or ld, which know nothing of
the folder: it returns None, or the system's copy, for a shipped library, so
applications should pass the file name (libuuid.so.1) to CDLL directly. The
libraries of the policy list (libc.so.6, libm.so.6, ...) are the system's, and
loading them by name works as anywhere.

What it cannot honour of --include-library is its verdict, PackagingError;
an ELF file that cannot be read is elf.ElfError, as the reader raises it."""

import fnmatch
import glob
import json
import os
import re
import sys
import sysconfig
from typing import Any, Callable, Collection, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple

from packager import DATA
from packager.errors import PackagingError, warn
from packager.plan import Plan
from packager.libraries import elf
from packager.libraries.ldcache import CACHE, LibraryCache
from packager.libraries.loader import Object, Resolver


with open(os.path.join(DATA, "library-policy.json")) as _f:
    POLICY = json.load(_f)

# Where the libraries go, below the folder. Not a Python identifier, so that
# it can never be taken for a package in lib/.
DIRECTORY = "lib/shared-libraries"
# In the single file's copies, what a member of a cycle needs of another
# member is named by this path and the name it needs: the loader of the
# single file writes the other's memory file's path over it (it is longer
# than any such path) before it loads either.
CYCLE_PLACEHOLDER = "/proc/self/fd/??????????/"
# Beside what they license, and not at the folder's top, which holds only
# the launcher, the interpreter library and lib/.
LICENSES = DIRECTORY + "/licenses"


def stem(name: str) -> str:
    """A library's name up to ".so": what the policy list is written in."""
    base = os.path.basename(name)
    return base.split(".so", 1)[0] if ".so" in base else base


def system_entry(name: str) -> Optional[Tuple[Dict[str, Any], str]]:
    """(family, reason) of the policy entry for the library `name`, or None."""
    key = stem(name)
    for family in POLICY["system"]:
        for pattern, reason in family["libraries"].items():
            if fnmatch.fnmatchcase(key, pattern):
                return family, reason
    return None


def default_directories(wide: bool) -> List[str]:
    """The loader's default directories for a 64-bit (`wide`) or 32-bit object."""
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    dirs = POLICY["default_directories"]["64" if wide else "32"]
    return [d.format(multiarch=multiarch) for d in dirs if multiarch or "{multiarch}" not in d]


# ---------------------------------------------------------------- the closure

class Library:
    """A shared library that the folder ships."""

    def __init__(self, name: str, source: str, reason: Optional[str]) -> None:
        self.name = name          # its file name in the folder: the name it is needed by
        self.source = source      # the file it is copied from
        self.needed_by: List[str] = []  # the folder's names of the ELF files that need it
        self.reason = reason      # why it is shipped without being needed, or None
        self.size = 0             # its copy's size, once written


class Bundle:
    """What the folder's ELF files need: the libraries to ship, and what the
    folder leaves to the system."""

    def __init__(self) -> None:
        self.libraries: Dict[str, Library] = {}   # name -> Library
        self.excluded: Dict[str, List[str]] = {}  # name -> the folder's ELF files that need it
        self.system: Dict[str, List[str]] = {}    # name -> the folder's ELF files that need it (policy list)
        self.missing: Dict[str, List[str]] = {}   # name -> the folder's ELF files that need it, found nowhere
        # (name in the folder, Object) of every shipped ELF file but the bundled ones
        self.shipped: List[Tuple[str, Object]] = []
        # (family, version prefix) -> (version, [folder names that need it])
        self.floors: Dict[Tuple[str, str], Tuple[str, List[str]]] = {}
        self.licenses: Dict[str, List[str]] = {}  # package -> [library names]
        self.no_license: List[str] = []  # library names without a licence file found
        # (name in the folder, Object) of files that shipped libraries load by path
        self.companions: List[Tuple[str, Object]] = []
        self.companion_reasons: Dict[str, str] = {}  # their directory in the folder -> why
        # variable -> directory below lib/ that the application is started with
        self.environment: Dict[str, str] = {}
        self.environment_owner: Dict[str, str] = {}  # variable -> the name of the library that reads it
        # variables a single file makes only for modules outside the stdlib
        self.third_party_only: Set[str] = set()
        # (name in the folder, file or directory) of data that libraries read by a path of their own
        self.data: List[Tuple[str, str]] = []
        self.data_reasons: Dict[str, str] = {}  # name in the folder -> why
        # name -> the folder's path of a library that the plan ships as a file
        # of lib/ already (a wheel's own, in its package or beside it): the
        # copy there is the one its dependents find, as they did installed.
        self.in_place: Dict[str, str] = {}
        # the folder's name of a shipped ELF file -> [(a name it needs, the
        # folder's name of the file the loader maps for it)], for what the
        # folder holds
        self.targets: Dict[str, List[Tuple[str, str]]] = {}
        # the folder's name of an ELF file -> the names it needs of the other
        # members of a cycle (libA needs libB, libB libA): rewritten in the
        # single file's copies, which cannot find each other by name
        self.cycle_needs: Dict[str, List[str]] = {}
        self.size = 0
        self.stripped = False

def matches(name: str, patterns: Iterable[str]) -> bool:
    """Whether the file name of `name` matches one of the shell `patterns`."""
    return any(fnmatch.fnmatchcase(os.path.basename(name), pattern) for pattern in patterns)


def collect(launcher_path: str, launcher_info: elf.Dynamic, plan: Plan, launcher_name: str, *,
            include: Sequence[str] = (), exclude: Sequence[str] = (), onefile: bool = False,
            resolver: Optional[Resolver] = None) -> Bundle:
    """The Bundle of a folder with the launcher at `launcher_path` (named
    `launcher_name` there), the interpreter library and the extension modules and data
    files of `plan`: also the libraries `include` names (loaded by name at
    run time), none that `exclude` matches, and for a single file (`onefile`)
    what the members of a cycle of libraries need of each other."""
    resolver = resolver or Resolver(LibraryCache(), default_directories)
    bundle = Bundle()
    includes = list(include)
    excludes = list(exclude)
    for name in includes:
        if matches(name, excludes):
            raise PackagingError("--include-library %s: it is also excluded by --exclude-library" % name)
        entry = system_entry(name)
        if entry and not entry[0].get("can_ship", True):
            raise PackagingError("--include-library %s: %s; %s" % (name, entry[1], entry[0]["why_not_shipped"]))
    included = {os.path.basename(name) for name in includes}

    def left_to_system(name: str) -> bool:
        return system_entry(name) is not None and os.path.basename(name) not in included

    interpreter_names: Set[Optional[str]] = set()
    root = Object(launcher_path, launcher_info, origin=os.path.dirname(os.path.realpath(launcher_path)))
    queue = [(launcher_name, root)]
    above = root
    if plan.library:
        interpreter = Object(plan.library, read(plan.library), loader=root)
        interpreter_names = {os.path.basename(plan.library), interpreter.info.soname}
        queue.append((os.path.basename(plan.library), interpreter))
        above = interpreter
    for key, source in sorted(plan.extensions.items()):
        queue.append(("lib/" + key, Object(source, read(source), loader=above)))
    # Files of lib/ by what they are copied from: a library among them is
    # shipped there already, found by its dependents' own run paths.
    places = {os.path.realpath(obj.path): (shown, obj) for shown, obj in queue[len(queue) - len(plan.extensions):]}
    by_path = []
    for key, source in sorted(plan.data.items()):
        # A data file that is a shared object or a program of ours needs its
        # libraries too. One that a shipped file needs (a wheel's vendored
        # library) is walked when the first file that needs it is, as the
        # loader loads it then and searches for what it needs through that
        # file's chain; the rest are loaded by path (ctypes) or run.
        info = read_if_elf(source, strict=False)
        if info is not None and info.kind in (elf.ET_DYN, elf.ET_EXEC) and info.has_dynamic:
            by_path.append(("lib/" + key, Object(source, info, loader=above)))
            places.setdefault(os.path.realpath(source), by_path[-1])
    bundle.shipped = queue + by_path

    # Loaded by name at run time, as dlopen from an extension module finds
    # them: by path, or through the cache and the default directories.
    caller = elf.Dynamic()
    caller.wide, caller.machine = launcher_info.wide, launcher_info.machine
    for name in includes:
        found = resolver.search(name, Object(name, caller))
        if found is None:
            raise PackagingError("--include-library %s: not found in the system's library cache (%s) or in %s"
                                 % (name, CACHE, ", ".join(default_directories(launcher_info.wide))))
        base = os.path.basename(name)
        bundle.libraries.setdefault(base, Library(base, found, "--include-library " + name))
        queue.append((DIRECTORY + "/" + base, Object(found, read(found), loader=above)))

    walk(queue, 0, bundle, resolver, interpreter_names, excludes, left_to_system, places)
    queued = {id(obj) for _, obj in queue}
    start = len(queue)
    queue += [(shown, obj) for shown, obj in by_path if id(obj) not in queued]
    walk(queue, start, bundle, resolver, interpreter_names, excludes, left_to_system, places)
    # Files that shipped libraries load by a path compiled into them.
    for name, library in sorted(bundle.libraries.items()):
        for shown, obj in companions(library, bundle, above):
            bundle.companions.append((shown, obj))
            queue.append((shown, obj))
    walk(queue, len(queue) - len(bundle.companions), bundle, resolver, interpreter_names, excludes,
         left_to_system, places)
    if onefile:
        needs = memory_needs(bundle)
        for members in cycles(needs):
            for shown in members:
                bundle.cycle_needs[shown] = sorted(name for name, target in bundle.targets.get(shown, [])
                                                   if target in members and target != shown)
    for name, library in sorted(bundle.libraries.items()):
        library_data(library, bundle)
    for pattern in excludes:
        if not any(matches(name, [pattern]) for name in bundle.excluded):
            warn("--exclude-library %s: no shipped ELF file needs a library of that name" % pattern)
    bundle.floors = floors([(shown, obj.info) for shown, obj in queue], left_to_system)
    return bundle


def companions(library: Library, bundle: Bundle, loader: Object) -> List[Tuple[str, Object]]:
    """The companion files of a shipped library (data/library-policy.json),
    as (name in the folder, Object), and the environment that points the
    library at them."""
    entry = POLICY["companions"].get(stem(library.name))
    if entry is None:
        return []
    with open(library.source, "rb") as f:
        data = f.read()
    marker = entry["marker"].encode()
    at = data.find(marker)
    if at < 0:
        return []
    end = data.find(b'"', at + len(marker))
    directory = data[at + len(marker):end].decode("utf-8", "replace")
    if not os.path.isdir(directory):
        return []
    place = DIRECTORY + "/" + os.path.basename(directory.rstrip("/"))
    found = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        info = read_if_elf(path) if os.path.isfile(path) else None
        if info is not None and info.has_dynamic:
            found.append((place + "/" + name, Object(path, info, loader=loader)))
    if found:
        bundle.environment[entry["environment"]] = place[len("lib/"):]
        bundle.environment_owner[entry["environment"]] = library.name
        if entry.get("single_file_made_for") == "third-party":
            bundle.third_party_only.add(entry["environment"])
        bundle.companion_reasons[place] = "%s (%s, for %s)" % (entry["reason"], directory, library.name)
    return found


def library_data(library: Library, bundle: Bundle) -> None:
    """The data a shipped library reads from a path of its own
    (data/library-policy.json): added to the bundle as (name in the folder,
    source), with the environment that points the library at the copy."""
    entry = next((value for key, value in sorted(POLICY["data"].items())
                  if key != "about" and fnmatch.fnmatchcase(stem(library.name), key)), None)
    if entry is None:
        return
    found = None
    if entry.get("pattern"):
        with open(library.source, "rb") as f:
            text = f.read()
        for match in re.finditer(rb"(%s)\0" % entry["pattern"].encode(), text):
            if os.path.exists(match.group(1).decode("utf-8", "replace")):
                found = match.group(1).decode("utf-8", "replace")
                break
    for candidate in entry.get("candidates", []) if found is None else []:
        places = sorted(glob.glob(candidate))
        if places:
            found = places[-1]
            break
    if found is None:
        return
    shown = DIRECTORY + "/" + os.path.basename(found.rstrip("/"))
    bundle.data.append((shown, os.path.realpath(found)))
    bundle.environment[entry["environment"]] = shown[len("lib/"):]
    bundle.environment_owner[entry["environment"]] = library.name
    if entry.get("single_file_made_for") == "third-party":
        bundle.third_party_only.add(entry["environment"])
    bundle.data_reasons[shown] = "%s (%s, for %s)" % (entry["reason"], entry["environment"], library.name)


def walk(queue: List[Tuple[str, Object]], index: int, bundle: Bundle, resolver: Resolver,
         interpreter_names: Collection[Optional[str]], excludes: Sequence[str], left_to_system: Callable[[str], bool],
         places: Mapping[str, Tuple[str, Object]]) -> None:
    """Follows what each object of `queue` from `index` on needs, adding the
    libraries found to the bundle and to the queue, as the loader does:
    breadth first, and a name once shipped is not shipped again. A library
    found among `places` (file -> (the folder's name of its copy in lib/, its
    Object)) is that copy, and is not shipped again either; it joins the
    queue when it is first needed, if it is not there yet."""
    walked = {id(obj) for _, obj in queue[:index]}
    queued = {id(obj) for _, obj in queue}
    while index < len(queue):
        shown, obj = queue[index]
        index += 1
        walked.add(id(obj))
        targets = bundle.targets.setdefault(shown, [])
        for name in obj.info.needed:
            if name in interpreter_names:
                continue  # the interpreter library beside the launcher, loaded before any module
            if matches(name, excludes):
                bundle.excluded.setdefault(name, []).append(shown)
                continue
            if left_to_system(name):
                bundle.system.setdefault(name, []).append(shown)
                continue
            # Searched for each file that needs it: a wheel's library found
            # through the file's own run path is that wheel's copy.
            found = resolver.search(name, obj)
            in_lib = places.get(os.path.realpath(found)) if found is not None else None
            if in_lib is not None:
                place, loaded = in_lib
                # A file of lib/, loaded first by this file: the loader
                # searches for what it needs through this file's chain, whose
                # DT_RPATH entries (pyproj's modules') find a vendored
                # library's own needs (libcurl's libnghttp2) where it has
                # no run path.
                if id(loaded) not in walked and name not in bundle.in_place:
                    loaded.loader = obj
                if id(loaded) not in queued:
                    queue.append((place, loaded))
                    queued.add(id(loaded))
                bundle.in_place.setdefault(name, place)
                targets.append((name, place))
                continue
            if name in bundle.libraries:
                bundle.libraries[name].needed_by.append(shown)
                targets.append((name, DIRECTORY + "/" + name))
                continue
            if name in bundle.in_place:
                targets.append((name, bundle.in_place[name]))
                continue
            if found is None:
                if name not in bundle.missing:
                    warn("%s, which %s needs, is found nowhere on this system; the folder does not ship it"
                         % (name, shown))
                bundle.missing.setdefault(name, []).append(shown)
                continue
            library = Library(os.path.basename(name), found, None)
            library.needed_by.append(shown)
            bundle.libraries[library.name] = library
            targets.append((name, DIRECTORY + "/" + library.name))
            queue.append((DIRECTORY + "/" + library.name, Object(found, read(found), loader=obj)))


def memory_needs(bundle: Bundle) -> Dict[str, Tuple[str, ...]]:
    """{the folder's name of an ELF file of lib/: the folder's names of the
    files of lib/ it needs, in its order}: what the single file loads from
    memory, and in which order."""
    companions = {shown for shown, _ in bundle.companions}
    needs = {}
    for shown, found in sorted(bundle.targets.items()):
        if not shown.startswith("lib/") or shown in companions:
            continue
        wanted = []
        for _, target in found:
            if target != shown and target not in wanted:
                wanted.append(target)
        if wanted:
            needs[shown] = tuple(wanted)
    return needs


def cycles(needs: Mapping[str, Sequence[str]]) -> List[Tuple[str, ...]]:
    """The sets of files that need each other, in a graph of {file: the
    files it needs}: each strongly connected component of more than one
    file, as a sorted tuple, in sorted order (Tarjan's walk, without
    recursion, so no chain is too long)."""
    number: Dict[str, int] = {}
    low: Dict[str, int] = {}
    on_stack: Set[str] = set()
    stack: List[str] = []
    found: List[Tuple[str, ...]] = []
    for start in sorted(needs):
        if start in number:
            continue
        work = [(start, iter(needs.get(start, ())))]
        number[start] = low[start] = len(number)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, following = work[-1]
            step = next(following, None)
            if step is not None:
                if step not in number:
                    number[step] = low[step] = len(number)
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(needs.get(step, ()))))
                elif step in on_stack:
                    low[node] = min(low[node], number[step])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == number[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    found.append(tuple(sorted(members)))
    return sorted(found)


def version_key(text: str) -> Tuple[int, ...]:
    """A dotted version as numbers, to compare."""
    return tuple(int(part) for part in text.split("."))


def floors(objects: Iterable[Tuple[str, elf.Dynamic]],
           left_to_system: Callable[[str], bool]) -> Dict[Tuple[str, str], Tuple[str, List[str]]]:
    """For each family of the policy list that the folder leaves to the
    system: per version prefix (GLIBC_, GLIBCXX_ ...) the highest symbol
    version any of `objects` asks of it, and which of them ask it."""
    found: Dict[Tuple[str, str], Tuple[str, List[str]]] = {}
    for shown, info in objects:
        for needed, versions in info.version_needs.items():
            entry = system_entry(needed)
            if entry is None or not left_to_system(needed):
                continue
            family = entry[0]
            for version in versions:
                for prefix in family["version_prefixes"]:
                    number = version[len(prefix):]
                    if not version.startswith(prefix) or not re.match(r"^\d+(\.\d+)*$", number):
                        continue
                    key = (family["family"], prefix)
                    best = found.get(key)
                    if best is None or version_key(number) > version_key(best[0]):
                        found[key] = (number, [shown])
                    elif version_key(number) == version_key(best[0]) and shown not in best[1]:
                        best[1].append(shown)
    return found


def read(path: str) -> elf.Dynamic:
    """The Dynamic of the ELF file `path`; an error for another file."""
    info = read_if_elf(path)
    if info is None:
        raise PackagingError("%s is not an ELF file" % path)
    return info


def read_if_elf(path: str, strict: bool = True) -> Optional[elf.Dynamic]:
    """The Dynamic of `path`, or None for a file that is not ELF; an ELF file
    that cannot be read is an error, or with `strict` false, None."""
    try:
        return elf.read(path)
    except elf.ElfError:
        if not strict:
            return None
        raise


def launcher_needs_directory(info: Optional[elf.Dynamic], library: Optional[str], include: Sequence[str] = (),
                             exclude: Sequence[str] = ()) -> bool:
    """Whether the launcher itself links a library that the folder ships
    (with the libraries `include` names shipped, those `exclude` matches
    not), so that its copy needs a run path to their directory as well;
    `library` is the interpreter library that the folder ships beside it."""
    if info is None or not sys.platform.startswith("linux"):
        return False
    included = {os.path.basename(name) for name in include}
    for name in info.needed:
        if library and name.startswith("libpython"):
            continue  # beside it, found through $ORIGIN
        if matches(name, exclude):
            continue
        if system_entry(name) is None or os.path.basename(name) in included:
            return True
    return False


def relative(shown: str, place: str) -> str:
    """The $ORIGIN-relative run-path entry from the folder's file `shown` to
    the folder's directory `place` ("." for the top)."""
    path = os.path.relpath(place, os.path.dirname(shown) or ".")
    return "$ORIGIN" if path == "." else "$ORIGIN/" + path.replace(os.sep, "/")


def needs_tools(bundle: Bundle, launcher_info: Optional[elf.Dynamic], launcher_path_value: Optional[str],
                strip: bool = True) -> Tuple[bool, bool]:
    """Which tools finishing the copies needs: (strip, patchelf); strip only
    if `strip`."""
    if not sys.platform.startswith("linux") or launcher_info is None:
        return False, False
    run_paths = any(obj.info.search_path() for _, obj in bundle.shipped[1:])
    return strip, bool(bundle.libraries or run_paths or launcher_path_value or bundle.cycle_needs)
