#!/usr/bin/env bash
# Runs every benchmark program built into $1/bin (named bench_*).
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
