#!/usr/bin/env bash
# Starts and stops throwaway servers for the tests, each under DIR:
#   scripts/test-services.sh start DIR KIND...
#   scripts/test-services.sh stop DIR [KIND...]     (no KIND: every kind)
# Kinds: pg (PostgreSQL 15, trust login as "postgres", database "postgres"),
# mariadb (root without a password, an empty database "qv5"), moto (moto's S3
# server from the project venv, any keys accepted). The data directory and
# socket of PostgreSQL and MariaDB live in a private directory (0700) of
# their own under the system temporary directory, owned by the user the
# server runs as (as root, PostgreSQL runs as "postgres", who may not be
# able to enter DIR, say a clone in root's home) and removed at `stop`; its
# path is kept in DIR/<kind>.rundir. Logs stay in DIR. Every server listens
# only on that socket and on 127.0.0.1 at a free port the script picks
# (another one on a clash; moto picks its own). `start` writes
# DIR/services.env, one NAME=VALUE line per setting, for the tests and for
# `. DIR/services.env`:
#   QV5_TEST_PG_DSN, QV5_TEST_PG_HOST, QV5_TEST_PG_PORT
#   QV5_TEST_MYSQL_DSN, QV5_TEST_MYSQL_HOST, QV5_TEST_MYSQL_PORT,
#   QV5_TEST_MYSQL_SOCKET, QV5_TEST_MYSQL_DATABASE
#   QV5_MOTO_URL
# Nothing here touches a cluster or a service that the system itself runs.
set -euo pipefail

# Every kind, in the order `stop` without kinds stops them.
ALL_KINDS=(pg mariadb moto)

