"""Where each shipped file goes: compiled modules as files in lib/, in
lib/start-up/ or in the archive; extension modules, package data and
distribution metadata as files in lib/. Also which files of a package are
its data: those its distribution's RECORD lists, or in a source tree its
non-code files, less what is never meant to ship; and where a link among
them may lead (LinkTargets, on the policy's decision)."""

import os
import sys

from packager.analysis import policy
from packager.analysis.graph import EXTENSION, NAMESPACE, SOURCE
from packager.environment.interpreter import EXTENSION_SUFFIXES, is_under, real
from packager.plan import ARCHIVE, Destination, LIB, MARKER, START_UP_DIRECTORY

CACHE_TAG = sys.implementation.cache_tag


def is_code(name, stubs=False):
    """Whether the file `name` is code, not data, as policy.is_code judges it
    with this interpreter's extension module suffixes."""
    return policy.is_code(name, stubs, EXTENSION_SUFFIXES)


def recorded_data(directory, installed, warnings=None, targets=None):
    """{path below the package: file} of the data files that a RECORD lists
    in the package directory `directory`; None when it lists none there. A
    listed file that is reached through a link ships only where the link is
    followed (see LinkTargets)."""
    targets = targets or LinkTargets()
    root = real(directory)
    start = os.path.normcase(os.path.normpath(directory)) + os.sep
    below = [path for path in installed if os.path.normcase(path).startswith(start)]
    if not below:
        return None
    packages = {os.path.dirname(path) for path in below
                if os.path.basename(path) == "__init__.py" or os.path.basename(path).startswith("__init__.")
                and os.path.basename(path).endswith(EXTENSION_SUFFIXES)}
    found = {}
    for path in below:
        relative = os.path.relpath(path, directory)
        parts = relative.split(os.sep)
        if any(part in policy.NOT_DATA_NAMES for part in parts):
            continue
        # A file of a subpackage ships with that subpackage.
        inner = [os.path.join(directory, *parts[:end]) for end in range(1, len(parts))]
        if any(d in packages for d in inner):
            continue
        if is_code(parts[-1], stubs=len(parts) > 1) or not os.path.isfile(path):
            continue
        if not targets.admits(path, os.path.join(root, relative), warnings):
            continue
        found["/".join(parts)] = path
    return found


def tree_data(directory, warnings, left_out, targets=None):
    """{path below the package: file} of a package directory that no RECORD
    describes: its non-code files and those of its non-package
    subdirectories (where stub files are data: mypy's typeshed), less the
    patterns of the policy and any earlier output of the packager. A link
    among them, to a file or a directory, at any depth, is followed only
    where `targets` (LinkTargets) follows it, inside the package's own
    directory too, and never where it makes a cycle."""
    found = {}
    root = real(directory)
    targets = (targets or LinkTargets()).within(root)
    pending = [(directory, "", False, (root,))]
    while pending:
        here, prefix, stubs, ancestors = pending.pop()
        try:
            entries = sorted(os.listdir(here))
        except OSError:
            continue
        if MARKER in entries:
            left_out.append(os.path.join(here, MARKER))
            continue
        for entry in entries:
            full = os.path.join(here, entry)
            if policy.left_out_of_source_tree(entry):
                left_out.append(full)
                continue
            if os.path.isdir(full):
                if os.path.exists(os.path.join(full, "__init__.py")) or entry.isidentifier() and any(
                        os.path.isfile(os.path.join(full, "__init__" + s)) for s in EXTENSION_SUFFIXES):
                    continue  # a subpackage: its data ships with it
                target = real(full)
                if os.path.islink(full) or target in ancestors:
                    if any(target == a or a.startswith(target + os.sep) for a in ancestors):
                        warnings.append("leaving out %s: a link to a directory that holds it" % full)
                        continue
                    if not targets.follows(full, target, warnings, directory=True):
                        continue
                pending.append((full, prefix + entry + "/", True, ancestors + (target,)))
            elif is_code(entry, stubs):
                continue
            elif os.path.isfile(full):
                if os.path.islink(full) and not targets.follows(full, real(full), warnings):
                    continue
                found[prefix + entry] = full
            elif os.path.islink(full):
                warnings.append("leaving out %s: a link to nothing" % full)
    return found


def ships_from_tree(name, stubs):
    """Whether a file `name` of a directory that a link leads to would ship
    as data, as tree_data judges it."""
    return not policy.left_out_of_source_tree(name) and not is_code(name, stubs) and name != MARKER


