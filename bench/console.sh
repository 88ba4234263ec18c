#!/usr/bin/env bash
# Prints figures of the browser admin console served by the release server, measured in
# headless Chromium on loopback (bench/console_bench.mjs, through the console's own
# playwright-core), against a lab written with plain SQL (generate_series): 2,000 specimens of
# fifty items each and one specimen of 50 items (100,050 items), sixty students of six classes,
# and 2,000 borrow orders of one item each over the last half year in every status (pending,
# approved, rejected, lent, overdue, returned, some returned damaged with a compensation owed),
# alerts for the overdue ones, and a stocktake with differences:
#   - the sign-in page: bytes of JS and CSS it loads (uncompressed bodies of the responses;
#     goal at most 400 KB) and the time from navigation to a usable form (goal under 0.5 s);
#   - from pressing Enter on the sign-in form to the specimen list showing its rows;
#   - a specimen's detail with 50 items, opened by its address, until the last item shows;
#   - the header's scan box, from Enter to the item's card;
#   - the dashboard, opened by its address, until its five counters show the server's numbers;
#   - 统计分析 without filters, opened by its address, until its three charts report their data
#     drawn (goal under 1 s);
#   - the lending counter, from Enter on an approved order's item code to its result line
#     (goal under 150 ms);
# each other page's goal: filled under 0.5 s. Times are the median and the slowest of
# CONSOLE_RUNS runs (default 5), each in a fresh browser context (nothing cached). Last, the
# stock CSV (the export kind with the most rows: one per item, 100,050) downloaded through the
# console's button beside curl on the same route: MB/s of each (median of CONSOLE_RUNS) and
# their ratio (goal: the console at least 0.7 of curl).
# The system pages, as the super administrator: 用户 with 5,000 more users, opened by its
# address, until the newest user's row shows; 操作日志 with 200 rows of about 2 KB of detail
# each, until the 200 rows are in (goal for both: filled under 0.5 s). Last, a 200 MB
# attachment (random bytes) uploaded and downloaded through the specimen detail's attachment
# list beside curl on the same routes: MB/s each way, their ratios (goal ≥ 0.7), and how much
# Chromium's resident memory grew during each (peak minus start, renderers and all processes).
#
# Settings: CONSOLE_RUNS, CONSOLE_ROWS (which rows to run, comma-separated: signin, list,
# detail, scan, dashboard, stats, counter, users, logs, export, files; default all),
# SPECIMEN_SERVER_BIN (another server program, with the console in admin/ beside it),
# CONSOLE_HOLD (set: seed, print the address and keep the stack up until interrupted, no figures) and
# VARROWDESK_CHROMIUM (default /usr/bin/chromium).
#
# A benchmark, not a test: it never fails on a figure (a figure that cannot be taken says why).
# It installs the console's npm packages when they are missing and stops what it started (the
# server, PostgreSQL and Redis) by process id, whatever the outcome.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SPECIMEN_SERVER_BIN:-$ROOT/build/release/bin/server}
CONSOLE_RUNS=${CONSOLE_RUNS:-5}
CHROMIUM=${VARROWDESK_CHROMIUM:-/usr/bin/chromium}
SPECIMENS=2000      # five items each, and 45 more each for the export
EXPORT_EXTRA=45     # the extra items per specimen: 100,000 items besides the detail's 50
DETAIL_ITEMS=50
ORDERS=2000         # one item each
STUDENTS=60         # in six classes
USERS=5000          # more users for the user page
LOG_ROWS=200        # operation-log rows of about 2 KB of detail
DEADLINE_SECONDS=120

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
[[ -x $SERVER ]] ||
  die "$SERVER is missing: build it with cmake --preset release && cmake --build --preset release (or scripts/run)"
[[ -f $(dirname "$SERVER")/admin/index.html ]] ||
  die "no console beside $SERVER (admin/index.html): build the release preset with the console"
for tool in curl psql node; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps installs it)"
done
[[ -x $CHROMIUM ]] || die "no Chromium at $CHROMIUM (scripts/install-deps installs it, or set VARROWDESK_CHROMIUM)"
[[ $CONSOLE_RUNS =~ ^[1-9][0-9]*$ ]] || die "CONSOLE_RUNS must be a positive number"
install_npm_packages apps/varrowdesk

start_bench_services console

start_bench_server console_bench

LAB=$(sql "SELECT lab_id FROM sys_user WHERE username = 'labadmin'")
# A hundred places (cabinets A to D, five layers of five cells) for the items to sit in.
sql "INSERT INTO storage_location (lab_id, cabinet, layer, cell)
     SELECT $LAB, chr(64 + c), l::text, lpad(k::text, 2, '0')
     FROM generate_series(1, 4) c, generate_series(1, 5) l, generate_series(1, 5) k
     ON CONFLICT DO NOTHING"
