"""Which edges of the graph are followed: the policy, with its data in
data/policy.json (each entry with its reason). The walk asks `decide` for
every import it finds; nothing here reads a file of the application."""

import fnmatch
import json
import os
import re

from packager import DATA
from packager.analysis import sites
from packager.environment.interpreter import DEVELOPMENT_TOOLS
from packager.environment.metadata import normal

with open(os.path.join(DATA, "policy.json")) as _f:
    DATA = json.load(_f)

TEST_COMPONENTS = frozenset(DATA["test_modules"]["components"])
SUITE_DIRECTORIES = frozenset(DATA["test_suites"]["directories"])
SUITE_FILES = frozenset(DATA["test_suites"]["files"])
STDLIB_TESTS = frozenset(DATA["test_modules"]["standard_library"])
SOURCE_TREE_LEFT_OUT = tuple(DATA["source_tree_left_out"]["patterns"])
NOT_DATA_SUFFIXES = tuple(DATA["not_data"]["suffixes"])
NOT_DATA_NAMES = frozenset(DATA["not_data"]["names"])
LINKS_NEVER_INTO = tuple(DATA["links_in_data"]["never_into"])
DATA_MODE_KEPT = int(DATA["data_modes"]["kept"], 8)

# How an import is made, beyond the places of import statements.
NAMED = "named to a call"                     # a literal name given to import_module and the like
BINARY = "named in an extension module"      # a name among an extension module's strings
BINARY_IMPORT = "an extension module named in an extension module"
OWN_NAME = "named in its package's strings"  # a dotted name a package keeps of its own modules
MENTIONED = "a dotted name in a string"      # a module its code names without an import call (workers, extensions)
WHOLE = "its package is shipped whole"
DISTRIBUTION = "its distribution is shipped whole"
C_IMPORT = "imported by an extension module as it loads"  # measured on this interpreter
RULE = "a rule"
ENTRY_POINT = "an entry point"
TRACED = "traced"
ASKED = "asked for"                           # the entry, --include, what the interpreter needs
PARENT = "parent package"

# Edges that someone asked for by name: always followed.
ALWAYS = frozenset((RULE, TRACED, ASKED, PARENT, ENTRY_POINT, C_IMPORT))
# Edges whose importer does not need the module: a missing target is no
# news, and a target in another distribution is not shipped unless required.
SPECULATIVE = frozenset((BINARY, BINARY_IMPORT, OWN_NAME, MENTIONED, WHOLE, DISTRIBUTION, ENTRY_POINT, TRACED))
# Edges that import the module whenever the importer is imported.
UNCONDITIONAL = frozenset((sites.MODULE, sites.FALLBACK, BINARY_IMPORT, C_IMPORT))
# The kinds of import that make an import of another distribution optional
# (read by the code: the data's own statement of the rule).
OPTIONAL_KINDS = frozenset(DATA["optional"]["kinds"])

FOLLOW, OPTIONAL, LEFT_OUT, DROPPED = "follow", "optional", "development tool", "dropped"

# Extension modules built for another Python: never loadable here.
OTHER_PYTHON = re.compile(r"\.(cpython|pypy)[-\w]*\.(so|pyd)$|\.pyd$")


def is_test_module(name, stdlib):
    """Whether the module `name` is a test module: a part of its name is a test
    component (policy.json's test_modules), or, when `stdlib`, its top-level
    package is one of the standard library's test packages."""
    parts = name.split(".")
    if stdlib and parts[0] in STDLIB_TESTS:
        return True
    return any(part in TEST_COMPONENTS for part in parts)


def same_distribution(importer, target):
    """Whether the graph nodes `importer` and `target` belong to the same
    distribution or, where neither belongs to one, have the same
    top-level name."""
    if importer.dist is not None or target.dist is not None:
        return importer.dist is target.dist
    return importer.top == target.top


def decide(importer, target, how, requires):
    """FOLLOW, OPTIONAL (another distribution's optional feature), LEFT_OUT
    (a standard-library development tool reached from a function of the
    standard library) or DROPPED (a test module, or a speculative name of
    another distribution). `importer` and `target` are graph nodes;
    `requires(dist)` gives the normal project names a distribution
    requires."""
    if how in ALWAYS:
        return FOLLOW
    if importer.own:
        return FOLLOW
    if is_test_module(target.name, target.stdlib):
        return FOLLOW if how == sites.MODULE and not importer.speculative else DROPPED
    if target.stdlib and not importer.stdlib:
        # The standard library is there wherever Python is: following an
        # import of it cannot make the folder depend on what else is
        # installed. A single word among an extension module's strings is
        # only a guess, and not worth a development tool (tkinter, pdb).
        if how in (BINARY, OWN_NAME, MENTIONED) and target.top in DEVELOPMENT_TOOLS:
            return DROPPED
        return FOLLOW
    if target.stdlib:
        # Within the standard library, self-tests, debug helpers and
        # documentation tools are reached from functions that may never
        # run; a module-level import always runs, whoever shipped the module.
        if target.top in DEVELOPMENT_TOOLS and importer.top not in DEVELOPMENT_TOOLS and how not in UNCONDITIONAL:
            return LEFT_OUT
        return FOLLOW
    if same_distribution(importer, target):
        return FOLLOW
    # Another distribution: needed where the importer is needed, unless the
    # importer itself came in only for an optional part of its own
    # distribution (numpy.distutils, shipped with numpy).
    if how in UNCONDITIONAL and not importer.conditional:
        return FOLLOW
    if importer.dist is not None and target.dist is not None and target.dist.project() in requires(importer.dist):
        return FOLLOW
    if how in SPECULATIVE:
        return DROPPED
    return OPTIONAL if how in OPTIONAL_KINDS or how in UNCONDITIONAL else DROPPED


