#!/usr/bin/env bash
# CPU time per request of two companion builds side by side, for judging a
# change on a busy machine, where rates measure the share of the CPUs a
# server got more than its cost.
#
#   bash bench/ab-cpu.sh BIN_A BIN_B [PATH]
#
# Both binaries serve the same configured home layout (a data directory with
# a 4 KiB and a 1 MiB shard) on free loopback ports; wrk runs against each in turn for
# ROUNDS alternating rounds, and for each round the script prints requests/s
# and the server's user + system CPU time per request (/proc/PID/stat before
# and after). PATH is /api/status (default), /shards/ckpt_bench/small.narvshard
# or /shards/ckpt_bench/medium.narvshard.
#
# Environment (defaults in brackets): ROUNDS [4], WRK_DURATION [5s],
#   WRK_THREADS [2], WRK_CONNECTIONS [64 for /api/status, 16 otherwise].
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tool wrk openssl awk

A="$1" B="$2" TARGET="${3:-/api/status}"
ROUNDS="${ROUNDS:-4}"
DURATION="${WRK_DURATION:-5s}"
THREADS="${WRK_THREADS:-2}"
if [[ "$TARGET" == /api/* ]]; then CONNS="${WRK_CONNECTIONS:-64}"; else CONNS="${WRK_CONNECTIONS:-16}"; fi
hz="$(getconf CLK_TCK)"

data="$BENCH_TMP/data"
mkdir -p "$data/shards/ckpt_bench"
head -c 4096 /dev/urandom >"$data/shards/ckpt_bench/small.narvshard"
head -c $((1 << 20)) /dev/urandom >"$data/shards/ckpt_bench/medium.narvshard"

pids=() ports=()
for bin in "$A" "$B"; do
  home="$(mktemp -d "$BENCH_TMP/home.XXXXXX")"
  openssl genpkey -algorithm ed25519 -out "$home/node-private.pem" 2>/dev/null
  printf '{"data_dir": "%s"}\n' "$data" >"$home/config.json"
  port="$(free_port)"
  BROWSER=true "$bin" -home "$home" -port "$port" >"$BENCH_TMP/$port.log" 2>&1 &
  pids+=("$!") ports+=("$port")
  for ((i = 0; i < 1000; i++)); do port_accepts "$port" && break; sleep 0.01; done
done
trap 'kill "${pids[@]}" 2>/dev/null || true; bench_cleanup' EXIT

# Both must give the same reply bytes (the Date header aside).
reply() { http_get_raw "$1" "$TARGET" | sed '/^Date: /d'; }
if [[ "$(reply "${ports[0]}")" != "$(reply "${ports[1]}")" ]]; then
  echo "error: the two builds reply differently to $TARGET" >&2
  exit 1
fi

echo "GET $TARGET, wrk -t$THREADS -c$CONNS -d$DURATION, $ROUNDS rounds, load $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= ROUNDS; r++)); do
  for k in 0 1; do
    url="http://127.0.0.1:${ports[$k]}$TARGET"
    before="$(cpu_ticks "${pids[$k]}")"
    out="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$url")"
    after="$(cpu_ticks "${pids[$k]}")"
    requests="$(awk '/requests in/ { print $1 }' <<<"$out")"
    rate="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
    awk -v n="$([[ $k == 0 ]] && echo A || echo B)" -v r="$r" -v rate="$rate" -v req="$requests" \
      -v t=$((after - before)) -v hz="$hz" \
      'BEGIN { printf "round %d %s: %9.0f req/s  %6.1f us CPU per request\n", r, n, rate, t / hz * 1e6 / req }'
  done
done
