#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# then the AddressSanitizer/UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

echo "== build"
bash scripts/build.sh
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

if [ "${LPA_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== sanitizer build"
  BUILD_DIR=build-asan LPA_SANITIZE=1 BUILD_TYPE=Debug bash scripts/build.sh
  echo "== sanitizer tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600
fi
