"""Requirements that the system's package manager records for the Python
distributions it installed. Debian strips install requirements from some
packages' metadata (its requests lists none), but its own package relations
(Depends) still say what each needs: where dpkg owns a distribution's
metadata, the distributions of the packages it depends on count as
required too. Elsewhere, or without dpkg, nothing is added."""

import os
import re
import shutil
import subprocess

DEPENDENCY = re.compile(r"^\s*([a-z0-9][a-z0-9+.-]*)")


def _query(arguments):
    tool = shutil.which("dpkg-query")
    if tool is None:
        return ""
    try:
        result = subprocess.run([tool] + arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                universal_newlines=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return ""
    return result.stdout


def owners(paths):
    """{path: the system package that installed it} for those of `paths`
    that one did."""
    if not paths:
        return {}
    found = {}
    for line in _query(["-S"] + sorted(paths)).splitlines():
        packages, sep, path = line.partition(": ")
        if sep and path in paths and "," not in packages and not packages.startswith("diversion"):
            found[path] = packages.split(":")[0].strip()
    return found


def depends():
    """{package: set of the packages it depends on} of every installed package."""
    found = {}
    for line in _query(["-W", "-f", "${Package}\\t${Depends}\\t${Pre-Depends}\\n"]).splitlines():
        package, _, rest = line.partition("\t")
        names = set()
        for clause in rest.replace("\t", ",").split(","):
            for alternative in clause.split("|"):
                match = DEPENDENCY.match(alternative)
                if match:
                    names.add(match.group(1))
        found[package] = names
    return found


def requirements(dists):
    """{dist: set of the dists it requires through its system package} for
    the distributions whose metadata a system package installed."""
    paths = {os.path.realpath(dist.path): dist for dist in dists}
    owned = owners(set(paths))
    if not owned:
        return {}
    by_package = {}
    for path, package in owned.items():
        by_package.setdefault(package, []).append(paths[path])
    relations = depends()
    found = {}
    for path, package in owned.items():
        required = set()
        for other in relations.get(package, ()):
            required.update(by_package.get(other, ()))
        found[paths[path]] = required
    return found


def installed_files(dists):
    """{dist: [the files of the system package that installed its metadata]}
    for the distributions whose metadata no list of files describes (Debian
    keeps neither RECORD nor installed-files.txt): dpkg's own lists, in one
    query, which prints each package's list in the order asked, a blank
    line between them."""
    paths = {os.path.realpath(dist.path): dist for dist in dists if dist.installed_files() is None}
    owned = owners(set(paths))
    packages = sorted(set(owned.values()))
    if not packages:
        return {}
    blocks = _query(["-L"] + packages).split("\n\n")
    if len(blocks) != len(packages):
        return {}
    lists = {package: [line for line in block.splitlines() if line.startswith("/") and line != "/."]
             for package, block in zip(packages, blocks)}
    return {paths[path]: lists[package] for path, package in owned.items()}
