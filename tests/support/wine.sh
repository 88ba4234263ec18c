#!/usr/bin/env bash
# Runs Windows programs of the cross-built launcher under wine, in a throwaway prefix.
#   wine.sh prefix DIR        makes a wine prefix in DIR (about 10 s the first time)
#   wine.sh run DIR PROGRAM [ARG...]
#                             runs PROGRAM in that prefix and returns its exit code
#   wine.sh stop DIR          ends the prefix's wine server and every program still in it
# DISPLAY is taken as it is: a program with a window needs an X server (Xvfb in the tests).
set -euo pipefail

wine_bin() {
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    [[ -n $candidate && -x $candidate ]] && { echo "$candidate"; return; }
  done
  echo "wine.sh: wine64 is not installed (Debian 12: apt-get install wine64)" >&2
  return 127
}

wineserver_bin() {
  for candidate in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
    [[ -n $candidate && -x $candidate ]] && { echo "$candidate"; return; }
  done
  return 127
}

setup_env() {
  export WINEPREFIX=$1
  export WINEDEBUG=${WINEDEBUG:--all}
  # No Mono or Gecko installers: the launcher needs neither.
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  export WINEARCH=win64
}

cmd=${1:-}
dir=${2:-}
[[ -n $cmd && -n $dir ]] || { sed -n '2,7p' "$0" >&2; exit 2; }
dir=$(realpath -m "$dir")
case $cmd in
  prefix)
    setup_env "$dir"
    wine=$(wine_bin)
    if [[ ! -f $dir/system.reg ]]; then
      mkdir -p "$dir"
      "$wine" wineboot --init >"$dir.boot.log" 2>&1 || { cat "$dir.boot.log" >&2; exit 1; }
      "$(wineserver_bin)" -w
    fi
    ;;
  run)
    setup_env "$dir"
    shift 2
    exec "$(wine_bin)" "$@"
    ;;
  stop)
    setup_env "$dir"
    "$(wineserver_bin)" -k 2>/dev/null || true
    ;;
  *)
    sed -n '2,7p' "$0" >&2
    exit 2
    ;;
esac
