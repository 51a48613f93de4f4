"""The command line: options, the project's configuration, and the one
place where a failure becomes a line on standard error and its status
(TOLD, for every error class of the packager)."""

import argparse
import difflib
import os
import signal
import sys
import traceback

from packager import __version__, cache, config, core, errors, progress, templates
from packager.analysis import rules, trace
from packager.check import CheckFailed
from packager.environment import interpreter, markers, selection, sitedirs
from packager.errors import PackagingError, Stopped, UsageError
from packager.libraries import elf, ldcache, patching
from packager.output import compiler, folder, launcher, single_file

# The exit statuses: a failure the user can act on, a packaged application
# that a --check found running otherwise than under python, a fault of the
# packager's own (sysexits' EX_SOFTWARE), and 128 + the signal that stopped it.
FAILED = 2
CHECK_FAILED = 3
INTERNAL = 70


def failed(form="%s"):
    """An error the user can act on, in its own words (in `form`): status 2."""
    return lambda failure: (FAILED, form % (failure,))


def internal(failure):
    """A fault of the packager's own: status 70, told with its class."""
    return INTERNAL, errors.one_line("%s: %s" % (type(failure).__name__, failure)).rstrip(": ")


# How each failure that ends a run is told: {class: (failure) -> its exit
# status and the error that errors.error tells (None: told already), or,
# for a fault of the packager's own, what its internal error names}. A
# failure is told by its class's entry, else by its nearest base's; every
# error class of the packager has one of its own (test_errors walks the
# package for them). The errors of the modules that do a job (read a file,
# run a tool or a child) carry their whole message, which names what
# failed; the policy's verdicts are PackagingError.
TOLD = {
    PackagingError: failed(),
    UsageError: failed("%s (see --help)"),
    config.ConfigError: failed(),
    selection.SelectionError: failed(),
    interpreter.InterpreterError: failed(),
    sitedirs.SiteError: failed(),
    rules.RulesError: failed(),
    trace.TraceError: failed(),
    elf.ElfError: failed(),
    patching.ToolError: failed(),
    launcher.LauncherError: failed(),
    compiler.CompileError: failed(),
    folder.OutputError: failed(),
    single_file.SingleFileError: failed(),
    # What the system refused: a file that cannot be read, made or moved.
    OSError: failed(),
    CheckFailed: lambda failure: (CHECK_FAILED, None),  # told, check by check
    KeyboardInterrupt: lambda failure: (128 + signal.SIGINT, "interrupted"),
    Stopped: lambda stopped: (128 + stopped.signum, "stopped by %s" % stopped),
    # Each caught in the module that raises it: one that gets here is a fault.
    ldcache.CacheError: internal,
    markers.MarkerError: internal,
    single_file.Unknown: internal,
    templates.TemplateError: internal,  # templates that do not join: the tests' to catch
    Exception: internal,
}


def report(failure, debug=False):
    """Tells `failure` as TOLD says (with its traceback first, for a fault of
    the packager's own under --debug); its exit status. None for what is no
    failure of a run (SystemExit), which the caller raises again."""
    how = next((TOLD[kind] for kind in type(failure).__mro__ if kind in TOLD), None)
    if how is None:
        return None
    status, message = how(failure)
    if how is internal:
        progress.clear()
        if debug:
            traceback.print_exception(type(failure), failure, failure.__traceback__)
        print("%s: internal error: %s (a fault of the packager; --debug shows where)" % (errors.PROG, message),
              file=sys.stderr)
    elif message is not None:
        errors.error(message)
    return status


EPILOG = """\
examples:
  %(prog)s app.py                       package app.py into dist/app
  %(prog)s -m mytool -o dist/mytool -q  package python -m mytool, quietly
  %(prog)s @options.txt                 take arguments from a file, one a line

Settings can also live in the [tool.pylauncher] table of a pyproject.toml in
the current directory or beside the script, with keys named as the long
options; the command line overrides them. Errors are one line and end with
status 2, and leave nothing written; a fault of the packager's own ends with
status 70 (--debug shows its traceback), an interrupt with 128 + the signal.

--check "ARGS" really runs the application twice, packaged and under python,
so it does whatever the application does with those arguments (it may change
the user's files). A check that finds the two differ in exit status or
standard output ends with status 3, the output left in place to look at."""


def seconds(text):
    """--trace-timeout's value: what config.seconds takes, else a usage error."""
    try:
        return config.seconds(text)
    except ValueError as failure:
        raise argparse.ArgumentTypeError("must be %s, not %r" % (failure, text))


class CacheInfo(argparse.Action):
    """--cache-info: where the cache is and what it holds, then the end."""

    def __call__(self, parser, namespace, values, option_string=None):
        print("\n".join(cache.describe()))
        parser.exit()


class ClearCache(argparse.Action):
    """--clear-cache: the cache's files removed, what went told, then the end."""

    def __call__(self, parser, namespace, values, option_string=None):
        removed, size = cache.clear()
        print("removed %d files (%.1f MiB) from %s" % (removed, size / 1024 / 1024, cache.directory()))
        parser.exit()


