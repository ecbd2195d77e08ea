#!/usr/bin/env bash
# Time from process start to a listening socket, over a number of runs, each
# with a fresh temporary home on a free loopback port; /bin/true is timed the
# same way to show the harness's own spawn overhead. See bench/startup.mjs.
#
#   bash bench/startup.sh
#
# Environment overrides: NARV_BIN (companion binary), STARTUP_RUNS [20].
# Exit status 0 whatever the figures; non-zero only if the companion could
# not be started.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RUNS="${STARTUP_RUNS:-20}"

require_tool node
if [[ ! -x "$NARV_BIN" ]]; then
  echo "error: companion binary not found at $NARV_BIN (run 'make build' or set NARV_BIN)" >&2
  exit 1
fi

echo "== startup: process start to listening socket ($RUNS runs) =="
print_machine
NARV_BIN="$NARV_BIN" BENCH_TMP="$BENCH_TMP" STARTUP_TARGET_MS=50 \
  run_child node "$BENCH_DIR/startup.mjs" "$RUNS"
