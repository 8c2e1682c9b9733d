#!/usr/bin/env bash
# Runs the benchmark programs built into $1/bin (named bench_*), or only the
# one named by $2 (e.g. bench_sshd). Every bench runs even when one fails;
# each one's table is printed as it finishes, then the list of failures (with
# the end of each one's output) and a summary of every goal line. The exit
# status is non-zero when any bench failed.
#
# The quick default measures about 10 MB per bench. QV5_BENCH_SIZE=100, 200
# or 1000 adds the larger points (long: xz -9 alone needs minutes per run at
# 1000 MB); from 200 on, bench_scale measures every codec's compress at 100
# and 200 MB (and 1000) beside xz -9 -T1; QV5_BENCH_ROUNDS sets how many alternating rounds the engine
# comparisons run.
#
# With 8 or more CPUs to run on, the run takes about half as long: the
# engine comparisons (the speed goals) run first, one at a time, alone on
# the machine, pinned to 4 CPUs; then the rest go in two lanes of 4 CPUs
# each, the longest first. Pinned to fewer CPUs (taskset -c 0-3), every
# bench runs whole, one after another.
set -uo pipefail
set -m # each lane its own process group, so that it takes SIGINT
BUILD=${1:-build-bench}
ONLY=${2:-}
shopt -s nullglob

# bench_sql compares with the sqlite3 command line; only the benchmarks need it.
if ! command -v sqlite3 >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  apt-get install -y --no-install-recommends sqlite3 >/dev/null || echo "sqlite3 not installed" >&2
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/qv5-bench-logs.XXXXXX") || exit 1
lane_pids=()
stop() {
  touch "$logs/stop"
  for pid in "${lane_pids[@]}"; do kill "-$1" -- "-$pid" 2>/dev/null; done
  wait
  exit "$2"
}
trap 'rm -rf "$logs"' EXIT
trap 'stop INT 130' INT
trap 'stop TERM 143' TERM
trap 'stop HUP 129' HUP

benches=()
if [ -n "$ONLY" ]; then
  name=${ONLY##*/}
  [ -x "$BUILD/bin/$name" ] || { echo "no benchmark $BUILD/bin/$name" >&2; exit 2; }
  benches=("$BUILD/bin/$name")
else
  benches=("$BUILD"/bin/bench_*)
fi

# The CPUs this script may run on, one per element.
cpus=()
IFS=, read -ra ranges <<<"$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)"
for r in "${ranges[@]}"; do
  for ((c = ${r%-*}; c <= ${r#*-}; c++)); do cpus+=("$c"); done
done
lanes=()
if [ ${#benches[@]} -gt 1 ] && [ ${#cpus[@]} -ge 8 ]; then
  lanes=("$(IFS=,; echo "${cpus[*]:0:4}")" "$(IFS=,; echo "${cpus[*]:4:4}")")
fi

# Seconds each bench took in a quick run on 4 cores, without its engine
# comparison where that runs on its own: the queue starts with the longest
# so that the lanes end close together. A bench not listed counts as 20.
expected() {
  case $1 in
    bench_cloud) echo 160 ;; bench_policy) echo 80 ;; bench_migrate) echo 80 ;; bench_watch) echo 70 ;;
    bench_qjson) echo 55 ;; bench_writers) echo 75 ;; bench_tier) echo 50 ;; bench_optimize | bench_qcolumnar) echo 45 ;;
    bench_sizes | bench_db_cold_tier | bench_policy_cost) echo 40 ;; bench_osm | bench_media) echo 33 ;;
    bench_bundle | bench_log | bench_page_size) echo 27 ;; bench_dicom | bench_sql | bench_columnar | bench_vcf) echo 20 ;;
    bench_coldtier | bench_jsondoc | bench_sshd | bench_cloud_sql | bench_json | bench_video) echo 14 ;;
    bench_interop | bench_delta | bench_table) echo 10 ;;
    bench_http_slow_clients | bench_desktop | bench_vault) echo 6 ;;
    bench_attest | bench_s3gateway | bench_bridges | bench_page | bench_query | bench_page_extract | bench_stream) echo 3 ;;
    bench_startup) echo 1 ;;
    *) echo 20 ;;
  esac
}
# The benches whose engine comparison runs alone (--engine-only) before the
# lanes, which then run the rest of them (--no-engine); bench_engine is
# nothing but engine comparisons.
engine_parts=" bench_columnar bench_qcolumnar bench_sshd "
engine_whole=" bench_engine bench_scale "

