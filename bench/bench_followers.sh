#!/usr/bin/env bash
# bench_followers.sh: a thousand clients following one download.
#
# For each scenario, a kestrivan of its own (I/O time-out $TIMEOUT s, the
# download buffer as shipped, a memory cache whose largest object is
# $MAX_OBJECT) and an origin of its own (tests/tools/paced_origin.py) that
# sends a chunked body of $SIZE bytes at $RATE bytes/s. A first client asks
# for it; once it has its first bytes, the followers ask for it too and
# follow the copy it fills; once every one of them has its first bytes the
# origin sends the rest (past $HOLD) at its pace, and the copy is let go at
# $MAX_OBJECT. Meanwhile tests/tools/hit_prober asks for another URL, a
# 1 KiB memory hit, $PROBE_RATE times a second. Scenarios:
#   d  the prober alone, for as long as the origin's pace (its baseline)
#   a  the first client + $FOLLOWERS followers reading at full speed
#   b  the first client + $SLOW followers at $SLOW_RATE bytes/s + the rest
#      of $FOLLOWERS at full speed (the slow ones read at full speed once
#      the others are done, so the run does not wait out their pace)
#   c  the first client + $COMPARE followers at full speed
# Each prints a row: clients whole / cut, bodies with the origin's digest,
# the origin's last byte after it was let go on against its pace (and the
# ratio), the full-speed followers' median and largest completion against
# the same pace, the first client's, the hits' p50/p99 (and p99 against
# scenario d's of the same round; and the p99 without the time a request
# waited for one of the prober's connections; and the p99 of the hits due
# while the followers follow, from the origin's release, when each has its
# first bytes, to its last byte: the whole run's includes a thousand
# clients connecting at once), the daemon's CPU time and
# peak RSS, and the share of its time the load generator's busiest thread
# was busy (near 1: the generator itself may have held the clients back).
# Times are seconds after the origin was let go on. The files of each
# scenario are kept in a folder named at the end. The clients come from
# 127.1.0.1 on, one address each, so each record and log line names one.
#
#   bench/bench_followers.sh
#   ROUNDS=3 SCENARIOS="d a" bench/bench_followers.sh
#   FOLLOWERS=300 SIZE=16777216 PERF=1 bench/bench_followers.sh
# Knobs: KESTRIVAN_BIN (default build/kestrivan), TOOLS (build/tests/tools,
# built when missing), PORT (13191), SCENARIOS ("d a b c"), ROUNDS (1),
# FOLLOWERS (1000), SLOW (100), SLOW_RATE (100000), COMPARE (100), SIZE
# (33554432), RATE (2500000), HOLD (1048576), MAX_OBJECT (8M), TIMEOUT
# (30), PROBE_RATE (100), PROBE_CONNECTIONS (64), THREADS (the generator's,
# 4), PERF=1 (perf record -e cpu-clock -g of the daemon while the followers run; the
# heaviest symbols printed, perf.data kept for the call graphs).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd); ROOT=$(dirname "$HERE")
BIN=${KESTRIVAN_BIN:-$ROOT/build/kestrivan}
TOOLS=${TOOLS:-$ROOT/build/tests/tools}
PORT=${PORT:-13191}; SCENARIOS=${SCENARIOS:-d a b c}; ROUNDS=${ROUNDS:-1}
FOLLOWERS=${FOLLOWERS:-1000}; SLOW=${SLOW:-100}; SLOW_RATE=${SLOW_RATE:-100000}
COMPARE=${COMPARE:-100}; SIZE=${SIZE:-33554432}; RATE=${RATE:-2500000}
HOLD=${HOLD:-1048576}; MAX_OBJECT=${MAX_OBJECT:-8M}; TIMEOUT=${TIMEOUT:-30}
PROBE_RATE=${PROBE_RATE:-100}; PROBE_CONNECTIONS=${PROBE_CONNECTIONS:-64}
THREADS=${THREADS:-4}; PERF=${PERF:-0}
[ -x "$BIN" ] || { echo "no kestrivan binary at $BIN (set KESTRIVAN_BIN)" >&2; exit 1; }
if [ ! -x "$TOOLS/follow_load" ] || [ ! -x "$TOOLS/hit_prober" ]; then
  cmake --build "$ROOT/build" --target follow_load hit_prober >/dev/null
fi
for tool in curl python3; do command -v $tool >/dev/null || { echo "bench_followers.sh needs $tool" >&2; exit 1; }; done
[ "$PERF" != 1 ] || command -v perf >/dev/null || { echo "PERF=1 needs perf (linux-perf)" >&2; exit 1; }
. "$HERE/kestrivan_lib.sh"
# One worker thread for each client connection: the shared start's 1,000
# would turn the thousandth follower away.
export KESTRIVAN_ARGS="-t 4000 ${KESTRIVAN_ARGS:-}"

WORK=$(mktemp -d /tmp/kestrivan-bench-followers.XXXXXX)
KPID=""; ORIGIN=""; BACKGROUND=()
cleanup() {
  for p in "${BACKGROUND[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "$ORIGIN" ] || kill "$ORIGIN" 2>/dev/null || true
  [ -z "$KPID" ] || kestrivan_stop "$KPID"
}
trap cleanup EXIT

# wait_for_file FILE PATTERN: until FILE holds PATTERN (at most 60 s).
wait_for_file() {
  for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return; sleep 0.1; done
  echo "nothing like $2 in $1" >&2; return 1
}

