"""The packaging run, from Options to a written directory: the launcher is
checked, the application analysed and compiled, the shared libraries it
needs found, and the directory written only once all of that has succeeded."""

import os
import sys

from packager import (analysis, check, compiler, copies, elf, entrycheck, errors, launcher, libraries, progress,
                      summary, singlefile, templates, writer)
from packager.errors import PackagingError, warn
from packager.plan import LIB, Destination


def startup_source(run_name, function=None, archive=False):
    """__startup__ for a script (run_name None), for the module run_name, or
    for the function of that module; with the archive's importer if
    `archive`."""
    if run_name is None:
        return templates.startup_source(archive=archive)
    if function is not None:
        return templates.startup_source("function", archive, MODULE=run_name, FUNCTION=function)
    return templates.startup_source("module", archive, MODULE=run_name, PARENT=run_name.rpartition(".")[0])


def launcher_copy(path, info, needs_directory=False):
    """The bytes of the launcher as the folder gets it, and the run path that
    patchelf must give it (None: the bytes carry it already). The run path
    names only places inside the folder: $ORIGIN, and the libraries'
    directory when the launcher itself links one of them; a run path that
    must only shrink is fixed in place, without another tool."""
    with open(path, "rb") as f:
        data = f.read()
    value = launcher.fixed_run_path(info)
    if needs_directory:
        kept = (value or info.runpath or info.rpath or "$ORIGIN").split(":")
        return data, ":".join(kept + [libraries.relative(os.path.basename(path), libraries.DIRECTORY)])
    if value is None:
        return data, None
    fixed = elf.shorten_run_path(data, info, value) if info.path_strings else None
    if fixed is None:
        raise PackagingError("%s has no run path of $ORIGIN, so it would not find the %s beside it; package "
                             "the install-form launcher (build/packaging/launcher, or cmake --install)"
                             % (path, "interpreter library"))
    return fixed, None


def package(options):
    progress.stage("checking the launcher")
    if options.onefile and not sys.platform.startswith("linux"):
        raise PackagingError("--onefile makes a Linux executable, and this is %s; package a folder" % sys.platform)
    layout = launcher.SINGLE_FILE if options.onefile else launcher.FOLDER
    launcher_path = os.path.abspath(options.launcher or launcher.default_launcher(layout))
    info, library = launcher.check(launcher_path, layout)
    writer.check_name(options.name, library)
    checks = check.arguments(options)
    if options.startup and not os.path.isfile(options.startup):
        raise PackagingError("no such startup file: %s" % options.startup)
    writer.check_output(options.output,
                        [("the current directory", os.getcwd()), ("the launcher", launcher_path),
                         ("the script", options.script), ("the startup file", options.startup)]
                        + [("a --path directory", path) for path in options.path], options.onefile)
    if options.onefile:
        # It loads nothing from beside it: no run path to give it.
        needs_directory = False
        with open(launcher_path, "rb") as f:
            launcher_bytes, launcher_run_path = f.read(), None
    else:
        needs_directory = libraries.launcher_needs_directory(info, library, options)
        launcher_bytes, launcher_run_path = launcher_copy(launcher_path, info, needs_directory)
    progress.stage("analysing")
    plan, told = analysis.analyse(options, startup_source, library)
    sources = dict(plan.sources)
    entrycheck.check_entry(options, plan)
    entrycheck.check_sources(options, plan, told)
    startup_key = Destination(LIB, "__startup__.pyc")
    if not options.startup and startup_key in sources:
        for name, text in templates.companions(options.layout == "zip" or options.onefile).items():
            sources[Destination(LIB, "%s.pyc" % name)] = (name + ".py", text)
    bundle = None
    finish = None
    if info is not None:
        progress.stage("finding shared libraries")
        bundle = libraries.collect(launcher_path, info, plan, options)
        if bundle.libraries and not needs_directory and not options.onefile:
            # The launcher, too, finds the folder's libraries: a library
            # loaded by name (ctypes) is looked up in the run path of the
            # object that asks for it, and a sanitizer's or a preloaded
            # library's hook on dlopen makes that the executable.
            launcher_bytes, launcher_run_path = launcher_copy(launcher_path, info, True)
        if bundle.environment and not options.onefile:
            settings = templates.render("startup_libraries.py", ENVIRONMENT=bundle.environment)
            if options.startup or startup_key not in sources:
                # A file beside a __startup__ of the user's own, or of one to
                # come, for it to import.
                sources[Destination(LIB, "__libraries__.pyc")] = ("__libraries__.py", settings)
            else:
                # Joined into ours, whose import runs it before anything else:
                # no import of its own at each start.
                name, text = sources[startup_key]
                sources[startup_key] = (name, settings + b"\n" + text)
        strip, patch = libraries.needs_tools(bundle, info, launcher_run_path, options)
        tools = copies.Tools(strip, patch)
        interpreter_name = os.path.basename(library) if library else None

        def finish(work):
            progress.stage("copying, stripping and patching shared libraries", len(bundle.libraries))
            copies.finish(work, bundle, tools, launcher_run_path, interpreter_name)
    if options.onefile:
        key = Destination(LIB, singlefile.LOADERS_MODULE + ".pyc")
        sources[key] = (singlefile.LOADERS_MODULE + ".py", singlefile.loaders_source(plan, bundle))
    progress.stage("compiling", len(sources))
    compiled = compiler.compile_all(sources)
    compiled.update(plan.verbatim)
    verbose = errors.level >= errors.VERBOSE
    for line in told.warnings:
        warn(line)
    for name, importers in told.missing:
        if verbose:
            importers = [who + (" line %d" % told.missing_lines[(name, who)] if (name, who) in told.missing_lines
                                else "") for who in importers]
        warn("module not found: %s%s" % (name, " (imported by %s)" % ", ".join(importers) if importers else ""))
    progress.stage("writing", len(compiled) + len(plan.extensions) + len(plan.data))
    make = None
    if options.onefile:
        def make(work):
            progress.stage("writing the single file")
            return singlefile.build(work, options.name)
    output = writer.write_directory(options.output, options.name, launcher_bytes, plan, compiled, finish, make)
    progress.done()
    summary.show(options.name, options.output, output, plan, told, bundle)
    if checks:
        sys.stdout.flush()
        check.check_all(options, output, checks)
    return output
