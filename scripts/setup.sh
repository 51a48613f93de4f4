#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, or the
# packages named as arguments. Idempotent: does nothing when everything is
# there already.
set -euo pipefail

packages=(g++ cmake make libgtest-dev libgmock-dev python3 libpython3-dev bubblewrap python3-sqlparse)
# The memory-safety checks: clang with its sanitizer and fuzzer runtime, the
# symbolizer for readable reports, and valgrind.
packages+=(clang libclang-rt-dev llvm valgrind)
[ $# -gt 0 ] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
# Recommendations (Wine's fonts, sound and 32-bit support, gnuplot's image
# tools ...) are not needed headless, and would double the download.
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
