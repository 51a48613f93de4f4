"""What to ship, and why. The analysis is split by concern:

- entry: the application's entry (script, module, function, console script);
  entry_check: what the command line names, checked against what was found;
- graph: the walk over modules and the edges between them (mechanism), with
  scanning (names that code asks for in strings) and sites (where a module
  comes from);
- rules: what ships with a module beyond what its code shows (data/rules.json);
- policy: which edges are followed (with its data in data/policy.json);
- layout: where each file goes, and which files of a package are data;
- trace (and tracer, run by the interpreter): what one run of the
  application imported and opened;
- report: what to tell the user.

`analyse` runs them in that order and gives a Plan (what to write) and a
Report (what to say). It may import the base modules, the environment and
the templates (to know what __startup__ imports).

What the analysis finds wrong with what it was asked (an --include that
imports nothing, a start-up module excluded, an entry that does not exist)
is its verdict, told as it is: PackagingError. Reading a rules file and
running --trace raise errors of their own (rules.RulesError,
trace.TraceError)."""

import os
import sys
from typing import List, Optional, Sequence, Tuple

from packager import BASE, HOME, templates
from packager.analysis import entry, graph, layout, policy, report, rules, sites, trace
from packager.analysis.entry import Entry, StartupSource
from packager.environment import interpreter, metadata, sitedirs, system_packages
from packager.environment.interpreter import SITE_DIRS, is_under, real, startup_modules
from packager.errors import PackagingError
from packager.plan import Plan, Report, STARTUP

MAY_IMPORT = BASE + ("packager.environment", "packager.templates")


def search_path(entry: Entry, paths: Sequence[str]) -> List[str]:
    """The path the application's modules are found on, as python would
    have it: the script's directory (for -m the current directory), the
    --path directories `paths`, then this interpreter's own path without
    the packager."""
    own = (real(HOME), real(os.path.dirname(HOME)))
    base = [p for p in sys.path if p and real(p) not in own]
    extra = [os.path.abspath(p) for p in paths]
    for directory in extra:
        if not os.path.isdir(directory):
            raise PackagingError("--path %s: no such directory" % directory)
    if entry.script:
        return [os.path.dirname(os.path.abspath(entry.script))] + extra + base
    return ([os.getcwd()] if entry.module_option() else []) + extra + base


