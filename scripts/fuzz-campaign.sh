#!/usr/bin/env bash
# A long fuzzing campaign on otherwise idle processor time: the libFuzzer
# targets of build-fuzz/ (make build-fuzz) one slice at a time, the target
# with the least processor time first, at the lowest priority, until each has
# BUDGET CPU seconds or the wall-clock deadline comes.
#
# Everything a run keeps lives outside the tree, in STATE_DIR (default
# /var/cache/narv-fuzz, or $XDG_CACHE_HOME/narv-fuzz when that cannot be
# written):
#   <target>/corpus/     the corpus, seeded from tests/fuzz/corpus/<target>/
#                        and grown by every run (libFuzzer resumes from it)
#   <target>/crashes/    crashing, leaking or slow inputs
#   <target>/starved/    inputs called slow or timed out only because the
#                        fuzzer waited for a processor (they run fast when
#                        replayed)
#   <target>/last.log    libFuzzer's output of the last slice
#   state.tsv            per target: CPU seconds and executions summed over
#                        every slice, slices run, status of the last one
# A target whose last slice found something is not run again until its line
# in state.tsv says "ok" again (after the fault is mended); each start first
# replays the slow inputs found and lets a target go on whose finding was
# only starved.
#
#   scripts/fuzz-campaign.sh -d 18:50 [-j 2] [-s 600] [-b 3600] [target...]
#   scripts/fuzz-campaign.sh -r          # print state.tsv as a table
#   scripts/fuzz-campaign.sh -m 8 [target...]
#             merge: of the campaign's inputs that add coverage to the
#             committed corpus (libFuzzer's -merge=1, smallest first), copy
#             the 8 smallest into tests/fuzz/corpus/<target>/, and print the
#             coverage of the committed corpus before and after
#
#   -d TIME   stop by then (anything `date -d` reads; required): no slice
#             runs past it, and a TERM or INT ends the slice at hand
#   -j N      targets run at the same time (default 1)
#   -s SEC    wall seconds per slice (default 600)
#   -b SEC    CPU seconds per target to reach (default 3600)
#   -B DIR    build directory with the <target>_fuzz programs (default build-fuzz)
#   -S DIR    state directory
set -euo pipefail
cd "$(dirname "$0")/.."

deadline="" jobs=1 slice=600 budget=3600 build=build-fuzz report=0 merge=0
state_dir="${NARV_FUZZ_STATE:-/var/cache/narv-fuzz}"
while getopts "d:j:s:b:B:S:rm:" opt; do
  case $opt in
    d) deadline=$(date -d "$OPTARG" +%s) ;;
    j) jobs=$OPTARG ;;
    s) slice=$OPTARG ;;
    b) budget=$OPTARG ;;
    B) build=$OPTARG ;;
    S) state_dir=$OPTARG ;;
    r) report=1 ;;
    m) merge=$OPTARG ;;
    *) sed -n '2,30p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if ! mkdir -p "$state_dir" 2>/dev/null || [ ! -w "$state_dir" ]; then
  state_dir="${XDG_CACHE_HOME:-$HOME/.cache}/narv-fuzz"
  mkdir -p "$state_dir"
fi
state="$state_dir/state.tsv"
touch "$state"

if [ "$report" = 1 ]; then
  printf '%-14s %10s %14s %7s  %s\n' target cpu_s executions slices last
  sort "$state" | while read -r t cpu execs slices status; do
    printf '%-14s %10s %14s %7s  %s\n' "$t" "$cpu" "$execs" "$slices" "$status"
  done
  exit 0
fi
# The edges and features a target reaches on the inputs of a directory.
coverage() {
  "$build/${1}_fuzz" -runs=0 "$2" 2>&1 | grep -o 'INITED cov: [0-9]* ft: [0-9]*' | cut -d' ' -f2-
}