usage() { echo "usage: $0 start DIR KIND... | stop DIR [KIND...]" >&2; exit 2; }
[ $# -ge 2 ] || usage
action=$1
DIR=$2
shift 2
if [ $# -eq 0 ]; then
  [ "$action" = stop ] || usage
  set -- "${ALL_KINDS[@]}"
fi
mkdir -p "$DIR"
DIR="$(cd "$DIR" && pwd)"
ENV_FILE="$DIR/services.env"

PG_BIN=/usr/lib/postgresql/15/bin

# A new private directory for one kind's server, owned by `owner`; its path
# is printed and kept in DIR/<kind>.rundir for `stop`.
make_rundir() {
  local kind=$1 owner=$2 run
  run=$(mktemp -d "${TMPDIR:-/tmp}/qv5-$kind.XXXXXX")
  chmod 700 "$run"
  if [ "$owner" != "$(id -un)" ]; then chown "$owner:" "$run"; fi
  echo "$run" >"$DIR/$kind.rundir"
  echo "$run"
}

# The private directory of a kind's server, or nothing when none was made.
rundir_of() {
  local file="$DIR/$1.rundir"
  [ -f "$file" ] && cat "$file" || true
}

# Removes a kind's private directory once its server has stopped.
drop_rundir() {
  local kind=$1 run
  run=$(rundir_of "$kind")
  case "$run" in
    */qv5-"$kind".*) rm -rf "$run" ;;
  esac
  rm -f "$DIR/$kind.rundir"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Replaces the lines of one kind in services.env (the prefix names them).
set_env() {
  local prefix=$1
  shift
  touch "$ENV_FILE"
  grep -v "^${prefix}_" "$ENV_FILE" >"$ENV_FILE.tmp" || true
  printf '%s\n' "$@" >>"$ENV_FILE.tmp"
  mv "$ENV_FILE.tmp" "$ENV_FILE"
}

# initdb refuses to run as root: as root the cluster belongs to postgres and
# both commands run as that user; as another user they run directly.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

start_pg() {
  local run owner
  stop_pg
  owner=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then owner=postgres; fi
  run=$(make_rundir pg "$owner")
  if ! as_pg "$PG_BIN/initdb" -D "$run/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$DIR/pg-initdb.log" 2>&1; then
    cat "$DIR/pg-initdb.log" >&2
    echo "test-services: initdb failed" >&2
    drop_rundir pg
    return 1
  fi
  local port tries
  for tries in 1 2 3 4 5; do
    port=$(free_port)
    if as_pg "$PG_BIN/pg_ctl" -D "$run/data" -l "$run/server.log" -w -t 60 \
        -o "-k $run -h 127.0.0.1 -p $port -c fsync=off" start >"$DIR/pg-start.log" 2>&1; then
      set_env QV5_TEST_PG \
        "QV5_TEST_PG_DSN=postgresql://postgres@127.0.0.1:$port/postgres" \
        "QV5_TEST_PG_HOST=127.0.0.1" \
        "QV5_TEST_PG_PORT=$port"
      return 0
    fi
    # A port taken between the pick and the bind: try another one.
  done
  cat "$DIR/pg-start.log" "$run/server.log" >&2 || true
  echo "test-services: PostgreSQL did not start" >&2
  drop_rundir pg
  return 1
}

stop_pg() {
  local run
  run=$(rundir_of pg)
  if [ -n "$run" ] && [ -f "$run/data/postmaster.pid" ]; then
    as_pg "$PG_BIN/pg_ctl" -D "$run/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  drop_rundir pg
}

# Waits until the server answers on its socket, or its process has ended.
wait_mariadb() {
  local pid=$1 sock=$2 i
  for i in $(seq 1 300); do
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    if mariadb --no-defaults --socket="$sock" -u root -e 'SELECT 1' >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_mariadb() {
  local run data sock
  stop_mariadb
  run=$(make_rundir mariadb "$(id -un)")
  data="$run/data" sock="$run/my.sock"
  if ! mariadb-install-db --no-defaults --datadir="$data" --user="$(id -un)" \
    --auth-root-authentication-method=normal --skip-test-db >"$DIR/my-install.log" 2>&1; then
    cat "$DIR/my-install.log" >&2
    echo "test-services: mariadb-install-db failed" >&2
    drop_rundir mariadb
    return 1
  fi
  local port tries pid
  for tries in 1 2 3 4 5; do
    port=$(free_port)
    setsid mariadbd --no-defaults --datadir="$data" --socket="$sock" --bind-address=127.0.0.1 \
      --port="$port" --user="$(id -un)" --skip-log-bin --pid-file="$run/my.pid" \
      >"$DIR/my-server.log" 2>&1 &
    pid=$!
    if wait_mariadb "$pid" "$sock"; then
      echo "$pid" >"$DIR/my.pid.script"
      mariadb --no-defaults --socket="$sock" -u root -e 'CREATE DATABASE IF NOT EXISTS qv5'
      set_env QV5_TEST_MYSQL \
        "QV5_TEST_MYSQL_DSN=mysql://root@127.0.0.1:$port/qv5" \
        "QV5_TEST_MYSQL_HOST=127.0.0.1" \
        "QV5_TEST_MYSQL_PORT=$port" \
        "QV5_TEST_MYSQL_SOCKET=$sock" \
        "QV5_TEST_MYSQL_DATABASE=qv5"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cat "$DIR/my-server.log" >&2 || true
  echo "test-services: MariaDB did not start" >&2
  drop_rundir mariadb
  return 1
}

stop_mariadb() {
  local pidfile="$DIR/my.pid.script" pid i run
  run=$(rundir_of mariadb)
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    mariadb --no-defaults --socket="$run/my.sock" -u root -e 'SHUTDOWN' >/dev/null 2>&1 \
      || kill "$pid" 2>/dev/null || true
    for i in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$pidfile"
  fi
  drop_rundir mariadb
}

# moto logs one line per request on stderr: it goes to a file, since a pipe
# that nobody drains stalls the server once it is full.
start_moto() {
  local log="$DIR/moto.log" pid i url=""
  local server="${QV5_DEPS_DIR:-/opt/qv5-deps}/venv/bin/moto_server"
  stop_moto
  [ -x "$server" ] || { echo "test-services: $server missing (scripts/install-deps.sh installs it)" >&2; return 1; }
  : >"$log"
  setsid "$server" -H 127.0.0.1 -p 0 >"$DIR/moto.out" 2>"$log" </dev/null &
  pid=$!
  for i in $(seq 1 300); do
    url=$(sed -n 's/.*Running on \(http:\/\/127\.0\.0\.1:[0-9]*\).*/\1/p' "$log" | head -n 1)
    [ -n "$url" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$url" ]; then
    kill "$pid" 2>/dev/null || true
    cat "$log" >&2 || true
    echo "test-services: moto did not start" >&2
    return 1
  fi
  echo "$pid" >"$DIR/moto.pid"
  set_env QV5_MOTO "QV5_MOTO_URL=$url"
}

stop_moto() {
  local pidfile="$DIR/moto.pid" pid i
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$pidfile"
}

for kind in "$@"; do
  case "$action:$kind" in
    start:pg) start_pg ;;
    stop:pg) stop_pg ;;
    start:mariadb) start_mariadb ;;
    stop:mariadb) stop_mariadb ;;
    start:moto) start_moto ;;
    stop:moto) stop_moto ;;
    *) echo "test-services: unknown action or kind: $action $kind" >&2; exit 2 ;;
  esac
done
