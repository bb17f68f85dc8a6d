#!/usr/bin/env bash
# Runs the Windows program, build-windows/bin/orvelo.exe, under Wine with its real panel in
# Chromium: the test WebView2 runtime built beside it hands the page to Debian's Chromium
# (tests/windows/chromium_bridge), reading every answer of the program whole first, as
# WebView2 does.
#   scripts/run-windows.sh [ARG...]
# WINEPREFIX names the Wine prefix (made, and waited for, when it does not exist yet; a
# temporary one when unset). Without DISPLAY it runs on a private X server.
# ORVELO_DEVTOOLS_PORT=N: that Chromium answers the DevTools protocol on 127.0.0.1:N.
# It ends when orvelo.exe ends, and leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build-windows/bin
if [ ! -f "$bin/orvelo.exe" ] || [ ! -f "$bin/webview2-standin/EBWebView/x64/EmbeddedBrowserWebView.dll" ]; then
  echo "run-windows: no $bin/orvelo.exe or its test runtime: build them with scripts/build-windows.sh" >&2
  exit 1
fi
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a "$0" "$@"
fi

temp=$(mktemp -d)
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX=$temp/prefix
fi
bridge=""
cleanup() {
  if [ -n "$bridge" ]; then
    kill "$bridge" 2>/dev/null || true
    wait "$bridge" 2>/dev/null || true
  fi
  tests/windows/wine_prefix.sh end "$WINEPREFIX" >/dev/null 2>&1 || true
  rm -rf "$temp"
}
trap cleanup EXIT
tests/windows/wine_prefix.sh make "$WINEPREFIX"

node tests/windows/chromium_bridge/bridge.js 0 >"$temp/bridge.out" &
bridge=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening //p' "$temp/bridge.out")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "run-windows: the Chromium bridge did not start" >&2
  exit 1
fi

runtime="Z:$(realpath "$bin/webview2-standin" | tr / '\\')"
status=0
WINEDEBUG=-all WEBVIEW2_BROWSER_EXECUTABLE_FOLDER="$runtime" ORVELO_CHROMIUM_BRIDGE=$port \
  /usr/lib/wine/wine64 "$bin/orvelo.exe" "$@" || status=$?
exit $status
