#!/usr/bin/env bash
# Runs every benchmark program built into $1/bin (named bench_*).
set -euo pipefail
BUILD=${1:-build-bench}
shopt -s nullglob
for b in "$BUILD"/bin/bench_*; do
  echo "== $(basename "$b")"
  "$b"
done
