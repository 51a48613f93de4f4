"""What the packager tells its user at the end: what it shipped, how big the
directory is, and with --verbose why each module is there."""

import os

from packager import errors


def size_of(path):
    if os.path.isfile(path):
        return os.path.getsize(path), 1
    total = files = 0
    for directory, _, names in os.walk(path):
        for name in names:
            total += os.path.getsize(os.path.join(directory, name))
            files += 1
    return total, files


def human(size):
    return "%.1f MiB (%d bytes)" % (size / 1048576.0, size)


def lines(name, shown_output, output, plan, verbose=False):
    out = ["Packaged %s into %s" % (name, shown_output)]
    zip_size, _ = size_of(os.path.join(output, "lib", "library.zip"))
    if plan.in_zip:
        out.append("  modules:           %d, %d of them in lib/library.zip, %s"
                   % (plan.modules, plan.in_zip, human(zip_size)))
    else:
        out.append("  modules:           %d, compiled files in lib/" % plan.modules)
    if plan.file_packages:
        out.append("  packages as files: %s (in lib/: extension modules or data files)"
                   % ", ".join(plan.file_packages))
    out.append("  extension modules: %d" % len(plan.extensions))
    if plan.data:
        out.append("  data files:        %d" % len(plan.data))
    if getattr(plan, "distributions", None):
        out.append("  distributions:     %d (their metadata, for importlib.metadata)" % len(plan.distributions))
    if plan.library:
        out.append("  interpreter:       %s, %s"
                   % (os.path.basename(plan.library), human(size_of(plan.library)[0])))
    else:
        out.append("  interpreter:       linked into the launcher")
    total, files = size_of(output)
    out.append("  directory:         %s in %d files" % (human(total), files))
    for tool, reached_from in plan.left_out:
        out.append("  not followed:      %s, reached only from inside functions of %s (--include ships it)"
                   % (tool, ", ".join(reached_from)))
    if verbose:
        out.append("  why each module is shipped:")
        for module, reason in sorted(plan.reasons.items()):
            out.append("    %s: %s" % (module, reason))
    return out


def show(name, shown_output, output, plan):
    if errors.level >= errors.NORMAL:
        print("\n".join(lines(name, shown_output, output, plan, errors.level >= errors.VERBOSE)))
