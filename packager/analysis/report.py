"""What to tell the user, read from the finished graph: the missing
modules worth a warning, the optional imports not followed, the
development tools left out, and why each module ships."""

import sys

from packager.analysis import policy, sites
from packager.environment.interpreter import is_other_platform, is_under
from packager.plan import Report  # noqa: F401  (the value this module fills)


def fill(findings, walk, baseline, excludes, moved, index):
    """Fills the Report `findings` from the finished Walk `walk`: the missing
    modules (see `missing`, which takes `excludes` and `moved`), the imports by
    computed names of shipped third-party modules, the other distributions'
    optional imports not followed (by project, or by top-level name where no
    distribution has it), and the development tools left out, with who reaches
    them and how, but those the interpreter's own modules (`baseline`) reach.
    `index` goes unused."""
    shipped = walk.shipped()
    found = walk.lookup.found
    findings.missing, findings.missing_lines = missing(walk, excludes, moved)
    optional = {}
    left_out = {}
    for edge in walk.edges:
        if edge.target in shipped:
            continue
        if edge.decision == policy.OPTIONAL and edge.importer in shipped and not shipped[edge.importer].stdlib:
            # (The standard library's optional parts, sitecustomize, are no news.)
            target = found.get(edge.target)
            what = target.dist.project() if target is not None and target.dist is not None else edge.target.split(".")[0]
            optional.setdefault(what, set()).add(edge.importer)
        elif edge.decision == policy.LEFT_OUT and edge.importer in shipped and edge.importer not in baseline:
            importers, kinds = left_out.setdefault(edge.target.split(".")[0], (set(), set()))
            importers.add(edge.importer)
            kinds.add(edge.how)
    findings.unresolved = sorted({(path, line, call) for name, path, line, call in walk.unresolved
                              if name in shipped and not found[name].stdlib})
    findings.optional = [(what, sorted(importers)) for what, importers in sorted(optional.items())]
    findings.left_out = [(tool, sorted(importers), where(kinds)) for tool, (importers, kinds) in sorted(left_out.items())
                     if tool not in {name.split(".")[0] for name in shipped}]


# How the summary names the places of imports that were not followed.
PLACES = {sites.FUNCTION: "inside functions", sites.FUNCTION_FALLBACK: "in handlers inside functions",
          sites.GUARDED: "under guards", sites.FALLBACK: "in handlers of failed imports",
          policy.NAMED: "by names given to calls", policy.OWN_NAME: "by names in strings",
          policy.BINARY: "by names in compiled strings"}


def where(kinds):
    """The places of the recorded edges' kinds, as the summary says them."""
    return " and ".join(sorted({PLACES.get(kind, kind) for kind in kinds}))


def missing(walk, excludes, moved):
    """The missing modules worth a warning, with who imports them and the
    lines: not those imported only by the standard library (its optional or
    other-platform parts), nor other platforms' modules, nor the excluded,
    nor names that stand for others (six.moves); from third-party code,
    only the imports it makes unconditionally at module level, from a
    module that was itself needed."""
    report, lines = [], {}
    found = walk.lookup.found
    absent = [name for name in walk.missing if found.get(name) is None]
    for name in sorted(absent):
        if name in sys.builtin_module_names or name in sys.modules or name in moved or name == "__main__":
            continue
        if is_other_platform(name) or is_under(name, excludes):
            continue
        parent = name.rpartition(".")[0]
        if parent and parent in absent:
            continue
        importers = []
        for who, line, how in walk.missing[name]:
            importer = found.get(who)
            if importer is None or not importer.shipped or importer.stdlib:
                continue
            if not importer.own_files and (how not in (sites.MODULE, policy.RULE) or importer.speculative or importer.conditional):
                continue
            if who not in importers:
                importers.append(who)
                if line:
                    lines[(name, who)] = line
        if importers:
            report.append((name, sorted(importers)))
    return report, lines
