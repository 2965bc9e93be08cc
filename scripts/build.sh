#!/usr/bin/env bash
# Configures and builds into build/ (or the folder in BUILD_DIR). CMake is
# configured on every run, so that the options below always hold, also on a
# folder built before with others.
#   LPA_SANITIZE  address (also 1): AddressSanitizer and UndefinedBehaviorSanitizer;
#                 thread: ThreadSanitizer; empty or 0: none
#   LPA_WERROR    1: warnings are errors (the test script sets it); keep: as
#                 the folder has it (a new one: not)
#   BUILD_TYPE    CMake build type (default RelWithDebInfo)
#   BUILD_JOBS    parallel compile jobs (default: the number of processors)
#   BUILD_TARGETS the targets to build, separated by spaces (default: all)
#   LPA_CMAKE_ARGS further CMake arguments, separated by spaces (the fuzz
#                 build's compilers and options)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
san=${LPA_SANITIZE:-}
[ "$san" = 1 ] && san=address
[ "$san" = 0 ] && san=
werror=OFF
[ "${LPA_WERROR:-0}" = 1 ] && werror=ON
if [ "${LPA_WERROR:-}" = keep ] && grep -qx 'LPA_WERROR:BOOL=ON' "$dir/CMakeCache.txt" 2>/dev/null; then werror=ON; fi
gen=()
# The generator of an existing folder cannot change; a new one gets Ninja
# when it is there.
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
read -r -a extra <<<"${LPA_CMAKE_ARGS:-}"
read -r -a targets <<<"${BUILD_TARGETS:-}"
[ ${#targets[@]} -eq 0 ] || targets=(--target "${targets[@]}")
cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DLPA_SANITIZE="$san" \
  -DLPA_WERROR=$werror "${extra[@]}"
cmake --build "$dir" -j"${BUILD_JOBS:-$(nproc)}" "${targets[@]}"
