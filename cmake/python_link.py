"""What the launcher needs to link the interpreter CMake runs this with
statically. Prints two lines: the static library (libpython3.X.a below
LIBPL, empty when there is none), and the libraries that library needs, as
linker arguments separated by ";"."""
import os
import sysconfig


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


print(static_library())
print(";".join(needed_libraries()))
