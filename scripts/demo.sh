#!/usr/bin/env bash
# The main job on the bundled sample: compress with automatic codec choice,
# restore, compare byte for byte, show what the container holds, check its
# integrity trailer, and print the sizes.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
QV5="$BUILD/bin/qv5"
SAMPLE="$ROOT/samples/sample.csv"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv5demo.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "== qv5 --version"
"$QV5" --version
echo
echo "== qv5 compress auto samples/sample.csv"
"$QV5" compress auto "$SAMPLE" "$WORK/sample.qv5"
echo
echo "== qv5 decompress"
"$QV5" decompress "$WORK/sample.qv5" "$WORK/sample.back.csv"
echo
echo "== cmp original restored"
cmp "$SAMPLE" "$WORK/sample.back.csv"
echo "identical"
echo
echo "== qv5 info"
"$QV5" info "$WORK/sample.qv5"
echo
echo "== qv5 integrity"
"$QV5" integrity "$WORK/sample.qv5"
echo
orig=$(stat -c %s "$SAMPLE")
packed=$(stat -c %s "$WORK/sample.qv5")
gz=$(gzip -9 -c "$SAMPLE" | wc -c)
xz=$(xz -9 -c "$SAMPLE" | wc -c)
echo "== sizes"
printf '%-12s %10s bytes\n' original "$orig" "gzip -9" "$gz" "xz -9" "$xz" "qv5" "$packed"
awk -v o="$orig" -v p="$packed" 'BEGIN { printf "qv5 container is %.2f%% of the original (%.1fx smaller)\n", 100 * p / o, o / p }'
