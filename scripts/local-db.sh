#!/usr/bin/env bash
# A local PostgreSQL database for running the adapter by hand (scripts/run.sh).
#
#   local-db.sh start   set up (first time) or start the cluster in .run/pg;
#                       a no-op when it is running already
#   local-db.sh stop    stop it (the data stays in .run/pg)
#
# The cluster is set up by scripts/test-db.sh (as the user postgres when run
# as root), without its test users. It holds the database "lumrin" with the
# schema "lumrin" (scripts/schema.sql applied) and the login "lumrin", whose
# password is LPA_DB_PASSWORD when set, else a random one generated once and
# kept in .run/db-password. .run/adapter.yml is the adapter configuration for
# it. Both files are readable by their owner only. LPA_RUN_DIR names another
# folder than .run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
run=${LPA_RUN_DIR:-$root/.run}
pgdir=$run/pg
PGBIN=${LPA_PG_BIN:-/usr/lib/postgresql/15/bin}

die() { echo "local-db: $*" >&2; exit 1; }

password() {
  if [ -n "${LPA_DB_PASSWORD:-}" ]; then
    printf '%s' "$LPA_DB_PASSWORD"
    return
  fi
  if [ ! -s "$run/db-password" ]; then
    (umask 077 && openssl rand -hex 24 >"$run/db-password")
  fi
  tr -d '\n' <"$run/db-password"
}

psql_su() {
  "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$(cat "$pgdir/socket_dir")" -p "$(cat "$pgdir/port")" -U postgres "$@"
}

start() {
  mkdir -p "$run"
  local pw
  pw=$(password)
  # The adapter writes its connection string unquoted: a password with
  # whitespace or a backslash, or one that starts with a quote, would be cut
  # or changed on the way.
  case $pw in
    *[[:space:]\\]* | \'*) die "LPA_DB_PASSWORD must not hold whitespace or backslashes, nor start with a quote" ;;
  esac
  [ -n "$pw" ] || die "empty password"

  bash scripts/test-db.sh start "$pgdir" --no-test-users

  if [ "$(psql_su -d postgres -tAc "SELECT count(*) FROM pg_database WHERE datname = 'lumrin'")" = 0 ]; then
    psql_su -d postgres <<'EOF'
SELECT 'CREATE ROLE lumrin LOGIN' WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'lumrin')
\gexec
CREATE DATABASE lumrin OWNER lumrin;
EOF
    psql_su -d lumrin <<EOF
CREATE SCHEMA lumrin AUTHORIZATION lumrin;
SET search_path TO lumrin;
SET ROLE lumrin;
\i $root/scripts/schema.sql
EOF
  fi
  # The password travels in the environment, not on a command line.
  LPA_PW=$pw psql_su -d postgres <<'EOF'
\getenv pw LPA_PW
ALTER ROLE lumrin PASSWORD :'pw';
EOF

  local port yaml_pw
  port=$(cat "$pgdir/port")
  yaml_pw=${pw//\'/\'\'}
  (umask 077 && cat >"$run/adapter.yml.tmp" <<EOF
lumrin_endpoints:
- host: 127.0.0.1
  port: $port
  user: lumrin
  password: '$yaml_pw'
  schema: lumrin
EOF
  )
  mv "$run/adapter.yml.tmp" "$run/adapter.yml"
  echo "local-db: running on 127.0.0.1:$port, configuration in $run/adapter.yml"
}

stop() {
  bash scripts/test-db.sh stop "$pgdir"
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  *) die "usage: $0 start|stop" ;;
esac
