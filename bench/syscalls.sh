#!/usr/bin/env bash
# syscalls.sh: what the daemon asks of the kernel per request, at a fixed load.
#
# Starts an nginx origin serving a 1 KiB file with keep-alive on
# 127.0.0.1:$ORIGIN_PORT, then kestrivan with the benchmark's configuration
# (proxy rights for loopback clients, no cache, no filters: bench.sh's) and
# with the shipped one (etc/kestrivan.xml: the memory cache on, its listener
# moved off port 8080), both with their error, access, extended and
# performance logs on, as an operator runs them. Each is driven in turn
# through wrk2 at RATE requests/s (wrk at full speed when RATE is 0 or wrk2
# is missing) with proxy-form requests, with 50 and 200 connections; the
# daemon, the origin and the load run on CPUs of their own. Over a window of
# DURATION seconds in the middle of each run it counts, with perf stat on the
# daemon's threads (switched on and off through its control fifo), every
# system call (raw_syscalls:sys_enter), the calls of each kind named in
# CALLS, and the context switches; the CPU time (user and system, of every
# thread) comes from /proc, over a window of its own just before (counting
# costs CPU). Each is printed per request: the requests are the access-log
# records whose start falls in the window.
#
# Rows: "bench miss" (every request fetched from the origin), "shipped miss"
# (a new URL each time, so every answer is fetched and stored), "shipped
# hit" (one URL, answered from the memory cache).
#
#   bench/syscalls.sh
#   RATE=0 CONNS=50 bench/syscalls.sh     wrk at full speed, 50 connections
# Knobs: KESTRIVAN_BIN (build/kestrivan), KESTRIVAN_ARGS, PORT (13190),
# ORIGIN_PORT (18090), RATE (10000), CONNS ("50 200"), DURATION (6),
# THREADS (wrk threads, 2), ROWS ("bench-miss shipped-miss shipped-hit"),
# CLIENT_CPUS (0-1), ORIGIN_CPUS (2-3), SERVER_CPUS (4-7), CALLS (the kinds
# counted one by one; the rest are summed as "other"), KEEP=1 keeps the
# files. Needs perf (linux-perf), nginx, wrk; wrk2 comes from
# ../shared/bench/tools/build-wrk2.sh. Run as root (perf's tracepoints).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd); ROOT=$(dirname "$HERE")
BIN=${KESTRIVAN_BIN:-$ROOT/build/kestrivan}
PORT=${PORT:-13190}; ORIGIN_PORT=${ORIGIN_PORT:-18090}
RATE=${RATE:-10000}; CONNS=${CONNS:-50 200}; DURATION=${DURATION:-6}; THREADS=${THREADS:-2}
ROWS=${ROWS:-bench-miss shipped-miss shipped-hit}
CLIENT_CPUS=${CLIENT_CPUS:-0-1}; ORIGIN_CPUS=${ORIGIN_CPUS:-2-3}; SERVER_CPUS=${SERVER_CPUS:-4-7}
CALLS=${CALLS:-read write readv writev recvfrom sendto recvmsg sendmsg poll ppoll select \
pselect6 epoll_wait epoll_pwait epoll_ctl futex fcntl setsockopt getsockopt ioctl accept accept4 \
connect socket close shutdown openat lseek newfstatat fstat fsync fdatasync clock_gettime \
gettimeofday clock_nanosleep nanosleep sched_yield mmap munmap mprotect madvise brk getrusage \
rt_sigprocmask}
[ -x "$BIN" ] || { echo "no kestrivan binary at $BIN (set KESTRIVAN_BIN)" >&2; exit 1; }
for tool in perf nginx wrk; do
  command -v "$tool" >/dev/null || { echo "syscalls.sh needs $tool" >&2; exit 1; }
done
WRK2=${WRK2:-$(command -v wrk2 || true)}
if [ "$RATE" != 0 ] && [ -z "$WRK2" ]; then
  echo "no wrk2 (../shared/bench/tools/build-wrk2.sh installs it): wrk at full speed instead" >&2
  RATE=0
fi
. "$HERE/kestrivan_lib.sh"
# perf opens one counter per thread and kind; kinds this kernel cannot
# trace (fstat on x86_64, say) are left out.
ulimit -n "$(ulimit -Hn)"
KNOWN=$(perf list 'syscalls:sys_enter_*' 2>/dev/null |
  sed -n 's/^ *syscalls:sys_enter_\([a-z0-9_]*\) .*/\1/p')
