"""No detour to the proxy itself, through the real daemon: a client without
the interface right asks the proxy to fetch from its own listeners (every
local address and name of each, by proxy form, CONNECT, a transparent
request, a prefetch, a parent, a request carrying the proxy's own Via, and a
real loop through squid) and gets a refusal, logged as a breach with its own
address; the administrator's address still reaches the interface."""
import fcntl
import os
import re
import socket
import struct

import pytest

from conftest import SQUID, Squid, config_text, free_port, read_text, wait_for
from test_cache import cache_section
from test_parents import forward_section
from test_prefetch import LOCAL_ORIGIN, prefetch_section
from test_request_road import native_lines, parse_native, raw_exchange

ADMIN = "127.0.0.1"
CLIENT = "127.0.0.5"
CLIENT_RIGHTS = "proxy,transparent,host-header,connect,url-commands"

ADMIN_RULE = """<allow>
      <enabled>true</enabled><comment>administrator</comment><log>false</log>
      <ldap-names></ldap-names><interfaces></interfaces><addresses>127.0.0.1</addresses>
      <authenticate>false</authenticate><user></user><password></password>
      <access>interface,proxy</access><bypass></bypass>
      <interface-user></interface-user><interface-password></interface-password>
      <profiles></profiles>
    </allow>
    """


def detour_config(path, extra_sections):
    """The administrator (127.0.0.1) has the interface without a login, as
    the rule the issue was found with; every other local client has the
    proxy rights without it. CONNECT may reach every port."""
    text = config_text(rights=CLIENT_RIGHTS, connectports="",
                       addresses="127.0.0.2-127.255.255.255", extra_sections=extra_sections)
    text = text.replace("<allow>", ADMIN_RULE + "<allow>", 1)
    with open(path, "w") as f:
        f.write(text)
    return path


def listen_everywhere(port):
    return ("<network><listen><enabled>true</enabled><comment>every address</comment>"
            "<port>%d</port><address></address></listen></network>" % port)


def host_addresses():
    """The IPv4 addresses of this host's interfaces other than loopback."""
    found = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            try:
                answer = fcntl.ioctl(s, 0x8915, struct.pack("256s", name.encode()[:15]))
            except OSError:
                continue  # no IPv4 address
            address = socket.inet_ntoa(answer[20:24])
            if not address.startswith("127."):
                found.append(address)
    return found


def local_names():
    """Names this host's own hosts file gives a local address (no query
    leaves the machine for them)."""
    names = {"localhost"}
    local = set(host_addresses())
    for line in read_text("/etc/hosts").splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) >= 2 and (words[0].startswith("127.") or words[0] in local):
            names.update(words[1:])
    return sorted(names)


class Listener:
    """One listener of the proxy as a client at `source` reaches it."""

    def __init__(self, port, source):
        self.port, self.source = port, source

    def connect(self, timeout):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                        source_address=(self.source, 0))


def exchange(port, request, source=CLIENT):
    """Everything the proxy answers on one connection from `source` until it
    closes."""
    return raw_exchange(Listener(port, source), request, timeout=15)


def proxy_get(host, port, path="/kestrivan/xml", extra=b""):
    return (b"GET http://%s:%d%s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n%s\r\n"
            % (host.encode(), port, path.encode(), host.encode(), port, extra))


def assert_refused(answer, what):
    assert answer.startswith(b"HTTP/1.1 403"), (what, answer[:300])
    assert b"<title>Access denied</title>" in answer, (what, answer[:600])
    # Neither the interface nor its configuration came back.
    assert b"Top Menu" not in answer and b"<general>" not in answer, what


def own_listener_line(client, host, port, address):
    return re.compile(r"\[IP:%s\] Breach: denied: own listener: %s:%d \(%s\)"
                      % (re.escape(client), re.escape(host), port, re.escape(address)))


def breaches(proxy):
    return proxy.log().count("[IP:%s] Breach: denied: own listener: " % CLIENT)


