"""What the folder will hold, decided before anything is written, and what
the packager will tell its user about it: two plain values, made by the
analysis and read by the writer and the summary."""

from typing import Dict, List, NamedTuple, Optional, Protocol, Tuple

# Where a compiled module or a verbatim file goes: a path below lib/, or an
# entry of lib/library.zip.
LIB, ARCHIVE = "lib", "archive"


class Destination(NamedTuple):
    """Where one file goes: `place` LIB or ARCHIVE, `path` below it."""

    place: str
    path: str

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

    def __init__(self) -> None:
        # Destination of a .pyc -> (code file name, source bytes)
        self.sources: Dict[Destination, Tuple[str, bytes]] = {}
        # Destination -> bytes shipped as they are (sources)
        self.verbatim: Dict[Destination, bytes] = {}
        self.extensions: Dict[str, str] = {}  # path below lib/ -> file to copy
        self.data: Dict[str, str] = {}        # path below lib/ -> package data file to copy
        self.metadata: Dict[str, str] = {}    # path below lib/ -> distribution metadata file to copy
        # the interpreter's shared library, shipped beside the launcher
        self.library: Optional[str] = None
        self.modules = 0
        self.in_zip = 0
        self.file_packages: List[str] = []  # top-level packages kept as files in the archive layout
        self.distributions: List[str] = []  # the metadata directories of the shipped distributions
        # top-level name below lib/ -> (distribution, its metadata directory)
        self.owners_of: Dict[str, Tuple[str, str]] = {}

    def files(self) -> Dict[str, str]:
        """{path below lib/: file} of everything copied into lib/."""
        found = dict(self.data)
        found.update(self.metadata)
        return found

    def licence_files(self, dist_info: str) -> List[str]:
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


class SiteHook(Protocol):
    """An import line of a .pth file (environment.sitedirs makes them)."""

    @property
    def file(self) -> str:
        """The .pth file."""

    @property
    def line(self) -> int:
        """The number of its line."""

    @property
    def text(self) -> str:
        """The line."""


class Report:
    """What to tell the user about the plan."""

    def __init__(self) -> None:
        # (missing module, [importers])
        self.missing: List[Tuple[str, List[str]]] = []
        # (missing module, importer) -> line of the import
        self.missing_lines: Dict[Tuple[str, str], int] = {}
        # (distribution or module, [importers]) not followed
        self.optional: List[Tuple[str, List[str]]] = []
        # (development tool, the shipped modules that reach it, the places of those imports)
        self.left_out: List[Tuple[str, List[str], str]] = []
        self.reasons: Dict[str, str] = {}  # shipped module -> why it is there
        self.warnings: List[str] = []      # lines to warn with
        self.not_data: List[str] = []      # files of packages left out as no data (shown with -v)
        # import lines of .pth files that the folder does not run
        self.hooks: List[SiteHook] = []
        # (distribution, entry point group) shipped as a shipped one's plugins
        self.plugins: List[Tuple[str, str]] = []
        # (module, line, what it computes) imports by names no scan can know
        self.unresolved: List[Tuple[str, int, str]] = []
