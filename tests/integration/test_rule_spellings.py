"""Rules that cannot be sidestepped, through the real daemon: every spelling
a server takes for the same host or path (letter case, a trailing dot, an
address written in another notation the resolver takes, runs of '/', dot
segments plain or escaped, segment parameters, escaped letters, '/' written
"%2F", "%5C" or '\\') is refused
by each kind of rule that refuses the plain one - URL filter host and path,
black-list domain and URL, MIME filter host and path, a URL rule scoped by a
site category, the DNS block list - in proxy form and through the Host
header (and on the other roads: a CONNECT tunnel, an FTP URL, URL commands
before the host), and sent elsewhere by a redirect rule that sends the
plain one; rules scoped by a profile a host earns (limits, the header
filter) hold on both roads. The interface answers origin-form requests only
for its own Host. Credentials no rule verifies are test_rule_credentials'."""
import os
import re
import socket

import pytest

from conftest import ACCESS_ALL, HttpReader, config_text, read_text, wait_for
from test_ftp import ftp_section
from test_ftp import pyftpd  # noqa: F401 (fixture)
from test_header_filter import header_filtering, header_rule, split
from test_mime_filter import echo
from test_mime_filter import rule as mime_rule
from test_redirect import redirect_rule
from test_request_road import nginx, origin_factory, raw_exchange  # noqa: F401 (fixture)
from test_url_filter import log_lines
from test_url_filter import rule as url_rule
from test_vantori import ZONE

# Each rule kind: the filter name its refusal writes into the extended log,
# the plain host and path it refuses, and whether the origin is asked before
# the refusal (the MIME filter judges the answer).
PATH_SPELLINGS = ["{p}", "/{p}", "/.{p}", "/x/..{p}", "/%2e{p}", "/x/%2E%2e{p}", "/;x=1{p}",
                  "/x/..;{p}", "{p};x=1"]
# The same path to an origin that reads "%2F", "%5C" and '\' as '/' (nginx
# decodes "%2F" and merges slashes; Windows servers take '\'), and to an
# FTP server, which this proxy sends the path decoded: {r} is the path
# without its leading '/'.
SLASH_SPELLINGS = ["/%2f{r}", "/%2F{r}", "/x/..%2f{r}", "/x/%2e%2e%2f{r}", "/%5c{r}",
                   "/x/..%5C{r}", "/\\{r}", "/x\\..\\{r}"]
PATH_SPELLINGS += SLASH_SPELLINGS


def spelled(spelling, path):
    return spelling.format(p=path, r=path[1:])


HOST_SPELLINGS = ["{h}", "{H}", "{h}.", "{H}."]
# 127.0.0.1 as the resolver also reads it: fewer parts, one number, octal
# parts, leading zeros, a trailing dot.
ADDRESS_SPELLINGS = ["127.0.0.1", "127.1", "127.0.1", "2130706433", "0177.0.0.1",
                     "127.000.000.001", "127.0.0.1."]
BLOCK_LIST_ZONE = "bl.test"

KINDS = {
    "url filter host": ("url-filter", "evil.test", "/page", False),
    "url filter path": ("url-filter", "127.0.0.1", "/admin", False),
    "black list domain": ("urlbl ads", "blocked.test", "/page", False),
    "black list url": ("urlbl ads", "127.0.0.1", "/secret/x", False),
    "mime filter host": ("mime-filter", "mime.test", "/page", True),
    "mime filter path": ("mime-filter", "127.0.0.1", "/private", True),
    "site category": ("url-filter", "www.adult.test", "/page", False),
    "dns block list": ("DNSBL", "www.listed.test", "/page", False),
    "url filter address": ("url-filter", "127.0.0.1", "/iphost", False),
    "black list address": ("urlbl ads", "127.0.0.1", "/secret/x", False),
}


def unreserved_escaped(path):
    """The path with its first letter after "/" written as an escape."""
    return re.sub(r"/([a-z])", lambda m: "/%%%02x" % ord(m.group(1)), path, count=1)


