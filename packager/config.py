"""What the user asked for: one plain Options value, made from the
application's pyproject.toml and the command line, and handed to the rest of
the packager."""

import dataclasses
import difflib
import math
import os
import re
import sys
from typing import List, Optional

from packager.errors import NORMAL

TABLE = "tool.pylauncher"


class ConfigError(Exception):
    """The project's pyproject.toml cannot be read, or its [tool.pylauncher]
    table or [project] dependencies are not of their form; the message
    names the file."""


@dataclasses.dataclass
class Options:
    """The packager's settings, from the command line and the
    [tool.pylauncher] table, as core takes them to make its Request."""

    script: Optional[str] = None
    module: Optional[str] = None
    launcher: Optional[str] = None
    name: Optional[str] = None
    output: Optional[str] = None
    include: List[str] = dataclasses.field(default_factory=list)
    exclude: List[str] = dataclasses.field(default_factory=list)
    path: List[str] = dataclasses.field(default_factory=list)
    layout: str = "files"
    onefile: bool = False
    compress: bool = False
    startup: Optional[str] = None
    include_library: List[str] = dataclasses.field(default_factory=list)
    exclude_library: List[str] = dataclasses.field(default_factory=list)
    no_strip: bool = False
    console_script: Optional[str] = None
    sources: List[str] = dataclasses.field(default_factory=list)
    rules: List[str] = dataclasses.field(default_factory=list)
    trace: List[str] = dataclasses.field(default_factory=list)
    trace_timeout: Optional[float] = None
    check: List[str] = dataclasses.field(default_factory=list)
    # The application's own requirements, from its pyproject.toml's
    # [project] dependencies: where it asks for an extra, the chain of
    # requirements starts there.
    requires: List[str] = dataclasses.field(default_factory=list)
    verbosity: int = NORMAL


# The longest a run may be given: the system's poll, which waits for a
# child's output, takes its time-out in milliseconds as a C int (some 24.8
# days), and a longer one fails inside subprocess.
MAX_SECONDS = 2000000
SECONDS_RULE = "a number of seconds above 0 and at most %d" % MAX_SECONDS


def seconds(value):
    """`value` (a number, or the text of one) as a float of seconds to wait;
    ValueError, with SECONDS_RULE, for what is none: not a number, nan,
    infinite, 0 or below, or longer than MAX_SECONDS."""
    if isinstance(value, bool):
        raise ValueError(SECONDS_RULE)
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(SECONDS_RULE)
    if not math.isfinite(number) or not 0 < number <= MAX_SECONDS:
        raise ValueError(SECONDS_RULE)
    return number


# pyproject.toml keys, named as the long options: the kind of value each
# takes, and whether it is a path (read relative to the pyproject.toml).
KEYS = {
    "script": (str, True),
    "module": (str, False),
    "name": (str, False),
    "output": (str, True),
    "launcher": (str, True),
    "include": (list, False),
    "exclude": (list, False),
    "path": (list, True),
    "layout": (("files", "zip"), False),
    "onefile": (bool, False),
    "compress": (bool, False),
    "startup": (str, True),
    "include-library": (list, False),
    "exclude-library": (list, False),
    "no-strip": (bool, False),
    "console-script": (str, False),
    "sources": (list, False),
    "rules": (list, True),
    "trace": (list, False),
    "trace-timeout": (float, False),
    "check": (list, False),
    "quiet": (bool, False),
    "verbose": (bool, False),
}

# Enough to tell whether a file has our table without reading TOML, for
# interpreters that have no TOML reader. A header that TOML cannot read is
# taken too: the reader then says what is wrong with it, where leaving the
# file out would silently package with other settings.
TABLE_HEADER = re.compile(r"""^\s*\[+\s*tool\s*\.\s*("pylauncher|'pylauncher|pylauncher)(?![\w-])""",
                          re.MULTILINE)


def find_pyproject(script):
    """The pyproject.toml that configures this run: the current directory's,
    or else the one beside the script, whichever has the table."""
    places = [os.getcwd()]
    if script:
        places.append(os.path.dirname(os.path.abspath(script)))
    for place in places:
        candidate = os.path.join(place, "pyproject.toml")
        if not os.path.isfile(candidate):
            continue
        try:
            with open(candidate, "rb") as f:
                data = f.read()
        except OSError as failure:
            raise ConfigError("%s: %s" % (candidate, failure.strerror))
        if TABLE_HEADER.search(data.decode("utf-8", "replace")):
            return candidate, data
    return None, None


# The [project] table's dependencies array, read without a TOML library
# (tomllib is 3.11's): its quoted strings, up to the array's closing bracket.
PROJECT_HEADER = re.compile(r"^\[project\][ \t]*(?:#.*)?$", re.MULTILINE)
NEXT_HEADER = re.compile(r"^\[", re.MULTILINE)
DEPENDENCIES = re.compile(r"^dependencies[ \t]*=[ \t]*\[", re.MULTILINE)


