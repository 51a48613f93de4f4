"""Requirements that the system's package manager records for the Python
distributions it installed. Debian strips install requirements from some
packages' metadata (its requests lists none), but its own package relations
(Depends) still say what each needs: where dpkg owns a distribution's
metadata, the distributions of the packages it depends on count as
required too. Elsewhere, or without dpkg, nothing is added.

A relation may name a virtual package, one that only other packages'
Provides offer (python3-cryptography depends on the C API levels of CFFI,
which python3-cffi-backend provides), and a clause may offer alternatives:
each clause is resolved to the installed packages that satisfy it, as dpkg
decides, versions included."""

import os
import re
import shutil
import subprocess

# One package of a relation or of Provides: its name, with an architecture
# qualifier (python3:any) that says nothing about which package it is, and
# an optional version relation.
RELATION = re.compile(r"^\s*([a-z0-9][a-z0-9+.-]*)(?::[a-z0-9-]+)?\s*"
                      r"(?:\(\s*(<<|<=|=|>=|>>|<|>)\s*([^\s)]+)\s*\))?\s*$")
# The states of a package whose files are all on disk: what it provides is
# there. A package removed but for its configuration files provides nothing.
PRESENT = frozenset(("unpacked", "half-configured", "triggers-awaited", "triggers-pending", "installed"))
LISTING = ["-W", "-f", "${Package}\\t${Version}\\t${Status}\\t${Provides}\\t${Depends}\\t${Pre-Depends}\\n"]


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


_OWNERS = {}


def owners(paths, query=_query):
    """{path: the system package that installed it} for those of `paths`
    that one did. dpkg's answer is kept for the run: the requirements and
    the lists of files ask it of the same paths (0.2 s a query)."""
    if not paths:
        return {}
    key = (tuple(sorted(paths)), query)
    if key in _OWNERS:
        return dict(_OWNERS[key])
    found = {}
    for line in query(["-S"] + sorted(paths)).splitlines():
        packages, sep, path = line.partition(": ")
        # Diversions ("diversion by x from: ...", "local diversion to: ...")
        # and paths of several packages name no one owner.
        if sep and path in paths and "," not in packages and " " not in packages.strip():
            found[path] = packages.split(":")[0].strip()
    _OWNERS[key] = dict(found)
    return found


def _digit(char):
    return "0" <= char <= "9"


def _order(char):
    """A character's weight in a Debian version's non-digit part, where the
    end weighs 0: '~' before the end, the end before letters, letters before
    the rest."""
    if char == "~":
        return -1
    if char.isascii() and char.isalpha():
        return ord(char)
    return ord(char) + 256


def _compare_part(a, b):
    """Compares an upstream version or a revision, as dpkg does: non-digit
    runs by _order, then digit runs as numbers, alternately."""
    i = j = 0
    while i < len(a) or j < len(b):
        while (i < len(a) and not _digit(a[i])) or (j < len(b) and not _digit(b[j])):
            x = _order(a[i]) if i < len(a) and not _digit(a[i]) else 0
            y = _order(b[j]) if j < len(b) and not _digit(b[j]) else 0
            if x != y:
                return -1 if x < y else 1
            i += 1
            j += 1
        start = i
        while i < len(a) and _digit(a[i]):
            i += 1
        x = int(a[start:i] or "0")
        start = j
        while j < len(b) and _digit(b[j]):
            j += 1
        y = int(b[start:j] or "0")
        if x != y:
            return -1 if x < y else 1
    return 0


def _split_version(version):
    epoch, sep, rest = version.partition(":")
    if not sep or not epoch or not all(map(_digit, epoch)):
        epoch, rest = "0", version
    upstream, sep, revision = rest.rpartition("-")
    if not sep:
        upstream, revision = rest, ""
    return int(epoch), upstream, revision


def compare_versions(a, b):
    """-1, 0 or 1 as Debian version `a` is older than, the same as or newer
    than `b`."""
    (epoch_a, upstream_a, revision_a), (epoch_b, upstream_b, revision_b) = _split_version(a), _split_version(b)
    if epoch_a != epoch_b:
        return -1 if epoch_a < epoch_b else 1
    return _compare_part(upstream_a, upstream_b) or _compare_part(revision_a, revision_b)


def _holds(version, operator, wanted):
    order = compare_versions(version, wanted)
    return {"<<": order < 0, "<=": order <= 0, "<": order <= 0, "=": order == 0,
            ">=": order >= 0, ">": order >= 0, ">>": order > 0}[operator]


def _relations(field):
    """[(name, operator or None, version or None)] of a comma-separated
    list of single packages (Provides), leaving out what does not parse."""
    found = []
    for item in field.split(","):
        match = RELATION.match(item)
        if match:
            found.append(match.groups())
    return found


