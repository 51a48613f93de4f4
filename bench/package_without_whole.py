"""The packager with the whole-package rules turned off (a computed import
or a listing of a package's own directory ships nothing more), so that
bench/realapps.py can tell what those rules cost. Arguments as the packager's."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from packager import cli  # noqa: E402
from packager.analysis import scanning

_scan = scanning.scan_code


def scan_without_whole(co, module, is_package):
    found = _scan(co, module, is_package)
    found.packages = []
    found.own = []
    return found


scanning.scan_code = scan_without_whole
sys.exit(cli.main(sys.argv[1:], prog="package.py"))