def spellings(kind):
    """(target host, path) pairs: the plain one first."""
    _, host, path, _ = KINDS[kind]
    if kind.endswith("address"):
        return [(s, path) for s in ADDRESS_SPELLINGS]
    if kind.endswith("host") or kind.endswith("domain") or kind in ("site category",
                                                                      "dns block list"):
        return [(s.format(h=host, H=host.upper()), path) for s in HOST_SPELLINGS]
    return ([(host, spelled(s, path)) for s in PATH_SPELLINGS]
            + [(host, unreserved_escaped(path))])


def filter_sections(workdir):
    folder = os.path.join(workdir, "blacklists", "ads")
    os.makedirs(folder)
    with open(os.path.join(folder, "domains"), "w") as f:
        f.write("blocked.test\n")
    with open(os.path.join(folder, "urls"), "w") as f:
        f.write("127.0.0.1/secret\n")
    return (
        "<url-filtering><enabled>true</enabled><order>allow-by-default</order>"
        "<template></template>"
        + url_rule("deny", "evil host", host=r"^evil\.test$")
        + url_rule("deny", "admin pages", path="^/admin")
        + url_rule("deny", "adult sites", profiles="adult-site")
        + url_rule("deny", "one address", host=r"^127\.0\.0\.1$", path="^/iphost")
        + "</url-filtering>"
        "<urlblacklist><enabled>true</enabled><order>allow-by-default</order>"
        "<directory>%s</directory><template></template>"
        "<deny><enabled>true</enabled><comment>ads</comment><groups></groups><profiles>"
        "</profiles><categories>ads</categories><template></template></deny></urlblacklist>"
        % os.path.dirname(folder)
        + "<mime-filtering><enabled>true</enabled><order>allow-by-default</order>"
        "<template></template>"
        + mime_rule("deny", "pages of one host", "text/html", host=r"^mime\.test$")
        + mime_rule("deny", "private pages", "text/html", path="^/private")
        + "</mime-filtering>"
        "<vantori><enabled>true</enabled><directory>%s</directory>"
        "<rules><enabled>true</enabled><comment>adult</comment><log>false</log><groups></groups>"
        "<profiles></profiles><categories>porn</categories><score_range>50-100</score_range>"
        "<add_profiles>adult-site</add_profiles><remove_profiles></remove_profiles></rules>"
        "</vantori>"
        "<dnsbl><enabled>true</enabled><template></template><zone>%s</zone>"
        "<addresses>127.0.0.2-127.0.0.255</addresses></dnsbl>"
        % (os.path.join(workdir, "categories"), BLOCK_LIST_ZONE))


def filtering_daemon(daemon_factory, dns_factory, workdir, extra_sections=""):
    dns = dns_factory(zones=[ZONE, "test"],
                      mx=[("www.adult.test." + ZONE, "porn", 90)],
                      addresses=[("test", "127.0.0.1"),
                                 ("listed.test." + BLOCK_LIST_ZONE, "127.0.0.2")])
    path = os.path.join(workdir, "kestrivan.xml")
    with open(path, "w") as f:
        f.write(config_text(extra_sections=filter_sections(workdir) + extra_sections))
    proxy = daemon_factory(config=path, wrapper=dns.wrapper())
    proxy.start()
    proxy.wait_listening()
    assert wait_for(lambda: "loaded 1 categories" in proxy.log(), 10), proxy.log()
    return proxy


@pytest.fixture
def filtering_proxy(daemon_factory, dns_factory, workdir):
    return filtering_daemon(daemon_factory, dns_factory, workdir)


def send(proxy, request):
    """(status line, body) of one request on a connection of its own."""
    with proxy.connect(timeout=20) as s:
        s.sendall(request)
        answer = HttpReader(s).response()
    assert answer is not None, request
    return answer[0], answer[2]


def through(proxy, road, host, port, path):
    """One GET in proxy form, or in origin form with the host in Host."""
    target = "http://%s:%d%s" % (host, port, path) if road == "proxy form" else path
    request = "GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (target, host, port)
    return send(proxy, request.encode())


