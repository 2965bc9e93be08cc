#!/usr/bin/env bash
# A complete local setup on loopback, started with one command:
#
#   - PostgreSQL with the metrics table (scripts/local-db.sh; as the user
#     postgres when run as root), its data kept in .run/pg;
#   - build/lpa-test-proxy in front of it: PostgreSQL reads labels['x'] and
#     regular-expression matches differently from a Lumrin server, and the
#     proxy rewrites them on the way;
#   - the adapter on 127.0.0.1:9268 (LPA_ADAPTER_PORT), configured in
#     .run/adapter-proxy.yml to reach the database through the proxy;
#   - Prometheus on 127.0.0.1:9090 (LPA_PROMETHEUS_PORT), scraping the adapter
#     and itself every 5 seconds, remote-writing to the adapter and reading
#     back through it (remote_read with read_recent), its own storage in a
#     temporary directory that goes at exit, so that samples of earlier runs
#     come back only through remote read.
#
# A port that is taken is replaced by a free one. The adapter logs to the
# terminal, Prometheus to .run/prometheus.log, the proxy to .run/proxy.log;
# every 10 seconds a query through Prometheus's HTTP API reads the last
# 15 minutes back through the adapter, and a line reports what the adapter
# wrote and read. Ctrl-C (or SIGTERM) stops all of it, the database
# included, also when the output goes into a pipe that Ctrl-C ends as well
# (`bash scripts/run.sh 2>&1 | tee log`); nothing is left running. Extra
# arguments go to the adapter.
#   BUILD_DIR    the build folder (default build); only the adapter and the
#                proxy are built
#   BUILD_TYPE, LPA_SANITIZE, BUILD_JOBS  as for scripts/build.sh
#   LPA_RUN_DIR  the folder of the database and the logs (default .run)
#   LPA_STATUS_EVERY  seconds between two status lines (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
run=${LPA_RUN_DIR:-$(pwd)/.run}
mkdir -p "$run"
run=$(cd "$run" && pwd)
export LPA_RUN_DIR=$run
build=${BUILD_DIR:-build}
every=${LPA_STATUS_EVERY:-10}

# The output may go to a pipe whose reader is gone (Ctrl-C ends `tee` as
# well): a failed write must neither end this script before it has stopped
# everything, nor stop it from going on.
trap '' PIPE
say() { printf 'run: %s\n' "$*" >&2 2>/dev/null || true; }
die() { say "$*"; exit 1; }

bash scripts/install-deps.sh
# Configured on every run by scripts/build.sh (LPA_SANITIZE and BUILD_TYPE
# as there); the folder keeps whether warnings are errors unless LPA_WERROR
# says otherwise.
BUILD_DIR=$build LPA_WERROR=${LPA_WERROR:-keep} BUILD_TARGETS="lumrin-prometheus-adapter lpa-test-proxy" \
  bash scripts/build.sh

