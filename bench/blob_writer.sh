#!/usr/bin/env bash
# Prints how fast a FILE_MB file (default 500, random bytes) goes into the test object store
# (the SigV4-checking front of tests/support/s3) through MinioStore::Create in 64 KiB writes,
# through MinioStore::Put, and with curl straight to the store, RUNS times each (default 3),
# with the seconds that Create's commit took (its last part and CompleteMultipartUpload).
# MB is 10^6 bytes. The program, curl, the store's node process and its disk share this
# machine, which the figures include.
#
# A benchmark, not a test: it fails only on a failed step. It builds the release preset's blob
# library and compiles bench/blob_writer_bench.cpp against it, and stops the services it
# started by process id, whatever the outcome.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RELEASE=$ROOT/build/release
FILE_MB=${FILE_MB:-500}
RUNS=${RUNS:-3}

# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
for tool in curl node c++; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps installs it)"
done
for setting in FILE_MB RUNS; do
  [[ ${!setting} =~ ^[1-9][0-9]*$ ]] || die "$setting must be a positive number"
done
[[ -d $ROOT/tests/support/s3/node_modules ]] ||
  die "the object store's npm packages are missing: run npm ci in tests/support/s3"

(cd "$ROOT" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target specimen_blob specimen_base >/dev/null) ||
  die "the release build failed"

start_bench_services blobwriter
[[ -n ${SPECIMEN_TEST_S3_ENDPOINT:-} ]] || die "the test services started no object store"

BENCH=$TMP/blob_writer_bench
c++ -std=c++23 -O2 -DNDEBUG -I"$ROOT/internal" "$ROOT/bench/blob_writer_bench.cpp" \
  "$RELEASE/libspecimen_blob.a" "$RELEASE/libspecimen_base.a" -lcurl -lfmt -lcrypto -o "$BENCH" ||
  die "blob_writer_bench did not compile"

BLOB=$TMP/blob
head -c $((FILE_MB * 1000 * 1000)) /dev/urandom >"$BLOB"
BUCKET=specimen-bench
S3_URL=http://$SPECIMEN_TEST_S3_ENDPOINT/$BUCKET
s3_curl() {
  curl -s --aws-sigv4 "aws:amz:us-east-1:s3" \
    --user "$SPECIMEN_TEST_S3_ACCESS:$SPECIMEN_TEST_S3_SECRET" \
    -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "$@"
}

echo "file: $FILE_MB MB, $RUNS runs"
"$BENCH" "$SPECIMEN_TEST_S3_ENDPOINT" "$SPECIMEN_TEST_S3_ACCESS" "$SPECIMEN_TEST_S3_SECRET" \
  "$BUCKET" "$BLOB" "$RUNS"
for _ in $(seq "$RUNS"); do
  read -r seconds status < <(s3_curl -o /dev/null -w '%{time_total} %{http_code}\n' \
    -T "$BLOB" "$S3_URL/direct/curl.bin")
  [[ $status == 200 ]] || die "curl PUT answered $status"
  awk -v s="$seconds" -v b=$((FILE_MB * 1000 * 1000)) 'BEGIN { printf "curl %.3f %.1f\n", s, b / s / 1e6 }'
done