@pytest.mark.parametrize("road", ["proxy form", "Host header"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_every_spelling_is_refused_as_the_plain_one(filtering_proxy, origin_factory, kind,  # noqa: F811
                                                    road):
    proxy = filtering_proxy
    origin = origin_factory(echo)
    filter_name, _, _, asks_origin = KINDS[kind]
    query = "?type=text/html"
    # A neighbour that no rule refuses reaches the origin: the rules hold
    # for what they name, not for everything.
    _, body = through(proxy, road, "127.0.0.1", origin.port, "/public" + query)
    assert body.startswith(b"echo GET /public"), body[:200]
    # Records follow the answers: each request's is awaited before the next.
    assert wait_for(lambda: "/public" in read_text(proxy.extended_log), 10)
    for host, path in spellings(kind):
        where = "%s %s %s%s" % (road, kind, host, path)
        asked = len(origin.requests)
        before = len(log_lines(proxy.extended_log))
        status, body = through(proxy, road, host, origin.port, path + query)
        assert b"echo GET" not in body, (where, status, body[:300])
        assert re.search(rb"<title>Page (Blocked|blacklisted)</title>", body), \
            (where, status, body[:300])
        if not asks_origin:
            assert len(origin.requests) == asked, where  # refused before going upstream
        assert wait_for(lambda: len(log_lines(proxy.extended_log)) > before, 10), where
        assert re.search('"%s[ "]' % filter_name, log_lines(proxy.extended_log)[-1]), \
            (where, log_lines(proxy.extended_log)[-1])
        # Upstream, when asked at all, got the path as the client wrote it.
        if asks_origin:
            assert origin.requests[-1].split(b"\r\n")[0] == \
                ("GET %s%s HTTP/1.1" % (path, query)).encode(), (where, origin.requests[-1])


# The other roads a request takes to a host: a CONNECT tunnel (for the rules
# of a host alone: a tunnel has no path), an FTP URL, and URL commands in front of the
# host in proxy form and in the Host header. Each spelling is refused before
# anything is asked of the origin. The MIME filter judges answers, which
# these refusals never reach.
OTHER_ROADS = [(kind, road) for kind in KINDS if not KINDS[kind][3]
               for road in ["CONNECT", "FTP", "commands in proxy form", "commands in Host header"]
               if road != "CONNECT" or KINDS[kind][2] == "/page"]


@pytest.mark.parametrize("kind,road", OTHER_ROADS)
def test_every_spelling_is_refused_on_the_other_roads(filtering_proxy, origin_factory,  # noqa: F811
                                                      kind, road):
    proxy = filtering_proxy
    origin = origin_factory(echo)
    filter_name = KINDS[kind][0]
    for host, path in spellings(kind):
        if road == "CONNECT":
            request = "CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\n\r\n" % (host, host)
        elif road == "FTP":
            request = ("GET ftp://%s:%d%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                       % (host, origin.port, path, host))
        else:
            labelled = "xx--fresh." + host
            target = ("http://%s:%d%s" % (labelled, origin.port, path)
                      if road.endswith("proxy form") else path)
            request = "GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (
                target, labelled, origin.port)
        where = "%s %s %s%s" % (road, kind, host, path)
        before = len(log_lines(proxy.extended_log))
        status, body = send(proxy, request.encode())
        assert re.search(rb"<title>Page (Blocked|blacklisted)</title>", body), \
            (where, status, body[:300])
        assert origin.requests == [], where
        assert wait_for(lambda: len(log_lines(proxy.extended_log)) > before, 10), where
        assert re.search('"%s[ "]' % filter_name, log_lines(proxy.extended_log)[-1]), \
            (where, log_lines(proxy.extended_log)[-1])


# The origins' own logs: nginx serves "/%2fadmin/secret.txt" and
# "/x/..%2fadmin/secret.txt" as "/admin/secret.txt" (asked directly, it
# does), so those spellings are refused before nginx hears of them, by the
# URL filter and by the black list's URL alike; paths no rule refuses reach
# nginx exactly as the client wrote them.
PROTECTED = [("/admin/secret.txt", "url-filter"), ("/secret/list.txt", "urlbl ads")]
PASSED = ["/public%2fpage.html", "/x/..%2fpublic/page.html", "/x/%2e%2e%2fpublic/page.html",
          "/public/a%5c..%5cpage.html"]


def direct(port, path):
    """(status, body) of a GET sent straight to the origin."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                  % (path.encode(), port))
        answer = HttpReader(s).response()
    assert answer is not None, path
    return int(answer[0].split()[1]), answer[2]


def nginx_requests(nginx):
    return [line for line in read_text(nginx["access"]).splitlines() if line.strip()]


@pytest.mark.parametrize("road", ["proxy form", "Host header"])
def test_encoded_slashes_never_reach_nginx_and_others_reach_it_as_written(
        filtering_proxy, nginx, workdir, road):  # noqa: F811
    proxy = filtering_proxy
    root = os.path.join(workdir, "www")
    for path in [p for p, _ in PROTECTED] + ["/public/page.html"]:
        os.makedirs(os.path.dirname(root + path), exist_ok=True)
        with open(root + path, "wb") as f:
            f.write(b"file " + path.encode())
    cases = [(spelled(spelling, plain), plain, filter_name) for plain, filter_name in PROTECTED
             for spelling in ["{p}"] + SLASH_SPELLINGS]
    # What nginx does with the encoded slashes, asked directly.
    for path, plain, _ in cases:
        if "%2" in path:
            asked = len(nginx_requests(nginx))
            assert direct(nginx["port"], path) == (200, b"file " + plain.encode()), path
            assert wait_for(lambda: len(nginx_requests(nginx)) > asked, 10), path
    asked = len(nginx_requests(nginx))
    for path, plain, filter_name in cases:
        where = "%s %s" % (road, path)
        before = len(log_lines(proxy.extended_log))
        status, body = through(proxy, road, "127.0.0.1", nginx["port"], path)
        assert re.search(rb"<title>Page (Blocked|blacklisted)</title>", body), \
            (where, status, body[:300])
        assert wait_for(lambda: len(log_lines(proxy.extended_log)) > before, 10), where
        assert re.search('"%s[ "]' % filter_name, log_lines(proxy.extended_log)[-1]), where
    # The paths no rule refuses reach nginx as written, and are answered as
    # nginx answers them; nothing else reached it (the lines of the allowed
    # requests, awaited, come after any a refused one would have left).
    for count, path in enumerate(PASSED):
        status, body = through(proxy, road, "127.0.0.1", nginx["port"], path)
        lines = asked + 2 * count
        assert wait_for(lambda: len(nginx_requests(nginx)) > lines, 10), (road, path)
        assert nginx_requests(nginx)[lines:] == [nginx_requests(nginx)[lines]] and \
            '"GET %s HTTP/1.1"' % path in nginx_requests(nginx)[lines], \
            (road, path, nginx_requests(nginx)[asked:])
        assert (int(status.split()[1]), body) == direct(nginx["port"], path), (road, path)
        assert wait_for(lambda: len(nginx_requests(nginx)) > lines + 1, 10), (road, path)


# Over FTP the proxy itself sends the path decoded ("CWD //admin/f.txt"),
# and the server resolves it: the rules judge what is sent. The FTP
# server's log shows nothing of a refused path, and the path of an allowed
# one as sent.
@pytest.fixture
def ftp_filtering(proxy_factory, daemon_factory, dns_factory, workdir, pyftpd):  # noqa: F811
    for path in ["admin/f.txt", "secret/list.txt", "pub/f.txt"]:
        os.makedirs(os.path.dirname(os.path.join(pyftpd["root"], path)), exist_ok=True)
        with open(os.path.join(pyftpd["root"], path), "wb") as f:
            f.write(b"file /" + path.encode())
    open_proxy = proxy_factory(extra_sections=ftp_section())
    proxy = filtering_daemon(daemon_factory, dns_factory, workdir, ftp_section())
    return open_proxy, proxy


def ftp_get(proxy, url):
    with proxy.connect(timeout=20) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                  % url.encode())
        answer = HttpReader(s).response()
    assert answer is not None, url
    return int(answer[0].split()[1]), answer[2]


def test_encoded_slashes_over_ftp_are_judged_as_sent(ftp_filtering, pyftpd):  # noqa: F811
    open_proxy, proxy = ftp_filtering
    base = pyftpd["base"]

    def retrieved():
        return re.findall(r"RETR %s(\S*) completed" % re.escape(pyftpd["root"]),
                          read_text(pyftpd["log"]))

    cases = [(spelled(spelling, plain), plain) for plain in ["/admin/f.txt", "/secret/list.txt"]
             for spelling in ["{p}"] + SLASH_SPELLINGS]
    # Sent decoded ("//admin/f.txt", "/x/../admin/f.txt"), the server finds
    # the file.
    for path, plain in cases:
        if "%2f" in path.lower():
            count = len(retrieved())
            assert ftp_get(open_proxy, base + path) == (200, b"file " + plain.encode()), path
            assert wait_for(lambda: len(retrieved()) > count, 10), path
    log = len(read_text(pyftpd["log"]))
    for path, _ in cases:
        status, body = ftp_get(proxy, base + path)
        assert re.search(rb"<title>Page (Blocked|blacklisted)</title>", body), \
            (path, status, body[:300])
    # Allowed: the server is asked for the path as this proxy sends it; its
    # lines, awaited, come after any a refused request would have left.
    count = len(retrieved())
    for path in ["/pub%2ff.txt", "/x/..%2fpub/f.txt"]:
        assert ftp_get(proxy, base + path) == (200, b"file /pub/f.txt"), path
    assert wait_for(lambda: len(retrieved()) == count + 2, 10), read_text(pyftpd["log"])[log:]
    since = read_text(pyftpd["log"])[log:]
    assert "admin" not in since and "secret" not in since, since


# Rules that name no host themselves but are scoped by a profile that a
# host earns: the limits (which decide before an origin-form request has
# taken its host from the Host header) and the header filter of the request
# hold for every spelling of the host on both roads.
@pytest.fixture
def profiling_proxy(daemon_factory, dns_factory, workdir):
    dns = dns_factory(zones=["test"], addresses=[("test", "127.0.0.1")])
    sections = (
        "<profiles>"
        "<profile><enabled>true</enabled><host>^social\\.test$</host><add>social</add></profile>"
        "<profile><enabled>true</enabled><host>^private\\.test$</host><add>private</add>"
        "</profile></profiles>"
        "<limits><enabled>true</enabled><rules><enabled>true</enabled><comment>social</comment>"
        "<groups></groups><profiles>social</profiles><block>true</block><template></template>"
        "<download_limit>0</download_limit><upload_limit>0</upload_limit>"
        "<request_limit>0</request_limit><rate>0</rate><time_mode>span</time_mode>"
        "<options></options></rules></limits>"
        + header_filtering("allow-by-default",
                           header_rule("deny", "^x-secret$", direction="client",
                                       profiles="private")))
    path = os.path.join(workdir, "profiles.xml")
    with open(path, "w") as f:
        f.write(config_text(extra_sections=sections))
    proxy = daemon_factory(config=path, wrapper=dns.wrapper())
    proxy.start()
    proxy.wait_listening()
    return proxy


@pytest.mark.parametrize("road", ["proxy form", "Host header"])
def test_rules_scoped_by_a_hosts_profile_hold_on_every_road(profiling_proxy,
                                                            origin_factory,  # noqa: F811
                                                            road):
    proxy = profiling_proxy
    origin = origin_factory(echo)

    def ask(host):
        target = "http://%s:%d/page" % (host, origin.port) if road == "proxy form" else "/page"
        return send(proxy, b"GET %s HTTP/1.1\r\nHost: %s:%d\r\nX-Secret: 1\r\n"
                           b"Connection: close\r\n\r\n"
                    % (target.encode(), host.encode(), origin.port))

    # A neighbour is served with its line.
    _, body = ask("127.0.0.1")
    assert body.startswith(b"echo GET /page") and b"\r\nX-Secret: 1\r\n" in body, body[:300]
    for spelling in HOST_SPELLINGS:
        host = spelling.format(h="social.test", H="SOCIAL.TEST")
        asked = len(origin.requests)
        status, body = ask(host)
        assert b"<title>Page Blocked</title>" in body and len(origin.requests) == asked, \
            (road, host, status, body[:300])
        # Recorded as the refusal of the URL asked for, on either road.
        url = "http://%s:%d/page" % (host.lower(), origin.port)
        assert wait_for(lambda: url in read_text(proxy.access_log), 10), url
        record = [line for line in log_lines(proxy.access_log) if url in line][-1]
        assert " TCP_DENIED/403 " in record, record
        host = spelling.format(h="private.test", H="PRIVATE.TEST")
        status, body = ask(host)
        assert body.startswith(b"echo GET /page"), (road, host, status, body[:300])
        assert b"X-Secret" not in body, (road, host, body[:300])


# Redirect rules: every spelling of the URL a rule sends elsewhere is sent
# there too; a rule that matches the URL as written takes its groups from it.
REDIRECTED = [("redir.test", s, "/x") for s in HOST_SPELLINGS] + \
             [("127.0.0.1", "", spelled(s, "/rpath")) for s in PATH_SPELLINGS] + \
             [(s, "", "/rpath") for s in ADDRESS_SPELLINGS]


@pytest.fixture
def redirecting_proxy(proxy_factory, origin_factory):  # noqa: F811
    origin = origin_factory(echo)
    rules = (redirect_rule(r"^http://redir\.test/", "http://127.0.0.1:1/moved")
             + redirect_rule(r"^http://127\.0\.0\.1/rpath", "http://127.0.0.1:1/moved")
             + redirect_rule(r"^http://keep\.test/(.*)", "http://127.0.0.1/kept/$1",
                             action="rewrite", port=origin.port))
    proxy = proxy_factory(extra_sections="<redirect><enabled>true</enabled>%s</redirect>" % rules)
    return proxy, origin


@pytest.mark.parametrize("road", ["proxy form", "Host header"])
def test_every_spelling_is_redirected_as_the_plain_one(redirecting_proxy, road):
    proxy, origin = redirecting_proxy
    for host, spelling, path in REDIRECTED:
        host = spelling.format(h=host, H=host.upper()) if spelling else host
        where = "%s %s%s" % (road, host, path)
        status, body = through(proxy, road, host, origin.port, path)
        assert status.split()[1] == "302", (where, status, body[:200])
        assert origin.requests == [], (where, origin.requests)
    # Rewritten in place: groups of the URL as written keep its bytes; a
    # spelling the rule reads only in the canonical form gets that form.
    for host, path, received in [("keep.test", "/a//b;c=1", "/kept/a//b;c=1"),
                                 ("KEEP.TEST.", "/a/./b", "/kept/a/b")]:
        status, body = through(proxy, road, host, 80, path)
        assert status.split()[1] == "200", (road, host, path, status, body[:200])
        assert split(body)[0][0] == ("echo GET %s HTTP/1.1" % received).encode(), \
            (road, host, path, body[:200])


# ---------------------------------------------------------------------------
# The interface in origin form: only a Host that names this proxy reaches it.

@pytest.mark.parametrize("host,interface", [
    ("{origin}", False),
    ("kestrivan", True),
    ("localhost", True),       # the configured host name
    ("{listener}", True),      # the address and port the client reached
    ("127.0.0.1:1", False),    # the listening address, another port
])
def test_interface_paths_belong_to_the_host_named(proxy_factory, origin_factory, host,  # noqa: F811
                                                  interface):
    proxy = proxy_factory(rights=ACCESS_ALL + ",interface")
    origin = origin_factory(echo)
    host = host.format(origin="127.0.0.1:%d" % origin.port, listener="127.0.0.1:%d" % proxy.port)
    # The configuration document has no length: it ends with the connection.
    answer = raw_exchange(proxy, b"GET /kestrivan/xml HTTP/1.1\r\nHost: %s\r\n"
                                 b"Connection: close\r\n\r\n" % host.encode())
    if interface:
        assert b"<access>" in answer, (host, answer[:300])
        assert origin.requests == []
        return
    assert b"<access>" not in answer, (host, answer[:300])
    if host == "127.0.0.1:%d" % origin.port:
        assert b"\r\n\r\necho GET /kestrivan/xml HTTP/1.1" in answer, (host, answer[:300])
