#!/usr/bin/env bash
# Prints start-up figures of the release server against a throwaway PostgreSQL and Redis:
#   - the first start on an empty database (schema, seed, menus, catalog), in ms;
#   - RUNS later starts (default 5, STARTUP_RUNS overrides): each from the moment the process
#     is launched to the first 200 answer of GET /health, in ms, and their median;
#   - the number of statements the taxonomy catalog pass sends, on an empty database and on
#     one that already holds the catalog, counted from PostgreSQL's statement log.
# A benchmark, not a test: it never fails on a figure. It builds nothing and stops what it
# started (the server, PostgreSQL and Redis) by process id, whatever the outcome.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SPECIMEN_SERVER_BIN:-$ROOT/build/release/bin/server}
RUNS=${STARTUP_RUNS:-5}
DEADLINE_SECONDS=120

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
[[ -x $SERVER ]] ||
  die "$SERVER is missing: build it with cmake --preset release && cmake --build --preset release"
command -v curl >/dev/null || die "curl is not installed"
command -v psql >/dev/null || die "psql is not installed"
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "STARTUP_RUNS must be a positive number"

start_bench_services startup
PG_LOG=$TMP/services/pg/postgres.log

HTTP_PORT=$(free_port)

# The admin URL with another database name.
database_url() {
  local base=${SPECIMEN_TEST_PG_URL%%\?*}
  echo "${base%/*}/$1?sslmode=disable"
}
admin_sql() { psql "$SPECIMEN_TEST_PG_URL" -qAtX -v ON_ERROR_STOP=1 -c "$1"; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Starts the server on database $1 with data folder $2 and sets ELAPSED_MS to the milliseconds
# from the launch to the first 200 of /health. The server keeps running (SERVER_PID). Called
# directly, never in a subshell, so that the process id stays known to the cleanup.
ELAPSED_MS=
start_server() {
  local database=$1 data=$2 t0 code
  t0=$(now_ms)
  env DATABASE_URL="$(database_url "$database")" REDIS_ADDR="$SPECIMEN_TEST_REDIS_ADDR" \
    HTTP_ADDR="127.0.0.1:$HTTP_PORT" DATA_DIR="$data" MINIO_SECRET_KEY= \
    "$SERVER" >>"$TMP/server.log" 2>&1 &
  SERVER_PID=$!
  while :; do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$HTTP_PORT/health" || true)
    [[ $code == 200 ]] && break
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then
      tail -n 20 "$TMP/server.log" >&2
      SERVER_PID=
      die "the server exited before answering /health"
    fi
    (($(now_ms) - t0 < DEADLINE_SECONDS * 1000)) || die "no 200 from /health within $DEADLINE_SECONDS s"
    sleep 0.005
  done
  ELAPSED_MS=$(($(now_ms) - t0))
}

stop_server() {
  kill -TERM "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

# Statement lines of the server's sessions written to the cluster log after byte $1: the
# statements of the last transaction that touches the taxon table (the catalog pass, which
# runs last in the opening), BEGIN and COMMIT included, then all statements of the start.
count_statements() {
  tail -c +"$(($1 + 1))" "$PG_LOG" | awk '
    match($0, /\[[0-9]+\] LOG:  (execute [^:]*|statement): /) {
      pid = substr($0, RSTART + 1)
      sub(/\].*/, "", pid)
      sql = substr($0, RSTART + RLENGTH)
      total++
      if (sql == "BEGIN") { intx[pid] = 1; n[pid] = 0; taxon[pid] = 0 }
      if (intx[pid]) {
        n[pid]++
        if (sql ~ /taxon/) taxon[pid] = 1
        if (sql == "COMMIT" || sql == "ROLLBACK") {
          if (taxon[pid]) last = n[pid]
          intx[pid] = 0
        }
      }
    }
    END { print (last == "" ? "?" : last), total + 0 }'
}

echo "release server: $SERVER"
admin_sql "CREATE DATABASE startup_bench"

start_server startup_bench "$TMP/data"
stop_server
echo "first start on an empty database (schema, seed, catalog): ${ELAPSED_MS} ms"

times=()
for ((i = 1; i <= RUNS; i++)); do
  start_server startup_bench "$TMP/data"
  stop_server
  times+=("$ELAPSED_MS")
  echo "restart $i: ${ELAPSED_MS} ms to the first 200 of /health"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR] = $1} END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
echo "median of $RUNS restarts: ${median} ms"

# Statement counts, with every statement of the bench databases logged (after the timings,
# so that the logging does not slow them down).
admin_sql "ALTER DATABASE startup_bench SET log_statement = 'all'"
admin_sql "CREATE DATABASE startup_fresh"
admin_sql "ALTER DATABASE startup_fresh SET log_statement = 'all'"

offset=$(stat -c %s "$PG_LOG")
start_server startup_fresh "$TMP/data-fresh"
stop_server
read -r fresh_catalog fresh_total < <(count_statements "$offset")

offset=$(stat -c %s "$PG_LOG")
start_server startup_bench "$TMP/data"
stop_server
read -r merged_catalog merged_total < <(count_statements "$offset")

echo "catalog pass on an empty database: $fresh_catalog statements (whole first start: $fresh_total)"
echo "catalog pass on a database that holds the catalog: $merged_catalog statements (whole start: $merged_total)"
