#!/usr/bin/env bash
# Checks the Windows bundle under Wine, as a volunteer would use it:
#
#   scripts/check-dist.sh [DIST_DIR]     check DIST_DIR (default dist/)
#   scripts/check-dist.sh --stand-in     pack and check a stand-in program
#
# 1. The zip unpacks to narv-companion.exe, README.txt (CR LF line ends) and
#    the licence texts, and its .exe prints the version and one line feed.
# 2. The MSI installs silently (msiexec /i /qn) without administrator rights,
#    into the user's %LOCALAPPDATA%\Programs\NARV Companion with a Start-menu
#    entry, and the installed .exe prints the version.
# 3. A rebuilt package of the same version replaces that install.
# 4. The MSI uninstalls silently and takes the program and the entry away.
#
# --stand-in cross-builds a tiny program that answers `version` like the real
# one and runs scripts/dist.sh on it into a temporary directory: it tests the
# packaging itself, without the program's build.
#
# Wine runs in its own prefix, $NARV_DIST_WINEPREFIX (default
# /tmp/narv-dist-wine-<uid>), created on first use; Wine's debug output is off.
# The times of creating the prefix and of the install are printed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
stand_in=0
dist=$here/dist
for arg in "$@"; do
  case "$arg" in
    --stand-in) stand_in=1 ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "check-dist: unknown argument $arg" >&2; exit 2 ;;
    *) dist=$arg ;;
  esac
done

log() { echo "check-dist: $*" >&2; }
fail() { log "FAIL: $*"; exit 1; }

for tool in unzip msibuild; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-windows-deps.sh"
done
. "$here/scripts/wine-lib.sh"
narv_find_wine || fail "Wine is missing: run scripts/install-windows-deps.sh"

version=$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' "$here/CMakeLists.txt" | head -n1)
expected=${NARV_EXPECTED_VERSION:-$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$here/src/companion/version.h" | head -n1)}
[ -n "$version" ] && [ -n "$expected" ] || fail "cannot read the versions from CMakeLists.txt and src/companion/version.h"
name=narv-companion-$version-win64

work=$(mktemp -d "${TMPDIR:-/tmp}/narv-check-dist.XXXXXX")
export WINEPREFIX=${NARV_DIST_WINEPREFIX:-/tmp/narv-dist-wine-$(id -u)}
export WINEDEBUG=-all
# No window, and no offer to fetch Wine's Mono or Gecko when the prefix is made.
export DISPLAY=
export WINEDLLOVERRIDES="mscoree=;mshtml="
cleanup() {
  "$wineserver_bin" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- The stand-in -------------------------------------------------------------

if [ "$stand_in" = 1 ]; then
  cxx=x86_64-w64-mingw32-g++-posix
  command -v "$cxx" >/dev/null || fail "$cxx is missing: run scripts/install-windows-deps.sh"
  cat >"$work/stand-in.cpp" <<'EOF'
// Answers "version" as narv-companion.exe does: the version string and one
// line feed on a binary standard output.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::fputs(STAND_IN_VERSION "\n", stdout);
    return 0;
  }
  std::fputs("stand-in for narv-companion.exe: only \"version\" is known\n", stderr);
  return 2;
}
EOF
  "$cxx" -std=c++20 -O2 -static -s -DSTAND_IN_VERSION="\"$expected\"" \
    "$work/stand-in.cpp" -o "$work/narv-companion.exe" || fail "the stand-in did not build"
  dist=$work/dist
  bash "$here/scripts/dist.sh" "$work/narv-companion.exe" "$dist" || fail "scripts/dist.sh failed"
fi

zip_file=$dist/$name.zip
msi_file=$dist/$name.msi
[ -f "$zip_file" ] || fail "no $zip_file (run make dist)"
[ -f "$msi_file" ] || fail "no $msi_file (run make dist)"

# since T0: seconds passed since T0 (from date +%s.%N), one decimal.
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

passed=0

# run_version EXE: runs `EXE version` under Wine; passes when it exits 0 and
# prints exactly the version and one line feed.
run_version() {
  local exe=$1 rc=0
  (cd "$(dirname "$exe")" && "$wine" "$exe" version) >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" = 0 ] || { cat "$work/err" >&2; fail "$exe version: exit status $rc"; }
  printf '%s\n' "$expected" >"$work/want"
  cmp -s "$work/out" "$work/want" || {
    log "wanted: $(od -An -c "$work/want" | tr -s ' \n' ' ')"
    log "got:    $(od -An -c "$work/out" | head -c 2000 | tr -s ' \n' ' ')"
    fail "$exe version printed something else"
  }
}

# --- The prefix ---------------------------------------------------------------

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "creating the Wine prefix $WINEPREFIX"
  t0=$(date +%s.%N)
  "$wine" wineboot --init >/dev/null 2>&1 || fail "wineboot --init failed"
  "$wineserver_bin" -w
  log "Wine prefix created in $(since "$t0") s"
fi

# --- The zip ------------------------------------------------------------------

mkdir -p "$work/zip"
unzip -q "$zip_file" -d "$work/zip" || fail "$zip_file does not unpack"
top=$work/zip/$name
for f in narv-companion.exe README.txt; do
  [ -f "$top/$f" ] || fail "the zip has no $name/$f"
