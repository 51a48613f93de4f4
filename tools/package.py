"""Packages a Python application into a directory that runs without Python:
the command-line entry of the packager package beside this directory."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from packager import command  # noqa: E402

if __name__ == "__main__":
    # As the installed command: --python, or an activated environment, names
    # the interpreter to package with.
    sys.exit(command.main(sys.argv[1:], os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                          os.path.basename(sys.argv[0])))
