#!/usr/bin/env bash
# Runs the Windows companion under Wine in place of the Linux binary, for the
# integration suites:
#
#   NARV_BIN=$PWD/scripts/wine-narv.sh node --test ... tests/integration/X.test.mjs
#
# Arguments, environment, standard streams and the exit status pass through
# unchanged; paths are not converted (tests/lib/companion.mjs gives the .exe
# paths in their Windows form when NARV_BIN_WINDOWS=1). The .exe is
# $NARV_WIN_EXE (default build-win64/narv-companion.exe; it may also name one
# of Wine's own programs, e.g. reg). Wine runs in the
# prefix $NARV_WINEPREFIX (default /tmp/narv-wine-<uid>), made on first use,
# with its debug output off; Wine's own diagnostic lines are taken out of
# standard error.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/scripts/wine-lib.sh"
exe=${NARV_WIN_EXE:-$here/build-win64/narv-companion.exe}
narv_find_wine || { echo "wine-narv: Wine is missing: run scripts/install-windows-deps.sh" >&2; exit 127; }
narv_wine_env "${NARV_WINEPREFIX:-/tmp/narv-wine-$(id -u)}"
# Wine converts host file names with the locale's character set: UTF-8, so
# that "José" on the host is "José" to the program.
export LC_ALL=C.UTF-8
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # Once, and one caller at a time: the first test would otherwise race the
  # next one into wineboot.
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    "$wineserver_bin" -w
  fi
  exec 9>&-
fi
# Standard error reaches the caller without Wine's own lines, which
# WINEDEBUG=-all does not silence (see wine-lib.sh), so that tests compare
# the program's output only. The filter ends when the program's last handle
# on the pipe closes; this process becomes the program itself (exec), so its
# id, its signals and its exit status are the program's.
exec 2> >(narv_wine_filter >&2)
exec "$wine" "$exe" "$@"