class ShippedPlaces:
    """What the shipped set installed, as a resolved link names it: each
    listed file by the real path of its directory and its name there. The
    lists (`listed()`: pairs of the site directory that a distribution's own
    list names its files from, or None for a system package's list, and
    the absolute paths listed) are read only when a link first leads out
    of the application's directories. A file that a distribution's own
    list names through a link below its site directory is not counted:
    what the link leads to is not what it installed; a system package's
    paths, and a distribution's outside its site directory (its scripts,
    its share/), are resolved whole (the system's /lib is /usr/lib)."""

    def __init__(self, listed=lambda: ()):
        self._listed = listed
        self._lists = None
        self._named = None
        self._places = None
        self._trees = {}

    def lists(self):
        """[(site directory or None, [absolute paths])] of the shipped set's
        lists of files, asked of `listed` at the first call and kept."""
        if self._lists is None:
            self._lists = [(base, list(paths)) for base, paths in self._listed()]
        return self._lists

    def named(self):
        """The listed paths as they are named: a real path among them is
        where it was installed, whatever the rest resolve to, and needs no
        resolving of every listed directory (0.4 s for matplotlib's
        dependencies)."""
        if self._named is None:
            self._named = {os.path.normcase(os.path.normpath(path)) for _, paths in self.lists() for path in paths}
        return self._named

    def places(self):
        """The listed files by the real path of their directory and their name
        there, each directory resolved once; those a distribution's own list
        names through a link below its site directory left out."""
        if self._places is None:
            directories, places = {}, set()
            for base, paths in self.lists():
                start = os.path.normpath(base) + os.sep if base else None
                real_base = real(base) if base else None
                for path in paths:
                    directory, name = os.path.split(os.path.normpath(path))
                    if directory not in directories:
                        directories[directory] = real(directory)
                    resolved = directories[directory]
                    if start is not None and (directory + os.sep).startswith(start):
                        if resolved != os.path.join(real_base, directory[len(start):]).rstrip(os.sep):
                            continue
                    places.add(os.path.join(resolved, name))
            self._places = places
        return self._places

    def holds(self, target):
        """Whether `target` (a real path) is a file the shipped set installed,
        by the name its list gives it or by where that resolves."""
        return target in self.named() or target in self.places()

    def holds_tree(self, target):
        """Whether every file below the directory `target` (a real path)
        that would ship is one the shipped set installed; links below it
        are judged as they are met."""
        if target not in self._trees:
            whole = True
            for here, directories, names in os.walk(target, onerror=lambda error: None):
                directories[:] = [d for d in directories if not policy.left_out_of_source_tree(d)]
                whole = all(not ships_from_tree(name, True) or os.path.islink(os.path.join(here, name))
                            or self.holds(os.path.join(here, name)) for name in names)
                if not whole:
                    break
            self._trees[target] = whole
        return self._trees[target]


class LinkTargets:
    """Where a link among the data may lead; the decision is the policy's
    (policy.link_followed), on the application's own directories (`own`,
    real paths that end in a separator) and what the shipped set installed
    (`shipped`, ShippedPlaces)."""

    def __init__(self, own=(), shipped=None, directories=None):
        self.own = tuple(own)
        self.shipped = shipped or ShippedPlaces()
        self._directories = {} if directories is None else directories

    def within(self, root):
        """These targets, with the package directory `root` (a real path)
        as one of the application's own."""
        return LinkTargets(self.own + (root + os.sep,), self.shipped, self._directories)

    def real_directory(self, directory):
        """real(directory), asked once for each: a distribution's files are
        many in few directories."""
        found = self._directories.get(directory)
        if found is None:
            found = self._directories[directory] = real(directory)
        return found

    def own_parts(self, target):
        """The parts of the real path `target` below the first of the
        application's own directories that holds it; None where none does."""
        for place in self.own:
            if (target + os.sep).startswith(place):
                return [part for part in target[len(place):].split(os.sep) if part]
        return None

    def follows(self, link, target, warnings, directory=False):
        """Whether the link `link`, which leads to `target` (its real path),
        is followed; where not, a warning naming both."""
        why = policy.link_followed(target, self.own_parts(target), lambda: (
            self.shipped.holds_tree(target) if directory else self.shipped.holds(target)))
        if why is None:
            return True
        if warnings is not None:
            try:
                given = os.readlink(link)
            except OSError:
                given = target  # a link in a directory above it
            warnings.append("leaving out %s: a link to %s%s%s, %s" % (
                link, "the directory " if directory else "", given,
                " (%s)" % target if given != target else "", why))
        return False

    def admits(self, path, location, warnings):
        """Whether the listed file `path`, whose place is `location` (below
        its directory's real path) where no link leads elsewhere, ships: it
        is there, or the link that leads elsewhere is followed."""
        directory, name = os.path.split(path)
        target = real(path) if os.path.islink(path) else os.path.normcase(
            os.path.join(self.real_directory(directory), name))
        return target == os.path.normcase(location) or self.follows(path, target, warnings)


def package_data(node, warnings, left_out, targets=None):
    """{path below lib/: file} of the data files of a shipped package."""
    found = {}
    prefix = "/".join(node.name.split(".")) + "/"
    installed = node.dist.installed_files() if node.dist is not None else None
    for directory in node.search or []:
        files = recorded_data(directory, installed, warnings, targets) if installed else None
        if files is None:
            files = tree_data(directory, warnings, left_out, targets)
        for below, path in files.items():
            found[prefix + below] = path
    return found


