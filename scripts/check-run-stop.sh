#!/usr/bin/env bash
# Runs scripts/run.sh as a user would, its output piped into tee
# (`bash scripts/run.sh 2>&1 | tee log`), in a process group of its own.
# Once everything is up it checks that every URL printed answers 200 and
# that a status line shows samples read back through Prometheus; then it
# sends SIGINT to the whole group, which is what Ctrl-C does, and checks
# that no process of it is left, that the database has stopped, that
# nothing listens on the ports used, and that the temporary folder is gone.
#   check-run-stop.sh [build folder]   (default build)
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
# In a folder of its own under /tmp, open to others: the database runs as
# another user when this runs as root, and must reach its data, which the
# checkout's folder (a private temporary one, say) need not let it.
work=$(mktemp -d /tmp/lpa-run-stop.XXXXXX)
mkdir -p "$work/run" "$work/tmp"
chmod 0755 "$work" "$work/run"
log=$work/log
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A command started in the background of a script ignores SIGINT, and so
# would everything it starts: the session is started with SIGINT back at
# its default, as from a terminal.
BUILD_DIR=$build LPA_RUN_DIR=$work/run LPA_STATUS_EVERY=2 TMPDIR=$work/tmp \
  LPA_ADAPTER_PORT=$(free_port) LPA_PROMETHEUS_PORT=$(free_port) \
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' bash -c 'bash "$1/scripts/run.sh" 2>&1 | tee "$2" >/dev/null' _ "$src" "$log" </dev/null &
group=$!

stop_all() {  # the safety net: whatever is left after a failed check
  kill -KILL -- -"$group" 2>/dev/null
  BUILD_DIR=$build LPA_RUN_DIR=$work/run bash "$src/scripts/local-db.sh" stop >/dev/null 2>&1
}
trap stop_all EXIT

wait_for() {  # pattern, seconds
  local _
  for _ in $(seq $(($2 * 5))); do
    grep -q "$1" "$log" 2>/dev/null && return 0
    kill -0 "$group" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

if ! wait_for 'everything is up' 600; then
  cat "$log"
  fail "run.sh did not come up"
  exit 1
fi
ok "everything is up"

# Every URL printed answers 200.
for url in $(grep -oE "http://127\.0\.0\.1:[0-9]+[^ ']*" "$log" | sort -u); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$url")
  if [ "$code" = 200 ]; then ok "200 from $url"; else fail "$code from $url"; fi
done

# A status line with samples read back through Prometheus, without anyone
# querying by hand.
if wait_for 'read back through Prometheus: [1-9][0-9]* samples' 60; then
  ok "$(grep -o 'read back through Prometheus.*' "$log" | tail -1)"
else
  grep '^run:' "$log" | tail -3
  fail "no status line with samples read back"
fi

ports=$(grep -oE '127\.0\.0\.1:[0-9]+' "$log" | cut -d: -f2 | sort -u)
ports="$ports $(cat "$work/run/pg/port" 2>/dev/null) $(cat "$work/run/proxy.port" 2>/dev/null)"
postmaster=$(head -1 "$work/run/pg/data/postmaster.pid" 2>/dev/null)
[ -n "$postmaster" ] || fail "no running database found"

# Ctrl-C: SIGINT to the whole process group, tee included.
kill -INT -- -"$group"
# Everything ends within 30 seconds (what the script waits for at most
# before it kills what did not stop).
for _ in $(seq 150); do
  if [ -z "$(ps -o pid= -s "$group")" ] && ! { [ -n "$postmaster" ] && kill -0 "$postmaster" 2>/dev/null; }; then
    break
  fi
  sleep 0.2
done
left=$(ps -o pid=,args= -s "$group")
if [ -z "$left" ]; then ok "no process of the session is left"; else fail "left running: $left"; fi
if [ -n "$postmaster" ] && kill -0 "$postmaster" 2>/dev/null; then
  fail "the database (pid $postmaster) still runs"
else
  ok "the database has stopped"
fi
for port in $ports; do
  if listening "$port"; then fail "something still listens on port $port"; else ok "nothing listens on port $port"; fi
done
if [ -z "$(ls -A "$work/tmp")" ]; then ok "the temporary folder is gone"; else fail "left in TMPDIR: $(ls "$work/tmp")"; fi

if [ $failures -ne 0 ]; then
  echo "--- output of run.sh"
  cat "$log"
  echo "$failures check(s) failed"
  exit 1
fi
rm -rf "$work"
echo "Ctrl-C stopped everything"
