"""What the packager tells its user at the end: what it shipped, how big the
directory is, and with --verbose why each module is there."""

import os
import re
from typing import Optional

from packager import errors
from packager.libraries import collection
from packager.plan import ARCHIVE_NAME, LIB_DIRECTORY, Plan, Report


def size_of(path):
    """(bytes, files) of the file or the directory at `path`."""
    if os.path.isfile(path):
        return os.path.getsize(path), 1
    total = files = 0
    for directory, _, names in os.walk(path):
        for name in names:
            total += os.path.getsize(os.path.join(directory, name))
            files += 1
    return total, files


def human(size):
    """A size in MiB, with its bytes."""
    return "%.1f MiB (%d bytes)" % (size / 1048576.0, size)


def lines(name, shown_output, output, plan, findings, bundle=None, verbose=False):
    """The summary's lines for the program `name` packaged at `output` (shown as
    `shown_output`); with `verbose`, why each module ships too."""
    out = ["Packaged %s into %s" % (name, shown_output)]
    single = os.path.isfile(output)
    zip_size, _ = size_of(os.path.join(output, LIB_DIRECTORY, ARCHIVE_NAME))
    if single:
        out.append("  modules:           %d, in the file's archive" % plan.modules)
    elif plan.in_zip:
        out.append("  modules:           %d, %d of them in lib/library.zip, %s; the other %d compiled files "
                   "in lib/ (the start-up modules, and packages with extension modules or data files)"
                   % (plan.modules, plan.in_zip, human(zip_size), plan.modules - plan.in_zip))
        if plan.file_packages:
            out.append("  packages as files: %s (in lib/: extension modules or data files)"
                       % ", ".join(plan.file_packages))
    else:
        out.append("  modules:           %d, compiled files in lib/" % plan.modules)
    out.append("  extension modules: %d" % len(plan.extensions))
    if plan.data:
        out.append("  data files:        %d" % len(plan.data))
    if plan.distributions:
        out.append("  distributions:     %d, with %d metadata files (for importlib.metadata)"
                   % (len(plan.distributions), len(plan.metadata)))
    if plan.library:
        # The copy's size: it may be stripped.
        copy = os.path.join(output, os.path.basename(plan.library))
        size = size_of(copy if os.path.exists(copy) else plan.library)[0]
        out.append("  interpreter:       %s, %s" % (os.path.basename(plan.library), human(size)))
    else:
        out.append("  interpreter:       linked into the launcher")
    if bundle is not None:
        out += library_lines(bundle, verbose, single)
        out += wheel_licence_lines(plan, bundle)
    total, files = size_of(output)
    if single:
        writes = bundle is not None and bundle.environment
        unpacked = getattr(plan, "unpacked", ())
        when = "it is" if len(unpacked) == 1 else "they are"
        if unpacked and writes:
            what = ("writes its libraries' data when they are loaded, and the files of %s when %s imported, to a "
                    "private temporary directory" % (", ".join(unpacked), when))
        elif unpacked:
            what = "writes the files of %s to a private temporary directory when %s imported" % (
                ", ".join(unpacked), when)
        else:
            what = "writes only its libraries' data, when they are loaded" if writes else "runs without writing to disk"
        out.append("  single file:       %s, %s" % (human(total), what))
    else:
        out.append("  directory:         %s in %d files" % (human(total), files))
    for tool, reached_from, places in findings.left_out:
        out.append("  not followed:      %s, reached only from %s of %s (--include ships it)"
                   % (tool, places, few(reached_from, verbose)))
    shown = findings.unresolved if verbose else findings.unresolved[:5]
    for path, line, call in shown:
        out.append("  computed import:   %s line %d: %s of a name known only as it runs (--include MODULE, or "
                   "--trace \"ARGS\" with a run that imports it, ships what it imports)" % (path, line, call))
    if len(findings.unresolved) > len(shown):
        out.append("  computed import:   %d more (-v lists them)" % (len(findings.unresolved) - len(shown)))
    for what, group in findings.plugins:
        out.append("  plugin:            %s, registered in the entry point group %s" % (what, group))
    for what, importers in findings.optional:
        out.append("  optional:          %s, imported only where it may be absent by %s (--include ships it)"
                   % (what, few(importers, verbose)))
    if verbose:
        if findings.hooks:
            out.append("  site hooks:        %d import lines of .pth files, which python runs at start and the "
                       "folder does not:" % len(findings.hooks))
        for hook in findings.hooks:
            out.append("    %s line %d: %s" % (hook.file, hook.line, hook.text[:100]))
        out.append("  why each module is shipped:")
        for module, reason in sorted(findings.reasons.items()):
            out.append("    %s: %s" % (module, reason))
        if findings.not_data:
            out.append("  left out of packages' data:")
            for path in sorted(findings.not_data):
                out.append("    %s" % path)
    return out


def few(names, verbose, shown=3):
    """The names, or the first few and how many more, unless verbose."""
    if verbose or len(names) <= shown + 1:
        return ", ".join(names)
    return "%s and %d more (-v lists them)" % (", ".join(names[:shown]), len(names) - shown)


