"""Freshness, dates and methods through the real daemon: a counting origin
whose clock runs ahead of or behind the proxy's by an offset each case sets,
answering with the Date, Expires, Age and Cache-Control forms of the case;
every case is served from the cache or sent to the origin exactly as the
RFC 9111 4.2 arithmetic says, and a hit carries the age that arithmetic
gives. Then the date forms of If-Modified-Since, methods in other letter
cases, the client's Cache-Control on its way to the origin (through a real
squid in front of it), the Date a response is given, and HEAD."""
import email.utils
import itertools
import threading
import time

import pytest

from conftest import HttpReader, free_port, wait_for
from test_cache import cache_codes, cache_section
from test_cache_validation import exchange, header_values, request
from test_request_road import origin_factory  # noqa: F401


def imf(stamp):
    return email.utils.formatdate(stamp, usegmt=True)


def rfc850(stamp):
    return time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(stamp))


def asctime(stamp):
    moment = time.gmtime(stamp)
    return time.strftime("%a %b ", moment) + "%2d" % moment.tm_mday + \
        time.strftime(" %H:%M:%S %Y", moment)


class Form:
    """How the origin states freshness: lines(now) gives the header lines
    for the origin's clock `now`; `dated` whether they carry a Date, `age`
    the Age they carry, lifetime(offset) the freshness lifetime the proxy
    must find (None: none given), `must_revalidate` whether a stale copy may
    never be served; `invalid` forms make the copy stale at once."""

    def __init__(self, name, lines, lifetime, dated=True, age=0, must_revalidate=False):
        self.name = name
        self.lines = lines
        self.lifetime = lifetime
        self.dated = dated
        self.age = age
        self.must_revalidate = must_revalidate


def date_line(now):
    return "Date: %s\r\n" % imf(now)


FORMS = [
    Form("max-age", lambda now: date_line(now) + "Cache-Control: max-age=600\r\n",
         lambda offset: 600),
    Form("max-age and Age", lambda now: date_line(now) + "Cache-Control: max-age=600\r\n"
         "Age: 150\r\n", lambda offset: 600, age=150),
    Form("s-maxage", lambda now: date_line(now) + "Cache-Control: max-age=5, s-maxage=600\r\n",
         lambda offset: 600, must_revalidate=True),
    Form("Expires", lambda now: date_line(now) + "Expires: %s\r\n" % imf(now + 600),
         lambda offset: 600),
    Form("Expires and Age", lambda now: date_line(now) + "Expires: %s\r\nAge: 300\r\n"
         % imf(now + 600), lambda offset: 600, age=300),
    Form("Expires, RFC 850", lambda now: date_line(now) + "Expires: %s\r\n" % rfc850(now + 600),
         lambda offset: 600),
    Form("Expires, asctime", lambda now: date_line(now) + "Expires: %s\r\n" % asctime(now + 600),
         lambda offset: 600),
    # Without Date, Expires counts from when the response arrived: the
    # origin's clock offset goes into the lifetime.
    Form("Expires without Date", lambda now: "Expires: %s\r\n" % imf(now + 600),
         lambda offset: 600 + offset, dated=False),
    Form("Date in the RFC 850 form", lambda now: "Date: %s\r\nCache-Control: max-age=600\r\n"
         % rfc850(now), lambda offset: 600),
    Form("Expires equal to Date", lambda now: date_line(now) + "Expires: %s\r\n" % imf(now),
         lambda offset: 0),
    # Stale a day before it was sent, and as stale as that to max-stale.
    Form("Expires a day before Date", lambda now: date_line(now) + "Expires: %s\r\n"
         % imf(now - 86400), lambda offset: -86400),
    # An Expires that is no date is one in the past.
    Form("Expires with a one-digit hour", lambda now: date_line(now) +
         "Expires: Thu, 18 Aug 2050 2:01:18 GMT\r\n", lambda offset: 0),
    Form("Expires with a blank too many", lambda now: date_line(now) +
         "Expires: Thu, 18 Aug 2050  02:01:18 GMT\r\n", lambda offset: 0),
    # Freshness information given twice: stale, whichever value came first.
    Form("max-age twice", lambda now: date_line(now) + "Cache-Control: max-age=1, max-age=600\r\n",
         lambda offset: 0),
    Form("max-age on two lines", lambda now: date_line(now) + "Cache-Control: max-age=600\r\n"
         "Cache-Control: max-age=600\r\n", lambda offset: 0),
    Form("Expires on two lines", lambda now: date_line(now) + "Expires: %s\r\nExpires: %s\r\n"
         % (imf(now + 600), imf(now + 600)), lambda offset: 0),
]

