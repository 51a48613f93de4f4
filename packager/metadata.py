"""Installed distributions: which top-level modules each one holds, its
entry points, and the metadata files that importlib.metadata reads, found by
listing the path's directories as importlib.metadata does."""

import configparser
import os
import re

METADATA_SUFFIXES = (".dist-info", ".egg-info")
# The lists of installed files name paths of this machine and files the
# folder does not have; nothing at run time needs them.
LEFT_OUT = frozenset(("RECORD", "installed-files.txt", "SOURCES.txt", "INSTALLER", "direct_url.json",
                      "__pycache__"))
ENTRY = re.compile(r"^\s*([\w.]+)\s*(?::\s*([\w.]+))?\s*(\[.*\])?\s*$")


class Distribution:
    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        self._tops = None
        self._entry_points = None

    def read(self, name):
        if os.path.isfile(self.path):  # an egg-info that is one file: PKG-INFO alone
            return None
        try:
            with open(os.path.join(self.path, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return None

    def top_levels(self):
        """The top-level names of the modules and packages it installed."""
        if self._tops is None:
            tops = set()
            text = self.read("top_level.txt")
            if text:
                tops.update(line.strip().replace("/", ".").split(".")[0] for line in text.splitlines()
                            if line.strip())
            for listing, column in (("RECORD", 0), ("installed-files.txt", 0)):
                text = self.read(listing)
                if not text:
                    continue
                for line in text.splitlines():
                    path = line.split(",")[0].strip()
                    if listing == "installed-files.txt":
                        path = os.path.normpath(os.path.join(self.name, path))
                    first = path.replace("\\", "/").split("/")[0]
                    if not first or first.startswith("..") or first.endswith(METADATA_SUFFIXES):
                        continue
                    if "/" in path.replace("\\", "/"):
                        tops.add(first)
                    elif first.endswith(".py"):
                        tops.add(first[:-3])
                    elif first.endswith((".so", ".pyd")):
                        tops.add(first.split(".")[0])
            self._tops = {top for top in tops if top and top != "__pycache__"}
        return self._tops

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


def distributions(path):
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


def console_script(path, name):
    """(module, function) of the console script `name`, and its
    distribution; None when no distribution on the path has one so named."""
    for dist in distributions(path):
        for group, entry, module, attribute in dist.entry_points():
            if group == "console_scripts" and entry == name and attribute:
                return module, attribute, dist
    return None