def analyse(entry_given: Entry, startup_source: StartupSource, library: Optional[str] = None, *,
            paths: Sequence[str] = (), includes: Sequence[str] = (), excludes: Sequence[str] = (),
            rules_files: Sequence[str] = (), requires: Sequence[str] = (), sources: Sequence[str] = (),
            startup: Optional[str] = None, zipped: bool = False, onefile: bool = False,
            traces: Sequence[str] = (), timeout: float = trace.DEFAULT_TIMEOUT) -> Tuple[Plan, Report]:
    """The Plan and the Report for running `entry_given`. `startup_source`
    makes the __startup__ module's source from the name of the module to
    run (None for a script) and the function in it to call, if any;
    `library` is the interpreter's shared library to ship beside the
    launcher. `paths` are searched before the interpreter's own path;
    `includes` ship besides what is found and `excludes` never; the rules
    of `rules_files` join the packager's own; `requires` are the
    application's own requirements; `sources` name the packages whose
    sources ship too ("" all); `startup` is a __startup__ file of the
    user's own; `zipped` puts modules in the archive, and `onefile` keeps
    nothing out of it; each of `traces` is the arguments of one traced run,
    which may take `timeout` seconds."""
    plan = Plan()
    plan.library = library
    table = rules.Rules(rules_files)
    excludes = sorted(set(excludes))
    read_at_start, frozen, frozen_unused = startup_modules()
    # What the interpreter reads from files to start goes, in either layout,
    # into a directory of its own that the launcher searches only while the
    # interpreter starts.
    needed = sorted(set(read_at_start) | {"encodings"})
    for name in excludes:
        if any(is_under(module, [name]) for module in needed):
            raise PackagingError("--exclude %s: the interpreter needs it to start" % name)

    script = entry.check_script(entry_given.script) if entry_given.script else None
    path = search_path(entry_given, paths)
    target = entry.resolve(entry_given, path)
    own_dirs = graph.application_dirs(([os.path.dirname(script)] if script else
                                       [os.getcwd()] if (entry_given.module_option() or entry_given.console_script)
                                       else [])
                                      + [os.path.abspath(p) for p in paths])

    # What the site directories' .pth files add, read without running them:
    # editable installs among it, which the interpreter's own finders would
    # serve; the import lines that site runs are hooks the folder will not run.
    site = sitedirs.scan([p for p in path if os.path.basename(os.path.normpath(p)) in SITE_DIRS], path)
    path = path + site.paths
    walk, index = make_walk(path, own_dirs, excludes, target.entries, site)
    walk.leave_out = frozenset(table.left_out)
    for name in needed:
        if walk.ask(name, "the interpreter imports it to start") is None:
            raise PackagingError("the interpreter imports %s to start, and it is not to be found" % name)
    for name in frozen:
        walk.ask(name, "the interpreter imports it to start")
    walk.whole_package(None, "encodings", "the interpreter looks codecs up in encodings", None)
    walk.run()
    baseline = set(walk.shipped())

    for name in includes:
        node = walk.ask(name, "--include " + name)
        if node is None:
            raise PackagingError("--include %s: no module named %s" % (name, name))
        if node.is_package:
            walk.whole_package(None, name, "--include " + name, None)

    startup_text = entry.add(walk, target, plan, startup_source, zipped)
    traced_files: List[str] = []
    if traces:
        traced_modules, traced_files = trace.run(traces, timeout, script, target.module, target.function, path)
        for name in traced_modules:
            if not is_under(name, excludes):
                walk.ask(name, "imported when traced (--trace)", policy.TRACED)

    shipped_dists, all_sources, moved, plugins = complete(walk, table, index, excludes, requires)
    if startup_text is not None and not startup and frozen_unused:
        # The modules the interpreter takes frozen get the file names their
        # sources have in lib/, as python gives them its standard library's
        # (code that finds the standard library by os.__file__: hypothesis).
        startup_text = templates.render("frozen_sources.py") + b"\n" + startup_text
    if startup:
        with open(startup, "rb") as f:
            startup_text = f.read()
    if startup_text is not None:
        # A file in either layout: it installs the archive's importer of our
        # own before anything comes from the archive.
        plan.sources[STARTUP] = ("__startup__.py", startup_text)

    findings = report.Report()
    findings.hooks = site.hooks
    findings.plugins = plugins
    for name, node in sorted(walk.lookup.found.items()):
        if node is None or not node.uncompilable or node.stdlib:
            continue
        if node.own_files:
            raise PackagingError("cannot compile %s" % node.uncompilable)
        if node.reason is not None:
            findings.warnings.append("leaving out %s: cannot compile %s" % (name, node.uncompilable))

    nodes = {name: node for name, node in walk.shipped().items() if name != "__main__"}
    data = {}
    listed = {}
    targets = layout.LinkTargets(own_dirs, layout.ShippedPlaces(lambda: shipped_places(index, shipped_dists)))
    for dist in shipped_dists:
        files = index.files(dist)
        if files is not None:
            listed[dist] = os.path.dirname(dist.path)
            installed = distribution_files(dist, files)
            for below, _ in installed:
                top = below.split("/")[0]
                if "/" in below or not top.endswith((".dist-info", ".egg-info")):
                    plan.owners_of.setdefault(top[:-3] if top.endswith(".py") else top, (dist.project(), dist.name))
            data.update(layout.distribution_data(installed, excludes, findings.warnings, findings.not_data, targets))
    for name, node in sorted(nodes.items()):
        if node.is_package and not node.stdlib and not layout.is_listed(node, listed):
            data.update(layout.package_data(node, findings.warnings, findings.not_data, targets))
    if traced_files:
        data.update(trace.shipped_files(traced_files, nodes))
    for dist in shipped_dists:
        for below, full in dist.files().items():
            if os.path.islink(full) and not targets.follows(full, real(full), findings.warnings):
                continue
            plan.metadata[dist.name + ("/" + below if below else "")] = full
    plan.data = data
    on_disk = set() if onefile else layout.files_packages(nodes, data)
    plan.file_packages = sorted(on_disk & {node.top for node in nodes.values()})
    plan.distributions = [dist.name for dist in shipped_dists]
    findings.reasons = layout.place(plan, nodes, zipped, set(read_at_start), set(frozen_unused),
                                set(sources), all_sources, on_disk)
    report.fill(findings, walk, baseline, excludes, moved, index)
    graph.SITES.save()
    graph.NAMES.save()
    return plan, findings


