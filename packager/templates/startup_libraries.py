"""Points the libraries shipped in the folder at the files they load by a
path of their own, before the application runs. Variables that the
environment sets already are left as they are."""
import sys

# Not os: importing it costs more than a whole small application's start,
# and python -S does not import it either. The import system's own path
# helpers and the posix module do what is needed here.
from _frozen_importlib_external import _path_join, _path_split

# variable -> directory, relative to the folder's lib/
ENVIRONMENT = {}  # filled in at packaging time

_here = _path_split(__file__)[0]
if _path_split(_here)[1] == "library.zip":
    _here = _path_split(_here)[0]
for _name, _place in ENVIRONMENT.items():
    _value = _path_join(_here, *_place.split("/"))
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
