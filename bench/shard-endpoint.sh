#!/usr/bin/env bash
# The shard endpoint (/shards/) against nginx serving the same files from the
# same directory on the same machine.
#
#   bash bench/shard-endpoint.sh
#
# Starts a configured companion (config.json with "data_dir" and an Ed25519
# node key, so that /shards/ serves <tmp>/data/shards) and nginx with a
# private configuration (sendfile on, access log off, one worker per CPU) on
# free loopback ports, then measures:
#   - a 64 MiB shard downloaded with curl, one connection, a few times from
#     each server in turn: median bytes/s;
#   - a 4 KiB shard under wrk -t2 -c16 (keep-alive): requests/s.
# and compares the companion with nginx. Installs nginx with apt-get when it
# is missing. A measurement: exit status 0 whatever the figures, non-zero
# only if a server or tool could not be run.
#
# Environment overrides (defaults in brackets):
#   NARV_BIN       companion binary [build/narv-companion]
#   NGINX_BIN      nginx binary [nginx on PATH, else /usr/sbin/nginx]
#   CURL_RUNS      downloads of the large file per server [5]
#   WRK_ROUNDS     wrk runs per server, alternating [2]
#   WRK_DURATION   [10s]    WRK_THREADS [2]    WRK_CONNECTIONS [16]
set -euo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

CURL_RUNS="${CURL_RUNS:-5}"
WRK_ROUNDS="${WRK_ROUNDS:-2}"
DURATION="${WRK_DURATION:-10s}"
THREADS="${WRK_THREADS:-2}"
CONNECTIONS="${WRK_CONNECTIONS:-16}"
TARGET_THROUGHPUT_RATIO=0.9
TARGET_RPS_RATIO=0.5

require_tool curl wrk node openssl awk cmp

find_nginx() {
  if [[ -n "${NGINX_BIN:-}" ]]; then
    echo "$NGINX_BIN"
  elif command -v nginx >/dev/null 2>&1; then
    command -v nginx
  elif [[ -x /usr/sbin/nginx ]]; then
    echo /usr/sbin/nginx
  fi
}

