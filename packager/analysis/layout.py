"""Where each shipped file goes: compiled modules as files in lib/, in
lib/start-up/ or in the archive; extension modules, package data and
distribution metadata as files in lib/. Also which files of a package are
its data: those its distribution's RECORD lists, or in a source tree its
non-code files, less what is never meant to ship."""

import importlib.machinery
import os
import sys

from packager.analysis import policy
from packager.analysis.graph import EXTENSION, NAMESPACE, SOURCE
from packager.analysis.interpreter import is_under, real
from packager.plan import ARCHIVE, LIB, Destination

# Below lib/: the modules the interpreter reads to start, which the launcher
# searches while the interpreter starts and then no more.
START_UP_DIRECTORY = "start-up"
CACHE_TAG = sys.implementation.cache_tag
EXTENSION_SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)
NOT_DATA_NAMES = policy.NOT_DATA_NAMES
MARKER = ".packaged"


def is_code(name, stubs=False):
    return policy.is_code(name, stubs, EXTENSION_SUFFIXES)


def recorded_data(directory, installed):
    """{path below the package: file} of the data files that a RECORD lists
    in the package directory `directory`; None when it lists none there."""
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
        if any(part in NOT_DATA_NAMES for part in parts):
            continue
        # A file of a subpackage ships with that subpackage.
        inner = [os.path.join(directory, *parts[:end]) for end in range(1, len(parts))]
        if any(d in packages for d in inner):
            continue
        if is_code(parts[-1], stubs=len(parts) > 1) or not os.path.isfile(path):
            continue
        found["/".join(parts)] = path
    return found


def tree_data(directory, warnings, left_out):
    """{path below the package: file} of a package directory that no RECORD
    describes: its non-code files and those of its non-package
    subdirectories (where stub files are data: mypy's typeshed), less the
    patterns of the policy and any earlier output of the packager. A link
    to a file ships as the file; a link to a directory is followed only
    where it stays inside the package and makes no cycle."""
    found = {}
    root = real(directory)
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
                    inside = target.startswith(root + os.sep)
                    cycle = any(target == a or a.startswith(target + os.sep) for a in ancestors)
                    if cycle or not inside and not policy.follows_link_out(target + os.sep):
                        warnings.append("leaving out %s: a link to a directory %s" % (
                            full, "that holds it" if cycle else "outside the package"))
                        continue
                pending.append((full, prefix + entry + "/", True, ancestors + (target,)))
            elif is_code(entry, stubs):
                continue
            elif os.path.isfile(full):
                found[prefix + entry] = full
            elif os.path.islink(full):
                warnings.append("leaving out %s: a link to nothing" % full)
    return found


def package_data(node, warnings, left_out):
    """{path below lib/: file} of the data files of a shipped package."""
    found = {}
    prefix = "/".join(node.name.split(".")) + "/"
    installed = node.dist.installed_files() if node.dist is not None else None
    for directory in node.search or []:
        files = recorded_data(directory, installed) if installed else None
        if files is None:
            files = tree_data(directory, warnings, left_out)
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


def distribution_data(files, excludes, warnings, left_out):
    """{path below lib/: file} of a shipped distribution's data: every file
    it installed in its site directory (`files`: [(path below it, file)])
    that is not one of its modules, nor code for another Python, nor a
    .pth file (site runs those, and the folder has no site), nor its
    metadata (which ships apart). A listed link to a directory (Debian's
    links into /usr/share) brings that directory's files, as a source
    tree's do."""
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
        if os.path.isdir(path):
            if os.path.islink(path):
                for inner, full in tree_data(path, warnings, left_out).items():
                    found[below + "/" + inner] = full
            continue
        if os.path.isfile(path):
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
