"""Many clients sending large request headers slowly, and what they cost
the proxy in resident memory. Usage:

    slow_headers.py PID PROXY_PORT URL CONNECTIONS SIZE SHAPE [ROUNDS]

CONNECTIONS clients each open a connection and send a request for URL whose
header block grows to SIZE bytes, in ROUNDS (6) equal pieces a second apart,
every client one piece per round, without the empty line that ends it. SHAPE
"one" puts the bytes into one Cookie line, "many" into lines of 4,000 bytes.
Then the daemon's resident memory is read (every header still open: the
peak), the headers are ended and the answers read, and the memory is read
again right after the burst and once the daemon's trim job has run.
Prints one line of figures, in KiB."""
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_rss import rss_kib  # noqa: E402


def header_block(url, size, shape):
    host = url.split("/")[2]
    head = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (url, host)).encode()
    left = size - len(head)
    lines = []
    if shape == "one":
        lines.append(b"Cookie: c=" + b"v" * (left - len(b"Cookie: c=\r\n")) + b"\r\n")
    else:
        number = 0
        while left > 0:
            line = b"X-Filler-%d: " % number
            length = min(4000, left)
            line += b"f" * max(length - len(line) - 2, 1) + b"\r\n"
            lines.append(line)
            left -= len(line)
            number += 1
    return head + b"".join(lines)


def answer_status(s):
    s.settimeout(60)
    chunks = b""
    while b"\r\n" not in chunks:
        data = s.recv(65536)
        if not data:
            break
        chunks += data
    try:
        return int(chunks.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def main():
    pid, port, url = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    count, size, shape = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
    rounds = int(sys.argv[7]) if len(sys.argv) > 7 else 6
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))

    # Warm: one whole request of the same size, then past a look of the
    # daemon's trim job.
    block = header_block(url, size, shape)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        try:
            s.sendall(block + b"\r\n")
            warm_status = answer_status(s)
        except OSError:
            warm_status = 0
    time.sleep(6)
    idle = rss_kib(pid)

    clients = []
    for _ in range(count):
        clients.append(socket.create_connection(("127.0.0.1", port), timeout=30))
    # A client the proxy refused (its header too long) stops sending; its
    # answer is read at the end all the same.
    refused = set()
    piece = (len(block) + rounds - 1) // rounds
    for start in range(0, len(block), piece):
        for s in clients:
            if s not in refused:
                try:
                    s.sendall(block[start:start + piece])
                except OSError:
                    refused.add(s)
        time.sleep(1)
    time.sleep(2)
    open_headers = rss_kib(pid)

    statuses = {}
    for s in clients:
        try:
            if s not in refused:
                s.sendall(b"\r\n")
            status = answer_status(s)
        except OSError:
            status = 0
        statuses[status] = statuses.get(status, 0) + 1
        s.close()
    time.sleep(0.5)
    after = rss_kib(pid)
    time.sleep(12)  # quiet looks of the trim job (every 5 s)
    trimmed = rss_kib(pid)
    print("%d connections x %d bytes (%s): warm-up status %d, answers %s; RSS KiB idle %d, "
          "headers open %d (%.1f KiB per connection), after %d, after trim %d"
          % (count, size, shape, warm_status,
             ",".join("%d x %d" % (n, st) for st, n in sorted(statuses.items())),
             idle, open_headers, (open_headers - idle) / max(count, 1), after, trimmed))


if __name__ == "__main__":
    main()
