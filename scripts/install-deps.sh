#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Idempotent: packages already installed are skipped, and apt-get is not
# touched at all when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libboost-system-dev
  libpq-dev libyaml-dev libre2-dev libicu-dev libsnappy-dev zlib1g-dev rapidjson-dev libssl-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-contrib openssl
  prometheus
  python3 python3-protobuf python3-snappy
  clang-14 libclang-rt-14-dev clang-format-14
  wrk procps
  dpkg-dev lintian systemd devscripts
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