# Runs one bench ($1, with the flag $3 if any) on the CPUs $2 ("" = not
# pinned). Pinned, its table is printed whole when it ends, so that two lanes
# never mix their lines.
run_one() {
  local b=$1 cpu_list=$2 flag=${3:-} name label start rc
  name=$(basename "$b")
  label="$name${flag:+ $flag}"
  start=$SECONDS
  if [ -z "$cpu_list" ]; then
    echo "== $label"
    "$b" $flag 2>&1 | tee "$logs/$name$flag.log"
    rc=${PIPESTATUS[0]}
    echo "-- $label: $((SECONDS - start)) s, exit status $rc"
  else
    taskset -c "$cpu_list" "$b" $flag >"$logs/$name$flag.log" 2>&1
    rc=$?
    {
      flock 9
      echo "== $label (CPUs $cpu_list)"
      cat "$logs/$name$flag.log"
      echo "-- $label: $((SECONDS - start)) s, exit status $rc"
    } 9>"$logs/print.lock"
  fi
  [ "$rc" -eq 0 ] || echo "$name|$label|$rc|$name$flag" >>"$logs/failed"
}

# Takes the next run ("path|flag") off the shared queue; fails when it is
# empty or the run is being stopped.
next_run() {
  local line
  {
    flock 9
    [ -e "$logs/stop" ] && return 1
    line=$(head -n 1 "$logs/queue")
    [ -n "$line" ] || return 1
    sed -i 1d "$logs/queue"
  } 9>"$logs/queue.lock"
  echo "$line"
}

start_all=$SECONDS
if [ ${#lanes[@]} -eq 0 ]; then
  for b in "${benches[@]}"; do
    [ -e "$logs/stop" ] && break
    run_one "$b" ""
  done
else
  echo "== ${#benches[@]} benches: the engine comparisons alone on CPUs ${lanes[0]}, then two lanes on CPUs ${lanes[0]} and ${lanes[1]}; each table when its bench ends"
  : >"$logs/queue"
  for b in "${benches[@]}"; do
    name=$(basename "$b")
    if [[ $engine_whole == *" $name "* ]]; then
      [ -e "$logs/stop" ] || run_one "$b" "${lanes[0]}"
    elif [[ $engine_parts == *" $name "* ]]; then
      [ -e "$logs/stop" ] || run_one "$b" "${lanes[0]}" --engine-only
      echo "$(expected "$name") $b|--no-engine" >>"$logs/queue"
    else
      echo "$(expected "$name") $b|" >>"$logs/queue"
    fi
  done
  sort -k1,1nr -k2 -o "$logs/queue" "$logs/queue"
  sed -i 's/^[0-9]* //' "$logs/queue"
  set -m # each lane its own process group, whose benches take SIGINT
  for cpu_list in "${lanes[@]}"; do
    (while run=$(next_run); do run_one "${run%|*}" "$cpu_list" "${run##*|}"; done) &
    lane_pids+=($!)
  done
  set +m
  wait "${lane_pids[@]}"
fi

echo
echo "== goal summary (goal, measured, met or not)"
for log in "$logs"/bench_*.log; do
  name=$(basename "$log" .log)
  name=${name%%--*}
  sed -n 's/^ *goal: \(.*\): \([^ ]*\) \[\(.*\)\] \(met\|NOT MET\)$/\1|\2|\3|\4/p' "$log" |
    while IFS='|' read -r what measured target verdict; do
      printf '  %-16s %-62s %10s  %-9s %s\n' "$name" "$what" "$measured" "$target" "$verdict"
    done
done

failed_benches=0
[ -e "$logs/failed" ] && failed_benches=$(cut -d'|' -f1 "$logs/failed" | sort -u | wc -l)
echo
echo "== $(( ${#benches[@]} - failed_benches )) of ${#benches[@]} benches ran to the end in $((SECONDS - start_all)) s"
if [ -e "$logs/failed" ]; then
  while IFS='|' read -r _ label rc log; do
    echo "FAILED: $label (exit status $rc); its last lines:"
    tail -n 5 "$logs/$log.log" | sed 's/^/    /'
  done <"$logs/failed"
  exit 1
fi
