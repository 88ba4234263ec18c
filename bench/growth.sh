#!/usr/bin/env bash
# Prints how the read routes of the release server grow with the collection: the median of
# GROWTH_RUNS requests (default 11, after one warm-up) of each read route as the lab
# administrator (the log as the super administrator) on a small lab, then on one ten times
# larger, against a throwaway PostgreSQL and Redis:
#   small: 10,000 specimens, 50,000 items, 20,000 borrow orders (one to three lines each),
#          100,000 movements, 1,000 compensations, 2,000 alerts, 50,000 log lines and 5,000
#          stocktake rows;
#   large: ten times each (100,000 / 500,000 / 200,000 / 1,000,000 ...).
# All rows are written with plain SQL (generate_series) in lab 1, then vacuumed and analysed,
# the state autovacuum keeps a database in (index-only scans rely on it). The table
# holds each route's small and large medians in ms, their ratio and whether the goal is met
# (at most 1.5 times, or under 10 ms at both sizes; the statistics at most 3 times and under
# 100 ms on the large set). Then the server's start-up time on the large database, twice:
# first after dropping the schema's secondary indexes (an installation from before them, so
# the start builds them), then a plain restart.
#
# Settings: GROWTH_RUNS and SPECIMEN_SERVER_BIN (another server program to measure).
#
# A benchmark, not a test: it never fails on a figure, only on a failed step (an answer other
# than 200 included). It stops what it started (the server, PostgreSQL and Redis) by process
# id, whatever the outcome.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SPECIMEN_SERVER_BIN:-$ROOT/build/release/bin/server}
RUNS=${GROWTH_RUNS:-11}
DEADLINE_SECONDS=600 # a start that builds the indexes of a large database takes a while

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
for tool in curl psql python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps installs it)"
done
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "GROWTH_RUNS must be a positive number"
[[ -x $SERVER ]] ||
  die "$SERVER is missing: build it with cmake --preset release && cmake --build --preset release"

start_bench_services growth
start_bench_server growth_bench
echo "server: $SERVER; $(nproc) cores"

LAB=$(sql "SELECT lab_id FROM sys_user WHERE username = 'labadmin'")
# Forty borrowers of the lab besides the seeded ones, so that the usage ranking has people to
# rank; they never sign in.
sql "INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id, class_name)
     SELECT 'growth' || n, 'x', '学生' || n, 'student', $LAB, '高一(' || (1 + n % 8) || ')班'
     FROM generate_series(1, 40) n"

