#!/usr/bin/env bash
# Packs the Windows build for volunteers:
#
#   scripts/dist.sh [EXE] [OUT_DIR]
#
# EXE      the cross-built program (default build-win64/narv-companion.exe)
# OUT_DIR  where the results go (default dist/)
#
# writes
#   OUT_DIR/narv-companion-<version>-win64.zip  narv-companion-<version>-win64/
#       narv-companion.exe, README.txt, licenses/<name>.txt
#   OUT_DIR/narv-companion-<version>-win64.msi  a per-user installer (wixl)
#
# <version> is the project version from CMakeLists.txt (numeric, as Windows
# Installer wants it). The texts for volunteers have CR LF line ends.
#
# The licence texts come from packaging/licenses.list: each library's own
# licence file and debian/copyright from its unpacked source tree when that
# is at hand, otherwise the copyright file Debian installs for the package.
# Source trees are looked for in $NARV_WIN_DEPS_SOURCES/<package>-src, in
# <deps prefix>/share/licenses/<package>/ and in the dependency build's
# work directory; the dependency prefix is $NARV_WIN_DEPS_PREFIX or what
# scripts/build-windows-deps.sh --print-prefix says.
#
# Zip entries carry a fixed time (SOURCE_DATE_EPOCH, else the last commit's
# time), so the same inputs give the same zip.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=${1:-$here/build-win64/narv-companion.exe}
out=${2:-$here/dist}
pkgdir=$here/packaging

log() { echo "dist: $*" >&2; }
die() { log "$*"; exit 1; }

for tool in zip wixl awk sed; do
  command -v "$tool" >/dev/null ||
    die "$tool is missing: run scripts/install-windows-deps.sh (packages zip, wixl)"
done

[ -f "$exe" ] || die "no program at $exe: build it first (make windows)"
# A 64-bit Windows executable: "MZ", then at the offset in 0x3c "PE\0\0" and
# the machine type 0x8664 (x86-64).
[ "$(head -c 2 "$exe")" = MZ ] || die "$exe is not a Windows executable"
pe_offset=$(od -An -tu4 -j 60 -N 4 "$exe" | tr -d ' ')
[ "$(od -An -tx1 -j "$pe_offset" -N 6 "$exe" | tr -d ' \n')" = 504500006486 ] ||
  die "$exe is not a 64-bit (x86-64) Windows executable"

version=$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' "$here/CMakeLists.txt" | head -n1)
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  die "cannot read a numeric project version from CMakeLists.txt (found '$version')"
full_version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' "$here/src/companion/version.h" 2>/dev/null | head -n1)
full_version=${full_version:-$version}

