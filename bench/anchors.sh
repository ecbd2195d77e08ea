#!/usr/bin/env bash
# The companion's serve mode against the programs an operator would otherwise
# run, configured as their Debian packages ship them, side by side in one run:
#
#   /shards/ 64 MiB, one connection (curl)   vs nginx   companion >= 1.0 x nginx
#   /shards/ 4 KiB, wrk -c16 requests/s       vs nginx   companion >= 0.8 x nginx
#   /shards/ 1 MiB, wrk -c16 requests/s       vs nginx   companion >= 1.0 x nginx
#   /api/status, wrk -c64 requests/s          vs Go      companion >= 1.0 x Go
#   peak RSS (VmHWM) of the companion after all of these loads   <= 20 MiB
#
#   bash bench/anchors.sh
#
# nginx (Debian's package) runs in the foreground on a free loopback port with
# a private prefix and configuration: the settings of Debian's
# /etc/nginx/nginx.conf (worker_processes auto, worker_connections 768,
# sendfile on, tcp_nopush on, types_hash_max_size 2048, mime.types,
# default_type application/octet-stream, gzip on), with its paths moved into
# the prefix and without the access log (the companion keeps none;
# NGINX_ACCESS_LOG=on writes one into the prefix). Run as root, it is started
# as user nobody. The system's nginx service is never touched.
# The Go anchor is bench/status-anchor (net/http, encoding/json, a
# sync.RWMutex), built here offline with Debian's golang-go; it serves the
# status record that this companion answers, read from its reply at start,
# and must answer the same bytes.
#
# Every server must serve every file byte for byte before anything is timed.
# The servers take turns, round by round, the order turned around every other
# round (A B, B A, ...); figures are medians. Besides the rates, each
# server's CPU time per request (from /proc/PID/stat, nginx's workers
# included) is printed: on a busy machine it moves far less than the rates.
# Each judged figure is also printed as one line
#   RATIO <name> <value> <op> <target>
# which bench/run-all.sh gathers into its table.
#
# A measurement: exit status 0 whatever the figures, non-zero only if a
# server or tool could not be run. Installs the bench packages
# (scripts/install-bench-deps.sh) when nginx or go is missing.
#
# Environment overrides (defaults in brackets):
#   NARV_BIN          companion binary [build/narv-companion]
#   NGINX_BIN         nginx binary [nginx on PATH, else /usr/sbin/nginx]
#   NGINX_ACCESS_LOG  on: nginx writes an access log into its prefix [off]
#   CURL_RUNS         64 MiB downloads per server [30]
#   WRK_ROUNDS        wrk runs per server and load, alternating [4]
#   WRK_DURATION      [10s]    WRK_THREADS [2]
#   SHARD_CONNECTIONS [16]     STATUS_CONNECTIONS [64]
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CURL_RUNS="${CURL_RUNS:-30}"
WRK_ROUNDS="${WRK_ROUNDS:-4}"
DURATION="${WRK_DURATION:-10s}"
THREADS="${WRK_THREADS:-2}"
SHARD_CONNECTIONS="${SHARD_CONNECTIONS:-16}"
STATUS_CONNECTIONS="${STATUS_CONNECTIONS:-64}"
NGINX_ACCESS_LOG="${NGINX_ACCESS_LOG:-off}"

find_nginx() {
  if [[ -n "${NGINX_BIN:-}" ]]; then
    echo "$NGINX_BIN"
  elif command -v nginx >/dev/null 2>&1; then
    command -v nginx
  elif [[ -x /usr/sbin/nginx ]]; then
    echo /usr/sbin/nginx
  fi
}
if [[ -z "$(find_nginx)" ]] || ! command -v go >/dev/null 2>&1; then
  bash "$REPO_DIR/scripts/install-bench-deps.sh"
fi
nginx_bin="$(find_nginx)"
[[ -n "$nginx_bin" ]] || { echo "error: nginx not found (scripts/install-bench-deps.sh)" >&2; exit 2; }
require_tool curl wrk node openssl awk cmp go
if [[ ! -x "$NARV_BIN" ]]; then
  echo "error: companion binary not found at $NARV_BIN (run 'make build' or set NARV_BIN)" >&2
  exit 1
fi

