#!/usr/bin/env bash
# Write-path benchmark, in one run:
#  (a) samples/s through the adapter into PostgreSQL against a direct libpq
#      client pipelining the same rows with the same statement into the same
#      server, at each connection count of CONNS;
#  (b) the adapter's CPU time per sample with a do-nothing database peer
#      (utime+stime of the adapter from /proc, before and after the load);
#  (c) the adapter's peak resident memory (VmHWM) after the run at the
#      largest connection count.
#
#   bench/write_bench.sh     (environment: BUILD_DIR, DURATION, WARMUP, CONNS,
#                             ROUNDS, CPU_CONNS, POOL: the write pool's size,
#                             64 by default, "default" for the adapter's own)
#
# Starts its own PostgreSQL cluster (scripts/test-db.sh) and removes it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
DURATION=${DURATION:-8}
WARMUP=${WARMUP:-1}
CONNS=${CONNS:-"8 50"}
CPU_CONNS=${CPU_CONNS:-"8 50"}
ROUNDS=${ROUNDS:-2}

BUILD_DIR=$BUILD_DIR BUILD_TYPE=${BUILD_TYPE:-Release} bash scripts/build.sh >/dev/null
B=$BUILD_DIR
ADAPTER=$B/lumrin-prometheus-adapter
LOAD=$B/bench/write_load
DIRECT=$B/bench/direct_insert_load
PEER=$B/bench/null_peer_tool

# shellcheck source=bench/write_bench_lib.sh
. bench/write_bench_lib.sh
begin_work write-bench

# The database: a cluster of its own with the schema of scripts/schema.sql.
start_pg_cluster

start_adapter() {  # config file, port; sets adapter_pid
  "$ADAPTER" -config.file "$1" -web.listen-address "127.0.0.1:$2" 2>"$work/adapter-$2.log" &
  adapter_pid=$!
  pids+=("$adapter_pid")
  wait_port "$2"
}

write_pg_config "$work/pg.yml"

echo "== (a) samples/s, adapter vs direct libpq client, same PostgreSQL server"
aport=$(free_port)
start_adapter "$work/pg.yml" "$aport"
pg_adapter=$adapter_pid
last=""
# The two clients take turns (ROUNDS times each, the direct one first in odd
# rounds), each on an empty table, so that neither gets the fresher server.
for c in $CONNS; do
  sa=0
  sd=0
  pairs=""
  for r in $(seq 1 "$ROUNDS"); do
    for who in $([ $((r % 2)) = 1 ] && echo "direct adapter" || echo "adapter direct"); do
      psql_su -d $db -c "TRUNCATE $db.metrics" -c "CHECKPOINT"
      if [ "$who" = adapter ]; then
        out=$("$LOAD" --port "$aport" --connections "$c" --duration "$DURATION" --warmup "$WARMUP")
        va=$(echo "$out" | field samples_per_sec)
        sa=$(awk -v s="$sa" -v v="$va" 'BEGIN { print s + v }')
      else
        out=$("$DIRECT" --dsn "host=127.0.0.1 port=$pg_port user=$user password=$password dbname=$db sslmode=disable" \
          --schema $db --connections "$c" --duration "$DURATION" --warmup "$WARMUP")
        vd=$(echo "$out" | field samples_per_sec)
        sd=$(awk -v s="$sd" -v v="$vd" 'BEGIN { print s + v }')
      fi
      printf '%-8s %s\n' "$who:" "$out"
    done
    pairs="$pairs $(awk -v a="$va" -v d="$vd" 'BEGIN { printf "%.3f", (d > 0 ? a / d : 0) }')"
  done
  echo "ratio at $c connections: $(awk -v a="$sa" -v d="$sd" 'BEGIN { printf "%.3f", (d > 0 ? a / d : 0) }')" \
    "(adapter/direct, mean of $ROUNDS rounds each; target >= 0.95)"
  # The two runs of a round are next to each other in time, so their ratio
  # holds the least of the machine's drift; the median of those is the
  # figure least moved by one disturbed round.
  echo "round ratios at $c connections:$pairs, median $(printf '%.3f' "$(echo "$pairs" | median)")"
  last=$c
done
echo "== (c) adapter peak resident memory after the run at $last connections"
grep VmHWM "/proc/$pg_adapter/status"
kill "$pg_adapter"

echo "== (b) adapter CPU time per sample against the null database peer (at each connection count of CPU_CONNS)"
start_null_peer
pport=$(free_port)
start_adapter "$work/peer.yml" "$pport"
for c in $CPU_CONNS; do
  measure_cpu "$adapter_pid" "$pport" "$c" "$DURATION"
  echo "adapter: $cpu_load"
  echo "connections=$c cpu_seconds=$cpu_seconds samples=$cpu_samples us_per_sample=$cpu_us (target <= 1.5)"
done
