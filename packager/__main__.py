import sys

from packager.cli import main

sys.exit(main(prog="python -m packager"))
