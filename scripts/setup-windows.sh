#!/usr/bin/env bash
# Installs what the Windows build and its tests need beyond scripts/setup.sh,
# from Debian's packages: the mingw-w64 cross compiler and Wine (64-bit only).
# Idempotent: does nothing when everything is there already.
set -euo pipefail
exec bash "$(dirname "$0")/setup.sh" g++-mingw-w64-x86-64 wine wine64
