"""Packages a Python application into a directory that runs without Python:
the command-line entry of the packager package beside this directory."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from packager.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