nginx_bin="$(find_nginx)"
if [[ -z "$nginx_bin" ]]; then
  echo "nginx not found: installing the Debian package 'nginx'"
  sudo_cmd=()
  [[ "$(id -u)" == 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y nginx >/dev/null || {
    "${sudo_cmd[@]}" apt-get update >/dev/null && "${sudo_cmd[@]}" apt-get install -y nginx >/dev/null
  }
  nginx_bin="$(find_nginx)"
  [[ -n "$nginx_bin" ]] || { echo "error: nginx could not be installed" >&2; exit 2; }
fi

NGINX_PID=""
stop_nginx() {
  local pid="$NGINX_PID"
  NGINX_PID=""
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
trap 'stop_nginx; bench_cleanup' EXIT

echo "== /shards/ against nginx =="
print_machine
echo "nginx: $("$nginx_bin" -v 2>&1)"

# ---- Files. nginx's workers may run as another user: the tree is readable
# by everyone.
chmod 755 "$BENCH_TMP"
data="$BENCH_TMP/data"
mkdir -p "$data/shards/ckpt_bench"
large="$data/shards/ckpt_bench/large.narvshard"
small="$data/shards/ckpt_bench/small.narvshard"
head -c $((64 << 20)) /dev/urandom >"$large"
head -c 4096 /dev/urandom >"$small"
chmod -R a+rX "$data"
cat "$large" "$small" >/dev/null  # both servers read from the page cache

# ---- The companion, configured, with its data directory there.
home="$BENCH_TMP/home"
mkdir -p "$home"
openssl genpkey -algorithm ed25519 -out "$home/node-private.pem" 2>/dev/null
printf '{"data_dir": "%s"}\n' "$data" >"$home/config.json"
if [[ ! -x "$NARV_BIN" ]]; then
  echo "error: companion binary not found at $NARV_BIN (run 'make build' or set NARV_BIN)" >&2
  exit 1
fi
for ((attempt = 1; ; attempt++)); do
  COMPANION_PORT="$(free_port)"
  COMPANION_LOG="$BENCH_TMP/companion.log"
  BROWSER=true "$NARV_BIN" -home "$home" -port "$COMPANION_PORT" >"$COMPANION_LOG" 2>&1 &
  COMPANION_PID=$!
  for ((i = 0; i < 1000; i++)); do
    kill -0 "$COMPANION_PID" 2>/dev/null || break
    port_accepts "$COMPANION_PORT" && break
    sleep 0.01
  done
  if port_accepts "$COMPANION_PORT"; then break; fi
  stop_companion
  if ((attempt == 5)); then
    echo "error: the companion did not start; log:" >&2
    sed 's/^/  | /' "$COMPANION_LOG" >&2 || true
    exit 1
  fi
done
echo "companion pid $COMPANION_PID on 127.0.0.1:$COMPANION_PORT"

# ---- nginx with a private configuration.
ngx="$BENCH_TMP/nginx"
mkdir -p "$ngx"
for ((attempt = 1; ; attempt++)); do
  nginx_port="$(free_port)"
  cat >"$ngx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes auto;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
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
  "$nginx_bin" -p "$ngx" -e "$ngx/error.log" -c "$ngx/nginx.conf" >"$ngx/stdout.log" 2>&1 &
  NGINX_PID=$!
  for ((i = 0; i < 500; i++)); do
    kill -0 "$NGINX_PID" 2>/dev/null || break
    port_accepts "$nginx_port" && break
    sleep 0.01
  done
  if port_accepts "$nginx_port"; then break; fi
  stop_nginx
  if ((attempt == 5)); then
    echo "error: nginx did not start; log:" >&2
    sed 's/^/  | /' "$ngx/error.log" "$ngx/stdout.log" >&2 || true
    exit 1
  fi
done
echo "nginx pid $NGINX_PID on 127.0.0.1:$nginx_port"

companion_url="http://127.0.0.1:$COMPANION_PORT/shards/ckpt_bench"
nginx_url="http://127.0.0.1:$nginx_port/shards/ckpt_bench"

# Both serve the right bytes before anything is timed.
for url in "$companion_url" "$nginx_url"; do
  for f in large small; do
    curl -sf -o "$BENCH_TMP/check" "$url/$f.narvshard" || { echo "error: GET $url/$f.narvshard failed" >&2; exit 1; }
    cmp -s "$BENCH_TMP/check" "$data/shards/ckpt_bench/$f.narvshard" ||
      { echo "error: $url/$f.narvshard differs from the file" >&2; exit 1; }
  done
done
rm -f "$BENCH_TMP/check"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---- 64 MiB, one connection.
echo
echo "-- 64 MiB shard, curl, $CURL_RUNS downloads per server (alternating) --"
: >"$BENCH_TMP/curl-companion"
: >"$BENCH_TMP/curl-nginx"
for ((r = 0; r <= CURL_RUNS; r++)); do
  for who in companion nginx; do
    if [[ "$who" == companion ]]; then url="$companion_url"; else url="$nginx_url"; fi
    speed="$(curl -sf -o /dev/null -w '%{speed_download}' "$url/large.narvshard")"
    # The first round warms both up and is not counted.
    ((r == 0)) || echo "$speed" >>"$BENCH_TMP/curl-$who"
  done
done
for who in companion nginx; do
  printf '  %-9s MiB/s:' "$who"
  awk '{ printf " %.0f", $1 / 1048576 } END { print "" }' "$BENCH_TMP/curl-$who"
done
speed_companion="$(median <"$BENCH_TMP/curl-companion")"
speed_nginx="$(median <"$BENCH_TMP/curl-nginx")"

# ---- 4 KiB, 16 keep-alive connections.
echo
echo "-- 4 KiB shard, wrk -t$THREADS -c$CONNECTIONS -d$DURATION, $WRK_ROUNDS runs per server (alternating) --"
: >"$BENCH_TMP/rps-companion"
: >"$BENCH_TMP/rps-nginx"
for who in companion nginx; do  # warm-up
  if [[ "$who" == companion ]]; then url="$companion_url"; else url="$nginx_url"; fi
  run_child wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$url/small.narvshard" >/dev/null
done
for ((r = 1; r <= WRK_ROUNDS; r++)); do
  for who in companion nginx; do
    if [[ "$who" == companion ]]; then url="$companion_url"; else url="$nginx_url"; fi
    out="$BENCH_TMP/wrk-$who-$r.txt"
    run_child wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$url/small.narvshard" >"$out"
    if grep -q -e 'Non-2xx' -e 'Socket errors' "$out"; then
      echo "warning: $who had errors in run $r:" >&2
      grep -e 'Non-2xx' -e 'Socket errors' "$out" | sed 's/^/  /' >&2
    fi
    rps="$(awk '/^Requests\/sec:/ { print $2 }' "$out")"
    [[ -n "$rps" ]] || { echo "error: no Requests/sec in wrk's output for $who" >&2; exit 1; }
    echo "$rps" >>"$BENCH_TMP/rps-$who"
    printf '  run %d %-9s %10.0f requests/s\n' "$r" "$who" "$rps"
  done
done
rps_companion="$(median <"$BENCH_TMP/rps-companion")"
rps_nginx="$(median <"$BENCH_TMP/rps-nginx")"

for pid in "$COMPANION_PID" "$NGINX_PID"; do
  kill -0 "$pid" 2>/dev/null || { echo "error: a server exited during the runs" >&2; exit 1; }
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
throughput_ratio="$(ratio "$speed_companion" "$speed_nginx")"
rps_ratio="$(ratio "$rps_companion" "$rps_nginx")"

echo
awk -v c="$speed_companion" -v n="$speed_nginx" 'BEGIN {
  printf "64 MiB download (median): companion %.0f MiB/s, nginx %.0f MiB/s\n", c / 1048576, n / 1048576 }'
awk -v c="$rps_companion" -v n="$rps_nginx" 'BEGIN {
  printf "4 KiB requests/s:         companion %.0f, nginx %.0f\n", c, n }'
echo

verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r >= t) ? "PASS" : "FAIL" }'; }
echo "$(verdict "$throughput_ratio" "$TARGET_THROUGHPUT_RATIO") 64 MiB throughput ratio $throughput_ratio >= $TARGET_THROUGHPUT_RATIO"
echo "$(verdict "$rps_ratio" "$TARGET_RPS_RATIO") 4 KiB requests/s ratio $rps_ratio >= $TARGET_RPS_RATIO"
exit 0
