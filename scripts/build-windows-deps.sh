#!/usr/bin/env bash
# Builds the static Windows (x86_64, mingw-w64) libraries the Windows build
# links: zlib, OpenSSL (libcrypto, libssl), libcurl, utf8proc and GoogleTest,
# each from its Debian source package.
#
#   scripts/build-windows-deps.sh                 build if needed, print the prefix
#   scripts/build-windows-deps.sh --print-prefix  print the prefix if built, else fail
#   scripts/build-windows-deps.sh --refresh       read Debian's source index anew first
#
# The result goes to $NARV_WIN_DEPS_CACHE/<key>/ (default /var/cache/narv-win-deps
# for root, ~/.cache/narv-win-deps for others)
# (include/, lib/, lib/pkgconfig/, lib/cmake/), where <key> is a digest of the
# source versions, the toolchain's package versions, this script's recipe
# revision and the CMake toolchain file. A second run finds it and returns at
# once. Debian's source index is read once and kept beside the results; pass
# --refresh to pick up newer source versions.
#
# Debian's deb-src entries are not enabled on a stock machine, so this script
# derives them from the machine's own apt sources into a private apt
# directory and never touches the system's apt configuration.
set -euo pipefail

# Bump when the way the libraries are configured or built changes.
recipe=3

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain_file="$here/cmake/mingw-w64-x86_64.cmake"
if [ -n "${NARV_WIN_DEPS_CACHE:-}" ]; then
  root=$NARV_WIN_DEPS_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  root=/var/cache/narv-win-deps
else
  root=${XDG_CACHE_HOME:-$HOME/.cache}/narv-win-deps
fi
jobs=${NARV_WIN_DEPS_JOBS:-2}
triple=x86_64-w64-mingw32
# Build order: curl needs zlib and OpenSSL.
packages=(zlib openssl curl utf8proc googletest)
toolchain_packages=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
                    mingw-w64-x86-64-dev binutils-mingw-w64-x86-64)

mode=build
refresh=0
for arg in "$@"; do
  case "$arg" in
    --print-prefix) mode=print ;;
    --refresh) refresh=1 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-windows-deps: unknown argument $arg" >&2; exit 2 ;;
  esac
done

log() { echo "build-windows-deps: $*" >&2; }
die() { log "$*"; exit 1; }

aptdir="$root/apt"
apt_opts=(
  -o "Dir::Etc::SourceList=$aptdir/sources.list"
  -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::Cache=$aptdir/cache"
  -o "Acquire::Retries=3"
)
# apt drops to its own user for downloads when run as root; that user cannot
# write a private directory under another owner's tree.
if [ "$(id -u)" -eq 0 ]; then apt_opts+=(-o "APT::Sandbox::User=root"); fi

# --- Debian's source entries, derived from the machine's apt sources --------

