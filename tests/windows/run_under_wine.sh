#!/usr/bin/env bash
# Runs a cross-built Windows program under Debian's wine64 in a Wine prefix of its own:
#   run_under_wine.sh PREFIX PROGRAM.exe [ARG...]
# The prefix is made (or brought up to date) first. Whatever the program left running in
# the prefix is ended afterwards; the program's exit status is the script's.
set -uo pipefail
prefix=$1 program=$2
shift 2
if [ ! -f "$program" ]; then
  echo "no $program: build the Windows programs with scripts/build-windows.sh" >&2
  exit 1
fi
"$(dirname "$0")/wine_prefix.sh" make "$prefix" || exit 1
export WINEPREFIX=$prefix WINEDEBUG=-all
/usr/lib/wine/wine64 "$program" "$@"
status=$?
/usr/lib/wine/wineserver -k 2>/dev/null
exit $status
