"""Many HTTP clients of the proxy in a process of their own, all on one
event loop, each checking every answer it gets; for tests that need a few
hundred clients busy at once without as many threads in the test's own
interpreter, whose turns would then decide what the test sees.

    python3 load_clients.py PLAN

PLAN is a JSON file:
    proxy      the proxy's port on 127.0.0.1
    clients    how many clients run at once
    progress   a file this process rewrites with the number of answers
               checked so far, a few times a second
    requests   what a client asks for, each a dictionary:
        url        the absolute URL asked for; "{unique}" in it becomes a
                   text no other request of the run has (an object the
                   cache has never seen)
        weight     how often it is asked for, relative to the others
        status     the status the answer must have
        sha256, length
                   for a 200: the body's digest and length
        location   for a redirection: a pattern its Location must match
                   whole, its first group a generation number
        generation a header the answer must carry exactly once, holding a
                   generation number (see below); may be absent

Each client keeps its connection for a few requests, then opens a new one.
Generation numbers never go back: an answer a client reads was made after
the one it read before, so it cannot come from an older configuration.

The clients run until the process gets SIGTERM; each then ends the request
it is in. On its output the process writes one JSON object: "answers" (by
request, checked and right), "failures" (the first of them, described),
"failure_count", "reconnects" (requests sent again on a new connection
because a kept connection had been closed before any byte of the answer),
"generations" (the lowest and highest seen)."""
import asyncio
import hashlib
import json
import os
import random
import re
import signal
import sys

# One answer's bound: a daemon built with a sanitizer on a machine busy
# with other work may take this long, and only a broken one longer.
ANSWER_BOUND = 180.0
# Requests on one connection before the client opens another.
REQUESTS_PER_CONNECTION = 25
# Most bytes of a header block the clients take.
HEADER_LIMIT = 1 << 20
FAILURES_KEPT = 50


class Failure(Exception):
    pass


class Totals:
    def __init__(self):
        self.answers = {}
        self.failures = []
        self.failure_count = 0
        self.reconnects = 0
        self.lowest = None
        self.highest = None

    def count(self):
        return sum(self.answers.values())

    def fail(self, text):
        self.failure_count += 1
        if len(self.failures) < FAILURES_KEPT:
            self.failures.append(text)

    def generation(self, number):
        self.lowest = number if self.lowest is None else min(self.lowest, number)
        self.highest = number if self.highest is None else max(self.highest, number)


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head[:-4].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/1.") or not parts[1].isdigit():
        raise Failure("status line %r" % lines[0])
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon:
            raise Failure("header line %r" % line)
        headers.append((name.strip().lower(), value.strip()))
    return int(parts[1]), headers


def values(headers, name):
    return [value for key, value in headers if key == name]


async def read_body(reader, headers):
    """The body and whether the connection may carry another request."""
    codings = ",".join(values(headers, "transfer-encoding")).lower()
    lengths = values(headers, "content-length")
    if "chunked" in codings:
        body = bytearray()
        while True:
            size_line = await reader.readuntil(b"\r\n")
            size = int(size_line.split(b";", 1)[0].strip(), 16)
            if size == 0:
                # Trailer lines up to the empty one.
                while await reader.readuntil(b"\r\n") != b"\r\n":
                    pass
                break
            body += await reader.readexactly(size)
            if await reader.readexactly(2) != b"\r\n":
                raise Failure("chunk not followed by CRLF")
        return bytes(body), True
    if lengths:
        if len(set(lengths)) != 1:
            raise Failure("Content-Length %r" % lengths)
        return await reader.readexactly(int(lengths[0])), True
    # Framed by the close.
    return await reader.read(), False


