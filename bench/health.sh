#!/usr/bin/env bash
# Prints figures for GET /health on the release server:
#   1. requests per second and p99 latency with wrk at 8, 64 and 256 keep-alive
#      connections, beside nginx serving a static file with the same body and
#      content type (started here on a free loopback port, one worker per core),
#      and the ratio server / nginx;
#   2. the latency of single /health probes (each, and the slowest) while 10,000
#      idle connections and 2,000 slow ones (a header byte every 5 s, opened again
#      whenever the server cuts them) are held by bench/hold_connections.py, with
#      the server's resident memory before and meanwhile.
# wrk, nginx and the holder share the machine's cores with the server. A
# benchmark, not a test: it never fails on a figure.
#
# By default it starts its own stack with deploy/quenmark/native.sh on free
# loopback ports and a throwaway data folder, and stops it at the end. With
# SPECIMEN_BENCH_URL=http://127.0.0.1:8090 it measures a stack that already runs.
# BENCH_SECONDS sets the length of each wrk run (default 5); BENCH_IDLE and
# BENCH_SLOW the connections held (default 10000 and 2000).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
IDLE_CONNECTIONS=${BENCH_IDLE:-10000}
SLOW_CONNECTIONS=${BENCH_SLOW:-2000}
PROBES=20
SETTLE_SECONDS=2

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
command -v wrk >/dev/null || die "wrk is not installed (scripts/install-deps installs it)"
command -v python3 >/dev/null || die "python3 is not installed"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $NGINX ]] || "$ROOT/scripts/install-deps" --bench
[[ -x $NGINX ]] || die "nginx is not installed (scripts/install-deps --bench installs nginx-light)"

# Both sides hold one descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

TMP=$(mktemp -d /tmp/specimen-bench.XXXXXX)
chmod 755 "$TMP"
STARTED=
HOLDER_PID=
NGINX_PID=
cleanup() {
  if [[ -n $HOLDER_PID ]]; then kill "$HOLDER_PID" 2>/dev/null || true; fi
  if [[ -n $NGINX_PID ]]; then kill "$NGINX_PID" 2>/dev/null || true; fi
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

# The server's process: the one listening on its port.
SERVER_PID=$(ss -Htlnp "( sport = :$PORT )" | sed -nE 's/.*pid=([0-9]+).*/\1/p' | head -n 1)
rss_mb() {
  if [[ -z $SERVER_PID || ! -r /proc/$SERVER_PID/status ]]; then
    echo "?"
    return
  fi
  awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$SERVER_PID/status"
}

# nginx serves the same bytes with the same content type from a file.
mkdir -p "$TMP/nginx/logs" "$TMP/nginx/html"
chmod 755 "$TMP/nginx" "$TMP/nginx/html"
curl -s --max-time 5 "$URL" >"$TMP/nginx/html/health"
chmod 644 "$TMP/nginx/html/health"
CONTENT_TYPE=$(curl -s -o /dev/null -w '%{content_type}' --max-time 5 "$URL")
NGINX_PORT=$(free_port)
while [[ $NGINX_PORT == "$PORT" ]]; do NGINX_PORT=$(free_port); done
cat >"$TMP/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
user root;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $TMP/nginx/html;
    location = /health { types { } default_type "$CONTENT_TYPE"; }
  }
}
CONF
"$NGINX" -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" >"$TMP/nginx/logs/stdout.log" 2>&1 &
NGINX_PID=$!
NGINX_URL=http://127.0.0.1:$NGINX_PORT/health
for ((i = 0; i < 50; i++)); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$NGINX_URL") == 200 ]] && break
  sleep 0.1
done
[[ $(curl -s "$NGINX_URL") == $(cat "$TMP/nginx/html/health") ]] ||
  die "nginx does not serve the body: $(cat "$TMP/nginx/logs/error.log")"

# CPU time (clock ticks, user + system) used so far by the processes given.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

