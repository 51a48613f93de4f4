"""Assemble an application directory for the launcher.

Run it with the interpreter the launcher was linked against: compiled files
carry that interpreter's version, and the modules come from its standard
library.

    python tools/package.py --launcher build/launcher --name report \
        --output dist/report examples/report/report.py

The directory holds the launcher under the application's name and
lib/library.zip with the compiled modules the interpreter needs to start, the
modules the application imports, the application and its __startup__.
Extension modules go into lib/ beside the archive.
"""

import argparse
import importlib.machinery
import importlib.util
import marshal
import modulefinder
import os
import shutil
import subprocess
import sys
import zipfile

# Archive entries carry this date, so that equal input gives equal bytes.
FIXED_DATE = (1980, 1, 1, 0, 0, 0)

STARTUP_TEMPLATE = '''\
"""Runs {module!r} as the program's main module."""
import sys


def run():
    loader = __loader__
    code = loader.get_code({module!r})
    main = sys.modules["__main__"]
    main.__dict__.update(
        __file__=loader.get_filename({module!r}) if hasattr(loader, "get_filename") else None,
        __loader__=loader, __spec__=None, __package__=None, __cached__=None)
    exec(code, main.__dict__)
'''


def startup_modules():
    """Names of the source modules this interpreter imports before any code of ours runs."""
    probe = (
        "import sys\n"
        "for name, module in sorted(sys.modules.items()):\n"
        "    origin = getattr(getattr(module, '__spec__', None), 'origin', None)\n"
        "    if origin not in (None, 'built-in', 'frozen'):\n"
        "        print(name)\n"
    )
    out = subprocess.run([sys.executable, "-I", "-S", "-c", probe], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    return out.split()


def package_modules(name):
    """The package `name` and every module below it."""
    spec = importlib.util.find_spec(name)
    names = [name]
    for directory in spec.submodule_search_locations or []:
        for entry in sorted(os.listdir(directory)):
            stem, ext = os.path.splitext(entry)
            if entry == "__pycache__" or stem == "__init__":
                continue
            if ext == ".py" or os.path.isfile(os.path.join(directory, entry, "__init__.py")):
                names.append(name + "." + stem)
    return names


class Collection:
    """What goes into the directory: source modules for the archive and
    extension modules for lib/."""

    def __init__(self):
        self.sources = {}     # module name -> (source path, is package)
        self.extensions = {}  # module name -> file path

    def add_finder(self, finder):
        for name, module in finder.modules.items():
            path = module.__file__
            if path is None:
                continue  # built into the interpreter
            if path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
                self.extensions[name] = path
            elif path.endswith(".py"):
                self.sources[name] = (path, module.__path__ is not None)

    def add_modules(self, names, path):
        finder = modulefinder.ModuleFinder(path)
        for name in names:
            finder.import_hook(name)
        self.add_finder(finder)
        return finder


def archive_name(module, is_package):
    parts = module.split(".")
    if is_package:
        parts.append("__init__")
    return "/".join(parts) + ".pyc"


def compiled(source_path, archive_path):
    """An unchecked hash-based pyc: no time stamp, and the code's file name is
    its place in the archive rather than a path of this machine."""
    with open(source_path, "rb") as f:
        source = f.read()
    code = compile(source, archive_path[:-1], "exec", dont_inherit=True)
    flags = 0b01  # hash-based, not checked against a source
    return (importlib.util.MAGIC_NUMBER + flags.to_bytes(4, "little")
            + importlib.util.source_hash(source) + marshal.dumps(code))


def write_archive(path, entries):
    # Stored, not deflated: the interpreter reads its own start-up modules from
    # here before any decompressor can be imported, and reading is cheaper.
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, FIXED_DATE)
            info.external_attr = 0o644 << 16
            archive.writestr(info, entries[name])


def assemble(args):
    collection = Collection()
    collection.add_modules(startup_modules() + package_modules("encodings"), sys.path)
    if args.include:
        collection.add_modules(args.include, sys.path)
    missing = []
    app_entries = {}
    if args.script:
        script_dir = os.path.dirname(os.path.abspath(args.script))
        module = os.path.splitext(os.path.basename(args.script))[0]
        finder = modulefinder.ModuleFinder([script_dir] + sys.path)
        finder.run_script(args.script)
        collection.add_finder(finder)
        del collection.sources["__main__"]
        collection.sources[module] = (args.script, False)
        missing = sorted(finder.any_missing_maybe()[0])
        app_entries["__startup__.py"] = STARTUP_TEMPLATE.format(module=module)
    if args.startup:
        app_entries["__startup__.py"] = open(args.startup).read()

    entries = {}
    for module, (path, is_package) in collection.sources.items():
        name = archive_name(module, is_package)
        entries[name] = compiled(path, name)
    for name, text in app_entries.items():
        source_path = os.path.join(args.output, "lib", name)
        os.makedirs(os.path.dirname(source_path), exist_ok=True)
        with open(source_path, "w") as f:
            f.write(text)
        entries[name + "c"] = compiled(source_path, name + "c")
        os.remove(source_path)

    lib = os.path.join(args.output, "lib")
    os.makedirs(lib, exist_ok=True)
    write_archive(os.path.join(lib, "library.zip"), entries)
    for module, path in sorted(collection.extensions.items()):
        shutil.copy2(path, os.path.join(lib, os.path.basename(path)))
    shutil.copy2(args.launcher, os.path.join(args.output, args.name))
    return missing


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("script", nargs="?", help="the application's main script; "
                        "without one, only what the interpreter needs to start is packaged")
    parser.add_argument("--launcher", required=True, help="the launcher executable")
    parser.add_argument("--name", required=True, help="file name of the launcher in the directory")
    parser.add_argument("--output", required=True, help="the application directory to make")
    parser.add_argument("--include", action="append", default=[], metavar="MODULE",
                        help="a module to ship besides those found (repeatable)")
    parser.add_argument("--startup", metavar="FILE",
                        help="use FILE as __startup__ instead of running the script")
    args = parser.parse_args(argv)
    os.makedirs(args.output, exist_ok=True)
    missing = assemble(args)
    for name in missing:
        print("warning: module not found: " + name, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