def check(request, status, headers, body, last_generation):
    """The generation the answer carries (or last_generation without one);
    Failure when the answer is not what the request must get."""
    if status != request["status"]:
        raise Failure("status %d, %d expected" % (status, request["status"]))
    if "sha256" in request:
        if len(body) != request["length"] or hashlib.sha256(body).hexdigest() != request["sha256"]:
            raise Failure("a body of %d bytes that is not the origin's %d"
                          % (len(body), request["length"]))
    if "location" in request:
        locations = values(headers, "location")
        match = re.fullmatch(request["location"], locations[0]) if len(locations) == 1 else None
        if match is None:
            raise Failure("Location %r" % locations)
    generation = last_generation
    if "generation" in request:
        found = values(headers, request["generation"])
        if len(found) != 1 or not found[0].isdigit():
            raise Failure("%s %r" % (request["generation"], found))
        generation = int(found[0])
        if last_generation is not None and generation < last_generation:
            raise Failure("generation %d after %d" % (generation, last_generation))
    return generation


def request_bytes(url):
    host = re.match(r"http://([^/]+)", url).group(1)
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: load-clients\r\n\r\n"
            % (url, host)).encode("latin-1")


async def client(number, plan, totals, stopping):
    chooser = random.Random(number)
    requests = plan["requests"]
    weights = [request["weight"] for request in requests]
    reader = writer = None
    used = 0
    sequence = 0
    generation = None
    while not stopping.is_set():
        request = chooser.choices(requests, weights)[0]
        url = request["url"].replace("{unique}", "c%d-%d" % (number, sequence))
        sequence += 1
        try:
            for attempt in range(2):
                fresh = reader is None
                if fresh:
                    reader, writer = await asyncio.open_connection("127.0.0.1", plan["proxy"],
                                                                   limit=HEADER_LIMIT)
                    used = 0
                writer.write(request_bytes(url))
                used += 1
                try:
                    status, headers = await asyncio.wait_for(read_head(reader), ANSWER_BOUND)
                    break
                except (asyncio.IncompleteReadError, ConnectionResetError) as error:
                    # A kept connection the proxy closed before this request
                    # came: sent again on a new one, as browsers do. Not so
                    # on a new connection, nor once any byte came.
                    writer.close()
                    reader = writer = None
                    partial = getattr(error, "partial", b"")
                    if fresh or attempt > 0 or partial:
                        raise Failure("closed before the whole header (%d bytes)"
                                      % len(partial))
                    totals.reconnects += 1
            body, reusable = await asyncio.wait_for(read_body(reader, headers), ANSWER_BOUND)
            generation = check(request, status, headers, body, generation)
            if generation is not None:
                totals.generation(generation)
            totals.answers[request["url"]] = totals.answers.get(request["url"], 0) + 1
            closing = any("close" in value.lower() for value in values(headers, "connection"))
            if not reusable or closing or used >= REQUESTS_PER_CONNECTION:
                writer.close()
                reader = writer = None
        except Failure as failure:
            totals.fail("%s: %s" % (url, failure))
        except asyncio.TimeoutError:
            totals.fail("%s: no whole answer within %d s" % (url, ANSWER_BOUND))
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                ValueError) as error:
            totals.fail("%s: %r" % (url, error))
        else:
            continue
        if writer is not None:
            writer.close()
        reader = writer = None
    if writer is not None:
        writer.close()


async def report_progress(path, totals, stopping):
    while not stopping.is_set():
        with open(path + ".new", "w") as f:
            f.write("%d\n" % totals.count())
        os.replace(path + ".new", path)
        try:
            await asyncio.wait_for(stopping.wait(), 0.25)
        except asyncio.TimeoutError:
            pass


async def run(plan):
    totals = Totals()
    stopping = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stopping.set)
    progress = asyncio.ensure_future(report_progress(plan["progress"], totals, stopping))
    await asyncio.gather(*(client(number, plan, totals, stopping)
                           for number in range(plan["clients"])))
    await progress
    return totals


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    totals = asyncio.run(run(plan))
    json.dump({"answers": totals.answers, "failures": totals.failures,
               "failure_count": totals.failure_count, "reconnects": totals.reconnects,
               "generations": [totals.lowest, totals.highest]}, sys.stdout)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
