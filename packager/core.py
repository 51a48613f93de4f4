"""The packaging run, from Options to a written directory: the Options
become one Request, the launcher is checked, the application analysed and
compiled, the shared libraries it needs found, and the directory written
only once all of that has succeeded. Each stage is handed only the values
of the Request that it needs."""

import dataclasses
import os
import sys
from typing import Callable, Optional, Tuple

from packager import analysis, check, errors, progress, summary, templates
from packager.analysis import entry_check, trace
from packager.analysis.entry import Entry
from packager.config import Options
from packager.errors import PackagingError, warn
from packager.libraries import collection, elf, patching
from packager.output import compiler, folder, launcher, single_file
from packager.plan import Destination, LIB, STARTUP


@dataclasses.dataclass(frozen=True)
class Request:
    """What one packaging run is asked to make, settled once from the
    Options: the entry as one value, the lists as tuples, the defaults
    applied (the runs' time-out) and the choices named as the stages take
    them (`zipped`, `strip`)."""

    entry: Entry                 # what runs: the script, -m MODULE[:FUNCTION], or the console script
    name: str                    # the program's name
    output: str                  # the folder or single file to make (as given)
    launcher: Optional[str]      # the launcher to copy (None: the installed or built one)
    paths: Tuple[str, ...]       # --path directories
    includes: Tuple[str, ...]    # --include modules
    excludes: Tuple[str, ...]    # --exclude modules
    zipped: bool                 # the modules in the archive (--layout zip, or a single file)
    onefile: bool                # one executable file
    startup: Optional[str]       # a __startup__ file of the user's own
    include_libraries: Tuple[str, ...]
    exclude_libraries: Tuple[str, ...]
    strip: bool                  # strip the shipped ELF files' debug information
    sources: Tuple[str, ...]     # --sources packages ("" every module)
    rules: Tuple[str, ...]       # --rules files
    traces: Tuple[str, ...]      # the arguments of each --trace run
    checks: Tuple[str, ...]      # the arguments of each --check run
    timeout: float               # seconds that each --trace or --check run may take
    requires: Tuple[str, ...]    # the application's own requirements (its pyproject.toml's)
    compress: bool               # the single file's modules and libraries compressed


def request(options: Options) -> Request:
    """The Request of `options` (a name and an output, as cli settles them)."""
    if options.name is None or options.output is None:
        raise ValueError("the options have no name or output")
    # A single file is the archive layout with nothing kept out of the
    # archive: it has no lib/ to keep files in.
    return Request(
        entry=Entry.given(options.script, options.module, options.console_script),
        name=options.name, output=options.output, launcher=options.launcher,
        paths=tuple(options.path), includes=tuple(options.include), excludes=tuple(options.exclude),
        zipped=options.layout == "zip" or bool(options.onefile), onefile=bool(options.onefile),
        startup=options.startup, include_libraries=tuple(options.include_library),
        exclude_libraries=tuple(options.exclude_library), strip=not options.no_strip,
        sources=tuple(options.sources), rules=tuple(options.rules), traces=tuple(options.trace),
        checks=tuple(options.check), timeout=options.trace_timeout or trace.DEFAULT_TIMEOUT,
        requires=tuple(options.requires), compress=bool(options.compress))


def startup_source(run_name: Optional[str], function: Optional[str] = None, archive: bool = False) -> bytes:
    """__startup__ for a script (run_name None), for the module run_name, or
    for the function of that module; with the archive's importer if
    `archive`."""
    if run_name is None:
        return templates.startup_source(archive=archive)
    if function is not None:
        return templates.startup_source("function", archive, MODULE=run_name, FUNCTION=function)
    return templates.startup_source("module", archive, MODULE=run_name, PARENT=run_name.rpartition(".")[0])


def launcher_copy(path: str, info: Optional[elf.Dynamic], needs_directory: bool = False,
                  carries_interpreter: bool = False) -> Tuple[bytes, Optional[str]]:
    """The bytes of the launcher as the folder gets it, and the run path that
    patchelf must give it (None: the bytes carry it already). The run path
    names only places inside the folder: $ORIGIN, and the libraries'
    directory when the launcher itself links one of them; a run path that
    must only shrink is fixed in place, without another tool. Where $ORIGIN
    does not fit in place, a launcher that carries the interpreter gets it
    from patchelf (an empty run path would name the current directory); one
    that loads the interpreter's library is refused."""
    with open(path, "rb") as f:
        data = f.read()
    value = launcher.fixed_run_path(info)
    if needs_directory and info is not None:
        kept = (value or info.runpath or info.rpath or "$ORIGIN").split(":")
        return data, ":".join(kept + [collection.relative(os.path.basename(path), collection.DIRECTORY)])
    if value is None or info is None:
        return data, None
    fixed = elf.shorten_run_path(data, info, value) if info.path_strings else None
    if fixed is None and carries_interpreter:
        return data, value
    if fixed is None:
        raise PackagingError("%s has no run path of $ORIGIN, so it would not find the %s beside it; package "
                             "the install-form launcher (build/packaging/launcher, or cmake --install)"
                             % (path, "interpreter library"))
    return fixed, None


def package(options: Options) -> str:
    """Packages what `options` ask for; the path of the folder or single
    file written."""
    return run(request(options))


