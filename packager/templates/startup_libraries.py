# Points the libraries shipped in the folder at the files they load by a
# path of their own, before the application runs. Variables that the
# environment sets already are left as they are.
import sys

if __package__:
    from .internals import path_sep
else:  # run from its own file: the other templates are beside it
    from internals import path_sep

# Not os: importing it costs more than a whole small application's start,
# and python -S does not import it either; nor the import system's path
# helpers, which cost more than the rest of this. The posix module does what
# is needed here.

# variable -> directory, relative to the folder's lib/
ENVIRONMENT = {}  # filled in at packaging time

# This module's file is in lib/, or in lib/library.zip: the import system
# names it with its own separator.
_here = __file__.rpartition(path_sep)[0]
if _here.endswith(path_sep + "library.zip"):
    _here = _here.rpartition(path_sep)[0]
for _name, _place in ENVIRONMENT.items():
    _value = _here + path_sep + _place.replace("/", path_sep)
    if "os" in sys.modules:
        sys.modules["os"].environ.setdefault(_name, _value)
        continue
    import posix
    _key = _name.encode(sys.getfilesystemencoding(), "surrogateescape")
    if _key not in posix.environ:
        # os.environ, made from posix.environ when os is first imported,
        # then holds it too.
        posix.environ[_key] = _value.encode(sys.getfilesystemencoding(), "surrogateescape")
        posix.putenv(_key, posix.environ[_key])
