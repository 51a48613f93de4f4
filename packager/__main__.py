import os
import sys

from packager import command

sys.exit(command.main(sys.argv[1:], os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "python -m packager"))