class Installed:
    """The packages whose files are on disk, from dpkg-query's LISTING
    output: their versions, what they provide and the clauses of their
    Depends and Pre-Depends."""

    def __init__(self, listing):
        self.versions = {}   # package: its versions (one for each architecture installed)
        self.provided = {}   # virtual package: [(provider, version or None)]
        self.clauses = {}    # package: [[(name, operator, version) for each alternative]]
        for line in listing.splitlines():
            fields = line.split("\t")
            if len(fields) != 6:
                continue
            package, version, status, provides, depends, pre_depends = fields
            state = status.split()[-1:]
            if not package or not state or state[0] not in PRESENT:
                continue
            self.versions.setdefault(package, set()).add(version)
            for name, operator, provided in _relations(provides):
                # Only "=" gives what is provided a version; one without
                # a version satisfies no versioned relation.
                self.provided.setdefault(name, []).append((package, provided if operator == "=" else None))
            clauses = self.clauses.setdefault(package, [])
            for clause in (depends + "," + pre_depends).split(","):
                alternatives = [match.groups() for match in map(RELATION.match, clause.split("|")) if match]
                if alternatives:
                    clauses.append(alternatives)

    def satisfying(self, alternatives):
        """The installed packages that satisfy a clause, by its first
        alternative that something installed satisfies (the one dpkg
        prefers): the real package of that name where its version holds,
        otherwise every provider whose version does, since nothing says
        which of them the dependent uses."""
        for name, operator, wanted in alternatives:
            if any(operator is None or _holds(version, operator, wanted) for version in self.versions.get(name, ())):
                return {name}
            providers = {provider for provider, version in self.provided.get(name, ())
                         if operator is None or (version is not None and _holds(version, operator, wanted))}
            if providers:
                return providers
        return set()

    def depends(self, package):
        """The installed packages that `package`'s relations resolve to."""
        found = set()
        for alternatives in self.clauses.get(package, ()):
            found |= self.satisfying(alternatives)
        found.discard(package)
        return found


def depends(query=_query):
    """{package: set of the installed packages it depends on} of every
    installed package, virtual packages resolved to their providers."""
    installed = Installed(query(LISTING))
    return {package: installed.depends(package) for package in installed.clauses}


def requirements(dists, query=_query):
    """{dist: set of the dists it requires through its system package} for
    the distributions whose metadata a system package installed. `query`
    runs dpkg-query with its arguments and gives its output, "" without
    dpkg; it is called once to find the owners and once for the relations."""
    paths = {os.path.realpath(dist.path): dist for dist in dists}
    owned = owners(set(paths), query)
    if not owned:
        return {}
    by_package = {}
    for path, package in owned.items():
        by_package.setdefault(package, []).append(paths[path])
    installed = Installed(query(LISTING))
    relations = {package: installed.depends(package) for package in by_package}
    found = {}
    for path, package in owned.items():
        required = set()
        for other in relations[package]:
            required.update(by_package.get(other, ()))
        found[paths[path]] = required
    return found


def installed_files(dists):
    """{dist: [the files of the system package that installed its metadata]}
    for the distributions whose metadata no list of files describes (Debian
    keeps neither RECORD nor installed-files.txt): dpkg's own lists, in one
    query, which prints each package's list in the order asked, a blank
    line between them."""
    paths = {os.path.realpath(dist.path): dist for dist in dists}
    owned = {path: package for path, package in owners(set(paths)).items()
             if paths[path].installed_files() is None}
    lists = _lists(set(owned.values()))
    if not lists:
        return {}
    return {paths[path]: lists[package] for path, package in owned.items()}


def _lists(packages, query=_query):
    """{package: the paths dpkg lists for it} of `packages`, in one query,
    which prints each package's list in the order asked, a blank line
    between them; {} where the answer does not have that shape."""
    packages = sorted(packages)
    if not packages:
        return {}
    blocks = query(["-L"] + packages).split("\n\n")
    if len(blocks) != len(packages):
        return {}
    return {package: [line for line in block.splitlines() if line.startswith("/") and line != "/."]
            for package, block in zip(packages, blocks)}


def dependency_files(dists, query=_query):
    """The files of the system packages that installed the metadata of
    `dists` and of every package those depend on, directly or through
    others (Debian's python3-babel links its locale data into
    python-babel-localedata, sphinx-common its JavaScript through
    libjs-sphinxdoc into libjs-jquery): what a link in their files may
    lead to and still be the shipped set's. [] without dpkg."""
    owned = owners({os.path.realpath(dist.path) for dist in dists}, query)
    if not owned:
        return []
    installed = Installed(query(LISTING))
    reached = set(owned.values())
    pending = sorted(reached)
    while pending:
        for other in installed.depends(pending.pop()):
            if other not in reached:
                reached.add(other)
                pending.append(other)
    return [path for paths in _lists(reached, query).values() for path in paths]
