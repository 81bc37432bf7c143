#!/usr/bin/env bash
# bench_slow_headers.sh: resident memory of the proxy while many clients
# send large request headers slowly. Starts kestrivan on 127.0.0.1:$PORT
# (with enough workers for every connection), then for each shape runs
# slow_headers.py: $CONNECTIONS clients each send a header block of $SIZE
# bytes in six pieces a second apart (one Cookie line, or lines of 4,000
# bytes), and the daemon's resident memory is read while every header is
# open, after the answers and after its trim job ran. The requests are for
# the proxy's own page, so no origin is involved.
#
#   bench/bench_slow_headers.sh
#   SIZE=15000 KESTRIVAN_BIN=/path/to/older/kestrivan bench/bench_slow_headers.sh
# Knobs: KESTRIVAN_BIN (default build/kestrivan), PORT (13187), CONNECTIONS
# (1000), SIZE (61440), SHAPES ("one many").
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd); ROOT=$(dirname "$HERE")
BIN=${KESTRIVAN_BIN:-$ROOT/build/kestrivan}
PORT=${PORT:-13187}; CONNECTIONS=${CONNECTIONS:-1000}; SIZE=${SIZE:-61440}
SHAPES=${SHAPES:-one many}
[ -x "$BIN" ] || { echo "no kestrivan binary at $BIN (set KESTRIVAN_BIN)" >&2; exit 1; }
. "$HERE/kestrivan_lib.sh"

WORK=$(mktemp -d /tmp/kestrivan-slow-headers.XXXXXX)
PID=""
cleanup() { [ -z "$PID" ] || kestrivan_stop "$PID"; rm -rf "$WORK"; }
trap cleanup EXIT
# Every slow client holds a worker while its header comes in.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
kestrivan_config "$WORK/kestrivan.xml"
for shape in $SHAPES; do
  KESTRIVAN_ARGS="-t $((CONNECTIONS * 2 + 100))" kestrivan_start "$WORK" "$WORK/kestrivan.xml" "$PORT"
  PID=$KPID
  /usr/bin/python3 "$HERE/slow_headers.py" "$PID" "$PORT" "http://kestrivan/" "$CONNECTIONS" \
    "$SIZE" "$shape"
  kestrivan_stop "$PID"; PID=""
  rm -f "$WORK/kestrivan.pid"
done
echo "header refusals in the error log: $(grep -c 'header longer than' "$WORK/error.log" || true)"