def make_walk(path, own_dirs, excludes=(), entries=("__main__",), site=None):
    """The graph's Walk over `path`, with the policy and the distributions
    installed there; `own_dirs` hold the application's own modules, `site`
    (a sitedirs.Found) what editable installs' finders map."""
    index = metadata.Index(metadata.distributions(path), policy.requirement_applies)
    lookup = graph.Lookup(path, excludes, site.modules if site else None, site.namespaces if site else None)

    def owner(node):
        if node.stdlib or node.name == "__main__":
            return None
        place = node.origin or (os.path.join(node.search[0], "__init__.py") if node.search else None)
        return index.owner(place, node.top)

    def own(node):
        """(the application's, its own files): the script, and what lies in
        its directory (for -m, the current directory) and the --path
        directories, but not an installed distribution. An installed
        distribution run with -m or --console-script has its own modules
        followed everywhere, as every distribution does, and the other
        distributions it imports by the rules for third-party code: its
        requirements, and what it imports unconditionally."""
        if node.name == "__main__":
            return True, True
        if node.stdlib:
            return False, False
        places = [node.origin] if node.origin else list(node.search or [])
        mine = any(graph.is_own_file(p, own_dirs) for p in places)
        return mine, mine

    def decide(importer, node, how):
        return policy.decide(importer, node, how, index.requires)

    return graph.Walk(lookup, decide, own, owner, entries=entries), index


def module_name(below):
    """The module that the file `below` (a path below a site directory,
    with /) holds, or None: not a module file, or not under identifiers."""
    if below.endswith(".py"):
        stem = below[:-3]
    elif below.endswith(interpreter.EXTENSION_SUFFIXES):
        directory, _, file_name = below.rpartition("/")
        stem = (directory + "/" if directory else "") + file_name.split(".")[0]
    else:
        return None
    parts = stem.split("/")
    if parts[-1] == "__init__":
        parts.pop()
    if parts and all(part.isidentifier() for part in parts):
        return ".".join(parts)
    return None


def shipped_places(index, dists):
    """The files that the shipped distributions installed, by their lists,
    and those of the system packages that the packages that installed them
    depend on: where a link among their files may lead (layout's
    ShippedPlaces: the site directory that a distribution's own list names
    them from, None for a system package's list, and the files)."""
    for dist in dists:
        files = index.files(dist)
        if files:
            yield (os.path.dirname(dist.path) if dist.installed_files() is not None else None), files
    yield None, system_packages.dependency_files(dists)


def distribution_files(dist, files):
    """[(path below the site directory, file)] of what `dist` installed
    there (`files`, absolute), less its test suites and compiled caches."""
    base = os.path.dirname(dist.path)
    # The system's lists name the real files, which a site directory may
    # reach through links (a virtual environment's links to them).
    real_base = os.path.dirname(os.path.realpath(dist.path))
    found = []
    for path in files:
        below = os.path.relpath(path, base).replace(os.sep, "/")
        if below.startswith("../") and real_base != base:
            below = os.path.relpath(path, real_base).replace(os.sep, "/")
            if not os.path.lexists(os.path.join(base, below)):
                continue
        if below.startswith("../") or below == "." or "__pycache__" in below.split("/"):
            continue
        if policy.is_test_suite(below):
            continue
        found.append((below, path))
    return found


