#!/usr/bin/env bash
# scrypt speed and memory: scryptlite::Key against OpenSSL's EVP_PBE_scrypt
# for N=16384 and N=32768 (r=8, p=1, 32-byte key).
#
#   bash bench/scrypt-ratio.sh [repetitions]     (default 9)
#
# Runs the benchmark binary build/narv_bench (cmake --build --preset release;
# NARV_BENCH=path picks another one), takes the median of the repetitions, run
# in random interleaved order so that load from other processes falls on both
# sides, and prints ours/OpenSSL with PASS when at most 0.75. The baseline
# line is the same code held to the x86-64 baseline (SSE2) engine, for
# information. Then the growth of the peak resident set during one Key call
# against 128*r*N + 1 MiB.
#
# Exit status 0 whatever the figures; non-zero only if the benchmarks could
# not be run.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BIN="${NARV_BENCH:-$REPO_DIR/build/narv_bench}"
REPS="${1:-9}"
LIMIT=0.75

require_tool node
if [[ ! -x "$BIN" ]]; then
  echo "error: benchmark binary not found at $BIN (run 'cmake --build --preset release' or set NARV_BENCH)" >&2
  exit 1
fi

echo "== scrypt: Key against OpenSSL, r=8 p=1, median of $REPS =="
print_machine
# The library's own banner goes to stderr; it is shown only if a run fails.
if ! run_child "$BIN" --benchmark_filter='^BM_Scrypt(Ours|OursBaseline|OpenSSL)/(16384|32768)$' \
  --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$BENCH_TMP/time.json" --benchmark_out_format=json \
  >/dev/null 2>"$BENCH_TMP/stderr" ||
  ! run_child "$BIN" --benchmark_filter='^BM_ScryptPeakMemory/' \
    --benchmark_out="$BENCH_TMP/memory.json" --benchmark_out_format=json \
    >/dev/null 2>>"$BENCH_TMP/stderr"; then
  cat "$BENCH_TMP/stderr" >&2
  echo "error: $BIN failed" >&2
  exit 1
fi

node - "$BENCH_TMP/time.json" "$BENCH_TMP/memory.json" "$LIMIT" <<'EOF'
const fs = require('fs');
const [timeFile, memoryFile, limitText] = process.argv.slice(2);
const limit = Number(limitText);
const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
let broken = false;  // a benchmark did not run

const medians = {};
const label = {};
for (const b of JSON.parse(fs.readFileSync(timeFile, 'utf8')).benchmarks) {
  if (b.error_occurred) {
    console.log(`error: ${b.run_name}: ${b.error_message}`);
    broken = true;
    continue;
  }
  if (b.aggregate_name !== 'median') continue;
  medians[b.run_name] = { real: b.real_time * toMs[b.time_unit], cpu: b.cpu_time * toMs[b.time_unit] };
  if (b.label) label[b.run_name] = b.label;
}

const fmt = (x) => x.toFixed(2).padStart(7);
for (const N of [16384, 32768]) {
  const base = medians[`BM_ScryptOpenSSL/${N}`];
  for (const [name, judged] of [['BM_ScryptOurs', true], ['BM_ScryptOursBaseline', false]]) {
    const ours = medians[`${name}/${N}`];
    if (!ours || !base) {
      console.log(`error: N=${N} ${name}: no result`);
      broken = true;
      continue;
    }
    const ratio = ours.real / base.real;
    const verdict = judged ? `${ratio <= limit ? 'PASS' : 'FAIL'} (<= ${limit})` :
                             `(${ratio <= limit ? 'within' : 'over'} ${limit}; not judged)`;
    const what = (judged ? 'ours    ' : 'baseline') + ` (${label[`${name}/${N}`] || '?'})`;
    console.log(`N=${String(N).padEnd(5)} ${what.padEnd(21)} ${fmt(ours.real)} ms  ` +
                `OpenSSL ${fmt(base.real)} ms  ratio ${ratio.toFixed(3)} ` +
                `(cpu ${(ours.cpu / base.cpu).toFixed(3)})  ${verdict}`);
    if (judged) console.log(`RATIO scrypt-N${N}/openssl ${ratio.toFixed(3)} <= ${limit}`);
  }
}

for (const b of JSON.parse(fs.readFileSync(memoryFile, 'utf8')).benchmarks) {
  if (b.error_occurred) {
    console.log(`error: ${b.run_name}: ${b.error_message}`);
    broken = true;
    continue;
  }
  const N = b.run_name.split('/')[1];
  const mib = (x) => (x / 1048576).toFixed(2);
  const ok = b.peak_growth_bytes <= b.budget_bytes;
  console.log(`N=${String(N).padEnd(5)} peak RSS growth of one call ${mib(b.peak_growth_bytes)} MiB, ` +
              `budget 128*r*N + 1 MiB = ${mib(b.budget_bytes)} MiB  ${ok ? 'PASS' : 'FAIL'}`);
  console.log(`RATIO scrypt-N${N}-peak-growth-MiB ${mib(b.peak_growth_bytes)} <= ${mib(b.budget_bytes)}`);
}
process.exit(broken ? 1 : 0);
EOF
