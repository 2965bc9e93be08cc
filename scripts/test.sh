#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build,
# then the AddressSanitizer/UndefinedBehaviorSanitizer build, then the
# ThreadSanitizer build. Warnings are errors in all three.
#   LPA_SKIP_SANITIZE=1  only the normal build
#   LPA_CHECK_FORMAT=0   no formatting check (scripts/check-format.sh)
#
# Every stage runs, also after a failed one (the tests of a build that
# failed are not run). The output ends with the time of each stage, the
# tests that ctest marked as skipped (a test that finds what it needs
# missing, such as a descriptor limit that cannot be lowered under a
# sanitizer), each with its stage, and one line over all three builds,
# "N passed, N failed, N skipped": a test that failed, a build that failed
# and a test run that ended without its summary each count as failed. The
# exit status is 1 when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
# Tests at once: one per processor, and at least 6: most tests wait (on the
# database, on a real Prometheus, on time-outs) rather than compute, and on
# two processors six at once stay green and take half the time.
jobs=$(nproc)
[ "$jobs" -ge 6 ] || jobs=6
export LPA_WERROR=1
check_format=${LPA_CHECK_FORMAT:-1}

passed=0
failed=0
skipped=0
skipped_names=()
times=()
out=$(mktemp "${TMPDIR:-/tmp}/lpa-test-XXXXXX")
trap 'rm -f "$out"' EXIT

# Runs one stage: its name, then the command. Notes its time; returns the
# command's status.
stage() {
  local name=$1 start=$SECONDS rc
  shift
  echo "== $name"
  "$@"
  rc=$?
  local verdict=ok
  [ $rc -eq 0 ] || verdict="failed, status $rc"
  times+=("$(printf '%-28s %5d s  %s' "$name" $((SECONDS - start)) "$verdict")")
  return $rc
}

# A build: counts one failure when it does not succeed.
build() {  # stage name, environment assignments...
  local name=$1
  shift
  if ! stage "$name" env "$@" bash scripts/build.sh; then
    failed=$((failed + 1))
    return 1
  fi
}

# ctest in a build folder with a time-out per test, its output also kept
# for the summary.
runCtest() {  # build folder, time-out in seconds, environment assignments...
  local dir=$1 timeout=$2
  shift 2
  env "$@" ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout "$timeout" 2>&1 | tee "$out"
  return "${PIPESTATUS[0]}"
}

# A ctest run: adds its passed, failed and skipped tests (ctest counts a
# skipped test among those that did not fail, and lists it under "The
# following tests did not run:"); a run whose summary is missing, or that
# failed without a failed test, counts one failure.
tests() {  # stage name, build folder, time-out in seconds, environment assignments...
  local name=$1
  shift
  : >"$out"
  name_of_stage=$name
  stage "$name" runCtest "$@"
  local rc=$? line f t
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  local names name s=0
  names=$(sed -nE '/^The following tests did not run:/,/^$/ s/^[[:space:]]*[0-9]+ - (.*) \((Skipped|Disabled)\)$/\1/p' "$out")
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    skipped_names+=("$name_of_stage: $name")
    s=$((s + 1))
  done <<<"$names"
  passed=$((passed + t - f - s))
  failed=$((failed + f))
  skipped=$((skipped + s))
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then failed=$((failed + 1)); fi
}

if ! stage "install dependencies" bash scripts/install-deps.sh; then
  failed=$((failed + 1))
else
  if [ "$check_format" = 1 ] && ! stage "formatting" bash scripts/check-format.sh; then
    failed=$((failed + 1))
  fi

  if build "build" BUILD_DIR=build; then
    tests "tests" build 300
  fi

  if [ "${LPA_SKIP_SANITIZE:-0}" != 1 ]; then
    if build "address sanitizer build" BUILD_DIR=build-asan LPA_SANITIZE=address BUILD_TYPE=Debug; then
      tests "address sanitizer tests" build-asan 600 \
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    fi

    if build "thread sanitizer build" BUILD_DIR=build-tsan LPA_SANITIZE=thread BUILD_TYPE=RelWithDebInfo; then
      tests "thread sanitizer tests" build-tsan 600 \
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
    fi
  fi
fi

echo
echo "== summary"
printf '%s\n' "${times[@]}"
for n in "${skipped_names[@]}"; do echo "skipped: $n"; done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
