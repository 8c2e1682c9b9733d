#!/bin/sh
# The engine's two roads, the whole-file one (ops.cpp) and the frame one
# (stream.cpp), depend on the pieces they share (roads.cpp), never on each
# other: no symbol one object file needs is defined by the other.
# The arguments are the engine's object files (CTest may pass them as one
# list joined by ";"); the two roads' are picked.
set -eu
ops= stream=
for o in $(printf '%s\n' "$@" | tr ';' '\n'); do
  case "$o" in
    */ops.cpp.o) ops=$o ;;
    */stream.cpp.o) stream=$o ;;
  esac
done
[ -n "$ops" ] && [ -n "$stream" ] || { echo "no ops.cpp.o or stream.cpp.o among: $*" >&2; exit 1; }
defined() { nm -C --defined-only "$1" | awk '$2 ~ /^[TWV]$/' | sed -E 's/^[0-9a-f]+ [A-Za-z] //' | sort -u; }
needed() { nm -C --undefined-only "$1" | sed -E 's/^ *[A-Za-z] //' | sort -u; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
for pair in "$ops $stream" "$stream $ops"; do
  set -- $pair
  needed "$1" > "$tmp/needed"
  defined "$2" > "$tmp/defined"
  # The standard library's templates are instantiated in both, and not theirs.
  found=$(comm -12 "$tmp/needed" "$tmp/defined" | grep -v '^std::\|^void std::\|^__gnu\|^fmt::\|^nlohmann::' || true)
  if [ -n "$found" ]; then
    echo "$(basename "$1") uses what $(basename "$2") defines:" >&2
    echo "$found" >&2
    status=1
  fi
done
exit $status
