#!/usr/bin/env bash
# Throughput of GET /api/status under keep-alive load, and the companion's
# peak memory while serving it.
#
#   bash bench/status-wrk.sh
#
# Starts the companion on a free loopback port with a temporary home, warms it
# up, runs wrk against /api/status and prints requests/s, errors (socket
# errors plus non-2xx/3xx responses as wrk counts them) and peak RSS (VmHWM),
# then compares them with the targets. This is a measurement: the exit status
# is 0 whatever the figures, and non-zero only if the companion (or wrk) could
# not be run.
#
# Environment overrides (defaults in brackets):
#   NARV_BIN     companion binary [build/narv-companion]
#   WRK_THREADS  [2]    WRK_CONNECTIONS [64]    WRK_DURATION [10s]
#   WARMUP       warm-up duration [3s]
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

THREADS="${WRK_THREADS:-2}"
CONNECTIONS="${WRK_CONNECTIONS:-64}"
DURATION="${WRK_DURATION:-10s}"
WARMUP="${WARMUP:-3s}"

TARGET_RPS=20000
TARGET_ERRORS=0
TARGET_RSS_MIB=20

require_tool wrk node awk

echo "== GET /api/status throughput (wrk -t$THREADS -c$CONNECTIONS -d$DURATION) =="
print_machine

start_companion
url="http://127.0.0.1:$COMPANION_PORT/api/status"
echo "companion pid $COMPANION_PID listening on 127.0.0.1:$COMPANION_PORT"

echo "warm-up: $WARMUP"
run_child wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" "$url" >/dev/null

out="$BENCH_TMP/wrk.txt"
ticks_before="$(cpu_ticks "$COMPANION_PID")"
run_child wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$url" >"$out"
ticks_after="$(cpu_ticks "$COMPANION_PID")"
sed 's/^/  /' "$out"

if ! kill -0 "$COMPANION_PID" 2>/dev/null; then
  echo "error: the companion exited during the run; log:" >&2
  sed 's/^/  | /' "$COMPANION_LOG" >&2 || true
  exit 1
fi
rss_kib="$(peak_rss_kib "$COMPANION_PID")"

rps="$(awk '/^Requests\/sec:/ { print $2 }' "$out")"
if [[ -z "$rps" ]]; then
  echo "error: could not read Requests/sec from wrk's output" >&2
  exit 1
fi
# "Socket errors: connect A, read B, write C, timeout D" appears only when
# there were some; likewise "Non-2xx or 3xx responses: N".
socket_errors="$(awk -F'[:,] *' '/Socket errors:/ {
    n = 0; for (i = 2; i <= NF; i++) { split($i, w, " "); n += w[2] } print n }' "$out")"
bad_status="$(awk -F': *' '/Non-2xx or 3xx responses:/ { print $2 }' "$out")"
socket_errors="${socket_errors:-0}"
bad_status="${bad_status:-0}"
errors=$((socket_errors + bad_status))
rss_mib="$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
requests="$(awk '/ requests in / { print $1 }' "$out")"
# The companion's own CPU time (user + system) during the measured run: with
# wrk on the same cores, it shows how the machine was shared.
cpu_line="$(awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" -v n="${requests:-0}" \
  'BEGIN { s = t / hz; printf "%.2f s", s; if (n > 0) printf " (%.1f us per request)", s * 1e6 / n }')"

echo
echo "requests/s:   $rps"
echo "errors:       $errors (socket $socket_errors, non-2xx/3xx $bad_status)"
echo "peak RSS:     $rss_mib MiB (VmHWM $rss_kib kB)"
echo "server CPU:   $cpu_line during the measured run"
echo

verdict() { if [[ "$1" == 1 ]]; then echo PASS; else echo FAIL; fi; }
ok_rps="$(awk -v r="$rps" -v t="$TARGET_RPS" 'BEGIN { print (r >= t) ? 1 : 0 }')"
ok_err=$((errors <= TARGET_ERRORS ? 1 : 0))
ok_rss="$(awk -v k="$rss_kib" -v t="$TARGET_RSS_MIB" 'BEGIN { print (k / 1024 < t) ? 1 : 0 }')"
echo "$(verdict "$ok_rps") requests/s $rps >= $TARGET_RPS"
echo "$(verdict "$ok_err") errors $errors == $TARGET_ERRORS"
echo "$(verdict "$ok_rss") peak RSS $rss_mib MiB < $TARGET_RSS_MIB MiB"
emit_ratio status-requests/s "$rps" ">=" "$TARGET_RPS"
emit_ratio status-errors "$errors" "==" "$TARGET_ERRORS"
emit_ratio status-peak-RSS-MiB "$rss_mib" "<" "$TARGET_RSS_MIB"
exit 0
