#!/usr/bin/env bash
# Prints attachment transfer figures of the release server against a throwaway PostgreSQL,
# Redis and the test object store (the SigV4-checking front of tests/support/s3):
#   1. a FILE_MB attachment (default 500, random bytes) uploaded (POST /files, multipart, as
#      curl -F sends it) and downloaded (GET /files/:id) through the server with the disk
#      store, then again with the object store;
#   2. beside them, curl putting and getting the same file straight to and from the object
#      store (--aws-sigv4), and the ratio of the server's throughput to that direct one
#      (goal: at least 0.7);
#   3. for every transfer through the server, its resident memory before and at its peak,
#      sampled from VmRSS every 10 ms (goal: under 20 MB more, flat whatever the size).
# Each transfer runs RUNS times (default 3); the best and the median MB/s are printed (MB is
# 10^6 bytes). curl, the server, the object store's node process and PostgreSQL share this
# machine's cores and disk, which the figures include. The object store's transfers through
# the server and curl's straight ones run in pairs, back to back, and each pair's ratio is
# printed too: the machine's speed drifts between runs, and a pair meets it alike.
#
# Settings: FILE_MB, RUNS and SPECIMEN_SERVER_BIN (another server program to measure).
#
# A benchmark, not a test: it never fails on a figure, only on a failed check or step. It
# builds the release preset's server when it is missing, installs the object store's npm
# packages when they are missing or older than their lock file, and stops what it started
# (the server and the services) by process id, whatever the outcome.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RELEASE=$ROOT/build/release
SERVER=${SPECIMEN_SERVER_BIN:-$RELEASE/bin/server}
FILE_MB=${FILE_MB:-500}
RUNS=${RUNS:-3}
DEADLINE_SECONDS=120

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
for tool in curl psql python3 node; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps installs it)"
done
for setting in FILE_MB RUNS; do
  [[ ${!setting} =~ ^[1-9][0-9]*$ ]] || die "$setting must be a positive number"
done

