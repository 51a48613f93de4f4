#!/usr/bin/env bash
# Installs, from Debian's packages, what one command needs:
#   setup.sh demo       building the launcher and packaging the example
#   setup.sh [test]     the whole test suite (the default)
#   setup.sh PKG ...    the packages named
#   setup.sh [test] also fills the cache of PyPI wheels that the wheel table
#   installs from (scripts/fetch-wheels.sh), once.
# Idempotent: does nothing when everything is there already.
set -euo pipefail

# The demo: the compiler, CMake, the interpreter and its headers, and
# patchelf, with which the packager gives the shipped copies their run paths;
# zstd's static library, which the single file's launcher decompresses a
# compressed file with (--compress).
demo=(g++ cmake make python3 libpython3-dev patchelf libzstd-dev)
# Unrelated distributions, as an ordinary developer's machine has them: the
# analysis must ship the same folder whatever else is installed, and deep or
# wide optional chains (symbolic maths, plotting, notebooks, web frameworks,
# test tools) are where it used to crash or swallow the environment.
crowd=(python3-sympy python3-scipy python3-matplotlib python3-pil python3-flask python3-pytest
       python3-sphinx python3-ipython python3-jedi python3-trio python3-dotenv python3-pydantic
       python3-pandas python3-bs4 python3-html5lib python3-jinja2 python3-networkx python3-hypothesis
       python3-tornado python3-twisted python3-psutil python3-paramiko python3-sqlalchemy python3-django
       python3-serial python3-tqdm python3-dateutil python3-aiohttp python3-httpx python3-openpyxl
       python3-tabulate python3-msgpack python3-simplejson python3-ujson)
# The suite: GoogleTest; the sandbox; the tools that strip the shipped
# copies and fix their run paths; openssl for the tests' certificates; the
# memory-safety checks (clang with its sanitizer and fuzzer runtime, the
# symbolizer, valgrind); Debian's packages of real applications that the
# packager's tests package and run (mypy among them checks the packager's
# own types too).
test=("${demo[@]}" libgtest-dev libgmock-dev bubblewrap patchelf binutils openssl
      clang libclang-rt-dev llvm valgrind
      python3-sqlparse python3-yaml python3-click python3-tk
      python3-pygments python3-docutils python3-markdown python3-rich pylint python3-babel
      python3-cryptography python3-lxml python3-requests python3-numpy mypy black tzdata
      python3-pip python3-venv "${crowd[@]}")
mode=${1:-test}
case "$mode" in
  demo) packages=("${demo[@]}") ;;
  test) packages=("${test[@]}") ;;
  *) packages=("$@") ;;
esac

install() {
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  # Recommendations (Wine's fonts, sound and 32-bit support, gnuplot's image
  # tools ...) are not needed headless, and would double the download.
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || install
# The wheel table's pinned wheels, with Debian's pip; only the suite needs them.
if [ "$mode" = test ]; then
  bash "$(dirname "$0")/fetch-wheels.sh"
fi
