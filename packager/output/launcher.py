"""The launcher to ship: where it is found when none is named, whether it
was built for this interpreter, and the run path its copy gets, so that a
folder never depends on a directory of the machine that made it."""

import os
import re
import sys
import sysconfig
from typing import Optional, Tuple

from packager import HOME, __version__
from packager.errors import warn
from packager.libraries import collection, elf
from packager.output import single_file

# The note the build puts into every launcher of this project (launcher/main.cpp).
NOTE_OWNER, NOTE_TYPE, NOTE_PYTHON, NOTE_LAYOUT = "pylauncher", 1, 2, 3
# A single file's launcher that decompresses entries names the codec.
NOTE_CODEC = 4
# The layout a launcher without a layout note runs, and the one a single
# file's launcher names in its note.
FOLDER, SINGLE_FILE = "folder", "onefile"

EXE = "launcher.exe" if os.name == "nt" else "launcher"
SINGLE_FILE_EXE = "launcher-onefile"


class LauncherError(Exception):
    """The launcher cannot be shipped (not there, not one of this project's,
    built for another version or layout), none is found, or it cannot read
    what was asked of it (--compress, without its helper); the message
    names it, or every place and name searched."""


def places(home=None):
    """Where a launcher is looked for when none is named: beside the
    packager (`home`, by default this one's; cmake --install puts one there
    per Python version, pip the ones of its environment's), then the
    checkout's default build tree, where the install-form launcher is."""
    home = home or os.path.dirname(HOME)
    return [home, os.path.join(home, "build", "packaging")]


def default_launcher(layout: str = FOLDER) -> str:
    """The launcher for this interpreter's version among places(): one named
    for the version, else a plain one built for it."""
    exe, target = (SINGLE_FILE_EXE, "launcher_onefile") if layout == SINGLE_FILE else (EXE, "launcher_packaged")
    try:
        return find_launcher(sys.version_info[:2], places(), exe)
    except LauncherError as failure:
        raise LauncherError("no --launcher given, and %s; %s, or name one with --launcher"
                            % (failure, build_hint(target)))


def build_hint(target):
    """How to get a launcher for this interpreter: in a checkout, a build
    tree of its own configured for this very interpreter (build/ may be
    configured for another); installed, the toolkit installed for it."""
    home = os.path.dirname(HOME)
    version = "%d.%d" % sys.version_info[:2]
    if os.path.isfile(os.path.join(home, "CMakeLists.txt")):
        tree = os.path.join("build", "python-" + version)
        return ("build one for this Python with 'cmake -S %s -B %s -DPython3_EXECUTABLE=%s && cmake --build %s "
                "--target %s'" % (home, os.path.join(home, tree), sys.executable, os.path.join(home, tree), target))
    return "install the toolkit for this Python ('%s -m pip install' of the toolkit's checkout)" % sys.executable


def is_origin(entry):
    """Whether the run-path `entry` is relative to $ORIGIN."""
    return entry.startswith(("$ORIGIN", "${ORIGIN}"))


