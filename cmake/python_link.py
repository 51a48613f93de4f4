"""How the interpreter CMake runs this with links libpython, for the
launcher to link it the same way. Prints three lines: "static" when the
interpreter's own executable has no DT_NEEDED entry for a libpython (it
carries the interpreter itself), else "shared"; the static library
(libpython3.X.a below LIBPL, empty when there is none); and the libraries
that library needs, as linker arguments separated by ";".

The first argument is the source tree, whose packager reads ELF files."""
import os
import sys
import sysconfig

sys.path.insert(0, sys.argv[1])
from packager.libraries import elf  # noqa: E402


def linked_statically():
    try:
        info = elf.read_dynamic(os.path.realpath(sys.executable))
    except (OSError, elf.ElfError):
        return False
    return info is not None and not any(name.startswith("libpython") for name in info.needed)


def static_library():
    name = sysconfig.get_config_var("LIBRARY") or ""
    for directory in (sysconfig.get_config_var("LIBPL"), sysconfig.get_config_var("LIBDIR")):
        if name.endswith(".a") and directory and os.path.isfile(os.path.join(directory, name)):
            return os.path.join(directory, name)
    return ""


def needed_libraries():
    """The -l and -L arguments of LIBS, SYSLIBS and MODLIBS (the modules
    built into the library), each once, in their first order."""
    found = []
    for variable in ("MODLIBS", "LIBS", "SYSLIBS"):
        for word in (sysconfig.get_config_var(variable) or "").split():
            if word.startswith(("-l", "-L", "-pthread")) and word not in found:
                found.append(word)
    return found


print("static" if linked_statically() else "shared")
print(static_library())
print(";".join(needed_libraries()))
