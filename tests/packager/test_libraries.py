"""The shared libraries a folder needs, shipped in it: packaged applications
run on a bare system, whose library directories hold only glibc's own
libraries and GCC's run-time support, and print what they print under the
ordinary interpreter; every library that a shipped ELF file needs is found
inside the folder or in that bare set; the loader's search is followed as
the loader itself follows it; and what the options change."""

import contextlib
import glob
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import types
import unittest
import zipfile

from support import (ENV, FIXTURES, LIBPYTHON, SOURCE_DIR, PackagerTest, launcher_links_libpython, library_dirs,
                     package, run, sandbox_unavailable, sandboxed, temp_dir)

sys.path.insert(0, SOURCE_DIR)
from packager import config  # noqa: E402
from packager.libraries import patching, elf, ldcache, collection
from packager.output import folder
from packager.plan import Plan  # noqa: E402

HERE = os.path.join(FIXTURES, "libraries")
STDLIB_APP = os.path.join(HERE, "stdlib_app.py")
TCL_APP = os.path.join(HERE, "tcl_app.py")
DEBIAN_APP = os.path.join(HERE, "debian_app.py")
DEBIAN_MODULES = ("yaml", "lxml.etree", "numpy", "cryptography.hazmat.primitives.ciphers.aead")


def run_bare(argv, env=None, **kwargs):
    # A launcher built with the sanitizers cannot symbolize its leak reports
    # where the symbolizer's own libraries are gone, and its suppressions
    # match symbolized frames only: leak checking is off in this sandbox,
    # and stays on in every other. Any other program ignores the variable.
    env = dict(env or ENV, ASAN_OPTIONS="detect_leaks=0")
    return run(sandboxed(argv, bare=True), env=env, **kwargs)


def list_needed(loader, path, bare=False):
    """What the loader maps for the ELF file `path` and its libraries, as ldd
    has it list them: unlike --list, this goes on past a library it cannot
    find."""
    if bare:
        # Set inside the sandbox only: bwrap is a program the loader starts too.
        command = sandboxed([loader, path], bare=True)
        return run(command[:1] + ["--setenv", "LD_TRACE_LOADED_OBJECTS", "1"] + command[1:])
    return run([loader, path], env=dict(ENV, LD_TRACE_LOADED_OBJECTS="1"))


def elf_files(directory):
    """Every ELF file below `directory`, by its path relative to it."""
    found = []
    for parent, _, names in os.walk(directory):
        for name in sorted(names):
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    found.append(os.path.relpath(path, directory))
    return sorted(found)


def self_signed(test, work):
    """A certificate for localhost and its key, made now with openssl."""
    if not shutil.which("openssl"):
        test.skipTest("the openssl command is not installed; scripts/setup.sh installs it")
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    made = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost"])
    test.assertEqual(made.returncode, 0, made.stderr)
    return cert, key


def highest_glibc(app):
    """The highest GLIBC_ version that any ELF file of the folder asks for,
    as binutils' readelf reads it."""
    best = None
    for name in elf_files(app):
        listing = run(["readelf", "-V", "-W", os.path.join(app, name)]).stdout
        for found in re.findall(r"Name: GLIBC_([0-9.]+)\s", listing):
            version = tuple(int(part) for part in found.split("."))
            best = max(best or version, version)
    return ".".join(str(part) for part in best)


def package_app(test, script, app, *args, **kwargs):
    """Packages `script` into `app`, the launcher named as the directory."""
    return test.package_ok(script, "--name", os.path.basename(app), "--output", app, *args, **kwargs)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def compiler():
    return shutil.which("cc") or shutil.which("gcc")