if [[ ! -x $SERVER ]]; then
  echo "building the release preset (server)"
  (cd "$ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target server >/dev/null) ||
    die "the release build failed"
fi

start_bench_services files object-store
[[ -n ${SPECIMEN_TEST_S3_ENDPOINT:-} ]] || die "the test services started no object store"

SIZE=$((FILE_MB * 1000 * 1000))
BLOB=$TMP/blob
head -c "$SIZE" /dev/urandom >"$BLOB"
BUCKET=specimen-bench

# The server's resident memory, sampled every 10 ms from start_rss to stop_rss; stop_rss
# prints "before peak" in kB.
start_rss() {
  rm -f "$TMP/rss" "$TMP/rss.stop"
  python3 - "$SERVER_PID" "$TMP/rss" <<'PY' &
import os, sys, time
pid, out = sys.argv[1], sys.argv[2]
def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
before = peak = rss()
while not os.path.exists(out + ".stop"):
    peak = max(peak, rss())
    time.sleep(0.01)
with open(out, "w") as f:
    f.write(f"{before} {max(peak, rss())}\n")
PY
  SAMPLER_PID=$!
  # The first sample is the "before" figure: taken before the transfer starts.
  sleep 0.05
}
stop_rss() {
  touch "$TMP/rss.stop"
  wait "$SAMPLER_PID"
}

# Runs a curl command (its -w prints "<seconds> <http status> <bytes>") once and sets SPEED
# to its MB/s; with rss, the server's memory is sampled too, and a run that grew it more than
# any before since reset_growth sets GROWTH_KB, RSS_BEFORE and RSS_PEAK. The answer is left in
# $TMP/answer.
reset_growth() { GROWTH_KB=0 RSS_BEFORE=0 RSS_PEAK=0; }
run_once() {
  local what=$1 rss=$2 expect=$3
  shift 3
  local out secs status bytes before peak
  [[ $rss == rss ]] && start_rss
  out=$("$@")
  if [[ $rss == rss ]]; then
    stop_rss
    read -r before peak <"$TMP/rss"
    if ((peak - before >= GROWTH_KB)); then
      GROWTH_KB=$((peak - before)) RSS_BEFORE=$before RSS_PEAK=$peak
    fi
  fi
  read -r secs status bytes <<<"$out"
  [[ $status == "$expect" ]] || die "$what: status $status: $(head -c 300 "$TMP/answer")"
  [[ $bytes == "$SIZE" ]] || die "$what: $bytes bytes moved, not $SIZE"
  SPEED=$(python3 -c "print(f'{$SIZE / $secs / 1e6:.1f}')")
}

# "best median" of the numbers given.
best_median() {
  python3 -c '
import statistics, sys
v = sorted(float(x) for x in sys.argv[1:])
print(f"{v[-1]:.1f} {statistics.median(v):.1f}")' "$@"
}

# Runs a transfer through the server RUNS times and sets SPEEDS to "best median" MB/s.
measure() {
  local what=$1 rss=$2 expect=$3
  shift 3
  local speeds=() i
  reset_growth
  for ((i = 0; i < RUNS; i++)); do
    run_once "$what" "$rss" "$expect" "$@"
    speeds+=("$SPEED")
  done
  SPEEDS=$(best_median "${speeds[@]}")
}

# Runs a transfer through the server (its memory sampled) and curl's straight one (the
# function named second) back to back, RUNS times: the two of a pair meet the machine alike,
# whatever its other load does between pairs. Sets SPEEDS and DIRECT_SPEEDS to "best median"
# MB/s and PAIRS to each pair's ratio, then their median.
measure_pair() {
  local what=$1 direct=$2
  shift 2
  local ours=() theirs=() ratios=() i
  reset_growth
  for ((i = 0; i < RUNS; i++)); do
    run_once "$what" rss 200 "$@"
    ours+=("$SPEED")
    run_once "$what, straight" - 200 "$direct"
    theirs+=("$SPEED")
    ratios+=("$(python3 -c "print(f'{${ours[i]} / $SPEED:.2f}')")")
  done
  SPEEDS=$(best_median "${ours[@]}")
  DIRECT_SPEEDS=$(best_median "${theirs[@]}")
  PAIRS="${ratios[*]} (median $(python3 -c '
import statistics, sys
print(f"{statistics.median(float(x) for x in sys.argv[1:]):.2f}")' "${ratios[@]}"))"
}

sign_in() {
  curl -s -H 'Content-Type: application/json' -d '{"username":"admin","password":"adminpw88"}' \
    "$BASE/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])' ||
    die "signing in as admin failed"
}

upload_through() {
  curl -s -o "$TMP/answer" -w '%{time_total} %{http_code} %{size_upload}' -H 'Expect:' \
    -H "Authorization: Bearer $TOKEN" -F biz_type=bench -F biz_id=1 \
    -F "file=@$BLOB;filename=big.bin;type=application/octet-stream" "$BASE/api/v1/files" |
    awk -v size="$SIZE" '{ print $1, $2, ($3 >= size ? size : $3) }'
  cp "$TMP/answer" "$TMP/server-answer"
}
download_through() {
  curl -s -o /dev/null -w '%{time_total} %{http_code} %{size_download}' \
    -H "Authorization: Bearer $TOKEN" "$BASE/api/v1/files/$1"
}
S3_URL=http://$SPECIMEN_TEST_S3_ENDPOINT/$BUCKET
s3_curl() {
  curl -s --aws-sigv4 "aws:amz:us-east-1:s3" \
    --user "$SPECIMEN_TEST_S3_ACCESS:$SPECIMEN_TEST_S3_SECRET" \
    -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "$@"
}
upload_direct() {
  s3_curl -o "$TMP/answer" -w '%{time_total} %{http_code} %{size_upload}' -T "$BLOB" \
    "$S3_URL/direct/big.bin"
}
download_direct() {
  s3_curl -o /dev/null -w '%{time_total} %{http_code} %{size_download}' "$S3_URL/direct/big.bin"
}

# The multipart envelope adds a few hundred bytes to the upload; its figure counts the file.
report() {
  local label=$1 speeds=$2 rss=${3:-}
  read -r best median <<<"$speeds"
  if [[ -n $rss ]]; then
    printf '  %-34s best %7.1f MB/s  median %7.1f MB/s  rss %6.1f -> %6.1f MB (+%.1f MB)\n' \
      "$label" "$best" "$median" "$(awk "BEGIN { print $RSS_BEFORE / 1024 }")" \
      "$(awk "BEGIN { print $RSS_PEAK / 1024 }")" "$(awk "BEGIN { print $GROWTH_KB / 1024 }")"
  else
    printf '  %-34s best %7.1f MB/s  median %7.1f MB/s\n' "$label" "$best" "$median"
  fi
}
ratio() { python3 -c "print(f'{float(\"$1\".split()[0]) / float(\"$2\".split()[0]):.2f}')"; }

echo "attachment of $FILE_MB MB ($SIZE bytes), $RUNS runs each"

# The server with the disk store.
BENCH_SERVER_ENV=("UPLOAD_MAX_BYTES=$((SIZE + 1024 * 1024))")
start_bench_server files_disk
TOKEN=$(sign_in)
measure "upload to disk" rss 200 upload_through
up_disk=$SPEEDS
report "upload through the server (disk)" "$up_disk" rss
ID=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$TMP/answer")
stored=$(find "$TMP/data/files" -type f -name '*-big.bin' | head -n 1)
cmp -s "$stored" "$BLOB" || die "the stored file differs from the upload"
measure "download from disk" rss 200 download_through "$ID"
down_disk=$SPEEDS
report "download through the server (disk)" "$down_disk" rss
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=
rm -rf "$TMP/data/files"

# The server with the object store.
BENCH_SERVER_ENV=("MINIO_ENDPOINT=$SPECIMEN_TEST_S3_ENDPOINT"
  "MINIO_ACCESS_KEY=$SPECIMEN_TEST_S3_ACCESS" "MINIO_SECRET_KEY=$SPECIMEN_TEST_S3_SECRET"
  "MINIO_BUCKET=$BUCKET" "UPLOAD_MAX_BYTES=$((SIZE + 1024 * 1024))")
start_bench_server files_s3
grep -q "object store" "$TMP/server.log" || die "the server did not take the object store"
TOKEN=$(sign_in)
measure_pair "upload to the object store" upload_direct upload_through
up_s3=$SPEEDS up_direct=$DIRECT_SPEEDS up_pairs=$PAIRS
report "upload through the server (S3)" "$up_s3" rss
report "upload straight to S3 (curl)" "$up_direct"
# The last upload through the server was answered before curl's straight one: its id is
# kept apart.
ID=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$TMP/server-answer")
measure_pair "download from the object store" download_direct download_through "$ID"
down_s3=$SPEEDS down_direct=$DIRECT_SPEEDS down_pairs=$PAIRS
report "download through the server (S3)" "$down_s3" rss
report "download straight from S3 (curl)" "$down_direct"

echo "ratios of the best throughputs to curl's straight to the object store (goal >= 0.7):"
echo "  upload   disk $(ratio "$up_disk" "$up_direct")   S3 $(ratio "$up_s3" "$up_direct")"
echo "  download disk $(ratio "$down_disk" "$down_direct")   S3 $(ratio "$down_s3" "$down_direct")"
echo "the S3 ratios of each pair run back to back:"
echo "  upload   $up_pairs"
echo "  download $down_pairs"
