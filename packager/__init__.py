"""Packages a Python application into a directory that runs without Python.

The directory holds the launcher under the application's name, the
interpreter's shared library beside it, and lib/ with the compiled modules
the interpreter needs to start, the application and what it imports, and
__startup__, which runs the application as __main__, together with the
extension modules those imports need and the data files of its packages.
"""

import os

# The packager's own directory, and its data files (each names the reason
# for each of its entries).
HOME = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HOME, "data")

# The modules every stage may use: each imports only the others of them.
# The stages are subpackages, in the pipeline's order (environment, analysis,
# libraries, output), each declaring in MAY_IMPORT what it may import; cli,
# command, config, core, check and summary sit above them all.
BASE = ("packager", "packager.errors", "packager.progress", "packager.plan", "packager.cache")

with open(os.path.join(HOME, "VERSION")) as _f:
    __version__ = _f.read().strip()