# The origin's clock against the proxy's, in seconds: a Date 590 s in the
# past leaves 10 s of a 600 s lifetime, 610 s none; a clock ahead gives no
# age at all.
OFFSETS = [0, -590, -610, 1000]

# The request's directive on the second request: None, or (Cache-Control
# value, kind, seconds).
DIRECTIVES = [None, ("max-age=0", "max-age", 0), ("max-age=800", "max-age", 800),
              ("min-fresh=300", "min-fresh", 300), ("max-stale=2000", "max-stale", 2000)]

# Seconds a case may take between the origin's answer and the second
# request's judgement; a case whose outcome would change within this many
# seconds of its arithmetic is not one this table can decide.
SLACK = 4


def verdict(form, offset, directive):
    """(served from the cache, corrected initial age), or None where the
    case lies too close to a boundary to be decided by the clock."""
    apparent = max(0, -offset) if form.dated else 0
    initial = max(apparent, form.age)
    lifetime = form.lifetime(offset)
    if lifetime <= initial:
        fresh = False
        staleness = initial - lifetime  # grows from here
    elif lifetime - initial > SLACK:
        fresh, staleness = True, None
    else:
        return None
    served = fresh
    if directive is not None:
        _, kind, seconds = directive
        if kind == "max-age":
            if abs(seconds - initial) <= SLACK and seconds != 0:
                return None
            served = served and initial < seconds
        elif kind == "min-fresh":
            left = lifetime - initial
            if abs(left - seconds) <= SLACK:
                return None
            served = served and left >= seconds
        elif kind == "max-stale" and not fresh and not form.must_revalidate:
            if abs(seconds - staleness) <= SLACK:
                return None
            served = staleness <= seconds
    return served, initial


CASES = [(form, offset, directive, verdict(form, offset, directive))
         for form, offset, directive in itertools.product(FORMS, OFFSETS, DIRECTIVES)]
CASES = [case for case in CASES if case[3] is not None]


class ClockOrigin:
    """Answers each path by the form and clock offset the test set for it,
    with a body naming the path and how often it was asked."""

    def __init__(self, origin_factory):
        self.cases = {}
        self.asked = {}
        self.origin = origin_factory(self.answer)

    @property
    def port(self):
        return self.origin.port

    def answer(self, raw, client):
        path = raw.split(b" ")[1].decode()
        form, offset = self.cases[path]
        self.asked[path] = self.asked.get(path, 0) + 1
        body = ("%s %d" % (path, self.asked[path])).encode()
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s"
                       % (len(body), form.lines(time.time() + offset).encode(), body))


def test_freshness_arithmetic(proxy_factory, origin_factory):  # noqa: F811
    origin = ClockOrigin(origin_factory)
    proxy = proxy_factory(extra_sections=cache_section())
    assert len(CASES) > 150
    failures = []
    for number, (form, offset, directive, (served, initial)) in enumerate(CASES):
        path = "/%d" % number
        name = "%s, clock %+d, %s" % (form.name, offset, directive and directive[0])
        origin.cases[path] = (form, offset)
        first = exchange(proxy, request(origin.port, path))
        received = time.time()
        assert first[2] == b"%s 1" % path.encode(), name
        lines = b"Cache-Control: %s\r\n" % directive[0].encode() if directive else b""
        status_line, headers, body, head = exchange(proxy, request(origin.port, path, lines))
        elapsed = time.time() - received
        asked = origin.asked[path]
        if served:
            ok = asked == 1 and body == b"%s 1" % path.encode()
            ages = [int(a) for a in header_values(head, "Age")]
            # The corrected initial age, grown by the seconds since (the
            # proxy's time(), a coarse clock, may still show the second
            # before the one the origin's Date was made in).
            ok = ok and len(ages) == 1 and initial - 1 <= ages[0] <= initial + elapsed + 2
        else:
            ok = asked == 2 and body == b"%s 2" % path.encode()
        if not ok:
            failures.append((name, "hit" if served else "origin", asked, head))
    assert not failures, "\n".join(repr(f) for f in failures)