# Writes the parts $1 to $2 of the collection; each part is a tenth of the large set.
# Specimens, items and orders are numbered through the parts, so that codes stay unique and the
# later parts continue the earlier ones. Lent and approved orders are due in the future, so
# that the server's overdue pass leaves them alone.
seed_parts() {
  local first=$1 last=$2
  local s0=$(((first - 1) * 10000 + 1)) s1=$((last * 10000))
  local o0=$(((first - 1) * 20000 + 1)) o1=$((last * 20000))
  sql "WITH s AS (INSERT INTO specimen (lab_id, name, category, collect_place, remark)
         SELECT $LAB,
           (ARRAY['中华虎凤蝶', '东北林蛙', '银杏叶', '中华蟾蜍', '鲫鱼骨骼', '大熊猫头骨模型',
                  '黑斑蛙', '白鹭', '家蚕', '蒲公英', '麻雀', '青鳉'])[1 + g % 12] || ' ' || g,
           (ARRAY['昆虫', '两栖', '植物', '鱼类', '哺乳', '鸟类'])[1 + g % 6], '校园', ''
         FROM generate_series($s0, $s1) g ORDER BY g
         RETURNING id)
       INSERT INTO specimen_item (specimen_id, code, status)
       SELECT s.id, 'GR' || lpad(s.id::text, 8, '0') || '-' || k,
         CASE WHEN (s.id * 5 + k) % 20 = 0 THEN 'borrowed'
              WHEN (s.id * 5 + k) % 50 = 1 THEN 'reserved'
              WHEN (s.id * 5 + k) % 50 = 2 THEN 'damaged'
              WHEN (s.id * 5 + k) % 100 = 3 THEN 'scrapped'
              ELSE 'in_stock' END
       FROM s CROSS JOIN generate_series(1, 5) k ORDER BY s.id, k"
  local lo hi
  read -r lo hi < <(psql "$DB_URL" -qAtX -F ' ' -c "SELECT min(id), max(id) FROM specimen_item")
  local n=$((hi - lo + 1))
  sql "INSERT INTO borrow_order (order_no, applicant_id, lab_id, purpose, borrow_time,
         expect_return_time, actual_return_time, status, created_at)
       SELECT 'GB' || lpad(g::text, 12, '0'), u.ids[1 + g % array_length(u.ids, 1)], $LAB, '课堂观察',
         now() - (g % 365) * interval '1 day',
         CASE WHEN st IN ('lent', 'approved', 'pending', 'partial_return')
              THEN now() + interval '30 days'
              ELSE now() - (g % 365) * interval '1 day' + interval '7 days' END,
         CASE WHEN st = 'returned' THEN now() - (g % 365) * interval '1 day' + interval '5 days' END,
         st, now() - (g % 365) * interval '1 day'
       FROM generate_series($o0, $o1) g
       CROSS JOIN (SELECT array_agg(id ORDER BY id) AS ids FROM sys_user
                   WHERE role_code IN ('teacher', 'student')) u
       CROSS JOIN LATERAL (SELECT (ARRAY['returned', 'returned', 'returned', 'returned', 'returned',
         'returned', 'returned', 'returned', 'returned', 'returned', 'returned', 'returned',
         'pending', 'pending', 'approved', 'lent', 'lent', 'overdue', 'rejected',
         'partial_return'])[1 + g % 20] AS st) x
       ORDER BY g"
  sql "INSERT INTO borrow_order_item (order_id, item_id)
       SELECT o.id, $lo + (o.id * 7 + k * 131) % $n
       FROM borrow_order o CROSS JOIN generate_series(0, 2) k
       WHERE o.order_no BETWEEN 'GB' || lpad('$o0', 12, '0') AND 'GB' || lpad('$o1', 12, '0')
         AND k <= o.id % 3"
  sql "INSERT INTO stock_movement (item_id, move_type, from_status, to_status, remark, created_at)
       SELECT $lo + (g * 3) % $n, x.t[1], x.t[2], x.t[3], '', now() - (g % 365) * interval '1 day'
       FROM generate_series($(((o0 - 1) * 5 + 1)), $((o1 * 5))) g
       CROSS JOIN LATERAL (SELECT CASE g % 20
         WHEN 0 THEN ARRAY['scrap', 'in_stock', 'scrapped']
         WHEN 1 THEN ARRAY['stocktake', 'in_stock', 'damaged']
         WHEN 2 THEN ARRAY['inbound', '', 'in_stock']
         WHEN 3 THEN ARRAY['inbound', '', 'in_stock']
         ELSE CASE WHEN g % 2 = 0 THEN ARRAY['lend', 'reserved', 'borrowed']
                   ELSE ARRAY['return', 'borrowed', 'in_stock'] END END AS t) x
       ORDER BY g"
  # Compensations, alerts, the log and stocktake rows in proportion to the orders.
  sql "INSERT INTO compensation (order_id, item_id, user_id, amount, reason, status)
       SELECT o.id, $lo + (o.id * 7) % $n, o.applicant_id, 20, '损坏',
         (ARRAY['paid', 'paid', 'waived', 'pending', 'paid', 'paid', 'waived', 'paid', 'paid',
                'paid'])[1 + o.id / 20 % 10]
       FROM borrow_order o
       WHERE o.order_no BETWEEN 'GB' || lpad('$o0', 12, '0') AND 'GB' || lpad('$o1', 12, '0')
         AND o.id % 20 = 0 ORDER BY o.id"
  sql "INSERT INTO alert_record (alert_type, ref_type, ref_id, message)
       SELECT 'overdue', 'borrow_order', o.id, '借用单 ' || o.order_no || ' 已逾期'
       FROM borrow_order o
       WHERE o.order_no BETWEEN 'GB' || lpad('$o0', 12, '0') AND 'GB' || lpad('$o1', 12, '0')
         AND o.id % 10 = 0 ORDER BY o.id"
  sql "INSERT INTO sys_log (user_id, username, action, target, detail, created_at)
       SELECT NULL, (ARRAY['labadmin', 'teacher', 'student'])[1 + g % 3],
         (ARRAY['扫码借出', '归还验收', '标本入库', '提交借用', '审批借用'])[1 + g % 5],
         'GR' || lpad((g / 5)::text, 8, '0') || '-' || (1 + g % 5), '',
         now() - (g % 365) * interval '1 day'
       FROM generate_series($(((o0 - 1) * 5 / 2 + 1)), $((o1 * 5 / 2))) g ORDER BY g"
  sql "WITH t AS (INSERT INTO stocktake (lab_id, title, status, created_at)
         SELECT $LAB, '盘点 ' || p, 'confirmed', now() - p * interval '20 days'
         FROM generate_series($first, $last) p RETURNING id)
       INSERT INTO stocktake_item (stocktake_id, item_id, expected_status, actual_status, diff)
       SELECT t.id, $lo + (t.id * 5000 + k * 7) % $n, 'in_stock',
         CASE WHEN k % 10 = 0 THEN 'damaged' ELSE 'in_stock' END, k % 10 = 0
       FROM t CROSS JOIN generate_series(1, 5000) k"
  sql "VACUUM (ANALYZE)"
}

TOKEN_LAB=
TOKEN_ADMIN=
sign_in() {
  curl -s -H 'Content-Type: application/json' -d "{\"username\":\"$1\",\"password\":\"$2\"}" \
    "$BASE/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])' ||
    die "signing in as $1 failed"
}