# Writes deb-src entries for every enabled Debian entry of this release
# (suites named after the release's codename: bookworm, bookworm-updates,
# bookworm-security, ...). Entries of other repositories are left out: they
# seldom publish sources and would make the update fail.
derive_sources() {
  local codename out="$aptdir/sources.list.d/derived.sources" f
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "cannot tell this system's release codename from /etc/os-release"
  mkdir -p "$aptdir/sources.list.d"
  : >"$aptdir/sources.list"
  : >"$out.new"
  # One-line format: "deb [options] URI suite component...".
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
      /^[ \t]*deb[ \t]/ {
        line = $0; sub(/^[ \t]*deb[ \t]+/, "", line)
        opts = ""
        if (line ~ /^\[/) { i = index(line, "]"); opts = substr(line, 1, i); line = substr(line, i + 1) }
        n = split(line, w, /[ \t]+/); k = 0
        for (j = 1; j <= n; j++) if (w[j] != "") v[++k] = w[j]
        if (k >= 3 && (v[2] == cn || index(v[2], cn "-") == 1)) {
          printf "deb-src %s %s %s", opts, v[1], v[2]
          for (j = 3; j <= k; j++) printf " %s", v[j]
          printf "\n"
        }
        delete v
      }' "$f" >>"$aptdir/sources.list"
  done
  # deb822 format: paragraphs of "Field: value" with indented continuations.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v cn="$codename" '
      function flush(   i, t, s, n, w, keep, j, name) {
        if (nf == 0) return
        t = ""; s = ""; enabled = "yes"
        for (i = 1; i <= nf; i++) {
          name = tolower(fname[i])
          if (name == "types") t = fval[i]
          if (name == "suites") s = fval[i]
          if (name == "enabled") enabled = tolower(fval[i])
        }
        keep = ""
        n = split(s, w, /[ \t\n]+/)
        for (j = 1; j <= n; j++)
          if (w[j] == cn || index(w[j], cn "-") == 1) keep = keep (keep == "" ? "" : " ") w[j]
        if (enabled != "no" && (" " t " ") ~ /[ \t]deb[ \t\n]/ && keep != "") {
          for (i = 1; i <= nf; i++) {
            name = tolower(fname[i])
            if (name == "types") print "Types: deb-src"
            else if (name == "suites") print "Suites: " keep
            else if (name == "architectures" || name == "enabled") continue
            else print fname[i] ":" fraw[i]
          }
          print ""
        }
        nf = 0
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { if (nf) { fraw[nf] = fraw[nf] "\n" $0; fval[nf] = fval[nf] "\n" $0 } next }
      {
        i = index($0, ":"); if (!i) next
        nf++; fname[nf] = substr($0, 1, i - 1); fraw[nf] = substr($0, i + 1)
        fval[nf] = fraw[nf]; sub(/^[ \t]+/, "", fval[nf]); sub(/[ \t]+$/, "", fval[nf])
      }
      END { flush() }' "$f" >>"$out.new"
  done
  mv "$out.new" "$out"
  if ! grep -q . "$aptdir/sources.list" && ! grep -q . "$out"; then
    die "no apt entries for release $codename in /etc/apt/sources.list or /etc/apt/sources.list.d"
  fi
}

update_index() {
  log "reading Debian's source index"
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  derive_sources
  apt-get "${apt_opts[@]}" -qq update >&2 || die "apt-get update of the source index failed"
  touch "$aptdir/index-ready"
}

# Every version the index offers for a source package, newest first.
offered_versions() {
  local pkg=$1 v sorted=() i j t
  while read -r v; do sorted+=("$v"); done < <(
    apt-cache "${apt_opts[@]}" showsrc --only-source "$pkg" 2>/dev/null |
      awk '/^Package: /{p=$2} /^Version: /{ if (p == "'"$pkg"'") print $2 }' | sort -u)
  # Insertion sort by Debian's version ordering (a handful of versions).
  for ((i = 1; i < ${#sorted[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      if dpkg --compare-versions "${sorted[j]}" gt "${sorted[j-1]}"; then
        t=${sorted[j]}; sorted[j]=${sorted[j-1]}; sorted[j-1]=$t
      else break; fi
    done
  done
  printf '%s\n' "${sorted[@]}"
}

toolchain_id() {
  dpkg-query -W -f='${Package}=${Version}\n' "${toolchain_packages[@]}" 2>/dev/null ||
    die "the mingw-w64 toolchain is missing: run scripts/install-windows-deps.sh"
}

# --- Which prefix ------------------------------------------------------------

if [ "$mode" = print ] && [ ! -f "$aptdir/index-ready" ]; then
  die "not built yet: run scripts/build-windows-deps.sh"
fi
if [ "$mode" = build ]; then
  mkdir -p "$root"
  exec 9>"$root/.lock"
  flock 9
  if [ "$refresh" = 1 ] || [ ! -f "$aptdir/index-ready" ]; then update_index; fi
fi

declare -A newest
key_text="recipe=$recipe"$'\n'"$(toolchain_id)"$'\n'"toolchain-file=$(sha256sum <"$toolchain_file" | cut -c1-64)"
for pkg in "${packages[@]}"; do
  mapfile -t versions < <(offered_versions "$pkg")
  newest[$pkg]=${versions[0]:-}
  [ -n "${newest[$pkg]}" ] || die "the source index offers no $pkg (try --refresh)"
  key_text+=$'\n'"$pkg=${newest[$pkg]}"
done
key=$(printf '%s\n' "$key_text" | sha256sum | cut -c1-16)
prefix="$root/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
[ "$mode" = print ] && die "not built for these versions: run scripts/build-windows-deps.sh"

# --- Fetching the sources ----------------------------------------------------

work="$root/work-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
logs="$work/logs"
mkdir -p "$logs"

# run LOGNAME CMD...: runs a build step quietly at low priority; on failure
# shows the end of its log.
run() {
  local name=$1; shift
  if ! nice -n 10 "$@" >>"$logs/$name.log" 2>&1; then
    tail -n 40 "$logs/$name.log" >&2
    die "$name failed (full log: $logs/$name.log)"
  fi
}

# fetch PKG: unpacks the newest fetchable version of PKG into $work/PKG-src
# and records what was used. A version's complete source (.dsc, upstream
# tarball, Debian changes) is unpacked with Debian's changes applied. Some
# mirrors of the security archive serve a version's upstream tarball but not
# its .dsc and Debian tarball; then that version's upstream tarball is used
# as released, which carries the upstream fixes the update was made for.
fetch() {
  local pkg=$1 ver dir orig
  while read -r ver; do
    dir="$work/dl-$pkg-$ver"
    rm -rf "$dir"; mkdir -p "$dir"
    if (cd "$dir" && apt-get "${apt_opts[@]}" -qq source --download-only "$pkg=$ver") \
        >>"$logs/fetch-$pkg.log" 2>&1 && ls "$dir"/*.dsc >/dev/null 2>&1; then
      run "fetch-$pkg" dpkg-source --no-check -x "$(ls "$dir"/*.dsc)" "$work/$pkg-src"
      echo "$pkg $ver debian-source" >>"$work/VERSIONS"
      return 0
    fi
    orig=$(ls "$dir"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | grep -v '\.orig-' | head -n1 || true)
    if [ -n "$orig" ]; then
      mkdir -p "$work/$pkg-src"
      run "fetch-$pkg" tar -xf "$orig" -C "$work/$pkg-src" --strip-components=1
      echo "$pkg $ver upstream-tarball-only" >>"$work/VERSIONS"
      log "$pkg $ver: Debian's changes could not be fetched; building its upstream tarball"
      return 0
    fi
  done < <(offered_versions "$pkg")
  tail -n 20 "$logs/fetch-$pkg.log" >&2
  die "no version of $pkg could be fetched"
}

cflags="-O2 -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00"
cc=$triple-gcc-posix

cmake_build() {
  local name=$1 src=$2; shift 2
  run "$name" cmake -S "$src" -B "$work/$name-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" -DNARV_WIN_DEPS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  run "$name" cmake --build "$work/$name-build" -j "$jobs"
  run "$name" cmake --install "$work/$name-build"
}

build_zlib() {
  # Debian's repacked zlib lacks the Windows makefiles, and its CMake build
  # names the static library for Windows differently from everyone else: the
  # library's fifteen C files are compiled here directly.
  local s="$work/zlib-src" o="$work/zlib-build"
  mkdir -p "$o"
  (cd "$s" && printf '%s\n' adler32 compress crc32 deflate gzclose gzlib gzread gzwrite \
      infback inffast inflate inftrees trees uncompr zutil |
    run zlib xargs -P "$jobs" -I{} "$cc" $cflags -Wall -c {}.c -o "$o/{}.o")
  rm -f "$o/libz.a"
  run zlib $triple-ar rcs "$o/libz.a" "$o"/*.o
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp "$s/zlib.h" "$s/zconf.h" "$prefix/include/"
  cp "$o/libz.a" "$prefix/lib/"
  local v
  v=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)".*/\1/p' "$s/zlib.h")
  cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: $v
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}

# OpenSSL compiles in the directory of its configuration file and its
# loadable modules. Left to follow --prefix they would be paths of this
# machine, which on Windows name a folder under C:\ that any user may create
# and fill with a configuration that libcurl loads at start. They point to a
# folder only administrators can create instead, and OpenSSL is built without
# loading any DLL of its own (no-dso).
openssl_windows_dir="C:/Program Files/NARV Companion/ssl"

build_openssl() {
  local s="$work/openssl-src"
  (cd "$s" && run openssl env CC="$cc" AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
    CFLAGS="$cflags" perl Configure mingw64 no-shared no-dso no-tests \
    --prefix="$prefix" --libdir=lib --openssldir="$openssl_windows_dir")
  run openssl make -C "$s" -j "$jobs" build_libs \
    ENGINESDIR="$openssl_windows_dir/engines-3" MODULESDIR="$openssl_windows_dir/ossl-modules"
  run openssl make -C "$s" install_dev
}

build_curl() {
  # OpenSSL as the TLS library (docs/PLATFORM.md says why); only HTTP and
  # HTTPS, which is all the program speaks; no CA bundle path baked in.
  cmake_build curl "$work/curl-src" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_ZLIB=ON -DENABLE_UNICODE=ON \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DUSE_LIBRTMP=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
}

build_utf8proc() {
  cmake_build utf8proc "$work/utf8proc-src" -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
  # A static utf8proc must be declared as such, or its header asks for DLL
  # imports; the package description says so for pkg-config users.
  local v
  v=$(sed -n 's/^project *(utf8proc VERSION \([0-9.]*\).*/\1/p' "$work/utf8proc-src/CMakeLists.txt")
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/libutf8proc.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libutf8proc
Description: UTF8 processing
Version: $v
Libs: -L\${libdir} -lutf8proc
Cflags: -I\${includedir} -DUTF8PROC_STATIC
EOF
}

build_googletest() {
  cmake_build googletest "$work/googletest-src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

start=$(date +%s)
log "building into $prefix (log files in $logs)"
: >"$work/VERSIONS"
for pkg in "${packages[@]}"; do
  fetch "$pkg"
done
for pkg in "${packages[@]}"; do
  log "building $pkg"
  "build_$pkg"
done

# Boost is used as headers only, from the Debian package.
[ -d /usr/include/boost ] || die "Boost's headers are missing: run scripts/install-windows-deps.sh"
ln -sfn /usr/include/boost "$prefix/include/boost"

{ echo "# source package, version, what was built"; cat "$work/VERSIONS"
  echo "# toolchain"; toolchain_id; } >"$prefix/VERSIONS"
touch "$prefix/.complete"
rm -rf "$work"
log "done in $(( $(date +%s) - start )) s"
echo "$prefix"
