#!/usr/bin/env bash
# Configures and builds into build/ (or the folder in BUILD_DIR).
# LPA_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
san=OFF
[ "${LPA_SANITIZE:-0}" = 1 ] && san=ON
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DLPA_SANITIZE=$san
fi
cmake --build "$dir" -j"$(nproc)"