# Prints "requests/s p99 errors cpu-µs-per-request" of one wrk run against $1 with $2
# connections; the CPU is that of the processes $3... (the server, or nginx's workers).
# Other load on the machine moves requests/s a lot; the CPU per request much less.
measure() {
  local url=$1 connections=$2
  shift 2
  local before after
  before=$(cpu_ticks "$@")
  wrk -t2 -c"$connections" -d"${SECONDS_PER_RUN}s" --timeout 2s --latency "$url" >"$TMP/wrk.out" 2>&1 || true
  after=$(cpu_ticks "$@")
  local rps p99 errors requests cpu
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk.out")
  requests=$(awk '/requests in/ {print $1}' "$TMP/wrk.out")
  cpu=$(awk -v t=$((after - before)) -v n="${requests:-0}" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {if (n > 0) printf "%.1f", t / hz * 1e6 / n; else print "?"}')
  p99=$(awk '$1 == "99%" {print $2}' "$TMP/wrk.out")
  # Socket errors (connect, read, write, timeout) and answers other than 2xx.
  errors=$(awk '/Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10} /Non-2xx/ {n += $NF} END {print n + 0}' "$TMP/wrk.out")
  echo "${rps:-0} ${p99:-?} $errors $cpu"
}

echo
echo "GET /health, wrk with 2 threads, keep-alive, ${SECONDS_PER_RUN} s per run; nginx serves the same body from a file"
echo "(cpu: microseconds of CPU per request, the server's process or nginx's workers)"
NGINX_WORKERS=$(pgrep -P "$NGINX_PID" | tr '\n' ' ')
printf '%-6s %10s %9s %6s %6s %10s %9s %6s %6s %7s %7s\n' conns server/s p99 errors cpu \
  nginx/s p99 errors cpu ratio cpu-ratio
for connections in 8 64 256; do
  # shellcheck disable=SC2086
  read -r rps p99 errors cpu < <(measure "$URL" "$connections" "$SERVER_PID")
  # shellcheck disable=SC2086
  read -r nrps np99 nerrors ncpu < <(measure "$NGINX_URL" "$connections" $NGINX_WORKERS)
  ratio=$(awk -v a="$rps" -v b="$nrps" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "?"}')
  cratio=$(awk -v a="$cpu" -v b="$ncpu" 'BEGIN {if (a > 0) printf "%.2f", b / a; else print "?"}')
  printf '%-6s %10s %9s %6s %6s %10s %9s %6s %6s %7s %7s\n' "$connections" "$rps" "$p99" "$errors" \
    "$cpu" "$nrps" "$np99" "$nerrors" "$ncpu" "$ratio" "$cratio"
done
echo "(ratio: server requests/s over nginx's; cpu-ratio: nginx's CPU per request over the server's)"
kill "$NGINX_PID" 2>/dev/null || true
wait "$NGINX_PID" 2>/dev/null || true
NGINX_PID=

# Hostile load: idle and slow connections held by a helper while single probes run.
rss_before=$(rss_mb)
python3 "$ROOT/bench/hold_connections.py" "$HOST" "$PORT" "$IDLE_CONNECTIONS" "$SLOW_CONNECTIONS" 120 \
  >"$TMP/hold.out" 2>&1 &
HOLDER_PID=$!
for ((i = 0; i < 600; i++)); do
  if grep -q '^ready' "$TMP/hold.out" 2>/dev/null || ! kill -0 "$HOLDER_PID" 2>/dev/null; then break; fi
  sleep 0.1
done
read -r _ idle_held idle_refused slow_held < <(grep '^ready' "$TMP/hold.out") ||
  die "the connection holder failed: $(cat "$TMP/hold.out")"
# The probes measure the held state, not the server taking in the connections.
sleep "$SETTLE_SECONDS"
rss_during=$(rss_mb)

answered=0
slowest=0
times=()
for ((i = 0; i < PROBES; i++)); do
  result=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 2 "$URL" || true)
  code=${result% *}
  seconds=${result#* }
  ms=$(awk -v s="${seconds:-2}" 'BEGIN {printf "%.1f", s * 1000}')
  if [[ $code == 200 ]]; then
    answered=$((answered + 1))
    times+=("$ms")
  else
    times+=("failed(${code:-000},${ms})")
  fi
  slowest=$(awk -v a="$slowest" -v b="${seconds:-2}" 'BEGIN {print (b > a) ? b : a}')
  sleep 0.5
done
rss_after=$(rss_mb)
kill -TERM "$HOLDER_PID" 2>/dev/null || true
wait "$HOLDER_PID" 2>/dev/null || true
HOLDER_PID=
read -r _ idle_open slow_cut slow_failed < <(grep '^done' "$TMP/hold.out") || true

slowest_ms=$(awk -v s="$slowest" 'BEGIN {printf "%.1f", s * 1000}')
within=$(awk -v s="$slowest" -v a="$answered" -v n="$PROBES" 'BEGIN {print (a == n && s < 0.1) ? "yes" : "no"}')
echo
echo "held: $idle_held of $IDLE_CONNECTIONS idle (refused or timed out: $idle_refused), $slow_held of $SLOW_CONNECTIONS slow (a header byte every 5 s)"
echo "GET /health meanwhile ($PROBES probes, 0.5 s apart, from ${SETTLE_SECONDS} s after): $answered answered 200, slowest ${slowest_ms} ms; all within 100 ms: $within"
echo "  each probe (ms; a failed one shows its status, 000 for none): ${times[*]}"
echo "slow connections cut by the server: ${slow_cut:-?} (each opened again; failed to open: ${slow_failed:-?}); idle ones still open at the end: ${idle_open:-?}"
echo "server RSS: ${rss_before} MB before, ${rss_during} MB once held, ${rss_after} MB after the probes"