def array_strings(text, start):
    """The strings of the TOML array of strings that starts after `start`
    (just past its "["), with basic strings' escapes undone; None when it
    does not end."""
    found, index = [], start
    while index < len(text):
        char = text[index]
        if char == "]":
            return found
        if char == "#":
            index = text.find("\n", index)
            if index < 0:
                break
        elif char in "\"'":
            end, value = index + 1, []
            while end < len(text) and text[end] != char:
                if char == '"' and text[end] == "\\" and end + 1 < len(text):
                    end += 1
                value.append(text[end])
                end += 1
            found.append("".join(value))
            index = end
        index += 1
    return None


def project_requirements(script):
    """The requirement strings of [project] dependencies in the
    pyproject.toml of the current directory, or else beside the script."""
    places = [os.getcwd()] + ([os.path.dirname(os.path.abspath(script))] if script else [])
    for place in places:
        candidate = os.path.join(place, "pyproject.toml")
        try:
            with open(candidate, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError):
            continue
        header = PROJECT_HEADER.search(text)
        if header is None:
            continue
        following = NEXT_HEADER.search(text, header.end())
        table = text[:following.start() if following else len(text)]
        array = DEPENDENCIES.search(table, header.end())
        found = array_strings(table, array.end()) if array else []
        if found is None:
            raise ConfigError("%s: [project] dependencies is not a closed array of strings" % candidate)
        return found
    return []


def read_table(path, data):
    """The [tool.pylauncher] table of a pyproject.toml, checked and with its
    paths made absolute."""
    try:
        import tomllib  # from 3.11 only: older interpreters say so below
    except ImportError:
        raise ConfigError("%s: the [%s] table needs Python 3.11 or later to be read; this is %d.%d"
                          % (path, TABLE, sys.version_info[0], sys.version_info[1]))
    try:
        document = tomllib.loads(data.decode("utf-8"))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as failure:
        raise ConfigError("%s: not valid TOML: %s" % (path, failure))
    table = document.get("tool", {}).get("pylauncher", {})
    if not isinstance(table, dict):
        raise ConfigError("%s: [%s] is not a table" % (path, TABLE))
    base = os.path.dirname(os.path.abspath(path))
    values = {}
    for key, value in table.items():
        if key not in KEYS:
            close = difflib.get_close_matches(key, KEYS, 1)
            raise ConfigError("%s: [%s] has an unknown key %r; %s"
                              % (path, TABLE, key, "did you mean %r?" % close[0] if close
                                 else "known keys: " + ", ".join(sorted(KEYS))))
        kind, is_path = KEYS[key]
        if kind is list:
            if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
                raise ConfigError("%s: [%s] %s must be a list of strings" % (path, TABLE, key))
            if is_path:
                value = [os.path.join(base, item) for item in value]
        elif kind is float:
            # TOML has nan and inf, and numbers beyond what a wait can be.
            try:
                if not isinstance(value, (int, float)):
                    raise ValueError(SECONDS_RULE)
                value = seconds(value)
            except ValueError:
                raise ConfigError("%s: [%s] %s must be %s, not %s"
                                  % (path, TABLE, key, SECONDS_RULE, _toml_text(value)))
        elif kind is bool:
            if not isinstance(value, bool):
                raise ConfigError("%s: [%s] %s must be true or false" % (path, TABLE, key))
        elif isinstance(kind, tuple):
            if value not in kind:
                raise ConfigError("%s: [%s] %s must be one of %s"
                                  % (path, TABLE, key, ", ".join(repr(k) for k in kind)))
        else:
            if not isinstance(value, str):
                raise ConfigError("%s: [%s] %s must be a string" % (path, TABLE, key))
            if is_path:
                value = os.path.join(base, value)
        values[key.replace("-", "_")] = value
    if values.get("quiet") and values.get("verbose"):
        raise ConfigError("%s: [%s] has both quiet and verbose; give one" % (path, TABLE))
    if sum(key in values for key in ("script", "module", "console_script")) > 1:
        raise ConfigError("%s: [%s] has more than one of script, module and console-script; give one"
                          % (path, TABLE))
    return values


def _toml_text(value):
    """A value read from TOML, as TOML writes it, for an error."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and not math.isfinite(value):
        return "nan" if math.isnan(value) else "inf" if value > 0 else "-inf"
    if isinstance(value, str):
        return '"%s"' % value
    return repr(value)


def merge(configured, given):
    """Options from the pyproject values, each overridden by what the command
    line gave (None or an empty list there means not given)."""
    options = Options()
    for key, value in configured.items():
        setattr(options, key, value)
    if given.get("script") or given.get("module") or given.get("console_script"):
        # An entry on the command line replaces the configured one, whichever form.
        options.script = options.module = options.console_script = None
    for key, value in given.items():
        if value is not None and value != []:
            setattr(options, key, value)
    return options
