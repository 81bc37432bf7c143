#!/usr/bin/env bash
# bench_trickled_headers.sh: how long an ordinary request waits while many
# clients trickle their request headers. Starts kestrivan on
# 127.0.0.1:$PORT with a worker for every connection and a small origin
# (1 KiB answers), then, while trickle_headers.py opens $CONNECTIONS
# connections $RATE a second, each sending a header byte every two seconds,
# hit_prober asks for the origin's page through the proxy every 0.25 s and
# reports the latencies (ms): the largest is the figure.
#
#   bench/bench_trickled_headers.sh
#   CONNECTIONS=2000 KESTRIVAN_BIN=/path/to/older/kestrivan bench/bench_trickled_headers.sh
# Knobs: KESTRIVAN_BIN (default build/kestrivan), PORT (13188), CONNECTIONS
# (10000), RATE (900), SECONDS_RUN (40), KEEP (keeps the work folder).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd); ROOT=$(dirname "$HERE")
BIN=${KESTRIVAN_BIN:-$ROOT/build/kestrivan}
PROBER=${PROBER:-$ROOT/build/tests/tools/hit_prober}
PORT=${PORT:-13188}; CONNECTIONS=${CONNECTIONS:-10000}; RATE=${RATE:-900}; SECONDS=${SECONDS_RUN:-40}
[ -x "$BIN" ] || { echo "no kestrivan binary at $BIN (set KESTRIVAN_BIN)" >&2; exit 1; }
[ -x "$PROBER" ] || { echo "no hit_prober at $PROBER (cmake --build build --target hit_prober)" >&2; exit 1; }
. "$HERE/kestrivan_lib.sh"

WORK=$(mktemp -d /tmp/kestrivan-trickled.XXXXXX)
PID=""; ORIGIN=""
cleanup() {
  [ -z "$PID" ] || kestrivan_stop "$PID"
  [ -z "$ORIGIN" ] || kill "$ORIGIN" 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
mkdir -p "$WORK/www"; head -c 1024 /dev/zero | tr '\0' 'k' >"$WORK/www/page.txt"
ORIGIN_PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 -m http.server -b 127.0.0.1 -d "$WORK/www" "$ORIGIN_PORT" >"$WORK/origin.txt" 2>&1 &
ORIGIN=$!
for _ in $(seq 100); do
  /usr/bin/python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
    "$ORIGIN_PORT" 2>/dev/null && break
  sleep 0.1
done
kestrivan_config "$WORK/kestrivan.xml"
KESTRIVAN_ARGS="-t $((CONNECTIONS + 200))" kestrivan_start "$WORK" "$WORK/kestrivan.xml" "$PORT"
PID=$KPID
URL="http://127.0.0.1:$ORIGIN_PORT/page.txt"
/usr/bin/python3 "$HERE/trickle_headers.py" "$PORT" "$URL" "$CONNECTIONS" "$RATE" "$SECONDS" &
TRICKLE=$!
"$PROBER" -p "$PORT" -u "$URL" -R 4 -c 4 -d "$((SECONDS - 2))"
wait "$TRICKLE"
