#!/usr/bin/env bash
# run_check.sh WINDOWS_BUILD PROGRAM [ARG...]: runs WINDOWS_BUILD/checks/PROGRAM (with ARGs) under
# wine in a prefix of its own, with the program folder (bin/) on the DLL search path, and returns its exit code.
# 77 (skipped) when the Windows build or wine is missing.
set -euo pipefail
build=$1
program=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
wine=$here/../support/wine.sh
if [[ ! -f $build/checks/$program ]]; then
  echo "SKIPPED: $build/checks/$program is not built (cmake --preset windows && cmake --build --preset windows)"
  exit 77
fi
if [[ ! -x /usr/lib/wine/wine64 ]] && ! command -v wine64 >/dev/null && ! command -v wine >/dev/null; then
  echo "SKIPPED: wine is not installed (Debian 12: apt-get install wine64)"
  exit 77
fi
prefix=$(mktemp -d /tmp/wine-check.XXXXXX)
trap '"$wine" stop "$prefix/wine"; rm -rf "$prefix"' EXIT
"$wine" prefix "$prefix/wine"
# Without an X display, windows are made by wine's display-less driver: checks of windows then
# run headless.
if [[ -z ${DISPLAY:-} ]]; then
  "$wine" run "$prefix/wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
  "$wine" stop "$prefix/wine"  # the desktop starts again with that driver
fi
# The DLLs lie in bin/; wine searches PATH for them.
export WINEPATH="$(cd "$build/bin" && pwd)"
status=0
"$wine" run "$prefix/wine" "$build/checks/$program" "$@" || status=$?
exit "$status"
