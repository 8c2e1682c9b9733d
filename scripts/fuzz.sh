#!/usr/bin/env bash
# Runs every fuzz target of a `fuzz` preset build for FUZZ_SECONDS each
# (default 60), FUZZ_JOBS at a time (default 1), starting from the seed
# corpora and the corpus kept from earlier runs. Prints one line per target
# with its executions and result; exits 1 when any target found something.
# Findings (the input that failed) and logs land in <build>/fuzz/findings and
# <build>/fuzz/logs. FUZZ_TARGETS="fuzz_sql fuzz_mcp" runs only those.
#
#   scripts/fuzz.sh [build dir, default build-fuzz]
set -uo pipefail

BUILD="${1:-build-fuzz}"
DICTS="$(cd "$(dirname "${BASH_SOURCE[0]}")/../fuzz/dicts" && pwd)"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
JOBS="${FUZZ_JOBS:-1}"
DIR="$BUILD/fuzz"
read -r -a TARGETS <<<"${FUZZ_TARGETS:-$(tr '\n' ' ' <"$DIR/targets.txt")}"

mkdir -p "$DIR/corpus" "$DIR/findings" "$DIR/logs" "$DIR/tmp"
# Undefined behaviour and leaks are findings; an allocation the fuzzer's
# limits refuse is reported as out-of-memory with the input that asked.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Files the readers write go to a directory of this run's own.
export TMPDIR="$(cd "$DIR/tmp" && pwd)"

# The dictionary of a target's input language, where it has one.
dict_of() {
  case "$1" in
    fuzz_codec_json | fuzz_codec_jsondoc | fuzz_codec_qjson | fuzz_codec_qjson2 | fuzz_bundle | fuzz_select_request) echo "$DICTS/json.dict" ;;
    fuzz_defaults_json | fuzz_defaults_jsondoc | fuzz_defaults_qjson | fuzz_defaults_qjson2) echo "$DICTS/json.dict" ;;
    fuzz_defaults_*) local c="fuzz_codec_${1#fuzz_defaults_}"; [ -f "$DICTS/${c#fuzz_}.dict" ] && echo "$DICTS/${c#fuzz_}.dict" ;;
    *) [ -f "$DICTS/${1#fuzz_}.dict" ] && echo "$DICTS/${1#fuzz_}.dict" ;;
  esac
}

# A single allocation above 512 MiB, or a resident size above 2 GiB, is a
# finding: no input within the fuzzer's length limit decodes to that much
# under the targets' ceilings (xz decoders may reserve a declared dictionary
# of up to 256 MiB).
run_one() {
  local t="$1" corpus="$DIR/corpus/${1#fuzz_}" seeds="$DIR/seeds/${1#fuzz_}" dict
  # A codec's target at the default settings starts from the codec's seeds.
  case "$t" in fuzz_defaults_*) seeds="$DIR/seeds/codec_${t#fuzz_defaults_}" ;; esac
  dict="$(dict_of "$t")"
  # A target whose inputs the seed writer has no examples of starts from
  # its dictionary alone.
  mkdir -p "$corpus" "$seeds"
  rm -f "$DIR/logs/$t.status"
  # The targets at the default settings may write 256 MiB of output: twice
  # that plus 64 MiB is what any one allocation may take, and the resident
  # size may pass it only by the sanitizer's own 1 GiB.
  local rss=2048 malloc=512
  case "$t" in
    fuzz_defaults_*) malloc=$((2 * 256 + 64)) rss=$((2 * 256 + 64 + 1024)) ;;
  esac
  "$BUILD/bin/$t" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb="$rss" -malloc_limit_mb="$malloc" \
    ${dict:+-dict="$dict"} -print_final_stats=1 -artifact_prefix="$DIR/findings/$t-" "$corpus" "$seeds" \
    >"$DIR/logs/$t.log" 2>&1
  echo $? >"$DIR/logs/$t.status"
}

running=0
for t in "${TARGETS[@]}"; do
  if [ ! -x "$BUILD/bin/$t" ]; then
    echo "fuzz: $BUILD/bin/$t is missing (build the fuzz_all target of the fuzz preset)" >&2
    exit 2
  fi
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${TARGETS[@]}"; do
  log="$DIR/logs/$t.log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  status="$(cat "$DIR/logs/$t.status" 2>/dev/null || echo '?')"
  if [ "$status" = 0 ]; then
    result="clean"
  else
    failed=1
    # The sanitizer's or libFuzzer's summary, and what an uncaught exception said.
    finding="$(sed -n 's/^SUMMARY: //p' "$log" | head -1)"
    what="$(sed -n 's/^ *what(): *//p' "$log" | head -1)"
    finding="${finding:-status $status}${what:+ ($what)}"
    artifact="$(sed -n 's/^.*Test unit written to //p' "$log" | tail -1)"
    result="FOUND $finding${artifact:+ -> $artifact}"
  fi
  printf '%-20s %12s execs  %s\n' "$t" "${execs:-?}" "$result"
done
exit "$failed"
