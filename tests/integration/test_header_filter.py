"""The header filter through the daemon, against a scripted origin that
echoes the request it received: lines removed and added on both sides in both
orders and by profile, with one table of rules and expectations, and the
secrets of removed lines kept out of the error log."""
import pytest

from conftest import wait_for
from test_request_road import origin_factory, raw_exchange  # noqa: F401 (fixture)


def echo(headers=(), status=b"200 OK", body=None):
    """An origin script: answers with the header lines given and, as its body,
    the request it received (or the body given)."""
    def script(request, client):
        payload = request if body is None else body
        client.sendall(b"HTTP/1.1 " + status + b"\r\n" + b"".join(h + b"\r\n" for h in headers)
                       + b"Content-Length: %d\r\n\r\n" % len(payload) + payload)
    return script


def split(answer):
    """(header lines, body) of a whole answer."""
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n"), body


def header_rule(kind, name="", value="", direction="client,server", profiles="",
                enabled="true"):
    return ("<%(kind)s><enabled>%(enabled)s</enabled><comment></comment><groups></groups>"
            "<profiles>%(profiles)s</profiles><name>%(name)s</name><value>%(value)s</value>"
            "<direction>%(direction)s</direction></%(kind)s>" % locals())


def header_filtering(order, rules):
    return ("<header-filtering><enabled>true</enabled><order>%s</order>%s</header-filtering>"
            % (order, rules))


REQUEST_LINES = b"X-Tracking: client\r\nX-Keep: yes\r\nAccept-Language: de\r\nCookie: sid=topsecret\r\n"
RESPONSE_LINES = (b"X-Tracking: server", b"X-Other: o", b"Set-Cookie: s=srvsecret")

# order, rules, the profiles of the client's access rule -> the lines the
# origin receives and the lines the client receives ("+" present, "-" absent).
CASES = [
    ("allow-by-default", "", "",
     "+X-Tracking: client +X-Keep: yes +Cookie: sid=topsecret",
     "+X-Tracking: server +X-Other: o"),
    ("allow-by-default", header_rule("deny", "^x-tracking$"), "",
     "-X-Tracking +X-Keep: yes +Accept-Language: de",
     "-X-Tracking +X-Other: o"),
    ("allow-by-default", header_rule("deny", "tracking|cookie", direction="client"), "",
     "-X-Tracking -Cookie +X-Keep: yes", "+X-Tracking: server +Set-Cookie: s=srvsecret"),
    ("allow-by-default", header_rule("deny", "^x-") + header_rule("allow", value="^yes$"), "",
     "-X-Tracking +X-Keep: yes", "-X-Tracking -X-Other"),
    ("allow-by-default", header_rule("deny", "^x-", profiles="strict"), "",
     "+X-Tracking: client", "+X-Other: o"),
    ("allow-by-default", header_rule("deny", "^x-", profiles="strict"), "strict",
     "-X-Tracking -X-Keep", "-X-Other"),
    ("deny-by-default", header_rule("allow", "^(x-keep|cookie)$"), "",
     "+X-Keep: yes +Cookie: sid=topsecret -X-Tracking -Accept-Language",
     "-X-Tracking -X-Other -Set-Cookie"),
    ("allow-by-default",
     header_rule("insert", "X-Proxy", "kestrivan", direction="client")
     + header_rule("insert", "X-Served-By", "kestrivan", direction="server"), "",
     "+X-Proxy: kestrivan +X-Tracking: client -X-Served-By",
     "+X-Served-By: kestrivan +X-Other: o -X-Proxy"),
]


def check(lines, expectations, where):
    """Each "+Name: value" is a line of lines, each "-Name" no line's name."""
    text = [line.decode() for line in lines]
    names = [line.split(":", 1)[0].lower() for line in text]
    tokens = []
    for word in expectations.split(" "):
        if word[:1] in ("+", "-"):
            tokens.append(word)
        else:
            tokens[-1] += " " + word
    for token in tokens:
        if token[0] == "+":
            assert token[1:] in text, (where, token, text)
        else:
            assert token[1:].lower() not in names, (where, token, text)