def test_age_of_a_hit_grows_from_the_corrected_initial_age(proxy_factory, origin_factory):  # noqa: F811,E501
    """A Date 200 s behind and an Age of 100: the copy arrived 200 s old,
    and every hit is older by the seconds since, as a clock in step says."""
    origin = ClockOrigin(origin_factory)
    origin.cases["/grow"] = (Form("grow", lambda now: date_line(now) +
                                  "Cache-Control: max-age=3600\r\nAge: 100\r\n",
                                  lambda offset: 3600, age=100), -200)
    proxy = proxy_factory(extra_sections=cache_section())
    exchange(proxy, request(origin.port, "/grow"))
    received = time.time()

    def age():
        head = exchange(proxy, request(origin.port, "/grow"))[3]
        return int(header_values(head, "Age")[0]), time.time() - received

    first, elapsed = age()
    assert 199 <= first <= 200 + elapsed + 2
    assert wait_for(lambda: age()[0] > first, 10, interval=0.2)
    later, elapsed = age()
    assert later <= 200 + elapsed + 2
    assert origin.asked["/grow"] == 1


# The boundary of freshness on the real clock. Each case's copy has a
# lifetime of LIFETIME seconds, given one way or another; a client asks for
# it again and again until a request reaches the origin. The origin's log
# says when it made its Date (D, a whole second) and the first request was
# sent at t0: the copy was 0 s old at min(D, t0) at the earliest (the
# request's delay is its age then) and at D at the latest, so it is fresh
# for every request asked and answered before min(D, t0) + LIFETIME and
# stale for every request asked from D + LIFETIME on. Each answer is judged
# by the time it was asked; those asked in between may go either way. A
# hit's Age is its age rounded down, below the lifetime. (The daemon counts
# in milliseconds: SLACK covers its rounding.)
LIFETIME = 4
SLACK = 0.002
# (case, the response's lines for the origin's Date D, the request's lines)
BOUNDARIES = [
    ("max-age", lambda d: "Cache-Control: max-age=%d\r\n" % LIFETIME, ""),
    ("Expires less Date", lambda d: "Expires: %s\r\n" % imf(d + LIFETIME), ""),
    ("s-maxage", lambda d: "Cache-Control: max-age=600, s-maxage=%d\r\n" % LIFETIME, ""),
    # The Refresh rule takes 10 % of the time since Last-Modified.
    ("Last-Modified share", lambda d: "Last-Modified: %s\r\n" % imf(d - 10 * LIFETIME), ""),
    ("client's max-age", lambda d: "Cache-Control: max-age=600\r\n",
     "Cache-Control: max-age=%d\r\n" % LIFETIME),
    ("client's min-fresh", lambda d: "Cache-Control: max-age=%d\r\n" % (LIFETIME + 3),
     "Cache-Control: min-fresh=3\r\n"),
    ("client's max-stale", lambda d: "Cache-Control: max-age=1\r\n",
     "Cache-Control: max-stale=%d\r\n" % (LIFETIME - 1)),
]


