#!/usr/bin/env bash
# Installs what is missing, builds, starts a local PostgreSQL database with the
# metrics table (in .run/, as an unprivileged user when run as root) and runs
# the adapter against it. Extra arguments go to the adapter.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/local-db.sh start
exec build/lumrin-prometheus-adapter -config.file .run/adapter.yml "$@"
