"""Bursts of parallel requests for a coded body through the proxy, and what
they cost the proxy and another client meanwhile. Usage:

    bomb_burst.py PID PROXY_PORT BURST_URL PAGE_URL [CLIENTS [ROUNDS]]

In each of ROUNDS (1) rounds, CLIENTS (100) clients ask for BURST_URL at
once, each on a connection of its own; meanwhile another client asks for
PAGE_URL again and again, one request after the other. Prints the daemon's
resident memory when idle (once, before the first round), at its peak
during each burst (sampled every 10 ms) and at intervals after it, the
statuses the burst's clients got, and the other client's latencies."""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_rss import rss_kib  # noqa: E402

# Seconds after a burst at which the resident memory is read.
AFTER = (1, 3, 6, 15)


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


def mib(kib):
    return kib // 1024


def burst(pid, port, burst_url, page_url, clients, idle):
    """One round; returns its peak and the readings after it (KiB)."""
    peak = [rss_kib(pid)]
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

    def burst_client():
        try:
            status, _ = fetch(port, burst_url)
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
    threads = [threading.Thread(target=burst_client) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    ended = time.monotonic()
    other_done.set()
    other.join()
    after = {}
    for wait in AFTER:
        time.sleep(max(0.0, wait - (time.monotonic() - ended)))
        after[wait] = rss_kib(pid)
    sampling.set()
    sampler.join()

    during = sorted(latency for latency, _ in latencies)
    other_statuses = sorted(set(status for _, status in latencies))
    print("  %d clients in parallel, answered in %.2f s, statuses %s"
          % (clients, ended - started, statuses))
    print("  resident memory: peak %d MiB (+%d MiB over idle), after the burst: %s"
          % (mib(peak[0]), mib(peak[0] - idle),
             ", ".join("%d s %d MiB" % (wait, mib(kib)) for wait, kib in sorted(after.items()))))
    if during:
        print("  other client: %d requests, median %.3f s, max %.3f s, statuses %s"
              % (len(during), during[len(during) // 2], during[-1], other_statuses))
    sys.stdout.flush()
    return peak[0], after


def main():
    pid, port, burst_url, page_url = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    clients = int(sys.argv[5]) if len(sys.argv) > 5 else 100
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    # Warm: the daemon has served both kinds once.
    fetch(port, page_url)
    fetch(port, burst_url)
    time.sleep(6)  # past a look of the daemon's trim job
    idle = rss_kib(pid)
    print("resident memory idle: %d MiB" % mib(idle))
    peaks = []
    last_after = {}
    for round_number in range(1, rounds + 1):
        print("round %d" % round_number)
        peak, last_after = burst(pid, port, burst_url, page_url, clients, idle)
        peaks.append(peak)
    final = last_after[AFTER[-1]]
    print("summary: idle %d MiB, highest peak %d MiB (+%d MiB), %d s after the last burst "
          "%d MiB (+%d MiB)" % (mib(idle), mib(max(peaks)), mib(max(peaks) - idle), AFTER[-1],
                                mib(final), mib(final - idle)))


if __name__ == "__main__":
    main()