# The read routes: a label, whose token ("lab" or "admin"), and the path with its query.
FROM=$(date -d '90 days ago' +%F)
TO=$(date +%F)
ROUTES=(
  "specimens|lab|/specimens"
  "specimens, a later page|lab|/specimens?offset=5000"
  "specimens, q matching nothing|lab|/specimens?q=无此标本zz"
  "specimens, q of one character|lab|/specimens?q=蛙"
  "specimens, q of two characters|lab|/specimens?q=林蛙"
  "specimens, q of a number|lab|/specimens?q=4321"
  "specimens by category|lab|/specimens?category=植物"
  "items|lab|/specimen-items"
  "items by status (borrowed)|lab|/specimen-items?status=borrowed"
  "items, q of a code|lab|/specimen-items?q=GR00001234"
  "items, q matching nothing|lab|/specimen-items?q=无此标本zz"
  "movements|lab|/movements"
  "movements by type (scrap)|lab|/movements?move_type=scrap"
  "movements, q of a code|lab|/movements?q=GR00001234"
  "borrows|lab|/borrows"
  "borrows by status (pending)|lab|/borrows?status=pending"
  "compensations by status (pending)|lab|/compensations?status=pending"
  "alerts|lab|/alerts"
  "dashboard|lab|/dashboard"
  "scan|lab|/scan?code=GR00001234-3"
  "stats|lab|/stats"
  "stats, filtered|lab|/stats?category=昆虫&from=$FROM&to=$TO"
  "logs, q (super administrator)|admin|/logs?q=GR00001234"
)

# The median in ms of RUNS calls of the path $2 with the token $1, after one warm-up.
median_ms() {
  local token=$1 path=$2 i out code secs
  for ((i = 0; i <= RUNS; i++)); do
    out=$(curl -s -o "$TMP/answer" -w '%{http_code} %{time_total}' -g \
      -H "Authorization: Bearer $token" "$BASE/api/v1$path")
    read -r code secs <<<"$out"
    [[ $code == 200 ]] || die "$path answered $code: $(head -c 300 "$TMP/answer")"
    ((i > 0)) && echo "$secs"
  done | sort -g | awk '{ v[NR] = $1 * 1000 } END {
    printf "%.2f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Measures every route into the array named $1.
measure() {
  local -n into=$1
  local route label who path
  TOKEN_LAB=$(sign_in labadmin lab666)
  TOKEN_ADMIN=$(sign_in admin adminpw88)
  for route in "${ROUTES[@]}"; do
    IFS='|' read -r label who path <<<"$route"
    if [[ $who == admin ]]; then
      into+=("$(median_ms "$TOKEN_ADMIN" "$path")")
    else
      into+=("$(median_ms "$TOKEN_LAB" "$path")")
    fi
  done
}

counts() {
  sql "SELECT (SELECT count(*) FROM specimen) || ' specimens, ' ||
         (SELECT count(*) FROM specimen_item) || ' items, ' ||
         (SELECT count(*) FROM borrow_order) || ' orders, ' ||
         (SELECT count(*) FROM stock_movement) || ' movements, ' ||
         (SELECT count(*) FROM compensation) || ' compensations, ' ||
         (SELECT count(*) FROM alert_record) || ' alerts, ' ||
         (SELECT count(*) FROM sys_log) || ' log lines'"
}

t0=$(now_ms)
seed_parts 1 1
echo "small set ($(counts)) seeded in $((($(now_ms) - t0) / 1000)) s"
SMALL=()
measure SMALL

t0=$(now_ms)
seed_parts 2 10
echo "large set ($(counts)) seeded in $((($(now_ms) - t0) / 1000)) s"
LARGE=()
measure LARGE

echo
echo "median of $RUNS requests, ms"
printf '%-36s %9s %9s %7s  %s\n' route small large ratio "goal met"
for i in "${!ROUTES[@]}"; do
  IFS='|' read -r label _ path <<<"${ROUTES[$i]}"
  awk -v l="$label" -v s="${SMALL[$i]}" -v g="${LARGE[$i]}" -v stats=$([[ $path == /stats* ]] && echo 1 || echo 0) 'BEGIN {
    r = s > 0 ? g / s : 0
    if (stats) met = r <= 3 && g < 100
    else met = r <= 1.5 || (s < 10 && g < 10)
    printf "%-36s %9.2f %9.2f %6.1fx  %s\n", l, s, g, r, met ? "yes" : "no" }'
done

# Start-up on the large database: first as an installation from before the secondary indexes
# (dropped here, so the start builds every one the schema names), then a plain restart.
stop_bench_server
indexes=$(sql "SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx\\_%'")
sql "DO \$\$ DECLARE n text; BEGIN
       FOR n IN SELECT indexname FROM pg_indexes WHERE schemaname = 'public'
                  AND indexname LIKE 'idx\\_%' LOOP
         EXECUTE format('DROP INDEX %I', n);
       END LOOP; END \$\$"
run_bench_server growth_bench
first=$LAUNCH_MS
stop_bench_server
run_bench_server growth_bench
echo
echo "start-up on the large database, launch to the first 200 of /health:"
echo "  building the schema's $indexes secondary indexes: $first ms"
echo "  a plain restart: $LAUNCH_MS ms"
