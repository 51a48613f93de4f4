#!/usr/bin/env bash
# Prints, one a line, every CPython from 3.8 on that this machine can embed:
# Debian's own, then each under pyenv's versions folder. One without a shared
# libpython is skipped.
set -uo pipefail

seen=" "
emit() {
  local exe=$1 real
  [ -x "$exe" ] || return 0
  real=$(readlink -f "$exe")
  case "$seen" in *" $real "*) return 0 ;; esac
  "$exe" -c 'import os, sys, sysconfig
lib = os.path.join(sysconfig.get_config_var("LIBDIR") or "", sysconfig.get_config_var("LDLIBRARY") or "")
sys.exit(0 if sys.version_info >= (3, 8) and lib.endswith(".so") and os.path.exists(lib) else 1)' 2>/dev/null || return 0
  seen+="$real "
  echo "$exe"
}

emit /usr/bin/python3
root=${PYENV_ROOT:-$HOME/.pyenv}
for minor in 8 9 10 11 12 13; do
  for dir in "$root"/versions/3."$minor".*; do
    emit "$dir/bin/python3"
  done
done
