"""The application's entry: a script, a module (`-m`), a module's function
(`-m MODULE:FUNCTION`) or an installed distribution's console script; which
modules run as __main__, and the __startup__ source that runs it. An entry
that does not exist, or cannot run, is the analysis's verdict:
PackagingError."""

import collections
import os
import sys

from packager.analysis import graph, policy
from packager.environment import metadata
from packager.errors import PackagingError
from packager.plan import ARCHIVE, Destination, LIB

Target = collections.namedtuple("Target", "script module function entries described")


def check_script(given):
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


def searched():
    """The interpreter and environment whose path was searched, for errors."""
    where = sys.prefix
    if sys.prefix != getattr(sys, "base_prefix", sys.prefix):
        where = "the virtual environment " + sys.prefix
    return "%s (%s)" % (sys.executable, where)


# Where the toolkit has an environment of its own (pipx installs it so, or a
# venv of tools), the application is in another one.
ELSEWHERE = "; if the application is installed in another environment, name its python with --python"


def resolve(options, path):
    """The Target of `options`."""
    module, function = options.module, None
    if options.console_script:
        found = metadata.console_script(path, options.console_script)
        if found is None:
            raise PackagingError("--console-script %s: no installed distribution has a console script so named "
                                 "on the path of %s%s" % (options.console_script, searched(), ELSEWHERE))
        module, function = found[0], found[1]
        described = "--console-script " + options.console_script
    elif module:
        described = "-m " + module
        if ":" in module:
            module, _, function = module.partition(":")
            if not module or not function or not all(part.isidentifier() for part in function.split(".")):
                raise PackagingError("-m %s: give MODULE or MODULE:FUNCTION" % options.module)
        if not all(part.isidentifier() for part in module.split(".")):
            raise PackagingError("-m %s: not a module name" % options.module)
    else:
        described = None
    script = os.path.abspath(options.script) if options.script else None
    entries = ["__main__"]
    if module and function is None:
        entries = [module, module + ".__main__"]
    return Target(script, module, function, entries, described)


def add(walk, target, plan, startup_source, zipped):
    """Ships the entry and gives the __startup__ source that runs it (None
    when there is no entry: only what the interpreter needs, and --include)."""
    if target.script:
        node = graph.Node("__main__", graph.SOURCE, target.script, None)
        node.classified = node.own = node.own_files = True
        walk.lookup.found["__main__"] = node
        walk.ship(node, "the script", policy.ASKED)
        walk.run()
        if node.uncompilable:
            raise PackagingError("cannot compile %s" % node.uncompilable)
        with open(target.script, "rb") as f:
            where = ARCHIVE if zipped else LIB
            plan.sources[Destination(where, "__main__.pyc")] = (os.path.basename(target.script), f.read())
        return startup_source(None, archive=zipped)
    if not target.module:
        return None
    if walk.lookup.excludes and any(target.module == e or target.module.startswith(e + ".")
                                    for e in walk.lookup.excludes):
        raise PackagingError("%s: it is excluded" % target.described)
    node = walk.ask(target.module, target.described)
    if node is None:
        raise PackagingError("%s: no module named %s on the path of %s%s"
                             % (target.described, target.module, searched(), ELSEWHERE))
    walk.run()
    if node.uncompilable:
        raise PackagingError("%s: cannot compile %s" % (target.described, node.uncompilable))
    run_name = target.module
    if target.function is not None and node.is_package:
        # `from MODULE import FIRST` imports a submodule of that name.
        walk.ask(target.module + "." + target.function.split(".")[0], target.described)
        walk.run()
    if node.is_package and target.function is None:
        run_name = target.module + ".__main__"
        main = walk.ask(run_name, target.described)
        walk.run()
        if main is not None and main.uncompilable:
            raise PackagingError("cannot compile %s" % main.uncompilable)
        if main is None:
            raise PackagingError("%s: a package without a __main__ module" % target.described)
        node = main
    if target.function is None and node.kind != graph.SOURCE:
        raise PackagingError("%s: not a Python source module" % target.described)
    return startup_source(run_name, target.function, archive=zipped)
