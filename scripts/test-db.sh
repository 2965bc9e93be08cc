#!/usr/bin/env bash
# A throw-away PostgreSQL cluster standing in for a Lumrin server.
#
#   test-db.sh start DIR [--fresh] [--no-tls] [--no-test-users] [--owner-pid PID]
#   test-db.sh stop DIR [--remove]
#
# `start` on a new DIR (or with --fresh, which first stops and removes what
# DIR holds) sets up a cluster there and starts it on a free
# loopback port; on a DIR that holds a stopped cluster it starts it again on
# the same port; on a running one it does nothing. It writes DIR/info
# (key=value lines: host, port, socket_dir, ca_file, superuser, data_dir,
# template, tls) for the tests (LPA_TEST_PG_INFO=DIR/info).
#
# The cluster: superuser "postgres" (trust over the unix socket only; the
# socket lives in DIR/run, or in a directory under /tmp when DIR is too long
# for a socket path), standard_conforming_strings=off, TLS with a CA and server
# certificate made for this cluster (DIR/tls/ca.crt; CN and SAN localhost,
# SAN IP 127.0.0.1), and a template database "lpa_template" holding the
# schema "lpa_template" with scripts/schema.sql applied, cloned by the tests.
# Test users (unless --no-test-users; the passwords are test credentials,
# mirrored in tests/integration/pg/test_db.h):
#   lpa_scram     scram-sha-256
#   lpa_md5       md5 (stored as an md5 hash)
#   lpa_plain     clear-text password
#   lpa_tls       scram-sha-256, accepted over TLS only
#   lpa_noconnect scram-sha-256, no CONNECT right on the test databases
# Members of the role lpa_users get CONNECT on every test database.
#
# As root, initdb and postgres run as the user postgres, which owns the data.
# --owner-pid PID: stop the cluster and remove DIR once process PID is gone.
set -euo pipefail

PGBIN=${LPA_PG_BIN:-/usr/lib/postgresql/15/bin}
here=$(cd "$(dirname "$0")" && pwd)
self="$here/$(basename "$0")"

die() { echo "test-db: $*" >&2; exit 1; }

as_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

is_running() {
  as_pg "$PGBIN/pg_ctl" status -D "$1/data" >/dev/null 2>&1
}

psql_su() {
  local dir=$1; shift
  "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$(cat "$dir/socket_dir")" -p "$(cat "$dir/port")" \
    -U postgres "$@"
}

make_certs() {
  local t=$1/tls
  mkdir -p "$t"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$t/ca.key" -out "$t/ca.crt" -days 3650 \
    -subj "/CN=lpa test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req "${ec[@]}" -keyout "$t/server.key" -out "$t/server.csr" \
    -subj "/CN=localhost" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >"$t/server.ext"
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.crt" -CAkey "$t/ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days 3650 -extfile "$t/server.ext" \
    -out "$t/server.crt" 2>/dev/null
  rm -f "$t/server.csr" "$t/server.ext" "$t/ca.key"
  chmod 0600 "$t/server.key"
  chmod 0644 "$t/ca.crt" "$t/server.crt"
  if [ "$(id -u)" = 0 ]; then chown postgres "$t/server.key"; fi
}

write_conf() {
  local dir=$1 tls=$2 users=$3
  cat >>"$dir/data/postgresql.conf" <<EOF

# lumrin-prometheus-adapter test cluster
listen_addresses = '127.0.0.1'
unix_socket_directories = '$(cat "$dir/socket_dir")'
max_connections = 400
shared_buffers = 32MB
fsync = off
synchronous_commit = off
full_page_writes = off
# A Lumrin server reads a backslash in a literal as an escape.
standard_conforming_strings = off
escape_string_warning = off
password_encryption = 'scram-sha-256'
log_min_messages = warning
log_connections = off
EOF
  if [ "$tls" = 1 ]; then
    cat >>"$dir/data/postgresql.conf" <<EOF
ssl = on
ssl_cert_file = '$dir/tls/server.crt'
ssl_key_file = '$dir/tls/server.key'
EOF
  fi
  {
    echo "# TYPE DATABASE USER ADDRESS METHOD"
    echo "local all postgres trust"
    echo "local all all scram-sha-256"
    if [ "$users" = 1 ]; then
      [ "$tls" = 1 ] && echo "hostssl all lpa_tls 127.0.0.1/32 scram-sha-256"
      echo "host all lpa_tls 127.0.0.1/32 reject"
      echo "host all lpa_md5 127.0.0.1/32 md5"
      echo "host all lpa_plain 127.0.0.1/32 password"
    fi
    echo "host all postgres 127.0.0.1/32 reject"
    echo "host all all 127.0.0.1/32 scram-sha-256"
  } >"$dir/data/pg_hba.conf"
}

start_server() {
  local dir=$1 keep_port=$2 tries=0
  while :; do
    if [ "$keep_port" != 1 ] || [ ! -s "$dir/port" ]; then free_port >"$dir/port"; fi
    local port
    port=$(cat "$dir/port")
    : >"$dir/run/postgres.log"
    [ "$(id -u)" = 0 ] && chown postgres "$dir/run/postgres.log"
    if as_pg "$PGBIN/pg_ctl" start -D "$dir/data" -w -t 60 -s \
         -l "$dir/run/postgres.log" -o "-p $port" >/dev/null 2>&1; then
      return 0
    fi
    tries=$((tries + 1))
    if [ "$keep_port" != 1 ] && [ $tries -lt 8 ] &&
       grep -qE 'could not bind|Address already in use|could not create any TCP/IP sockets' "$dir/run/postgres.log"; then
      continue
    fi
    cat "$dir/run/postgres.log" >&2
    die "postgres did not start on port $port"
  done
}

