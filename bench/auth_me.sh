#!/usr/bin/env bash
# Prints figures for GET /api/v1/auth/me with a valid token on the release server, beside
# "the floor": the same Redis and database work without HTTP. A benchmark, not a test: it
# never fails on a figure.
#
# What it does:
#   1. starts a throwaway PostgreSQL and Redis with tests/support/services.sh (state in a
#      temporary folder) and the release server (build/release/bin/server, built with the
#      release preset when missing) on a free loopback port, with fixed initial passwords;
#   2. signs in as BENCH_USER (default "admin": the largest menu tree) and measures
#      GET /api/v1/auth/me with "Authorization: Bearer <token>" using wrk --latency at 8 and
#      64 keep-alive connections, BENCH_SECONDS each (default 5), each after a one-second
#      warm-up at the same concurrency, as the floor has: the first requests open the
#      database pool's and the Redis client's connections, whose new PostgreSQL backends start
#      with cold caches, and would otherwise count in the HTTP p99;
#   3. runs the floor at the same concurrency (auth_me_floor.cpp, one thread per connection):
#        raw       one Redis GET of the session key, the account read and the menu query,
#                  exactly the data work of one profile request, through the production
#                  database pool and Redis client (same pool sizes as the server);
#        handlers  the server's authentication layer and profile handler on an in-memory
#                  request: the raw work plus token checking and JSON building.
#      The floor is measured in a separate phase, so the two never compete for the database;
#      wrk and the server, like the floor program, share this machine's cores, which the
#      figures include;
#   4. prints requests per second and p99 latency of each, and the ratio HTTP / floor;
#   5. stops the server and the services it started, by process id.
#
# The floor program is build/release/bin/auth_me_floor when the release build has it;
# otherwise this script compiles bench/auth_me_floor.cpp against the release libraries with
# the server's own link line.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
BENCH_USER=${BENCH_USER:-admin}
CONNECTIONS=(8 64)
RELEASE=$ROOT/build/release
SERVER_BIN=$RELEASE/bin/server

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
command -v wrk >/dev/null || die "wrk is not installed (scripts/install-deps installs it)"
command -v python3 >/dev/null || die "python3 is not installed"
command -v curl >/dev/null || die "curl is not installed"

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

