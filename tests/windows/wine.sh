#!/bin/sh
# Runs a Windows program of the cross-build under Wine, with the build's own Wine prefix.
#   wine.sh PREFIX-DIR create            create the prefix (once per test run; about 15 s)
#   wine.sh PREFIX-DIR run PROGRAM ARGS  run PROGRAM, exit with its exit code
# Call it inside the private network namespace (tests/process/in_netns.sh): Wine creates a
# program's sockets in its wineserver, so that server must live in the same namespace. Any
# server of the prefix left from elsewhere is ended first, and this one is ended at the end.
set -eu
prefix=$1
command=$2
shift 2
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

end_server() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}

case $command in
  create)
    if [ -f "$prefix/system.reg" ]; then exit 0; fi
    mkdir -p "$prefix"
    end_server
    "$wine" wineboot -i >/dev/null 2>&1
    end_server
    ;;
  run)
    end_server
    status=0
    "$wine" "$@" || status=$?
    end_server
    exit $status
    ;;
  *)
    echo "usage: wine.sh PREFIX-DIR create|run PROGRAM ARGS" >&2
    exit 2
    ;;
esac
