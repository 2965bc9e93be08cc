#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# then the AddressSanitizer/UndefinedBehaviorSanitizer build, then the
# ThreadSanitizer build. Warnings are errors in all three.
#   LPA_SKIP_SANITIZE=1  only the normal build
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
export LPA_WERROR=1

echo "== build"
bash scripts/build.sh
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

if [ "${LPA_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== address sanitizer build"
  BUILD_DIR=build-asan LPA_SANITIZE=address BUILD_TYPE=Debug bash scripts/build.sh
  echo "== address sanitizer tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

  echo "== thread sanitizer build"
  BUILD_DIR=build-tsan LPA_SANITIZE=thread BUILD_TYPE=RelWithDebInfo bash scripts/build.sh
  echo "== thread sanitizer tests"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" --timeout 600
fi