def boundary_faults(proxy, port, path, made, request_lines):
    """Asks for the path until the origin is asked again; the faults found
    (the origin's log `made` gets the time it made each answer)."""
    t0 = time.time()
    first = exchange(proxy, request(port, path))
    assert first is not None and first[0] == "HTTP/1.1 200 OK", first
    dated = int(made[0])
    born_earliest = min(dated, t0) - SLACK
    fresh_before = born_earliest + LIFETIME
    stale_from = dated + LIFETIME + SLACK
    # A fresh copy says an age below its own lifetime; one the client's
    # directive judges may be as old as the directive allows.
    oldest = LIFETIME if request_lines else LIFETIME - 1
    faults, last_hit = [], None
    deadline = time.monotonic() + LIFETIME + 60
    while time.monotonic() < deadline:
        asked = time.time()
        got = exchange(proxy, request(port, path, request_lines.encode()))
        answered = time.time()
        if got is None:
            faults.append("no answer at %+.3f" % (asked - stale_from))
            break
        if len(made) > 1:
            # Revalidated or fetched again: never while surely fresh.
            if answered < fresh_before:
                faults.append("origin asked at %+.3f, fresh until %+.3f"
                              % (asked - stale_from, fresh_before - stale_from))
            break
        ages = header_values(got[3], "Age")
        if asked >= stale_from:
            faults.append("hit asked at %+.3f, stale from 0 (Age %s)"
                          % (asked - stale_from, ages))
        elif len(ages) != 1 or not (min(int(asked - dated - SLACK), oldest) <= int(ages[0])
                                    <= min(int(answered - born_earliest), oldest)):
            faults.append("hit asked at %+.3f with Age %s" % (asked - stale_from, ages))
        last_hit = asked
        time.sleep(0.05)
    else:
        faults.append("still served %d s after it went stale" % 60)
    # The copy was served until close to its end (the bound allows for a
    # loaded host), not dropped early.
    if last_hit is None or last_hit < stale_from - 3:
        faults.append("last hit asked at %s" % (last_hit and "%+.3f" % (last_hit - stale_from)))
    return faults


def test_fresh_until_the_age_reaches_the_lifetime(proxy_factory, origin_factory):  # noqa: F811
    made = {}

    def script(raw, client):
        path = raw.split(b" ")[1].decode()
        number = int(path.strip("/"))
        now = time.time()
        made.setdefault(path, []).append(now)
        # The Date of the first answer is the one every later one keeps.
        dated = int(made[path][0])
        lines = "Date: %s\r\n%s" % (imf(int(now)), BOUNDARIES[number][1](dated))
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n%s\r\nok" % lines.encode())

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=cache_section())
    results = {}

    def run(number):
        path = "/%d" % number
        made[path] = []
        try:
            results[number] = boundary_faults(proxy, origin.port, path, made[path],
                                              BOUNDARIES[number][2])
        except Exception as error:  # reported with the case's name below
            results[number] = ["%r" % error]

    # The cases wait on the clock side by side.
    threads = [threading.Thread(target=run, args=(n,)) for n in range(len(BOUNDARIES))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # The first faults of each case tell what went wrong.
    failures = [(BOUNDARIES[n][0], (results.get(n) or ["no result"])[:3])
                for n in range(len(BOUNDARIES)) if results.get(n) != []]
    assert not failures, "\n".join(repr(f) for f in failures)


# An Age of several members is read by its first (RFC 9111 5.1), however
# its lines split it; a first member that is no number leaves no Age.
# (Age lines, whether the copy, fresh for an hour, is stale at once)
@pytest.mark.parametrize("lines, stale", [
    pytest.param("Age: 0, 7200\r\n", False, id="list-first-0"),
    pytest.param("Age: 0\r\nAge: 7200\r\n", False, id="two-lines-first-0"),
    pytest.param("Age: soon, 7200\r\n", False, id="invalid-first-member"),
    pytest.param("Age: 7200, 0\r\n", True, id="list-first-7200"),
    pytest.param("Age: 7200\r\nAge: 0\r\n", True, id="two-lines-first-7200"),
    pytest.param("Age: 7200\r\n", True, id="single-7200"),
])
def test_a_list_age_is_read_by_its_first_member(proxy_factory, origin_factory, lines,  # noqa: F811
                                                stale):
    def script(raw, client):
        if header_values(raw, "If-None-Match"):
            client.sendall(b"HTTP/1.1 304 Not Modified\r\nDate: %s\r\nETag: \"v1\"\r\n\r\n"
                           % imf(time.time()).encode())
            return
        client.sendall(b"HTTP/1.1 200 OK\r\nDate: %s\r\nCache-Control: max-age=3600\r\n%s"
                       b"ETag: \"v1\"\r\nContent-Length: 2\r\n\r\nok"
                       % (imf(time.time()).encode(), lines.encode()))

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=cache_section())
    assert exchange(proxy, request(origin.port, "/aged"))[2] == b"ok"
    received = time.time()
    status_line, headers, body, head = exchange(proxy, request(origin.port, "/aged"))
    elapsed = time.time() - received
    assert (status_line, body) == ("HTTP/1.1 200 OK", b"ok")
    assert len(origin.requests) == (2 if stale else 1)
    if stale:
        # Revalidated: the origin was asked with the copy's tag.
        assert header_values(origin.requests[1], "If-None-Match") == ['"v1"']
    # Fresh, or just confirmed by a 304 without Age: as old as the time
    # since.
    ages = [int(age) for age in header_values(head, "Age")]
    assert headers["x-cache"].startswith("HIT")
    assert len(ages) == 1 and 0 <= ages[0] <= elapsed + 2, head
    assert cache_codes(proxy, 2)[1] == ("TCP_REFRESH_HIT" if stale else "TCP_HIT")


