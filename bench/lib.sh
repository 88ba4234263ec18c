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

# Makes TMP, starts a throwaway PostgreSQL and Redis under it and sources their settings
# (SPECIMEN_TEST_PG_URL, SPECIMEN_TEST_REDIS_ADDR, ...). On exit the server in SERVER_PID
# and both services are stopped by process id and TMP is removed, whatever the outcome.
start_bench_services() {
  TMP=$(mktemp -d "/tmp/specimen-$1.XXXXXX")
  # The cluster's OS user must reach its folder inside.
  chmod 755 "$TMP"
  SERVER_PID=
  trap bench_cleanup EXIT
  bash "$ROOT/tests/support/services.sh" start "$TMP/services" >"$TMP/services.log" 2>&1 || {
    cat "$TMP/services.log" >&2
    die "PostgreSQL and Redis did not start"
  }
  # shellcheck disable=SC1091
  source "$TMP/services/env"
}

bench_cleanup() {
  if [[ -n ${SERVER_PID:-} ]]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  bash "$ROOT/tests/support/services.sh" stop "$TMP/services" >/dev/null 2>&1 || true
  rm -rf "$TMP"
}
