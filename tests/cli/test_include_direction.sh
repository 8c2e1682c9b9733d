#!/bin/sh
# The qv5 program sits above every library: only the program's own sources
# (and their tests) may include a header from cli/. A library that did would
# depend on the program that loads it.
set -eu
root=$1
found=$(cd "$root" && grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]cli/' \
  --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' . \
  | grep -vE '^\./(cli|tests/cli|build[^/]*)/' || true)
if [ -n "$found" ]; then
  echo "headers of the qv5 program included from below it:" >&2
  echo "$found" >&2
  exit 1
fi
