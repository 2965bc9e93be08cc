#!/usr/bin/env bash
# The adapter's CPU time per written sample for two builds side by side,
# against the do-nothing database peer, the builds taking turns ROUNDS times
# at each connection count, so that a machine's passing load falls on both
# alike: the same measure as part (b) of bench/write_bench.sh (utime+stime
# from /proc over a timed run of bench/write_load), with the median of each.
#
#   OLD=/path/to/old/lumrin-prometheus-adapter [NEW=build-bench/lumrin-prometheus-adapter] \
#     [BUILD_DIR=build-bench] [CONNS="8 50"] [ROUNDS=5] [DURATION=4] bash bench/write_cpu_compare.sh
#
# The load generator and the peer come from BUILD_DIR (built first).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${BUILD_DIR:-build-bench}
old=${OLD:?OLD must name the binary to compare against}
new=${NEW:-$B/lumrin-prometheus-adapter}
CONNS=${CONNS:-"8 50"}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-4}
LOAD=$B/bench/write_load
PEER=$B/bench/null_peer_tool
for f in "$old" "$new" "$LOAD" "$PEER"; do [ -x "$f" ] || { echo "missing: $f" >&2; exit 1; }; done

work=$(mktemp -d /tmp/lpa-cpu-compare.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

"$PEER" --port 0 >"$work/peer.out" &
pids+=("$!")
for _ in $(seq 1 100); do grep -q listening "$work/peer.out" && break; sleep 0.05; done
peer_port=$(sed -n 's/listening 127.0.0.1://p' "$work/peer.out")
cat >"$work/peer.yml" <<YML
lumrin_endpoints:
- host: 127.0.0.1
  port: $peer_port
  user: bench
  password: unused
  schema: bench
  write_pool_size_max: 64
YML

# One measurement: a fresh adapter, a short run so that pools and buffers
# are in place, then the timed run. Prints microseconds per sample.
measure() {  # binary, connections
  local port pid t0 t1 r samples
  port=$(free_port)
  "$1" -config.file "$work/peer.yml" -web.listen-address "127.0.0.1:$port" 2>>"$work/adapter.log" &
  pid=$!
  wait_port "$port"
  "$LOAD" --port "$port" --connections "$2" --duration 1 --warmup 0.2 >/dev/null
  t0=$(cpu_ticks "$pid")
  r=$("$LOAD" --port "$port" --connections "$2" --duration "$DURATION" --warmup 0)
  t1=$(cpu_ticks "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  samples=$(echo "$r" | field samples)
  awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v n="$samples" \
    'BEGIN { printf "%.3f", (n > 0 ? t / hz / n * 1e6 : 0) }'
}
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "us per sample against the null peer; old: $old, new: $new"
for c in $CONNS; do
  o=""
  n=""
  for r in $(seq 1 "$ROUNDS"); do
    # Which goes first changes from round to round.
    if [ $((r % 2)) = 1 ]; then
      a=$(measure "$old" "$c")
      b=$(measure "$new" "$c")
    else
      b=$(measure "$new" "$c")
      a=$(measure "$old" "$c")
    fi
    o="$o $a"
    n="$n $b"
    echo "connections=$c round=$r old=$a new=$b"
  done
  mo=$(echo "$o" | median)
  mn=$(echo "$n" | median)
  echo "connections=$c median old=$mo new=$mn new/old=$(awk -v a="$mo" -v b="$mn" 'BEGIN { printf "%.3f", (a > 0 ? b / a : 0) }') (target <= 1.5 us)"
done
