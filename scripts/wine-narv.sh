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
# with its debug output off.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=${NARV_WIN_EXE:-$here/build-win64/narv-companion.exe}
if [ -n "${WINE:-}" ]; then wine=$WINE
elif command -v wine64 >/dev/null; then wine=$(command -v wine64)
elif [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64
else wine=wine; fi

export WINEPREFIX=${NARV_WINEPREFIX:-/tmp/narv-wine-$(id -u)}
export WINEDEBUG=-all
# Wine converts host file names with the locale's character set: UTF-8, so
# that "José" on the host is "José" to the program.
export LC_ALL=C.UTF-8
export DISPLAY=
export WINEDLLOVERRIDES="mscoree=;mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # Once, and one caller at a time: the first test would otherwise race the
  # next one into wineboot.
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init >/dev/null 2>&1
    "$(command -v wineserver || echo /usr/lib/wine/wineserver)" -w
  fi
  exec 9>&-
fi
exec "$wine" "$exe" "$@"
