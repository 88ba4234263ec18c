#!/usr/bin/env bash
# Prints stocktake, statistics and export figures of the release server against a throwaway
# PostgreSQL and Redis, as the lab administrator, on a lab of 100,000 items (50,000
# specimens of two items each, six categories, some names with commas or double quotes) and
# 20,000 borrow orders of one to three lines over the last 60 days, all written with plain SQL
# (generate_series):
#   1. POST /stocktakes, each snapshotting every item of the lab: median and the single
#      times of STOCKTAKE_RUNS calls (default 3);
#   2. GET /stats without filters, with "category", with "from"/"to" and with all three:
#      median and p99 of STATS_RUNS calls each (default 50), one at a time;
#   3. GET /stats/export?kind=stock beside psql's \copy of the same query to a file: rows,
#      bytes, seconds and MB/s of each (best and median of EXPORT_RUNS runs, default 3) and
#      the ratio of the best throughputs (goal: the export at least 0.5 of the copy's), with
#      the check that the file holds one record per item of the lab;
#   4. the server's resident memory before an export and its peak during it, both by sampling
#      VmRSS every 10 ms and by VmHWM after resetting it (goal: under 10 MB more), for a
#      client reading EXPORT_RATE bytes/s through a small receive buffer (default 1M, a
#      transfer of a few seconds, so that a server which gathered the file while the client
#      lags would show it) and for curl reading as fast as it can.
# The database is the throwaway test cluster of tests/support/services.sh (no fsync). curl,
# psql, the server and PostgreSQL share this machine's cores, which the figures include.
#
# Settings: STOCKTAKE_RUNS, STATS_RUNS, EXPORT_RUNS, EXPORT_RATE and SPECIMEN_SERVER_BIN
# (another server program to measure).
#
# A benchmark, not a test: it never fails on a figure, only on a failed check or step. It
# builds the release preset's server when it is missing, and stops what it started (the
# server, PostgreSQL and Redis) by process id, whatever the outcome.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RELEASE=$ROOT/build/release
SERVER=${SPECIMEN_SERVER_BIN:-$RELEASE/bin/server}
STOCKTAKE_RUNS=${STOCKTAKE_RUNS:-3}
STATS_RUNS=${STATS_RUNS:-50}
EXPORT_RUNS=${EXPORT_RUNS:-3}
EXPORT_RATE=${EXPORT_RATE:-1M}
SPECIMENS=50000 # two items each
ORDERS=20000
DEADLINE_SECONDS=120

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
for tool in curl psql python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps installs it)"
done
for setting in STOCKTAKE_RUNS STATS_RUNS EXPORT_RUNS; do
  [[ ${!setting} =~ ^[1-9][0-9]*$ ]] || die "$setting must be a positive number"
done
[[ $EXPORT_RATE =~ ^[1-9][0-9]*[kKmM]?$ ]] || die "EXPORT_RATE must be a rate such as 1M or 500k"