def build_library(cc, target, source, *flags):
    """A shared library (or with -no-shared flags, an executable) built from
    the C text `source`."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    source_file = target + ".c"
    with open(source_file, "w") as f:
        f.write(source)
    shared = [] if "-executable" in flags else ["-shared", "-fPIC", "-Wl,-soname," + os.path.basename(target)]
    command = [cc, "-o", target, source_file] + shared + [flag for flag in flags if flag != "-executable"]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if result.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(command), result.stdout))
    return target


class BareSystem(PackagerTest):
    @classmethod
    def setUpClass(cls):
        reason = sandbox_unavailable()
        if reason:
            raise unittest.SkipTest("no sandbox: " + reason)

    def assertSelfContained(self, app):
        """Every DT_NEEDED of every ELF file in the folder resolves, in the
        bare sandbox, to a file inside the folder or to the bare system's."""
        loader = elf.read_dynamic(os.path.join(app, os.path.basename(app))).interpreter
        inside = os.path.realpath(app) + os.sep
        system = tuple(d + os.sep for d in library_dirs())
        for name in elf_files(app):
            listing = list_needed(loader, os.path.join(app, name), bare=True)
            self.assertNotIn("not found", listing.stdout, name)
            self.assertEqual(listing.returncode, 0, "%s: %s" % (name, listing.stderr))
            for needed, path in re.findall(r"^\s*(\S+) => (\S+) \(0x", listing.stdout, re.MULTILINE):
                real = os.path.realpath(path)
                self.assertTrue(real.startswith(inside) or real.startswith(system),
                                "%s: %s resolves to %s" % (name, needed, path))

    def test_the_bare_system_lacks_what_applications_need(self):
        # Without this the other tests would prove nothing: the sandbox's
        # library directories must lack the libraries of the standard library.
        listing = run_bare(["/bin/ls"] + library_dirs())
        for needed in ("libz.so.1", "libssl.so.3", "libffi.so.8", "libsqlite3.so.0", "libexpat.so.1"):
            self.assertNotIn(needed, listing.stdout)
        self.assertNotEqual(listing.returncode, 0)  # ls itself needs libselinux
        app = os.path.join(temp_dir(self), "app")
        package_app(self, STDLIB_APP, app)
        shutil.rmtree(os.path.join(app, *collection.DIRECTORY.split("/")))
        result = run_bare([os.path.join(app, "app")])
        self.assertNotEqual(result.returncode, 0)
        # The interpreter library itself, or one of the modules, cannot load.
        self.assertTrue("failed:" in result.stdout or "error while loading shared libraries" in result.stderr,
                        result)

    def test_data_a_library_reads_from_its_built_in_path(self):
        # Tcl's script library: libtcl reads it from a directory compiled
        # into it, which the bare system lacks.
        expected = run([sys.executable, "-I", TCL_APP])
        if expected.returncode != 0:
            self.skipTest("this interpreter has no working tkinter: " + expected.stderr.strip()[-200:])
        app = os.path.join(temp_dir(self), "tcl")
        packaging = package_app(self, TCL_APP, app)
        self.assertEqual(packaging.stderr, "")
        self.assertSameRun(run_bare([os.path.join(app, "tcl")]), expected)
        self.assertSelfContained(app)
        self.assertRegex(packaging.stdout, r"library data: +%s/tcl8\.\d+/ \(TCL_LIBRARY, for libtcl8\.\d+\.so\)"
                         % collection.DIRECTORY)
        # The copy is what makes it work: the bare system has no Tcl of its own.
        shutil.rmtree(re.search(r"library data: +(\S+)/ \(TCL_LIBRARY", packaging.stdout).group(1).join(
            [app + "/", ""]))
        without = run_bare([os.path.join(app, "tcl")])
        self.assertNotEqual(without.returncode, 0)
        self.assertIn("installed properly", without.stderr)

    def test_standard_library_application(self):
        work = temp_dir(self)
        cert, key = self_signed(self, work)
        app = os.path.join(work, "stdlib")
        packaging = package_app(self, STDLIB_APP, app)
        self.assertEqual(packaging.stderr, "")
        expected = run([sys.executable, "-I", STDLIB_APP, cert, key])
        self.assertNotIn("failed:", expected.stdout, "this interpreter lacks a module of the test")
        self.assertSameRun(run_bare([os.path.join(app, "stdlib"), cert, key]), expected)
        self.assertSelfContained(app)

        directory = os.path.join(app, *collection.DIRECTORY.split("/"))
        shipped = sorted(name for name in os.listdir(directory) if os.path.isfile(os.path.join(directory, name)))
        self.assertIn("shared libraries:  %d in %s/" % (len(shipped), collection.DIRECTORY), packaging.stdout)
        self.assertIn(": " + ", ".join(shipped) + "\n", packaging.stdout)
        self.assertIn("runs on:           glibc %s or later" % highest_glibc(app), packaging.stdout)
        # Licences, where the system keeps them, are in the folder and named.
        licensed = re.search(r"licences:          %s/: (.*)" % collection.LICENSES, packaging.stdout)
        if os.path.isdir("/usr/share/doc") and shutil.which("dpkg"):
            self.assertTrue(licensed, packaging.stdout)
            for name in licensed.group(1).split(", "):
                self.assertTrue(os.path.isfile(os.path.join(app, *collection.LICENSES.split("/") + [name, "copyright"])),
                                name)

    def test_debian_packages(self):
        try:
            for name in DEBIAN_MODULES:
                __import__(name)
        except ImportError as missing:
            self.skipTest("not Debian's interpreter with python3-yaml, -lxml, -numpy and -cryptography "
                          "(scripts/setup.sh installs them): %s" % missing)
        app = os.path.join(temp_dir(self), "debian")
        packaging = package_app(self, DEBIAN_APP, app, "-q")
        self.assertEqual(packaging.stdout, "")
        expected = run([sys.executable, "-s", DEBIAN_APP])
        self.assertEqual(expected.returncode, 0, expected.stderr)
        self.assertSameRun(run_bare([os.path.join(app, "debian")]), expected)
        self.assertSelfContained(app)

    def test_library_loaded_by_name(self):
        # A library that nothing links, found by the system's cache here.
        cache = ldcache.LibraryCache()
        candidates = [("libzstd.so.1", "ZSTD_versionNumber"), ("libpcre2-8.so.0", "pcre2_compile_8"),
                      ("libgmp.so.10", "__gmpz_init")]
        present = [(name, symbol) for name, symbol in candidates if cache.lookup(name)]
        if not present:
            self.skipTest("none of %s is installed" % ", ".join(name for name, _ in candidates))
        name, symbol = present[0]
        work = temp_dir(self)
        expected = run([sys.executable, "-I", os.path.join(HERE, "by_name_app.py"), name, symbol])
        self.assertEqual(expected.returncode, 0, expected.stderr)
        for included in (True, False):
            with self.subTest(included=included):
                app = os.path.join(work, "included" if included else "plain")
                extra = ["--include-library", name, "-v"] if included else []
                packaging = package_app(self, os.path.join(HERE, "by_name_app.py"), app, *extra)
                result = run_bare([os.path.join(app, os.path.basename(app)), name, symbol])
                if included:
                    self.assertSameRun(result, expected)
                    self.assertIn("    %s: --include-library %s (from " % (name, name), packaging.stdout)
                    self.assertSelfContained(app)
                else:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(name, result.stderr)

    def test_vendored_library_of_an_extension_module(self):
        # As a wheel of native code has it: the module finds a library of its
        # package through its own $ORIGIN run path. Where the plan ships that
        # library as a file of lib/ already, that copy is the one, found as
        # it was installed, and the module's copy is left as built; where it
        # does not, the library is shipped in the libraries' directory.
        cc = compiler()
        if not cc:
            self.skipTest("no C compiler")
        script = os.path.join(HERE, "vendor_app.py")
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        # name, the library's directory below the site, the module's run
        # path, where the folder's one copy of the library is
        layouts = [
            ("beside its package", "vendorpkg.libs", "$ORIGIN/../vendorpkg.libs",
             collection.DIRECTORY + "/libvendored.so.1"),
            ("in its package", "vendorpkg/lib", "$ORIGIN/lib", "lib/vendorpkg/lib/libvendored.so.1"),
        ]
        for name, place, run_path, copy_at in layouts:
            with self.subTest(name):
                work = temp_dir(self)
                site = os.path.join(work, "site")
                package_dir = os.path.join(site, "vendorpkg")
                os.makedirs(package_dir)
                with open(os.path.join(package_dir, "__init__.py"), "w"):
                    pass
                vendored = os.path.join(site, *place.split("/") + ["libvendored.so.1"])
                with open(os.path.join(HERE, "vendored.c")) as f:
                    build_library(cc, vendored, f.read())
                os.remove(vendored + ".c")
                module = os.path.join(package_dir, "_vendext" + suffix)
                with open(os.path.join(HERE, "vendext.c")) as f:
                    build_library(cc, module, f.read(), "-I" + sysconfig.get_paths()["include"],
                                  "-L" + os.path.dirname(vendored), "-l:libvendored.so.1",
                                  "-Wl,--enable-new-dtags,-rpath," + run_path)
                os.remove(module + ".c")
                originals = {path: digest(path) for path in (vendored, module)}
                expected = run([sys.executable, "-I", "-c", "import sys; sys.path.insert(0, %r); sys.argv[1:] = ['x']; "
                                "exec(open(%r).read())" % (site, script)])
                self.assertEqual(expected.stdout, "vendored: 42 ['x']\n", expected.stderr)

                app = os.path.join(work, "vendor")
                packaging = package_app(self, script, app, "--path", site, "-v")
                self.assertEqual(originals, {path: digest(path) for path in originals}, "an original was changed")
                copies_of = [shown for shown in elf_files(app) if os.path.basename(shown) == "libvendored.so.1"]
                self.assertEqual(copies_of, [copy_at])
                copy = elf.read_dynamic(os.path.join(app, "lib", "vendorpkg", os.path.basename(module)))
                if copy_at.startswith(collection.DIRECTORY):
                    self.assertIn("    libvendored.so.1: needed by lib/vendorpkg/%s (from %s)"
                                  % (os.path.basename(module), vendored), packaging.stdout)
                    self.assertEqual(copy.search_path(), ["$ORIGIN/../shared-libraries"])
                    self.assertIsNotNone(copy.runpath)
                    bundled = elf.read_dynamic(os.path.join(app, *copy_at.split("/")))
                    self.assertEqual(bundled.search_path(), ["$ORIGIN"])
                else:
                    self.assertNotIn("libvendored.so.1", packaging.stdout)
                    self.assertEqual(digest(os.path.join(app, "lib", "vendorpkg", os.path.basename(module))),
                                     originals[module], "the module's copy was changed")
                single = os.environ.get("PACKAGER_ONEFILE_LAUNCHER")
                if single:
                    # The single file holds the one copy too, loaded from its entry.
                    one = os.path.join(work, "one")
                    package_app(self, script, one, "--path", site, "--onefile", launcher=single)
                    with zipfile.ZipFile(one) as archive:
                        self.assertEqual([name for name in archive.namelist() if name.endswith("libvendored.so.1")],
                                         [copy_at[len("lib/"):]])
                os.rename(site, site + ".gone")  # the folder's copies are all there is
                self.assertSameRun(run_bare([os.path.join(app, "vendor"), "x"]), expected)
                self.assertSelfContained(app)
                if single:
                    self.assertSameRun(run_bare([one, "x"]), expected)

    def test_needs_found_through_the_chain_of_loaders(self):
        # As pyproj's wheel has it: the module's DT_RPATH names the
        # distribution's vendorpkg.libs/, where libtop (libproj) needs libA
        # (libcurl), which has no run path and needs libB (libnghttp2) and a
        # library of the system's. The loader finds libB through the DT_RPATH
        # of the objects that loaded libA, unless libA has a DT_RUNPATH of
        # its own. libA sorts before libtop, so that a walk that takes the
        # distribution's libraries in their order loses the chain.
        cc = compiler()
        if not cc or not ldcache.LibraryCache().lookup("libz.so.1"):
            self.skipTest("no C compiler, or no libz.so.1")
        script = os.path.join(HERE, "vendor_app.py")
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        module_name = "vendorpkg/_vendext" + suffix
        warning = ("package.py: warning: libB.so.1, which lib/vendorpkg.libs/libA.so.1 needs, is found nowhere on "
                   "this system; the folder does not ship it\n")
        # name, libA's run path, whether the loader finds libB
        cases = [
            ("no run path: the module's DT_RPATH applies", [], True),
            ("a DT_RPATH of its own, elsewhere: the module's still applies",
             ["-Wl,--disable-new-dtags,-rpath,$ORIGIN/../elsewhere"], True),
            ("a DT_RUNPATH of its own, elsewhere: the module's no longer applies",
             ["-Wl,--enable-new-dtags,-rpath,$ORIGIN/../elsewhere"], False),
        ]
        single = os.environ.get("PACKAGER_ONEFILE_LAUNCHER")
        for name, run_path, found in cases:
            with self.subTest(name):
                work = temp_dir(self)
                site = os.path.join(work, "site")
                libs = os.path.join(site, "vendorpkg.libs")
                build_library(cc, os.path.join(libs, "libB.so.1"), "int b_answer(int x) { return 6 * x; }\n")
                build_library(cc, os.path.join(libs, "libA.so.1"),
                              "int b_answer(int);\nint a_answer(int x) { return b_answer(x); }\n",
                              "-Wl,--no-as-needed", "-L" + libs, "-l:libB.so.1", "-l:libz.so.1", *run_path)
                build_library(cc, os.path.join(libs, "libtop.so.1"),
                              "int a_answer(int);\nint vendored_answer(int x) { return a_answer(x); }\n",
                              "-L" + libs, "-l:libA.so.1", "-Wl,-rpath-link," + libs)
                with open(os.path.join(HERE, "vendext.c")) as f:
                    build_library(cc, os.path.join(site, module_name), f.read(),
                                  "-I" + sysconfig.get_paths()["include"], "-L" + libs, "-l:libtop.so.1",
                                  "-Wl,-rpath-link," + libs, "-Wl,--disable-new-dtags,-rpath,$ORIGIN/../vendorpkg.libs")
                for path in glob.glob(os.path.join(site, "*", "*.c")):
                    os.remove(path)
                with open(os.path.join(site, "vendorpkg", "__init__.py"), "w"):
                    pass
                # Installed as a distribution: its RECORD makes vendorpkg.libs/ its data.
                info_dir = os.path.join(site, "vendorpkg-1.0.dist-info")
                os.makedirs(info_dir)
                with open(os.path.join(info_dir, "METADATA"), "w") as f:
                    f.write("Metadata-Version: 2.1\nName: vendorpkg\nVersion: 1.0\n")
                files = sorted(os.path.relpath(path, site).replace(os.sep, "/")
                               for path in glob.glob(os.path.join(site, "*", "*")))
                with open(os.path.join(info_dir, "RECORD"), "w") as f:
                    f.write("".join(path + ",,\n" for path in files + ["vendorpkg-1.0.dist-info/RECORD"]))
                originals = {path: digest(os.path.join(site, path)) for path in files}

                expected = run([sys.executable, "-I", "-c", "import sys; sys.path.insert(0, %r); sys.argv[1:] = ['x']; "
                                "exec(open(%r).read())" % (site, script)])
                if found:
                    self.assertEqual(expected.stdout, "vendored: 42 ['x']\n", expected.stderr)
                else:
                    self.assertNotEqual(expected.returncode, 0)
                    self.assertIn("libB.so.1: cannot open shared object file", expected.stderr)
                app = os.path.join(work, "vendor")
                packaging = package_app(self, script, app, "--path", site, "-q")
                self.assertEqual(packaging.stderr, "" if found else warning)
                self.assertEqual(originals, {path: digest(os.path.join(site, path)) for path in files},
                                 "an original was changed")
                # The distribution's copies are the only ones.
                self.assertEqual([shown for shown in elf_files(app)
                                  if os.path.basename(shown).split(".")[0] in ("libA", "libB", "libtop")],
                                 ["lib/vendorpkg.libs/libA.so.1", "lib/vendorpkg.libs/libB.so.1",
                                  "lib/vendorpkg.libs/libtop.so.1"])
                # The module finds libtop by its own DT_RPATH, as built.
                self.assertEqual(digest(os.path.join(app, "lib", *module_name.split("/"))), originals[module_name])
                copy = elf.read_dynamic(os.path.join(app, "lib", "vendorpkg.libs", "libA.so.1"))
                if found:
                    # libA's copy names the folder's directory of libB itself.
                    self.assertEqual(copy.search_path(), ["$ORIGIN", "$ORIGIN/../shared-libraries"])
                if single and found:
                    one = os.path.join(work, "one")
                    package_app(self, script, one, "--path", site, "--onefile", "-q", launcher=single)
                os.rename(site, site + ".gone")
                result = run_bare([os.path.join(app, "vendor"), "x"])
                if found:
                    self.assertSameRun(result, expected)
                    self.assertSelfContained(app)
                    if single:
                        self.assertSameRun(run_bare([one, "x"]), expected)
                else:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn("libB.so.1: cannot open shared object file", result.stderr)

    def test_libraries_that_the_plan_ships_beside_a_package(self):
        # A distribution's files, as the plan ships them: a top-level
        # vendorpkg.libs/ among its data. The library is not shipped again;
        # the module's copy keeps its run path where that finds all it needs
        # in the folder, and gets the libraries' directory besides where it
        # also needs a library of the system's.
        cc = compiler()
        if not cc or not ldcache.LibraryCache().lookup("libz.so.1"):
            self.skipTest("no C compiler, or no libz.so.1")
        work = temp_dir(self)
        site = os.path.join(work, "site")
        vendored = os.path.join(site, "vendorpkg.libs", "libvendored.so.1")
        with open(os.path.join(HERE, "vendored.c")) as f:
            build_library(cc, vendored, f.read())
        os.remove(vendored + ".c")
        plan = Plan()
        plan.data["vendorpkg.libs/libvendored.so.1"] = vendored
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        # module, what it links besides the vendored library, its copy's run path (None: as built)
        cases = [("_alone", [], None),
                 ("_withz", ["-Wl,--no-as-needed", "-l:libz.so.1"],
                  ["$ORIGIN/../vendorpkg.libs", "$ORIGIN/../shared-libraries"])]
        with open(os.path.join(HERE, "vendext.c")) as f:
            text = f.read()
        for stem, flags, _ in cases:
            module = os.path.join(site, "vendorpkg", stem + suffix)
            build_library(cc, module, text.replace("_vendext", stem), "-I" + sysconfig.get_paths()["include"],
                          "-L" + os.path.dirname(vendored), "-l:libvendored.so.1",
                          "-Wl,--enable-new-dtags,-rpath,$ORIGIN/../vendorpkg.libs", *flags)
            os.remove(module + ".c")
            plan.extensions["vendorpkg/" + stem + suffix] = module
        from packager.output import launcher as launchers
        launcher = os.environ["PACKAGER_LAUNCHER"]
        info, plan.library = launchers.check(launcher)  # and the interpreter library it loads, if any
        bundle = collection.collect(launcher, info, plan, "app", include=[], exclude=[], onefile=False)
        self.assertIn("libz.so.1", bundle.libraries)
        self.assertNotIn("libvendored.so.1", bundle.libraries)
        self.assertEqual(bundle.in_place, {"libvendored.so.1": "lib/vendorpkg.libs/libvendored.so.1"})
        with open(launcher, "rb") as f:
            launcher_bytes = f.read()
        app = os.path.join(work, "app")
        # The launcher's run path as the packaging run gives it.
        launcher_run_path = "$ORIGIN:" + collection.relative("app", collection.DIRECTORY)
        folder.write_directory(app, "app", launcher_bytes, plan, {}, lambda staging: patching.ship_libraries(
            staging, bundle, patching.Tools(False, True), launcher_run_path,
            plan.library and os.path.basename(plan.library)))
        self.assertEqual([name for name in elf_files(app) if "libvendored" in name],
                         ["lib/vendorpkg.libs/libvendored.so.1"])
        for stem, _, run_path in cases:
            with self.subTest(stem):
                copy = os.path.join(app, "lib", "vendorpkg", stem + suffix)
                if run_path is None:
                    self.assertEqual(digest(copy), digest(plan.extensions["vendorpkg/" + stem + suffix]))
                else:
                    self.assertEqual(elf.read_dynamic(copy).search_path(), run_path)
        os.rename(site, site + ".gone")
        self.assertSelfContained(app)