setup_sql() {
  local dir=$1 users=$2
  if [ "$users" = 1 ]; then
    psql_su "$dir" -d postgres <<'EOF'
CREATE ROLE lpa_users NOLOGIN;
SET password_encryption = 'scram-sha-256';
CREATE ROLE lpa_scram LOGIN PASSWORD 'scram-test-secret' IN ROLE lpa_users;
CREATE ROLE lpa_plain LOGIN PASSWORD 'plain-test-secret' IN ROLE lpa_users;
CREATE ROLE lpa_tls LOGIN PASSWORD 'tls-test-secret' IN ROLE lpa_users;
CREATE ROLE lpa_noconnect LOGIN PASSWORD 'noconnect-test-secret';
SET password_encryption = 'md5';
CREATE ROLE lpa_md5 LOGIN PASSWORD 'md5-test-secret' IN ROLE lpa_users;
EOF
  else
    psql_su "$dir" -d postgres -c "CREATE ROLE lpa_users NOLOGIN;"
  fi
  psql_su "$dir" -d postgres -c "CREATE DATABASE lpa_template;"
  psql_su "$dir" -d lpa_template <<EOF
CREATE SCHEMA lpa_template;
SET search_path TO lpa_template;
\i $here/schema.sql
GRANT USAGE, CREATE ON SCHEMA lpa_template TO lpa_users;
GRANT ALL ON ALL TABLES IN SCHEMA lpa_template TO lpa_users;
EOF
  # Nobody may stay connected to the template: cloning it needs it idle.
  psql_su "$dir" -d postgres -c "ALTER DATABASE lpa_template ALLOW_CONNECTIONS false;"
}

write_info() {
  local dir=$1 tls=$2
  local ca=
  [ "$tls" = 1 ] && ca=$dir/tls/ca.crt
  cat >"$dir/info.tmp" <<EOF
host=127.0.0.1
port=$(cat "$dir/port")
socket_dir=$(cat "$dir/socket_dir")
ca_file=$ca
superuser=postgres
data_dir=$dir/data
template=lpa_template
tls=$tls
EOF
  mv "$dir/info.tmp" "$dir/info"
}

watch_owner() {
  local dir=$1 pid=$2
  setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec bash "$2" stop "$3" --remove' \
    _ "$pid" "$self" "$dir" </dev/null >/dev/null 2>&1 &
}

cmd_start() {
  local dir=$1; shift
  local tls=1 users=1 owner= fresh=0
  while [ $# -gt 0 ]; do
    case $1 in
      --fresh) fresh=1 ;;
      --no-tls) tls=0 ;;
      --no-test-users) users=0 ;;
      --owner-pid) owner=$2; shift ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  [ $fresh = 1 ] && cmd_stop "$dir" --remove
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ -f "$dir/info" ]; then
    # An existing cluster: start it again on its port.
    is_running "$dir" || start_server "$dir" 1
    return 0
  fi
  rm -rf "$dir/data" "$dir/run" "$dir/tls"
  chmod 0755 "$dir"
  mkdir -p "$dir/data" "$dir/run"
  chmod 0700 "$dir/data"
  # A unix socket path has at most 107 bytes.
  if [ ${#dir} -gt 70 ]; then mktemp -d /tmp/lpa-sock-XXXXXX >"$dir/socket_dir"; else echo "$dir/run" >"$dir/socket_dir"; fi
  chmod 0755 "$(cat "$dir/socket_dir")"
  if [ "$(id -u)" = 0 ]; then chown postgres "$dir/data" "$dir/run" "$(cat "$dir/socket_dir")"; fi
  [ "$tls" = 1 ] && make_certs "$dir"
  as_pg "$PGBIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  write_conf "$dir" "$tls" "$users"
  [ -n "$owner" ] && watch_owner "$dir" "$owner"
  start_server "$dir" 0
  setup_sql "$dir" "$users"
  write_info "$dir" "$tls"
}

cmd_stop() {
  local dir=$1 remove=0
  [ "${2:-}" = --remove ] && remove=1
  [ -d "$dir" ] || return 0
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_pg "$PGBIN/pg_ctl" stop -D "$dir/data" -m fast -w -t 60 -s >/dev/null 2>&1 ||
      as_pg "$PGBIN/pg_ctl" stop -D "$dir/data" -m immediate -w -t 60 -s >/dev/null 2>&1 || true
  fi
  if [ $remove = 1 ]; then
    local sock
    sock=$(cat "$dir/socket_dir" 2>/dev/null || true)
    case $sock in /tmp/lpa-sock-*) rm -rf "$sock" ;; esac
    rm -rf "$dir"
  fi
}

case ${1:-} in
  start) [ $# -ge 2 ] || die "usage: $0 start DIR [options]"; shift; cmd_start "$@" ;;
  stop) [ $# -ge 2 ] || die "usage: $0 stop DIR [--remove]"; shift; cmd_stop "$@" ;;
  *) die "usage: $0 start DIR [--fresh] [--no-tls] [--no-test-users] [--owner-pid PID] | stop DIR [--remove]" ;;
esac