def whole_distribution(walk, dist, files, why, excludes=()):
    """Ships every module that `dist` installed in its site directory (per
    `files`), but its test suites: what pip installed is what the
    application ran with, whatever name its code computes or file it
    reads. Without a list of its files, each of its top-level packages
    ships whole."""
    if files is None:
        for top in sorted(dist.top_levels()):
            if not is_under(top, excludes) and walk.ask(top, why, policy.DISTRIBUTION) is not None:
                walk.whole_package(None, top, why, None)
        return
    for below, _ in distribution_files(dist, files):
        name = module_name(below)
        if name is not None and not is_under(name, excludes):
            walk.ask(name, why, policy.DISTRIBUTION)


def hosts(dist, walk, shipped):
    """The entry point groups that a shipped distribution reads: those
    named after it (babel.extractors, flake8.extension) and those its
    modules name to entry_points()."""
    names = {dist.project()} | {metadata.normal(top) for top in dist.top_levels()}
    named = {group for group, readers in walk.groups_read.items()
             if any(shipped.get(reader) is not None and shipped[reader].dist is dist for reader in readers)}
    return names, named


class Completion:
    """What complete() keeps between its rounds."""

    def __init__(self, walk, table, index, excludes):
        self.walk, self.table, self.index, self.excludes = walk, table, index, excludes
        self.applied, self.mirrored, self.moved = set(), set(), set()
        self.mirrors = []        # (name, its counterpart, why)
        self.dists = []          # the shipped distributions
        self.pending = []        # shipped distributions whose requirements are to follow
        self.plugins = []        # (distribution, group)
        self.registered = set()  # (distribution, group, entry point) followed
        self.all_sources = False

    def ship_dist(self, dist, why):
        """Ships the distribution `dist` whole, once, for `why`; its requirements follow."""
        if dist in self.dists:
            return
        self.dists.append(dist)
        self.pending.append(dist)
        files = self.index.files(dist) if self.index is not None else dist.installed_files()
        whole_distribution(self.walk, dist, files, "its distribution %s ships whole (%s)" % (dist.project(), why),
                           self.excludes)

    def rules(self, shipped):
        """Applies the rules table to the shipped modules not yet seen: the imports, packages and
        mirrors it names for them."""
        walk = self.walk
        for name in sorted(set(shipped) - self.applied):
            self.applied.add(name)
            for rule in self.table.matching(name):
                why = "the rules table, for %s: %s" % (rule["module"], rule["reason"])
                for target in rule.get("imports", []):
                    walk.ask(rules.expand(target), why, policy.RULE, importer=name)
                for target in rule.get("optional", []):
                    walk.ask(rules.expand(target), why, policy.RULE)
                for target in rule.get("packages", []):
                    walk.whole_package(None, rules.expand(target), why, None)
                if rule.get("sources"):
                    self.all_sources = True
                for old, new in rule.get("mirrors", {}).items():
                    self.mirrors.append((old, new, why))

    def names_made_at_run_time(self, shipped):
        """Mirrors (distutils as setuptools._distutils) and the names that
        stand for others (six.moves)."""
        walk = self.walk
        for old, new, why in self.mirrors:
            for name in sorted(shipped):
                if is_under(name, [old]) and name not in self.mirrored:
                    self.mirrored.add(name)
                    walk.ask(new + name[len(old):], why, policy.RULE)
            # What the original lacks, its counterpart may have: the import
            # finds that one (distutils._log in setuptools._distutils).
            for name in list(walk.missing):
                if is_under(name, [old]) and name not in self.moved and walk.node(new + name[len(old):]):
                    self.moved.add(name)
                    walk.ask(new + name[len(old):], why, policy.RULE)
        for name in list(walk.missing):
            if name in self.moved:
                continue
            found = self.table.moves_for(name)
            if found and found[0] in shipped:
                self.moved.add(name)
                if found[1]:
                    walk.ask(found[1], "%s stands for it (the rules table)" % name, policy.RULE)

    def distributions(self, shipped):
        """Ships the distributions of the shipped modules whole, and those they require."""
        for node in sorted(shipped.values(), key=lambda n: n.name):
            if node.dist is not None:
                self.ship_dist(node.dist, "its module %s ships" % node.name)
        while self.pending and self.index is not None:
            dist = self.pending.pop(0)
            for other, extras in self.index.required(dist):
                if self.index.ask_extras(other, extras) and other in self.dists:
                    self.pending.append(other)
                self.ship_dist(other, "required by %s" % dist.project())
        self.pending = []

    def plugins_of_hosts(self, shipped):
        """Ships the entry points registered for a group that a shipped distribution (or
        the application) reads."""
        walk = self.walk
        # A package without metadata hosts the groups named after it too.
        host_names = {metadata.normal(node.top) for node in shipped.values() if not node.stdlib}
        named = {group for group, readers in walk.groups_read.items()
                 if any(shipped.get(reader) is not None and shipped[reader].own for reader in readers)}
        for dist in self.dists:
            names, groups = hosts(dist, walk, shipped)
            host_names |= names
            named |= groups
        for other in self.index.dists:
            for group, name, module, _attribute in other.entry_points():
                if (other.name, group, name) in self.registered:
                    continue
                if policy.reads_group(group, host_names, named, self.table.skipped_groups):
                    found = walk.node(module)
                    if found is not None:
                        self.registered.add((other.name, group, name))
                        self.plugins.append((other, group))
                        walk.ship(found, "entry point %s of %s (%s)" % (name, other.project(), group),
                                  policy.ENTRY_POINT)