if [[ ! -x $SERVER ]]; then
  echo "building the release preset (server)"
  (cd "$ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target server >/dev/null) ||
    die "the release build failed"
fi

start_bench_services stats

start_bench_server stats_bench

TOKEN=$(curl -s -H 'Content-Type: application/json' -d '{"username":"labadmin","password":"lab666"}' \
  "$BASE/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])') ||
  die "signing in as labadmin failed"
AUTH="Authorization: Bearer $TOKEN"

LAB=$(sql "SELECT lab_id FROM sys_user WHERE username = 'labadmin'")
TEACHER_ID=$(sql "SELECT id FROM sys_user WHERE username = 'teacher'")
PLACE=$(sql "SELECT min(id) FROM storage_location WHERE lab_id = $LAB")
[[ -n $PLACE ]] || PLACE=NULL
# Names vary in length; every seventh holds a comma and every eleventh double quotes, so the
# export quotes some fields. Statuses are mostly in stock, some lent, reserved or damaged.
sql "WITH s AS (INSERT INTO specimen (lab_id, name, category, collect_place)
       SELECT $LAB,
         CASE WHEN g % 7 = 0 THEN '凤蝶, 雄 ' || g
              WHEN g % 11 = 0 THEN '\"大\"叶片 ' || g
              ELSE (ARRAY['中华虎凤蝶', '东北林蛙', '银杏叶', '蝗虫', '鲫鱼骨骼', '大熊猫头骨模型'])[1 + g % 6]
                   || ' ' || g END,
         (ARRAY['昆虫', '两栖', '植物', '鱼类', '哺乳', '鸟类'])[1 + g % 6], '校园'
       FROM generate_series(1, $SPECIMENS) g
       RETURNING id)
     INSERT INTO specimen_item (specimen_id, code, location_id, status)
     SELECT s.id, 'ST' || lpad(s.id::text, 8, '0') || '-' || k, $PLACE,
       (ARRAY['in_stock', 'in_stock', 'in_stock', 'in_stock', 'in_stock', 'in_stock', 'borrowed',
              'reserved', 'damaged', 'in_stock'])[1 + (s.id * 2 + k) % 10]
     FROM s CROSS JOIN generate_series(1, 2) k"
# Orders over the last 60 days, with one to three lines on items spread over the lab.
sql "INSERT INTO borrow_order (order_no, applicant_id, lab_id, purpose, borrow_time,
       expect_return_time, actual_return_time, status)
     SELECT 'SB' || lpad(g::text, 17, '0'), $TEACHER_ID, $LAB, '课堂观察',
       now() - interval '60 days' + g * interval '259 seconds',
       now() - interval '53 days' + g * interval '259 seconds',
       CASE WHEN g % 10 <= 5 THEN now() - interval '55 days' + g * interval '259 seconds' END,
       (ARRAY['returned', 'returned', 'returned', 'returned', 'returned', 'returned', 'lent',
              'overdue', 'approved', 'rejected'])[1 + g % 10]
     FROM generate_series(1, $ORDERS) g"
sql "WITH it AS (SELECT i.id, row_number() OVER (ORDER BY i.id) AS n FROM specimen_item i
                 WHERE i.code LIKE 'ST%'),
          o AS (SELECT id, row_number() OVER (ORDER BY id) AS n FROM borrow_order
                WHERE order_no LIKE 'SB%')
     INSERT INTO borrow_order_item (order_id, item_id)
     SELECT o.id, it.id FROM o CROSS JOIN generate_series(0, 2) k
     JOIN it ON it.n = 1 + (o.n * 5 + k) % $((SPECIMENS * 2))
     WHERE k <= o.n % 3"
sql "ANALYZE"
ITEMS=$(sql "SELECT count(*) FROM specimen_item i JOIN specimen s ON s.id = i.specimen_id
             WHERE s.lab_id = $LAB")
echo "lab $LAB: $ITEMS items, $(sql "SELECT count(*) FROM borrow_order") orders with" \
  "$(sql "SELECT count(*) FROM borrow_order_item") lines; $(nproc) cores"

# "median p99" in milliseconds of the seconds on standard input.
summary() {
  sort -g | awk '{ v[NR] = $1 * 1000 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    p = int(NR * 0.99 + 0.999999); if (p < 1) p = 1
    printf "%.2f %.2f\n", m, v[p] }'
}

# Seconds of one call as curl measured it; an answer other than 200 ends the bench.
timed() {
  local out code secs
  out=$(curl -s -o "$TMP/answer" -w '%{http_code} %{time_total}' -H "$AUTH" "$@")
  read -r code secs <<<"$out"
  [[ $code == 200 ]] || die "$* answered $code: $(head -c 300 "$TMP/answer")"
  echo "$secs"
}

echo
echo "POST /api/v1/stocktakes, each a snapshot of $ITEMS items"
times=()
for ((i = 1; i <= STOCKTAKE_RUNS; i++)); do
  times+=("$(timed -H 'Content-Type: application/json' -d "{\"title\":\"压测盘点 $i\"}" \
    "$BASE/api/v1/stocktakes")")
done
last=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$TMP/answer")
snap=$(sql "SELECT count(*) FROM stocktake_item WHERE stocktake_id = $last")
((snap == ITEMS)) || die "the last stocktake holds $snap rows, not $ITEMS"
read -r median _ < <(printf '%s\n' "${times[@]}" | summary)
echo "  median ${median} ms of $STOCKTAKE_RUNS (each: $(printf '%s\n' "${times[@]}" |
  awk '{ printf "%s%.0f", (NR > 1 ? ", " : ""), $1 * 1000 }') ms); the last holds $snap rows"

