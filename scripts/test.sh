#!/usr/bin/env bash
# The whole test suite: builds the launcher against every CPython from 3.8 on
# that this machine has and runs each build's tests with CTest.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

jobs=$(nproc)
# CI runs the real-application table's smaller part (its rows marked `ci`,
# one of each kind, tests/packager/test_apps.py) on Debian's interpreter
# alone, so that a machine of two cores stays within the hour; here the
# whole table runs on each interpreter it has a lock for (3.8, 3.11, 3.13).
apps_elsewhere=
if [ "${CI:-}" = true ]; then
  export PACKAGER_APPS_TABLE=small
  apps_elsewhere='|^packager\.apps$'
fi
failed=()
passed=()

# build_and_test LABEL PYTHON [CMAKE OPTION ...]: one build, its CTest run
# (without the tests that match $skip, when it is set).
skip=
build_and_test() {
  local label=$1 python=$2 build=build/test-$1
  shift 2
  mkdir -p build
  echo "=== Python $label ($python)"
  if cmake -S . -B "$build" -DPython3_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" \
       >"$build.log" 2>&1 &&
     cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 &&
     ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 ${skip:+-E "$skip"}; then
    passed+=("$label")
  else
    echo "--- Python $label failed; build log: $build.log" >&2
    tail -20 "$build.log" >&2
    failed+=("$label")
  fi
}

version_of() { "$1" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])'; }

# Every interpreter gets the whole suite but for parts whose outcome does
# not depend on the version between the oldest and the newest: the
# packager's fault table (signals at each stage, a minute on two cores), its
# command line, its error messages and its result check, its static types
# (checked as 3.8 reads them, whatever runs the check), the shared
# libraries it ships (ELF files, whatever the interpreter), packages' data
# and reproducible output, and the launcher under valgrind; and
# the wheel table (two minutes on two cores), whose pip and wheels the
# oldest and the newest bound. Those run on the first interpreter (Debian's,
# the whole wheel table), the oldest and the newest, so that a machine of two
# cores stays within the hour.
# The pip install's suite builds the toolkit itself, for the system's
# interpreter, the oldest and the newest, whatever the build it runs in: it
# runs in the first build alone.
mapfile -t pythons < <(bash scripts/pythons.sh)
count=${#pythons[@]}
for index in "${!pythons[@]}"; do
  python=${pythons[$index]}
  if [ "$index" -gt 1 ] && [ "$index" -lt $((count - 1)) ]; then
    skip='^packager\.(faults|cli|errors|wheels|check|libraries|packages|reproducible|install|types)$|Memcheck'"$apps_elsewhere" build_and_test "$(version_of "$python")" "$python"
  elif [ "$index" -gt 0 ]; then
    skip='^packager\.install$'"$apps_elsewhere" build_and_test "$(version_of "$python")" "$python"
  else
    build_and_test "$(version_of "$python")" "$python"
  fi
done

# The launcher links the interpreter's static library wherever there is one,
# as every build above does. The other way, on the shared libpython, is built
# too, for what
# the link changes: the launcher's end-to-end tests and the suites that run
# packaged applications (not the analysis, which does not depend on it).
# Suites that test the packager alone (its analysis, its command line, its
# faults, the environments it reads) gain nothing from another launcher:
# the extra builds run the launcher's tests and the suites that run
# packaged applications.
packager_only='^packager\.(analysis|apps|check|cli|environment|errors|faults|graph|install|interpreters|realapps|reproducible|scanning|sitedirs|structure|suites|types)$'
python=$(bash scripts/pythons.sh | sed -n 1p)
if [ -n "$python" ]; then
  skip="${packager_only%)\$}|onefile|wheels)\$" \
    build_and_test "$(version_of "$python")-shared" "$python" -DLAUNCHER_STATIC_PYTHON=OFF
fi

# Memory safety, once, against the first interpreter found (Debian's own, the
# one every machine has): the suite again, less what tests the packager
# alone, with the launcher built under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the path-logic fuzzer
# for a bounded time.
python=$(bash scripts/pythons.sh | sed -n 1p)
if [ -n "$python" ]; then
  skip="${packager_only%)\$}|wheels)\$" build_and_test "$(version_of "$python")-sanitize" "$python" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DLAUNCHER_SANITIZE=ON
fi

echo "=== Windows x86-64, test build under Wine"
bash scripts/test-windows.sh
case $? in
  0) windows=passed ;;
  77) windows=skipped ;;
  *) windows=failed ;;
esac

echo "Python versions passed: ${passed[*]:-none}"
echo "Python versions failed: ${failed[*]:-none}"
echo "Windows build: $windows"
[ ${#passed[@]} -gt 0 ] && [ ${#failed[@]} -eq 0 ] && [ "$windows" != failed ]
