#!/usr/bin/env bash
# Installs what the Windows build and its tests need beyond scripts/setup.sh,
# from Debian's packages: the mingw-w64 cross compiler and Wine (64-bit only).
# Idempotent: does nothing when everything is there already.
set -euo pipefail

packages=(g++-mingw-w64-x86-64 wine wine64)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
# Wine's recommendations (fonts, sound, 32-bit support ...) are not needed to
# run a console program headless, and would double the download.
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