PLACES="(SELECT array_agg(id ORDER BY id) FROM storage_location WHERE lab_id = $LAB)"
# The specimen of 50 items first, so the list's first page shows the others, newest first.
DETAIL_ID=$(sql "INSERT INTO specimen (lab_id, name, category, collect_place, collect_time)
                 VALUES ($LAB, '中华虎凤蝶（教学套装）', '昆虫', '紫金山', '2024-05-17') RETURNING id")
sql "INSERT INTO specimen_item (specimen_id, code, location_id, status)
     SELECT $DETAIL_ID, 'SP20240516' || lpad(k::text, 4, '0'), p[1 + k % array_length(p, 1)],
       CASE WHEN k % 10 = 0 THEN 'borrowed' ELSE 'in_stock' END
     FROM generate_series(1, $DETAIL_ITEMS) k, $PLACES AS places(p)"
sql "WITH s AS (INSERT INTO specimen (lab_id, name, category, collect_place)
       SELECT $LAB, (ARRAY['中华虎凤蝶', '东北林蛙', '银杏叶', '蝗虫', '鲫鱼骨骼'])[1 + g % 5] || ' ' || g,
         (ARRAY['昆虫', '两栖', '植物', '昆虫', '鱼类'])[1 + g % 5], '校园'
       FROM generate_series(1, $SPECIMENS) g RETURNING id)
     INSERT INTO specimen_item (specimen_id, code, location_id, status)
     SELECT s.id, 'SP20240517' || lpad((s.id * 5 + k)::text, 5, '0'), p[1 + (s.id * 5 + k) % array_length(p, 1)],
       CASE WHEN k = 5 THEN 'borrowed' ELSE 'in_stock' END
     FROM s, generate_series(0, 4) k, $PLACES AS places(p)"
# The export's rows: more items on the same specimens (added after the first five, so the
# scan box's codes stay those of the first items), mostly in stock, a few scrapped or lost.
sql "INSERT INTO specimen_item (specimen_id, code, location_id, status)
     SELECT s.id, 'SP20240518' || lpad((s.id * $EXPORT_EXTRA + k)::text, 7, '0'),
       p[1 + (s.id + k) % array_length(p, 1)],
       CASE WHEN k % 15 = 0 THEN 'scrapped' WHEN k % 22 = 0 THEN 'lost' ELSE 'in_stock' END
     FROM specimen s, generate_series(1, $EXPORT_EXTRA) k, $PLACES AS places(p)
     WHERE s.lab_id = $LAB AND s.id <> $DETAIL_ID"

# Students of six classes, with the seeded student's password.
sql "INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id, class_name)
     SELECT 'bench_s' || g, (SELECT password_hash FROM sys_user WHERE username = 'student'),
       (ARRAY['王', '李', '张', '刘', '陈', '杨', '赵', '黄', '周', '吴'])[1 + g % 10]
         || (ARRAY['子涵', '欣怡', '浩然', '雨轩', '梓萱', '宇航'])[1 + g % 6] || g,
       'student', $LAB, '高一（' || (1 + g % 6) || '）班'
     FROM generate_series(1, $STUDENTS) g"
