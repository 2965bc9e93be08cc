#!/usr/bin/env bash
# Read-path benchmark, in one run: for each case ROWS:SERIES, the /read
# latency of the adapter beside a direct libpq client that fetches the same
# statement's rows in binary (the floor), the adapter's CPU time per row and
# its peak resident memory growth per row for the request (bench/read_direct_load.cpp).
#
#   bench/read_bench.sh [ROWS:SERIES ...]   (default 10000:100 1000000:1000;
#                                            environment: BUILD_DIR)
#
# Starts its own PostgreSQL cluster (scripts/test-db.sh) and removes it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}

BUILD_DIR=$BUILD_DIR BUILD_TYPE=${BUILD_TYPE:-Release} bash scripts/build.sh >/dev/null
cmake --build "$BUILD_DIR" --target read_direct_load lumrin-prometheus-adapter >/dev/null

work=$(mktemp -d /tmp/lpa-read-bench.XXXXXX)
chmod 755 "$work"
cleanup() {
  bash scripts/test-db.sh stop "$work/pg" --remove >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash scripts/test-db.sh start "$work/pg" --no-tls >/dev/null
LPA_TEST_PG_INFO=$work/pg/info "$BUILD_DIR/bench/read_direct_load" "$BUILD_DIR/lumrin-prometheus-adapter" "$@"
