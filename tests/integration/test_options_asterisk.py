"""OPTIONS about a server as a whole, through the real daemon: an absolute
URL without path ("OPTIONS http://host:port HTTP/1.1") reaches the origin
as "OPTIONS * HTTP/1.1" when the daemon is the last proxy, and a parent
proxy in its absolute form without path; so does "OPTIONS *" in origin
form (a transparent request, its server in its Host). With a path, or for
another method, the request names that resource."""
import pytest

from test_parents import forward_section
from test_request_road import origin_factory, raw_exchange  # noqa: F401 (pytest fixture)

ANSWER = b"HTTP/1.1 200 OK\r\nAllow: GET, HEAD, OPTIONS\r\nContent-Length: 0\r\n\r\n"

# (method, the request target - "{url}" is "http://127.0.0.1:<port>" -, the
# origin's request line, the parent's request line)
CASES = [
    ("OPTIONS", "{url}", "OPTIONS * HTTP/1.1", "OPTIONS http://127.0.0.1:{port} HTTP/1.1"),
    ("OPTIONS", "{url}/", "OPTIONS / HTTP/1.1", "OPTIONS http://127.0.0.1:{port}/ HTTP/1.1"),
    ("OPTIONS", "{url}/x?y", "OPTIONS /x?y HTTP/1.1",
     "OPTIONS http://127.0.0.1:{port}/x?y HTTP/1.1"),
    ("GET", "{url}", "GET / HTTP/1.1", "GET http://127.0.0.1:{port}/ HTTP/1.1"),
    ("OPTIONS", "*", "OPTIONS * HTTP/1.1", "OPTIONS http://127.0.0.1:{port} HTTP/1.1"),
    ("OPTIONS", "/", "OPTIONS / HTTP/1.1", "OPTIONS http://127.0.0.1:{port}/ HTTP/1.1"),
]


@pytest.mark.parametrize("route", ["direct", "parent"])
@pytest.mark.parametrize("method,target,origin_line,parent_line", CASES,
                         ids=["%s-%s" % (c[0], c[1].replace("{url}", "url")) for c in CASES])
def test_options_without_path_asks_the_whole_server(proxy_factory, origin_factory, route, method,
                                                    target, origin_line, parent_line):
    def script(request, client):
        client.sendall(ANSWER)

    origin = origin_factory(script)
    # The parent is a scripted peer: it answers itself and records what the
    # daemon asked it.
    parent = origin_factory(script) if route == "parent" else None
    sections = forward_section(parent.port) if parent is not None else ""
    proxy = proxy_factory(extra_sections=sections)
    request = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
               % (method, target.format(url="http://127.0.0.1:%d" % origin.port), origin.port))
    answer = raw_exchange(proxy, request.encode())
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
    receiver, line = (origin, origin_line) if parent is None else (parent, parent_line)
    assert len(receiver.requests) == 1
    first = receiver.requests[0].split(b"\r\n", 1)[0].decode()
    assert first == line.format(port=origin.port)