class Parser(argparse.ArgumentParser):
    """The packager's argument parser: a usage error is a UsageError."""

    def error(self, message):
        """Raises UsageError with `message`, and the options a mistyped one
        is closest to."""
        # One line, where argparse would print its whole usage block, with
        # the options a mistyped one is closest to.
        if message.startswith("unrecognized arguments: "):
            # Compared without their dashes, which every option shares.
            known = {option.lstrip("-"): option for action in self._actions for option in action.option_strings
                     if option.startswith("--")}
            close = [known[match] for word in message.split()[2:] if word.startswith("--")
                     for match in difflib.get_close_matches(word.partition("=")[0].lstrip("-"), known, 1, 0.75)]
            if close:
                message += "; did you mean %s?" % " or ".join(close)
        raise UsageError(message)


def parser(prog):
    """The packager's parser, for the program named `prog`."""
    p = Parser(
        prog=prog, description="Package a Python application into a directory that runs without Python.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter, fromfile_prefix_chars="@")
    entry = p.add_mutually_exclusive_group()
    entry.add_argument("script", nargs="?", help="the application's main script; without a script or -m, "
                       "only what the interpreter needs to start (and --include) is packaged")
    entry.add_argument("-m", dest="module", metavar="MODULE",
                       help="run MODULE (or PACKAGE.__main__) as the application, as python -m does; "
                       "searched in the current directory first; MODULE:FUNCTION calls FUNCTION of MODULE "
                       "and exits with its result, as console scripts do")
    entry.add_argument("--console-script", metavar="NAME",
                       help="run the console script NAME of an installed distribution (e.g. pybabel), as its "
                       "wrapper does")
    p.add_argument("--version", action="version", version="%(prog)s " + __version__)
    p.add_argument("--cache-info", action=CacheInfo, nargs=0,
                   help="show where the packager keeps what it learnt of unchanged files, and how much, then exit")
    p.add_argument("--clear-cache", action=ClearCache, nargs=0,
                   help="remove the packager's cache (only the files it made there), then exit")
    p.add_argument("--python", metavar="PATH",
                   help="package with the interpreter PATH and its environment (a virtual environment's "
                   "bin/python): the packager runs again under it (default: the activated virtual "
                   "environment's python, else the interpreter that runs this command)")
    p.add_argument("--launcher", help="the launcher executable to copy (default: the one installed beside "
                   "the packager, or the build tree's build/packaging/launcher)")
    p.add_argument("-n", "--name", help="the application's name: file name of the launcher "
                   "(default: the script's or module's name)")
    p.add_argument("-o", "--output", help="the directory to make (default: dist/NAME); an existing one is "
                   "replaced only if the packager made it, never an empty or other directory of yours")
    p.add_argument("--include", action="append", metavar="MODULE",
                   help="ship MODULE and what it imports, or a whole package, besides what "
                   "the analysis finds (repeatable)")
    p.add_argument("--exclude", action="append", metavar="MODULE",
                   help="leave out MODULE or package and do not follow its imports (repeatable)")
    p.add_argument("--path", action="append", metavar="DIR",
                   help="search DIR for modules before the interpreter's own path (repeatable)")
    p.add_argument("--layout", choices=["files", "zip"],
                   help="compiled modules as files in lib/ (default; the fastest start) or in lib/library.zip")
    p.add_argument("--onefile", action="store_true", default=None,
                   help="make one executable file, dist/NAME, that holds the whole application and runs "
                        "without writing to disk (Linux)")
    p.add_argument("--compress", action="store_true", default=None,
                   help="with --onefile, compress the file's modules, libraries and data, which each start "
                        "decompresses into memory as it loads them: a smaller file, a slower start and packaging; "
                        "needs the single file's launcher built with Zstandard (Debian's libzstd-dev)")
    p.add_argument("--sources", action="append", nargs="?", const="", metavar="PACKAGE",
                   help="ship the .py sources of PACKAGE's modules beside their compiled files, for tools "
                   "that read sources and for source lines in tracebacks; without PACKAGE, of every module "
                   "(repeatable)")
    p.add_argument("--rules", action="append", metavar="FILE",
                   help="add the rules of FILE (JSON, in the form of the packager's data/rules.json) to the "
                   "rules table of what ships with a module beyond its imports (repeatable)")
    p.add_argument("--trace", action="append", metavar="ARGS",
                   help="run the application once with this interpreter and the arguments ARGS (split as a "
                   "shell does), and ship every module it imports and every file it opens in a shipped "
                   "package (repeatable: one run each)")
    p.add_argument("--trace-timeout", type=seconds, metavar="SECONDS",
                   help="how long each run of --trace or --check may take (default: 600; above 0, at most %d); "
                   "a --trace run that outlasts it stops packaging with an error" % config.MAX_SECONDS)
    p.add_argument("--check", action="append", metavar="ARGS",
                   help="once packaged, run the application with the arguments ARGS (split as for --trace) "
                   "where no Python installation is visible, and under this interpreter, each in a fresh empty "
                   "directory, and compare their exit status and standard output; a difference ends with status "
                   "3 and names what the package misses (repeatable: one pair of runs each; ARGS that begin with "
                   "- as --check=ARGS)")
    p.add_argument("--startup", metavar="FILE",
                   help="use FILE as __startup__ instead of one that runs the application")
    p.add_argument("--include-library", action="append", metavar="NAME",
                   help="ship the shared library NAME (a file name as given to dlopen or ctypes.CDLL, e.g. "
                   "libuuid.so.1, or a path) and what it needs, for libraries loaded by name at run time; also "
                   "one that the system is left to provide, e.g. libstdc++.so.6 (repeatable)")
    p.add_argument("--exclude-library", action="append", metavar="NAME",
                   help="leave the shared library NAME (a file name, or a shell pattern such as 'libicu*') to "
                   "the system, with what only it needs (repeatable)")
    p.add_argument("--no-strip", action="store_true", default=None,
                   help="keep the debug information in the shipped copies of ELF files (the default strips it)")
    p.add_argument("--debug", action="store_true",
                   help="show the traceback of a fault of the packager's own (status 70)")
    talk = p.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true", help="print only errors and warnings")
    talk.add_argument("-v", "--verbose", action="store_true",
                      help="also tell, for every module shipped, why it is there")
    return p


def options_from(argv, prog):
    """The Options of this run; UsageError for a command line that cannot be run."""
    p = parser(prog)
    args = p.parse_args(argv)
    for key, value in vars(args).items():
        # Only an argument file can carry one; no file name can hold it.
        if any("\0" in item for item in (value if isinstance(value, list) else [value]) if isinstance(item, str)):
            what = "the script" if key == "script" else "--" + key.replace("_", "-")
            raise PackagingError("%s's name holds a NUL byte" % what)
    path, data = config.find_pyproject(args.script)
    configured = config.read_table(path, data) if path else {}
    # The command line's -q or -v replaces the table's choice of the two.
    quiet, verbose = configured.pop("quiet", False), configured.pop("verbose", False)
    if args.quiet or args.verbose:
        quiet, verbose = args.quiet, args.verbose
    given = {key: value for key, value in vars(args).items() if key not in ("quiet", "verbose", "debug", "python")}
    options = config.merge(configured, given)
    options.verbosity = errors.QUIET if quiet else errors.VERBOSE if verbose else errors.NORMAL
    options.requires = config.project_requirements(options.script)
    if options.module is not None:
        check_module_argument(options.module)
    if options.compress and not options.onefile:
        p.error("--compress compresses a single file: it needs --onefile")
    if options.name is None:
        if options.script:
            options.name = os.path.splitext(os.path.basename(options.script))[0]
        elif options.module:
            options.name = options.module.split(":")[0].split(".")[0]
        elif options.console_script:
            options.name = options.console_script
        else:
            p.error("--name is needed when there is no script, -m or --console-script")
    separators = [os.sep] + ([os.altsep] if os.altsep else [])
    if (not options.name or any(sep in options.name for sep in separators) or options.name in (".", "..")
            or "\0" in options.name):
        if args.name is None and "name" not in configured:
            p.error("the name made from %s, %r, is not a plain file name; give one with --name"
                    % (options.script or options.module or options.console_script, options.name))
        p.error("--name must be a plain file name")
    if options.output is None:
        options.output = os.path.join("dist", options.name)
    return options


def check_module_argument(value):
    """-m MODULE or MODULE:FUNCTION, each a dotted name of identifiers."""
    module, colon, function = value.partition(":")
    names = [module] + ([function] if colon else [])
    if not all(name and all(part.isidentifier() for part in name.split(".")) for name in names):
        # The analysis's own words for the same mistake.
        raise PackagingError("-m %s: give MODULE or MODULE:FUNCTION" % value)


# SIGHUP is not on every system.
STOPPING = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


def stop(signum, frame):
    """The handler of the signals that stop a run: KeyboardInterrupt for
    SIGINT, Stopped for the others, raised where the run is."""
    # Once: the clean-up that the exception starts is not to be cut short.
    for number in STOPPING:
        signal.signal(number, signal.SIG_IGN)
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Stopped(signum, signal.Signals(signum).name)


def catch_signals():
    """Makes the stopping signals raise (stop) where they were not ignored."""
    for number in STOPPING:
        # A signal ignored when we started (nohup, a background job's SIGINT) stays ignored.
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, stop)


def main(argv=None, prog=None):
    """Runs the packager on `argv` (sys.argv's arguments by default) as
    `prog`; its exit status."""
    prog = prog or (os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "package.py")
    errors.PROG = prog
    arguments = sys.argv[1:] if argv is None else list(argv)
    debug = "--debug" in arguments
    catch_signals()
    try:
        options = options_from(arguments, prog)
        errors.level = options.verbosity
        progress.configure(options.verbosity == errors.QUIET, name=prog)
        core.package(options)
    except BaseException as failure:
        status = report(failure, debug)
        if status is None:
            raise
        return status
    finally:
        progress.done()
    return 0
