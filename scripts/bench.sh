#!/usr/bin/env bash
# Runs the benchmark programs built into $1/bin (named bench_*), or only the
# one named by $2 (e.g. bench_sshd). Every bench runs even when one fails;
# each one's table is printed as it finishes, then the list of failures (with
# the end of each one's output) and a summary of every goal line. The exit
# status is non-zero when any bench failed.
#
# The quick default measures about 10 MB per bench. QV5_BENCH_SIZE=100 or
# 1000 adds the larger points (long: xz -9 alone needs minutes per run at
# 1000 MB); QV5_BENCH_ROUNDS sets how many alternating rounds the engine
# comparisons run.
set -uo pipefail
BUILD=${1:-build-bench}
ONLY=${2:-}
shopt -s nullglob

# bench_sql compares with the sqlite3 command line; only the benchmarks need it.
if ! command -v sqlite3 >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends sqlite3 >/dev/null || echo "sqlite3 not installed" >&2
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/qv5-bench-logs.XXXXXX") || exit 1
trap 'rm -rf "$logs"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

benches=()
if [ -n "$ONLY" ]; then
  name=${ONLY##*/}
  [ -x "$BUILD/bin/$name" ] || { echo "no benchmark $BUILD/bin/$name" >&2; exit 2; }
  benches=("$BUILD/bin/$name")
else
  benches=("$BUILD"/bin/bench_*)
fi

failed=()
start_all=$SECONDS
for b in "${benches[@]}"; do
  name=$(basename "$b")
  echo "== $name"
  start=$SECONDS
  "$b" 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  echo "-- $name: $((SECONDS - start)) s, exit status $rc"
  if [ "$rc" -ne 0 ]; then
    failed+=("$name")
    echo "$rc" >"$logs/$name.rc"
  fi
done

echo
echo "== goal summary (goal, measured, met or not)"
for b in "${benches[@]}"; do
  name=$(basename "$b")
  sed -n 's/^ *goal: \(.*\): \([^ ]*\) \[\(.*\)\] \(met\|NOT MET\)$/\1|\2|\3|\4/p' "$logs/$name.log" |
    while IFS='|' read -r what measured target verdict; do
      printf '  %-16s %-62s %10s  %-9s %s\n' "$name" "$what" "$measured" "$target" "$verdict"
    done
done

echo
echo "== $(( ${#benches[@]} - ${#failed[@]} )) of ${#benches[@]} benches ran to the end in $((SECONDS - start_all)) s"
if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "FAILED: $name (exit status $(cat "$logs/$name.rc")); its last lines:"
    tail -n 5 "$logs/$name.log" | sed 's/^/    /'
  done
  exit 1
fi
