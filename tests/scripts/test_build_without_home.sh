#!/bin/sh
# The build as a user whose home cannot be written (a service account,
# HOME=/nonexistent): configure the tree and compile one of its files. HOME
# is a plain file here, so no folder can be made below it even by root.
# usage: test_build_without_home.sh SOURCE_DIR OBJECT
set -eu
src=$1
object=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qv5-nohome-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
: >"$work/home"
export HOME="$work/home"
# The settings of the caller's ccache stay the caller's.
unset CCACHE_DIR CCACHE_CONFIGPATH || true
if ! cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$work/log" 2>&1; then
  cat "$work/log"
  echo "FAIL: configure without a writable HOME"
  exit 1
fi
if ! cmake --build "$work/build" --target "$object" >"$work/log" 2>&1; then
  cat "$work/log"
  echo "FAIL: compile without a writable HOME"
  exit 1
fi
test -s "$work/build/$object" || { echo "FAIL: $object was not made"; exit 1; }
echo "built $object with HOME=$HOME"
