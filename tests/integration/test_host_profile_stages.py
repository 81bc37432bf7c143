"""Rules scoped by a profile that the request's host earns, through the real
daemon: the request-header rewrite, the post-body rewrite, an external
request program and an ICAP REQMOD service (a scripted one), each scoped by
a profile that a host earns through a profile's host pattern or through its
site category (the category service answered by a real name server), apply
to every spelling of that host on every road a request takes to it - proxy
form, origin form with the host in the Host header, and the transparent
road of a client whose rule grants nothing else - and to nothing else."""
import os
import re
import socket

import pytest

from conftest import ACCESS_ALL, HttpReader, config_text, read_text, wait_for
from test_header_filter import echo
from test_icap import icap_factory  # noqa: F401 (fixture)
from test_request_road import origin_factory  # noqa: F401 (fixture)
from test_rule_credentials import access_rule
from test_vantori import ZONE

# The host that earns the profile "marked", by each way a host earns one.
EARNED_BY = {
    "host pattern": "scoped.test",
    "site category": "www.gamble.test",
}
NEIGHBOUR = "plain.test"
HOST_SPELLINGS = ["{h}", "{H}", "{h}.", "{H}."]
ROADS = ["proxy form", "origin form", "transparent"]
# The address the transparent client connects from; its rule grants only
# origin-form requests completed from their Host header.
TRANSPARENT_CLIENT = "127.0.0.2"

# Each stage, and what the origin receives where it applied, where not.
STAGES = {
    "request-header rewrite": (b"\r\nX-Mark: rewritten\r\n", b"\r\nX-Mark: plain\r\n"),
    "post-body rewrite": (b"post=rewritten", b"post=plain"),
    "external request program": (b"ext=program", b"ext=plain"),
    "ICAP REQMOD": (b"\r\nX-Icap: seen\r\n", None),
}


def rewrite_rule(pattern, replacement, targets):
    return ("<rules><enabled>true</enabled><comment></comment><profiles>marked</profiles>"
            "<mime_type></mime_type><pattern>%s</pattern><replacement>%s</replacement>"
            "<targets>%s</targets></rules>" % (pattern, replacement, targets))


def icap_modify(method, headers, body):
    """A REQMOD service that adds a line to the request and keeps its body."""
    head = headers[:-2] + b"X-Icap: seen\r\n\r\n"
    tail = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body) if body else b"0\r\n\r\n"
    return (b"ICAP/1.0 200 OK\r\nISTag: \"scripted\"\r\nEncapsulated: req-hdr=0, req-body=%d"
            b"\r\n\r\n" % len(head) + head + tail)


def sections(workdir, program, icap_port):
    return (
        "<profiles><profile><enabled>true</enabled><host>^scoped\\.test$</host>"
        "<add>marked</add></profile></profiles>"
        "<vantori><enabled>true</enabled><directory>%s</directory>"
        "<rules><enabled>true</enabled><comment>gambling</comment><log>false</log><groups>"
        "</groups><profiles></profiles><categories>gambling</categories>"
        "<score_range>50-100</score_range><add_profiles>marked</add_profiles>"
        "<remove_profiles></remove_profiles></rules></vantori>"
        % os.path.join(workdir, "categories")
        + "<rewrite><enabled>true</enabled>"
        + rewrite_rule(r"^X-Mark:\ plain", "X-Mark: rewritten", "client_header")
        + rewrite_rule("post=plain", "post=rewritten", "post_body")
        + "</rewrite>"
        "<external><enabled>true</enabled><programs><enabled>true</enabled><comment></comment>"
        "<groups></groups><profiles>marked</profiles><command>%s</command>"
        "<tempfile>false</tempfile><mode>request</mode><auth_program>false</auth_program>"
        "<headers>request</headers></programs></external>" % program
        + "<icap><enabled>true</enabled><servers><enabled>true</enabled><comment></comment>"
        "<profiles>marked</profiles><host>127.0.0.1</host><service>/modify</service>"
        "<port>%d</port><mode>reqmod</mode></servers></icap>" % icap_port)


