#!/usr/bin/env bash
# Runs the cross-built unit tests under Wine:
#
#   scripts/wine-unit-tests.sh [GTEST ARGS...]
#
# e.g. scripts/wine-unit-tests.sh --gtest_filter='ApiJson*'
#
# The test binary is $NARV_WIN_TEST_EXE (default
# build-win64/narv_unit_tests.exe); it runs in its own directory, as the
# Linux tests run inside build/, so that the paths it knows its sources by
# (relative to its build directory) hold.
#
# Several tests need Node.js processes (the coordination server of the
# integration tests, a small HTTPS peer). A Windows process under Wine can
# start the host's node but can neither read its output through a pipe nor
# kill it, so this script runs tests/unit/node-spawner.mjs on the host, in
# the same directory, and hands its URL to the tests as
# NARV_TEST_NODE_SPAWNER; every test still gets fresh processes of its own.
# The spawner and whatever it started are stopped when the tests end.
#
# Wine runs in the prefix $NARV_WINEPREFIX (default /tmp/narv-wine-<uid>),
# created on first use, with its debug output off. The exit status is the
# test binary's.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=${NARV_WIN_TEST_EXE:-$here/build-win64/narv_unit_tests.exe}

log() { echo "wine-unit-tests: $*" >&2; }
fail() { log "FAIL: $*"; exit 1; }

[ -f "$exe" ] || fail "no $exe (build the Windows unit tests first)"
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
command -v node >/dev/null || fail "node is missing"
. "$here/scripts/wine-lib.sh"
narv_find_wine || fail "Wine is missing: run scripts/install-windows-deps.sh"
narv_wine_env "${NARV_WINEPREFIX:-/tmp/narv-wine-$(id -u)}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "creating the Wine prefix $WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || fail "wineboot --init failed"
  "$wineserver_bin" -w
fi

rundir=$(dirname "$exe")
work=$(mktemp -d "${TMPDIR:-/tmp}/narv-wine-unit.XXXXXX")
spawner_pid=
cleanup() {
  if [ -n "$spawner_pid" ]; then
    kill -TERM "$spawner_pid" 2>/dev/null || true  # it kills its children first
    wait "$spawner_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$rundir" && exec node "$here/tests/unit/node-spawner.mjs") >"$work/spawner.out" 2>"$work/spawner.err" &
spawner_pid=$!
url=
for _ in $(seq 1 100); do
  url=$(sed -n 's/^node spawner listening on //p' "$work/spawner.out")
  [ -n "$url" ] && break
  kill -0 "$spawner_pid" 2>/dev/null || { cat "$work/spawner.err" >&2; fail "the node spawner did not start"; }
  sleep 0.1
done
[ -n "$url" ] || fail "the node spawner did not report its URL"
export NARV_TEST_NODE_SPAWNER=$url

rc=0
(cd "$rundir" && "$wine" "$exe" "$@") || rc=$?
exit "$rc"