def run(asked: Request) -> str:
    """Packages what `asked` asks for; the path of the folder or single file
    written."""
    progress.stage("checking the launcher")
    if asked.onefile and not sys.platform.startswith("linux"):
        raise PackagingError("--onefile makes a Linux executable, and this is %s; package a folder" % sys.platform)
    layout = launcher.SINGLE_FILE if asked.onefile else launcher.FOLDER
    launcher_path = os.path.abspath(asked.launcher or launcher.default_launcher(layout))
    info, library = launcher.check(launcher_path, layout)
    folder.check_name(asked.name, library)
    checks = check.arguments(asked.checks, asked.entry)
    if asked.startup and not os.path.isfile(asked.startup):
        raise PackagingError("no such startup file: %s" % asked.startup)
    folder.check_output(asked.output,
                        [("the current directory", os.getcwd()), ("the launcher", launcher_path),
                         ("the script", asked.entry.script), ("the startup file", asked.startup)]
                        + [("a --path directory", path) for path in asked.paths], asked.onefile)
    compressor = launcher.compressor_for(launcher_path, info) if asked.compress else None
    if asked.onefile:
        # It loads nothing from beside it: no run path to give it.
        needs_directory = False
        with open(launcher_path, "rb") as f:
            launcher_bytes, launcher_run_path = f.read(), None
    else:
        needs_directory = collection.launcher_needs_directory(info, library, asked.include_libraries,
                                                              asked.exclude_libraries)
        launcher_bytes, launcher_run_path = launcher_copy(launcher_path, info, needs_directory, library is None)
    progress.stage("analysing")
    plan, findings = analysis.analyse(asked.entry, startup_source, library, paths=asked.paths, includes=asked.includes,
                                  excludes=asked.excludes, rules_files=asked.rules, requires=asked.requires,
                                  sources=asked.sources, startup=asked.startup, zipped=asked.zipped,
                                  onefile=asked.onefile, traces=asked.traces, timeout=asked.timeout)
    sources = dict(plan.sources)
    entry_check.check_entry(asked.entry, asked.paths, plan)
    entry_check.check_sources(asked.sources, plan, findings)
    startup_key = STARTUP
    if not asked.startup and startup_key in sources:
        for name, text in templates.companions(asked.zipped).items():
            sources[Destination(LIB, "%s.pyc" % name)] = (name + ".py", text)
    bundle: Optional[collection.Bundle] = None
    finish: Optional[Callable[[str], None]] = None
    if info is not None:
        progress.stage("finding shared libraries")
        bundle = collection.collect(launcher_path, info, plan, asked.name, include=asked.include_libraries,
                                    exclude=asked.exclude_libraries, onefile=asked.onefile)
        if bundle.libraries and not needs_directory and not asked.onefile:
            # The launcher, too, finds the folder's libraries: a library
            # loaded by name (ctypes) is looked up in the run path of the
            # object that asks for it, and a sanitizer's or a preloaded
            # library's hook on dlopen makes that the executable.
            launcher_bytes, launcher_run_path = launcher_copy(launcher_path, info, True)
        if bundle.environment and not asked.onefile:
            settings = templates.render("startup_libraries.py", ENVIRONMENT=bundle.environment)
            if asked.startup or startup_key not in sources:
                # A file beside a __startup__ of the user's own, or of one to
                # come, for it to import.
                sources[Destination(LIB, "__libraries__.pyc")] = ("__libraries__.py", settings)
            else:
                # Joined into ours, whose import runs it before anything else:
                # no import of its own at each start.
                name, text = sources[startup_key]
                sources[startup_key] = (name, settings + b"\n" + text)
        strip, patch = collection.needs_tools(bundle, info, launcher_run_path, asked.strip)
        tools = patching.Tools(strip, patch)
        interpreter_name = os.path.basename(library) if library else None
        shipped = bundle

        def finish(work: str) -> None:
            progress.stage("copying, stripping and patching shared libraries", len(shipped.libraries))
            patching.ship_libraries(work, shipped, tools, launcher_run_path, interpreter_name)
    if asked.onefile:
        # Made on Linux alone, where launcher.check gives the ELF section of
        # the only launcher it takes: there are libraries to load.
        assert bundle is not None
        key = Destination(LIB, single_file.LOADERS_MODULE + ".pyc")
        sources[key] = (single_file.LOADERS_MODULE + ".py", single_file.loaders_source(plan, bundle))
    progress.stage("compiling", len(sources))
    compiled = compiler.compile_all(sources)
    compiled.update(plan.verbatim)
    # Compiled, the sources' text is needed no more: let it go before the
    # files are written (some 20 MiB for a scipy-class application).
    sources.clear()
    plan.sources.clear()
    verbose = errors.level >= errors.VERBOSE
    for line in findings.warnings:
        warn(line)
    for name, importers in findings.missing:
        if verbose:
            importers = [who + (" line %d" % findings.missing_lines[(name, who)] if (name, who) in findings.missing_lines
                                else "") for who in importers]
        warn("module not found: %s%s" % (name, " (imported by %s)" % ", ".join(importers) if importers else ""))
    progress.stage("writing", len(compiled) + len(plan.extensions) + len(plan.data))
    make: Optional[Callable[[str], str]] = None
    if asked.onefile:
        def make(work: str) -> str:
            progress.stage("writing the single file")
            return single_file.build(work, asked.name, compressor)
    output = folder.write_directory(asked.output, asked.name, launcher_bytes, plan, compiled, finish, make)
    progress.done()
    summary.show(asked.name, asked.output, output, plan, findings, bundle)
    if checks:
        sys.stdout.flush()
        check.check_all(output, checks, given=asked.entry, paths=asked.paths, excludes=asked.excludes,
                        name=asked.name, onefile=asked.onefile, timeout=asked.timeout)
    return output
