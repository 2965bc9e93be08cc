#!/usr/bin/env bash
# Configures and builds into build/ (or the folder in BUILD_DIR).
#   LPA_SANITIZE  address (also 1): AddressSanitizer and UndefinedBehaviorSanitizer;
#                 thread: ThreadSanitizer
#   LPA_WERROR    1: warnings are errors (the test script sets it)
#   BUILD_TYPE    CMake build type (default RelWithDebInfo)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
san=${LPA_SANITIZE:-}
[ "$san" = 1 ] && san=address
[ "$san" = 0 ] && san=
werror=OFF
[ "${LPA_WERROR:-0}" = 1 ] && werror=ON
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DLPA_SANITIZE="$san" \
    -DLPA_WERROR=$werror
fi
cmake --build "$dir" -j"$(nproc)"