class Copies(PackagerTest):
    def test_stripped_by_default_and_kept_with_no_strip(self):
        work = temp_dir(self)
        sizes = {}
        for keep in (False, True):
            app = os.path.join(work, "keep" if keep else "strip")
            packaging = package_app(self, STDLIB_APP, app, *(["--no-strip"] if keep else []))
            self.assertEqual("stripped of debug information" in packaging.stdout, not keep)
            sizes[keep] = sum(os.path.getsize(os.path.join(app, name)) for name in elf_files(app))
            for name in elf_files(app):
                sections = run(["readelf", "-S", "-W", os.path.join(app, name)]).stdout
                with self.subTest(name, keep=keep):
                    if not keep:
                        self.assertNotIn(".debug_", sections)
            if not keep:
                stripped = app
        # An interpreter with debug information (pyenv's) keeps it with
        # --no-strip only: in its library beside the launcher, or in the
        # launcher that carries it.
        original = sysconfig.get_config_var("LIBDIR") and os.path.join(sysconfig.get_config_var("LIBDIR"),
                                                                       LIBPYTHON)
        has_debug = original and os.path.isfile(original) and ".debug_info" in run(
            ["readelf", "-S", "-W", original]).stdout
        if has_debug:
            carrier = os.path.join(work, "keep", LIBPYTHON if launcher_links_libpython() else "keep")
            self.assertIn(".debug_info", run(["readelf", "-S", "-W", carrier]).stdout)
            self.assertLess(sizes[False], sizes[True])
        # The launcher's own symbol table goes too, but for a sanitizer
        # build's, whose reports name its frames from it; its dynamic
        # symbols, which extension modules bind to, stay.
        for keep in (False, True):
            launcher = os.path.join(work, "keep" if keep else "strip", "keep" if keep else "strip")
            sections = run(["readelf", "-S", "-W", launcher]).stdout
            with self.subTest("the launcher's symbols", keep=keep):
                self.assertEqual(".symtab" in sections, keep or patching.is_sanitized(os.path.join(work, "keep", "keep")))
                self.assertIn(".dynsym", sections)
        # Stripped extension modules still load: the whole application runs.
        result = run([os.path.join(stripped, "strip")])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("failed:", result.stdout)

    def test_options_that_change_what_is_shipped(self):
        work = temp_dir(self)
        app = os.path.join(work, "excluded")
        packaging = package_app(self, STDLIB_APP, app, "--exclude-library", "libsqlite3*",
                                    "--exclude-library", "libnothing-of-that-name*")
        self.assertIn("left out:          libsqlite3.so.0 (--exclude-library)", packaging.stdout)
        self.assertEqual(packaging.stderr.splitlines(),
                         ["package.py: warning: --exclude-library libnothing-of-that-name*: no shipped ELF file "
                          "needs a library of that name"])
        self.assertFalse([name for name in os.listdir(os.path.join(app, *collection.DIRECTORY.split("/")))
                          if name.startswith("libsqlite3")])

        # libstdc++ is the system's unless asked for; shipped, the folder no
        # longer asks the system for its versions.
        cache = ldcache.LibraryCache()
        if not cache.lookup("libstdc++.so.6"):
            self.skipTest("no libstdc++.so.6 in the library cache")
        app = os.path.join(work, "cxx")
        packaging = package_app(self, STDLIB_APP, app, "--include-library", "libstdc++.so.6")
        self.assertTrue(os.path.isfile(os.path.join(app, *collection.DIRECTORY.split("/") + ["libstdc++.so.6"])))
        self.assertNotIn("GLIBCXX_", packaging.stdout)
        self.assertIn("runs on:           glibc %s or later" % highest_glibc(app), packaging.stdout)

    def test_errors(self):
        work = temp_dir(self)
        script = os.path.join(work, "app.py")
        with open(script, "w") as f:
            f.write("import ssl\n")
        only_strip = os.path.join(work, "only-strip")
        os.makedirs(only_strip)
        os.symlink(shutil.which("strip"), os.path.join(only_strip, "strip"))
        # name, arguments, environment, the error's text
        cases = [
            ("unknown library", ["--include-library", "libno-such-library.so.7"], None,
             "--include-library libno-such-library.so.7: not found in the system's library cache"),
            ("glibc's own", ["--include-library", "libc.so.6"], None,
             "--include-library libc.so.6: the C library itself"),
            ("both included and excluded", ["--include-library", "libz.so.1", "--exclude-library", "libz*"], None,
             "--include-library libz.so.1: it is also excluded by --exclude-library"),
            ("no patchelf", [], dict(ENV, PATH=only_strip),
             "patchelf is needed to set the run paths of the shipped copies and is not on PATH; install patchelf"),
            ("no strip", [], dict(ENV, PATH=os.path.join(work, "nothing")),
             "strip is needed to strip the shipped copies of debug information (--no-strip keeps it) and is not "
             "on PATH; install binutils"),
        ]
        for name, args, env, text in cases:
            with self.subTest(name):
                out = os.path.join(work, "out")
                result = package(script, "-o", out, *args, env=env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("package.py: error: " + text), result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.exists(out))


