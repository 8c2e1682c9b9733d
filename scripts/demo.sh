#!/usr/bin/env bash
# The main job on the bundled samples (a table and an sshd log): compress
# with automatic codec choice, restore, compare byte for byte, show what the
# container holds, check its integrity trailer, and print the sizes; then the
# side-by-side bench of the log codec.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QV5="$BUILD/bin/qv5"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv5demo.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "== qv5 --version"
"$QV5" --version

# round_trip NAME SAMPLE [compress options...]
round_trip() {
  local name=$1 sample=$2
  shift 2
  echo
  echo "== qv5 compress auto samples/$(basename "$sample")"
  "$QV5" compress auto "$sample" "$WORK/$name.qv5" "$@"
  echo
  echo "== qv5 decompress"
  "$QV5" decompress "$WORK/$name.qv5" "$WORK/$name.back"
  echo
  echo "== cmp original restored"
  cmp "$sample" "$WORK/$name.back"
  echo "identical"
  echo
  echo "== qv5 info"
  "$QV5" info "$WORK/$name.qv5"
  echo
  echo "== qv5 integrity"
  "$QV5" integrity "$WORK/$name.qv5"
  echo
  local orig packed gz xz
  orig=$(stat -c %s "$sample")
  packed=$(stat -c %s "$WORK/$name.qv5")
  gz=$(gzip -9 -c "$sample" | wc -c)
  xz=$(xz -9 -c "$sample" | wc -c)
  echo "== sizes"
  printf '%-12s %10s bytes\n' original "$orig" "gzip -9" "$gz" "xz -9" "$xz" "qv5" "$packed"
  awk -v o="$orig" -v p="$packed" -v x="$xz" 'BEGIN {
    printf "qv5 container is %.2f%% of the original (%.1fx smaller; %.2fx smaller than xz -9)\n",
           100 * p / o, o / p, x / p }'
}

round_trip table "$ROOT/samples/sample.csv"
round_trip sshd "$ROOT/samples/sshd.log" --templates "$ROOT/samples/sshd_templates.csv"

echo
echo "== qv5 bench ssh samples/sshd.log"
"$QV5" bench ssh "$ROOT/samples/sshd.log" --templates "$ROOT/samples/sshd_templates.csv"
