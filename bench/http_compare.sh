#!/usr/bin/env bash
# The HTTP front end of two builds side by side in one run: requests per
# second and latency for the landing page and /metrics, at 64 keep-alive
# connections and at one, each build in turn (bench/http_load.sh), repeated
# ROUNDS times so that a machine's passing load shows as spread. MID names a
# third build run between the two (for example the current main).
#
#   OLD=/path/to/old/lumrin-prometheus-adapter NEW=build-release/lumrin-prometheus-adapter \
#     [MID=/path/to/main/lumrin-prometheus-adapter] [ROUNDS=2] [WRK_THREADS=4] [CONNS_LIST="64 1"] \
#     bash bench/http_compare.sh [duration, default 5s]
set -euo pipefail
cd "$(dirname "$0")/.."
old=${OLD:?OLD must name the binary to compare against}
new=${NEW:-build/lumrin-prometheus-adapter}
duration=${1:-5s}
rounds=${ROUNDS:-2}
mid=${MID:-}
builds="old new"
[ -n "$mid" ] && builds="old mid new"

printf '%-9s %-6s %-4s %-5s %12s %10s %10s %10s\n' target conns run build "requests/s" "lat avg" "lat p50" "lat p99"
for target in / /metrics; do
  for conns in ${CONNS_LIST:-64 1}; do
    for round in $(seq 1 "$rounds"); do
      for build in $builds; do
        bin=$old
        [ "$build" = mid ] && bin=$mid
        [ "$build" = new ] && bin=$new
        out=$(BIN="$bin" TARGET="$target" CONNS="$conns" bash bench/http_load.sh "$duration")
        rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
        avg=$(awk '$1 == "Latency" && NF >= 4 { print $2; exit }' <<<"$out")
        p50=$(awk '$1 == "50%" { print $2 }' <<<"$out")
        p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
        printf '%-9s %-6s %-4s %-5s %12s %10s %10s %10s\n' "$target" "$conns" "$round" "$build" "$rps" "$avg" "$p50" "$p99"
      done
    done
  done
done