CALLS=$(for call in $CALLS; do grep -qx "$call" <<<"$KNOWN" && echo "$call"; done | tr '\n' ' ')

WORK=$(mktemp -d /tmp/kestrivan-syscalls.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kestrivan_stop "$p"; done
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] && echo "files kept in $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

# ---- the origin ------------------------------------------------------------
mkdir -p "$WORK/www" "$WORK/nginx"
chmod 755 "$WORK" "$WORK/www"   # nginx's workers read the file as their own user
head -c 1024 /dev/urandom >"$WORK/www/1k"
cat >"$WORK/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    default_type application/octet-stream;
    client_body_temp_path $WORK/nginx; proxy_temp_path $WORK/nginx;
    fastcgi_temp_path $WORK/nginx; uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$ORIGIN_PORT backlog=4096 reuseport;
        root $WORK/www;
        expires 1h;
    }
}
CONF
if ss -Hltn "sport = :$ORIGIN_PORT" | grep -q .; then
  echo "port $ORIGIN_PORT is taken: set ORIGIN_PORT" >&2; exit 1
fi
setsid taskset -c "$ORIGIN_CPUS" nginx -p "$WORK/nginx/" -c "$WORK/nginx.conf" \
  -e "$WORK/nginx/error.log" >"$WORK/nginx/out.txt" 2>&1 </dev/null &
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$ORIGIN_PORT") 2>/dev/null && break
  sleep 0.1
done

# ---- the two configurations -----------------------------------------------
kestrivan_config "$WORK/bench.xml"
# The shipped document as it is, but for its listener (8080 is the tests').
sed "s|<port>8080</port>|<port>$((PORT + 1))</port>|" "$ROOT/etc/kestrivan.xml" >"$WORK/shipped.xml"

# wrk script: proxy-form requests for TARGET; with UNIQUE=1 each request
# asks for a URL of its own (a query of its own), so a cache stores every
# answer and serves none.
cat >"$WORK/load.lua" <<'LUA'
local target = os.getenv("TARGET")
local hostport = target:match("^http://([^/]+)/")
local unique = os.getenv("UNIQUE") == "1"
local counter = 0
-- Each thread's URLs begin with a prefix of their own (a global of its
-- state, set by setup).
prefix = ""
function setup(thread)
   counter = counter + 1
   thread:set("prefix", tostring(counter) .. "-")
end
function request()
   local url = target
   if unique then
      counter = counter + 1
      url = target .. "?" .. prefix .. counter
   end
   return wrk.format("GET", url, {["Host"] = hostport})
end
function done(summary, latency, requests)
   io.write(string.format("RESULT rps=%.1f p99_ms=%.3f requests=%d errors=%d non2xx=%d\n",
      summary.requests / (summary.duration / 1e6), latency:percentile(99) / 1000,
      summary.requests, summary.errors.connect + summary.errors.read + summary.errors.write
      + summary.errors.timeout, summary.errors.status))
end
LUA

# records_between LOG T0 T1: access-log records whose start lies in [T0, T1)
# (seconds), with their cache words: "count word=n ...".
records_between() {
  awk -v t0="$2" -v t1="$3" '$1 ~ /^[0-9]/ && $1 >= t0 && $1 < t1 {
      n++; split($4, code, "/"); words[code[1]]++ }
    END { printf "%d", n; for (w in words) printf " %s=%d", w, words[w]; print "" }' "$1"
}

