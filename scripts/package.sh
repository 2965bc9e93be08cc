#!/usr/bin/env bash
# Builds the Debian package: the binary (built here if needed, nothing
# else), the systemd unit, the configuration (a conffile), the maintainer
# scripts that make the system user, and the documentation. Run-time
# dependencies come from the binary (dpkg-shlibdeps).
#   BUILD_DIR   the build folder (default build; configured when new)
#   PACKAGE_DIR where the .deb goes (default <build folder>/package)
# Prints the path of the package on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
out=${PACKAGE_DIR:-$dir/package}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >&2
fi
cmake --build "$dir" --target lumrin-prometheus-adapter -j"${BUILD_JOBS:-$(nproc)}" >&2
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/lumrin-prometheus-adapter_*.deb
(cd "$dir" && cpack -G DEB -B "$out" --config CPackConfig.cmake) >&2
rm -rf "$out/_CPack_Packages"
ls "$out"/lumrin-prometheus-adapter_*.deb
