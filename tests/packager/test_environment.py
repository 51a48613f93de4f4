"""The property users rely on: installing unrelated distributions changes
nothing. Each application is packaged with Debian's interpreter, which has
many unrelated python3-* packages installed (scripts/setup.sh installs a
crowd of them), and again from a virtual environment that holds only what
that folder shipped (symbolic links to Debian's installed copies): the two
folders must hold the same files, byte for byte.

What the system's packages add to a distribution's requirements is checked
on a listing fed in as dpkg-query prints it, and on this machine's own
package database where there is dpkg."""

import filecmp
import os
import shutil
import subprocess
import sys
import unittest

from support import ENV, FIXTURES, SOURCE_DIR, PackagerTest, package, temp_dir

if SOURCE_DIR not in sys.path:
    sys.path.insert(0, SOURCE_DIR)
from packager.environment import metadata, system_packages  # noqa: E402

DIST_PACKAGES = "/usr/lib/python3/dist-packages"
INPUTS = os.path.join(FIXTURES, "realapps")

# (name, entry arguments, the Debian package it needs)
APPLICATIONS = [
    ("markdown", ["-m", "markdown"], "python3-markdown"),
    ("requests", [os.path.join(INPUTS, "requests_app.py")], "python3-requests"),
    ("rich", ["-m", "rich.markdown"], "python3-rich"),
]


def installed(debian):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", debian], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, universal_newlines=True)
    return result.returncode == 0 and "install ok installed" in result.stdout


def listing(folder):
    return sorted(os.path.relpath(os.path.join(parent, name), folder)
                  for parent, _, names in os.walk(folder) for name in names)


