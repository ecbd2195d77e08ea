#!/usr/bin/env bash
# Peak memory (VmHWM) of the companion over one shard sync cycle against
# manifests of up to 64 MiB of several shapes, served over loopback by the
# integration tests' coordination server. See bench/manifest-memory.mjs.
#
#   bash bench/manifest-memory.sh [shape-name-part]
#
# Environment overrides: NARV_BIN (companion binary). Exit status 0 whatever
# the figures; non-zero only if the companion could not be run.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

require_tool node
if [[ ! -x "$NARV_BIN" ]]; then
  echo "error: companion binary not found at $NARV_BIN (run 'make build' or set NARV_BIN)" >&2
  exit 1
fi
if [[ ! -d "$REPO_DIR/tests/node_modules" ]]; then
  (cd "$REPO_DIR/tests" && npm ci --no-audit --no-fund >/dev/null)
fi

echo "== manifest memory: peak RSS of one sync cycle, bodies up to 64 MiB =="
print_machine
NARV_BIN="$NARV_BIN" run_child node --max-old-space-size=4096 "$BENCH_DIR/manifest-memory.mjs" "$@"
