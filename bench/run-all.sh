#!/usr/bin/env bash
# Runs every benchmark in turn (`make bench` calls this) and ends with one
# table of every judged figure against its target. Each benchmark prints its
# own figures and PASS/FAIL lines, and one machine-readable line per judged
# figure:
#   RATIO <name> <value> <op> <target>     (op one of >= <= > < ==)
# which are gathered here. See docs/PERFORMANCE.md.
#
#   bash bench/run-all.sh                  every benchmark
#   bash bench/run-all.sh anchors.sh ...   only these (names as listed below)
#
# Exit status is non-zero only if a benchmark could not be run at all.
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
benchmarks=(
  status-wrk.sh
  startup.sh
  scrypt-ratio.sh
  wallet-ratio.sh
  anchors.sh        # /shards/ vs nginx, /api/status vs Go, serve-mode RSS
  download.sh
  manifest-tools.sh
  runtime-bench.sh  # with bench/setup.sh
  # Further benchmarks are added here.
)
if (($#)); then benchmarks=("$@"); fi

logs="$(mktemp -d "${TMPDIR:-/tmp}/narv-bench-logs.XXXXXX")"
trap 'rm -rf -- "$logs"' EXIT

failed=()
for b in "${benchmarks[@]}"; do
  echo
  rc=0
  bash "$dir/$b" 2>&1 | tee "$logs/$b.log" || rc=$?
  ((rc == 0)) || failed+=("$b")
done

echo
echo "== all judged figures against their targets ($(date -u '+%Y-%m-%d %H:%M UTC'); load average $(cut -d' ' -f1-3 /proc/loadavg)) =="
printf '%-40s %12s  %-10s %-7s %s\n' "figure" "measured" "target" "verdict" "benchmark"
for b in "${benchmarks[@]}"; do
  awk -v bench="$b" '$1 == "RATIO" && NF >= 5 {
      v = $3 + 0; t = $5 + 0; op = $4
      ok = (op == ">=") ? v >= t : (op == "<=") ? v <= t : (op == ">") ? v > t : (op == "<") ? v < t : v == t
      printf "%-40s %12s  %-10s %-7s %s\n", $2, $3, op " " $5, ok ? "PASS" : "FAIL", bench
      n++
    }
    END { if (!n) printf "%-40s %12s  %-10s %-7s %s\n", "(no figures)", "-", "-", "-", bench }' "$logs/$b.log"
done

echo
if ((${#failed[@]})); then
  echo "could not run: ${failed[*]}"
  exit 1
fi
echo "all benchmarks ran"
