#!/usr/bin/env bash
# Write throughput and CPU cost of TLS with basic authentication, side by
# side with plain HTTP: the adapter is started in turn without and with a
# web configuration file (a server certificate from a test PKI made here
# with openssl, one basic-auth user with a bcrypt hash of cost 10), the two
# taking turns ROUNDS times, each run on an empty table:
#  (a) samples/s into a PostgreSQL cluster of its own at each connection
#      count of CONNS, with the ratio TLS+auth / plain (target >= 0.9);
#  (b) the adapter's CPU time per sample (utime+stime from /proc), in the
#      same runs against PostgreSQL and against the do-nothing database
#      peer (PEER_CPU=0 leaves the latter out), and the load generator's,
#      which shares the machine (its TLS costs it as the adapter's does);
#  (c) with TLS and basic authentication, the same writes beside a flood of
#      FLOOD connections (0: no flood run) sending wrong passwords, a new
#      one on a new connection every time (so no remembered pair helps),
#      taking turns with runs without it, against the null peer (against
#      PostgreSQL with PEER_CPU=0): the writes' samples/s and the adapter's
#      CPU per written sample with and without it, and the flood's
#      requests answered 401 per second.
# The load generator verifies the server against the test CA. LOAD_CPUS and
# ADAPTER_CPUS (taskset lists, e.g. 0-7 and 8-14) pin the two apart.
#
#   [BUILD_DIR=build-bench] [ROUNDS=3] [DURATION=4] [WARMUP=1] [CONNS="8 50"] [POOL=64] \
#     [FLOOD=8] [LOAD_CPUS=..] [ADAPTER_CPUS=..] [ADAPTER=other/lumrin-prometheus-adapter] \
#     bash bench/write_tls_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
DURATION=${DURATION:-4}
WARMUP=${WARMUP:-1}
CONNS=${CONNS:-"8 50"}
ROUNDS=${ROUNDS:-3}
PEER_CPU=${PEER_CPU:-1}
FLOOD=${FLOOD:-8}
load_pin=()
adapter_pin=()
[ -z "${LOAD_CPUS:-}" ] || load_pin=(taskset -c "$LOAD_CPUS")
[ -z "${ADAPTER_CPUS:-}" ] || adapter_pin=(taskset -c "$ADAPTER_CPUS")

BUILD_DIR=$BUILD_DIR BUILD_TYPE=${BUILD_TYPE:-Release} bash scripts/build.sh >/dev/null
B=$BUILD_DIR
# ADAPTER names another build's binary (main's, for a before and after).
ADAPTER=${ADAPTER:-$B/lumrin-prometheus-adapter}
LOAD=$B/bench/write_load
PEER=$B/bench/null_peer_tool

# shellcheck source=bench/write_bench_lib.sh
. bench/write_bench_lib.sh
begin_work write-tls-bench

# The test PKI: a CA and a server certificate for localhost signed by it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench test CA" \
  -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/san.ext" -out "$work/server.crt" 2>/dev/null
# A bcrypt hash of cost 10 (htpasswd -nBC 10 when apache2-utils is there).
if command -v htpasswd >/dev/null; then
  hash=$(htpasswd -nbBC 10 "" secret | tr -d ':\n')
else
  hash=$(python3 -W ignore -c 'import crypt; print(crypt.crypt("secret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))')
fi
cat >"$work/web.yml" <<YML
tls_server_config:
  cert_file: $work/server.crt
  key_file: $work/server.key
basic_auth_users:
  bench: $hash
YML
secure_args=(--ca-file "$work/ca.crt" --server-name localhost --basic-auth bench:secret)

start_pg_cluster
write_pg_config "$work/pg.yml"
[ "$PEER_CPU" = 0 ] || start_null_peer

# The load generator with the arguments given, its CPU seconds (user +
# system) written to file $1.
timed_load() {
  local file=$1
  shift
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%U %S' -o "$file" "${load_pin[@]}" "$LOAD" "$@"
  else
    echo "0 0" >"$file"
    "${load_pin[@]}" "$LOAD" "$@"
  fi
}