def is_listed(node, listed):
    """Whether the package `node` is one that its distribution's list of
    files describes (`listed`: distribution -> its site directory), whose
    data then comes from that list."""
    base = listed.get(node.dist)
    if base is None:
        return False
    start = os.path.normcase(os.path.normpath(base)) + os.sep
    return all(os.path.normcase(os.path.normpath(d)).startswith(start) for d in node.search or [])


def distribution_data(files, excludes, warnings, left_out, targets=None):
    """{path below lib/: file} of a shipped distribution's data: every file
    it installed in its site directory (`files`: [(path below it, file)])
    that is not one of its modules, nor code for another Python, nor a
    .pth file (site runs those, and the folder has no site), nor its
    metadata (which ships apart). A listed link, to a file or to a
    directory (Debian's links into /usr/share), is followed only where
    `targets` follows it; a directory then brings its files, as a source
    tree's do."""
    targets = targets or LinkTargets()
    found = {}
    for below, path in files:
        parts = below.split("/")
        if is_under(".".join(parts[:-1]), excludes):
            continue
        stem = parts[-1][:-3] if parts[-1].endswith(".py") else parts[-1].split(".")[0] if parts[-1].endswith(
            EXTENSION_SUFFIXES) else None
        is_module = stem is not None and all(part.isidentifier() for part in parts[:-1] + [stem])
        if not policy.ships_as_data(below, is_module):
            continue
        # Where it would be if no link led elsewhere: below the real path
        # of the site directory that its list names it from.
        base = path[:len(path) - len(below)] if path.replace(os.sep, "/").endswith("/" + below) else None
        location = os.path.join(targets.real_directory(base), *parts) if base else path
        if os.path.isdir(path):
            target = real(path)
            if target != os.path.normcase(location) and targets.follows(path, target, warnings, directory=True):
                for inner, full in tree_data(path, warnings, left_out, targets).items():
                    found[below + "/" + inner] = full
            continue
        if os.path.isfile(path):
            if targets.admits(path, location, warnings):
                found[below] = path
        elif os.path.islink(path):
            warnings.append("leaving out %s: a link to nothing" % path)
    return found


def place(plan, nodes, zipped, read_at_start, frozen_unused, source_packages, all_sources, on_disk):
    """Puts each shipped module into the plan: compiled, with its source
    where asked for, in lib/, lib/start-up/ or the archive."""
    reasons = {}
    for name, node in sorted(nodes.items()):
        parts = name.split(".")
        reasons[name] = node.reason
        if node.kind == EXTENSION:
            file_name = os.path.basename(node.origin)
            plan.extensions["/".join((parts if node.is_package else parts[:-1]) + [file_name])] = node.origin
            continue
        if node.kind != SOURCE:
            continue  # built in, a namespace, or compiled without source: nothing of ours to ship
        if node.is_package:
            parts.append("__init__")
        archive_path = "/".join(parts) + ".pyc"
        with open(node.origin, "rb") as f:
            source = f.read()
        at_start = name in read_at_start or is_under(name, ["encodings"])
        in_zip = zipped and parts[0] not in on_disk and not at_start
        prefix = START_UP_DIRECTORY + "/" if at_start else ""
        where = ARCHIVE if in_zip else LIB
        wanted = all_sources or "" in source_packages or is_under(name, source_packages)
        if name in frozen_unused:
            # Frozen in, and taken from there: only a tool reading sources needs its file.
            reasons.pop(name, None)
            if wanted:
                plan.verbatim[Destination(LIB, archive_path[:-1])] = source
            continue
        if wanted:
            # The source beside its compiled file, which the import system
            # then takes for that source's cache: in the archive, the .pyc
            # beside the .py is read first; in lib/, its place is __pycache__.
            plan.verbatim[Destination(where, prefix + archive_path[:-1])] = source
            if not in_zip:
                archive_path = "/".join(parts[:-1] + ["__pycache__", "%s.%s.pyc" % (parts[-1], CACHE_TAG)])
        plan.sources[Destination(where, prefix + archive_path)] = ("/".join(parts) + ".py", source)
        plan.modules += 1
        plan.in_zip += in_zip
    return reasons


def files_packages(nodes, data):
    """The top-level packages that must stay files in the archive layout:
    those with extension modules or data files, namespace packages, and
    those that list their own directory."""
    on_disk = set()
    for name, node in nodes.items():
        if node.kind == NAMESPACE and not node.stdlib:
            on_disk.add(node.top)
        if node.kind == EXTENSION and ("." in name or node.is_package):
            on_disk.add(node.top)
        if node.lists_directory:
            on_disk.add(node.top)
    on_disk.update(path.split("/")[0] for path in data)
    on_disk.discard("__main__")
    return on_disk
