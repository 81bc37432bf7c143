#!/usr/bin/python3
"""An HTTP origin that sends large bodies at a steady pace, in a process of
its own, so that no test or load generator beside it can slow it down: it
has one connection to serve (the proxy's) and wakes some 40 times a second.

    paced_origin.py [--rate BYTES_PER_SECOND] [--hold BYTES] [--port PORT]
                    [--send-buffer BYTES]

Paths (GET; a connection carries any number of requests):
    /chunked/SIZE/NAME   SIZE bytes, chunked, cacheable
    /length/SIZE/NAME    the same with a Content-Length
    /at-once/SIZE/NAME   SIZE bytes with a Content-Length, sent at once
The bodies are body(NAME, SIZE): the same bytes every time, in every
process. The first GET of a paced path sends its first --hold bytes at once
and then waits for SIGUSR1 (without --hold it does not wait); from then on
it sends the rest in 64 KiB pieces at --rate (0: as fast as the proxy takes
them), each piece due at a fixed time from the start of the pace, so a late
piece does not delay the later ones. Later GETs of the path are not held.

It writes one JSON object a line on its standard output, as things happen
(times are CLOCK_MONOTONIC seconds, as Python's time.monotonic()):
    {"event": "listening", "port": P, "pid": PID}
    {"event": "get", "path": P, "number": N, "at": T}
    {"event": "released", "at": T}
    {"event": "last_byte", "path": P, "number": N, "at": T, "paced_from": T0,
     "paced_bytes": B, "pace_seconds": S}
        the last byte went into its socket at T; the pace began at T0 and
        wanted S seconds for the B bytes it covered
    {"event": "failed", "path": P, "number": N, "at": T, "sent": B, "error": E}
    {"event": "ended", "gets": {PATH: COUNT}}   on SIGTERM
"""
import argparse
import json
import os
import random
import signal
import socket
import socketserver
import sys
import threading
import time

PIECE = 65536
# A peer that sends nothing of its request for so long is let go.
REQUEST_TIMEOUT = 300


def body(name, size):
    """The body of /<framing>/<size>/<name>."""
    return random.Random("%s:%d" % (name, size)).randbytes(size)


class Origin:
    def __init__(self, rate, hold, send_buffer):
        self.rate, self.hold, self.send_buffer = rate, hold, send_buffer
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.gets = {}
        self.bodies = {}

    def say(self, **event):
        with self.lock:
            sys.stdout.write(json.dumps(event) + "\n")
            sys.stdout.flush()

    def body_of(self, name, size):
        with self.lock:
            key = (name, size)
            if key not in self.bodies:
                self.bodies[key] = body(name, size)
            return self.bodies[key]

    def release(self):
        if not self.released.is_set():
            self.released.set()
            self.say(event="released", at=time.monotonic())

    def answer(self, connection, path):
        parts = path.split("/")
        if len(parts) != 4 or parts[1] not in ("chunked", "length", "at-once") \
                or not parts[2].isdigit():
            connection.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        framing, size, name = parts[1], int(parts[2]), parts[3]
        with self.lock:
            number = self.gets[path] = self.gets.get(path, 0) + 1
        self.say(event="get", path=path, number=number, at=time.monotonic())
        data = self.body_of(name, size)
        chunked = framing == "chunked"
        connection.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: public, max-age=86400\r\n"
                           b"Content-Type: application/octet-stream\r\n"
                           + (b"Transfer-Encoding: chunked\r\n" if chunked
                              else b"Content-Length: %d\r\n" % size) + b"\r\n")
        if framing == "at-once":
            connection.sendall(data)
            return
        sent = 0

        def send(piece):
            nonlocal sent
            connection.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            sent += len(piece)

        try:
            held = number == 1 and self.hold > 0
            if held:
                for at in range(0, min(self.hold, size), PIECE):
                    send(data[at:min(at + PIECE, self.hold)])
                self.released.wait()
            paced_from, first_paced = time.monotonic(), sent
            while sent < size:
                if self.rate > 0:
                    due = paced_from + (sent - first_paced) / self.rate
                    pause = due - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)
                send(data[sent:sent + PIECE])
            if chunked:
                connection.sendall(b"0\r\n\r\n")
        except OSError as failure:
            self.say(event="failed", path=path, number=number, at=time.monotonic(), sent=sent,
                     error=str(failure))
            raise
        paced = size - first_paced
        self.say(event="last_byte", path=path, number=number, at=time.monotonic(),
                 paced_from=paced_from, paced_bytes=paced,
                 pace_seconds=paced / self.rate if self.rate > 0 else 0)


def serve(origin, port):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            connection = self.request
            connection.settimeout(REQUEST_TIMEOUT)
            if origin.send_buffer:
                # Small, so that the time its last byte went in is about
                # when the proxy read it.
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, origin.send_buffer)
            pending = b""
            try:
                while True:
                    while b"\r\n\r\n" not in pending:
                        piece = connection.recv(65536)
                        if not piece:
                            return
                        pending += piece
                    head, _, pending = pending.partition(b"\r\n\r\n")
                    target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
                    # An absolute-form target as a proxy may still send it.
                    path = "/" + target.split("/", 3)[3] if "://" in target else target
                    origin.answer(connection, path)
            except OSError:
                return

    class Server(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True
        request_queue_size = 1024

    return Server(("127.0.0.1", port), Handler)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rate", type=float, default=2500000)
    parser.add_argument("--hold", type=int, default=0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--send-buffer", type=int, default=131072)
    options = parser.parse_args()
    origin = Origin(options.rate, options.hold, options.send_buffer)
    server = serve(origin, options.port)
    signal.signal(signal.SIGUSR1, lambda *_: origin.release())

    def end(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    origin.say(event="listening", port=server.server_address[1], pid=os.getpid())
    server.serve_forever(poll_interval=0.1)
    origin.say(event="ended", gets=origin.gets)


if __name__ == "__main__":
    main()