class Resolution(unittest.TestCase):
    def test_cache_reads_as_ldconfig_lists_it(self):
        ldconfig = shutil.which("ldconfig") or ("/sbin/ldconfig" if os.path.isfile("/sbin/ldconfig") else None)
        if not ldconfig or not os.path.isfile(ldcache.CACHE):
            self.skipTest("no ldconfig or no library cache")
        listing = run([ldconfig, "-p"]).stdout
        expected = set(re.findall(r"^\s+(\S+) \((?:libc6)[^)]*\) => (\S+)$", listing, re.MULTILINE))
        with open(ldcache.CACHE, "rb") as f:
            entries = ldcache.parse_cache(f.read())
        self.assertTrue(expected)
        self.assertEqual({(name, path) for name, path, flags, _ in entries if flags & 0xFF == 3}, expected)

    def test_policy(self):
        # name, the family that every system has it from (None: shipped)
        cases = [("libc.so.6", "glibc"), ("libm.so.6", "glibc"), ("libpthread.so.0", "glibc"),
                 ("libnss_files.so.2", "glibc"), ("ld-linux-x86-64.so.2", "glibc"), ("ld-linux-aarch64.so.1", "glibc"),
                 ("libresolv.so.2", "glibc"), ("libstdc++.so.6", "libstdc++"), ("libgcc_s.so.1", "libgcc_s"),
                 ("libz.so.1", None), ("libcrypt.so.1", None), ("libssl.so.3", None), ("libcrypto.so.3", None),
                 ("libpython3.11.so.1.0", None), ("libcom_err.so.2", None), ("libmpdec.so.3", None),
                 ("libcurl.so.4", None), ("libcap.so.2", None)]
        for name, family in cases:
            with self.subTest(name):
                entry = collection.system_entry(name)
                self.assertEqual(entry and entry[0]["family"], family)
                if entry:
                    self.assertGreater(len(entry[1]), 20, "every entry says why")

    def test_search_agrees_with_the_loader(self):
        cc = compiler()
        if not cc:
            self.skipTest("no C compiler")
        work = temp_dir(self)
        leaf = "int %s(void) { return 1; }\n"
        for place in ("a", "b"):
            for name in ("leaf", "other", "third"):
                build_library(cc, os.path.join(work, place, "lib%s.so.1" % name), leaf % name)
        build_library(cc, os.path.join(work, "a", "libonly.so.1"), leaf % "only")
        mid = os.path.join(work, "m")

        def link(name, *needed_and_flags):
            needed = [item for item in needed_and_flags if not item.startswith("-")]
            flags = [item for item in needed_and_flags if item.startswith("-")]
            return build_library(cc, os.path.join(mid, name), "int %s(void) { return 2; }\n" % name.split(".")[0],
                                 "-Wl,--no-as-needed", "-L" + os.path.join(work, "a"),
                                 *(["-l:" + n for n in needed] + flags))

        # With its own RUNPATH: found there, whatever the executable says.
        link("libwithrunpath.so.1", "libleaf.so.1", "-Wl,--enable-new-dtags,-rpath,$ORIGIN/../b")
        # With none: the executable's RPATH applies to it too.
        link("libplain.so.1", "libother.so.1")
        # With a RUNPATH that lacks it: the executable's RPATH no longer counts.
        link("libblocked.so.1", "libonly.so.1", "-Wl,--enable-new-dtags,-rpath,$ORIGIN/../b")
        # An old-style RPATH of its own, searched before the executable's.
        link("libownrpath.so.1", "libthird.so.1", "-Wl,--disable-new-dtags,-rpath,$ORIGIN/../b")
        main = "int main(void) { return 0; }\n"
        needed = ["-Wl,--no-as-needed", "-L" + mid, "-l:libwithrunpath.so.1", "-l:libplain.so.1",
                  "-l:libblocked.so.1", "-l:libownrpath.so.1", "-Wl,-rpath-link," + os.path.join(work, "a")]
        # The executable's run path, old style (inherited) or new (its own only).
        executables = [build_library(cc, os.path.join(work, name), main, "-executable", *needed,
                                     "-Wl,--%s-new-dtags,-rpath,$ORIGIN/a:$ORIGIN/m" % dtags)
                       for name, dtags in (("old", "disable"), ("new", "enable"))]
        for executable in executables:
            with self.subTest(os.path.basename(executable)):
                info = elf.read_dynamic(executable)
                listing = list_needed(info.interpreter, executable).stdout
                loader = {name: (None if path == "not found" else os.path.normpath(path)) for name, path in
                          re.findall(r"^\s*(\S+) => (not found|\S+)", listing, re.MULTILINE)}
                plan = Plan()
                with contextlib.redirect_stderr(io.StringIO()):
                    bundle = collection.collect(executable, info, plan, "exe", include=[], exclude=[])
                ours = {name: library.source for name, library in bundle.libraries.items()}
                ours.update({name: None for name in bundle.missing})
                theirs = {name: path for name, path in loader.items() if collection.system_entry(name) is None}
                self.assertEqual(ours, theirs, listing)
                self.assertIn(None, theirs.values())  # each case has one the loader cannot find

    def test_run_path_settings_in_pyproject(self):
        try:
            import tomllib  # noqa: F401
        except ImportError:
            self.skipTest("tomllib is new in 3.11")
        # the table's text, the values read or the error
        cases = [
            ('include-library = ["libuuid.so.1"]\nexclude-library = ["libicu*"]\nno-strip = true\n',
             {"include_library": ["libuuid.so.1"], "exclude_library": ["libicu*"], "no_strip": True}),
            ("no-strip = 1\n", "p/pyproject.toml: [tool.pylauncher] no-strip must be true or false"),
            ('include-library = "libuuid.so.1"\n',
             "p/pyproject.toml: [tool.pylauncher] include-library must be a list of strings"),
        ]
        for text, wanted in cases:
            with self.subTest(text):
                data = ("[tool.pylauncher]\n" + text).encode()
                if isinstance(wanted, dict):
                    self.assertEqual(config.read_table("p/pyproject.toml", data), wanted)
                else:
                    with self.assertRaises(config.ConfigError) as caught:
                        config.read_table("p/pyproject.toml", data)
                    self.assertEqual(str(caught.exception), wanted)