# Orders over the last 180 days, one item each (the first item of specimen g), applicants
# uneven (the first twelve students apply more often). By g % 20: 0-1 pending, 2 approved,
# 3 rejected, 4-7 lent (due next week), 8-10 overdue, 11-19 returned (11 and 12 damaged).
sql "CREATE TEMP TABLE plan AS
     SELECT g, CASE WHEN g % 20 < 2 THEN 'pending' WHEN g % 20 = 2 THEN 'approved'
                    WHEN g % 20 = 3 THEN 'rejected' WHEN g % 20 < 8 THEN 'lent'
                    WHEN g % 20 < 11 THEN 'overdue' ELSE 'returned' END AS status,
       now() - (g * 7919 % 180) * interval '1 day' - (g % 9) * interval '1 hour' AS borrowed
     FROM generate_series(1, $ORDERS) g;
     WITH it AS (SELECT i.id, s.n FROM (SELECT id, row_number() OVER (ORDER BY id) AS n FROM specimen
                                         WHERE lab_id = $LAB AND id <> $DETAIL_ID) s
                 JOIN LATERAL (SELECT id FROM specimen_item WHERE specimen_id = s.id
                               ORDER BY id LIMIT 1) i ON true),
          u AS (SELECT id, row_number() OVER (ORDER BY id) AS n FROM sys_user WHERE username LIKE 'bench_s%'),
          o AS (INSERT INTO borrow_order (order_no, applicant_id, lab_id, purpose, borrow_time,
                  expect_return_time, actual_return_time, status)
                SELECT 'BR2024' || lpad(p.g::text, 13, '0'),
                  (SELECT id FROM u WHERE u.n = CASE WHEN p.g % 3 = 0 THEN 1 + p.g % 12
                                                     ELSE 1 + p.g % $STUDENTS END),
                  $LAB, (ARRAY['课堂观察', '实验课解剖', '生物竞赛', '科普展览'])[1 + p.g % 4], p.borrowed,
                  CASE WHEN p.status = 'lent' THEN now() + interval '7 days'
                       WHEN p.status = 'overdue' THEN now() - interval '1 day'
                       ELSE p.borrowed + interval '7 days' END,
                  CASE WHEN p.status = 'returned' THEN p.borrowed + interval '5 days' END, p.status
                FROM plan p RETURNING id, order_no)
     INSERT INTO borrow_order_item (order_id, item_id, lend_confirmed_at, return_result, returned_at)
     SELECT o.id, it.id,
       CASE WHEN p.status IN ('lent', 'overdue', 'returned') THEN p.borrowed END,
       CASE WHEN p.status <> 'returned' THEN '' WHEN p.g % 20 IN (11, 12) THEN 'damaged' ELSE 'intact' END,
       CASE WHEN p.status = 'returned' THEN p.borrowed + interval '5 days' END
     FROM o JOIN plan p ON o.order_no = 'BR2024' || lpad(p.g::text, 13, '0') JOIN it ON it.n = p.g;
     UPDATE specimen_item i SET status = CASE
         WHEN o.status IN ('pending', 'approved') THEN 'reserved'
         WHEN o.status IN ('lent', 'overdue') THEN 'borrowed'
         WHEN oi.return_result = 'damaged' THEN 'damaged' ELSE 'in_stock' END
     FROM borrow_order_item oi JOIN borrow_order o ON o.id = oi.order_id WHERE oi.item_id = i.id;
     INSERT INTO borrow_approval (order_id, approver_id, result)
     SELECT o.id, (SELECT id FROM sys_user WHERE username = 'labadmin'),
       CASE WHEN o.status = 'rejected' THEN 'rejected' ELSE 'approved' END
     FROM borrow_order o WHERE o.status <> 'pending';
     INSERT INTO compensation (order_id, item_id, user_id, amount, reason, status)
     SELECT o.id, oi.item_id, o.applicant_id, 30, 'damaged', CASE WHEN o.id % 4 = 0 THEN 'paid' ELSE 'pending' END
     FROM borrow_order o JOIN borrow_order_item oi ON oi.order_id = o.id WHERE oi.return_result = 'damaged';
     INSERT INTO alert_record (alert_type, ref_type, ref_id, message)
     SELECT 'overdue', 'borrow_order', o.id, '借用单 ' || o.order_no || ' 已逾期'
     FROM borrow_order o WHERE o.status = 'overdue' AND o.id % 3 = 0"
# A stocktake of the first 2,000 items with a difference in every twentieth row.
sql "WITH t AS (INSERT INTO stocktake (lab_id, title, status, created_by)
                VALUES ($LAB, '期末盘点', 'confirmed', (SELECT id FROM sys_user WHERE username = 'labadmin'))
                RETURNING id)
     INSERT INTO stocktake_item (stocktake_id, item_id, expected_status, actual_status, diff)
     SELECT t.id, i.id, i.status, CASE WHEN i.n % 20 = 0 THEN 'lost' ELSE i.status END, i.n % 20 = 0
     FROM t, (SELECT id, status, row_number() OVER (ORDER BY id) AS n FROM specimen_item
              ORDER BY id LIMIT 2000) i"
# The user page's thousands (the seeded student's password hash copied: no hashing here), of
# every role but the super administrator's, and the log page's rows, newest last. A detail is
# 43 times a 47-byte phrase: 2,021 bytes.
sql "INSERT INTO sys_user (username, password_hash, display_name, role_code, lab_id, class_name)
     SELECT 'bench_u' || lpad(g::text, 5, '0'), (SELECT password_hash FROM sys_user WHERE username = 'student'),
       (ARRAY['孙', '钱', '郑', '冯', '陈', '褚', '卫', '蒋'])[1 + g % 8] || (ARRAY['一鸣', '思远', '若溪', '嘉怡'])[1 + g % 4] || g,
       CASE WHEN g % 100 = 0 THEN 'lab_admin' WHEN g % 10 = 0 THEN 'teacher' ELSE 'student' END, $LAB,
       CASE WHEN g % 10 = 0 THEN '' ELSE '高二（' || (1 + g % 8) || '）班' END
     FROM generate_series(1, $USERS) g"
