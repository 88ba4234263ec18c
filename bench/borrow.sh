#!/usr/bin/env bash
# Prints borrowing figures of the release server against a throwaway PostgreSQL and Redis:
#   1. the latency of POST /borrows with 1 item and with 50 items (median, p99 and mean of
#      BORROW_RUNS submissions each, default 200, alternated, one at a time on one keep-alive
#      connection, every submission on items never borrowed before), and the ratio of the
#      two medians;
#   2. the throughput of the whole cycle (the teacher applies for one item, the lab
#      administrator approves, hands it out and takes it back intact: four requests) at 8
#      and at 64 keep-alive connections, BENCH_SECONDS each (default 5) after one second of
#      warm-up, every cycle on an item never borrowed before: cycles and requests per
#      second, errors, the CPU time the server and PostgreSQL spent per cycle (a figure a
#      busy machine changes less than the rates), and the p50 and p99 latency of each step;
#   3. with the server stopped, the time of one overdue pass over 100,000 orders of which
#      10,000 are lent and past their expected return time, with the check that exactly
#      those 10,000 are overdue afterwards with one alert each, and the time of a second due
#      pass, which must add nothing. The pass is the server's own Server::markOverdue, called
#      by bench/borrow_bench.cpp on a Server over the production pool.
# The load program is bench/borrow_bench.cpp (the release build's bin/borrow_bench). The
# items and the orders of the sweep are written with plain SQL (generate_series); the items
# of the cycles are one per specimen, so that concurrent cycles do not queue on a shared
# specimen row, those of the submissions ten per specimen. The database is the throwaway
# test cluster of tests/support/services.sh, which runs without fsync: commits cost no disk
# flush here. The load program, the server and PostgreSQL share this machine's cores, which
# the figures include.
#
# Settings: BORROW_RUNS, BENCH_SECONDS, BORROW_CYCLE_ITEMS (items prepared for the cycles,
# default 40000) and SPECIMEN_SERVER_BIN (another server program to measure).
#
# A benchmark, not a test: it never fails on a figure, only on a failed check or step.
# It builds the release preset's server and borrow_bench when they are missing, and stops
# what it started (the server, PostgreSQL and Redis) by process id, whatever the outcome.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RELEASE=$ROOT/build/release
SERVER=${SPECIMEN_SERVER_BIN:-$RELEASE/bin/server}
LOAD=$RELEASE/bin/borrow_bench
RUNS=${BORROW_RUNS:-200}
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
CONNECTIONS=(8 64)
# Two runs of 5 s and their warm-up at 3,000 cycles/s, thirty times the rate seen on two
# cores; the load program says so when they run out.
CYCLE_ITEMS=${BORROW_CYCLE_ITEMS:-40000}
ORDERS=100000
LATE=10000
DEADLINE_SECONDS=120

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
for tool in curl psql python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps installs it)"
done
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "BORROW_RUNS must be a positive number"
[[ $SECONDS_PER_RUN =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a positive number"
[[ $CYCLE_ITEMS =~ ^[1-9][0-9]*$ ]] || die "BORROW_CYCLE_ITEMS must be a positive number"

if [[ ! -x $SERVER || ! -x $LOAD ]]; then
  echo "building the release preset (server, borrow_bench)"
  (cd "$ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target server borrow_bench >/dev/null) ||
    die "the release build failed"
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

start_bench_services borrow

start_bench_server borrow_bench

login() {
  curl -s -H 'Content-Type: application/json' -d "{\"username\":\"$1\",\"password\":\"$2\"}" \
    "$BASE/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])' ||
    die "signing in as $1 failed"
}
TEACHER=$(login teacher teacher010)
ADMIN=$(login labadmin lab666)

# The items, in the teacher's lab, at its first storage place.
LAB=$(sql "SELECT lab_id FROM sys_user WHERE username = 'teacher'")
PLACE=$(sql "SELECT min(id) FROM storage_location WHERE lab_id = $LAB")
LOT_SPECIMENS=$((((RUNS + 1) * 51 + 9) / 10))
sql "WITH s AS (INSERT INTO specimen (lab_id, name, category, collect_place)
       SELECT $LAB, '借用压测 ' || g, '昆虫', '校园' FROM generate_series(1, $CYCLE_ITEMS) g
       RETURNING id)
     INSERT INTO specimen_item (specimen_id, code, location_id, status)
     SELECT s.id, 'CYC-' || s.id, $PLACE, 'in_stock' FROM s"
sql "WITH s AS (INSERT INTO specimen (lab_id, name, category, collect_place)
       SELECT $LAB, '成套标本 ' || g, '昆虫', '校园' FROM generate_series(1, $LOT_SPECIMENS) g
       RETURNING id)
     INSERT INTO specimen_item (specimen_id, code, location_id, status)
     SELECT s.id, 'LOT-' || s.id || '-' || k, $PLACE, 'in_stock'
     FROM s CROSS JOIN generate_series(1, 10) k"
sql "ANALYZE"

echo "POST /api/v1/borrows, $RUNS submissions of each size, one at a time"
"$LOAD" submit "127.0.0.1:$HTTP_PORT" "$DB_URL" "$TEACHER" "$RUNS" >"$TMP/submit.txt" ||
  die "the submissions failed"
printf '  %-9s %10s %10s %10s\n' items median-ms p99-ms mean-ms
while read -r size median p99 mean; do
  printf '  %-9s %10s %10s %10s\n' "$size" "$median" "$p99" "$mean"
done <"$TMP/submit.txt"
awk 'NR == 1 { one = $2 } NR == 2 { fifty = $2 }
     END { printf "  ratio 50/1 of the medians: %.2f (goal: at most 3)\n", fifty / one }' \
  "$TMP/submit.txt"

echo
echo "apply -> approve -> lend -> return intact, one item per cycle, ${SECONDS_PER_RUN} s per run, $(nproc) cores"
# CPU seconds the server, and PostgreSQL with every backend it has or had, have used so far:
# a cost per cycle that a busy machine changes less than it changes the rates.
cpu_seconds() {
  local pm
  pm=$(cat "$TMP/services/postgres.pid")
  { awk '{ print "server", $14 + $15 }' "/proc/$SERVER_PID/stat"
    awk '{ print "pg", $14 + $15 + $16 + $17 }' "/proc/$pm/stat"
    for pid in $(ps -o pid= --ppid "$pm"); do
      awk '{ print "pg", $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || true
    done
  } | awk -v hz="$(getconf CLK_TCK)" '{ t[$1] += $2 } END { printf "%.3f %.3f\n", t["server"] / hz, t["pg"] / hz }'
}
for c in "${CONNECTIONS[@]}"; do
  read -r server0 pg0 < <(cpu_seconds)
  "$LOAD" cycles "127.0.0.1:$HTTP_PORT" "$DB_URL" "$TEACHER" "$ADMIN" "$c" "$SECONDS_PER_RUN" \
    >"$TMP/cycles.txt" || die "the cycles at $c connections did not run through"
  read -r server1 pg1 < <(cpu_seconds)
  read -r cps rps errors all < <(head -n 1 "$TMP/cycles.txt")
  echo "  $c connections: $cps cycles/s, $rps requests/s, $errors errors"
  awk -v s0="$server0" -v s1="$server1" -v p0="$pg0" -v p1="$pg1" -v n="$all" 'BEGIN {
    if (n == 0) exit
    printf "    CPU per cycle: server %.2f ms, PostgreSQL %.2f ms (%d cycles in all)\n",
      (s1 - s0) * 1000 / n, (p1 - p0) * 1000 / n, n }' </dev/null
  tail -n +2 "$TMP/cycles.txt" | while read -r step p50 p99; do
    printf '    %-8s p50 %8s ms   p99 %8s ms\n' "$step" "$p50" "$p99"
  done