# If-Modified-Since in each form a date takes, against a fresh copy whose
# Last-Modified it names: answered 304 from the copy; a text that is no date
# is ignored (the copy is sent whole).
MODIFIED = int(time.time()) - 86400


def modified_origin(origin_factory):  # noqa: F811
    """Answers "page", fresh for an hour, last modified at MODIFIED."""
    def script(raw, client):
        body = b"page"
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nLast-Modified: %s\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (imf(MODIFIED).encode(), len(body), body))

    return origin_factory(script)


@pytest.mark.parametrize("since, status", [
    pytest.param(imf(MODIFIED), 304, id="IMF-fixdate"),
    pytest.param(rfc850(MODIFIED), 304, id="RFC-850"),
    pytest.param(asctime(MODIFIED), 304, id="asctime"),
    pytest.param(imf(MODIFIED).replace(" GMT", "  GMT"), 200, id="extra-blank"),
    pytest.param(imf(MODIFIED).lower(), 200, id="lower-case"),
    pytest.param(imf(MODIFIED) + " x", 200, id="trailing-text"),
])
def test_if_modified_since_in_every_date_form(proxy_factory, origin_factory, since,  # noqa: F811
                                              status):
    origin = modified_origin(origin_factory)
    proxy = proxy_factory(extra_sections=cache_section())
    exchange(proxy, request(origin.port, "/m"))
    got = exchange(proxy, request(origin.port, "/m", b"If-Modified-Since: %s\r\n" % since.encode()))
    assert int(got[0].split()[1]) == status, got[3]
    assert got[2] == (b"" if status == 304 else b"page")
    assert len(origin.requests) == 1


def test_if_modified_since_given_twice_is_no_condition(proxy_factory, origin_factory):  # noqa: F811,E501
    """Two If-Modified-Since lines hold more than one member: neither the
    cache nor, on a miss, the origin may judge them, so the copy goes out
    whole and the origin gets both lines as the client wrote them."""
    origin = modified_origin(origin_factory)
    proxy = proxy_factory(extra_sections=cache_section())
    since = (b"If-Modified-Since: %s\r\nIf-Modified-Since: %s\r\n"
             % (imf(MODIFIED).encode(), rfc850(MODIFIED + 60).encode()))
    got = exchange(proxy, request(origin.port, "/twice", since))
    assert (got[0], got[2]) == ("HTTP/1.1 200 OK", b"page")
    assert header_values(origin.requests[-1], "If-Modified-Since") == \
        [imf(MODIFIED), rfc850(MODIFIED + 60)]
    got = exchange(proxy, request(origin.port, "/twice", since))
    assert (got[0], got[2], got[1]["x-cache"][:3]) == ("HTTP/1.1 200 OK", b"page", "HIT")
    assert len(origin.requests) == 1


def method_origin(origin_factory):  # noqa: F811
    """GET answers "the resource"; any other method the fallback page an
    origin gives an unknown method, which it too marks cacheable."""
    def script(raw, client):
        method = raw.split(b" ")[0]
        body = b"the resource" if method == b"GET" else b"fallback for " + method
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Length: %d\r\n"
                       b"\r\n%s" % (len(body), body))

    return origin_factory(script)