def complete(walk, table, index=None, excludes=(), requires=()):
    """Follows the rules table, the run-time names of modules that make
    them (six.moves), the shipped distributions whole with the
    distributions they require, the plugins registered for a group that a
    shipped distribution reads, and the handlers of failed imports that may
    run, until nothing is new; `requires`, the application's own
    requirement strings, start the chain of requirements. The shipped
    distributions, whether every source ships, the names that stand for
    others, and the plugins as [(distribution, group)]."""
    done = Completion(walk, table, index, excludes)
    for line in requires if index is not None else ():
        split = metadata.requirement(line)
        dist = index.by_project.get(split[0]) if split else None
        if dist is not None:
            index.ask_extras(dist, split[1])
            done.ship_dist(dist, "the application requires it")
    while True:
        walk.run()
        shipped = walk.shipped()
        done.rules(shipped)
        done.names_made_at_run_time(shipped)
        done.distributions(shipped)
        if index is not None:
            done.plugins_of_hosts(shipped)
        if not walk.queue and not settle_fallbacks(walk):
            break
    done.dists.sort(key=lambda d: d.name)
    return done.dists, done.all_sources, done.moved, sorted({(d.project(), g) for d, g in done.plugins})


def settle_fallbacks(walk):
    """Follows each handler of a failed import in third-party code unless
    its try is proven to import here: every module the try imports ships,
    with all that those import at module level, and none of them is an
    extension module outside the standard library, which may fail to load
    on another machine (its CPU, its system libraries). Whether anything was
    followed."""
    shipped = walk.shipped()
    unsound = set()
    importers = {}
    for edge in walk.edges:
        if edge.how == sites.MODULE:
            importers.setdefault(edge.target, set()).add(edge.importer)
            if edge.decision != policy.FOLLOW or edge.target not in shipped:
                unsound.add(edge.importer)
    for name, places in walk.missing.items():
        for importer, _line, how in places:
            if how == sites.MODULE and (importer in shipped or importer == "__main__"):
                unsound.add(importer)
    for name, node in shipped.items():
        if node.kind == graph.EXTENSION and not node.stdlib:
            unsound.add(name)
    pending = list(unsound)
    while pending:
        for importer in importers.get(pending.pop(), ()):
            if importer not in unsound:
                unsound.add(importer)
                pending.append(importer)

    def sound(name):
        parts = name.split(".")
        return all(".".join(parts[:end]) in shipped and ".".join(parts[:end]) not in unsound
                   for end in range(1, len(parts) + 1))

    followed = False
    kept = []
    for node, handler, tried in walk.fallbacks:
        targets = [target for site in tried for target, _ in walk.targets(node, site)]
        if not policy.third_party_handler_runs([walk.imports_here(node, site) for site in tried],
                                               [sound(target) for target in targets]):
            kept.append((node, handler, tried))
        else:
            walk.follow_fallback(node, handler)
            followed = True
    walk.fallbacks = kept
    walk.run()
    return followed
