"""Packages a Python application into a directory that runs without Python.

The directory holds the launcher under the application's name, the
interpreter's shared library beside it, and lib/ with the compiled modules
the interpreter needs to start, the application and what it imports, and
__startup__, which runs the application as __main__, together with the
extension modules those imports need and the data files of its packages.
"""

import os

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "VERSION")) as _f:
    __version__ = _f.read().strip()