@pytest.mark.parametrize("method", [b"get", b"Get", b"gEt"])
def test_get_in_another_case_is_an_unknown_method(proxy_factory, origin_factory, method):  # noqa: F811,E501
    origin = method_origin(origin_factory)
    proxy = proxy_factory(extra_sections=cache_section())
    # Never stored, and never answered from a GET copy.
    got = exchange(proxy, request(origin.port, "/api/data.json", method=method))
    assert got[2] == b"fallback for " + method
    got = exchange(proxy, request(origin.port, "/api/data.json"))
    assert (got[2], got[1]["x-cache"][:4]) == (b"the resource", "MISS")
    got = exchange(proxy, request(origin.port, "/api/data.json"))
    assert (got[2], got[1]["x-cache"][:3]) == (b"the resource", "HIT")
    got = exchange(proxy, request(origin.port, "/api/data.json", method=method))
    assert got[2] == b"fallback for " + method
    # A method of unknown safety answered without error invalidates.
    got = exchange(proxy, request(origin.port, "/api/data.json"))
    assert (got[2], got[1]["x-cache"][:4]) == (b"the resource", "MISS")
    assert [r.split(b" ")[0] for r in origin.requests] == [method, b"GET", method, b"GET"]
    assert cache_codes(proxy, 5) == ["TCP_MISS", "TCP_MISS", "TCP_HIT", "TCP_MISS", "TCP_MISS"]


def test_head_in_another_case_has_its_body_relayed(proxy_factory, origin_factory):  # noqa: F811
    """"head" is no HEAD: its answer's body goes to the client and nothing
    of it stays on the upstream connection for the next request."""
    origin = method_origin(origin_factory)
    proxy = proxy_factory(extra_sections=cache_section())
    with proxy.connect() as client:
        reader = HttpReader(client)
        for method, body in [(b"head", b"fallback for head"), (b"GET", b"the resource")]:
            client.sendall(request(origin.port, "/h", method=method)
                           .replace(b"Connection: close\r\n", b"Proxy-Connection: keep-alive\r\n"))
            got = reader.response()
            assert got is not None and got[2] == body, got
    assert origin.connections == 1
    assert [r.split(b" ")[0] for r in origin.requests] == [b"head", b"GET"]


def test_reload_reaches_a_cache_in_front_of_the_origin(proxy_factory, origin_factory,  # noqa: F811
                                                       squid_factory):
    """A site behind its own cache (squid as its accelerator) changes from
    version 1 to 2: a reload through the proxy, whose Cache-Control now
    reaches that cache as a direct request's would, gets version 2."""
    version = [1]

    def script(raw, client):
        body = b"version %d" % version[0]
        client.sendall(b"HTTP/1.1 200 OK\r\nDate: %s\r\nLast-Modified: %s\r\n"
                       b"Cache-Control: max-age=600\r\nETag: \"v%d\"\r\n"
                       b"Content-Length: %d\r\n\r\n%s"
                       % (imf(time.time()).encode(), imf(MODIFIED + version[0]).encode(),
                          version[0], len(body), body))

    origin = origin_factory(script)
    site_port = free_port()
    squid_factory("site", [
        "http_port 127.0.0.1:%d accel defaultsite=127.0.0.1 no-vhost" % site_port,
        "cache_peer 127.0.0.1 parent %d 0 no-query originserver name=origin" % origin.port,
        "cache_peer_access origin allow all",
        "http_access allow all",
    ])
    proxy = proxy_factory(extra_sections=cache_section())

    def fetch(lines=b""):
        data = (b"GET http://127.0.0.1:%d/page HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                b"Connection: close\r\n%s\r\n" % (site_port, site_port, lines))
        return exchange(proxy, data)

    assert fetch()[2] == b"version 1"
    version[0] = 2
    assert fetch()[2] == b"version 1"  # fresh in both caches
    reload = b"Cache-Control: max-age=0\r\nCache-Control: x-probe=1\r\n"
    assert fetch(reload)[2] == b"version 2"
    assert fetch()[2] == b"version 2"


@pytest.mark.parametrize("stored", [False, True], ids=["miss", "revalidation"])
def test_the_clients_cache_control_lines_reach_the_origin_as_one_list(
        proxy_factory, origin_factory, stored):  # noqa: F811
    def script(raw, client):
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nETag: \"v1\"\r\n"
                       b"Content-Length: 2\r\n\r\nv1")

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=cache_section())
    if stored:
        exchange(proxy, request(origin.port, "/c"))
    lines = b"Cache-Control: max-age=0\r\nCache-Control: x-probe=1\r\n"
    assert exchange(proxy, request(origin.port, "/c", lines))[2] == b"v1"
    assert header_values(origin.requests[-1], "Cache-Control") == ["max-age=0, x-probe=1"]