NGINX_PID=""
ANCHOR_PID=""
stop_pid() {
  [[ -n "$1" ]] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
trap 'stop_pid "$NGINX_PID"; stop_pid "$ANCHOR_PID"; bench_cleanup' EXIT

echo "== serve mode against its anchors: nginx for /shards/, Go net/http for /api/status =="
print_machine
echo "nginx: $("$nginx_bin" -v 2>&1 | sed 's/^nginx version: //'); go: $(go version | cut -d' ' -f3)"

# Waits up to 10 s for 127.0.0.1:$2 while process $1 lives.
wait_listening() {
  local i
  for ((i = 0; i < 1000; i++)); do
    kill -0 "$1" 2>/dev/null || return 1
    port_accepts "$2" && return 0
    sleep 0.01
  done
  return 1
}

# ---- Files, readable by everyone (nginx's workers run as another user).
chmod 755 "$BENCH_TMP"
data="$BENCH_TMP/data"
shard_dir="$data/shards/ckpt_bench"
mkdir -p "$shard_dir"
head -c $((64 << 20)) /dev/urandom >"$shard_dir/large.narvshard"
head -c $((1 << 20)) /dev/urandom >"$shard_dir/medium.narvshard"
head -c 4096 /dev/urandom >"$shard_dir/small.narvshard"
chmod -R a+rX "$data"
cat "$shard_dir"/*.narvshard >/dev/null  # every server reads from the page cache

# ---- The companion, configured, with its data directory there.
home="$BENCH_TMP/home"
mkdir -p "$home"
openssl genpkey -algorithm ed25519 -out "$home/node-private.pem" 2>/dev/null
printf '{"data_dir": "%s"}\n' "$data" >"$home/config.json"
for ((attempt = 1; ; attempt++)); do
  COMPANION_PORT="$(free_port)"
  COMPANION_LOG="$BENCH_TMP/companion.log"
  BROWSER=true "$NARV_BIN" -home "$home" -port "$COMPANION_PORT" >"$COMPANION_LOG" 2>&1 &
  COMPANION_PID=$!
  wait_listening "$COMPANION_PID" "$COMPANION_PORT" && break
  stop_companion
  if ((attempt == 5)); then
    echo "error: the companion did not start; log:" >&2
    sed 's/^/  | /' "$COMPANION_LOG" >&2 || true
    exit 1
  fi
done
echo "companion pid $COMPANION_PID on 127.0.0.1:$COMPANION_PORT"

# ---- nginx: Debian's settings, private paths, foreground, unprivileged.
ngx="$BENCH_TMP/nginx"
mkdir -p "$ngx"
as_user=()
if [[ "$(id -u)" == 0 ]]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  chown nobody:nogroup "$ngx"
fi
if [[ "$NGINX_ACCESS_LOG" == on ]]; then access_log="$ngx/access.log"; else access_log=off; fi
mime_types=/etc/nginx/mime.types
[[ -r "$mime_types" ]] || mime_types="$(dirname "$nginx_bin")/../conf/mime.types"
for ((attempt = 1; ; attempt++)); do
  nginx_port="$(free_port)"
  cat >"$ngx/nginx.conf" <<EOF
# Debian's /etc/nginx/nginx.conf, with its paths in this prefix.
daemon off;
worker_processes auto;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events {
  worker_connections 768;
}
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include $mime_types;
  default_type application/octet-stream;
  access_log $access_log;
  gzip on;
  client_body_temp_path $ngx/client_body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $data;
  }
}
EOF
  "${as_user[@]}" "$nginx_bin" -p "$ngx" -e "$ngx/error.log" -c "$ngx/nginx.conf" >"$ngx/stdout.log" 2>&1 &
  NGINX_PID=$!
  wait_listening "$NGINX_PID" "$nginx_port" && break
  stop_pid "$NGINX_PID"
  NGINX_PID=""
  if ((attempt == 5)); then
    echo "error: nginx did not start; log:" >&2
    sed 's/^/  | /' "$ngx/error.log" "$ngx/stdout.log" >&2 || true
    exit 1
  fi
done
echo "nginx pid $NGINX_PID on 127.0.0.1:$nginx_port (sendfile on, tcp_nopush on, access log $NGINX_ACCESS_LOG)"

# ---- The Go anchor, built offline from the standard library alone.
status_json="$BENCH_TMP/status.json"
curl -sf -o "$status_json" "http://127.0.0.1:$COMPANION_PORT/api/status" ||
  { echo "error: GET /api/status from the companion failed" >&2; exit 1; }
(cd "$BENCH_DIR/status-anchor" &&
  GOTOOLCHAIN=local GOPROXY=off GOFLAGS=-buildvcs=false CGO_ENABLED=0 \
    go build -o "$BENCH_TMP/status-anchor" .) ||
  { echo "error: bench/status-anchor did not build" >&2; exit 1; }
for ((attempt = 1; ; attempt++)); do
  anchor_port="$(free_port)"
  "$BENCH_TMP/status-anchor" "127.0.0.1:$anchor_port" "$status_json" >"$BENCH_TMP/anchor.log" 2>&1 &
  ANCHOR_PID=$!
  wait_listening "$ANCHOR_PID" "$anchor_port" && break
  stop_pid "$ANCHOR_PID"
  ANCHOR_PID=""
  if ((attempt == 5)); then
    echo "error: the Go anchor did not start; log:" >&2
    sed 's/^/  | /' "$BENCH_TMP/anchor.log" >&2 || true
    exit 1
  fi
done
echo "Go anchor pid $ANCHOR_PID on 127.0.0.1:$anchor_port"

companion_url="http://127.0.0.1:$COMPANION_PORT"
nginx_url="http://127.0.0.1:$nginx_port"
anchor_url="http://127.0.0.1:$anchor_port"

# ---- The same bytes from every server before anything is timed.
for url in "$companion_url" "$nginx_url"; do
  for f in large medium small; do
    curl -sf -o "$BENCH_TMP/check" "$url/shards/ckpt_bench/$f.narvshard" ||
      { echo "error: GET $url/shards/ckpt_bench/$f.narvshard failed" >&2; exit 1; }
    cmp -s "$BENCH_TMP/check" "$shard_dir/$f.narvshard" ||
      { echo "error: $url/shards/ckpt_bench/$f.narvshard differs from the file" >&2; exit 1; }
  done
done
curl -sf -o "$BENCH_TMP/check" "$anchor_url/api/status" || { echo "error: GET /api/status from the Go anchor failed" >&2; exit 1; }
cmp -s "$BENCH_TMP/check" "$status_json" ||
  { echo "error: the Go anchor's status reply differs from the companion's:" >&2; cat "$BENCH_TMP/check" "$status_json" >&2; exit 1; }
rm -f "$BENCH_TMP/check"
echo "status reply: $(wc -c <"$status_json") bytes, the same from both"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# CPU ticks (user + system) of a server so far: nginx with its workers.
server_ticks() {
  case "$1" in
    companion) cpu_ticks "$COMPANION_PID" ;;
    go) cpu_ticks "$ANCHOR_PID" ;;
    nginx)
      local total=0 pid
      for pid in "$NGINX_PID" $(pgrep -P "$NGINX_PID"); do
        total=$((total + $(cpu_ticks "$pid" 2>/dev/null || echo 0)))
      done
      echo "$total"
      ;;
  esac
}
server_url() {
  case "$1" in
    companion) echo "$companion_url" ;;
    nginx) echo "$nginx_url" ;;
    go) echo "$anchor_url" ;;
  esac
}
hz="$(getconf CLK_TCK)"

# in_turn ROUND SERVER... : the servers in the order of round ROUND, turned
# around every other round (A B, B A, A B, ...), so that a machine that
# speeds up or slows down during the runs favours neither.
in_turn() {
  local round="$1"
  shift
  if ((round % 2)); then echo "$@"; else printf '%s\n' "$@" | tac | tr '\n' ' '; fi
}

# ---- 64 MiB, one connection.
echo
echo "-- 64 MiB shard, curl, one connection, $CURL_RUNS downloads per server (alternating) --"
for ((r = 0; r <= CURL_RUNS; r++)); do
  for who in $(in_turn "$r" companion nginx); do
    t0="$(server_ticks "$who")"
    speed="$(curl -sf -o /dev/null -w '%{speed_download}' "$(server_url "$who")/shards/ckpt_bench/large.narvshard")"
    t1="$(server_ticks "$who")"
    # The first round warms both up and is not counted.
    ((r == 0)) || {
      echo "$speed" >>"$BENCH_TMP/curl-$who"
      echo $((t1 - t0)) >>"$BENCH_TMP/curl-ticks-$who"
    }
  done
done
for who in companion nginx; do
  printf '  %-9s MiB/s:' "$who"
  awk '{ printf " %.0f", $1 / 1048576 } END { print "" }' "$BENCH_TMP/curl-$who"
done
# CPU per download, summed over the runs: one download is a few clock ticks.
for who in companion nginx; do
  printf '  %-9s CPU per download: %.1f ms\n' "$who" "$(awk -v hz="$hz" -v n="$CURL_RUNS" '{ t += $1 } END { print t / hz * 1000 / n }' "$BENCH_TMP/curl-ticks-$who")"
done
large_companion="$(median <"$BENCH_TMP/curl-companion")"
large_nginx="$(median <"$BENCH_TMP/curl-nginx")"

# wrk_load NAME PATH CONNECTIONS SERVER... : WRK_ROUNDS rounds, the servers in
# turn, after a 2 s warm-up of each. Appends requests/s to rps-NAME-SERVER
# and CPU microseconds per request to cpu-NAME-SERVER.
wrk_load() {
  local name="$1" path="$2" conns="$3"
  shift 3
  local who r out rps requests seconds t0 t1
  echo
  echo "-- $name: wrk -t$THREADS -c$conns -d$DURATION $path, $WRK_ROUNDS runs per server (alternating) --"
  for who in "$@"; do
    run_child wrk -t"$THREADS" -c"$conns" -d2s "$(server_url "$who")$path" >/dev/null
  done
  for ((r = 1; r <= WRK_ROUNDS; r++)); do
    for who in $(in_turn "$r" "$@"); do
      out="$BENCH_TMP/wrk-$name-$who-$r.txt"
      t0="$(server_ticks "$who")"
      run_child wrk -t"$THREADS" -c"$conns" -d"$DURATION" "$(server_url "$who")$path" >"$out"
      t1="$(server_ticks "$who")"
      if grep -q -e 'Non-2xx' -e 'Socket errors' "$out"; then
        echo "warning: $who had errors in run $r:" >&2
        grep -e 'Non-2xx' -e 'Socket errors' "$out" | sed 's/^/  /' >&2
      fi
      rps="$(awk '/^Requests\/sec:/ { print $2 }' "$out")"
      requests="$(awk '/ requests in / { print $1 }' "$out")"
      [[ -n "$rps" && -n "$requests" ]] || { echo "error: no Requests/sec in wrk's output for $who" >&2; exit 1; }
      echo "$rps" >>"$BENCH_TMP/rps-$name-$who"
      seconds="$(awk '/ requests in / { sub(/s,$/, "", $4); print $4 }' "$out")"
      awk -v t=$((t1 - t0)) -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.2f\n", t / hz * 1e6 / n }' \
        >>"$BENCH_TMP/cpu-$name-$who"
      # How much of the machine the server used: CPU seconds per second.
      printf '  run %d %-9s %10.0f requests/s  %6.2f us CPU per request  %4.2f CPUs busy\n' "$r" "$who" "$rps" \
        "$(tail -n 1 "$BENCH_TMP/cpu-$name-$who")" \
        "$(awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", (s > 0) ? t / hz / s : 0 }')"
    done
  done
}

wrk_load small /shards/ckpt_bench/small.narvshard "$SHARD_CONNECTIONS" companion nginx
wrk_load medium /shards/ckpt_bench/medium.narvshard "$SHARD_CONNECTIONS" companion nginx
wrk_load status /api/status "$STATUS_CONNECTIONS" companion go

for pid in "$COMPANION_PID" "$NGINX_PID" "$ANCHOR_PID"; do
  kill -0 "$pid" 2>/dev/null || { echo "error: a server exited during the runs" >&2; exit 1; }
done
rss_kib="$(peak_rss_kib "$COMPANION_PID")"
rss_mib="$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
med() { median <"$BENCH_TMP/$1"; }

echo
printf '%-34s %14s %14s %7s   %s\n' "measure (medians)" "companion" "anchor" "ratio" "CPU per request, companion / anchor"
awk -v c="$large_companion" -v n="$large_nginx" 'BEGIN {
  printf "%-34s %8.0f MiB/s %8.0f MiB/s %7.2f\n", "64 MiB, curl, vs nginx", c / 1048576, n / 1048576, (n > 0) ? c / n : 0 }'
for row in "small:4 KiB, wrk -c$SHARD_CONNECTIONS, vs nginx:nginx" \
  "medium:1 MiB, wrk -c$SHARD_CONNECTIONS, vs nginx:nginx" \
  "status:/api/status, wrk -c$STATUS_CONNECTIONS, vs Go:go"; do
  IFS=: read -r name what anchor <<<"$row"
  printf '%-34s %10.0f r/s %10.0f r/s %7.2f   %.2f / %.2f us\n' "$what" \
    "$(med "rps-$name-companion")" "$(med "rps-$name-$anchor")" \
    "$(ratio "$(med "rps-$name-companion")" "$(med "rps-$name-$anchor")")" \
    "$(med "cpu-$name-companion")" "$(med "cpu-$name-$anchor")"
done
echo "companion peak RSS (VmHWM) after all loads: $rss_mib MiB"
echo

# One line per judged figure, and a verdict for people.
judge() {
  local name="$1" value="$2" op="$3" target="$4" ok
  ok="$(awk -v v="$value" -v t="$target" -v op="$op" 'BEGIN { print (op == ">=" ? v >= t : v <= t) ? "PASS" : "FAIL" }')"
  echo "$ok $name $value $op $target"
  echo "RATIO $name $value $op $target"
}
judge shards-64MiB-curl/nginx "$(ratio "$large_companion" "$large_nginx")" ">=" 1.0
judge "shards-4KiB-wrk-c$SHARD_CONNECTIONS/nginx" "$(ratio "$(med rps-small-companion)" "$(med rps-small-nginx)")" ">=" 0.8
judge "shards-1MiB-wrk-c$SHARD_CONNECTIONS/nginx" "$(ratio "$(med rps-medium-companion)" "$(med rps-medium-nginx)")" ">=" 1.0
judge "status-wrk-c$STATUS_CONNECTIONS/go" "$(ratio "$(med rps-status-companion)" "$(med rps-status-go)")" ">=" 1.0
judge serve-peak-RSS-MiB "$rss_mib" "<=" 20
exit 0
