"""python -m pylauncher: the same as the pylauncher-package command."""

import sys

from pylauncher import main

sys.exit(main(prog="python -m pylauncher"))
