#!/usr/bin/env bash
# The cost of basic authentication, side by side with plain HTTP, ROUNDS
# times each:
#  - /metrics of the real binary with wrk at 64 keep-alive connections,
#    without and with a web configuration file of one user (bcrypt cost 10)
#    and the right credentials;
#  - write-sized POST requests (BODY bytes, default 2048) to an in-process
#    listener whose handler answers at once (build/bench/basic_auth_load), at
#    8 and 50 connections, plain and authenticated: the front end's share
#    of a write, without the database;
#  - the same authenticated requests at 8 and 50 connections beside FLOOD
#    (default 32) connections sending one wrong password after another.
#
#   BUILD_DIR=build [ROUNDS=2] [FLOOD=32] [BODY=2048] bash bench/basic_auth_bench.sh [seconds, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
bin=$dir/lumrin-prometheus-adapter
load=$dir/bench/basic_auth_load
secs=${1:-5}
rounds=${ROUNDS:-2}
flood=${FLOOD:-32}
body=${BODY:-2048}
[ -x "$bin" ] && [ -x "$load" ] || { echo "build first: $bin or $load missing" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT
hash=$(python3 -c 'import crypt; print(crypt.crypt("secret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' 2>/dev/null)
printf 'basic_auth_users:\n  alice: %s\n' "$hash" >"$tmp/web.yml"
auth="Authorization: Basic $(printf 'alice:secret' | base64)"

# Starts the adapter with the extra arguments given; sets pid and port.
start() {
  "$bin" -web.listen-address 127.0.0.1:0 "$@" 2>"$tmp/log" &
  pid=$!
  port=""
  for _ in $(seq 1 500); do
    inodes=$(ls -l /proc/$pid/fd 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p' | tr '\n' '|' | sed 's/|$//')
    if [ -n "$inodes" ]; then
      hex=$(awk -v re="^($inodes)\$" '$4 == "0A" && $10 ~ re { split($2, a, ":"); print a[2]; exit }' /proc/net/tcp)
      if [ -n "$hex" ]; then port=$((16#$hex)); return; fi
    fi
    sleep 0.01
  done
  echo "adapter did not listen" >&2
  cat "$tmp/log" >&2
  exit 1
}
stop() { kill $pid; wait $pid 2>/dev/null || true; pid=""; }

printf '%-34s %-5s %12s %12s %7s\n' case round plain auth ratio
for round in $(seq 1 "$rounds"); do
  start
  plain=$(wrk -c64 -t4 -d"${secs}s" "http://127.0.0.1:$port/metrics" | awk '/^Requests\/sec:/ { print $2 }')
  stop
  start -web.config.file "$tmp/web.yml"
  authed=$(wrk -c64 -t4 -d"${secs}s" -H "$auth" "http://127.0.0.1:$port/metrics" | awk '/^Requests\/sec:/ { print $2 }')
  stop
  printf '%-34s %-5s %12s %12s %7.3f\n' "/metrics, 64 connections" "$round" "$plain" "$authed" "$(echo "$authed / $plain" | bc -l)"
  for conns in 8 50; do
    plain=$("$load" "$conns" "$secs" 0 0 "$body" | sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p')
    authed=$("$load" "$conns" "$secs" 1 0 "$body" | sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p')
    flooded=$("$load" "$conns" "$secs" 1 "$flood" "$body")
    under=$(sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p' <<<"$flooded")
    refused=$(sed -n 's/.*refused\/s=\([0-9]*\).*/\1/p' <<<"$flooded")
    printf '%-34s %-5s %12s %12s %7.3f\n' "POST $body B, $conns connections" "$round" "$plain" "$authed" \
      "$(echo "$authed / $plain" | bc -l)"
    printf '%-34s %-5s %12s %12s %7.3f  (%s wrong passwords/s refused)\n' "  beside a flood of $flood" "$round" "$authed" \
      "$under" "$(echo "$under / $authed" | bc -l)" "$refused"
  done
done
