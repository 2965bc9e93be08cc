#!/usr/bin/env bash
# Builds the request-body fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang-14) and runs each for a bounded time.
#   FUZZ_SECONDS  run time per target (default 60)
#   FUZZ_DIR      build and corpus folder (default build-fuzz)
# Not part of the normal test run. A crash leaves its input in FUZZ_DIR and
# makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-60}
dir=${FUZZ_DIR:-build-fuzz}
mkdir -p "$dir"
cxx=${CXX_FUZZ:-clang++-14}
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
srcs=(src/protocol/*.cpp tests/fuzz/request_fuzz.cpp)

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

status=0
for kind in write read; do
  bin="$dir/fuzz_${kind}_request"
  def=()
  [ "$kind" = read ] && def=(-DLPA_FUZZ_READ)
  echo "== building $bin"
  "$cxx" "${flags[@]}" "${def[@]}" "${srcs[@]}" -lsnappy -o "$bin"
  corpus="$dir/corpus_$kind"
  mkdir -p "$corpus"
  echo "== fuzzing $kind requests for ${secs}s"
  if ! (cd "$dir" && "./fuzz_${kind}_request" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 \
        -print_final_stats=1 "corpus_$kind" seeds); then
    echo "== fuzz_${kind}_request failed; crashing input left in $dir"
    status=1
  fi
done
exit $status
