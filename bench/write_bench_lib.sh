# Shell pieces shared by the write benchmarks (bench/write_bench.sh,
# bench/write_cpu_compare.sh, bench/write_tls_bench.sh);
# sourced, with PEER and LOAD naming the tools; begin_work sets `work` and
# `pids`.

# Makes `work`, a folder of its own named after $1 (readable by the
# database's user), and an empty `pids`; on exit the processes in `pids` are
# ended, the cluster of start_pg_cluster (when started) is stopped and the
# folder removed.
begin_work() {
  work=$(mktemp -d "/tmp/lpa-$1.XXXXXX")
  chmod 755 "$work"
  pids=()
  trap end_work EXIT
}
end_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ ! -d "$work/pg" ] || bash scripts/test-db.sh stop "$work/pg" --remove >/dev/null 2>&1 || true
  rm -rf "$work"
}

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
# The value of key=value field $1 in the line on standard input.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
# The median of the numbers on standard input, separated by spaces.
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# utime + stime of process $1, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The configuration line of the write pool's size: POOL connections (64
# when unset); POOL=default leaves the key out, so that the adapter takes
# its resolved default.
write_pool_line() {
  local pool=${POOL:-64}
  [ "$pool" = default ] || echo "  write_pool_size_max: $pool"
}

# Starts a PostgreSQL cluster of its own in $work/pg (scripts/test-db.sh)
# with a database of the schema of scripts/schema.sql, and sets pg_port,
# pg_sock, db, user and password; psql_su runs psql as its superuser. The
# caller's clean-up stops it (test-db.sh stop "$work/pg" --remove).
start_pg_cluster() {
  bash scripts/test-db.sh start "$work/pg" --no-tls >/dev/null
  pg_port=$(sed -n "s/^port=//p" "$work/pg/info")
  pg_sock=$(sed -n "s/^socket_dir=//p" "$work/pg/info")
  db=lpa_bench
  user=lpa_scram
  password=scram-test-secret
  psql_su -d postgres -c "CREATE DATABASE $db TEMPLATE lpa_template" -c "GRANT CONNECT ON DATABASE $db TO lpa_users"
  psql_su -d $db -c "ALTER SCHEMA lpa_template RENAME TO $db"
}
psql_su() { psql -X -q -v ON_ERROR_STOP=1 -h "$pg_sock" -p "$pg_port" -U postgres "$@"; }
# Writes $1, an adapter configuration that writes to the cluster of
# start_pg_cluster: the write pool of write_pool_line, a write time-out of
# 30 s.
write_pg_config() {
  cat >"$1" <<YML
lumrin_endpoints:
- host: 127.0.0.1
  port: $pg_port
  user: $user
  password: $password
  schema: $db
$(write_pool_line)
  write_timeout: 30
YML
}

# Starts the do-nothing database peer and writes $work/peer.yml, an adapter
# configuration that writes to it.
start_null_peer() {
  "$PEER" --port 0 >"$work/peer.out" &
  pids+=("$!")
  for _ in $(seq 1 100); do grep -q listening "$work/peer.out" && break; sleep 0.05; done
  local port
  port=$(sed -n 's/listening 127.0.0.1://p' "$work/peer.out")
  cat >"$work/peer.yml" <<YML
lumrin_endpoints:
- host: 127.0.0.1
  port: $port
  user: bench
  password: unused
  schema: bench
$(write_pool_line)
YML
}

# The CPU time that adapter $1 (listening on port $2) spends per sample at
# $3 connections over $4 seconds, after a short run that puts its pools and
# buffers in place. Sets cpu_seconds, cpu_samples, cpu_us and cpu_load (the
# load generator's line).
measure_cpu() {
  "$LOAD" --port "$2" --connections "$3" --duration 1 --warmup 0.2 >/dev/null
  local t0 t1 hz
  t0=$(cpu_ticks "$1")
  cpu_load=$("$LOAD" --port "$2" --connections "$3" --duration "$4" --warmup 0)
  t1=$(cpu_ticks "$1")
  hz=$(getconf CLK_TCK)
  cpu_samples=$(echo "$cpu_load" | field samples)
  cpu_seconds=$(awk -v t="$((t1 - t0))" -v hz="$hz" 'BEGIN { printf "%.2f", t / hz }')
  cpu_us=$(awk -v t="$((t1 - t0))" -v hz="$hz" -v n="$cpu_samples" 'BEGIN { printf "%.3f", (n > 0 ? t / hz / n * 1e6 : 0) }')
}
