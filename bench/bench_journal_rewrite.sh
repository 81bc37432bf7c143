#!/usr/bin/env bash
# bench_journal_rewrite.sh: how long hits stall while a store's journal is
# rewritten. A store whose journal lists COUNT finished objects (one of them
# with its file, the hot object) is opened by kestrivan; clients then ask for
# the hot object without pause on kept connections. Every hit appends a
# journal line, so the line threshold is passed at once and the journal is
# rewritten as soon as the rewrite gap after the start-up rewrite has passed.
# The clients run for RUN seconds and report, per run, the hits counted, the
# longest time any hit took, the 99.9th percentile and the longest hit that
# overlapped a rewrite (from journal.new showing up until the journal's
# inode changed), with the rewrites seen that way. The daemon logs
# only errors, warnings and network lines, so that the log of every hit does
# not weigh on the figures.
#
#   bench/bench_journal_rewrite.sh
# Knobs: KESTRIVAN_BIN (default build/kestrivan), PORT (13184), COUNT
# (100000), RUNS (3), CLIENTS (4), RUN (45 s of hits, from just after the
# start-up rewrite).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd); ROOT=$(dirname "$HERE")
BIN=${KESTRIVAN_BIN:-$ROOT/build/kestrivan}
PORT=${PORT:-13184}; COUNT=${COUNT:-100000}; RUNS=${RUNS:-3}; CLIENTS=${CLIENTS:-4}; RUN=${RUN:-45}
[ -x "$BIN" ] || { echo "no kestrivan binary at $BIN (set KESTRIVAN_BIN)" >&2; exit 1; }

. "$HERE/kestrivan_lib.sh"
WORK=$(mktemp -d /tmp/kestrivan-bench-rewrite.XXXXXX)
PID=""
# The daemon with a quiet log: LOG_NETWORK (its "listening on" line),
# LOG_WARNING and LOG_ERROR.
cat >"$WORK/kestrivan" <<SH
#!/bin/sh
exec "$BIN" -d 0x3000002 "\$@"
SH
chmod +x "$WORK/kestrivan"; BIN=$WORK/kestrivan
trap '[ -z "$PID" ] || kestrivan_stop "$PID"' EXIT
HOT=http://127.0.0.1:18080/bench/object/0

printf '%-4s %-10s %-10s %-10s %-18s %-8s\n' run hits max_ms p999_ms max_in_rewrite_ms rewrites
for run in $(seq "$RUNS"); do
  dir=$WORK/$run
  mkdir -p "$dir"
  /usr/bin/python3 "$HERE/store_fill.py" "$dir/store" count "$COUNT"
  /usr/bin/python3 -c "import sys; sys.path.insert(0, '$HERE'); import store_fill as s; \
s.write_file('$dir/store', '$HOT', s.image(b'x' * 1000))"
  kestrivan_config "$dir/kestrivan.xml" "  <cache><enabled>true</enabled>
    <memory_size>64M</memory_size><memory_free_extra>4M</memory_free_extra>
    <max_size>8M</max_size><prefetch_window>60</prefetch_window>
    <journal_threshold>1000</journal_threshold>
    <store><enabled>true</enabled><comment>bench</comment><profiles></profiles>
      <directory>$dir/store</directory><size_limit>100G</size_limit><free_extra>0</free_extra>
      <md5>false</md5></store>
    <refresh><enabled>true</enabled><comment>all</comment><profiles></profiles>
      <cacheable>true</cacheable><min_age>0</min_age><max_age>86400</max_age>
      <max_age_no_expiry>3600</max_age_no_expiry><lm_factor>10</lm_factor></refresh></cache>"
  KSTART_TRIES=1200 kestrivan_start "$dir" "$dir/kestrivan.xml" "$PORT"; PID=$KPID
  result=$(/usr/bin/python3 - "$PORT" "$HOT" "$CLIENTS" "$RUN" "$dir/store" <<'PY'
import os, socket, sys, threading, time
port, url, clients, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
store = sys.argv[5]
request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n\r\n" % url).encode()
end = time.monotonic() + seconds
times = []
windows = []  # (begin, end) of each rewrite seen
def watch():
    journal, fresh = os.path.join(store, "journal"), os.path.join(store, "journal.new")
    inode = os.stat(journal).st_ino
    began = None
    while time.monotonic() < end:
        now = time.monotonic()
        if began is None and os.path.exists(fresh):
            began = now
        try:
            current = os.stat(journal).st_ino
        except FileNotFoundError:
            continue
        if current != inode:
            windows.append((began if began is not None else now, now))
            inode, began = current, None
        time.sleep(0.001)
def client():
    mine = []
    sock = socket.create_connection(("127.0.0.1", port))
    pending = b""
    while time.monotonic() < end:
        began = time.monotonic()
        sock.sendall(request)
        while b"\r\n\r\n" not in pending:
            pending += sock.recv(65536)
        head, _, pending = pending.partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
        while len(pending) < length:
            pending += sock.recv(65536)
        pending = pending[length:]
        mine.append((began, time.monotonic() - began))
    times.extend(mine)
threads = [threading.Thread(target=client) for _ in range(clients)] + [threading.Thread(target=watch)]
for t in threads: t.start()
for t in threads: t.join()
took = sorted(t for _, t in times)
# A hit that began up to its own length before the window still waited in it.
during = [t for b, t in times for w0, w1 in windows if b <= w1 and b + t >= w0]
print("%d %.1f %.1f %.1f %d" % (len(took), took[-1] * 1000, took[int(len(took) * 0.999)] * 1000,
                             max(during, default=0) * 1000, len(windows)))
PY
)
  read -r hits max p999 during rewrites <<<"$result"
  printf '%-4s %-10s %-10s %-10s %-18s %-8s\n' "$run" "$hits" "$max" "$p999" "$during" "$rewrites"
  kestrivan_stop "$PID"; PID=""
  rm -rf "$dir/store"
done
echo "kestrivan files: $WORK"
