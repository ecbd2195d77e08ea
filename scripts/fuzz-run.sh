#!/usr/bin/env bash
# The run of `make fuzz`: each libFuzzer target of build-fuzz/ for SECONDS,
# up to JOBS of them at a time, each from its committed seeds in
# tests/fuzz/corpus/<t>/; new inputs go to build-fuzz/corpus/<t>/, a crash,
# leak or timeout to build-fuzz/crashes/<t>/. Any finding fails the run,
# after every started target has ended.
#   scripts/fuzz-run.sh SECONDS JOBS "FLAGS" target...
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=$1 jobs=$2 flags=$3
shift 3

one() {
  local t=$1 log=build-fuzz/$1.log
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t"
  # shellcheck disable=SC2086 # FLAGS are words for the fuzzer
  if "build-fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crashes/$t/" $flags \
    "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" 2>"$log"; then
    echo "fuzz: $t for $seconds s: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") runs," \
      "$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1), peak" \
      "$(sed -n 's/^stat::peak_rss_mb: *//p' "$log") MB"
  else
    # One write, so that targets ending together do not interleave.
    printf 'fuzz: %s FAILED\n%s\n' "$t" "$(tail -n 60 "$log")"
    return 1
  fi
}

failed=0 running=0
for t in "$@"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