FROM=$(date -d '30 days ago' +%F)
TO=$(date +%F)
echo
echo "GET /api/v1/stats, $STATS_RUNS calls each, one at a time"
printf '  %-42s %10s %10s\n' query median-ms p99-ms
for query in "" "category=昆虫" "from=$FROM&to=$TO" "category=昆虫&from=$FROM&to=$TO"; do
  timed "$BASE/api/v1/stats?$query" >/dev/null # warms the connection and the plans
  read -r median p99 < <(for ((i = 0; i < STATS_RUNS; i++)); do
    timed "$BASE/api/v1/stats?$query"
  done | summary)
  printf '  %-42s %10s %10s\n' "${query:-(no filter)}" "$median" "$p99"
done

# Records of a CSV file (quoted fields may hold commas and quotes), the header excluded when
# $2 is 1.
records() {
  python3 -c 'import csv, sys
with open(sys.argv[1], newline="", encoding="utf-8-sig") as f:
    print(sum(1 for _ in csv.reader(f)) - int(sys.argv[2]))' "$1" "$2"
}

# "seconds bytes" of one export, written to $TMP/export.csv; curl options may follow.
export_once() {
  local out code secs bytes
  out=$(curl -s -o "$TMP/export.csv" -w '%{http_code} %{time_total} %{size_download}' -H "$AUTH" \
    "$@" "$BASE/api/v1/stats/export?kind=stock")
  read -r code secs bytes <<<"$out"
  [[ $code == 200 ]] || die "the export answered $code: $(head -c 300 "$TMP/export.csv")"
  echo "$secs $bytes"
}

COPY_SQL="SELECT i.code, s.name, s.category, i.status FROM specimen_item i
  JOIN specimen s ON s.id = i.specimen_id WHERE s.lab_id = $LAB ORDER BY i.code"
copy_once() {
  local t0 t1
  t0=$(date +%s%N)
  psql "$DB_URL" -qAtX -v ON_ERROR_STOP=1 \
    -c "\\copy ($(tr '\n' ' ' <<<"$COPY_SQL")) to '$TMP/copy.csv' csv" >/dev/null
  t1=$(date +%s%N)
  awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.4f", ns / 1e9 }'
  echo " $(stat -c %s "$TMP/copy.csv")"
}

echo
echo "all items of the lab as CSV, $EXPORT_RUNS runs each"
: >"$TMP/export.txt"
: >"$TMP/copy.txt"
for ((i = 0; i < EXPORT_RUNS; i++)); do
  export_once >>"$TMP/export.txt"
  copy_once >>"$TMP/copy.txt"
done
export_rows=$(records "$TMP/export.csv" 1)
copy_rows=$(records "$TMP/copy.csv" 0)
((export_rows == ITEMS)) || die "the export holds $export_rows records, not $ITEMS"
((copy_rows == ITEMS)) || die "the copy holds $copy_rows records, not $ITEMS"
# "best-seconds median-seconds bytes best-MB/s median-MB/s" of the runs in $1.
throughput() {
  sort -g "$1" | awk '{ s[NR] = $1; b = $2 } END {
    m = NR % 2 ? s[(NR + 1) / 2] : (s[NR / 2] + s[NR / 2 + 1]) / 2
    printf "%.3f %.3f %d %.1f %.1f\n", s[1], m, b, b / s[1] / 1e6, b / m / 1e6 }'
}
read -r ebest emed ebytes embest emmed < <(throughput "$TMP/export.txt")
read -r cbest cmed cbytes cmbest cmmed < <(throughput "$TMP/copy.txt")
printf '  %-24s %8s %10s %9s %9s %9s %9s\n' "" rows bytes best-s median-s best-MB/s med-MB/s
printf '  %-24s %8s %10s %9s %9s %9s %9s\n' "GET /stats/export (curl)" "$export_rows" "$ebytes" \
  "$ebest" "$emed" "$embest" "$emmed"