pids=()
names=()
promdir=
db_started=0
sleeper=
cleanup() {
  local status=$?
  trap - EXIT
  trap '' INT TERM
  # Last started, first stopped: Prometheus sends what it still holds to
  # the adapter, which still reaches the database. What has not ended 10
  # seconds after SIGTERM is killed.
  local i j
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -0 "${pids[$i]}" 2>/dev/null || continue
    say "stopping ${names[$i]}"
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    for ((j = 0; j < 50; j++)); do
      kill -0 "${pids[$i]}" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "${pids[$i]}" 2>/dev/null || true
  done
  [ ${#pids[@]} -eq 0 ] || wait "${pids[@]}" 2>/dev/null || true
  if [ -n "$sleeper" ]; then kill "$sleeper" 2>/dev/null || true; fi
  if [ $db_started = 1 ]; then
    say "stopping the database (its data stays in $run/pg; log: $run/db.log)"
    bash scripts/local-db.sh stop >>"$run/db.log" 2>&1 || true
  fi
  if [ -n "$promdir" ]; then rm -rf "$promdir"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
pick_port() {  # wanted port, what it is for
  if port_free "$1"; then
    echo "$1"
  else
    local p
    p=$(free_port)
    say "port $1 for $2 is taken, using $p"
    echo "$p"
  fi
}
started() {  # name, pid
  names+=("$1")
  pids+=("$2")
}
alive_or_die() {  # name, pid, log file
  if ! kill -0 "$2" 2>/dev/null; then
    if [ -n "${3:-}" ] && [ -f "$3" ]; then tail -20 "$3" >&2; fi
    die "$1 stopped"
  fi
}
wait_http() {  # name, pid, url, log file
  local _
  for _ in $(seq 150); do
    curl -fsS -o /dev/null "$3" 2>/dev/null && return 0
    alive_or_die "$1" "$2" "${4:-}"
    sleep 0.2
  done
  die "$1 does not answer $3"
}

db_started=1
say "starting the database (log: $run/db.log)"
bash scripts/local-db.sh start >"$run/db.log" 2>&1 || { tail -20 "$run/db.log" >&2 2>/dev/null; die "the database did not start"; }
pgport=$(cat "$run/pg/port")
pgsock=$(cat "$run/pg/socket_dir")

rm -f "$run/proxy.port"
"$build/lpa-test-proxy" -target "127.0.0.1:$pgport" -port-file "$run/proxy.port" </dev/null >"$run/proxy.log" 2>&1 &
started proxy $!
for _ in $(seq 50); do
  [ -s "$run/proxy.port" ] && break
  alive_or_die proxy "${pids[-1]}" "$run/proxy.log"
  sleep 0.1
done
[ -s "$run/proxy.port" ] || die "the proxy did not start"
proxyport=$(cat "$run/proxy.port")

# The configuration that local-db.sh wrote, pointed at the proxy.
(umask 077 && sed "s/^  port: .*/  port: $proxyport/" "$run/adapter.yml" >"$run/adapter-proxy.yml")

aport=$(pick_port "${LPA_ADAPTER_PORT:-9268}" "the adapter")
"$build/lumrin-prometheus-adapter" -config.file "$run/adapter-proxy.yml" \
  -web.listen-address "127.0.0.1:$aport" "$@" </dev/null &
started adapter $!
wait_http adapter "${pids[-1]}" "http://127.0.0.1:$aport/"

pport=$(pick_port "${LPA_PROMETHEUS_PORT:-9090}" Prometheus)
promdir=$(mktemp -d "${TMPDIR:-/tmp}/lpa-run-prometheus-XXXXXX")
cat >"$promdir/prometheus.yml" <<YAML
global:
  scrape_interval: 5s
  evaluation_interval: 5s
scrape_configs:
- job_name: lumrin-prometheus-adapter
  static_configs:
  - targets: ['127.0.0.1:$aport']
- job_name: prometheus
  static_configs:
  - targets: ['127.0.0.1:$pport']
remote_write:
- url: http://127.0.0.1:$aport/write
  queue_config:
    batch_send_deadline: 2s
remote_read:
- url: http://127.0.0.1:$aport/read
  read_recent: true
YAML
prometheus --config.file="$promdir/prometheus.yml" --storage.tsdb.path="$promdir/data" \
  --web.listen-address="127.0.0.1:$pport" --storage.remote.flush-deadline=5s </dev/null >"$run/prometheus.log" 2>&1 &
started Prometheus $!
wait_http Prometheus "${pids[-1]}" "http://127.0.0.1:$pport/-/ready" "$run/prometheus.log"

a="http://127.0.0.1:$aport"
p="http://127.0.0.1:$pport"
m=lumrin_prometheus_adapter_
# The query of the status line: every sample of `up` of the last 15 minutes,
# which Prometheus reads back through the adapter (read_recent: true).
readback='count_over_time(up[15m])'
# Debian's Prometheus serves the classic pages only (/graph redirects there).
graph() {  # expression, range
  printf '%s/classic/graph?g0.expr=%s&g0.tab=0&g0.range_input=%s' "$p" \
    "$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1")" "$2"
}
{ cat <<TEXT

run: everything is up; Ctrl-C stops all of it.
  Prometheus        $p/classic/graph
  samples written   $(graph "rate(${m}write_timeseries_samples_sum[1m])" 15m)
  read back         $(graph "$readback" 1h)
  adapter metrics   $a/metrics
  adapter           $a/
  database          psql -h $pgsock -p $pgport -U postgres -d lumrin -c 'SELECT count(*) FROM lumrin.metrics'

  Every query that Prometheus answers also goes to the adapter's /read
  (remote_read with read_recent: true); the adapter logs each statement
  below (msg=runQuery). Prometheus keeps no storage across runs: after a
  restart the samples of earlier runs come back from the database only.
  From a shell: curl -s '$p/api/v1/query?query=up'

TEXT
} >&2 2>/dev/null || true

# The adapter's own counters, every 10 seconds (LPA_STATUS_EVERY), after a query through
# Prometheus that reads back through the adapter.
metric() {  # exposition text, metric name
  awk -v n="$2" '$1 == n { printf "%.0f", $2; found = 1 } END { if (!found) printf "0" }' <<<"$1"
}
while :; do
  sleep "$every" &
  sleeper=$!
  wait $sleeper || true
  sleeper=
  for i in "${!pids[@]}"; do
    kill -0 "${pids[$i]}" 2>/dev/null || die "${names[$i]} stopped"
  done
  answer=$(curl -fsS -G --max-time 8 "$p/api/v1/query" --data-urlencode "query=$readback" 2>/dev/null || true)
  series=$(python3 -c 'import json, sys
try:
    print(len(json.load(sys.stdin)["data"]["result"]))
except Exception:
    print("no answer")' <<<"$answer")
  page=$(curl -fsS --max-time 5 "$a/metrics" 2>/dev/null || true)
  say "written: $(metric "$page" ${m}write_timeseries_samples_sum) samples" \
    "in $(metric "$page" ${m}write_latency_seconds_count) requests" \
    "($(metric "$page" ${m}write_failed_total) failed);" \
    "read back through Prometheus: $(metric "$page" ${m}read_timeseries_samples_sum) samples" \
    "of $(metric "$page" ${m}read_timeseries_samples_count) series" \
    "in $(metric "$page" ${m}read_latency_seconds_count) requests" \
    "($(metric "$page" ${m}read_failed_total) failed; $readback: $series series)"
done