def floor_text(bundle):
    """The oldest system the folder runs on, per family of what it leaves to
    the system: "glibc 2.34 or later; libstdc++ with GLIBCXX_3.4.30, ..."."""
    parts = []
    for family in collection.POLICY["system"]:
        found = [(prefix, bundle.floors[(family["family"], prefix)][0]) for prefix in family["version_prefixes"]
                 if (family["family"], prefix) in bundle.floors]
        if not found:
            continue
        if family.get("version_is_release") and len(found) == 1:
            parts.append("%s %s or later" % (family["family"], found[0][1]))
        else:
            parts.append("%s with %s" % (family["family"], ", ".join(prefix + number for prefix, number in found)))
    return "; ".join(parts)


def wheel_licence_lines(plan, bundle):
    """Which licence texts cover the libraries that wheels bring along
    (numpy.libs/, pillow.libs/): the wheel's own, in its .dist-info, which
    ships with it. A text named after a library is that library's; the
    others are the wheel's for all of them."""
    groups = {}
    for name, place in sorted(bundle.in_place.items()):
        below = place[len("lib/"):] if place.startswith("lib/") else place
        owner = plan.owners_of.get(below.split("/")[0]) if "/" in below else None
        if owner is not None:
            groups.setdefault(owner, []).append(name)
    out = []
    for (dist, dist_info), names in sorted(groups.items()):
        texts = plan.licence_files(dist_info)
        if not texts:
            out.append("  no licence found:  %s (%s's wheel carries no licence file)" % (", ".join(names), dist))
            continue
        own = {}
        for name in names:
            stem = re.sub(r"(-[0-9a-f]{8})?\.so.*$", "", name)[3:] if name.startswith("lib") else name
            # (A name of one or two letters, libz's, would be found in any text's.)
            mine = [text for text in texts if len(stem) > 2 and stem.lower() in text.rpartition("/")[2].lower()]
            if mine:
                own[name] = mine
        shared = [text for text in texts if not any(text in mine for mine in own.values())]
        # The texts of the wheel's parts (numpy's, one per bundled source)
        # are counted, not listed.
        top = [text for text in shared if text.count("/") <= 2]
        deeper = len(shared) - len(top)
        parts = []
        rest = len(names) - len(own)
        if rest:
            listed = ", ".join("lib/" + t for t in top) + (" and %d more below lib/%s/" % (deeper, dist_info)
                                                           if deeper else "")
            parts.append("%s (the wheel's, for %s)" % (listed or "those below",
                                                      "all of them" if not own else "the other %d" % rest))
        parts += ["%s: %s" % (name, ", ".join("lib/" + text for text in own[name])) for name in sorted(own)]
        out.append("  wheel libraries:   %d of %s's, under its licence files: %s" % (len(names), dist, "; ".join(parts)))
    return out


def library_lines(bundle, verbose, single=False):

    """The summary's lines of the shared libraries that `bundle` ships or leaves to the
    system (`single`: inside a single file)."""
    def at(place):
        # A single file holds lib/'s contents at the top of its archive.
        if single and place.startswith("lib/"):
            return place[len("lib/"):] + "/ in the file's archive"
        return place + "/"

    out = []
    names = sorted(bundle.libraries)
    if names:
        out.append("  shared libraries:  %d in %s, %s: %s"
                   % (len(names), at(collection.DIRECTORY), human(bundle.size), ", ".join(names)))
    else:
        out.append("  shared libraries:  none to ship")
    floors = floor_text(bundle)
    if floors:
        out.append("  runs on:           %s" % floors)
    for place in sorted(bundle.companion_reasons):
        out.append("  loaded by path:    %s (%s)" % (at(place), ", ".join(
            sorted(os.path.basename(shown) for shown, _ in bundle.companions if shown.startswith(place + "/")))))
    for shown, _ in sorted(bundle.data):
        out.append("  library data:      %s (%s)" % (at(shown), bundle.data_reasons[shown].rpartition(" (")[2][:-1]))
    if bundle.licenses:
        out.append("  licences:          %s: %s" % (at(collection.LICENSES), ", ".join(sorted(bundle.licenses))))
    if bundle.no_license:
        out.append("  no licence found:  %s" % ", ".join(bundle.no_license))
    if bundle.excluded:
        out.append("  left out:          %s (--exclude-library)" % ", ".join(sorted(bundle.excluded)))
    if bundle.stripped:
        out.append("  ELF copies:        stripped of debug information (--no-strip keeps it)")
    if verbose:
        out.append("  why each shared library is shipped:")
        for name in names:
            library = bundle.libraries[name]
            why = [library.reason] if library.reason else []
            if library.needed_by:
                why.append("needed by " + ", ".join(library.needed_by))
            out.append("    %s: %s (from %s)" % (name, "; ".join(why), library.source))
        for place, why in sorted(bundle.companion_reasons.items()) + sorted(bundle.data_reasons.items()):
            out.append("    %s/: %s" % (place[len(collection.DIRECTORY) + 1:], why))
        if bundle.system:
            out.append("  left to the system: %s" % ", ".join(sorted(bundle.system)))
        if bundle.floors:
            out.append("  highest symbol versions asked of the system:")
        for (family, prefix), (number, who) in sorted(bundle.floors.items()):
            out.append("    %s%s: by %s" % (prefix, number, ", ".join(who)))
    return out


def show(name: str, shown_output: str, output: str, plan: Plan, findings: Report,
         bundle: Optional[collection.Bundle] = None) -> None:
    """Prints the summary of the folder or single file at `output` (shown
    as `shown_output`) made for the program `name` (with -q, nothing)."""
    if errors.level >= errors.NORMAL:
        print("\n".join(lines(name, shown_output, output, plan, findings, bundle, errors.level >= errors.VERBOSE)))
