#!/usr/bin/env bash
# Runs a Linux-side test COMMAND against the cross-built orvelo-server.exe under wine64:
#   with_windows_server.sh PREFIX SERVER.exe COMMAND [ARG...]
# The test finds the program through ORVELO_SERVER_EXE and runs it in the Wine prefix
# PREFIX, made (or brought up to date) first. Whatever is still running in the prefix
# afterwards is ended; the command's exit status is the script's.
set -uo pipefail
prefix=$1 server=$2
shift 2
if [ ! -f "$server" ]; then
  echo "no $server: build the Windows programs with scripts/build-windows.sh" >&2
  exit 1
fi
"$(dirname "$0")/wine_prefix.sh" make "$prefix" || exit 1
export WINEPREFIX=$prefix WINEDEBUG=-all ORVELO_SERVER_EXE=$server ORVELO_WINE=/usr/lib/wine/wine64
"$@"
status=$?
/usr/lib/wine/wineserver -k 2>/dev/null
exit $status