# measure ROW CONNS: one run, and its figures.
measure() {
  local row=$1 conns=$2 config url unique=0 pid dir
  case $row in
    bench-miss) config=$WORK/bench.xml ;;
    shipped-miss) config=$WORK/shipped.xml; unique=1 ;;
    shipped-hit) config=$WORK/shipped.xml ;;
    *) echo "unknown row $row" >&2; exit 1 ;;
  esac
  url="http://127.0.0.1:$ORIGIN_PORT/1k"
  dir="$WORK/$row-c$conns"
  kestrivan_start "$dir" "$config" "$PORT"
  pid=$KPID; PIDS+=("$pid")
  taskset -a -cp "$SERVER_CPUS" "$pid" >/dev/null
  # The first answer fills the cache for the hit row.
  curl -s -o /dev/null -x "http://127.0.0.1:$PORT" "$url" || true

  local load=(wrk) duration=$((2 * DURATION + 5))
  [ "$RATE" != 0 ] && load=("$WRK2" -R"$RATE")
  TARGET=$url UNIQUE=$unique taskset -c "$CLIENT_CPUS" "${load[@]}" -t"$THREADS" -c"$conns" \
    -d"${duration}s" --timeout 5s -s "$WORK/load.lua" "http://127.0.0.1:$PORT" \
    >"$dir/wrk.txt" 2>&1 &
  local wrk_pid=$!
  # wrk2 calibrates for its first seconds; the window starts after them.
  sleep 3
  taskset -a -cp "$SERVER_CPUS" "$pid" >/dev/null   # threads started meanwhile
  # Counting is switched on and off through perf's control fifo, so that
  # its window is the one the records are counted in.
  mkfifo "$dir/ctl" "$dir/ack"
  # shellcheck disable=SC2046
  perf stat -x, -D -1 --control "fifo:$dir/ctl,$dir/ack" -p "$pid" \
    -e raw_syscalls:sys_enter,context-switches $(printf -- '-e syscalls:sys_enter_%s ' $CALLS) \
    -o "$dir/perf.csv" -- sleep $((DURATION + 120)) 2>"$dir/perf.err" &
  local perf_pid=$! ack c0 u0 u1 c1 t0 t1
  exec 8>"$dir/ctl" 9<"$dir/ack"
  # CPU time first, over a window of its own: counting each call costs
  # some of it.
  c0=$(cpu_ticks "$pid"); u0=$(date +%s.%N)
  sleep "$DURATION"
  c1=$(cpu_ticks "$pid"); u1=$(date +%s.%N)
  echo enable >&8; read -r -u 9 ack
  t0=$(date +%s.%N)
  sleep "$DURATION"
  echo disable >&8; read -r -u 9 ack
  t1=$(date +%s.%N)
  exec 8>&- 9<&-
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" || true
  [ -s "$dir/perf.csv" ] || { cat "$dir/perf.err" >&2; exit 1; }
  local threads; threads=$(ls "/proc/$pid/task" | wc -l)
  wait "$wrk_pid" || true
  kestrivan_stop "$pid"   # an orderly stop writes every record
  local records cpu_requests; records=$(records_between "$dir/access.log" "$t0" "$t1")
  cpu_requests=$(records_between "$dir/access.log" "$u0" "$u1"); cpu_requests=${cpu_requests%% *}
  local requests=${records%% *}
  if [ "${requests:-0}" -eq 0 ]; then
    echo "$row c$conns: no requests counted" >&2; cat "$dir/wrk.txt" >&2; exit 1
  fi
  awk -F, -v row="$row" -v conns="$conns" -v req="$requests" -v words="${records#* }" \
      -v cpu=$((c1 - c0)) -v cpu_req="$cpu_requests" -v hz="$(getconf CLK_TCK)" \
      -v t0="$t0" -v t1="$t1" \
      -v threads="$threads" -v wrk="$(sed -n 's/^RESULT //p' "$dir/wrk.txt")" '
    $3 ~ /sys_enter/ || $3 == "context-switches" { v = $1 + 0; name = $3
      sub(/^(raw_)?syscalls:sys_enter_?/, "", name)
      if (name == "") total = v; else if (name == "context-switches") cs = v; else kinds[name] = v }
    END {
      listed = 0; for (k in kinds) listed += kinds[k]
      printf "%s c%s: %d requests in %.1f s (%.0f/s; %s), %d threads; wrk: %s\n", row, conns, req,
        t1 - t0, req / (t1 - t0), words, threads, wrk
      printf "  per request: %.2f system calls, %.2f context switches, %.1f us CPU\n",
        total / req, cs / req, cpu / hz * 1e6 / (cpu_req > 0 ? cpu_req : 1)
      printf "  by kind:"
      n = 0
      for (k in kinds) if (kinds[k] / req >= 0.005) order[++n] = k
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
        if (kinds[order[j]] > kinds[order[i]]) { x = order[i]; order[i] = order[j]; order[j] = x }
      for (i = 1; i <= n; i++) printf " %s %.2f", order[i], kinds[order[i]] / req
      printf " other %.2f\n", (total - listed) / req
    }' "$dir/perf.csv"
}

echo "$BIN (tree $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')), load: \
$([ "$RATE" != 0 ] && echo "wrk2 at $RATE requests/s" || echo "wrk at full speed"), 1 KiB, \
daemon on CPUs $SERVER_CPUS, origin $ORIGIN_CPUS, load $CLIENT_CPUS, window ${DURATION} s"
for row in $ROWS; do for c in $CONNS; do measure "$row" "$c"; done; done