printf '  %-24s %8s %10s %9s %9s %9s %9s\n' "psql \\copy" "$copy_rows" "$cbytes" \
  "$cbest" "$cmed" "$cmbest" "$cmmed"
awk -v e="$embest" -v c="$cmbest" -v em="$emmed" -v cm="$cmmed" 'BEGIN {
  printf "  ratio export/copy: best %.2f, median %.2f (goal: at least 0.5)\n", e / c, em / cm }'

# Resident memory of the server in kB: "VmRSS" or "VmHWM".
memory() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$SERVER_PID/status"; }

# A client that reads the export at $1 bytes per second through a 64 kB receive buffer, so
# that the server meets back-pressure at once (curl's --limit-rate lets bursts through, and an
# autotuned loopback buffer takes megabytes before the server has to wait). Prints "seconds
# bytes" of the body, which it writes to $TMP/export.csv.
slow_export() {
  python3 - "$1" "$HTTP_PORT" "$TOKEN" "$TMP/export.csv" <<'PY'
import http.client, socket, sys, time
rate = float(sys.argv[1][:-1]) * {"k": 1024, "m": 1024 * 1024}[sys.argv[1][-1].lower()] \
    if sys.argv[1][-1] in "kKmM" else float(sys.argv[1])
sock = socket.socket()
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
sock.connect(("127.0.0.1", int(sys.argv[2])))
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[2]))
conn.sock = sock
t0 = time.monotonic()
conn.request("GET", "/api/v1/stats/export?kind=stock", headers={"Authorization": "Bearer " + sys.argv[3]})
answer = conn.getresponse()
if answer.status != 200:
    sys.exit(f"the export answered {answer.status}")
n = 0
with open(sys.argv[4], "wb") as out:
    while piece := answer.read(16384):
        out.write(piece)
        n += len(piece)
        # Wait until the bytes read so far are due at the rate.
        time.sleep(max(0.0, t0 + n / rate - time.monotonic()))
print(f"{time.monotonic() - t0:.3f} {n}")
PY
}

# One export while the server's VmRSS is sampled every 10 ms; the export is run by "$@".
measured_export() {
  local before hwm_reset=0 peak secs bytes sampler
  before=$(memory VmRSS)
  echo "$before" >"$TMP/peak"
  # Writing 5 resets the peak (VmHWM) to the present size, where the kernel allows it.
  if echo 5 2>/dev/null >"/proc/$SERVER_PID/clear_refs"; then hwm_reset=1; fi
  (
    peak=$before
    while :; do
      rss=$(memory VmRSS)
      ((rss > peak)) && { peak=$rss; echo "$peak" >"$TMP/peak"; }
      sleep 0.01
    done
  ) &
  sampler=$!
  read -r secs bytes < <("$@")
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  [[ -n $secs ]] || die "the export failed"
  rows=$(records "$TMP/export.csv" 1)
  ((rows == ITEMS)) || die "the export holds $rows records, not $ITEMS"
  peak=$(cat "$TMP/peak")
  local hwm
  hwm=$(memory VmHWM)
  awk -v b="$before" -v p="$peak" -v h="$hwm" -v r="$hwm_reset" -v s="$secs" -v n="$bytes" 'BEGIN {
    printf "    %.1f s for %d bytes; VmRSS before %.1f MB, peak of the samples %.1f MB (+%.1f MB)",
      s, n, b / 1024, p / 1024, (p - b) / 1024
    if (r) printf ", VmHWM %.1f MB (+%.1f MB)", h / 1024, (h - b) / 1024
    printf "\n" }'
}

echo
echo "the server's resident memory around one export (goal: under 10 MB more)"
echo "  a client reading $EXPORT_RATE bytes/s:"
measured_export slow_export "$EXPORT_RATE"
echo "  curl, unthrottled:"
measured_export export_once
