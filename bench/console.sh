#!/usr/bin/env bash
# Prints figures of the browser admin console served by the release server, measured in
# headless Chromium on loopback (bench/console_bench.mjs, through the console's own
# playwright-core), against a lab of 2,000 specimens of five items each and one specimen of 50
# items, written with plain SQL (generate_series):
#   - the sign-in page: bytes of JS and CSS it loads (uncompressed bodies of the responses;
#     goal at most 400 KB) and the time from navigation to a usable form (goal under 0.5 s);
#   - from pressing Enter on the sign-in form to the specimen list showing its rows;
#   - a specimen's detail with 50 items, opened by its address, until the last item shows;
#   - the header's scan box, from Enter to the item's card;
# each page's goal: filled under 0.5 s. Times are the median and the slowest of CONSOLE_RUNS
# runs (default 5), each in a fresh browser context (nothing cached).
#
# Settings: CONSOLE_RUNS, SPECIMEN_SERVER_BIN (another server program, with the console in
# admin/ beside it) and VARROWDESK_CHROMIUM (default /usr/bin/chromium).
#
# A benchmark, not a test: it never fails on a figure (a figure that cannot be taken says why).
# It installs the console's npm packages when they are missing and stops what it started (the
# server, PostgreSQL and Redis) by process id, whatever the outcome.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${SPECIMEN_SERVER_BIN:-$ROOT/build/release/bin/server}
CONSOLE_RUNS=${CONSOLE_RUNS:-5}
CHROMIUM=${VARROWDESK_CHROMIUM:-/usr/bin/chromium}
SPECIMENS=2000 # five items each
DETAIL_ITEMS=50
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
sql "ANALYZE"

export BENCH_BASE=$BASE BENCH_RUNS=$CONSOLE_RUNS VARROWDESK_CHROMIUM=$CHROMIUM
export BENCH_USER=labadmin BENCH_PASSWORD=lab666
BENCH_LIST_NAME=$(sql "SELECT name FROM specimen WHERE lab_id = $LAB ORDER BY id DESC LIMIT 1")
BENCH_DETAIL_ID=$DETAIL_ID
BENCH_DETAIL_CODE=$(sql "SELECT code FROM specimen_item WHERE specimen_id = $DETAIL_ID ORDER BY id DESC LIMIT 1")
BENCH_SCAN_CODES=$(sql "SELECT string_agg(code, ',') FROM (SELECT code FROM specimen_item
                        ORDER BY id LIMIT $CONSOLE_RUNS OFFSET 5000) c")
export BENCH_LIST_NAME BENCH_DETAIL_ID BENCH_DETAIL_CODE BENCH_SCAN_CODES
echo "lab of $(sql "SELECT count(*) FROM specimen WHERE lab_id = $LAB") specimens and" \
  "$(sql "SELECT count(*) FROM specimen_item") items; release server at $BASE;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
node "$ROOT/bench/console_bench.mjs"