def test_a_response_without_date_is_given_one(proxy_factory, origin_factory):  # noqa: F811
    def script(raw, client):
        path = raw.split(b" ")[1]
        dated = b"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n" if path == b"/dated" else b""
        client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n%sContent-Length: 2"
                       b"\r\n\r\nok" % dated)

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=cache_section())
    before = int(time.time())
    seen = []
    for expected in ("MISS", "HIT"):
        got = exchange(proxy, request(origin.port, "/undated"))
        assert got[1]["x-cache"].startswith(expected)
        seen += header_values(got[3], "Date")
    # When it was received, also when it is served from the copy.
    assert len(seen) == 2 and seen[0] == seen[1], seen
    stamp = email.utils.parsedate_to_datetime(seen[0]).timestamp()
    # The daemon's whole seconds come from a coarse clock, which can still
    # show the second before for a moment after time.time() saw it turn.
    assert before - 1 <= stamp <= time.time() and seen[0] == imf(stamp)
    got = exchange(proxy, request(origin.port, "/dated"))
    assert header_values(got[3], "Date") == ["Sun, 06 Nov 1994 08:49:37 GMT"]


def test_the_proxys_own_answers_are_dated(proxy_factory, origin_factory):  # noqa: F811
    """The proxy is the origin of its own pages: they carry one Date."""
    origin = origin_factory(lambda raw, client: None)
    proxy = proxy_factory(extra_sections=cache_section())
    before = int(time.time())
    got = exchange(proxy, request(origin.port, "/absent", b"Cache-Control: only-if-cached\r\n"))
    assert got[0].split(" ")[1] == "504", got
    dates = header_values(got[3], "Date")
    assert len(dates) == 1, got[3]
    stamp = email.utils.parsedate_to_datetime(dates[0]).timestamp()
    # A second early at most: the daemon's seconds come from a coarse clock.
    assert before - 1 <= stamp <= time.time() and dates[0] == imf(stamp)


@pytest.mark.parametrize("head_lines, gone", [
    pytest.param(b'ETag: "v2"\r\nContent-Length: 10\r\n', True, id="new-etag"),
    pytest.param(b'ETag: "v1"\r\nContent-Length: 11\r\n', True, id="new-length"),
    pytest.param(b'ETag: "v1"\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n', True,
                 id="last-modified-the-copy-lacks"),
    pytest.param(b'ETag: "v1"\r\nContent-Length: 10\r\n', False, id="same"),
    pytest.param(b"Content-Length: 10\r\n", False, id="no-validator"),
    pytest.param(b'ETag: "v2"\r\nContent-Encoding: gzip\r\n', False, id="another-coding"),
])
def test_head_with_other_validators_sends_the_next_get_to_the_origin(
        proxy_factory, origin_factory, head_lines, gone):  # noqa: F811
    def script(raw, client):
        if raw.startswith(b"HEAD "):
            client.sendall(b"HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n%s\r\n" % head_lines)
        else:
            client.sendall(b'HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nETag: "v1"\r\n'
                           b"Content-Length: 10\r\n\r\nversion 01")

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=cache_section())
    assert exchange(proxy, request(origin.port, "/r"))[2] == b"version 01"
    assert exchange(proxy, request(origin.port, "/r"))[1]["x-cache"].startswith("HIT")
    head = exchange(proxy, request(origin.port, "/r", method=b"HEAD"))
    assert head[0] == "HTTP/1.1 200 OK" and head[2] == b""
    got = exchange(proxy, request(origin.port, "/r"))
    assert got[2] == b"version 01"
    assert got[1]["x-cache"].startswith("MISS" if gone else "HIT")
    assert [r.split(b" ")[0] for r in origin.requests] == \
        [b"GET", b"HEAD"] + ([b"GET"] if gone else [])
