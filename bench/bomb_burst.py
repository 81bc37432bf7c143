"""A burst of parallel compression bombs through the proxy, and what it costs
the proxy and another client meanwhile. Usage:

    bomb_burst.py PID PROXY_PORT BOMB_URL PAGE_URL [BOMBS]

BOMBS (100) clients ask for BOMB_URL at once, each on a connection of its
own; meanwhile another client asks for PAGE_URL again and again, one request
after the other. Prints the daemon's resident memory when idle, at its peak
during the burst (sampled every 10 ms) and at intervals after it, the
statuses the bomb clients got, and the other client's latencies."""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_rss import rss_kib  # noqa: E402


def fetch(port, url, timeout=120):
    """Status and body length of one GET through the proxy (the connection
    closes after it)."""
    host = url.split("/")[2]
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, host)).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    answer = b"".join(chunks)
    head, _, body = answer.partition(b"\r\n\r\n")
    try:
        status = int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        status = 0
    return status, len(body)


def main():
    pid, port, bomb_url, page_url = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    bombs = int(sys.argv[5]) if len(sys.argv) > 5 else 100
    # Warm: the daemon has served both kinds once.
    fetch(port, page_url)
    fetch(port, bomb_url)
    time.sleep(6)  # past a look of the daemon's trim job
    idle = rss_kib(pid)

    peak = [idle]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.01)

    latencies = []
    other_done = threading.Event()

    def other_client():
        while not other_done.is_set():
            started = time.monotonic()
            status, _ = fetch(port, page_url)
            latencies.append((time.monotonic() - started, status))

    statuses = {}
    lock = threading.Lock()

    def bomb_client():
        try:
            status, _ = fetch(port, bomb_url)
        except OSError as error:
            status = "error %s" % error.__class__.__name__
        with lock:
            statuses[status] = statuses.get(status, 0) + 1

    sampler = threading.Thread(target=sample)
    sampler.start()
    other = threading.Thread(target=other_client)
    other.start()
    time.sleep(0.2)
    started = time.monotonic()
    clients = [threading.Thread(target=bomb_client) for _ in range(bombs)]
    for client in clients:
        client.start()
    for client in clients:
        client.join()
    burst = time.monotonic() - started
    other_done.set()
    other.join()
    after = {}
    for wait in (1, 3, 12):
        time.sleep(wait - (time.monotonic() - started - burst))
        after[wait] = rss_kib(pid)
    sampling.set()
    sampler.join()

    during = sorted(latency for latency, _ in latencies)
    other_statuses = sorted(set(status for _, status in latencies))
    print("bombs: %d in parallel, answered in %.2f s, statuses %s" % (bombs, burst, statuses))
    print("resident memory: idle %d MiB, peak %d MiB (+%d MiB), after the burst: %s"
          % (idle // 1024, peak[0] // 1024, (peak[0] - idle) // 1024,
             ", ".join("%d s %d MiB" % (wait, kib // 1024) for wait, kib in sorted(after.items()))))
    if during:
        print("other client: %d requests, median %.3f s, max %.3f s, statuses %s"
              % (len(during), during[len(during) // 2], during[-1], other_statuses))


if __name__ == "__main__":
    main()
