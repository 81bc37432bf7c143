#!/usr/bin/env bash
# bench_bombs.sh: what a burst of compression bombs costs the proxy.
#
# Starts an nginx origin of its own on 127.0.0.1:$ORIGIN_PORT serving a
# brotli bomb (8 KiB that decode to 10 GiB of zeros, with the largest window
# a "br" body may ask for, 16 MiB) as a page in the coding "br", a gzip bomb
# (100 KiB that decode to 100 MiB of zeros, with hardly any decoder memory),
# an ordinary page of 2.8 MB of text in the coding "gzip", and a small page;
# and kestrivan on 127.0.0.1:$PORT with a keyword rule that reads every page
# (download buffer $DOWNLOAD_BUFFER, 1 MiB as shipped). Then, in each of
# $ROUNDS rounds, bomb_burst.py sends $BOMBS requests for the brotli bomb
# (BODY=gzbomb: the gzip bomb; BODY=page: the gzip page) at once while
# another client asks for the small page again and again, and prints the
# daemon's resident memory idle, at its peak and at intervals after each
# burst, and the other client's latencies.
#
#   bench/bench_bombs.sh
#   BOMBS=50 bench/bench_bombs.sh
#   DOWNLOAD_BUFFER=8M ROUNDS=3 bench/bench_bombs.sh
#   BODY=page DOWNLOAD_BUFFER=8M ROUNDS=3 bench/bench_bombs.sh
# Knobs: KESTRIVAN_BIN (default build/kestrivan), PORT (13186), ORIGIN_PORT
# (18186), BOMBS (100), ROUNDS (1), DOWNLOAD_BUFFER (the general section's
# maxdownloadbuffer, 1M), BODY (bomb, gzbomb or page), SERVER_CPUS (second
# half of the cores).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd); ROOT=$(dirname "$HERE")
BIN=${KESTRIVAN_BIN:-$ROOT/build/kestrivan}
PORT=${PORT:-13186}; ORIGIN_PORT=${ORIGIN_PORT:-18186}
BOMBS=${BOMBS:-100}; ROUNDS=${ROUNDS:-1}
DOWNLOAD_BUFFER=${DOWNLOAD_BUFFER:-1M}; BODY=${BODY:-bomb}
case "$BODY" in bomb|gzbomb|page) ;; *) echo "BODY is bomb, gzbomb or page" >&2; exit 1;; esac
N=$(nproc); SERVER_CPUS=${SERVER_CPUS:-$((N/2))-$((N-1))}
[ -x "$BIN" ] || { echo "no kestrivan binary at $BIN (set KESTRIVAN_BIN)" >&2; exit 1; }
for tool in nginx brotli gzip curl; do command -v $tool >/dev/null || { echo "bench_bombs.sh needs $tool" >&2; exit 1; }; done
. "$HERE/kestrivan_lib.sh"

WORK=$(mktemp -d /tmp/kestrivan-bombs.XXXXXX)
mkdir -p "$WORK/origin/www" "$WORK/origin/log" "$WORK/daemon"
# 10 GiB of zeros take brotli some seconds: made once, kept beside the work
# folders.
BOMB=/tmp/kestrivan-bench-bomb-10g.br
if [ ! -s "$BOMB" ]; then
  head -c 10G /dev/zero | brotli -c -q 5 --lgwin=24 >"$BOMB.part" && mv "$BOMB.part" "$BOMB"
fi
cp "$BOMB" "$WORK/origin/www/bomb.html"
head -c 100M /dev/zero | gzip -9 -c >"$WORK/origin/www/gzbomb.html"
printf '<html><body><p>a small page</p></body></html>\n' >"$WORK/origin/www/page.html"
# An ordinary page: 2.8 MB of paragraphs of words (the same every run),
# which gzip codes to about a third.
/usr/bin/python3 - "$WORK/origin/www/large.html" <<'PAGE'
import random, sys
rng = random.Random(72)
letters = "etaoinshrdlucmfwypvbgkjqxz"
words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 10))) for _ in range(20000)]
out = ["<html><head><title>a large page</title></head><body>\n"]
size = len(out[0])
while size < 2800000:
    paragraph = "<p>" + " ".join(rng.choice(words) for _ in range(80)) + "</p>\n"
    out.append(paragraph)
    size += len(paragraph)
out.append("</body></html>\n")
open(sys.argv[1], "w").write("".join(out))
PAGE
gzip -9 -c "$WORK/origin/www/large.html" >"$WORK/origin/www/large.gz.html"
chmod -R a+rX "$WORK"
cat >"$WORK/origin/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid nginx.pid;
error_log log/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    types { text/html html; }
    server {
        listen 127.0.0.1:$ORIGIN_PORT backlog=4096;
        root www;
        location = /bomb.html { add_header Content-Encoding br; }
        location = /large.gz.html { add_header Content-Encoding gzip; }
        location = /gzbomb.html { add_header Content-Encoding gzip; }
    }
}
CONF
PIDS=()
NGINX_PID=""
cleanup() {
  for p in "${PIDS[@]}"; do kestrivan_stop "$p"; done
  if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
if ss -Hltn "sport = :$ORIGIN_PORT" | grep -q .; then echo "port $ORIGIN_PORT already in use" >&2; exit 1; fi
setsid nginx -p "$WORK/origin/" -c "$WORK/origin/nginx.conf" \
  -e "$WORK/origin/log/error.log" >"$WORK/origin/log/out" 2>&1 </dev/null &
NGINX_PID=$!
KEYWORDS='<keywords-filtering><enabled>true</enabled><threshold>10</threshold><template></template>
  <rules><enabled>true</enabled><comment>bench</comment><groups></groups><profiles></profiles>
    <mime_type></mime_type><keyword>casino</keyword><score>10</score></rules></keywords-filtering>'
kestrivan_config "$WORK/daemon/kestrivan.xml" "$KEYWORDS"
sed -i "s|<maxdownloadbuffer>[^<]*</maxdownloadbuffer>|<maxdownloadbuffer>$DOWNLOAD_BUFFER</maxdownloadbuffer>|" \
  "$WORK/daemon/kestrivan.xml"
kestrivan_start "$WORK/daemon" "$WORK/daemon/kestrivan.xml" "$PORT"; PIDS+=("$KPID")
taskset -a -cp "$SERVER_CPUS" "$KPID" >/dev/null
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$ORIGIN_PORT/page.html" && break; sleep 0.1; done

case "$BODY" in bomb) TARGET=bomb.html;; gzbomb) TARGET=gzbomb.html;; page) TARGET=large.gz.html;; esac
echo "$BOMBS x $TARGET, download buffer $DOWNLOAD_BUFFER, $ROUNDS round(s)"
/usr/bin/python3 "$HERE/bomb_burst.py" "$KPID" "$PORT" "http://127.0.0.1:$ORIGIN_PORT/$TARGET" \
  "http://127.0.0.1:$ORIGIN_PORT/page.html" "$BOMBS" "$ROUNDS"
echo "passed unexamined lines in the error log: $(grep -c 'passed unexamined' "$WORK/daemon/error.log" || true)"
