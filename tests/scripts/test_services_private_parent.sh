#!/usr/bin/env bash
# scripts/test-services.sh for a build tree whose parent only its owner may
# enter (a clone in root's home, mode 0700): the servers still start, their
# private directories belong to the users they run as, and `stop` removes
# them.
set -euo pipefail
script=$1
parent=$(mktemp -d "${TMPDIR:-/tmp}/qv5-private-parent.XXXXXX")
chmod 700 "$parent"
dir="$parent/clone/build/test-services"
cleanup() {
  "$script" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$parent"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

"$script" start "$dir" pg mariadb
# shellcheck disable=SC1091
. "$dir/services.env"
[ "$(psql -X -At "$QV5_TEST_PG_DSN" -c 'SELECT 41 + 1')" = 42 ] || fail "PostgreSQL does not answer"
[ "$(mariadb --no-defaults --socket="$QV5_TEST_MYSQL_SOCKET" -u root -N -e 'SELECT 41 + 1')" = 42 ] \
  || fail "MariaDB does not answer"

pg_run=$(cat "$dir/pg.rundir")
my_run=$(cat "$dir/mariadb.rundir")
pg_owner=postgres
[ "$(id -u)" -eq 0 ] || pg_owner=$(id -un)
[ "$(stat -c '%U %a' "$pg_run")" = "$pg_owner 700" ] || fail "$pg_run: $(stat -c '%U %a' "$pg_run")"
[ "$(stat -c '%U %a' "$my_run")" = "$(id -un) 700" ] || fail "$my_run: $(stat -c '%U %a' "$my_run")"
case "$pg_run$my_run" in
  "$parent"*) fail "a server directory lies inside the private parent" ;;
esac

"$script" stop "$dir"
[ ! -e "$pg_run" ] || fail "$pg_run left after stop"
[ ! -e "$my_run" ] || fail "$my_run left after stop"
[ ! -e "$dir/pg.rundir" ] && [ ! -e "$dir/mariadb.rundir" ] || fail "rundir notes left after stop"
echo "ok"