done

# The sweep runs on the database alone: the server and its own sweep are stopped first.
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=

TEACHER_ID=$(sql "SELECT id FROM sys_user WHERE username = 'teacher'")
HAVE=$(sql "SELECT count(*) FROM borrow_order")
((HAVE + LATE <= ORDERS)) || die "$HAVE orders exist already"
# The late orders come first; of the rest 60 % are back (a sixth of those once overdue, with
# their alert), the others approved, lent or partly back and not yet due, or rejected.
sql "INSERT INTO borrow_order (order_no, applicant_id, lab_id, purpose, borrow_time,
       expect_return_time, actual_return_time, status)
     SELECT 'SW' || lpad(g::text, 17, '0'), $TEACHER_ID, $LAB, '课堂观察',
       now() - interval '40 days' + g * interval '20 seconds',
       CASE WHEN g <= $LATE THEN now() - (1 + g % 2000) * interval '1 minute'
            WHEN g % 10 IN (6, 7, 8) THEN now() + (1 + g % 30) * interval '1 day'
            ELSE now() - interval '40 days' + g * interval '20 seconds' + interval '7 days' END,
       CASE WHEN g > $LATE AND g % 10 <= 5
            THEN now() - interval '40 days' + g * interval '20 seconds' + interval '5 days' END,
       CASE WHEN g <= $LATE THEN 'lent'
            WHEN g % 10 <= 5 THEN 'returned'
            WHEN g % 10 = 6 THEN 'approved'
            WHEN g % 10 = 7 THEN 'lent'
            WHEN g % 10 = 8 THEN 'partial_return'
            ELSE 'rejected' END
     FROM generate_series(1, $((ORDERS - HAVE))) g"
sql "INSERT INTO alert_record (alert_type, ref_type, ref_id, message)
     SELECT 'overdue', 'borrow_order', id, '借用单 ' || order_no || ' 已逾期'
     FROM borrow_order WHERE order_no LIKE 'SW%' AND status = 'returned' AND id % 6 = 0"
sql "ANALYZE"
read -r orders late alerts < <(sql "SELECT count(*),
    count(*) FILTER (WHERE status IN ('lent', 'partial_return') AND expect_return_time < now()),
    (SELECT count(*) FROM alert_record) FROM borrow_order" | tr '|' ' ')

echo
echo "overdue pass (Server::markOverdue) over $orders orders, $late of them late, $alerts alerts filed before"
"$LOAD" sweep "$DB_URL" "$SPECIMEN_TEST_REDIS_ADDR" >"$TMP/sweep.txt" || die "the sweep did not run"
failed=
while read -r pass ms ordersBefore ordersAfter alertsBefore alertsAfter; do
  echo "  pass $pass: $ms ms; overdue orders $ordersBefore -> $ordersAfter," \
    "their alerts $alertsBefore -> $alertsAfter"
  if ((pass == 1)); then
    ((ordersAfter == late && alertsAfter == late)) || failed=1
  else
    ((ordersAfter == ordersBefore && alertsAfter == alertsBefore)) || failed=1
  fi
done <"$TMP/sweep.txt"
total=$(sql "SELECT count(*) FROM alert_record")
echo "  alerts in all: $alerts -> $total (goal: one pass under 1000 ms)"
((total == alerts + late)) || failed=1
[[ -z $failed ]] || die "the overdue pass did not mark exactly the $late late orders with one alert each"
