"""Points the libraries shipped in the folder at the files they load by a
path of their own, before the application runs. Variables that the
environment sets already are left as they are."""
import os

# variable -> directory, relative to the folder's lib/
ENVIRONMENT = {}  # filled in at packaging time

_here = os.path.dirname(os.path.abspath(__file__))
if os.path.basename(_here) == "library.zip":
    _here = os.path.dirname(_here)
for _name, _place in ENVIRONMENT.items():
    os.environ.setdefault(_name, os.path.join(_here, *_place.split("/")))
