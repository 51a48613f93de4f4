"""Adds N generated modules to a packaged application (made from a script
in the archive layout), of which its main script, put in place of the
packaged one, imports ten, in the archive or as files in lib/.

Run with the interpreter the launcher links: the modules are compiled here.
"""

import argparse
import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from packager.output import compiler, folder  # noqa: E402

MODULE = '''\
"""Generated module {i}."""

TABLE = {{"name": "m{i:05d}", "index": {i}, "squares": [n * n for n in range(8)]}}


def describe(value):
    return "%s:%d:%r" % (TABLE["name"], TABLE["index"], value)


class Item:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return describe(self.value)
'''

# The application's main script, run by the folder's own __startup__.
MAIN = "import " + ", ".join("m%05d" % i for i in range(10)) + "\n\nprint(m00009.describe(9))\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("app", help="application directory made by the packager")
    parser.add_argument("--modules", type=int, required=True)
    parser.add_argument("--layout", choices=["zip", "files"], required=True)
    args = parser.parse_args()

    lib = os.path.join(args.app, "lib")
    archive = os.path.join(lib, "library.zip")
    with zipfile.ZipFile(archive) as z:
        entries = {name: z.read(name) for name in z.namelist()}
    sources = {"__main__.pyc": ("growth.py", MAIN.encode())}
    sources.update(("m%05d.pyc" % i, ("m%05d.py" % i, MODULE.format(i=i).encode())) for i in range(args.modules))
    entries.update(compiler.compile_all(sources))

    if args.layout == "zip":
        folder.write_archive(archive, entries)
    else:
        os.remove(archive)
        os.remove(archive + ".index")
        for name, data in entries.items():
            path = os.path.join(lib, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