@pytest.fixture
def staged_proxy(daemon_factory, dns_factory, icap_factory, workdir):  # noqa: F811
    dns = dns_factory(zones=[ZONE, "test"], mx=[("www.gamble.test." + ZONE, "gambling", 80)],
                      addresses=[("test", "127.0.0.1")])
    icap = icap_factory(icap_modify)
    program = os.path.join(workdir, "mark.sh")
    with open(program, "w") as f:
        f.write("#!/bin/sh\nexec sed 's/ext=plain/ext=program/'\n")
    os.chmod(program, 0o755)
    text = config_text(extra_sections=sections(workdir, program, icap.port))
    rules = (access_rule("allow", addresses="127.0.0.1", rights=ACCESS_ALL)
             + access_rule("allow", addresses=TRANSPARENT_CLIENT,
                           rights="transparent,host-header"))
    text = re.sub(r"<access>.*</access>",
                  "<access><allow-first>true</allow-first><ntlm>false</ntlm>"
                  "<trusted-proxies></trusted-proxies>%s</access>" % rules, text, flags=re.S)
    path = os.path.join(workdir, "stages.xml")
    with open(path, "w") as f:
        f.write(text)
    proxy = daemon_factory(config=path, wrapper=dns.wrapper())
    proxy.start()
    proxy.wait_listening()
    return proxy, icap


def post(proxy, road, host, port):
    """(status line, body) of one POST to host:port on the road."""
    target = "http://%s:%d/page" % (host, port) if road == "proxy form" else "/page"
    body = b"post=plain&ext=plain"
    request = (b"POST %s HTTP/1.1\r\nHost: %s:%d\r\nX-Mark: plain\r\nConnection: close\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
               % (target.encode(), host.encode(), port, len(body)) + body)
    source = (TRANSPARENT_CLIENT, 0) if road == "transparent" else None
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=20,
                                  source_address=source) as s:
        s.sendall(request)
        answer = HttpReader(s).response()
    assert answer is not None, (road, host)
    return answer[0], answer[2]


def stages_applied(received, icap_asked):
    """The stages whose mark the origin received (the ICAP service's only
    when it was asked)."""
    return [stage for stage, (mark, _) in STAGES.items()
            if mark in received and (stage != "ICAP REQMOD" or icap_asked)]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("earned_by", list(EARNED_BY))
def test_stages_scoped_by_a_hosts_profile_apply_on_every_road(staged_proxy,
                                                              origin_factory,  # noqa: F811
                                                              earned_by, road):
    proxy, icap = staged_proxy
    origin = origin_factory(echo())
    # A neighbour earns no profile: no stage touches its request.
    asked = len(icap.requests)
    status, body = post(proxy, road, NEIGHBOUR, origin.port)
    assert status.split()[1] == "200" and body.startswith(b"POST /page HTTP/1.1\r\n"), \
        (road, status, body[:300])
    assert stages_applied(body, len(icap.requests) > asked) == [], (road, body)
    assert len(icap.requests) == asked, icap.requests[-1]
    assert all(plain in body for _, plain in STAGES.values() if plain is not None), body
    host = EARNED_BY[earned_by]
    for spelling in HOST_SPELLINGS:
        written = spelling.format(h=host, H=host.upper())
        asked = len(icap.requests)
        status, body = post(proxy, road, written, origin.port)
        where = (earned_by, road, written, status, body[:400])
        assert status.split()[1] == "200", where
        # Upstream the request line stays as the client wrote it.
        assert body.startswith(b"POST /page HTTP/1.1\r\n"), where
        assert stages_applied(body, len(icap.requests) > asked) == list(STAGES), where
        # The ICAP service is told the host: in the request line in proxy
        # form, in the Host line of a request line as written otherwise.
        line, _, lines = icap.requests[-1][1].partition(b"\r\n")
        if road == "proxy form":
            assert line.lower() == b"post http://%s:%d/page http/1.1" % (
                written.lower().encode(), origin.port), line
        else:
            assert line == b"POST /page HTTP/1.1", line
            assert b"\r\nHost: %s:%d\r\n" % (written.encode(), origin.port) in b"\r\n" + lines, \
                lines
    # The header rewrite said so in the log, as on any road.
    assert wait_for(lambda: "matched 1 times in client header" in read_text(proxy.error_log)), \
        read_text(proxy.error_log)[-2000:]
