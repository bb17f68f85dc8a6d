#!/usr/bin/env bash
# The Wine prefixes in which the tests run the Windows programs. Every test makes its own
# prefix before a Windows program runs in it, and never uses one that a machine keeps
# (~/.wine, say) from earlier runs:
#   wine_prefix.sh make PREFIX   makes it, or brings it up to date, and waits until it is
#                                ready (Wine's first start takes some 10 s, more than a
#                                program's start-up in a test should wait), and starts
#                                its Wine server to stay until the end, with no standard
#                                streams of the caller: a server or service that a
#                                test program's process started would hold that
#                                test's output open, and CTest waits for its end
#   wine_prefix.sh end PREFIX    ends everything Wine runs in it and fails when a
#                                process of the prefix is still there 10 s later
set -uo pipefail
action=$1 prefix=$2
wine() { WINEPREFIX=$prefix WINEDEBUG=-all "$@"; }
case "$action" in
  make)
    mkdir -p "$prefix"
    # Without a display Wine cannot ask for its .NET and HTML runtimes, which no
    # program here uses: it is told not to look for them.
    export WINEDLLOVERRIDES="mscoree=;mshtml="
    wine /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
    if ! wine /usr/lib/wine/wine64 wineboot -i </dev/null >"$prefix.log" 2>&1; then
      echo "wineboot failed in $prefix:" >&2
      cat "$prefix.log" >&2
      exit 1
    fi
    ;;
  end)
    wine /usr/lib/wine/wineserver -k 2>/dev/null
    # The processes of the prefix carry its name in their environment (this
    # script does not).
    left() { grep -lzx "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3; }
    for _ in $(seq 100); do
      [ -z "$(left)" ] && exit 0
      sleep 0.1
    done
    echo "still running in $prefix:" >&2
    for pid in $(left); do echo "$pid: $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)" >&2; done
    exit 1
    ;;
  *)
    echo "usage: wine_prefix.sh make|end PREFIX" >&2
    exit 2
    ;;
esac
