#!/usr/bin/env bash
# POST /api/setup end to end against the wallet work inside it:
#
#   median setup / (median Derive + median EncryptVault)   PASS when at most 1.3
#
#   bash bench/setup.sh [runs]     (default 5)
#
# Starts the test coordination server (tests/integration/coordination-server.mjs)
# and a companion with a fresh home, both on loopback; bench/setup.mjs then
# makes one unmeasured setup and `runs` rounds of: one run of build/narv_bench
# for BM_WalletDerive and BM_WalletEncryptVault, one timed setup that
# registers a new account with the vault backed up to the server. What setup
# adds on top of the wallet work: the account, node registration and backup
# calls to the server, the recovery phrase and node key, and the files it
# writes and syncs. The companion's CPU time per setup is shown too.
#
# Environment overrides: NARV_BIN (companion), NARV_BENCH (benchmark binary),
# SETUP_RATIO_LIMIT [1.3].
# Exit status 0 whatever the figures; non-zero only if something could not be
# run.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BENCH_BIN="${NARV_BENCH:-$REPO_DIR/build/narv_bench}"
RUNS="${1:-5}"

require_tool node
if [[ ! -x "$BENCH_BIN" ]]; then
  echo "error: benchmark binary not found at $BENCH_BIN (run 'cmake --build --preset release' or set NARV_BENCH)" >&2
  exit 1
fi

COORD_PID=""
stop_coord() {
  local pid="$COORD_PID"
  COORD_PID=""
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
trap 'stop_coord; bench_cleanup' EXIT

echo "== setup: POST /api/setup end to end against Derive + EncryptVault ($RUNS runs) =="
print_machine

# The coordination server prints "coordination server listening on URL".
node "$REPO_DIR/tests/integration/coordination-server.mjs" --port 0 \
  >"$BENCH_TMP/coord.out" 2>"$BENCH_TMP/coord.log" &
COORD_PID=$!
server_url=""
for ((i = 0; i < 1000; i++)); do
  if [[ -s "$BENCH_TMP/coord.out" ]]; then
    server_url="$(sed -n 's/^coordination server listening on //p' "$BENCH_TMP/coord.out")"
    [[ -n "$server_url" ]] && break
  fi
  kill -0 "$COORD_PID" 2>/dev/null || break
  sleep 0.01
done
if [[ -z "$server_url" ]]; then
  echo "error: the coordination server did not start; its log:" >&2
  sed 's/^/  | /' "$BENCH_TMP/coord.log" >&2 || true
  exit 1
fi

start_companion

run_child node "$BENCH_DIR/setup.mjs" "http://127.0.0.1:$COMPANION_PORT" "$server_url" \
  "$RUNS" "$BENCH_BIN" "$COMPANION_PID"
