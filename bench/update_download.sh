#!/usr/bin/env bash
# Prints how fast the launcher's update service downloads an installer, beside curl fetching
# the same file from the same server, and the service's memory while it does:
#   1. the test update server (tests/launcher_update/update_server.py; the kernel sends the
#      file) serves a SIZE_MB (default 200) MB file on loopback;
#   2. RUNS times (default 3) each: build/release/bin/update_download_bench downloads it
#      through downloadInstaller into a fresh cache (rate to the last byte, time to the
#      verified file, resident memory before and at its peak), and curl fetches it to a file.
# Goal: the service at 0.8 of curl's rate or better, its memory flat (the peak not growing
# with the file). A benchmark, not a test: it fails only on a failed step. It builds the
# release preset's bench program when it is missing.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${UPDATE_BENCH_BIN:-$ROOT/build/release/bin/update_download_bench}
RUNS=${RUNS:-3}
SIZE_MB=${SIZE_MB:-200}
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number" >&2; exit 1; }
[[ $SIZE_MB =~ ^[1-9][0-9]*$ ]] || { echo "SIZE_MB must be a positive number" >&2; exit 1; }
for tool in curl python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
if [[ ! -x $BIN ]]; then
  echo "building the release preset's update_download_bench"
  (cd "$ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target update_download_bench >/dev/null)
  BIN=$(find "$ROOT/build/release" -name update_download_bench -type f -perm -u+x | head -1)
fi

work=$(mktemp -d /tmp/update-bench.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen

head -c "${SIZE_MB}M" /dev/urandom >"$work/installer.exe"
digest=$(sha256sum "$work/installer.exe" | cut -d' ' -f1)
printf '{"file": "%s"}' "$work/installer.exe" >"$work/control"
coproc SERVER { python3 "$ROOT/tests/launcher_update/update_server.py" "$work/control" "$work/log"; }
read -r server_pid port <&"${SERVER[0]}"
url="http://127.0.0.1:$port/files/installer.exe"

echo "file: $SIZE_MB MB on loopback, $RUNS runs each"
for ((i = 1; i <= RUNS; i++)); do
  rm -rf "$work/cache" && mkdir -p "$work/cache"
  echo -n "service: "
  "$BIN" "$url" "$work/cache" "$digest"
  rm -f "$work/curl.out"
  curl -s -o "$work/curl.out" -w "%{size_download} %{time_total}\n" "$url" |
    awk '{ printf "curl:    %.1f MB  to last byte %.2f s (%.1f MB/s)\n", $1 / 1e6, $2, $1 / 1e6 / $2 }'
done
