"""The application's entry: a script, a module (`-m`), a module's function
(`-m MODULE:FUNCTION`) or an installed distribution's console script; which
modules run as __main__, and the __startup__ source that runs it. An entry
that does not exist, or cannot run, is the analysis's verdict:
PackagingError."""

import os
import sys
from typing import List, NamedTuple, Optional, Protocol, Sequence

from packager.analysis import graph, policy
from packager.environment import metadata
from packager.errors import PackagingError
from packager.plan import ARCHIVE, Destination, LIB, Plan


class Entry(NamedTuple):
    """What the user asked to run: at most one of a script (as given), a
    module (-m MODULE, with `function` for -m MODULE:FUNCTION) and a console
    script's name; none of them packages only what the interpreter needs to
    start."""

    script: Optional[str] = None
    module: Optional[str] = None
    function: Optional[str] = None
    console_script: Optional[str] = None

    @classmethod
    def given(cls, script: Optional[str] = None, module: Optional[str] = None,
              console_script: Optional[str] = None) -> "Entry":
        """The Entry of the command line's script, -m value (MODULE or
        MODULE:FUNCTION) and --console-script."""
        function = None
        if module is not None:
            module, colon, after = module.partition(":")
            function = after if colon else None
        return cls(script, module, function, console_script)

    def runs_something(self) -> bool:
        """Whether there is an application to run (not only the interpreter)."""
        return bool(self.script or self.module_option() or self.console_script)

    def module_option(self) -> str:
        """The -m value as given: MODULE or MODULE:FUNCTION."""
        return (self.module or "") + (":" + self.function if self.function is not None else "")


class Target(NamedTuple):
    """The entry, resolved: the script's full path, or the module to run and
    the function of it to call; the modules that run as __main__; and how
    errors name the entry (None for a script or no entry)."""

    script: Optional[str]
    module: Optional[str]
    function: Optional[str]
    entries: List[str]
    described: Optional[str]


class StartupSource(Protocol):
    """What makes the __startup__ source: from the module to run (None for a
    script), the function of it to call, and whether the archive's importer
    is installed first."""

    def __call__(self, run_name: Optional[str], function: Optional[str] = None, archive: bool = False) -> bytes:
        """The source."""


def check_script(given: str) -> str:
    """The full path of the script `given`, an error when it is no readable file."""
    script = os.path.abspath(given)
    if "\0" in given:
        raise PackagingError("the script's name holds a NUL byte")
    if os.path.isdir(script):
        raise PackagingError("%s is a directory, not a script" % given)
    if not os.path.isfile(script):
        raise PackagingError("no such script: %s" % given)
    try:
        with open(script, "rb") as f:
            f.read(1)
    except OSError as failure:
        raise PackagingError("cannot read the script %s: %s" % (given, failure.strerror or failure))
    return script


def searched() -> str:
    """The interpreter and environment whose path was searched, for errors."""
    where = sys.prefix
    if sys.prefix != getattr(sys, "base_prefix", sys.prefix):
        where = "the virtual environment " + sys.prefix
    return "%s (%s)" % (sys.executable, where)


# Where the toolkit has an environment of its own (pipx installs it so, or a
# venv of tools), the application is in another one.
ELSEWHERE = "; if the application is installed in another environment, name its python with --python"


def resolve(entry: Entry, path: Sequence[str]) -> Target:
    """The Target of `entry`, a console script looked up on `path`."""
    module, function = entry.module, entry.function
    described: Optional[str]
    if entry.console_script:
        found = metadata.console_script(path, entry.console_script)
        if found is None:
            raise PackagingError("--console-script %s: no installed distribution has a console script so named "
                                 "on the path of %s%s" % (entry.console_script, searched(), ELSEWHERE))
        module, function = found[0], found[1]
        described = "--console-script " + entry.console_script
    elif entry.module_option():
        module = module or ""
        described = "-m " + entry.module_option()
        if function is not None:
            if not module or not function or not all(part.isidentifier() for part in function.split(".")):
                raise PackagingError("-m %s: give MODULE or MODULE:FUNCTION" % entry.module_option())
        if not all(part.isidentifier() for part in module.split(".")):
            raise PackagingError("-m %s: not a module name" % entry.module_option())
    else:
        described = None
    script = os.path.abspath(entry.script) if entry.script else None
    entries = ["__main__"]
    if module and function is None:
        entries = [module, module + ".__main__"]
    return Target(script, module, function, entries, described)


def add(walk: graph.Walk, target: Target, plan: Plan, startup_source: StartupSource,
        zipped: bool) -> Optional[bytes]:
    """Ships the entry and gives the __startup__ source that runs it (None
    when there is no entry: only what the interpreter needs, and --include)."""
    if target.script:
        script = graph.Node("__main__", graph.SOURCE, target.script, None)
        script.classified = script.own = script.own_files = True
        walk.lookup.found["__main__"] = script
        walk.ship(script, "the script", policy.ASKED)
        walk.run()
        if script.uncompilable:
            raise PackagingError("cannot compile %s" % script.uncompilable)
        with open(target.script, "rb") as f:
            where = ARCHIVE if zipped else LIB
            plan.sources[Destination(where, "__main__.pyc")] = (os.path.basename(target.script), f.read())
        return startup_source(None, archive=zipped)
    described = target.described
    if not target.module or described is None:
        return None
    if walk.lookup.excludes and any(target.module == e or target.module.startswith(e + ".")
                                    for e in walk.lookup.excludes):
        raise PackagingError("%s: it is excluded" % described)
    node = walk.ask(target.module, described)
    if node is None:
        raise PackagingError("%s: no module named %s on the path of %s%s"
                             % (described, target.module, searched(), ELSEWHERE))
    walk.run()
    if node.uncompilable:
        raise PackagingError("%s: cannot compile %s" % (described, node.uncompilable))
    run_name = target.module
    if target.function is not None and node.is_package:
        # `from MODULE import FIRST` imports a submodule of that name.
        walk.ask(target.module + "." + target.function.split(".")[0], described)
        walk.run()
    if node.is_package and target.function is None:
        run_name = target.module + ".__main__"
        main = walk.ask(run_name, described)
        walk.run()
        if main is not None and main.uncompilable:
            raise PackagingError("cannot compile %s" % main.uncompilable)
        if main is None:
            raise PackagingError("%s: a package without a __main__ module" % described)
        node = main
    if target.function is None and node.kind != graph.SOURCE:
        raise PackagingError("%s: not a Python source module" % described)
    return startup_source(run_name, target.function, archive=zipped)
