#!/usr/bin/env bash
# Runs every benchmark program built into $1/bin (named bench_*). The engine
# benchmarks (bench_sshd, bench_columnar, bench_qcolumnar, bench_engine)
# measure the 10 and 100 MB points; QV5_BENCH_1000=1 in the environment adds
# the 1000 MB point (long: xz -9 alone needs minutes per run there).
set -euo pipefail
BUILD=${1:-build-bench}
shopt -s nullglob
# bench_sql compares with the sqlite3 command line; only the benchmarks need it.
if ! command -v sqlite3 >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends sqlite3 >/dev/null || echo "sqlite3 not installed" >&2
fi
for b in "$BUILD"/bin/bench_*; do
  echo "== $(basename "$b")"
  "$b"
done