def check(path: str, layout: str = FOLDER) -> Tuple[Optional[elf.Dynamic], Optional[str]]:
    """The launcher's dynamic section (None for a launcher of another format,
    on a system that is not Linux) and the interpreter library it loads (None
    where it links none of its own), for a launcher of `layout`.
    LauncherError for what cannot be shipped; ElfError (libraries.elf) for a
    launcher that is damaged."""
    if not os.path.isfile(path):
        raise LauncherError("no such launcher: %s" % path)
    if single_file.is_single_file(path):
        raise LauncherError("%s is an application the packager made, not a launcher; give the launcher it was "
                            "made with (build/packaging/launcher-onefile)" % path)
    info = elf.read_dynamic(path)
    if info is None:
        if sys.platform.startswith("linux"):
            raise LauncherError("%s is not an executable of this system" % path)
        return None, None
    version = launcher_version(info)
    if version is None:
        raise LauncherError("%s is not a launcher of this project (it carries no %s note); build one with "
                            "'cmake --build build --target launcher_packaged'" % (path, NOTE_OWNER))
    if version != __version__:
        raise LauncherError("%s is the launcher of %s %s, and this packager is %s: package with the launcher "
                            "of the same build" % (path, NOTE_OWNER, version, __version__))
    runs = note_text(info, NOTE_LAYOUT) or FOLDER
    if runs != layout:
        raise LauncherError("%s is the launcher of a %s, not of a %s: %s" % (
            path, "single file" if runs == SINGLE_FILE else runs, "single file" if layout == SINGLE_FILE else layout,
            "package without --onefile, or give the single file's launcher (build/packaging/launcher-onefile)"
            if layout == FOLDER else "give the single file's launcher (build/packaging/launcher-onefile)"))
    wanted = sysconfig.get_config_var("INSTSONAME") or sysconfig.get_config_var("LDLIBRARY") or ""
    linked = [name for name in info.needed if name.startswith("libpython")]
    here = "%d.%d" % sys.version_info[:2]
    embeds = note_text(info, NOTE_PYTHON)
    if embeds is not None and embeds != here:
        raise LauncherError("%s is a launcher for Python %s, and this is Python %s: run the packager with the "
                            "interpreter the launcher was built for, or give the launcher built for this one"
                            % (path, embeds, here))
    if layout == SINGLE_FILE:
        if linked:
            raise LauncherError("%s loads %s; a single file's launcher carries the interpreter itself"
                                % (path, linked[0]))
        # Loaded before any of the file's own code runs: only what every
        # system has can be found then.
        beyond = [name for name in info.needed if collection.system_entry(name) is None]
        if beyond:
            raise LauncherError("%s needs %s, which only the system could give it before it starts; build it "
                                "where the static librar%s installed" % (path, ", ".join(beyond),
                                                                         "y is" if len(beyond) == 1 else "ies are"))
    if not linked:
        if embeds is not None:
            return info, None  # it carries the interpreter itself: the folder ships none
        # It would run whatever interpreter the system's loader found, or none.
        raise LauncherError("%s links no interpreter library; the launcher must link %s, the one it runs"
                            % (path, wanted or "libpython"))
    if wanted not in linked:
        raise LauncherError("the launcher links %s, but this is Python %d.%d (%s): run the packager "
                            "with the interpreter the launcher was built for"
                            % (linked[0], sys.version_info[0], sys.version_info[1],
                               wanted or "no shared library"))
    for directory in (sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LIBPL")):
        if directory and os.path.isfile(os.path.join(directory, wanted)):
            return info, os.path.join(directory, wanted)
    raise LauncherError("cannot find %s, the shared library of this interpreter" % wanted)


def note_text(info, kind_wanted):
    """The text of the launcher's note of that type, or None where it carries none."""
    for owner, kind, text in info.notes:
        if owner == NOTE_OWNER and kind == kind_wanted:
            return text.rstrip(b"\0").decode("utf-8", "replace")
    return None


def launcher_version(info):
    """The version in the launcher's note, or None where it carries none."""
    return note_text(info, NOTE_TYPE)


def fixed_run_path(info: Optional[elf.Dynamic]) -> Optional[str]:
    """The run path the launcher's copy must carry instead of its own, or None
    when its own names only places inside the folder. Warns about what is
    dropped, since the build tree's launcher is a common slip."""
    if info is None:
        return None
    entries = info.search_path()
    keep = [entry for entry in entries if entry and is_origin(entry)]
    if keep == entries and keep:
        return None
    for entry in entries:
        if not entry:
            warn("the launcher's RUNPATH has an empty entry, which means the current directory; "
                 "the copy's leaves it out")
        elif not is_origin(entry):
            warn("the launcher's RUNPATH names %s, a directory of this machine; the copy's leaves it out "
                 "(the installed launcher, cmake --install, has none)" % entry)
    return ":".join(keep or ["$ORIGIN"])


def launcher_names(version, exe=EXE):
    """The names, relative to a place, under which the launcher for version
    (major, minor) may be installed, most specific first."""
    tag = "%d.%d" % tuple(version)
    return ["%s-%s" % (exe, tag), os.path.join(tag, exe)]


def linked_version(path):
    """(major, minor) of the Python the launcher at path is for: the one its
    note names (a launcher that carries the interpreter itself links none),
    else the libpython it links; None where it tells neither (or cannot be
    read)."""
    try:
        info = elf.read_dynamic(path)
    except (elf.ElfError, OSError):
        return None
    noted = note_text(info, NOTE_PYTHON) if info else None
    if noted and re.match(r"^\d+\.\d+$", noted):
        return tuple(int(part) for part in noted.split("."))
    for name in (info.needed if info else ()):
        match = re.match(r"libpython(\d+)\.(\d+)", name)
        if match:
            return int(match.group(1)), int(match.group(2))
    return None


def find_launcher(version, places, exe=EXE):
    """The launcher for Python `version` among `places` (directories, in
    order): `launcher-3.X` or `3.X/launcher`, else a plain `launcher` that
    is built for that version (its note, or the libpython it links).
    LauncherError naming every place and name searched when none does."""
    tag = "%d.%d" % tuple(version)
    for place in places:
        for name in launcher_names(version, exe):
            path = os.path.join(place, name)
            if os.path.isfile(path):
                return path
        plain = os.path.join(place, exe)
        if os.path.isfile(plain) and linked_version(plain) == tuple(version):
            return plain
    raise LauncherError("no launcher for Python %s: looked for %s, and for a %s built for Python %s, in %s"
                        % (tag, " and ".join(launcher_names(version, exe)), exe, tag,
                           ", ".join(places) if places else "no place"))


def compressor_for(launcher_path: str, info: Optional[elf.Dynamic]) -> single_file.Compressor:
    """The Compressor for a file made with the launcher at `launcher_path`
    (its dynamic section `info`), which must decompress what it makes.
    LauncherError where the launcher or its helper cannot."""
    if info is None or note_text(info, NOTE_CODEC) != single_file.CODEC:
        raise LauncherError("%s cannot read a compressed single file (it was built without Zstandard); build it "
                            "where zstd's static library is installed (Debian's libzstd-dev), or package without "
                            "--compress" % launcher_path)
    helper = os.path.join(os.path.dirname(launcher_path), single_file.COMPRESS_HELPER)
    if not os.path.isfile(helper) or not os.access(helper, os.X_OK):
        raise LauncherError("--compress needs %s, which is built and installed beside the single file's launcher"
                            % helper)
    return single_file.Compressor(helper)
