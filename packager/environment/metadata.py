"""Installed distributions: their names, what they require, which files
they installed (so which modules are theirs), their entry points, and the
metadata files that importlib.metadata reads, found by listing the path's
directories as importlib.metadata does."""

import configparser
import csv
import os
import re
from typing import Any, Callable, List, Optional, Sequence, Tuple

from packager.environment import markers, sitedirs, system_packages

METADATA_SUFFIXES = (".dist-info", ".egg-info")
# The lists of installed files name paths of this machine and files the
# folder does not have; nothing at run time needs them.
LEFT_OUT = frozenset(("RECORD", "installed-files.txt", "SOURCES.txt", "INSTALLER", "direct_url.json",
                      "__pycache__"))
ENTRY = re.compile(r"^\s*([\w.]+)\s*(?::\s*([\w.]+))?\s*(\[.*\])?\s*$")
REQUIREMENT = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(\[[^\]]*\])?")


def normal(name):
    """A project name as pip compares it."""
    return re.sub(r"[-_.]+", "-", name).lower()


def _split_requirement(text):
    """(normal name, marker or "", the extras it asks for) of a requirement
    line, or None."""
    requirement, _, marker = text.partition(";")
    match = REQUIREMENT.match(requirement)
    if not match:
        return None
    asked = frozenset(normal(extra.strip()) for extra in (match.group(2) or "[]")[1:-1].split(",") if extra.strip())
    return normal(match.group(1)), marker.strip(), asked


def requirement(text):
    """(normal name, extras asked) of a requirement string whose marker
    holds here, or None."""
    split = _split_requirement(text)
    if split is None or split[1] and not markers.evaluate(split[1]):
        return None
    return split[0], split[2]


def record_paths(text):
    """The paths of a RECORD file's rows, read as the CSV file it is (as
    installers read it): a name that holds a comma or a quote is quoted
    there. Each line is a row of its own, so that one damaged line (an
    unclosed quote) costs that row, taken whole as its path, and not the
    rows after it."""
    paths = []
    for line in text.splitlines():
        try:
            row = next(csv.reader([line]), None)
        except csv.Error:
            row = [line]
        if row:
            paths.append(row[0])
    return paths


