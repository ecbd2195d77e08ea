#!/usr/bin/env bash
# build-manifest and verify-manifest against the coreutils doing the same
# work, on a 2 GiB source cut into 64 MiB chunks.
#
#   bash bench/manifest-tools.sh [runs]     (default 3)
#
# build-manifest -chunk-size 64MiB against `split -b 64M` of every source
# file followed by `sha256sum` of the pieces (both write the same shard
# bytes); verify-manifest against `sha256sum -c` over the same shard files.
# Each side runs [runs] times, the two sides taking turns so that load from
# other processes falls on both; the medians of the elapsed times are
# compared, PASS when ours takes at most 1.10 times as long. CPU time (user +
# system) is printed too: on a busy machine it varies much less than the
# elapsed time. Between runs the outputs are removed and
# dirty pages flushed (`sync`); when /proc/sys/vm/drop_caches can be written
# (root) the page cache is dropped too, so every run reads from disk ("cold"),
# otherwise (or with MANIFEST_BENCH_CACHE=warm) every run reads a warm
# cache: the source is read once before the first run. Peak RSS (GNU time's maximum
# resident set) of build-manifest against chunk + 16 MiB and of
# verify-manifest against 32 MiB.
#
# The source (random bytes in three files) is made once and kept under
# $NARV_BENCH_CACHE (default /tmp/narv-bench-cache) for later runs. With less
# free space than the source, the two outputs and 1 GiB to spare, the source
# shrinks to 1 GiB, and the script says so. MANIFEST_BENCH_MIB sets the size.
#
# Exit status 0 whatever the figures; non-zero only if a tool could not run.
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RUNS="${1:-3}"
LIMIT=1.10
CHUNK=$((64 << 20))
CACHE="${NARV_BENCH_CACHE:-/tmp/narv-bench-cache}"

require_tool split sha256sum awk sort df
if [[ ! -x /usr/bin/time ]]; then
  echo "GNU time (/usr/bin/time) missing; installing the 'time' package"
  if [[ "$(id -u)" == 0 ]] && command -v apt-get >/dev/null; then
    apt-get install -y -qq time >/dev/null || true
  fi
  if [[ ! -x /usr/bin/time ]]; then
    echo "error: /usr/bin/time not found (install the Debian package 'time')" >&2
    exit 2
  fi
fi
if [[ ! -x "$NARV_BIN" ]]; then
  echo "error: companion binary not found at $NARV_BIN (run 'make build' or set NARV_BIN)" >&2
  exit 1
fi

# ---------------------------------------------------------------------------
# Source size and data.

mkdir -p "$CACHE"
avail_mib() { df -Pm "$1" | awk 'NR == 2 { print $4 }'; }
want_mib="${MANIFEST_BENCH_MIB:-2048}"
cached_mib=0
[[ -f "$CACHE/src-$want_mib.complete" ]] && cached_mib="$want_mib"
# Needed: the source unless cached, two outputs of its size, 1 GiB to spare.
need=$(((cached_mib == want_mib ? 0 : want_mib) + 2 * want_mib + 1024))
if (($(avail_mib "$CACHE") < need || $(avail_mib "$BENCH_TMP") < 2 * want_mib + 1024)); then
  echo "NOTE: not enough free space for a $want_mib MiB source ($(avail_mib "$CACHE") MiB free);" \
    "using 1024 MiB instead. Figures are not comparable with 2 GiB runs."
  want_mib=1024
fi
SRC="$CACHE/src-$want_mib"
if [[ ! -f "$SRC.complete" ]]; then
  echo "making the $want_mib MiB source under $SRC (once) ..."
  rm -rf -- "$SRC"
  mkdir -p "$SRC/layers"
  total=$((want_mib << 20))
  # Three files of unequal size, none a multiple of the chunk size.
  sizes=($((total / 2 + 12345)) $((total / 3 - 4321)))
  sizes+=($((total - sizes[0] - sizes[1])))
  names=(layers/part-0.bin layers/part-1.bin tail.bin)
  for i in 0 1 2; do
    head -c "${sizes[$i]}" /dev/urandom >"$SRC/${names[$i]}"
  done
  touch "$SRC.complete"
