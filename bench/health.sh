#!/usr/bin/env bash
# Prints figures for GET /health on the release server: requests per second and
# p99 latency with wrk at 8, 64 and 256 keep-alive connections, then whether
# /health still answers within 100 ms while 1000 idle TCP connections are held.
# A benchmark, not a test: it never fails on a figure.
#
# By default it starts its own stack with deploy/quenmark/native.sh on free
# loopback ports and a throwaway data folder, and stops it at the end. With
# SPECIMEN_BENCH_URL=http://127.0.0.1:8090 it measures a stack that already runs.
# BENCH_SECONDS sets the length of each wrk run (default 5).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
IDLE_CONNECTIONS=1000
PROBES=10
SETTLE_SECONDS=1

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
command -v wrk >/dev/null || die "wrk is not installed (scripts/install-deps installs it)"
command -v python3 >/dev/null || die "python3 is not installed"

# Both sides hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true


TMP=$(mktemp -d /tmp/specimen-bench.XXXXXX)
chmod 755 "$TMP"
STARTED=
HOLDER_PID=
cleanup() {
  if [[ -n $HOLDER_PID ]]; then kill "$HOLDER_PID" 2>/dev/null || true; fi
  if [[ -n $STARTED ]]; then
    "$ROOT/deploy/quenmark/native.sh" stop -DataDir "$TMP/data" >/dev/null 2>&1 || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

if [[ -n ${SPECIMEN_BENCH_URL:-} ]]; then
  BASE=${SPECIMEN_BENCH_URL%/}
  HOST_PORT=${BASE#http://}
  HOST=${HOST_PORT%:*}
  PORT=${HOST_PORT##*:}
  # Load goes to this machine only.
  [[ $HOST =~ ^(127\.[0-9.]+|localhost|\[::1\])$ && $PORT =~ ^[0-9]+$ ]] ||
    die "SPECIMEN_BENCH_URL must be http://127.x.x.x:PORT, http://localhost:PORT or http://[::1]:PORT"
else
  export SPECIMEN_SERVER_BIN=${SPECIMEN_SERVER_BIN:-$ROOT/build/release/bin/server}
  [[ -x $SPECIMEN_SERVER_BIN ]] ||
    die "$SPECIMEN_SERVER_BIN is missing: build it with cmake --preset release && cmake --build --preset release"
  export SPECIMEN_PG_PORT SPECIMEN_REDIS_PORT SPECIMEN_HTTP_PORT
  SPECIMEN_PG_PORT=$(free_port)
  SPECIMEN_REDIS_PORT=$(free_port)
  SPECIMEN_HTTP_PORT=$(free_port)
  while [[ $SPECIMEN_REDIS_PORT == "$SPECIMEN_PG_PORT" ]]; do SPECIMEN_REDIS_PORT=$(free_port); done
  while [[ $SPECIMEN_HTTP_PORT == "$SPECIMEN_PG_PORT" || $SPECIMEN_HTTP_PORT == "$SPECIMEN_REDIS_PORT" ]]; do
    SPECIMEN_HTTP_PORT=$(free_port)
  done
  STARTED=1
  echo "starting a throwaway stack ($SPECIMEN_SERVER_BIN)"
  "$ROOT/deploy/quenmark/native.sh" start -DataDir "$TMP/data" >"$TMP/start.log" 2>&1 || {
    cat "$TMP/start.log" >&2
    die "the stack did not start"
  }
  HOST=127.0.0.1
  PORT=$SPECIMEN_HTTP_PORT
  BASE=http://$HOST:$PORT
fi
URL=$BASE/health
[[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$URL") == 200 ]] || die "$URL does not answer 200"

echo
echo "GET $URL, wrk with 2 threads, keep-alive, ${SECONDS_PER_RUN} s per run"
printf '%-12s %14s %10s %10s\n' connections requests/s p99 errors
for connections in 8 64 256; do
  wrk -t2 -c"$connections" -d"${SECONDS_PER_RUN}s" --timeout 2s --latency "$URL" >"$TMP/wrk.out" 2>&1 || true
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$TMP/wrk.out")
  # Socket errors (connect, read, write, timeout) and answers other than 2xx.
  errors=$(awk '/Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10} /Non-2xx/ {n += $NF} END {print n + 0}' "$TMP/wrk.out")
  printf '%-12s %14s %10s %10s\n' "$connections" "${rps:-?}" "${p99:-?}" "$errors"
done

# Idle connections: a helper opens them (for at most 20 s), reports how many it
# holds, and keeps them open until it is ended (at most 60 s in all).
python3 - "$HOST" "$PORT" "$IDLE_CONNECTIONS" 60 >"$TMP/idle.out" 2>&1 <<'EOF' &
import resource, socket, sys, time

host, port, count, hold = sys.argv[1].strip("[]"), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held, refused = [], 0
opening_ends = time.monotonic() + 20
for _ in range(count):
    if time.monotonic() > opening_ends:
        break
    try:
        held.append(socket.create_connection((host, port), timeout=1))
    except OSError:
        refused += 1
print(len(held), refused, flush=True)
deadline = time.monotonic() + hold - 20
while time.monotonic() < deadline:
    time.sleep(0.2)
EOF
HOLDER_PID=$!
for ((i = 0; i < 300; i++)); do
  [[ -s $TMP/idle.out ]] || ! kill -0 "$HOLDER_PID" 2>/dev/null && break
  sleep 0.1
done
read -r held refused <"$TMP/idle.out" || die "the idle-connection helper failed: $(cat "$TMP/idle.out")"
# The probes measure the held state, not the server taking in the connections.
sleep "$SETTLE_SECONDS"

answered=0
slowest=0
times=()
for ((i = 0; i < PROBES; i++)); do
  result=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 2 "$URL" || true)
  code=${result% *}
  seconds=${result#* }
  [[ $code == 200 ]] && answered=$((answered + 1))
  times+=("$(awk -v s="${seconds:-2}" 'BEGIN {printf "%.1f", s * 1000}')")
  slowest=$(awk -v a="$slowest" -v b="${seconds:-2}" 'BEGIN {print (b > a) ? b : a}')
  sleep 0.1
done
kill "$HOLDER_PID" 2>/dev/null || true
wait "$HOLDER_PID" 2>/dev/null || true
HOLDER_PID=

slowest_ms=$(awk -v s="$slowest" 'BEGIN {printf "%.1f", s * 1000}')
within=$(awk -v s="$slowest" -v a="$answered" -v n="$PROBES" 'BEGIN {print (a == n && s < 0.1) ? "yes" : "no"}')
echo
echo "idle connections held open: $held of $IDLE_CONNECTIONS (refused or timed out: $refused), probed after ${SETTLE_SECONDS} s"
echo "GET /health meanwhile: $answered of $PROBES answered 200, slowest ${slowest_ms} ms; all within 100 ms: $within"
echo "  each probe (ms): ${times[*]}"