done
ls "$top/licenses/"*.txt >/dev/null 2>&1 || fail "the zip has no licence texts"
while IFS='|' read -r lic _; do
  lic=$(echo "$lic" | tr -d '[:space:]')
  case "$lic" in ''|'#'*) continue ;; esac
  [ -s "$top/licenses/$lic.txt" ] || fail "the zip has no licenses/$lic.txt"
done <"$here/packaging/licenses.list"
for f in "$top/README.txt" "$top"/licenses/*.txt; do
  # Every line ends in CR LF.
  if grep -q $'[^\r]$\|^$' "$f"; then fail "$(basename "$f") has lines without CR LF"; fi
done
grep -q "$expected" "$top/README.txt" || fail "README.txt does not name the version"
t0=$(date +%s.%N)
run_version "$top/narv-companion.exe"
passed=$((passed + 1))
log "zip: narv-companion.exe version ok ($(since "$t0") s)"

# --- The MSI ------------------------------------------------------------------

users=$WINEPREFIX/drive_c/users
find_installed() {
  find "$users" -path "*/AppData/Local/Programs/NARV Companion/narv-companion.exe" -print -quit 2>/dev/null
}
find_shortcut() {
  find "$users" -path "*/Start Menu/Programs/NARV Companion/NARV Companion.lnk" -print -quit 2>/dev/null
}
# A previous run that stopped half way may have left an install behind.
if [ -n "$(find_installed)" ]; then
  "$wine" msiexec /x "$("$wine" winepath -w "$msi_file" 2>/dev/null | tr -d '\r')" /qn >/dev/null 2>&1 || true
  "$wineserver_bin" -w
fi

msi_win=$("$wine" winepath -w "$msi_file" 2>/dev/null | tr -d '\r')
[ -n "$msi_win" ] || fail "winepath could not name $msi_file"
t0=$(date +%s.%N)
rc=0
"$wine" msiexec /i "$msi_win" /qn /l*v "$(  "$wine" winepath -w "$work/install.log" 2>/dev/null | tr -d '\r')" \
  >/dev/null 2>&1 || rc=$?
"$wineserver_bin" -w
log "MSI installed in $(since "$t0") s"
if [ "$rc" != 0 ]; then
  iconv -f UTF-16LE -t UTF-8 "$work/install.log" 2>/dev/null | tail -n 30 >&2 || true
  fail "msiexec /i exited with status $rc"
fi
installed=$(find_installed)
[ -n "$installed" ] || fail "the MSI did not put narv-companion.exe under %LOCALAPPDATA%\\Programs\\NARV Companion"
[ -n "$(find_shortcut)" ] || fail "the MSI made no Start-menu entry"
[ -f "$(dirname "$installed")/README.txt" ] || fail "the MSI did not install README.txt"
ls "$(dirname "$installed")/licenses/"*.txt >/dev/null 2>&1 || fail "the MSI did not install the licence texts"
if find "$WINEPREFIX/drive_c/Program Files" "$WINEPREFIX/drive_c/ProgramData" \
     -iname 'narv-companion.exe' 2>/dev/null | grep -q .; then
  fail "the MSI installed for all users"
fi
run_version "$installed"
passed=$((passed + 1))
log "MSI: installed $(echo "$installed" | sed "s#^$WINEPREFIX/##") version ok"

# A rebuilt package of the same version (new product and package codes)
# replaces the install instead of registering a second product.
registered() { "$wine" uninstaller --list 2>/dev/null | tr -d '\r' | grep -c '|NARV Companion$' || true; }
new_guid() { tr 'a-f' 'A-F' </proc/sys/kernel/random/uuid; }
rebuilt=$work/rebuilt.msi
cp "$msi_file" "$rebuilt"
msibuild "$rebuilt" -q "UPDATE Property SET Value = '{$(new_guid)}' WHERE Property = 'ProductCode'" &&
  msibuild "$rebuilt" -s "Installation Database" NARV "x64;1033" "{$(new_guid)}" ||
  fail "msibuild could not make a rebuilt copy of the package"
msi_win=$("$wine" winepath -w "$rebuilt" 2>/dev/null | tr -d '\r')
rc=0
"$wine" msiexec /i "$msi_win" /qn >/dev/null 2>&1 || rc=$?
"$wineserver_bin" -w
[ "$rc" = 0 ] || fail "installing a rebuilt package over the install: msiexec exited with status $rc"
[ "$(registered)" = 1 ] || fail "a rebuilt package of the same version registered a second product"
run_version "$(find_installed)"
passed=$((passed + 1))
log "MSI: a rebuilt package replaced the install"

rc=0
"$wine" msiexec /x "$msi_win" /qn >/dev/null 2>&1 || rc=$?
"$wineserver_bin" -w
[ "$rc" = 0 ] || fail "msiexec /x exited with status $rc"
[ -z "$(find_installed)" ] || fail "the uninstall left narv-companion.exe behind"
[ -z "$(find_shortcut)" ] || fail "the uninstall left the Start-menu entry behind"
[ "$(registered)" = 0 ] || fail "the uninstall left the product registered"
passed=$((passed + 1))
log "MSI: uninstalled"

echo "check-dist: $passed passed, 0 failed"