if [ "$merge" != 0 ]; then
  [ $# -gt 0 ] || set -- $(cd "$state_dir" && ls -d */ | tr -d /)
  for t in "$@"; do
    [ -d "$state_dir/$t/corpus" ] || continue
    tmp=$(mktemp -d)
    cp "tests/fuzz/corpus/$t"/* "$tmp/"
    before=$(coverage "$t" "$tmp")
    "$build/${t}_fuzz" -merge=1 "$tmp" "$state_dir/$t/corpus" >/dev/null 2>&1
    added=0
    while read -r f; do
      [ -e "tests/fuzz/corpus/$t/$f" ] && continue
      cp "$tmp/$f" "tests/fuzz/corpus/$t/$f"
      added=$((added + 1))
      [ "$added" -ge "$merge" ] && break
    done < <(cd "$tmp" && ls -Sr)
    rm -rf "$tmp"
    echo "$t: $added inputs added; coverage (edges, features) $before -> $(coverage "$t" "tests/fuzz/corpus/$t")"
  done
  exit 0
fi

[ -n "$deadline" ] || { echo "fuzz-campaign: -d <deadline> is required" >&2; exit 2; }

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
fi
for t in "${targets[@]}"; do
  [ -x "$build/${t}_fuzz" ] || { echo "fuzz-campaign: no $build/${t}_fuzz (make build-fuzz)" >&2; exit 2; }
  grep -q "^$t	" "$state" || printf '%s\t0\t0\t0\tok\n' "$t" >>"$state"
done

field() { awk -F'\t' -v t="$1" -v f="$2" '$1 == t { print $f }' "$state"; }

# Runs the awk statements $2 on target $1's line of state.tsv (awk options,
# such as -v name=value, after them); slices run side by side take turns.
update() {
  local t=$1 statements=$2
  shift 2
  (
    flock 9
    tmp=$(mktemp "$state_dir/.state.XXXXXX")
    awk -F'\t' -v OFS='\t' -v t="$t" "$@" "\$1 == t { $statements } { print }" "$state" >"$tmp"
    mv "$tmp" "$state"
  ) 9>"$state.lock"
}

# Adds one slice's figures to a target's line.
record() {
  update "$1" '$2 = sprintf("%.1f", $2 + c); $3 += e; $4 += 1; $5 = s' -v c="$2" -v e="$3" -v s="$4"
}

# The targets still short of the budget and not stopped by a finding, least
# CPU time first.
next_targets() {
  for t in "${targets[@]}"; do
    local cpu status
    cpu=$(field "$t" 2) status=$(field "$t" 5)
    [ "$status" = ok ] && [ "${cpu%.*}" -lt "$budget" ] && printf '%s %s\n' "$cpu" "$t"
  done | sort -n | head -n "$jobs" | cut -d' ' -f2
}

# At the lowest priority (or stopped and continued) a fuzzer can wait for a
# processor long enough for libFuzzer to call an input slow or timed out: it
# measures wall time. Each such input of target $1 is run again and its
# processor time measured (wall time would mislead again on a busy machine):
# one that takes under a second was starved, not slow (the targets are
# deterministic, so a real hang comes back), and moves to <target>/starved/
# instead of counting as a finding.
set_aside_starved() {
  local dir="$state_dir/$1" f
  for f in "$dir"/crashes/slow-unit-* "$dir"/crashes/timeout-*; do
    [ -e "$f" ] || continue
    if /usr/bin/time -f '%U %S' -o "$dir/replay.time" timeout 30 "$build/${1}_fuzz" "$f" >/dev/null 2>&1 &&
      awk '/^[0-9.]+ [0-9.]+$/ { fast = $1 + $2 < 1 } END { exit !fast }' "$dir/replay.time"; then
      mv "$f" "$dir/starved/"
      echo "$(date -u +%H:%M:%S) $1: $(basename "$f") runs in under a second of processor time: starved, set aside"
    fi
  done
}

# One slice of target $1 for $2 wall seconds; its figures go to state.tsv.
run_slice() {
  local t=$1 secs=$2 dir="$state_dir/$1" rc=0 cpu execs status found starved
  mkdir -p "$dir/corpus" "$dir/crashes" "$dir/starved"
  if [ -z "$(ls -A "$dir/corpus")" ] && [ -d "tests/fuzz/corpus/$t" ]; then
    cp "tests/fuzz/corpus/$t"/* "$dir/corpus/"
  fi
  found=$(ls "$dir/crashes" | wc -l)
  starved=$(ls "$dir/starved" | wc -l)
  /usr/bin/time -f '%U %S' -o "$dir/time" nice -n 19 "$build/${t}_fuzz" \
    -max_total_time="$secs" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$dir/crashes/" "$dir/corpus" >"$dir/last.log" 2>&1 &
  echo $! >"$dir/time.pid"
  wait $! || rc=$?
  rm -f "$dir/time.pid"
  set_aside_starved "$t"
  cpu=$(awk '/^[0-9.]+ [0-9.]+$/ { printf "%.1f", $1 + $2 }' "$dir/time" 2>/dev/null)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/last.log" | tail -n 1)
  if [ "$(ls "$dir/crashes" | wc -l)" != "$found" ]; then
    status="found:$(ls -t "$dir/crashes" | head -n 1)"
  elif [ "$rc" = 0 ] || [ "$rc" = 72 ] || [ "$rc" = 143 ]; then
    status=ok # 72 or 143: interrupted by a TERM (see stop)
  elif [ "$rc" = 70 ] && [ "$(ls "$dir/starved" | wc -l)" != "$starved" ]; then
    status=ok # libFuzzer stopped on a timeout whose input was starved (set aside above)
  else
    status="failed:$rc"
  fi
  record "$t" "${cpu:-0}" "${execs:-0}" "$status"
  echo "$(date -u +%H:%M:%S) $t: ${secs}s wall, ${cpu:-?} CPU-s, ${execs:-?} executions, $status"
}

stop() {
  # A TERM or INT ends the running slices: each fuzzer (the child of its
  # `time`) gets a TERM, writes its statistics, and its slice records them.
  # (Not an INT: started in the background, a fuzzer ignores INT until
  # libFuzzer has set its handlers.)
  for f in "$state_dir"/*/time.pid; do
    [ -e "$f" ] && pkill -TERM -P "$(cat "$f")" 2>/dev/null || true
  done
  wait
  exit 0
}
trap stop TERM INT

# A replay can end without a fair verdict (the machine paused past its
# 30-second limit, or the campaign stopped during it): each start replays
# what the crashes directories still hold, and a target whose finding
# turned out starved runs again.
for t in "${targets[@]}"; do
  set_aside_starved "$t"
  status=$(field "$t" 5)
  if [ "${status#found:}" != "$status" ] && [ ! -e "$state_dir/$t/crashes/${status#found:}" ]; then
    update "$t" '$5 = "ok"'
  fi
done

while :; do
  # A slice may overrun its time a little when the machine is crowded.
  left=$((deadline - $(date +%s) - 120))
  if [ "$left" -lt 60 ]; then echo "fuzz-campaign: deadline reached"; break; fi
  mapfile -t now < <(next_targets)
  if [ ${#now[@]} -eq 0 ]; then echo "fuzz-campaign: every target done or stopped"; break; fi
  secs=$((slice < left ? slice : left))
  for t in "${now[@]}"; do run_slice "$t" "$secs" & done
  wait
done
"$0" -r -S "$state_dir"