def test_every_detour_to_the_proxy_itself_is_refused(workdir, daemon_factory, origin_server):
    everywhere = free_port("0.0.0.0")
    path = workdir + "/detour.xml"
    proxy = daemon_factory(config=path)
    first = proxy.port  # the -L listener, on 127.0.0.1
    detour_config(path, listen_everywhere(everywhere) + cache_section()
                  + prefetch_section("", threads=1) + LOCAL_ORIGIN)
    proxy.start()
    proxy.wait_listening()
    assert wait_for(lambda: "listening on 0.0.0.0:%d" % everywhere in proxy.log())
    check_detours(proxy, first, everywhere, origin_server)


def check_detours(proxy, first, everywhere, origin):
    # Proxy form, to every local address and name of each listener (the
    # loopback listener answers on its whole block, the other on every
    # address of the host).
    targets = [(first, host) for host in ["127.0.0.1", "127.0.0.5", "0.0.0.0", "2130706433",
                                          "127.1"] + local_names()]
    targets += [(everywhere, host) for host in ["127.0.0.1", "127.9.9.9", "0.0.0.0"]
                + host_addresses() + local_names()]
    for number, (port, host) in enumerate(targets, 1):
        assert_refused(exchange(first, proxy_get(host, port)), (host, port))
        assert wait_for(lambda: breaches(proxy) == number, 5), (host, port, proxy.log())
    log = proxy.log()
    assert own_listener_line(CLIENT, "localhost", first, "127.0.0.1").search(log), log
    assert own_listener_line(CLIENT, "127.0.0.5", first, "127.0.0.5").search(log), log
    for address in host_addresses():
        assert own_listener_line(CLIENT, address, everywhere, address).search(log), log
    # Refused on both logs as a security refusal of the client itself.
    # Access-log records reach the file within a moment, not at once.
    assert wait_for(lambda: len(native_lines(proxy)) == len(targets), 10), native_lines(proxy)
    records = [parse_native(line) for line in native_lines(proxy)]
    for record in records:
        assert (record["client"], record["cache"], record["status"]) == \
            (CLIENT, "TCP_DENIED", "403"), record

    # CONNECT to a listener, by address and by name.
    for port, host in [(first, "127.0.0.1"), (everywhere, "localhost")]:
        answer = exchange(first, b"CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n"
                          % (host.encode(), port, host.encode(), port))
        assert_refused(answer, ("CONNECT", host, port))
        assert b"Connection Established" not in answer
        assert own_listener_line(CLIENT, host, port, "127.0.0.1").search(proxy.log())

    # Transparent requests: to the listener that took it (the loop guard),
    # and to the other listener.
    answer = exchange(first, b"GET /detour HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"Connection: close\r\n\r\n" % first)
    assert answer.startswith(b"HTTP/1.1 404") and b"File not found" in answer, answer[:300]
    assert "[IP:%s] Breach: denied: transparent:%d" % (CLIENT, first) in proxy.log()
    answer = exchange(everywhere, b"GET /detour HTTP/1.1\r\nHost: localhost:%d\r\n"
                      b"Connection: close\r\n\r\n" % first)
    assert_refused(answer, "transparent to the other listener")
    assert own_listener_line(CLIENT, "localhost", first, "127.0.0.1").search(proxy.log())

    # A request carrying the proxy's own Via entry has been here before.
    answer = exchange(first, proxy_get("127.0.0.1", origin.port, "/first"))
    assert answer.startswith(b"HTTP/1.1 200"), answer[:300]
    entry = origin.requests[-1][1]["Via"]
    assert re.fullmatch(r"1\.1 127\.0\.0\.1:%d \(Kestrivan [^()]+\)" % first, entry), entry
    for via in [entry, "1.1 other.example (proxy), " + entry]:
        asked = len(origin.requests)
        answer = exchange(first, proxy_get("127.0.0.1", origin.port, "/again",
                                           b"Via: %s\r\n" % via.encode()))
        assert_refused(answer, via)
        assert len(origin.requests) == asked
        assert "[IP:%s] Breach: denied: loop: Via: %s" % (CLIENT, via) in proxy.log()
    # Another proxy's entry, or this proxy's entry for a port it does not
    # listen on, is no loop.
    for via in ["1.1 other.example (proxy)", entry.replace(":%d " % first, ":%d " % origin.port)]:
        answer = exchange(first, proxy_get("127.0.0.1", origin.port, "/passes",
                                           b"Via: %s\r\n" % via.encode()))
        assert answer.startswith(b"HTTP/1.1 200"), (via, answer[:300])

    # A prefetch of the interface: queued, then refused where its connection
    # would be made, and nothing of it is cached.
    answer = exchange(first, proxy_get("xx--prefetch.127.0.0.1", first))
    assert answer.startswith(b"HTTP/1.1 404"), answer[:300]
    assert wait_for(lambda: own_listener_line("prefetch", "127.0.0.1", first, "127.0.0.1")
                    .search(proxy.log()))
    assert wait_for(lambda: any(r["client"] == "prefetch" and r["cache"] == "TCP_DENIED"
                                for r in map(parse_native, native_lines(proxy))))
    answer = exchange(first, proxy_get("xx--offline.127.0.0.1", first))
    assert answer.startswith(b"HTTP/1.1 404") and b"Cache file not found" in answer

    # The administrator still reaches the interface directly, in proxy form
    # and in origin form; the client reaches only its refusal.
    answer = exchange(first, b"GET http://kestrivan/xml HTTP/1.1\r\nHost: kestrivan\r\n"
                      b"Connection: close\r\n\r\n", source=ADMIN)
    assert answer.startswith(b"HTTP/1.1 200") and b"<general>" in answer, answer[:300]
    answer = exchange(first, b"GET /kestrivan/connections HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"Connection: close\r\n\r\n" % first, source=ADMIN)
    assert answer.startswith(b"HTTP/1.1 200") and b"Top Menu" in answer, answer[:300]
    answer = exchange(first, b"GET http://kestrivan/xml HTTP/1.1\r\nHost: kestrivan\r\n"
                      b"Connection: close\r\n\r\n")
    assert b"Access denied" in answer and b"<general>" not in answer


@pytest.fixture
def looping_squid(workdir, daemon_factory):
    """A proxy whose parent is a squid whose parent is the proxy: only the
    proxy's own Via entry ends the loop. The proxy is listening before squid
    starts (squid takes a parent that refused its first probe for dead)."""
    if not os.access(SQUID, os.X_OK):
        pytest.skip("squid is not installed (scripts/install-test-deps.sh)")
    path = workdir + "/loop.xml"
    proxy = daemon_factory(config=path)
    squid = Squid(workdir, "loop", [
        "cache_peer 127.0.0.1 parent %d 0 no-query no-digest default" % proxy.port,
        "never_direct allow all",
        "http_access allow all",
    ])
    detour_config(path, forward_section(squid.port))
    proxy.start()
    proxy.wait_listening()
    try:
        yield proxy, squid.start()
    finally:
        squid.stop()


def test_a_loop_through_squid_and_a_detour_through_it_are_refused(looping_squid, origin_server):
    proxy, squid = looping_squid
    answer = exchange(proxy.port, proxy_get("127.0.0.1", origin_server.port, "/loop"))
    assert answer.startswith(b"HTTP/1.1 403"), answer[:600]
    assert origin_server.requests == []
    assert wait_for(lambda: "/loop" in read_text(squid.access_log))
    # The second pass came from squid's address, with both entries.
    line = re.search(r"\[IP:127\.0\.0\.1\] Breach: denied: loop: Via: (.*)", proxy.log())
    assert line, proxy.log()
    assert "127.0.0.1:%d (Kestrivan " % proxy.port in line.group(1)
    assert "loop.test" in line.group(1)

    # A detour through the parent is refused before anything reaches it.
    served = read_text(squid.access_log).count("\n")
    assert_refused(exchange(proxy.port, proxy_get("localhost", proxy.port)), "through squid")
    assert own_listener_line(CLIENT, "localhost", proxy.port, "127.0.0.1").search(proxy.log())
    assert read_text(squid.access_log).count("\n") == served
    assert "/kestrivan/xml" not in read_text(squid.access_log)
