#!/usr/bin/env bash
# The adapter's CPU time per written sample for two builds side by side,
# against the do-nothing database peer (TARGET=peer) or a PostgreSQL
# cluster of its own (TARGET=pg), the builds taking turns ROUNDS times at
# each connection count, so that a machine's passing load falls on both
# alike: the same measure as part (b) of bench/write_bench.sh (utime+stime
# from /proc over a timed run of bench/write_load), with the median of each.
# POOL sets the write pool's size (64 by default; "default" leaves it to the
# adapter: as many connections as processors, at least 4).
#
#   OLD=/path/to/old/lumrin-prometheus-adapter [NEW=build-bench/lumrin-prometheus-adapter] \
#     [BUILD_DIR=build-bench] [CONNS="8 50"] [ROUNDS=5] [DURATION=4] [TARGET=peer|pg] [POOL=64] \
#     bash bench/write_cpu_compare.sh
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

TARGET=${TARGET:-peer}
# shellcheck source=bench/write_bench_lib.sh
. bench/write_bench_lib.sh
begin_work cpu-compare
if [ "$TARGET" = pg ]; then
  chmod 755 "$work"
  start_pg_cluster
  write_pg_config "$work/target.yml"
else
  start_null_peer
  cp "$work/peer.yml" "$work/target.yml"
fi

measure() {  # binary, connections
  local port pid
  port=$(free_port)
  [ "$TARGET" != pg ] || psql_su -d "$db" -c "TRUNCATE $db.metrics"
  "$1" -config.file "$work/target.yml" -web.listen-address "127.0.0.1:$port" 2>>"$work/adapter.log" &
  pid=$!
  wait_port "$port"
  measure_cpu "$pid" "$port" "$2" "$DURATION"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$cpu_us"
}

echo "us per sample against $([ "$TARGET" = pg ] && echo PostgreSQL || echo the null peer), write pool ${POOL:-64}; old: $old, new: $new"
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