def cache_bytes(entries, strings_at=None, count=None):
    """A glibc-ld.so.cache1.1 file of (name, path, flags, hwcap) entries,
    laid out as ldconfig writes it: the header, the table, the strings."""
    import struct
    table_end = ldcache.HEADER_SIZE + len(entries) * ldcache.ENTRY_SIZE
    strings, table = b"", b""
    for name, path, flags, hwcap in entries:
        key = table_end + len(strings)
        strings += name.encode() + b"\0"
        value = table_end + len(strings)
        strings += path.encode() + b"\0"
        table += struct.pack("<iIIIQ", flags, strings_at if strings_at is not None else key, value, 0, hwcap)
    header = ldcache.CACHE_MAGIC + struct.pack("<II", len(entries) if count is None else count, len(strings))
    return header + b"\0" * (ldcache.HEADER_SIZE - len(header)) + table + strings


class Pieces(unittest.TestCase):
    """The cache parser, the loader's search and the copies' tools, each on
    its own: bytes and small files in, no packaging run."""

    def test_cache_parser_on_bytes(self):
        entries = [("libz.so.1", "/opt/hw/libz.so.1", 0x0303, 1), ("libz.so.1", "/usr/lib/libz.so.1", 0x0303, 0),
                   ("libx.so.2", "/usr/lib/libx.so.2", 0x0001, 0)]
        good = cache_bytes(entries)
        # name, the bytes, the entries or the exception
        cases = [
            ("a cache", good, entries),
            ("another format", b"not a cache at all", []),
            ("cut in the header", good[:30], ldcache.CacheError),
            ("cut in the table", good[:ldcache.HEADER_SIZE + 30], ldcache.CacheError),
            ("a table longer than the file", cache_bytes(entries, count=1000), ldcache.CacheError),
            ("a name outside the file", cache_bytes(entries, strings_at=1 << 20), ldcache.CacheError),
        ]
        for name, data, wanted in cases:
            with self.subTest(name):
                if isinstance(wanted, list):
                    self.assertEqual(ldcache.parse_cache(data), wanted)
                else:
                    with self.assertRaises(wanted):
                        ldcache.parse_cache(data)
        work = temp_dir(self)
        for name, data, lookup in (("good", good, ["/usr/lib/libz.so.1", "/opt/hw/libz.so.1"]), ("cut", good[:60], [])):
            with self.subTest("the cache file, " + name):
                with open(os.path.join(work, name), "wb") as f:
                    f.write(data)
                cache = ldcache.LibraryCache(os.path.join(work, name))
                # For no particular hardware first; only the C library's kind of entry.
                self.assertEqual(cache.lookup("libz.so.1"), lookup)
                self.assertEqual(cache.lookup("libx.so.2"), [])

    def test_cycles(self):
        # name, {file: the files it needs}, the cycles
        cases = [
            ("none", {"ext": ("a",), "a": ("b",)}, []),
            ("two", {"ext": ("a",), "a": ("b", "z"), "b": ("a",)}, [("a", "b")]),
            ("three, entered from its middle", {"ext": ("b",), "a": ("b",), "b": ("c",), "c": ("a",)},
             [("a", "b", "c")]),
            ("two apart, one needing the other", {"a": ("b",), "b": ("a", "c"), "c": ("d",), "d": ("c",)},
             [("a", "b"), ("c", "d")]),
            ("a long chain back to its start", dict([("n%05d" % i, ("n%05d" % (i + 1),)) for i in range(5000)]
                                                    + [("n05000", ("n00000",))]),
             [tuple("n%05d" % i for i in range(5001))]),
        ]
        for name, needs, wanted in cases:
            with self.subTest(name):
                self.assertEqual(collection.cycles(needs), wanted)

    def test_search_order_and_candidates_that_do_not_fit(self):
        from packager.libraries import loader
        work = temp_dir(self)
        launcher = os.environ.get("PACKAGER_LAUNCHER", "")
        if not os.path.isfile(launcher):
            self.fail("PACKAGER_LAUNCHER does not name the launcher; run these tests through CTest")
        for place in ("runpath-text", "runpath-elf", "cache", "default"):
            os.makedirs(os.path.join(work, place))
        with open(os.path.join(work, "runpath-text", "libfoo.so.1"), "w") as f:
            f.write("not ELF\n")
        for place in ("runpath-elf", "cache", "default"):
            shutil.copy(launcher, os.path.join(work, place, "libfoo.so.1"))
        info = elf.read(launcher)
        cache = types.SimpleNamespace(lookup=lambda name: [os.path.join(work, "cache", name)])
        defaults = lambda wide: [os.path.join(work, "default")]  # noqa: E731
        resolver = loader.Resolver(cache, defaults)

        def needer(runpath, nodeflib=False):
            dynamic = elf.Dynamic()
            dynamic.wide, dynamic.machine, dynamic.runpath, dynamic.nodeflib = info.wide, info.machine, runpath, nodeflib
            return loader.Object(os.path.join(work, "exe"), dynamic)

        # name, the needer's run path, DF_1_NODEFLIB, where libfoo.so.1 is found
        cases = [
            ("the run path, past a file that is no ELF", "$ORIGIN/runpath-text:$ORIGIN/runpath-elf", False,
             "runpath-elf"),
            ("then the cache", "$ORIGIN/runpath-text", False, "cache"),
            ("not the cache with nodeflib", "$ORIGIN/runpath-text", True, None),
        ]
        for name, runpath, nodeflib, place in cases:
            with self.subTest(name):
                found = resolver.search("libfoo.so.1", needer(runpath, nodeflib))
                self.assertEqual(found, place and os.path.join(work, place, "libfoo.so.1"))
        resolver = loader.Resolver(types.SimpleNamespace(lookup=lambda name: []), defaults)
        self.assertEqual(resolver.search("libfoo.so.1", needer(None)), os.path.join(work, "default", "libfoo.so.1"))

    def test_a_failing_tool_is_one_error_and_leaves_nothing(self):
        def fails(argv):
            return 1, "cannot\nmodify this file\n"

        def missing(argv):
            raise FileNotFoundError(2, "No such file or directory")

        launcher = os.environ.get("PACKAGER_LAUNCHER", "")
        if not os.path.isfile(launcher):
            self.fail("PACKAGER_LAUNCHER does not name the launcher; run these tests through CTest")
        from packager.libraries import loader
        # name, the runner, the error
        from packager.output import folder
        cases = [("a tool that fails", fails, "strip failed on app: cannot modify this file"),
                 ("a tool that cannot be started", missing, "/no/strip: No such file or directory")]
        for name, runner, message in cases:
            with self.subTest(name):
                work = temp_dir(self)
                tools = patching.Tools(False, False, runner)
                tools.strip = "/no/strip" if runner is missing else "strip"
                bundle = collection.Bundle()
                bundle.shipped = [("app", loader.Object(launcher, elf.read(launcher)))]
                plan = Plan()
                with open(launcher, "rb") as f:
                    data = f.read()
                with self.assertRaises(patching.ToolError) as caught:
                    folder.write_directory(os.path.join(work, "out"), "app", data, plan, {}, lambda staging:
                                           patching.ship_libraries(staging, bundle, tools, None, None))
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    unittest.main()
