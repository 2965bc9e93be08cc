#!/usr/bin/env bash
# Builds the fuzz targets (CMake, LPA_BUILD_FUZZ, clang-14 with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for a
# bounded time.
#   FUZZ_SECONDS  run time per target (default 60)
#   FUZZ_DIR      build and corpus folder (default build-fuzz)
#   FUZZ_TARGETS  targets to run (default: all)
#   BUILD_JOBS    parallel compile jobs (default: the number of processors)
# Not part of the normal test run. A crash leaves its input in FUZZ_DIR and
# makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-60}
dir=${FUZZ_DIR:-build-fuzz}
targets=${FUZZ_TARGETS:-"fuzz_write_body fuzz_read_body fuzz_http_request"}
# Configured on every run by scripts/build.sh; its sanitizers are the fuzz
# build's own.
BUILD_DIR=$dir BUILD_TYPE=Debug LPA_SANITIZE= BUILD_TARGETS="$targets" \
  LPA_CMAKE_ARGS="-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DLPA_BUILD_FUZZ=ON -DLPA_BUILD_TESTS=ON -DLPA_BUILD_BENCH=OFF" \
  bash scripts/build.sh

# Seeds: the checked-in vectors, compressed and not.
seeds="$dir/seeds"
mkdir -p "$seeds"
cp tests/protocol/vectors/*.snappy "$seeds/"
/usr/bin/python3 - "$seeds" <<'PY'
import glob, os, sys, snappy
for p in glob.glob(os.path.join(sys.argv[1], "*.snappy")):
    with open(p, "rb") as f, open(p[:-7] + ".raw", "wb") as g:
        g.write(snappy.uncompress(f.read()))
PY
# Requests for the request reader (the first byte says where the input splits).
/usr/bin/python3 - "$seeds" <<'PY'
import os, sys
reqs = [
    b"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
    b"POST /write HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcGET /x HTTP/1.0\r\n\r\n",
    b"POST /write HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n",
    b"HEAD /read HTTP/1.1\r\nExpect: 100-continue\r\nConnection: keep-alive\r\n\r\n",
]
for i, r in enumerate(reqs):
    with open(os.path.join(sys.argv[1], "request%d.http" % i), "wb") as f:
        f.write(bytes([len(r) // 2]) + r)
PY

status=0
for t in $targets; do
  corpus="$dir/corpus_$t"
  mkdir -p "$corpus"
  echo "== fuzzing $t for ${secs}s"
  if ! (cd "$dir" && "./tests/fuzz/$t" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 \
        -print_final_stats=1 "corpus_$t" seeds); then
    echo "== $t failed; crashing input left in $dir"
    status=1
  fi
done
exit $status
