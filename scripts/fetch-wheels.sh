#!/usr/bin/env bash
# Fills the wheel cache of the packager's wheel table once: every file that
# tests/wheels/requirements-3.X.txt pins, checked against its hash, for each
# CPython 3.8-3.13 (or the versions named); and likewise the application
# table's tests/apps/requirements-3.X.txt, for the versions it has a lock
# for. The tests then install from the cache alone (--no-index
# --find-links). Needs PyPI only the first time: a lock file that has not
# changed since it was fetched is skipped.
#
#   fetch-wheels.sh [3.X ...]
#
# The cache: $PYLAUNCHER_WHEEL_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/pylauncher-wheels.
set -euo pipefail
cd "$(dirname "$0")/.."

cache=${PYLAUNCHER_WHEEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pylauncher-wheels}
python=${PYTHON:-python3}
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.8 3.9 3.10 3.11 3.12 3.13)
mkdir -p "$cache"

fetch() {  # fetch VERSION LOCK STAMP
  local version=$1 lock=$2 stamp=$3 want
  # The stamp holds the lock's hash, so a moved pin fetches again.
  want=$(sha256sum "$lock" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return
  fi
  echo "Fetching the wheels of $lock into $cache" >&2
  # --python-version: the wheels of that interpreter, for this machine's
  # platform, whichever interpreter runs pip. --no-deps: the lock already
  # holds every dependency (resolved by that version's pip), and this pip
  # would judge their markers by its own version. A late patch release
  # (3.X.99): pip takes 3.X for 3.X.0, which Requires-Python may exclude
  # (cryptography: != 3.9.0, != 3.9.1).
  "$python" -m pip download -q --disable-pip-version-check --require-hashes --only-binary=:all: --no-deps \
    --python-version "$version.99" -d "$cache" -r "$lock"
  echo "$want" >"$stamp"
}

for version in "${versions[@]}"; do
  lock=tests/wheels/requirements-$version.txt
  [ -f "$lock" ] || { echo "fetch-wheels.sh: no lock file $lock" >&2; exit 1; }
  fetch "$version" "$lock" "$cache/.fetched-$version"
  # The application table runs on fewer versions.
  apps=tests/apps/requirements-$version.txt
  if [ -f "$apps" ]; then
    fetch "$version" "$apps" "$cache/.fetched-apps-$version"
  fi
done
