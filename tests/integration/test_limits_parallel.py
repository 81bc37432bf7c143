"""Quotas against a client that works over many connections at once,
through the real daemon: thirty uploads or downloads started together
against a quota that holds one of them, in every framing, and thirty
requests against a request quota of ten, round after round with fresh
counters. Whatever the interleaving, no more than the quota reaches the
origin or the clients, no more whole bodies pass than the quota holds, and
every other transfer gets the limit page or a visibly cut body; the access
log records what each client received. Refused requests count towards the
request quota."""
import subprocess
import threading

import pytest

from conftest import HttpReader, read_text, wait_for
from test_cache import cache_section
from test_chunked_and_unsized_bodies import UploadOrigin, body_of, post, serve
from test_limits import limit_rule, limits, limits_of
from test_mime_filter import exchange
from test_request_road import native_lines, origin_factory, parse_native  # noqa: F401
from test_url_filter import log_lines

QUOTA = 100000
SIZE = 80000
PARALLEL = 30
ROUNDS = 3


def at_once(work, count=PARALLEL):
    """Runs work(0) ... work(count - 1) in threads released together;
    returns their results in order."""
    results = [None] * count
    barrier = threading.Barrier(count)

    def run(number):
        barrier.wait(60)
        results[number] = work(number)
    threads = [threading.Thread(target=run, args=(number,), daemon=True)
               for number in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(180)
        assert not thread.is_alive()
    return results


@pytest.mark.parametrize("framing,maxupload", [
    ("length", "1M"), ("length", "64K"), ("chunked", "1M"), ("chunked", "64K"),
], ids=["length buffered", "length streamed", "chunked buffered", "chunked streamed"])
def test_parallel_uploads_get_the_quota_and_no_more(proxy_factory, framing, maxupload):
    body = body_of(SIZE)
    page = b"<title>Upload transfer limit exceeded</title>"
    for round_number in range(ROUNDS):
        where = "round %d" % round_number
        # A new daemon each round: its counters start at 0.
        proxy = proxy_factory(extra_sections=limits(upload_limit=str(QUOTA)), maxupload=maxupload)
        origin = UploadOrigin()
        # The daemons of the rounds share one access log.
        before = len(native_lines(proxy))
        try:
            answers = at_once(lambda number: post(proxy, origin, framing, body))
            assert wait_for(lambda: len(native_lines(proxy)) == before + PARALLEL, 60), \
                (where, read_text(proxy.access_log))
            whole = [answer for answer in answers if answer.endswith(b"\r\n\r\nok")]
            assert len(whole) <= QUOTA // SIZE, (where, len(whole))
            for answer in answers:
                assert answer.endswith(b"\r\n\r\nok") or page in answer or \
                    answer.endswith(b"<reset>"), (where, answer[:300])
            # What the origin got, whole or cut, is within the quota, and a
            # body it took for whole is the body sent.
            received = list(origin.received)
            assert sum(len(got) for _, got, _ in received) <= QUOTA, where
            for _, got, complete in received:
                assert body.startswith(got) and (not complete or got == body), where
            assert len([1 for _, _, complete in received if complete]) == len(whole), where
        finally:
            origin.stop()
            proxy.stop()


def curl_started(proxy, url):
    return subprocess.Popen(["curl", "-sS", "--max-time", "60", "-x",
                             "http://127.0.0.1:%d" % proxy.port, "-o", "-", "-D", "/dev/stderr",
                             url], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.mark.parametrize("framing", ["length", "chunked", "until close"])
def test_parallel_downloads_get_the_quota_and_no_more(proxy_factory, origin_factory,  # noqa: F811
                                                      framing):
    body = body_of(SIZE)
    page = b"<title>Download transfer limit exceeded</title>"
    origin = origin_factory(serve(framing, body))
    for round_number in range(ROUNDS):
        where = "round %d" % round_number
        proxy = proxy_factory(extra_sections=limits(download_limit=str(QUOTA)))
        before = len(native_lines(proxy))
        urls = ["http://127.0.0.1:%d/round%d/file%d" % (origin.port, round_number, number)
                for number in range(PARALLEL)]

        def fetch(number):
            process = curl_started(proxy, urls[number])
            out, err = process.communicate(timeout=120)
            return process.returncode, out, err
        results = at_once(fetch)
        assert wait_for(lambda: len(native_lines(proxy)) == before + PARALLEL, 60), \
            (where, read_text(proxy.access_log))
        records = {}
        for line in native_lines(proxy)[before:]:
            record = parse_native(line)
            records[record["url"]] = record
        whole = 0
        delivered = 0
        for url, (code, out, err) in zip(urls, results):
            record = records[url]
            if page in out:
                assert err.startswith(b"HTTP/1.1 403"), (where, err)
                assert (record["cache"], record["status"]) == ("TCP_DENIED", "403"), record
                continue
            # Whole, or visibly cut (curl: 18 for a body short of its length
            # or its last chunk, 56 for a reset); never a short body that
            # ends cleanly.
            assert err.startswith(b"HTTP/1.1 200"), (where, err)
            assert body.startswith(out), where
            if code == 0:
                assert out == body, (where, len(out))
                whole += 1
            else:
                assert code in (18, 56), (where, code, err[-300:])
            delivered += len(out)
            assert (record["cache"], record["status"]) == ("TCP_MISS", "200"), record
            assert int(record["size"]) == len(out), (where, record, len(out))
        assert whole <= QUOTA // SIZE, (where, whole)
        assert delivered <= QUOTA, (where, delivered)
        proxy.stop()


REQUEST_QUOTA = 10
QUOTA_PAGE = b"<title>Request limit exceeded</title>"


@pytest.mark.parametrize("form", ["proxy form", "origin form"])
def test_parallel_requests_get_the_request_quota_and_no_more(
        proxy_factory, origin_factory, form):  # noqa: F811
    """The origin holds every answer until each of the thirty requests has
    either reached it or been refused, so that none of them ends before all
    were checked: a request counted only at its end would let them all
    through. An origin-form request is checked again once its Host header
    named the host, and still counts once."""
    for round_number in range(ROUNDS):
        where = "round %d" % round_number
        settled = threading.Condition()
        past_the_check = [0]

        def one_more():
            with settled:
                past_the_check[0] += 1
                settled.notify_all()

        def held(request, client):
            one_more()
            with settled:
                settled.wait_for(lambda: past_the_check[0] >= PARALLEL, 60)
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

        origin = origin_factory(held)
        # A new daemon each round: its counters start at 0. The origin may
        # hold its answers longer than the usual read time-out.
        proxy = proxy_factory(extra_sections=limits(request_limit=str(REQUEST_QUOTA)),
                              timeout=90)
        before = len(native_lines(proxy))

        def ask(number):
            path = "/round%d/item%d" % (round_number, number)
            target = "http://127.0.0.1:%d%s" % (origin.port, path) if form == "proxy form" \
                else path
            request = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (
                target.encode(), origin.port)
            with proxy.connect(timeout=120) as s:
                s.sendall(request)
                answer = HttpReader(s).response()
            assert answer is not None, (where, path)
            if QUOTA_PAGE in answer[2]:
                one_more()
            return path, answer
        answers = at_once(ask)
        assert wait_for(lambda: len(native_lines(proxy)) == before + PARALLEL, 60), \
            (where, read_text(proxy.access_log))
        records = {}
        for line in native_lines(proxy)[before:]:
            record = parse_native(line)
            records[record["url"][record["url"].index("/round"):]] = record
        served = [path for path, (_, _, body) in answers if body == b"ok"]
        refused = [path for path, (_, _, body) in answers if QUOTA_PAGE in body]
        assert len(served) == REQUEST_QUOTA, (where, [answer[1][0] for answer in answers])
        assert len(refused) == PARALLEL - REQUEST_QUOTA, where
        assert len(origin.requests) == REQUEST_QUOTA, where
        for path in served:
            assert (records[path]["cache"], records[path]["status"]) == ("TCP_MISS", "200"), \
                records[path]
        for path in refused:
            assert (records[path]["cache"], records[path]["status"]) == ("TCP_DENIED", "403"), \
                records[path]
        proxy.stop()


def test_refused_requests_count_towards_the_request_quota(proxy_factory,
                                                          origin_factory):  # noqa: F811
    """A rule of 5 requests with a page of its own before a rule of 3: a
    request refused before the limits check (a broken request body) counts
    at its end, one refused by the check counts there, in every rule that
    applies."""
    origin = origin_factory(lambda request, client: client.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    proxy = proxy_factory(extra_sections=limits_of(
        limit_rule(request_limit="5", template="noaccess"), limit_rule(request_limit="3")))
    broken = (b"POST http://127.0.0.1:%d/upload HTTP/1.1\r\nHost: x\r\n"
              b"Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" % origin.port)
    # What the client reads, and the reason the extended log records.
    steps = [
        (broken, "HTTP/1.1 400", None),
        ("/one", "ok", "- -"),
        ("/two", "ok", "- -"),  # the third request of the rule of 3
        ("/three", "Request limit exceeded", "limit-section max-requests restrictions"),
        ("/four", "Request limit exceeded", "limit-section max-requests restrictions"),
        # The rule of 5 counted the two refused ones too: it refuses first now.
        ("/five", "Access denied", "limit-section max-requests restrictions"),
    ]
    for number, (request, seen, reason) in enumerate(steps):
        where = "step %d" % number
        before = len(native_lines(proxy))
        extended_before = len(log_lines(proxy.extended_log))
        if isinstance(request, bytes):
            with proxy.connect(timeout=20) as s:
                s.sendall(request)
                status_line = HttpReader(s).response()[0]
            assert status_line.startswith(seen), (where, status_line)
        else:
            url = "http://127.0.0.1:%d%s" % (origin.port, request)
            status_line, _, body = exchange(proxy, "GET", url)
            if seen == "ok":
                assert body == b"ok", (where, status_line, body[:300])
            else:
                assert ("<title>%s</title>" % seen).encode() in body, (where, body[:300])
        assert wait_for(lambda: len(native_lines(proxy)) > before, 10), where
        if reason is not None:
            assert wait_for(lambda: len(log_lines(proxy.extended_log)) > extended_before, 10), \
                where
            assert ' "%s" ' % reason in log_lines(proxy.extended_log)[-1], where
    assert len(origin.requests) == 2


@pytest.mark.parametrize("kind", ["HEAD", "304 with a length"])
def test_answers_without_body_take_nothing_of_the_quota(proxy_factory, origin_factory,  # noqa: F811
                                                        kind):
    """An answer to HEAD, or a 304 that names the length of the body it does
    not send, moves no body: thirty of them at once, each naming a length
    the quota holds once, are all answered and leave the quota whole."""
    body = body_of(SIZE)

    def script(request, client):
        head = b"HTTP/1.1 %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n"
        if request.startswith(b"HEAD ") or b"If-None-Match:" in request:
            status = b"200 OK" if request.startswith(b"HEAD ") else b"304 Not Modified"
            client.sendall(head % (status, len(body)))
        else:
            client.sendall(head % (b"200 OK", len(body)) + body)

    origin = origin_factory(script)
    asked = ["-I"] if kind == "HEAD" else ["-H", 'If-None-Match: "v1"']
    expected = b"HTTP/1.1 200" if kind == "HEAD" else b"HTTP/1.1 304"
    for round_number in range(ROUNDS):
        where = "round %d" % round_number
        proxy = proxy_factory(extra_sections=limits(download_limit=str(QUOTA)))
        base = "http://127.0.0.1:%d/round%d/" % (origin.port, round_number)

        def ask(number):
            return subprocess.run(["curl", "-sS", "--max-time", "60", "-x",
                                   "http://127.0.0.1:%d" % proxy.port, "-o", "/dev/null",
                                   "-D", "-"] + asked + [base + "file%d" % number],
                                  capture_output=True, timeout=90).stdout
        answers = at_once(ask)
        refused = [answer for answer in answers if not answer.startswith(expected)]
        assert not refused, (where, len(refused), refused[0][:200])
        # Nothing of the quota went: a whole body still fits.
        fetched = subprocess.run(["curl", "-sS", "--max-time", "60", "-x",
                                  "http://127.0.0.1:%d" % proxy.port, base + "whole"],
                                 capture_output=True, timeout=90)
        assert fetched.returncode == 0 and fetched.stdout == body, (where, fetched.stderr)
        proxy.stop()


@pytest.mark.parametrize("framing", ["length", "chunked", "until close"])
def test_cached_copies_count_whatever_framing_they_came_in(proxy_factory, origin_factory,  # noqa: F811
                                                            framing):
    """A rule that counts cached responses holds its quota against hits of a
    copy however the origin framed it: the stored copy's length is known,
    and judged, before any of it goes."""
    body = body_of(SIZE)
    page = b"<title>Download transfer limit exceeded</title>"
    origin = origin_factory(serve(framing, body, b"Cache-Control: max-age=600\r\n"))
    for round_number in range(ROUNDS):
        where = "round %d" % round_number
        proxy = proxy_factory(extra_sections=cache_section() + limits(
            download_limit=str(QUOTA), options="count_cached"))
        url = "http://127.0.0.1:%d/round%d/cached" % (origin.port, round_number)
        first = curl_started(proxy, url)
        out, err = first.communicate(timeout=120)
        assert (first.returncode, out) == (0, body), (where, err)
        # Recorded once the copy is whole: the hits then find it finished.
        stored = "TCP_MISS/200 %d GET %s " % (SIZE, url)
        assert wait_for(lambda: stored in read_text(proxy.access_log)), where

        def fetch(number):
            process = curl_started(proxy, url)
            out, err = process.communicate(timeout=120)
            return process.returncode, out, err
        results = at_once(fetch)
        delivered = 0
        for code, out, err in results:
            if page in out:
                assert err.startswith(b"HTTP/1.1 403"), (where, err)
                continue
            assert body.startswith(out) and code != 0, (where, code, len(out))
            delivered += len(out)
        # The miss took 80 kB of the 100 kB: no hit fits whole.
        assert delivered <= QUOTA - SIZE, (where, delivered)
        proxy.stop()

