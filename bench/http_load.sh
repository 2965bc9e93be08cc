#!/usr/bin/env bash
# Load check of the HTTP core: starts the adapter on an ephemeral loopback
# port and runs wrk with 64 keep-alive connections against the landing page
# (or TARGET, for example /metrics; CONNS connections; BIN another binary).
# A connection left without answers would show up as wrk's "Socket errors"
# (time-outs); the thread count halfway through shows that threads follow
# the requests in progress (I/O threads and workers), not the connections.
#
#   BUILD_DIR=build [BIN=...] [TARGET=/metrics] [CONNS=64] [WRK_THREADS=4] [WEB_CONFIG=file] bash bench/http_load.sh [duration, default 5s]
#
# WEB_CONFIG: a web configuration file with tls_server_config; the adapter
# serves TLS and wrk speaks HTTPS to it.
#
# bench/http_compare.sh runs it side by side for two binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
bin=${BIN:-$dir/lumrin-prometheus-adapter}
target=${TARGET:-/}
duration=${1:-5s}
conns=${CONNS:-64}
[ -x "$bin" ] || { echo "build first: $bin missing" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

log=$(mktemp)
scheme=http
webArgs=()
if [ -n "${WEB_CONFIG:-}" ]; then
  scheme=https
  webArgs=(-web.config.file "$WEB_CONFIG")
fi
"$bin" -web.listen-address 127.0.0.1:0 "${webArgs[@]}" 2>"$log" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -f "$log"' EXIT

# Find the port from the listening sockets of the process.
port=""
for _ in $(seq 1 500); do
  inodes=$(ls -l /proc/$pid/fd 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p' | tr '\n' '|' | sed 's/|$//')
  if [ -n "$inodes" ]; then
    hex=$(awk -v re="^($inodes)\$" '$4 == "0A" && $10 ~ re { split($2, a, ":"); print a[2]; exit }' /proc/net/tcp /proc/net/tcp6)
    if [ -n "$hex" ]; then port=$((16#$hex)); break; fi
  fi
  kill -0 $pid 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.01
done
[ -n "$port" ] || { echo "adapter did not listen" >&2; cat "$log" >&2; exit 1; }

threads=${WRK_THREADS:-4}
wrkThreads=$(( conns < threads ? conns : threads ))
echo "adapter pid $pid on 127.0.0.1:$port; wrk -c$conns -t$wrkThreads -d$duration $target"
# CPU time of the adapter so far, in clock ticks (user + system).
cpuTicks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' /proc/$pid/stat; }
out=$(mktemp)
cpu0=$(cpuTicks)
wrk -c"$conns" -t"$wrkThreads" -d"$duration" --latency "$scheme://127.0.0.1:$port$target" >"$out" &
wrkpid=$!
# Halfway through, count the threads of the adapter.
secs=${duration%s}
sleep "$(awk -v d="$secs" 'BEGIN { print d / 2 }')"
threads=$(ls /proc/$pid/task | wc -l)
wait $wrkpid
cpu1=$(cpuTicks)
cat "$out"
requests=$(awk '/ requests in / { print $1 }' "$out")
awk -v t=$((cpu1 - cpu0)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
  'BEGIN { printf "adapter CPU: %.2f s for %d requests, %.1f us per request\n", t / hz, n, n ? t / hz / n * 1e6 : 0 }'

echo "threads in the adapter halfway through: $threads for $conns connections"
if grep -q "Socket errors" "$out"; then
  echo "some connections were left without answers" >&2
  rm -f "$out"
  exit 1
fi
rm -f "$out"
echo "every connection was answered"
