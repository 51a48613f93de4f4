#!/usr/bin/env bash
# Starts (start) or stops (stop) the Wine session that the Windows tests share:
# a private prefix under the build folder, its server kept running, and the
# drive D: of the tests. Where Wine cannot run, `start` leaves the reason in
# PREFIX.unusable, the tests skip with it, and this script still succeeds.
#   wine-session.sh start|stop PREFIX DRIVE_D_DIR
set -uo pipefail
action=$1 prefix=$2 drive_d=$3

export WINEPREFIX=$prefix WINEDEBUG=-all LANG=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

unusable() {
  echo "$1" >"$prefix.unusable"
  echo "SKIP: Windows tests under Wine: $1"
  exit 0
}

case $action in
start)
  rm -f "$prefix.unusable"
  command -v wine >/dev/null && command -v wineserver >/dev/null || unusable "wine is not installed"
  mkdir -p "$prefix" "$drive_d" || unusable "cannot create $prefix"
  # Wine's background processes must hold none of the tests' pipes, or reading
  # a test's output would wait for them: they start here, detached from ours.
  # (It is refused, harmlessly, when a server of this prefix already runs.)
  wineserver -p </dev/null >/dev/null 2>&1
  timeout 300 wine wineboot </dev/null >/dev/null 2>&1 || unusable "wineboot failed in $prefix"
  ln -sfn "$drive_d" "$prefix/dosdevices/d:" || unusable "cannot map drive D:"
  echo "Wine session ready: $prefix, D: is $drive_d"
  ;;
stop)
  [ -d "$prefix" ] && command -v wineserver >/dev/null && wineserver -k >/dev/null 2>&1
  exit 0
  ;;
*)
  echo "usage: $0 start|stop PREFIX DRIVE_D_DIR" >&2
  exit 2
  ;;
esac
