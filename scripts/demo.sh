#!/usr/bin/env bash
# Local demo: the test coordination server (with a generated checkpoint it
# also relays) and the companion, side by side on free loopback ports.
# Interactive; Ctrl+C stops both. Run through `make demo`, which builds first.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$ROOT/build/narv-companion"
SERVER="$ROOT/tests/integration/coordination-server.mjs"
HOME_DIR="$ROOT/build/demo-home"

command -v node >/dev/null || { echo "demo: node is needed (Node.js 20 or later)" >&2; exit 1; }
[[ -x "$BIN" ]] || { echo "demo: $BIN is missing; run make build" >&2; exit 1; }

# A port in 20000-40000 that nothing listens on right now.
free_port() {
  node -e '
    const net = require("node:net");
    (function pick() {
      const port = 20000 + Math.floor(Math.random() * 20000);
      const srv = net.createServer();
      srv.once("error", pick);
      srv.listen(port, "127.0.0.1", () => srv.close(() => console.log(port)));
    })();'
}

# Waits until something accepts connections on 127.0.0.1:$1 (or $2 exits).
wait_for_port() {
  local port=$1 pid=$2
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

SERVER_PORT=$(free_port)
COMPANION_PORT=$(free_port)
while [[ "$COMPANION_PORT" == "$SERVER_PORT" ]]; do COMPANION_PORT=$(free_port); done

LOG_DIR="$(mktemp -d "${TMPDIR:-/tmp}/narv-demo-logs.XXXXXX")"
SERVER_PID=""
COMPANION_PID=""

cleanup() {
  trap - INT TERM EXIT
  echo
  echo "Stopping the demo..."
  [[ -n "$COMPANION_PID" ]] && kill "$COMPANION_PID" 2>/dev/null || true
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "Logs kept in $LOG_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

node "$SERVER" --demo --port "$SERVER_PORT" >"$LOG_DIR/server.out" 2>"$LOG_DIR/server.log" &
SERVER_PID=$!
for _ in $(seq 200); do
  grep -q '^coordination server listening on ' "$LOG_DIR/server.out" 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || { cat "$LOG_DIR/server.log" >&2; echo "demo: the coordination server did not start" >&2; exit 1; }
  sleep 0.05
done
SERVER_URL="http://127.0.0.1:$SERVER_PORT"

mkdir -p "$HOME_DIR"
"$BIN" -home "$HOME_DIR" -port "$COMPANION_PORT" >"$LOG_DIR/companion.log" 2>&1 &
COMPANION_PID=$!
if ! wait_for_port "$COMPANION_PORT" "$COMPANION_PID"; then
  cat "$LOG_DIR/companion.log" >&2
  echo "demo: the companion did not start" >&2
  exit 1
fi

cat <<INFO

  NARV Companion demo
  -------------------
  Coordination server and relay:  $SERVER_URL
  (a generated checkpoint of about 5 MiB; its manifest at $SERVER_URL/api/v1/manifests/current)

  Open the companion's page:      http://127.0.0.1:$COMPANION_PORT/

  In the page, enter $SERVER_URL as the NARV site,
  any e-mail, a password of at least 10 characters,
  and tick 建立新帳戶 (create account).

  Companion home:  $HOME_DIR
  Logs:            $LOG_DIR/server.log, $LOG_DIR/companion.log
  What the server received:  $SERVER_URL/__test/requests  and  $SERVER_URL/__test/state

  Press Ctrl+C to stop both.

INFO

# Returns when either process ends (or on Ctrl+C); the EXIT trap stops the other.
wait -n "$SERVER_PID" "$COMPANION_PID" || true
echo "demo: a process ended; see the logs in $LOG_DIR" >&2