fi
src_bytes=$(find "$SRC" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')

# ---------------------------------------------------------------------------
# Helpers.

COLD=0
if [[ "${MANIFEST_BENCH_CACHE:-auto}" != warm ]] &&
  (sync && echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
  COLD=1
fi
settle() {
  sync
  if ((COLD)); then echo 3 >/proc/sys/vm/drop_caches; fi
}

# Runs a command under GNU time; sets T (elapsed seconds), C (CPU seconds,
# user + system, children included) and M (maximum resident set of the
# largest process, KiB). Ends the script if the command fails.
T="" C="" M=""
timed() {
  local out="$BENCH_TMP/time.out" u s
  if ! run_child /usr/bin/time -f '%e %U %S %M' -o "$out" "$@" >"$BENCH_TMP/cmd.stdout" 2>"$BENCH_TMP/cmd.stderr"; then
    echo "error: failed: $*" >&2
    cat "$BENCH_TMP/cmd.stderr" >&2
    exit 1
  fi
  read -r T u s M < <(tail -n 1 "$out")
  C=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
maxof() { printf '%s\n' "$@" | sort -g | tail -n 1; }

OURS_OUT="$BENCH_TMP/ours"
BASE_OUT="$BENCH_TMP/base"

build_ours() {
  rm -rf -- "$OURS_OUT"
  settle
  timed "$NARV_BIN" build-manifest -source "$SRC" -output "$OURS_OUT" -checkpoint bench \
    -chunk-size "$CHUNK"
}

# split of every source file into 64 MiB pieces, then sha256sum of them all.
build_base() {
  rm -rf -- "$BASE_OUT"
  mkdir -p "$BASE_OUT"
  settle
  # shellcheck disable=SC2016
  timed bash -c '
    set -e
    src="$1"; out="$2"; i=0
    while IFS= read -r -d "" f; do
      split -b 64M -a 4 "$f" "$out/f$i."
      i=$((i + 1))
    done < <(find "$src" -type f -print0 | sort -z)
    cd "$out" && sha256sum f* > ../base.sums' _ "$SRC" "$BASE_OUT"
}

verify_ours() {
  settle
  timed "$NARV_BIN" verify-manifest -manifest "$OURS_OUT/manifest-bench.json" \
    -shard-root "$OURS_OUT/shards"
}

verify_base() {
  settle
  # shellcheck disable=SC2016
  timed bash -c 'cd "$1" && sha256sum -c --quiet "$2"' _ "$OURS_OUT/shards/bench" "$BENCH_TMP/shards.sums"
}

# ---------------------------------------------------------------------------

echo "== manifest tools: $((src_bytes >> 20)) MiB source, 64 MiB chunks, median of $RUNS =="
print_machine
if grep -qw sha_ni /proc/cpuinfo; then sha_ni=yes; else sha_ni=no; fi
echo "sha_ni: $sha_ni; $(sha256sum --version | head -n 1); $(openssl version 2>/dev/null || echo 'openssl: n/a')"
if ((COLD)); then
  echo "page cache dropped before every run (cold: every run reads from disk)"
else
  echo "warm page cache: the source is read once before the runs"
  find "$SRC" -type f -exec cat {} + >/dev/null
fi

b_ours=() b_base=() b_rss=() v_ours=() v_base=() v_rss=()
b_ours_cpu=() b_base_cpu=() v_ours_cpu=() v_base_cpu=()
for ((r = 1; r <= RUNS; r++)); do
  if ((r % 2)); then
    build_ours; b_ours+=("$T"); b_ours_cpu+=("$C"); b_rss+=("$M")
    build_base; b_base+=("$T"); b_base_cpu+=("$C")
  else
    build_base; b_base+=("$T"); b_base_cpu+=("$C")
    build_ours; b_ours+=("$T"); b_ours_cpu+=("$C"); b_rss+=("$M")
  fi
  echo "  run $r: build-manifest ${b_ours[-1]} s (CPU ${b_ours_cpu[-1]} s)," \
    "split+sha256sum ${b_base[-1]} s (CPU ${b_base_cpu[-1]} s)"
done

# Same shards, same hashes: the builder's output is what both verifiers read.
(cd "$OURS_OUT/shards/bench" && sha256sum ./*.narvshard >"$BENCH_TMP/shards.sums")
if ! cmp -s <(awk '{ print $1 }' "$BENCH_TMP/shards.sums" | sort) <(awk '{ print $1 }' "$BENCH_TMP/base.sums" | sort); then
  echo "error: build-manifest and split produced different shard hashes" >&2
  exit 1
fi
shards=$(wc -l <"$BENCH_TMP/shards.sums")

for ((r = 1; r <= RUNS; r++)); do
  if ((r % 2)); then
    verify_ours; v_ours+=("$T"); v_ours_cpu+=("$C"); v_rss+=("$M")
    verify_base; v_base+=("$T"); v_base_cpu+=("$C")
  else
    verify_base; v_base+=("$T"); v_base_cpu+=("$C")
    verify_ours; v_ours+=("$T"); v_ours_cpu+=("$C"); v_rss+=("$M")
  fi
  echo "  run $r: verify-manifest ${v_ours[-1]} s (CPU ${v_ours_cpu[-1]} s)," \
    "sha256sum -c ${v_base[-1]} s (CPU ${v_base_cpu[-1]} s)"
done

verdict() { awk -v x="$1" -v lim="$2" 'BEGIN { print (x <= lim ? "PASS" : "FAIL") }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }'; }

bo=$(median "${b_ours[@]}") bb=$(median "${b_base[@]}")
vo=$(median "${v_ours[@]}") vb=$(median "${v_base[@]}")
br=$(ratio "$bo" "$bb") vr=$(ratio "$vo" "$vb")
mib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
rate() { awk -v b="$src_bytes" -v s="$1" 'BEGIN { if (s > 0) printf "%.0f MiB/s", b / 1048576 / s; else print "-" }'; }
b_peak=$(maxof "${b_rss[@]}") v_peak=$(maxof "${v_rss[@]}")
b_limit=$(((CHUNK >> 10) + 16 * 1024)) v_limit=$((32 * 1024))

echo
echo "$shards shards, $(mib "$src_bytes") MiB"
row() { printf '%-26s %7s s  %12s  CPU %6s s\n' "$1" "$2" "$(rate "$2")" "$(median "${@:3}")"; }
row "build-manifest" "$bo" "${b_ours_cpu[@]}"
row "split -b 64M + sha256sum" "$bb" "${b_base_cpu[@]}"
row "verify-manifest" "$vo" "${v_ours_cpu[@]}"
row "sha256sum -c" "$vb" "${v_base_cpu[@]}"
echo "build ratio  $br (target <= $LIMIT) $(verdict "$br" "$LIMIT")"
echo "verify ratio $vr (target <= $LIMIT) $(verdict "$vr" "$LIMIT")"
echo "build-manifest peak RSS $((b_peak / 1024)) MiB (target <= $((b_limit / 1024)) MiB) $(verdict "$b_peak" "$b_limit")"
echo "verify-manifest peak RSS $((v_peak / 1024)) MiB (target <= $((v_limit / 1024)) MiB) $(verdict "$v_peak" "$v_limit")"
emit_ratio build-manifest/split+sha256sum "$br" "<=" "$LIMIT"
emit_ratio verify-manifest/sha256sum-c "$vr" "<=" "$LIMIT"
emit_ratio build-manifest-peak-RSS-MiB "$((b_peak / 1024))" "<=" "$((b_limit / 1024))"
emit_ratio verify-manifest-peak-RSS-MiB "$((v_peak / 1024))" "<=" "$((v_limit / 1024))"