TMP=$(mktemp -d /tmp/specimen-bench-auth.XXXXXX)
chmod 755 "$TMP"
SERVER_PID=
SERVICES_STARTED=
cleanup() {
  if [[ -n $SERVER_PID ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SERVER_PID" 2>/dev/null || true
  fi
  if [[ -n $SERVICES_STARTED ]]; then
    bash "$ROOT/tests/support/services.sh" stop "$TMP/services" >/dev/null 2>&1 || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

if [[ ! -x $SERVER_BIN ]]; then
  echo "building the release preset"
  (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null) ||
    die "the release build failed"
fi

FLOOR_BIN=$RELEASE/bin/auth_me_floor
if [[ ! -x $FLOOR_BIN ]]; then
  FLOOR_BIN=$TMP/auth_me_floor
  link=$(cd "$RELEASE" && ninja -t commands bin/server | tail -n 1)
  [[ $link == *"CMakeFiles/server.dir/cmd/server/main.cpp.o -o bin/server"* ]] ||
    die "cannot read the server's link line from $RELEASE"
  c++ -std=c++23 -O3 -DNDEBUG -I"$ROOT/internal" -isystem /usr/include/postgresql \
    -isystem /usr/include/hiredis -c "$ROOT/bench/auth_me_floor.cpp" -o "$TMP/auth_me_floor.o"
  link=${link/CMakeFiles\/server.dir\/cmd\/server\/main.cpp.o -o bin\/server/$TMP/auth_me_floor.o -o $FLOOR_BIN}
  (cd "$RELEASE" && bash -c "$link") || die "linking the floor program failed"
fi

echo "starting throwaway PostgreSQL and Redis"
SERVICES_STARTED=1
start_services_in "$TMP/services"
# shellcheck disable=SC1091
source "$TMP/services/env"
PG_PORT=$(sed -E 's|.*@127\.0\.0\.1:([0-9]+)/.*|\1|' <<<"$SPECIMEN_TEST_PG_URL")
"$SPECIMEN_TEST_PG_BIN/createdb" -h 127.0.0.1 -p "$PG_PORT" -U postgres bench
DATABASE="postgres://postgres@127.0.0.1:$PG_PORT/bench?sslmode=disable"

HTTP_PORT=$(free_port)
SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
declare -A PASSWORDS=([admin]=benchadm1 [labadmin]=bench2 [teacher]=benchteach [student]=benchstud1)
[[ -n ${PASSWORDS[$BENCH_USER]:-} ]] || die "BENCH_USER must be admin, labadmin, teacher or student"
mkdir -p "$TMP/data"

echo "starting $SERVER_BIN on 127.0.0.1:$HTTP_PORT"
env HTTP_ADDR="127.0.0.1:$HTTP_PORT" DATABASE_URL="$DATABASE" REDIS_ADDR="$SPECIMEN_TEST_REDIS_ADDR" \
  JWT_SECRET="$SECRET" DATA_DIR="$TMP/data" \
  SEED_PASSWORD_ADMIN="${PASSWORDS[admin]}" SEED_PASSWORD_LABADMIN="${PASSWORDS[labadmin]}" \
  SEED_PASSWORD_TEACHER="${PASSWORDS[teacher]}" SEED_PASSWORD_STUDENT="${PASSWORDS[student]}" \
  "$SERVER_BIN" >"$TMP/server.log" 2>&1 &
SERVER_PID=$!
BASE=http://127.0.0.1:$HTTP_PORT
for _ in $(seq 300); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$BASE/health") == 200 ]] && break
  kill -0 "$SERVER_PID" 2>/dev/null || {
    cat "$TMP/server.log" >&2
    die "the server stopped"
  }
  sleep 0.1
done
[[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$BASE/health") == 200 ]] ||
  die "the server does not answer /health"

TOKEN=$(curl -s --max-time 10 -H 'Content-Type: application/json' \
  -d "{\"username\":\"$BENCH_USER\",\"password\":\"${PASSWORDS[$BENCH_USER]}\"}" \
  "$BASE/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])') ||
  die "signing in failed"
URL=$BASE/api/v1/auth/me
[[ $(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "$URL") == 200 ]] ||
  die "$URL does not answer 200 with the token"

declare -A HTTP_RPS HTTP_P99 HTTP_ERR
for c in "${CONNECTIONS[@]}"; do
  wrk -t2 -c"$c" -d1s --timeout 2s -H "Authorization: Bearer $TOKEN" "$URL" >/dev/null 2>&1 || true
  wrk -t2 -c"$c" -d"${SECONDS_PER_RUN}s" --timeout 2s --latency \
    -H "Authorization: Bearer $TOKEN" "$URL" >"$TMP/wrk.out" 2>&1 || true
  HTTP_RPS[$c]=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$TMP/wrk.out")
  # wrk writes latencies with their unit (us, ms, s): convert to milliseconds.
  HTTP_P99[$c]=$(awk '$1 == "99%" {
      v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
      printf "%.2f", (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v }' "$TMP/wrk.out")
  HTTP_ERR[$c]=$(awk '/Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10} /Non-2xx/ {n += $NF} END {print n + 0}' "$TMP/wrk.out")
done

declare -A RAW_RPS RAW_P99 RAW_ERR HND_RPS HND_P99 HND_ERR
for c in "${CONNECTIONS[@]}"; do
  read -r rps p99 err < <("$FLOOR_BIN" raw "$DATABASE" "$SPECIMEN_TEST_REDIS_ADDR" "$SECRET" \
    "$TOKEN" "$c" "$SECONDS_PER_RUN")
  RAW_RPS[$c]=$rps RAW_P99[$c]=$p99 RAW_ERR[$c]=$err
  read -r rps p99 err < <("$FLOOR_BIN" handlers "$DATABASE" "$SPECIMEN_TEST_REDIS_ADDR" \
    "$SECRET" "$TOKEN" "$c" "$SECONDS_PER_RUN")
  HND_RPS[$c]=$rps HND_P99[$c]=$p99 HND_ERR[$c]=$err
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }

echo
echo "GET /api/v1/auth/me as $BENCH_USER, ${SECONDS_PER_RUN} s per run, $(nproc) cores"
printf '%-6s %-34s %12s %10s %7s\n' conns what requests/s p99-ms errors
for c in "${CONNECTIONS[@]}"; do
  printf '%-6s %-34s %12s %10s %7s\n' "$c" "HTTP (wrk, keep-alive)" "${HTTP_RPS[$c]:-?}" \
    "${HTTP_P99[$c]:-?}" "${HTTP_ERR[$c]}"
  printf '%-6s %-34s %12s %10s %7s\n' "$c" "floor: Redis GET + 2 queries" "${RAW_RPS[$c]}" \
    "${RAW_P99[$c]}" "${RAW_ERR[$c]}"
  printf '%-6s %-34s %12s %10s %7s\n' "$c" "in-process handlers, no HTTP" "${HND_RPS[$c]}" \
    "${HND_P99[$c]}" "${HND_ERR[$c]}"
  echo "       HTTP / floor: throughput $(ratio "${HTTP_RPS[$c]:-0}" "${RAW_RPS[$c]}"), p99 $(ratio "${HTTP_P99[$c]:-0}" "${RAW_P99[$c]}")"
done
