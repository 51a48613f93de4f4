"""Writes the wheel table's lock files, requirements-3.X.txt beside this
file, from requirements.in: for each CPython 3.8-3.13, what pip resolves
today among PyPI's wheels for this machine's platform, pinned, with the
sha256 of the file it chose.

Each version is resolved by that version's own pip (python3.X on PATH, or
pyenv's): pip evaluates dependencies' markers (tomli for Python < 3.11 ...)
against the interpreter it runs in, whatever --python-version says.

Run by hand when the pins are to move (it needs PyPI):

    python3 tests/wheels/lock.py [3.X ...]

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
VERSIONS = ["3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]
HEADER = ("# Pinned wheels for CPython %s, manylinux x86-64: written by tests/wheels/lock.py\n"
          "# from requirements.in; installed with --require-hashes.\n")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def interpreter(version):
    """An interpreter of that version: pyenv's, else python3.X on PATH
    (pyenv's shims are on PATH too, but answer only for the active one)."""
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    candidates = sorted(glob.glob(os.path.join(root, "versions", version + ".*", "bin", "python3")))
    found = candidates[-1] if candidates else shutil.which("python" + version)
    if not found:
        raise SystemExit("no Python %s here (pyenv's, or python%s on PATH): its pip must resolve its lock"
                         % (version, version))
    return found


def lock(version):
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([interpreter(version), "-m", "pip", "download", "-q", "--disable-pip-version-check",
                        "--only-binary=:all:", "-d", scratch,
                        "-r", os.path.join(HERE, "requirements.in")], check=True)
        lines = []
        for name in sorted(os.listdir(scratch), key=str.lower):
            if not name.endswith(".whl"):
                raise SystemExit("pip chose a file that is not a wheel: %s" % name)
            # A wheel's file name is distribution-version-...; the distribution
            # part has its dashes already replaced by underscores.
            distribution, release = name.split("-")[:2]
            lines.append("%s==%s \\\n    --hash=sha256:%s\n"
                         % (distribution.lower().replace("_", "-"), release, sha256(os.path.join(scratch, name))))
    with open(os.path.join(HERE, "requirements-%s.txt" % version), "w") as f:
        f.write(HEADER % version)
        f.writelines(lines)


def main(argv):
    for version in argv or VERSIONS:
        if version not in VERSIONS:
            raise SystemExit("not one of %s: %s" % (", ".join(VERSIONS), version))
        lock(version)
        print("locked", version)


if __name__ == "__main__":
    main(sys.argv[1:])