class Distribution:
    """An installed distribution, by its metadata directory `path` (a
    .dist-info or .egg-info directory, or an egg-info that is one file); what
    it lists is read at first use and kept."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)  # the metadata directory's name, as shipped
        self._tops = None
        self._entry_points = None
        self._requirements = None
        self._project = None
        self._installed = None
        self.editable = set()  # top-level names served from an editable install's sources

    def read(self, name):
        """The text of its metadata file `name` (undecodable bytes
        replaced), or None where it has none; an egg-info that is one file
        has PKG-INFO alone."""
        if os.path.isfile(self.path):  # an egg-info that is one file: PKG-INFO alone
            if name != "PKG-INFO":
                return None
            target = self.path
        else:
            target = os.path.join(self.path, name)
        try:
            with open(target, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return None

    def headers(self):
        """[(lower-case key, value)] of the header of its METADATA (or
        PKG-INFO), in order, a key as often as it stands there; a value's
        continuation lines are not read."""
        text = self.read("METADATA") or self.read("PKG-INFO") or ""
        head = text.split("\n\n", 1)[0]
        found = []
        for line in head.splitlines():
            key, sep, value = line.partition(":")
            if sep and not line[:1].isspace():
                found.append((key.strip().lower(), value.strip()))
        return found

    def project(self) -> str:
        """The distribution's normal project name."""
        if self._project is None:
            names = [value for key, value in self.headers() if key == "name"]
            stem = self.name[:-len(".dist-info")] if self.name.endswith(".dist-info") else self.name[:-len(".egg-info")]
            self._project = normal(names[0] if names else stem.split("-")[0])
        return self._project

    def requirements(self):
        """[(normal name, extra or None, extras asked of it)] of what it
        requires here: each requirement whose marker holds, with the extra
        of this distribution that asks for it (None: always)."""
        if self._requirements is None:
            lines = [value for key, value in self.headers() if key == "requires-dist"]
            if not lines:
                lines = self._requires_txt()
            found = []
            for line in lines:
                split = _split_requirement(line)
                if split is None:
                    continue
                name, marker, asked = split
                if not marker or markers.evaluate(marker):
                    found.append((name, None, asked))
                    continue
                for extra in markers.extras_named(marker):
                    if markers.evaluate(marker, extra):
                        found.append((name, normal(extra), asked))
            self._requirements = found
        return self._requirements

    def _requires_txt(self):
        """An egg-info's requires.txt as Requires-Dist lines: a section
        [extra], [extra:marker] or [:marker] applies to the lines below it."""
        text = self.read("requires.txt") or ""
        lines, section = [], ""
        for raw in text.splitlines():
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            extra, _, marker = section.partition(":")
            conditions = []
            if marker.strip():
                conditions.append("(%s)" % marker.strip())
            if extra.strip():
                conditions.append('extra == "%s"' % extra.strip())
            lines.append(line + ("; " + " and ".join(conditions) if conditions else ""))
        return lines

    def installed_files(self):
        """The absolute paths of the files it installed, from RECORD or
        installed-files.txt; None when it lists none."""
        if self._installed is None:
            base = os.path.dirname(self.path)
            listed = self.listed_paths()
            self._installed = [os.path.normpath(os.path.join(base, path.strip())) for path in listed
                               if path.strip()] or None
        return self._installed

    def listed_paths(self):
        """The paths its RECORD or installed-files.txt lists, relative to
        the directory that holds the metadata, as written there."""
        record = self.read("RECORD")
        if record:
            return record_paths(record)
        listing = self.read("installed-files.txt")
        if listing:
            return [line[3:] if line.startswith("../") else self.name + "/" + line
                    for line in listing.splitlines()]
        return []

    def top_levels(self):
        """The top-level names of the modules and packages it installed."""
        if self._tops is None:
            tops = set()
            text = self.read("top_level.txt")
            if text:
                tops.update(line.strip().replace("/", ".").split(".")[0] for line in text.splitlines()
                            if line.strip())
            for path in self.listed_paths():
                path = path.strip().replace("\\", "/")
                first, slash, _ = path.partition("/")
                if not first or first.startswith(".") or first.endswith(METADATA_SUFFIXES):
                    continue
                if slash:
                    tops.add(first)
                elif first.endswith(".py"):
                    tops.add(first[:-3])
                elif first.endswith((".so", ".pyd")):
                    tops.add(first.split(".")[0])
            tops = {top for top in tops if top and top != "__pycache__" and top.isidentifier()}
            self.editable = self.editable_tops()
            tops |= self.editable
            if not tops:
                # Metadata that lists no files (an egg-info of PKG-INFO alone):
                # the module or package of the project's name beside it.
                stem = self.name.split("-")[0].split(".")[0]
                base = os.path.dirname(self.path)
                for name in sorted({stem, stem.lower(), self.project().replace("-", "_")}):
                    if os.path.isdir(os.path.join(base, name)) or os.path.isfile(os.path.join(base, name + ".py")):
                        tops.add(name)
            self._tops = tops
        return self._tops

    def editable_tops(self):
        """The top-level names an editable install of this distribution
        serves from its sources: those its finder module maps, and those in
        the directories its __editable__ .pth file names."""
        tops = set()
        for path in self.installed_files() or []:
            name = os.path.basename(path)
            if name.startswith("__editable___") and name.endswith("_finder.py"):
                found = sitedirs.read_finder(path)
                if found:
                    tops.update(found[0])
                    tops.update(top.split(".")[0] for top in found[1])
            elif name.startswith("__editable__") and name.endswith(".pth"):
                for directory in sitedirs.directories(path):
                    try:
                        entries = os.listdir(directory)
                    except OSError:
                        continue
                    for entry in entries:
                        if entry.endswith(".py"):
                            tops.add(entry[:-3])
                        elif os.path.isfile(os.path.join(directory, entry, "__init__.py")):
                            tops.add(entry)
        return {top for top in tops if top.isidentifier()}

    def entry_points(self):
        """[(group, name, module, attribute or None)] of entry_points.txt."""
        if self._entry_points is None:
            found = []
            text = self.read("entry_points.txt")
            if text:
                parser = configparser.ConfigParser(delimiters=("=",), interpolation=None, strict=False)
                parser.optionxform = str
                try:
                    parser.read_string(text)
                except configparser.Error:
                    parser = None
                for group in parser.sections() if parser else []:
                    for name, value in parser.items(group):
                        match = ENTRY.match(value)
                        if match:
                            found.append((group, name, match.group(1), match.group(2)))
            self._entry_points = found
        return self._entry_points

    def files(self):
        """{path below the metadata directory: file} of what the folder gets."""
        if os.path.isfile(self.path):
            return {"": self.path}
        found = {}
        for parent, dirs, names in os.walk(self.path):
            dirs[:] = sorted(d for d in dirs if d not in LEFT_OUT)
            for name in sorted(names):
                if name in LEFT_OUT:
                    continue
                full = os.path.join(parent, name)
                found[os.path.relpath(full, self.path).replace(os.sep, "/")] = full
        return found


