#!/usr/bin/env bash
# The crash rounds of tests/faults/crash.mjs against the Windows program
# under Wine, as `make windows-crash-test` runs them: a first setup and a
# shard download, each killed at seeded random moments, then a restart and
# the same checks as on Linux (whole files under final names, the old or the
# new node and never a mix, key, vault and config.json agreeing, a heartbeat
# accepted, the shards holding the bytes their names say).
#
#   scripts/wine-crash-test.sh        (ROUNDS=n per part, 5 by default; SEED=n repeats a run)
#
# The kill is SIGKILL to the .exe's Wine process (scripts/wine-narv.sh
# becomes it): the program runs no code of its own on the way out, as under
# TerminateProcess, and Wine's server closes its handles and releases its
# locks as Windows does. The program is $NARV_WIN_EXE (default
# build-win64/narv-companion.exe); Wine runs in $NARV_WINEPREFIX (default
# /tmp/narv-wine-<uid>) with a server kept up for the run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export NARV_WIN_EXE=${NARV_WIN_EXE:-$here/build-win64/narv-companion.exe}
export NARV_WINEPREFIX=${NARV_WINEPREFIX:-/tmp/narv-wine-$(id -u)}
export LC_ALL=C.UTF-8

log() { echo "wine-crash-test: $*" >&2; }
[ -f "$NARV_WIN_EXE" ] || { log "FAIL: no $NARV_WIN_EXE"; exit 1; }
. "$here/scripts/wine-lib.sh"
narv_find_wine || { log "FAIL: Wine is missing: run scripts/install-windows-deps.sh"; exit 1; }
narv_wine_env "$NARV_WINEPREFIX"
narv_wine_server_up
trap narv_wine_server_down EXIT

cd "$here/tests"
NARV_BIN=$here/scripts/wine-narv.sh NARV_BIN_WINDOWS=1 PARTS=setup,download \
  ROUNDS=${ROUNDS:-5} node faults/crash.mjs
