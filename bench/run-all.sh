#!/usr/bin/env bash
# Runs every benchmark in turn (`make bench` calls this). Each prints its
# figures and PASS/FAIL lines against its target; see docs/PERFORMANCE.md.
# Exit status is non-zero only if a benchmark could not be run at all.
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
benchmarks=(
  status-wrk.sh
  startup.sh
  scrypt-ratio.sh
  wallet-ratio.sh
  shard-endpoint.sh
  download.sh
  manifest-tools.sh
  runtime-bench.sh  # with bench/setup.sh
  # Further benchmarks are added here.
)

failed=()
for b in "${benchmarks[@]}"; do
  echo
  if ! bash "$dir/$b"; then
    failed+=("$b")
  fi
done

echo
echo "== summary =="
if ((${#failed[@]})); then
  echo "could not run: ${failed[*]}"
  exit 1
fi
echo "all benchmarks ran; see the PASS/FAIL lines above"
