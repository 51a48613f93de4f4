#!/usr/bin/env bash
# The Windows build's tests: cross-builds the launcher with mingw-w64 against
# the stand-in python38.dll (a test build, never a release) and runs it under
# Wine (tests/windows). Exit status 0 passed, 1 failed, 77 skipped because
# this machine cannot do it (the reason is printed).
set -uo pipefail
cd "$(dirname "$0")/.."

skip() {
  echo "SKIP: Windows build: $1"
  exit 77
}

bash scripts/setup-windows.sh || skip "the cross compiler and Wine cannot be installed"
for tool in x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres wine wineserver; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done

build=build/test-windows
mkdir -p build
if ! { cmake -S tests/windows -B "$build" >"$build.log" 2>&1 &&
       cmake --build "$build" -j "$(nproc)" >>"$build.log" 2>&1; }; then
  echo "--- Windows build failed; build log: $build.log" >&2
  tail -20 "$build.log" >&2
  exit 1
fi
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300 || exit 1
if [ -f "$build/wineprefix.unusable" ]; then
  skip "Wine cannot run here: $(cat "$build/wineprefix.unusable") (the checks of the binary passed)"
fi