def venv_with(work, entries):
    """A virtual environment of this interpreter whose site-packages holds
    links to the named entries of Debian's dist-packages, and nothing else."""
    venv = os.path.join(work, "venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True, env=ENV)
    result = subprocess.run([os.path.join(venv, "bin", "python"), "-c",
                             "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                            stdout=subprocess.PIPE, universal_newlines=True, check=True, env=ENV)
    site = result.stdout.strip()
    for entry in entries:
        os.symlink(os.path.join(DIST_PACKAGES, entry), os.path.join(site, entry))
    return os.path.join(venv, "bin", "python")


@unittest.skipUnless(os.path.isdir(DIST_PACKAGES) and DIST_PACKAGES in sys.path,
                     "needs Debian's interpreter, whose python3-* packages these are")
class Environment(PackagerTest):
    def test_unrelated_distributions_change_nothing(self):
        for name, entry, debian in APPLICATIONS:
            with self.subTest(name):
                if not installed(debian):
                    self.skipTest("Debian package %s is not installed (scripts/setup.sh installs it)" % debian)
                work = temp_dir(self)
                crowded = os.path.join(work, "crowded")
                self.package_ok(*entry, "-q", "--name", name, "--output", crowded, cwd=work)
                lib = os.path.join(crowded, "lib")
                shipped = sorted(e for e in os.listdir(DIST_PACKAGES) if os.path.lexists(os.path.join(lib, e))
                                 or os.path.lexists(os.path.join(lib, e.split(".")[0] + ".pyc")))
                self.assertTrue(shipped, "nothing of dist-packages shipped")
                python = venv_with(work, shipped)
                alone = os.path.join(work, "alone")
                result = package(*entry, "-q", "--name", name, "--output", alone, cwd=work, python=python)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(listing(alone), listing(crowded))
                names = listing(crowded)
                match, mismatch, errors = filecmp.cmpfiles(crowded, alone, names, shallow=False)
                self.assertEqual((mismatch, errors), ([], []))


def dpkg_listing(*rows):
    """dpkg-query's output for system_packages.LISTING: rows of (package,
    version, status, provides, depends[, pre-depends])."""
    return "".join("\t".join(row + ("",) * (6 - len(row))) + "\n" for row in rows)


INSTALLED = "install ok installed"
# A database in the forms that matter: real packages, versioned and bare
# Provides, alternatives, a removed package whose configuration is left.
DATABASE = dpkg_listing(
    ("python3", "3.11.2-1+b1", INSTALLED, "python3-profiler, python3-supported-max (= 3.11)", "python3.11"),
    ("python3.11", "3.11.2-6", INSTALLED, "", ""),
    ("python3-cffi-backend", "1.15.1-5+b1", INSTALLED,
     "python3-cffi-backend-api-9729, python3-cffi-backend-api-max (= 10495), python3-cffi-backend-api-min (= 9729)",
     "python3 (<< 3.12), python3 (>= 3.11~), libc6 (>= 2.34)"),
    ("python3-cryptography", "38.0.4-3", INSTALLED, "",
     "python3 (>= 3~), python3-cffi-backend-api-min (<= 9729), python3-cffi-backend-api-max (>= 9729), "
     "python3:any, libc6 (>= 2.34)"),
    ("libc6", "2.36-9+deb12u4", "hold ok installed", "", "libgcc-s1"),
    ("libgcc-s1", "12.2.0-14", INSTALLED, "libgcc1 (= 1:12.2.0-14)", "libc6 (>= 2.35)", "gcc-12-base (= 12.2.0-14)"),
    ("gcc-12-base", "12.2.0-14", INSTALLED, "", ""),
    # Three providers of one virtual package, at two versions and none.
    ("old-impl", "1.0-1", INSTALLED, "impl (= 1.0)", ""),
    ("new-impl", "1:0.5-1", INSTALLED, "impl (= 3~beta1)", ""),
    ("any-impl", "2.0-1", INSTALLED, "impl", ""),
    ("removed", "4.0-1", "deinstall ok config-files", "gone, impl (= 9)", ""),
    ("unpacked", "1.0-1", "install ok unpacked", "half-there", ""),
    ("self-provider", "1.0-1", INSTALLED, "myself", "myself, python3"),
)

# package, the packages its relations resolve to in DATABASE
RESOLVED = [
    # Real packages, versions and an architecture qualifier.
    ("python3-cryptography", {"python3", "python3-cffi-backend", "libc6"}),
    # Pre-Depends count.
    ("libgcc-s1", {"libc6", "gcc-12-base"}),
    ("self-provider", {"python3"}),
]

# one clause of Depends, the packages that satisfy it in DATABASE
CLAUSES = [
    ("python3-cffi-backend-api-min (<= 9729)", {"python3-cffi-backend"}),
    ("python3-cffi-backend-api-min (<< 9729)", set()),
    ("python3-cffi-backend-api-max (>= 10495)", {"python3-cffi-backend"}),
    ("python3-cffi-backend-api-max (>> 10495)", set()),
    # A bare Provides satisfies no versioned relation.
    ("python3-cffi-backend-api-9729 (>= 1)", set()),
    ("python3-cffi-backend-api-9729", {"python3-cffi-backend"}),
    # Each provider whose version holds; the real package's own version
    # (1:0.5, epoch included) is not the provided one (3~beta1).
    ("impl", {"old-impl", "new-impl", "any-impl"}),
    ("impl (>= 2)", {"new-impl"}),
    ("impl (>= 3)", set()),
    ("impl (<= 1.0)", {"old-impl"}),
    ("impl (= 1.0)", {"old-impl"}),
    # Alternatives: the first that anything installed satisfies.
    ("not-here | python3-cffi-backend-api-min", {"python3-cffi-backend"}),
    ("python3.11 | python3", {"python3.11"}),
    ("python3 (>= 3.12) | python3.11:any", {"python3.11"}),
    ("python3-supported-max (>= 3.12) | impl (>> 2.9) | python3", {"new-impl"}),
    ("not-here | also-missing", set()),
    # A removed package provides nothing; an unpacked one has its files.
    ("removed", set()),
    ("gone", set()),
    ("half-there", {"unpacked"}),
    ("unpacked (= 1.0-1)", {"unpacked"}),
]

# a, b, whether a is older (-1), the same (0) or newer (1), as dpkg says
VERSIONS = [
    ("1.0", "1.0", 0),
    ("1.0", "1.0-0", 0),
    ("1.0", "1.00", 0),
    ("0:1.0", "1.0", 0),
    ("1.0", "1.1", -1),
    ("1.9", "1.10", -1),
    ("1:0.5", "3.0", 1),
    ("1.0~rc1", "1.0", -1),
    ("1.0~~", "1.0~", -1),
    ("1.0", "1.0a", -1),
    ("1.0a", "1.0+", -1),
    ("1.0+dfsg-1", "1.0-1", 1),
    ("1.0-1", "1.0-1.1", -1),
    ("1.0-1+b1", "1.0-1", 1),
    ("1.0-2", "1.0-10", -1),
    ("2.28.1+dfsg-1", "2.28.1+dfsg-1~bpo11+1", 1),
    ("1.2-3-4", "1.2-3", 1),
    ("1:12.2.0-14", "12.2.0-14", 1),
    ("3.11~", "3.11.2-1+b1", -1),
]


class Recorder:
    """A stand-in for dpkg-query: the output it is given for each option,
    and the calls it was asked."""

    def __init__(self, outputs):
        self.outputs = outputs
        self.calls = []

    def __call__(self, arguments):
        self.calls.append(arguments)
        return self.outputs.get(arguments[0], "")


def installed_packages():
    """The packages dpkg has configured, None without dpkg."""
    if shutil.which("dpkg-query") is None:
        return None
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\\t${Status}\\n"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, universal_newlines=True)
    return {line.split("\t")[0] for line in result.stdout.splitlines() if line.endswith(" installed")}


class SystemPackages(unittest.TestCase):
    def test_relations_resolve_through_provides_and_versions(self):
        installed = system_packages.Installed(DATABASE)
        for package, expected in RESOLVED:
            with self.subTest(package):
                self.assertEqual(installed.depends(package), expected)
        for clause, expected in CLAUSES:
            with self.subTest(clause):
                alternatives = [system_packages.RELATION.match(a).groups() for a in clause.split("|")]
                self.assertEqual(installed.satisfying(alternatives), expected)
        # The removed package's relations are not anyone's.
        self.assertNotIn("removed", system_packages.depends(Recorder({"-W": DATABASE})))

    def test_versions_compare_as_dpkg_does(self):
        dpkg = shutil.which("dpkg")
        for a, b, expected in VERSIONS:
            with self.subTest(a=a, b=b):
                self.assertEqual(system_packages.compare_versions(a, b), expected)
                self.assertEqual(system_packages.compare_versions(b, a), -expected)
                if dpkg:
                    # The table itself, as dpkg reads it.
                    relation = {-1: "lt", 0: "eq", 1: "gt"}[expected]
                    self.assertEqual(subprocess.run([dpkg, "--compare-versions", a, relation, b]).returncode, 0)

    def test_requirements_of_distributions_through_virtual_packages(self):
        work = temp_dir(self)
        dists = {}
        for name in ("cryptography-38.0.4.dist-info", "cffi_backend-1.15.1.dist-info", "mine-1.0.dist-info",
                     "diverted-1.0.dist-info", "shared-1.0.dist-info"):
            os.mkdir(os.path.join(work, name))
            dists[name.split("-")[0]] = metadata.Distribution(os.path.join(work, name))
        real = {key: os.path.realpath(dist.path) for key, dist in dists.items()}
        owned = "".join("%s: %s\n" % pair for pair in [
            ("python3-cryptography", real["cryptography"]),
            ("python3-cffi-backend:amd64", real["cffi_backend"]),
            ("diversion by other from", real["diverted"]),
            ("local diversion to", real["diverted"]),
            ("python3-a, python3-b", real["shared"]),
        ])
        query = Recorder({"-S": owned, "-W": DATABASE})
        found = system_packages.requirements(list(dists.values()), query)
        self.assertEqual(found, {dists["cryptography"]: {dists["cffi_backend"]}, dists["cffi_backend"]: set()})
        # One question of each kind, the owners' of every distribution.
        self.assertEqual([call[0] for call in query.calls], ["-S", "-W"])
        self.assertEqual(sorted(query.calls[0][1:]), sorted(real.values()))
        self.assertEqual(query.calls[1], system_packages.LISTING)

        # Without dpkg, or where it owns none of them: nothing, and no
        # listing asked for.
        for outputs in ({}, {"-S": "python3-other: /elsewhere\n", "-W": DATABASE}):
            query = Recorder(outputs)
            self.assertEqual(system_packages.requirements(list(dists.values()), query), {})
            self.assertEqual([call[0] for call in query.calls], ["-S"])


@unittest.skipIf(installed_packages() is None, "needs dpkg")
class SystemPackageDatabase(unittest.TestCase):
    """This machine's own packages."""

    def test_every_relation_of_a_configured_package_resolves(self):
        # dpkg configures a package only where each clause of its relations
        # holds, so each must resolve, and only to packages that are there.
        configured = installed_packages()
        installed = system_packages.Installed(system_packages._query(system_packages.LISTING))
        self.assertTrue(configured)
        for package in sorted(configured):
            for alternatives in installed.clauses.get(package, ()):
                found = installed.satisfying(alternatives)
                self.assertTrue(found, "%s: %s resolves to nothing" % (package, alternatives))
                self.assertLessEqual(found, set(installed.versions), package)

    def test_cryptography_requires_its_cffi_backend(self):
        if "python3-cryptography" not in installed_packages():
            self.skipTest("Debian package python3-cryptography is not installed (scripts/setup.sh installs it)")
        query = Recorder({})
        query.outputs = {"-W": system_packages._query(system_packages.LISTING)}
        relations = system_packages.depends(query)
        self.assertEqual(len(query.calls), 1)
        # Its CFFI API levels are virtual packages, which the backend provides.
        self.assertIn("python3-cffi-backend", relations["python3-cryptography"])
        self.assertFalse({name for name in relations["python3-cryptography"] if "-api-" in name})

    def test_debian_requests_requires_what_its_package_depends_on(self):
        if "python3-requests" not in installed_packages():
            self.skipTest("Debian package python3-requests is not installed (scripts/setup.sh installs it)")
        dists = metadata.distributions([DIST_PACKAGES])
        calls = []

        def counted(arguments):
            calls.append(arguments[0])
            return system_packages._query(arguments)

        found = system_packages.requirements(dists, counted)
        self.assertEqual(calls, ["-S", "-W"])
        requests = [dist for dist in found if dist.project() == "requests"]
        self.assertTrue(requests, "no distribution of requests owned by its package")
        for dist in requests:
            # Debian's requests lists no requirements of its own: its
            # package's relations are what names them.
            self.assertEqual([name for name, extra, _ in dist.requirements() if extra is None], [])
            required = {other.project() for other in found[dist]}
            self.assertLessEqual({"urllib3", "idna", "certifi"}, required)
            self.assertNotIn("requests", required)

if __name__ == "__main__":
    unittest.main()
