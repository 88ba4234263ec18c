#!/usr/bin/env bash
# Prints the launcher's start-up time and its memory once idle, on a virtual display:
#   1. from starting build/release/bin/quenmark to its window shown with the logic's title
#      ("Quenmark 1.0.3": the home page's first frame is up), RUNS times (default 5): best
#      and median, in seconds (goal: under 0.3 s);
#   2. its resident memory (VmRSS) 3 s after that, idle (goal: under 60 MB).
# The display, the window manager and the launcher share this machine's cores.
#
# A benchmark, not a test: it fails only on a failed step. It builds the release preset when
# the launcher is missing.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${QUENMARK_BIN:-$ROOT/build/release/bin/quenmark}
RUNS=${RUNS:-5}
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number" >&2; exit 1; }
for tool in xvfb-run xdotool openbox python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
if [[ ! -x $BIN ]]; then
  echo "building the release preset"
  (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
fi

work=$(mktemp -d /tmp/launcher-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ProgramData=$work LANG=zh_CN.UTF-8 HOME=$work

xvfb-run -a -s "-screen 0 1280x900x24" python3 - "$BIN" "$RUNS" <<'PY'
import os, statistics, subprocess, sys, time

binary, runs = sys.argv[1], int(sys.argv[2])
wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1)

def visible():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Quenmark 1.0.3"],
                       capture_output=True)
    return r.returncode == 0 and r.stdout.strip() != b""

def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0

times, memory = [], []
for _ in range(runs):
    start = time.monotonic()
    p = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not visible():
        if p.poll() is not None:
            sys.exit("quenmark ended before its window showed")
        if time.monotonic() - start > 20:
            sys.exit("no window within 20 s")
        time.sleep(0.005)
    times.append(time.monotonic() - start)
    time.sleep(3)
    memory.append(rss(p.pid))
    p.terminate()
    p.wait()
    time.sleep(0.5)
wm.terminate()
print(f"launcher start-up, {runs} runs")
print(f"  start to shown window   best {min(times):.3f} s  median {statistics.median(times):.3f} s  (goal < 0.3 s)")
print(f"  resident memory, idle   best {min(memory):.1f} MB  median {statistics.median(memory):.1f} MB  (goal < 60 MB)")
PY