# scenario WORK NAME: one run, its files in WORK.
scenario() {
  local work=$1 name=$2 groups=() extra=()
  case "$name" in
    a) groups=(1 "$FOLLOWERS") ;;
    b) groups=(1 "$SLOW:rate=$SLOW_RATE" "$((FOLLOWERS - SLOW))"); extra=(-a) ;;
    c) groups=(1 "$COMPARE") ;;
    d) ;;
    *) echo "no scenario $name" >&2; return 1 ;;
  esac
  mkdir -p "$work"
  kestrivan_config "$work/kestrivan.xml" "  <cache><enabled>true</enabled>
    <memory_size>64M</memory_size><memory_free_extra>4M</memory_free_extra>
    <max_size>$MAX_OBJECT</max_size><prefetch_window>60</prefetch_window>
    <refresh><enabled>true</enabled><comment>all</comment><profiles></profiles>
      <cacheable>true</cacheable><min_age>0</min_age><max_age>86400</max_age>
      <max_age_no_expiry>3600</max_age_no_expiry><lm_factor>10</lm_factor></refresh></cache>"
  sed -i "s|<timeout>30</timeout>|<timeout>$TIMEOUT</timeout>|" "$work/kestrivan.xml"
  kestrivan_start "$work" "$work/kestrivan.xml" "$PORT"
  /usr/bin/python3 "$ROOT/tests/tools/paced_origin.py" --rate "$RATE" --hold "$HOLD" \
    >"$work/origin.jsonl" 2>"$work/origin.err" &
  ORIGIN=$!
  wait_for_file "$work/origin.jsonl" '"listening"'
  local origin_port big small
  origin_port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$work/origin.jsonl" | head -1)
  big="http://127.0.0.1:$origin_port/chunked/$SIZE/followed"
  small="http://127.0.0.1:$origin_port/at-once/1024/probed"
  # The prober's URL becomes a memory hit.
  curl -s -o /dev/null -x "http://127.0.0.1:$PORT" "$small"
  curl -s -o /dev/null -D "$work/probe-head.txt" -x "http://127.0.0.1:$PORT" "$small"
  grep -qi '^X-Cache: HIT' "$work/probe-head.txt" || { echo "the probed URL is no hit" >&2; return 1; }

  local cpu_before cpu_after perf_pid="" pace
  pace=$(awk -v s="$SIZE" -v h="$HOLD" -v r="$RATE" 'BEGIN { printf "%.1f", (s - h) / r }')
  "$TOOLS/hit_prober" -p "$PORT" -u "$small" -R "$PROBE_RATE" -c "$PROBE_CONNECTIONS" \
    -o "$work/probe-samples.txt" >"$work/probe.json" &
  local prober=$!; BACKGROUND=("$prober")
  cpu_before=$(cpu_ticks "$KPID")
  if [ "$name" = d ]; then
    kill -USR1 "$ORIGIN"
    sleep "$pace"
  else
    /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from paced_origin import body
open(sys.argv[2], "wb").write(body("followed", int(sys.argv[3])))' \
      "$ROOT/tests/tools" "$work/expected-body" "$SIZE"
    "$TOOLS/follow_load" -p "$PORT" -u "$big" -s 127.1.0.1 -f -r "$work/ready" -t "$THREADS" \
      -e "$work/expected-body" \
      -d $((TIMEOUT * 20 + 600)) "${extra[@]}" "${groups[@]}" >"$work/followers.json" &
    local load=$!; BACKGROUND+=("$load")
    for _ in $(seq 1200); do [ -e "$work/ready" ] || ! kill -0 "$load" 2>/dev/null && break; sleep 0.05; done
    if [ "$PERF" = 1 ]; then
      perf record -e cpu-clock -g -p "$KPID" -o "$work/perf.data" >/dev/null 2>&1 &
      perf_pid=$!
    fi
    kill -USR1 "$ORIGIN"
    wait "$load"
    if [ -n "$perf_pid" ]; then
      kill -INT "$perf_pid"; wait "$perf_pid" || true
      # Flat, the heaviest symbols first; the call graphs stay in perf.data.
      perf report -i "$work/perf.data" --stdio --no-children -g none --percent-limit 1 2>/dev/null |
        grep -v '^#' | grep -v '^$' | head -25 >"$work/perf.txt" || true
    fi
  fi
  kill -TERM "$prober"; wait "$prober" || true
  BACKGROUND=()
  cpu_after=$(cpu_ticks "$KPID")
  echo "$(awk -v a="$cpu_before" -v b="$cpu_after" -v t="$(getconf CLK_TCK)" \
          'BEGIN { printf "%.2f", (b - a) / t }') $(awk '/^VmHWM/ { print $2 }' "/proc/$KPID/status")" \
    >"$work/daemon.txt"
  kill -TERM "$ORIGIN"; wait "$ORIGIN" || true; ORIGIN=""
  kestrivan_stop "$KPID"; KPID=""
}

echo "kestrivan $BIN; body $SIZE bytes at $RATE bytes/s after the first $HOLD;" \
     "largest object $MAX_OBJECT; I/O time-out $TIMEOUT s; load: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$HERE/followers_summary.py" header
for round in $(seq "$ROUNDS"); do
  baseline=""
  for name in $SCENARIOS; do
    work="$WORK/round-$round-$name"
    scenario "$work" "$name"
    /usr/bin/python3 "$HERE/followers_summary.py" row "$work" "$name (round $round)" followed \
      "$SIZE" $baseline
    if [ "$name" = d ]; then
      baseline=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["p99_ms"])' \
                 "$work/probe.json")
    fi
    [ ! -s "$work/perf.txt" ] || sed 's/^/    /' "$work/perf.txt"
  done
done
echo "files: $WORK"
