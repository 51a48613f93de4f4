"""Writes the wheel table's lock files, requirements-3.X.txt beside this
file, from requirements.in: for each CPython 3.8-3.13, what pip resolves
today among PyPI's wheels for this machine's platform, pinned, with the
sha256 of the file it chose. With --apps, the application table's instead,
tests/apps/requirements-3.X.txt from tests/apps/requirements.in, for the
interpreters that table runs on (3.8, 3.11, 3.13).

Each version is resolved by that version's own pip (pyenv's, or python3.X
on PATH; for the application table the system's /usr/bin/python3.X first,
the interpreter it runs on): pip evaluates dependencies' markers (tomli
for Python < 3.11 ...) against the interpreter it runs in, whatever
--python-version says.

Run by hand when the pins are to move (it needs PyPI):

    python3 tests/wheels/lock.py [--apps] [3.X ...]

scripts/fetch-wheels.sh then downloads exactly those files, and the tests
install only from them: what PyPI serves tomorrow changes nothing."""

import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
APPS = os.path.join(os.path.dirname(HERE), "apps")
VERSIONS = ["3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]
APPS_VERSIONS = ["3.8", "3.11", "3.13"]
HEADER = ("# Pinned wheels for CPython %s, manylinux x86-64: written by tests/wheels/lock.py%s\n"
          "# from requirements.in; installed with --require-hashes.\n")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def interpreter(version, system_first=False):
    """An interpreter of that version: pyenv's, else python3.X on PATH
    (pyenv's shims are on PATH too, but answer only for the active one);
    with system_first, the system's own before either."""
    system = "/usr/bin/python" + version
    if system_first and os.path.isfile(system):
        return system
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    candidates = sorted(glob.glob(os.path.join(root, "versions", version + ".*", "bin", "python3")))
    found = candidates[-1] if candidates else shutil.which("python" + version)
    if not found:
        raise SystemExit("no Python %s here (pyenv's, or python%s on PATH): its pip must resolve its lock"
                         % (version, version))
    return found


def lock(version, directory=HERE, system_first=False):
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([interpreter(version, system_first), "-m", "pip", "download", "-q",
                        "--disable-pip-version-check", "--only-binary=:all:", "-d", scratch,
                        "-r", os.path.join(directory, "requirements.in")], check=True)
        lines = []
        for name in sorted(os.listdir(scratch), key=str.lower):
            if not name.endswith(".whl"):
                raise SystemExit("pip chose a file that is not a wheel: %s" % name)
            # A wheel's file name is distribution-version-...; the distribution
            # part has its dashes already replaced by underscores.
            distribution, release = name.split("-")[:2]
            lines.append("%s==%s \\\n    --hash=sha256:%s\n"
                         % (distribution.lower().replace("_", "-"), release, sha256(os.path.join(scratch, name))))
    with open(os.path.join(directory, "requirements-%s.txt" % version), "w") as f:
        f.write(HEADER % (version, " --apps" if directory == APPS else ""))
        f.writelines(lines)


def main(argv):
    apps = argv[:1] == ["--apps"]
    if apps:
        argv = argv[1:]
    versions = APPS_VERSIONS if apps else VERSIONS
    for version in argv or versions:
        if version not in versions:
            raise SystemExit("not one of %s: %s" % (", ".join(versions), version))
        if apps:
            lock(version, APPS, system_first=True)
        else:
            lock(version)
        print("locked", "applications" if apps else "wheels", version)


if __name__ == "__main__":
    main(sys.argv[1:])
