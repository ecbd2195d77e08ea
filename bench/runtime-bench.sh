#!/usr/bin/env bash
# Costs a running node pays again and again, and the cost of its setup:
#
#   countShardFiles over 10,000 shard files    PASS when the median is under 50 ms
#   collectMetrics with those 10,000 files     PASS when the median is under 50 ms
#   setup / (Derive + EncryptVault)            bench/setup.sh, PASS when at most 1.3
#
#   bash bench/runtime-bench.sh [repetitions]     (default 9)
#
# The first two are BM_CountShardFiles10k and BM_CollectMetrics10k of
# bench/metrics_bench.cpp in build/narv_bench (cmake --build --preset release;
# NARV_BENCH=path picks another one), medians of the wall-clock times of the
# repetitions. The tree of files is written under $TMPDIR (or /tmp) and
# removed afterwards; the walks run with a warm page cache.
#
# Exit status 0 whatever the figures; non-zero only if the benchmarks could
# not be run.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BIN="${NARV_BENCH:-$REPO_DIR/build/narv_bench}"
REPS="${1:-9}"
TARGET_MS=50

require_tool node
if [[ ! -x "$BIN" ]]; then
  echo "error: benchmark binary not found at $BIN (run 'cmake --build --preset release' or set NARV_BENCH)" >&2
  exit 1
fi

echo "== metrics: shard files and heartbeat metrics over 10,000 files, median of $REPS =="
print_machine
run_child "$BIN" --benchmark_filter='^BM_(CountShardFiles|CollectMetrics)10k/' \
  --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$BENCH_TMP/metrics.json" \
  --benchmark_out_format=json >/dev/null

node - "$BENCH_TMP/metrics.json" "$TARGET_MS" <<'EOF'
const fs = require('fs');
const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
const target = Number(process.argv[3]);
const results = {};
let broken = false;
for (const b of JSON.parse(fs.readFileSync(process.argv[2], 'utf8')).benchmarks) {
  const name = b.run_name.replace(/\/real_time$/, '');
  if (b.error_occurred) {
    console.log(`error: ${name}: ${b.error_message}`);
    broken = true;
    continue;
  }
  results[name] ??= {};
  results[name][b.aggregate_name] = b;
}
for (const [what, name] of [['countShardFiles', 'BM_CountShardFiles10k'], ['collectMetrics ', 'BM_CollectMetrics10k']]) {
  const r = results[name];
  if (!r?.median) {
    if (!broken) console.log(`error: ${what.trim()}: no result`);
    broken = true;
    continue;
  }
  const ms = r.median.real_time * toMs[r.median.time_unit];
  const cpu = r.median.cpu_time * toMs[r.median.time_unit];
  const cv = r.cv ? ` cv ${(r.cv.real_time * 100).toFixed(1)}%` : '';
  console.log(`${what} 10,000 files: median ${ms.toFixed(2).padStart(6)} ms (cpu ${cpu.toFixed(2)} ms${cv}, ` +
              `${Math.round(10000 / ms * 1000)} files/s)  ${ms < target ? 'PASS' : 'FAIL'} (< ${target} ms)`);
  console.log(`RATIO ${what.trim()}-10k-files-ms ${ms.toFixed(2)} < ${target}`);
}
process.exit(broken ? 1 : 0);
EOF

echo
# Its own companion and coordination server, stopped when it ends.
NARV_BENCH="$BIN" run_child bash "$BENCH_DIR/setup.sh"