# One run: adapter with config $1, mode $2 (plain|secure), $3 connections,
# beside a flood of $4 connections of wrong passwords (0 or none: no flood).
# Prints "samples_per_sec us_per_sample errors load_us_per_sample
# flood_401_per_sec".
run_one() {
  local port pid extra=() args=() t0 t1 out hz flood=${4:-0} fpid="" fout="" f401=0
  port=$(free_port)
  [ "$2" = plain ] || { extra=(-web.config.file "$work/web.yml"); args=("${secure_args[@]}"); }
  [ "$1" != "$work/pg.yml" ] || psql_su -d $db -c "TRUNCATE $db.metrics" -c "CHECKPOINT"
  "${adapter_pin[@]}" "$ADAPTER" -config.file "$1" -web.listen-address "127.0.0.1:$port" "${extra[@]}" 2>>"$work/adapter.log" &
  pid=$!
  wait_port "$port"
  # A short run first puts the pools and buffers in place.
  "$LOAD" --port "$port" --connections "$3" --duration 1 --warmup 0.2 "${args[@]}" >/dev/null
  if [ "$flood" -gt 0 ]; then
    # Under way before the writes' window opens, counted over the same span.
    "${load_pin[@]}" "$LOAD" --port "$port" --connections "$flood" --duration "$DURATION" --warmup 0.5 --series 10 \
      --wrong-passwords 1 "${secure_args[@]}" >"$work/flood.out" 2>>"$work/flood.err" &
    fpid=$!
    sleep 0.5
  fi
  t0=$(cpu_ticks "$pid")
  out=$(timed_load "$work/load.time" --port "$port" --connections "$3" --duration "$DURATION" --warmup 0 "${args[@]}")
  t1=$(cpu_ticks "$pid")
  if [ -n "$fpid" ]; then
    wait "$fpid" || true
    fout=$(cat "$work/flood.out")
    echo "flood: $fout" >>"$work/load.log"
    f401=$(awk -v n="$(echo "$fout" | field requests)" -v s="$(echo "$fout" | field seconds)" \
      'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  hz=$(getconf CLK_TCK)
  echo "$out" >>"$work/load.log"
  awk -v t="$((t1 - t0))" -v hz="$hz" -v n="$(echo "$out" | field samples)" -v r="$(echo "$out" | field samples_per_sec)" \
    -v e="$(echo "$out" | field errors)" -v lt="$(awk '{ print $1 + $2 }' "$work/load.time")" -v f="$f401" \
    'BEGIN { printf "%s %.3f %s %.3f %s\n", r, (n > 0 ? t / hz / n * 1e6 : 0), e, (n > 0 ? lt / n * 1e6 : 0), f }'
}

echo "write pool ${POOL:-64}, $ROUNDS rounds of ${DURATION}s, TLS: server verified against the test CA, basic auth: bcrypt cost 10"
echo "adapter_us/smp: the adapter's CPU per sample; load_us/smp: the load generator's${LOAD_CPUS:+ (pinned to $LOAD_CPUS)}${ADAPTER_CPUS:+, the adapter pinned to $ADAPTER_CPUS}"
targets="pg"
[ "$PEER_CPU" = 0 ] || targets="pg peer"
for t in $targets; do
  cfg=$work/pg.yml
  [ "$t" = pg ] || cfg=$work/peer.yml
  echo "== against $([ "$t" = pg ] && echo PostgreSQL || echo the null database peer)"
  printf '%-6s %-5s %14s %14s %7s %12s %12s %9s %12s %12s\n' conns round plain_samp/s secure_samp/s ratio \
    plain_us/smp secure_us/smp cpu_ratio plain_load_us secure_load_us
  for c in $CONNS; do
    ratios="" cratios="" pu="" su="" pl="" sl=""
    for r in $(seq 1 "$ROUNDS"); do
      if [ $((r % 2)) = 1 ]; then
        read -r pr pc pe plc _ < <(run_one "$cfg" plain "$c")
        read -r sr sc se slc _ < <(run_one "$cfg" secure "$c")
      else
        read -r sr sc se slc _ < <(run_one "$cfg" secure "$c")
        read -r pr pc pe plc _ < <(run_one "$cfg" plain "$c")
      fi
      ratio=$(awk -v a="$sr" -v b="$pr" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
      cratio=$(awk -v a="$sc" -v b="$pc" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
      ratios="$ratios $ratio" cratios="$cratios $cratio" pu="$pu $pc" su="$su $sc" pl="$pl $plc" sl="$sl $slc"
      printf '%-6s %-5s %14s %14s %7s %12s %12s %9s %12s %12s%s\n' "$c" "$r" "$pr" "$sr" "$ratio" "$pc" "$sc" "$cratio" \
        "$plc" "$slc" "$([ "${pe:-0}${se:-0}" = 00 ] || echo "  errors plain=$pe secure=$se")"
    done
    printf '%-6s %-5s %14s %14s %7s %12s %12s %9s %12s %12s  (target: ratio >= 0.9, cpu_ratio <= 1.11)\n' "$c" median \
      "" "" "$(echo "$ratios" | median)" "$(echo "$pu" | median)" "$(echo "$su" | median)" "$(echo "$cratios" | median)" \
      "$(echo "$pl" | median)" "$(echo "$sl" | median)"
  done
done

[ "$FLOOD" -gt 0 ] || exit 0
cfg=$work/peer.yml
[ "$PEER_CPU" != 0 ] || cfg=$work/pg.yml
echo "== TLS + basic auth beside $FLOOD connections of wrong passwords, against $([ "$cfg" = "$work/pg.yml" ] && echo PostgreSQL || echo the null database peer)"
printf '%-6s %-5s %14s %14s %7s %12s %12s %9s %10s\n' conns round alone_samp/s flood_samp/s ratio alone_us/smp \
  flood_us/smp cpu_ratio 401/s
for c in $CONNS; do
  ratios="" cratios="" au="" fu="" rates=""
  for r in $(seq 1 "$ROUNDS"); do
    if [ $((r % 2)) = 1 ]; then
      read -r ar ac ae _ _ < <(run_one "$cfg" secure "$c" 0)
      read -r fr fc fe _ f401 < <(run_one "$cfg" secure "$c" "$FLOOD")
    else
      read -r fr fc fe _ f401 < <(run_one "$cfg" secure "$c" "$FLOOD")
      read -r ar ac ae _ _ < <(run_one "$cfg" secure "$c" 0)
    fi
    ratio=$(awk -v a="$fr" -v b="$ar" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    cratio=$(awk -v a="$fc" -v b="$ac" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    ratios="$ratios $ratio" cratios="$cratios $cratio" au="$au $ac" fu="$fu $fc" rates="$rates $f401"
    printf '%-6s %-5s %14s %14s %7s %12s %12s %9s %10s%s\n' "$c" "$r" "$ar" "$fr" "$ratio" "$ac" "$fc" "$cratio" "$f401" \
      "$([ "${ae:-0}${fe:-0}" = 00 ] || echo "  errors alone=$ae flood=$fe")"
  done
  printf '%-6s %-5s %14s %14s %7s %12s %12s %9s %10s\n' "$c" median "" "" "$(echo "$ratios" | median)" \
    "$(echo "$au" | median)" "$(echo "$fu" | median)" "$(echo "$cratios" | median)" "$(echo "$rates" | median)"
done
