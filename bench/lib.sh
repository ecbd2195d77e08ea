# shellcheck shell=bash
# Shared helpers for the benchmark scripts: sourced, not run.
#
# Starts the companion on a free loopback port with its own temporary home and
# makes sure it is stopped and the home removed when the calling script exits.
# Uses bash, coreutils, awk, /proc and node (to find a port that is free).

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_DIR="$(cd "$BENCH_DIR/.." && pwd)"
NARV_BIN="${NARV_BIN:-$REPO_DIR/build/narv-companion}"

# Set by start_companion for the calling script.
COMPANION_PID=""
COMPANION_PORT=""
COMPANION_LOG=""
BENCH_TMP=""

stop_companion() {
  local pid="$COMPANION_PID"
  COMPANION_PID=""
  [[ -n "$pid" ]] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 200; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# Runs a command in the background and waits for it, so that a signal to
# this script is handled at once (the EXIT trap then stops the command).
BENCH_CHILD=""
run_child() {
  "$@" &
  BENCH_CHILD=$!
  local rc=0
  wait "$BENCH_CHILD" || rc=$?
  BENCH_CHILD=""
  return "$rc"
}

bench_cleanup() {
  if [[ -n "$BENCH_CHILD" ]]; then
    kill -TERM "$BENCH_CHILD" 2>/dev/null || true
    wait "$BENCH_CHILD" 2>/dev/null || true
  fi
  stop_companion
  if [[ -n "$BENCH_TMP" ]]; then
    rm -rf -- "$BENCH_TMP"
    BENCH_TMP=""
  fi
}

trap bench_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Scratch directory (homes, logs, tool output) removed on exit.
BENCH_TMP="$(mktemp -d "${TMPDIR:-/tmp}/narv-bench.XXXXXX")"

require_tool() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "error: '$tool' not found (install the Debian package that provides it)" >&2
      exit 2
    fi
  done
}

# Prints a port that can be bound on 127.0.0.1 right now, picked as the
# tests pick theirs (tests/lib/companion.mjs: below the kernel's range for
# outgoing connections).
free_port() {
  node --input-type=module -e \
    "console.log(await (await import('$BENCH_DIR/../tests/lib/companion.mjs')).freePort())"
}

# True if something accepts TCP connections on 127.0.0.1:$1.
port_accepts() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Sends one GET to 127.0.0.1:$1$2 and prints the raw response (status line,
# headers, body). Times out after 5 s.
http_get_raw() {
  local port="$1" path="$2"
  (
    exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$path" "$port" >&3
    timeout 5 cat <&3
  ) 2>/dev/null
}

# Starts the companion in serve mode with a fresh home on a free port and
# waits until /api/status answers 200. Sets COMPANION_PID and COMPANION_PORT.
# Retries on another port if the chosen one was taken in the meantime.
start_companion() {
  if [[ ! -x "$NARV_BIN" ]]; then
    echo "error: companion binary not found at $NARV_BIN (run 'make build' or set NARV_BIN)" >&2
    return 1
  fi
  local tmp="$BENCH_TMP" attempt home port i response
  for ((attempt = 1; attempt <= 5; attempt++)); do
    port="$(free_port)" || { echo "error: no free port" >&2; return 1; }
    home="$(mktemp -d "$tmp/home.XXXXXX")"
    COMPANION_LOG="$tmp/companion-$port.log"
    BROWSER=true "$NARV_BIN" -home "$home" -port "$port" >"$COMPANION_LOG" 2>&1 &
    COMPANION_PID=$!
    # shellcheck disable=SC2034  # read by the calling script
    COMPANION_PORT="$port"
    # Up to 10 s for the socket to accept connections.
    for ((i = 0; i < 1000; i++)); do
      kill -0 "$COMPANION_PID" 2>/dev/null || break
      port_accepts "$port" && break
      sleep 0.01
    done
    if kill -0 "$COMPANION_PID" 2>/dev/null; then
      response="$(http_get_raw "$port" /api/status || true)"
      if [[ "$response" == "HTTP/1.1 200"* && "$response" == *'"configured"'* ]]; then
        return 0
      fi
    fi
    echo "warning: companion did not come up on port $port (attempt $attempt); log:" >&2
    sed 's/^/  | /' "$COMPANION_LOG" >&2 || true
    stop_companion
  done
  echo "error: companion failed to start" >&2
  return 1
}

# Peak resident set size (VmHWM) of process $1 in KiB.
peak_rss_kib() {
  awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"
}

# CPU time (user + system) used so far by process $1, in clock ticks.
cpu_ticks() {
  local stat
  stat="$(<"/proc/$1/stat")"
  # Fields after "pid (comm) ": state is the 1st, utime the 12th, stime the 13th.
  awk '{ print $12 + $13 }' <<<"${stat##*) }"
}

# One judged figure as a line for bench/run-all.sh's table:
#   RATIO <name> <value> <op> <target>     (op one of >= <= > < ==)
emit_ratio() {
  echo "RATIO $1 $2 $3 $4"
}

print_machine() {
  local model load
  model="$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)"
  load="$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "machine: $(nproc) CPU(s), ${model:-unknown model}, Linux $(uname -r); load average $load"
}
