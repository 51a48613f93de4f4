"""What the folder will hold, decided before anything is written, and what
the packager will tell its user about it: two plain values, made by the
analysis and read by the writer and the summary."""

import collections

# Where a compiled module or a verbatim file goes: a path below lib/, or an
# entry of lib/library.zip.
LIB, ARCHIVE = "lib", "archive"
Destination = collections.namedtuple("Destination", "place path")

# The folder's directory of modules, and the archive in it, under the names
# the launcher looks for.
LIB_DIRECTORY = "lib"
ARCHIVE_NAME = "library.zip"
# The module the launcher imports to run the application.
STARTUP = Destination(LIB, "__startup__.pyc")

# Below lib/: what the interpreter reads to start, searched first while it
# starts (the launcher's own start-up entry names it too).
START_UP_DIRECTORY = "start-up"
# Left in every directory the packager makes: only such a directory is ever
# replaced, and such a file in a source tree is never shipped.
MARKER = ".packaged"


class Plan:
    """Everything the directory will hold."""

    def __init__(self):
        self.sources = {}     # Destination of a .pyc -> (code file name, source bytes)
        self.verbatim = {}    # Destination -> bytes shipped as they are (sources)
        self.extensions = {}  # path below lib/ -> file to copy
        self.data = {}        # path below lib/ -> package data file to copy
        self.metadata = {}    # path below lib/ -> distribution metadata file to copy
        self.library = None   # the interpreter's shared library, shipped beside the launcher
        self.modules = 0
        self.in_zip = 0
        self.file_packages = []  # top-level packages kept as files in the archive layout
        self.distributions = []
        self.owners_of = {}   # top-level name below lib/ -> (distribution, its metadata directory)

    def files(self):
        """{path below lib/: file} of everything copied into lib/."""
        found = dict(self.data)
        found.update(self.metadata)
        return found

    def licence_files(self, dist_info):
        """The licence texts a distribution's metadata directory carries
        (LICENSE*, COPYING*, NOTICE*, and licenses/ of newer wheels)."""
        found = []
        prefix = dist_info + "/"
        for key in sorted(self.metadata):
            if not key.startswith(prefix):
                continue
            rest = key[len(prefix):]
            if ("/" in rest and rest.split("/")[0] in ("licenses", "license_files")
                    or rest.rpartition("/")[2].upper().startswith(("LICEN", "COPYING", "NOTICE"))):
                found.append(key)
        return found


class Report:
    """What to tell the user about the plan."""

    def __init__(self):
        self.missing = []        # (missing module, [importers])
        self.missing_lines = {}  # (missing module, importer) -> line of the import
        self.optional = []       # (distribution or module, [importers]) not followed
        self.left_out = []       # (development tool, the shipped modules that reach it)
        self.reasons = {}        # shipped module -> why it is there
        self.warnings = []       # lines to warn with
        self.not_data = []       # files of packages left out as no data (shown with -v)
        self.hooks = []          # import lines of .pth files that the folder does not run
        self.plugins = []        # (distribution, entry point group) shipped as a shipped one's plugins
        self.unresolved = []     # (module, line, what it computes) imports by names no scan can know
