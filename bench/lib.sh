# shellcheck shell=bash
# Shared plumbing of the benchmark scripts; sourced, never run. ROOT must be set.

die() {
  echo "bench: $*" >&2
  exit 1
}

# A loopback port nobody listens on, below the kernel's ephemeral range.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    ss -Htan "( sport = :$port )" | grep -q . || break
  done
  echo "$port"
}

# The npm packages of the folder $1 (a path under ROOT), pinned by its committed lock file:
# installed with npm ci, as the test command and the build install them, when missing or older
# than the lock.
install_npm_packages() {
  local dir=$ROOT/$1
  [[ -f $dir/node_modules/.package-lock.json && ! $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]] &&
    return 0
  command -v npm >/dev/null || die "npm is not installed (scripts/install-deps installs it)"
  echo "installing the npm packages of $1"
  (cd "$dir" && npm ci --no-audit --no-fund >/dev/null) || die "npm ci in $1 failed"
}

# The test object store's npm packages.
install_object_store_packages() { install_npm_packages tests/support/s3; }

# Starts the throwaway services of tests/support/services.sh with their state in the folder $1
# and their output in $1.log: PostgreSQL and Redis, and with $2 "object-store" the test object
# store too, whose npm packages are installed first. They run in a session of their own, so
# that an interrupt reaches the benchmark, whose cleanup stops them, and not them.
start_services_in() {
  local only=(env SPECIMEN_TEST_SERVICES="postgres redis")
  if [[ ${2:-} == object-store ]]; then
    install_object_store_packages
    only=()
  fi
  setsid --wait "${only[@]}" bash "$ROOT/tests/support/services.sh" start "$1" >"$1.log" 2>&1 || {
    cat "$1.log" >&2
    die "the test services did not start"
  }
}

# Makes TMP, starts a throwaway PostgreSQL and Redis under it (and the object store when $2 is
# "object-store") and sources their settings (SPECIMEN_TEST_PG_URL, SPECIMEN_TEST_REDIS_ADDR,
# ...). On exit the server in SERVER_PID and the services are stopped by process id and TMP is
# removed, whatever the outcome.
start_bench_services() {
  TMP=$(mktemp -d "/tmp/specimen-$1.XXXXXX")
  # The cluster's OS user must reach its folder inside.
  chmod 755 "$TMP"
  SERVER_PID=
  trap bench_cleanup EXIT
  start_services_in "$TMP/services" "${2:-}"
  # shellcheck disable=SC1091
  source "$TMP/services/env"
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Starts SERVER on a fresh database named $1 of the bench services, with the seeded accounts'
# passwords fixed (admin adminpw88, labadmin lab666, teacher teacher010, student student010),
# and waits up to DEADLINE_SECONDS (default 120) for /health. Sets HTTP_PORT, BASE (the
# server's URL), DB_URL, SERVER_PID and sql (runs one statement on the database). Settings in
# the array BENCH_SERVER_ENV (NAME=value) are added to, or replace, the server's environment.
start_bench_server() {
  HTTP_PORT=$(free_port)
  BASE=http://127.0.0.1:$HTTP_PORT
  local base_url=${SPECIMEN_TEST_PG_URL%%\?*}
  DB_URL="${base_url%/*}/$1?sslmode=disable"
  psql "$SPECIMEN_TEST_PG_URL" -qAtX -v ON_ERROR_STOP=1 -c "CREATE DATABASE $1"
  run_bench_server "$1"
}

# Launches SERVER again on the database $1 that start_bench_server made, on the same port, and
# waits for /health as start_bench_server does. Sets SERVER_PID and LAUNCH_MS (milliseconds
# from the launch to the first 200 of /health). Called directly, never in a subshell, so that
# the process id stays known to the cleanup.
run_bench_server() {
  local t0
  t0=$(now_ms)
  env DATABASE_URL="$DB_URL" REDIS_ADDR="$SPECIMEN_TEST_REDIS_ADDR" HTTP_ADDR="127.0.0.1:$HTTP_PORT" \
    DATA_DIR="$TMP/data" MINIO_SECRET_KEY= JWT_SECRET="$1-secret-0123456789abcdef" \
    SEED_PASSWORD_ADMIN=adminpw88 SEED_PASSWORD_LABADMIN=lab666 \
    SEED_PASSWORD_TEACHER=teacher010 SEED_PASSWORD_STUDENT=student010 \
    ${BENCH_SERVER_ENV[@]+"${BENCH_SERVER_ENV[@]}"} "$SERVER" >>"$TMP/server.log" 2>&1 &
  SERVER_PID=$!
  until [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$BASE/health" || true) == 200 ]]; do
    kill -0 "$SERVER_PID" 2>/dev/null || {
      tail -n 20 "$TMP/server.log" >&2
      SERVER_PID=
      die "the server exited before answering /health"
    }
    (($(now_ms) - t0 < ${DEADLINE_SECONDS:-120} * 1000)) ||
      die "no 200 from /health within ${DEADLINE_SECONDS:-120} s"
    sleep 0.01
  done
  LAUNCH_MS=$(($(now_ms) - t0))
}

# Stops the server that start_bench_server or run_bench_server launched.
stop_bench_server() {
  kill -TERM "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

sql() { psql "$DB_URL" -qAtX -v ON_ERROR_STOP=1 -c "$1"; }

bench_cleanup() {
  if [[ -n ${SERVER_PID:-} ]]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  bash "$ROOT/tests/support/services.sh" stop "$TMP/services" >/dev/null 2>&1 || true
  rm -rf "$TMP"
}