name=narv-companion-$version-win64
work=$(mktemp -d "${TMPDIR:-/tmp}/narv-dist.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir -p "$stage/licenses"

# --- Where the dependencies' source trees may be -----------------------------

deps_prefix=${NARV_WIN_DEPS_PREFIX:-}
if [ -z "$deps_prefix" ] && [ -f "$here/scripts/build-windows-deps.sh" ]; then
  deps_prefix=$(bash "$here/scripts/build-windows-deps.sh" --print-prefix 2>/dev/null || true)
fi

# source_tree PKG: prints the directory holding PKG's unpacked source (or its
# kept licence files), if any.
source_tree() {
  local pkg=$1 d
  for d in ${NARV_WIN_DEPS_SOURCES:+"$NARV_WIN_DEPS_SOURCES/$pkg-src"} \
           ${deps_prefix:+"$deps_prefix/share/licenses/$pkg"} \
           ${deps_prefix:+"$(dirname "$deps_prefix")/work-$(basename "$deps_prefix")/$pkg-src"}; do
    if [ -d "$d" ]; then echo "$d"; return 0; fi
  done
  return 1
}

# built_version PKG: the source version the dependency build used, if known.
built_version() {
  [ -n "$deps_prefix" ] && [ -f "$deps_prefix/VERSIONS" ] || return 1
  awk -v p="$1" '$1 == p { print $2; found = 1 } END { exit !found }' "$deps_prefix/VERSIONS"
}

# --- Licence texts -------------------------------------------------------------

# dep5_select FILE PATTERN...: from a machine-readable Debian copyright file,
# the header paragraph, the Files: paragraphs that match a pattern (exactly,
# or under a folder for a pattern ending in "/"), and the stand-alone License:
# paragraphs they name.
dep5_select() {
  local file=$1; shift
  awk -v pats="$*" '
    BEGIN { np = split(pats, pat, " ") }
    function matches(v,   i, p) {
      for (i = 1; i <= np; i++) {
        p = pat[i]
        if (v == p) return 1
        if (p ~ /\/$/ && index(v, p) == 1) return 1
      }
      return 0
    }
    # Splits one paragraph into fields; sets files, lic and kind.
    function parse(text,   lines, n, i, f, cur) {
      files = ""; lic = ""; kind = ""; cur = ""
      n = split(text, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^[A-Za-z-]+:/) {
          f = lines[i]; sub(/:.*/, "", f); cur = f
          if (kind == "") kind = f
          v = lines[i]; sub(/^[^:]*:[ \t]*/, "", v)
          if (f == "Files") files = v
          if (f == "License") lic = v
        } else if (cur == "Files") {
          v = lines[i]; sub(/^[ \t]+/, "", v); files = files " " v
        }
      }
    }
    { sub(/\r$/, "") }
    # The second reading starts: finish the last paragraph of the first.
    FNR == 1 && NR > 1 { if (para != "") { pass = 1; handle(); pass = 2 } para = ""; pi = 0 }
    /^[ \t]*$/ { if (para != "") handle(); para = ""; next }
    { para = para (para == "" ? "" : "\n") $0 }
    END { if (para != "") handle() }
    function handle(   nf, fl, i, keep, nl, ln, j) {
      pi++
      parse(para)
      if (pass == 1) {
        if (kind != "Files") return
        nf = split(files, fl, /[ \t]+/); keep = 0
        for (i = 1; i <= nf; i++) if (fl[i] != "" && matches(fl[i])) keep = 1
        if (!keep) return
        kept[pi] = 1
        nl = split(lic, ln, /[ \t]*(,|[ \t]and[ \t]|[ \t]or[ \t]|\(|\))[ \t]*/)
        for (j = 1; j <= nl; j++) if (ln[j] != "") wanted[ln[j]] = 1
        return
      }
      if (pi == 1 && kind != "Files" && kind != "License") { print para; print ""; return }
      if (kept[pi]) { print para; print ""; return }
      if (kind == "License" && (lic in wanted)) { print para; print "" }
    }
  ' pass=1 "$file" pass=2 "$file"
}

crlf() { sed 's/\r$//; s/$/\r/'; }

