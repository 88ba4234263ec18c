#!/usr/bin/env bash
# Prints intake and specimen-list figures of the release server against a throwaway
# PostgreSQL and Redis:
#   - the latency of POST /specimens with quantity 1 and with quantity 100 (median and mean
#     of INTAKE_RUNS calls each, default 20), and the ratio of the two medians;
#   - GET /specimens?limit=50 (one page of 50 rows) as a lab administrator whose lab holds
#     10,000 specimens of two items each: requests per second and latency with wrk at 8
#     keep-alive connections for BENCH_SECONDS (default 5).
# A benchmark, not a test: it never fails on a figure. It builds nothing and stops what it
# started (the server, PostgreSQL and Redis) by process id, whatever the outcome.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SPECIMEN_SERVER_BIN:-$ROOT/build/release/bin/server}
RUNS=${INTAKE_RUNS:-20}
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
LAB_SPECIMENS=10000
DEADLINE_SECONDS=120

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
[[ -x $SERVER ]] ||
  die "$SERVER is missing: build it with cmake --preset release && cmake --build --preset release"
for tool in curl psql wrk python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "INTAKE_RUNS must be a positive number"
[[ $SECONDS_PER_RUN =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a positive number"

start_bench_services intake

start_bench_server intake_bench

TOKEN=$(curl -s -H 'Content-Type: application/json' -d '{"username":"labadmin","password":"lab666"}' \
  "$BASE/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
AUTH="Authorization: Bearer $TOKEN"

# Seconds of one intake of $1 items, as curl measured it; a refused intake ends the bench.
intake() {
  local out code secs
  out=$(curl -s -o "$TMP/answer" -w '%{http_code} %{time_total}' -H "$AUTH" \
    -H 'Content-Type: application/json' \
    -d "{\"name\":\"凤蝶\",\"category\":\"昆虫\",\"quantity\":$1,\"location_id\":1}" \
    "$BASE/api/v1/specimens")
  read -r code secs <<<"$out"
  [[ $code == 200 ]] || die "intake of $1 answered $code: $(cat "$TMP/answer")"
  echo "$secs"
}

# "median mean" in milliseconds of the seconds on standard input.
summary() {
  sort -g | awk '{v[NR] = $1 * 1000; s += $1 * 1000} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f %.2f\n", m, s / NR }'
}

intake 1 >/dev/null  # the first call warms the connections
read -r one_median one_mean < <(for ((i = 0; i < RUNS; i++)); do intake 1; done | summary)
read -r hundred_median hundred_mean < <(for ((i = 0; i < RUNS; i++)); do intake 100; done | summary)
echo "intake of 1 item:    median ${one_median} ms, mean ${one_mean} ms ($RUNS calls)"
echo "intake of 100 items: median ${hundred_median} ms, mean ${hundred_mean} ms ($RUNS calls)"
awk -v a="$one_median" -v b="$hundred_median" 'BEGIN { printf "ratio 100/1 of the medians: %.1f\n", b / a }'

# Fill the lab up to 10,000 specimens of two items each.
have=$(sql "SELECT count(*) FROM specimen WHERE lab_id = 1")
sql "INSERT INTO specimen (lab_id, name, category, collect_place)
     SELECT 1, '标本 ' || g, '昆虫', '校园' FROM generate_series(1, $((LAB_SPECIMENS - have))) g
     WHERE $((LAB_SPECIMENS - have)) > 0"
sql "INSERT INTO specimen_item (specimen_id, code, status)
     SELECT s.id, 'BENCH' || s.id || '-' || k, CASE WHEN k = 1 THEN 'in_stock' ELSE 'borrowed' END
     FROM specimen s CROSS JOIN generate_series(1, 2) k
     WHERE s.name LIKE '标本 %'"
sql "ANALYZE"
rows=$(curl -s -H "$AUTH" "$BASE/api/v1/specimens?limit=50" |
  python3 -c 'import json, sys; print(len(json.load(sys.stdin)["items"]))')
echo "lab of $(sql "SELECT count(*) FROM specimen WHERE lab_id = 1") specimens and" \
  "$(sql "SELECT count(*) FROM specimen_item") items; one page holds $rows rows"
wrk -t2 -c8 -d"${SECONDS_PER_RUN}s" -H "$AUTH" "$BASE/api/v1/specimens?limit=50" >"$TMP/wrk.txt"
awk '/Requests\/sec/ { printf "GET /specimens?limit=50 at 8 connections: %s requests/s", $2 }
     /^    Latency/ { latency = $2 } END { printf ", mean latency %s\n", latency }' "$TMP/wrk.txt"
