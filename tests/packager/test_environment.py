"""The property users rely on: installing unrelated distributions changes
nothing. Each application is packaged with Debian's interpreter, which has
many unrelated python3-* packages installed (scripts/setup.sh installs a
crowd of them), and again from a virtual environment that holds only what
that folder shipped (symbolic links to Debian's installed copies): the two
folders must hold the same files, byte for byte."""

import filecmp
import os
import subprocess
import sys
import unittest

from support import ENV, FIXTURES, PackagerTest, package, temp_dir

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


if __name__ == "__main__":
    unittest.main()