# licence_file NAME SOURCE UPSTREAM PACKAGES SELECT FULLTEXTS WHAT
licence_file() {
  local name=$1 src=$2 upstream=$3 packages=$4 select=$5 fulltexts=$6 what=$7
  local tree="" copyright="" ver="" f p found_upstream=0
  if [ "$src" != - ]; then
    tree=$(source_tree "$src" || true)
    ver=$(built_version "$src" || true)
  fi
  {
    echo "$name"
    echo "$name" | sed 's/./=/g'
    echo
    echo "$what" | fold -s -w 76 | sed 's/ *$//'
    if [ -n "$ver" ]; then echo "Built from Debian's source package $src, version $ver."; fi
    echo
    if [ -n "$tree" ] && [ "$upstream" != - ]; then
      for f in $upstream; do
        if [ -f "$tree/$f" ]; then
          echo "----- $f (from the $src sources) -----"
          echo
          cat "$tree/$f"
          echo
          found_upstream=1
        fi
      done
    fi
  } >"$work/lic.txt"

  if [ -n "$tree" ] && [ -f "$tree/debian/copyright" ]; then
    copyright=$tree/debian/copyright
  else
    for p in $packages; do
      for f in /usr/share/doc/$p/copyright; do
        if [ -f "$f" ]; then copyright=$f; break 2; fi
      done
    done
  fi
  if [ -z "$copyright" ] && [ "$found_upstream" = 0 ]; then
    die "no licence text for $name: none of the packages '$packages' is installed" \
        "and no $src source tree was found (run scripts/install-windows-deps.sh)"
  fi
  if [ -n "$copyright" ]; then
    {
      echo "----- Debian's copyright file for $name -----"
      echo
      if [ "$select" = all ]; then
        cat "$copyright"
      else
        dep5_select "$copyright" "$select" >"$work/selected.txt"
        # Nothing selected means the file changed its layout.
        grep -q '^Files:' "$work/selected.txt" ||
          die "the selection '$select' found nothing in $copyright"
        cat "$work/selected.txt"
      fi
    } >>"$work/lic.txt"
  fi
  # The library's own licence file is the full text when it was at hand.
  [ "$found_upstream" = 1 ] && fulltexts=-
  for f in $fulltexts; do
    [ "$f" = - ] && continue
    [ -f "/usr/share/common-licenses/$f" ] || die "/usr/share/common-licenses/$f is missing"
    { echo; echo "----- Full text of $f -----"; echo; cat "/usr/share/common-licenses/$f"; } >>"$work/lic.txt"
  done
  crlf <"$work/lic.txt" >"$stage/licenses/$name.txt"
  if [ -z "$tree" ] && [ "$src" != - ]; then
    log "licenses/$name.txt: $src source tree not at hand, used ${copyright:-nothing}"
  fi
}

trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }

names=()
while IFS='|' read -r f_name f_src f_up f_pkgs f_sel f_full f_what; do
  f_name=$(trim "$f_name")
  case "$f_name" in ''|'#'*) continue ;; esac
  licence_file "$f_name" "$(trim "$f_src")" "$(trim "$f_up")" "$(trim "$f_pkgs")" \
    "$(trim "$f_sel")" "$(trim "$f_full")" "$(trim "$f_what")"
  names+=("$f_name")
done <"$pkgdir/licenses.list"
[ ${#names[@]} -gt 0 ] || die "packaging/licenses.list names no licence"

# --- Program and README ----------------------------------------------------------

cp "$exe" "$stage/narv-companion.exe"
sed -e "s/@VERSION@/$version/g" -e "s/@FULL_VERSION@/$full_version/g" "$pkgdir/README.txt" |
  crlf >"$stage/README.txt"

# --- Zip ---------------------------------------------------------------------------

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 315532800)}
find "$stage" -exec touch -h -d "@$epoch" {} +
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/$name.zip" "$out/$name.msi"
(cd "$work" && find "$name" -print | LC_ALL=C sort |
   TZ=UTC zip -q -X -9 -@ "$out/$name.zip") || die "zip failed"

# --- MSI ---------------------------------------------------------------------------

# The licence files, one <File> each, for the installer's licence component.
{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Include>'
  for n in "${names[@]}"; do
    echo "  <File Id=\"License_$(echo "$n" | tr -c 'A-Za-z0-9_\n' _)\" Name=\"$n.txt\" Source=\"\$(var.SourceDir)/licenses/$n.txt\" />"
  done
  echo '</Include>'
} >"$stage/../licenses.wxi"

# wixl takes sources relative to the current directory.
upgrade_below=${version%.*}.$(( ${version##*.} + 1 ))
if ! (cd "$work" && wixl -a x64 -D "Version=$version" -D "UpgradeBelow=$upgrade_below" \
       -D "SourceDir=$name" -I "$work" \
     -o "$out/$name.msi" "$pkgdir/narv-companion.wxs") >"$work/wixl.log" 2>&1; then
  cat "$work/wixl.log" >&2
  die "wixl failed"
fi

log "wrote $out/$name.zip ($(stat -c %s "$out/$name.zip") bytes)"
log "wrote $out/$name.msi ($(stat -c %s "$out/$name.msi") bytes)"
