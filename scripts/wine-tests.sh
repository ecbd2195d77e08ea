#!/usr/bin/env bash
# The Windows program's tests under Wine, as `make windows-test` runs them
# once the Windows program and its unit tests (build-win64) and the Linux
# program (build) are built:
#
#   1. the cross-built unit tests (scripts/wine-unit-tests.sh);
#   2. the integration suites of the command line, the tools, the local
#      server and the shard endpoint, with scripts/wine-narv.sh as NARV_BIN;
#   3. setup, heartbeat, sync, restart and reveal against the Node
#      coordination server with a home whose path holds non-ASCII names
#      (tests/integration/unicode-home.test.mjs);
#   4. the same checkpoint cut by the Linux program and by the .exe: equal
#      manifests, Merkle roots and shard files
#      (tests/integration/same-manifest.test.mjs).
#
# The programs are $NARV_WIN_EXE (default build-win64/narv-companion.exe),
# $NARV_WIN_TEST_EXE (default build-win64/narv_unit_tests.exe) and
# $NARV_LINUX_BIN (default build/narv-companion). Wine runs in the prefix
# $NARV_WINEPREFIX (default /tmp/narv-wine-<uid>), made on first use; one
# wine server is kept running for the whole run (each program starts in
# about a second instead of six) and stopped at the end. Extra arguments
# are given to the unit tests (e.g. --gtest_filter=...).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export NARV_WIN_EXE=${NARV_WIN_EXE:-$here/build-win64/narv-companion.exe}
export NARV_WIN_TEST_EXE=${NARV_WIN_TEST_EXE:-$here/build-win64/narv_unit_tests.exe}
export NARV_LINUX_BIN=${NARV_LINUX_BIN:-$here/build/narv-companion}
export NARV_WINEPREFIX=${NARV_WINEPREFIX:-/tmp/narv-wine-$(id -u)}
# Wine names host files by converting between UTF-16 and the locale's
# character set: a UTF-8 locale, so that "José" on the host is "José" to
# the program.
export LC_ALL=C.UTF-8

log() { echo "wine-tests: $*" >&2; }
for f in "$NARV_WIN_EXE" "$NARV_WIN_TEST_EXE" "$NARV_LINUX_BIN"; do
  [ -f "$f" ] || { log "FAIL: no $f"; exit 1; }
done
. "$here/scripts/wine-lib.sh"
narv_find_wine || { log "FAIL: Wine is missing: run scripts/install-windows-deps.sh"; exit 1; }

# The prefix (made here on first use), then a server that stays up between
# the many short runs of the suites, ended at the end.
narv_wine_env "$NARV_WINEPREFIX"
narv_wine_server_up
trap narv_wine_server_down EXIT

step() { log "$1"; SECONDS=0; }
took() { log "$1 took ${SECONDS} s"; }

# Both steps run whatever the first gives; the status says whether both passed.
failed=
step "unit tests"
bash "$here/scripts/wine-unit-tests.sh" "$@" || failed="$failed unit-tests"
took "unit tests"

step "integration suites"
cd "$here/tests"
NARV_BIN=$here/scripts/wine-narv.sh NARV_BIN_WINDOWS=1 \
  node --test --test-concurrency=1 --test-timeout=180000 \
  integration/cli.test.mjs integration/tools.test.mjs integration/server.test.mjs \
  integration/shards.test.mjs integration/unicode-home.test.mjs integration/same-manifest.test.mjs \
  || failed="$failed integration-suites"
took "integration suites"

if [ -n "$failed" ]; then log "FAIL:$failed"; exit 1; fi
log "all passed"