sql "INSERT INTO sys_log (user_id, username, action, target, detail)
     SELECT u.id, u.username, '批量核对', 'specimen',
       'bench-log-' || lpad(g::text, 3, '0') || ' ' || repeat('标本 SP20240517 位置 A-1-01 核对无误；', 43)
     FROM generate_series(1, $LOG_ROWS) g, (SELECT id, username FROM sys_user WHERE username = 'labadmin') u
     ORDER BY g"
sql "ANALYZE"

export BENCH_BASE=$BASE BENCH_RUNS=$CONSOLE_RUNS VARROWDESK_CHROMIUM=$CHROMIUM
export BENCH_USER=labadmin BENCH_PASSWORD=lab666 BENCH_ADMIN_USER=admin BENCH_ADMIN_PASSWORD=adminpw88
export BENCH_ROWS=${CONSOLE_ROWS:-}
BENCH_USERS_NEWEST=$(sql "SELECT username FROM sys_user ORDER BY id DESC LIMIT 1")
BENCH_USERS_COUNT=$(sql "SELECT count(*) FROM sys_user")
BENCH_LOG_MARK=$(printf 'bench-log-%03d' "$LOG_ROWS")
export BENCH_USERS_NEWEST BENCH_USERS_COUNT BENCH_LOG_MARK
BENCH_LIST_NAME=$(sql "SELECT name FROM specimen WHERE lab_id = $LAB ORDER BY id DESC LIMIT 1")
BENCH_DETAIL_ID=$DETAIL_ID
BENCH_DETAIL_CODE=$(sql "SELECT code FROM specimen_item WHERE specimen_id = $DETAIL_ID ORDER BY id DESC LIMIT 1")
BENCH_SCAN_CODES=$(sql "SELECT string_agg(code, ',') FROM (SELECT code FROM specimen_item
                        ORDER BY id LIMIT $CONSOLE_RUNS OFFSET 5000) c")
# The dashboard's five counters as the lab administrator sees them (his lab, every applicant).
BENCH_DASHBOARD=$(sql "SELECT concat_ws(',',
    (SELECT count(*) FROM borrow_order WHERE lab_id = $LAB AND status = 'pending'),
    (SELECT count(*) FROM borrow_order WHERE lab_id = $LAB AND status = 'approved'),
    (SELECT count(*) FROM borrow_order WHERE lab_id = $LAB AND status = 'overdue'),
    (SELECT count(*) FROM compensation m JOIN borrow_order o ON o.id = m.order_id
     WHERE m.status = 'pending' AND o.lab_id = $LAB),
    (SELECT count(*) FROM alert_record a LEFT JOIN borrow_order o
     ON a.ref_type = 'borrow_order' AND o.id = a.ref_id WHERE o.id IS NULL OR o.lab_id = $LAB))")
# Items the counter can lend: one per approved order, each used once.
BENCH_COUNTER_CODES=$(sql "SELECT string_agg(i.code, ',') FROM (SELECT i.code FROM borrow_order o
                           JOIN borrow_order_item oi ON oi.order_id = o.id
                           JOIN specimen_item i ON i.id = oi.item_id
                           WHERE o.status = 'approved' AND i.status = 'reserved'
                           ORDER BY o.id LIMIT $CONSOLE_RUNS) i")
BENCH_EXPORT_ROWS=$(sql "SELECT count(*) FROM specimen_item i JOIN specimen s ON s.id = i.specimen_id
                         WHERE s.lab_id = $LAB")
export BENCH_LIST_NAME BENCH_DETAIL_ID BENCH_DETAIL_CODE BENCH_SCAN_CODES BENCH_DASHBOARD \
  BENCH_COUNTER_CODES BENCH_EXPORT_ROWS
echo "lab of $(sql "SELECT count(*) FROM specimen WHERE lab_id = $LAB") specimens," \
  "$(sql "SELECT count(*) FROM specimen_item") items and $(sql "SELECT count(*) FROM borrow_order")" \
  "orders ($(sql "SELECT string_agg(status || ' ' || n, ', ' ORDER BY status) FROM
                  (SELECT status, count(*) n FROM borrow_order GROUP BY status) c"));" \
  "release server at $BASE;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
if [[ -n ${CONSOLE_HOLD:-} ]]; then
  # For looking at a page by hand or with a probe: the stack stays up until interrupted.
  echo "holding the stack (Ctrl-C stops it): $BASE/admin/ (labadmin / lab666, admin / adminpw88), specimen of $DETAIL_ITEMS items: $BASE/admin/specimens/$DETAIL_ID"
  while :; do sleep 3600; done
fi
node "$ROOT/bench/console_bench.mjs"