@pytest.mark.parametrize("order, rules, profiles, upstream, downstream", CASES)
def test_lines_removed_and_added(proxy_factory, origin_factory, order, rules, profiles,
                                 upstream, downstream):
    origin = origin_factory(echo(RESPONSE_LINES))
    proxy = proxy_factory(profiles=profiles, extra_sections=header_filtering(order, rules))
    request = (b"GET http://127.0.0.1:%d/x HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
               % (origin.port, origin.port)) + REQUEST_LINES + b"\r\n"
    lines, body = split(raw_exchange(proxy, request))
    assert lines[0].startswith(b"HTTP/1.1 200"), lines
    received, _ = split(body)
    where = "%s %s [%s]" % (order, rules, profiles)
    check(received[1:], upstream, where)
    check(lines[1:], downstream, where)


# A value on which "(a+)+b" backtracks past the match limit: a long run of
# "a" with no "b" right after it, and a "b" further on.
RUN = b"a" * 40 + b"!b"


@pytest.mark.parametrize("order, rules", [
    ("allow-by-default", header_rule("deny", value="(a+)+b")),
    ("deny-by-default", header_rule("allow", value="(a+)+b") + header_rule("allow", "^x-keep$")),
], ids=["deny-rule", "allow-rules"])
def test_pattern_that_gives_up_is_read_as_refusing(proxy_factory, origin_factory, order, rules):
    """A line whose value makes a rule's pattern give up is removed by a deny
    rule and kept by no allow rule; the other lines are decided as ever, and
    each header that had one logs it once."""
    origin = origin_factory(echo((b"X-Run: " + RUN, b"X-Keep: server", b"X-Also: " + RUN)))
    proxy = proxy_factory(extra_sections=header_filtering(order, rules))
    request = (b"GET http://127.0.0.1:%d/x HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
               b"X-Run: %s\r\nX-Keep: yes\r\nX-Also: %s\r\n\r\n"
               % (origin.port, origin.port, RUN, RUN))
    lines, body = split(raw_exchange(proxy, request))
    assert lines[0].startswith(b"HTTP/1.1 200"), lines
    received, _ = split(body)
    check(received[1:], "-X-Run -X-Also +X-Keep: yes", order)
    check(lines[1:], "-X-Run -X-Also +X-Keep: server", order)
    line = "header filter: pattern gave up (read as refusing): http://127.0.0.1:%d/x" % origin.port
    assert wait_for(lambda: proxy.log().count(line) >= 2, 5), proxy.log()
    assert proxy.log().count(line) == 2, proxy.log()


def test_secrets_never_reach_the_log(proxy_factory, origin_factory):
    origin = origin_factory(echo(RESPONSE_LINES))
    rules = (header_rule("deny", "^(cookie|set-cookie|authorization)$")
             + header_rule("insert", "Authorization", "Basic c2VjcmV0OnB3", direction="client"))
    proxy = proxy_factory(extra_sections=header_filtering("allow-by-default", rules))
    request = (b"GET http://127.0.0.1:%d/x HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
               b"Authorization: Basic dXNlcjp0b3BzZWNyZXQ=\r\n" % (origin.port, origin.port)
               + REQUEST_LINES + b"\r\n")
    lines, _ = split(raw_exchange(proxy, request))
    assert b"Set-Cookie: s=srvsecret" not in lines
    assert wait_for(lambda: "removed: from server: Set-Cookie: ***" in proxy.log(), 5)
    log = proxy.log()
    assert "removed: from client: Cookie: ***" in log
    assert "removed: from client: Authorization: ***" in log
    assert "added: to client: Authorization: ***" in log
    assert "removed: from client: X-Tracking" not in log
    for secret in ("topsecret", "dXNlcjp0b3BzZWNyZXQ", "c2VjcmV0OnB3", "srvsecret"):
        assert secret not in log, secret
