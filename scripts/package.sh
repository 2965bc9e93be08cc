#!/usr/bin/env bash
# Builds the Debian package: the binary (built here if needed, nothing
# else), the systemd unit, the configuration (a conffile), the maintainer
# scripts that make the system user, and the documentation. Run-time
# dependencies come from the binary (dpkg-shlibdeps).
#   BUILD_DIR   the build folder (default build)
#   BUILD_TYPE  its CMake build type (default RelWithDebInfo)
#   BUILD_JOBS  parallel compile jobs (default: the number of processors)
#   PACKAGE_DIR where the .deb goes (default <build folder>/package)
# Prints the path of the package on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
out=${PACKAGE_DIR:-$dir/package}
# Configured on every run by scripts/build.sh, never with a sanitizer (a
# sanitizer build left in the folder is rebuilt without it). Whether
# warnings are errors changes nothing in the binary: the folder keeps its
# setting unless LPA_WERROR says otherwise.
BUILD_DIR=$dir LPA_SANITIZE= LPA_WERROR=${LPA_WERROR:-keep} BUILD_TARGETS=lumrin-prometheus-adapter \
  bash scripts/build.sh >&2
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/lumrin-prometheus-adapter_*.deb
(cd "$dir" && cpack -G DEB -B "$out" --config CPackConfig.cmake) >&2
rm -rf "$out/_CPack_Packages"
ls "$out"/lumrin-prometheus-adapter_*.deb