def requirement_applies(extra, asked):
    """Whether a requirement of a shipped distribution ships what it names:
    always, or for one of its extras, when a requirement of the chain asked
    for that extra. An extra does not count because what it names happens
    to be installed: that would make the folder depend on unrelated installs."""
    return extra is None or extra in asked


def standard_handler_runs(tried_here):
    """Whether the standard library's handler of a failed import may run:
    `tried_here` says, for each import of its try, whether this interpreter
    (the one the folder runs) has that module. A try that imports nothing
    fails for other reasons, which no reading can rule out."""
    return not tried_here or not all(tried_here)


def third_party_handler_runs(tried_here, targets_sound):
    """Whether third-party code's handler of a failed import may run, once
    the graph is known: unless each import of its try finds its module here
    and every module those bring at module level ships, none of them an
    extension module outside the standard library (CPU features, system
    libraries may make it fail elsewhere)."""
    return not tried_here or not all(tried_here) or not targets_sound or not all(targets_sound)


def reads_group(group, host_names, named, skipped):
    """Whether the plugins registered in entry point `group` ship: the group
    is named after a shipped distribution or package (`host_names`, normal
    names), or named in a shipped module's call to entry_points (`named`),
    and it is none of the build tools' groups (`skipped`)."""
    if group in skipped:
        return False
    return normal(group.split(".")[0]) in host_names or group in named


def ships_as_data(below, is_module_file):
    """Whether a file a shipped distribution installed in its site
    directory (`below`, with /) ships as a data file: not its metadata
    (shipped apart), a module (compiled, or shipped as an extension
    module), a compiled cache, a module built for another Python, nor a
    .pth file of the site directory, which site runs and the folder has no
    site to run."""
    parts = below.split("/")
    name = parts[-1]
    if parts[0].endswith((".dist-info", ".egg-info")) or is_module_file:
        return False
    if name.endswith((".pyc", ".pyo")) or OTHER_PYTHON.search(name):
        return False
    return not (len(parts) == 1 and name.endswith(".pth"))


def is_test_suite(below):
    """Whether the file `below` (a path below the site directory, with /)
    is part of a distribution's test suite, which never ships with it."""
    parts = below.split("/")
    return parts[-1] in SUITE_FILES or any(part in SUITE_DIRECTORIES for part in parts[:-1])


def is_code(name, stubs=False, extension_suffixes=()):
    """Whether a file of a package that no list of files describes is code,
    not data; `stubs`: stub files are data where it lies (below a
    package's non-package directory)."""
    if name in NOT_DATA_NAMES or name.endswith(tuple(extension_suffixes)) or OTHER_PYTHON.search(name):
        return True
    return name.endswith(NOT_DATA_SUFFIXES) and not (stubs and name.endswith(".pyi"))


def left_out_of_source_tree(name):
    """Whether a file or directory of a package that no RECORD describes is
    never shipped as data."""
    return any(fnmatch.fnmatchcase(name, pattern) for pattern in SOURCE_TREE_LEFT_OUT)


def link_followed(target, own_parts, installed):
    """None when a link among the data that leads to `target` (its fully
    resolved path) is followed; otherwise why it is not, as the end of a
    sentence. `own_parts`: the parts of the target's path below the
    application's directory (or the package's) that holds it, None when
    none does; `installed()`: whether the shipped set installed it (a
    directory: every file of it that would ship), asked only if needed."""
    if any((target + os.sep).startswith(place) for place in LINKS_NEVER_INTO):
        return "a view of the running system, never shipped"
    hidden = [part for part in own_parts or () if left_out_of_source_tree(part)]
    if own_parts is not None and not hidden:
        return None
    if installed():
        return None  # a shipped distribution's, in the application's .venv too
    if hidden:
        return "which a source tree never ships (%s)" % hidden[0]
    return "which no shipped distribution installed, outside the application's directories"


def shipped_mode(mode: int) -> int:
    """The permission bits a data file ships with, from its source's
    `mode`: its execute bits kept, its read bits never widened."""
    return mode & DATA_MODE_KEPT
