#!/usr/bin/env bash
# Load check of the HTTP core: starts the adapter on an ephemeral loopback
# port and runs wrk with 64 keep-alive connections against the landing page.
# A request that waits for a free worker would show up as connections that
# never got an answer (wrk's "Socket errors" / a requests count far below
# the others); with one thread per connection every one is served at once.
#
#   BUILD_DIR=build bash bench/http_load.sh [duration, default 5s]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
bin="$dir/lumrin-prometheus-adapter"
duration=${1:-5s}
conns=${CONNS:-64}
[ -x "$bin" ] || { echo "build first: $bin missing" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

log=$(mktemp)
"$bin" -web.listen-address 127.0.0.1:0 2>"$log" &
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

echo "adapter pid $pid on 127.0.0.1:$port; wrk -c$conns -t4 -d$duration"
out=$(mktemp)
wrk -c"$conns" -t4 -d"$duration" --latency "http://127.0.0.1:$port/" >"$out" &
wrkpid=$!
# Halfway through, count the connection threads of the adapter (every thread
# but the accepting main thread) and its established connections.
secs=${duration%s}
sleep "$(awk -v d="$secs" 'BEGIN { print d / 2 }')"
threads=$(( $(ls /proc/$pid/task | wc -l) - 1 ))
wait $wrkpid
cat "$out"
rm -f "$out"
echo "connection threads in the adapter halfway through: $threads of $conns connections"
if [ "$threads" -ge "$conns" ]; then
  echo "all $conns connections were being served at once"
else
  echo "NOT all connections were served at once" >&2
  exit 1
fi