def distributions(path: Sequence[str]) -> List["Distribution"]:
    """The distributions installed in the directories of `path`, the first
    of each name winning, as importlib.metadata finds them."""
    found = []
    seen = set()
    for directory in path:
        try:
            entries = sorted(os.listdir(directory))
        except OSError:
            continue
        for entry in entries:
            if not entry.endswith(METADATA_SUFFIXES) or entry in seen:
                continue
            seen.add(entry)
            found.append(Distribution(os.path.join(directory, entry)))
    return found


class Index:
    """Which distribution each file and top-level name belongs to, and what
    each distribution requires, for the distributions of a path."""

    def __init__(self, dists: Sequence["Distribution"],
                 applies: Callable[[Optional[str], Any], bool] = lambda extra, asked: extra is None) -> None:
        """`applies(extra, asked)`: whether a requirement for `extra` (None:
        always) counts, given the extras a requirement asked for (the
        policy's)."""
        self.dists = dists
        self.applies = applies
        self.by_project = {}
        for dist in dists:
            self.by_project.setdefault(dist.project(), dist)
        self._by_top = None
        self._requires = {}
        self._system = None
        self._system_files = None
        self.asked = {}  # normal project name -> the extras requirements ask of it

    def owner(self, path: Optional[str], top: str) -> Optional["Distribution"]:
        """The distribution that installed the module file `path` (its
        top-level name `top`), or None: among those that install that
        top-level name (several, for a namespace package), the one whose
        list of files holds it."""
        if self._by_top is None:
            self._by_top = {}
            for dist in self.dists:
                for name in sorted(dist.top_levels()):
                    self._by_top.setdefault(name, []).append(dist)
        candidates = self._by_top.get(top, [])
        if path:
            # The distribution installed in the same directory as the module:
            # another directory's of the same name is another copy.
            wanted = os.path.normcase(os.path.normpath(path))
            candidates = [dist for dist in candidates
                          if wanted.startswith(os.path.normcase(os.path.dirname(dist.path)) + os.sep)
                          or top in dist.editable]
        if len(candidates) > 1 and path:
            for dist in candidates:
                if wanted in {os.path.normcase(p) for p in dist.installed_files() or []}:
                    return dist
        return candidates[0] if candidates else None

    def requires(self, dist):
        """The normal names of the projects `dist` requires here: its own
        requirements, those of the extras that a requirement of another
        shipped distribution asked for (`ask_extras`), never an extra
        because what it names happens to be installed, and those its system
        package depends on (see system_packages)."""
        asked = self.asked.get(dist.project(), frozenset())
        key = (dist, asked)
        if key in self._requires:
            return self._requires[key]
        if self._system is None:
            self._system = system_packages.requirements(self.dists)
        names = {name for name, extra, _ in dist.requirements() if self.applies(extra, asked)}
        names.update(other.project() for other in self._system.get(dist, ()))
        self._requires[key] = names
        return names

    def files(self, dist):
        """The absolute paths of what `dist` installed: its RECORD or
        installed-files.txt, else the system package manager's list of the
        package that installed its metadata; None when nothing lists them."""
        listed = dist.installed_files()
        if listed is not None:
            return listed
        if self._system_files is None:
            self._system_files = system_packages.installed_files(self.dists)
        return self._system_files.get(dist)

    def required(self, dist):
        """[(distribution, extras asked of it)] of the installed
        distributions that `dist` requires here."""
        asked = self.asked.get(dist.project(), frozenset())
        found = []
        for name, extra, extras in dist.requirements():
            other = self.by_project.get(name)
            if other is not None and other is not dist and self.applies(extra, asked):
                found.append((other, extras))
        if self._system is None:
            self.requires(dist)
        found += [(other, frozenset()) for other in sorted(self._system.get(dist, ()), key=lambda d: d.name)]
        return found

    def ask_extras(self, dist, extras):
        """Records that a requirement asks `dist` for `extras`; whether that
        is news."""
        known = self.asked.get(dist.project(), frozenset())
        if extras <= known:
            return False
        self.asked[dist.project()] = known | extras
        return True


def console_script(path: Sequence[str], name: str) -> Optional[Tuple[str, str, "Distribution"]]:
    """(module, function, distribution) of the console script `name`; None
    when no distribution on the path has one so named."""
    for dist in distributions(path):
        for group, entry, module, attribute in dist.entry_points():
            if group == "console_scripts" and entry == name and attribute:
                return module, attribute, dist
    return None
