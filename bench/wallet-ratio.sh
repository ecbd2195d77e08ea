#!/usr/bin/env bash
# The wallet's costly operations against the scrypt call each one rests on:
#
#   Derive (defaults) / scrypt N=16384    PASS when at most 1.2
#   EncryptVault      / scrypt N=32768    PASS when at most 1.05
#   DecryptVault      / scrypt N=32768    PASS when at most 1.05
#
#   bash bench/wallet-ratio.sh [repetitions]     (default 9)
#
# Runs the benchmark binary build/narv_bench (cmake --build --preset release;
# NARV_BENCH=path picks another one), repetitions in random interleaved order
# so that load from other processes falls on both sides, and compares the
# medians of the wall-clock times. The CPU time of all threads (Derive spreads
# its Lamport grids over the cores) is shown for information.
#
# Exit status 0 whatever the figures; non-zero only if the benchmarks could
# not be run.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BIN="${NARV_BENCH:-$REPO_DIR/build/narv_bench}"
REPS="${1:-9}"

require_tool node
if [[ ! -x "$BIN" ]]; then
  echo "error: benchmark binary not found at $BIN (run 'cmake --build --preset release' or set NARV_BENCH)" >&2
  exit 1
fi

echo "== wallet: Derive and the vault against scrypt, median of $REPS =="
print_machine
run_child "$BIN" --benchmark_filter='^BM_Wallet' \
  --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true --benchmark_format=json \
  --benchmark_out="$BENCH_TMP/wallet.json" --benchmark_out_format=json >/dev/null

node - "$BENCH_TMP/wallet.json" <<'EOF'
const fs = require('fs');
const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
let broken = false;  // a benchmark did not run

const medians = {};
for (const b of JSON.parse(fs.readFileSync(process.argv[2], 'utf8')).benchmarks) {
  if (b.error_occurred) {
    console.log(`error: ${b.run_name}: ${b.error_message}`);
    broken = true;
    continue;
  }
  if (b.aggregate_name !== 'median') continue;
  medians[b.run_name.replace(/\/real_time$/, '')] = {
    real: b.real_time * toMs[b.time_unit],
    cpu: b.process_cpu_ms,
  };
}

const fmt = (x) => x.toFixed(2).padStart(7);
const checks = [
  ['Derive ', 'BM_WalletDerive', 'BM_WalletScryptKey/16384', 1.2],
  ['Encrypt', 'BM_WalletEncryptVault', 'BM_WalletScryptKey/32768', 1.05],
  ['Decrypt', 'BM_WalletDecryptVault', 'BM_WalletScryptKey/32768', 1.05],
];
for (const [what, name, baseName, limit] of checks) {
  const op = medians[name];
  const base = medians[baseName];
  if (!op || !base) {
    console.log(`error: ${what.trim()}: no result`);
    broken = true;
    continue;
  }
  const ratio = op.real / base.real;
  console.log(`${what} ${fmt(op.real)} ms  ${baseName.replace('BM_Wallet', '')} ${fmt(base.real)} ms  ` +
              `ratio ${ratio.toFixed(3)} (cpu of all threads ${(op.cpu / base.cpu).toFixed(3)})  ` +
              `${ratio <= limit ? 'PASS' : 'FAIL'} (<= ${limit})`);
  console.log(`RATIO ${what.trim()}/scrypt-N${baseName.split('/')[1]} ${ratio.toFixed(3)} <= ${limit}`);
}
process.exit(broken ? 1 : 0);
EOF
