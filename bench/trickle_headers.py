#!/usr/bin/python3
"""Clients that trickle their request headers to a proxy. Usage:

    trickle_headers.py PROXY_PORT URL CONNECTIONS RATE SECONDS

Opens CONNECTIONS connections to 127.0.0.1:PROXY_PORT, RATE a second, each
sending the start of a request for URL and then one more header byte every
two seconds, never the empty line that ends the header; after SECONDS from
the first connection it closes them all. Prints how many it opened, and how
many the proxy had closed by then."""
import os
import resource
import socket
import sys
import time


def main():
    port, url = int(sys.argv[1]), sys.argv[2]
    count, rate, seconds = int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    host = url.split("/")[2]
    start_line = ("GET %s HTTP/1.1\r\nHost: %s\r\nX-Slow: " % (url, host)).encode()
    clients, closed = [], 0
    began = time.monotonic()
    next_byte = began + 2
    while time.monotonic() - began < seconds:
        now = time.monotonic()
        due = min(count, int((now - began) * rate) + 1)
        while len(clients) < due:
            sock = socket.socket()
            sock.setblocking(False)
            try:
                sock.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            clients.append([sock, False])
        if now >= next_byte:
            next_byte = now + 2
            for entry in clients:
                sock, started = entry
                if sock is None:
                    continue
                try:
                    sock.send(b"x" if started else start_line)
                    entry[1] = True
                except BlockingIOError:
                    pass
                except OSError:
                    sock.close()
                    entry[0] = None
                    closed += 1
        else:
            # The first bytes of a new connection go at once.
            for entry in clients[-64:]:
                sock, started = entry
                if sock is not None and not started:
                    try:
                        sock.send(start_line)
                        entry[1] = True
                    except OSError:
                        pass
        time.sleep(0.01)
    print("opened %d, closed by the proxy %d, in %.1f s"
          % (len(clients), closed, time.monotonic() - began))
    for sock, _ in clients:
        if sock is not None:
            sock.close()


if __name__ == "__main__":
    main()
