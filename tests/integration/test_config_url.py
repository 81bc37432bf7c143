"""A configuration given as an http URL (-c http://...) is fetched by the
daemon's own HTTP client and loaded like a file."""
import pytest

from conftest import CONFIG, ScriptedHTTPServer, read_text


def serve_chunked(status, body):
    """A server answering every GET with the status and the body, chunked."""
    data = body.encode()

    def answer(handler):
        handler.send_response(status)
        handler.send_header("Content-Type", "text/xml")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        for start in range(0, len(data), 1000):
            piece = data[start:start + 1000]
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        handler.wfile.write(b"0\r\n\r\n")

    return ScriptedHTTPServer(answer)


def url_of(server, credentials=""):
    return "http://%s127.0.0.1:%d/conf/kestrivan.xml" % (credentials, server.port)


@pytest.fixture
def serve():
    started = []

    def make(status, body):
        s = serve_chunked(status, body)
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()


def test_a_configuration_url_is_fetched_and_applied(daemon_factory, serve):
    # A flawed value proves the fetched document reached the sections: at
    # start-up it stops the daemon as it would from a file.
    server = serve(200, read_text(CONFIG).replace("<timeout>60</timeout>",
                                                  "<timeout>soon</timeout>"))
    d = daemon_factory(config=url_of(server, "admin:pa%3Ass@"))
    d.start(ready_line=None)
    assert d.wait() == 1
    assert ("error: flawed XML file, section general, element general: timeout must be an "
            "integer, but it is given value soon\n") in d.log()
    assert len(server.requests) == 1
    path, headers = server.requests[0]
    assert path == "/conf/kestrivan.xml"
    # base64("admin:pa:ss")
    assert headers["Authorization"] == "Basic YWRtaW46cGE6c3M="
    assert headers["User-Agent"] == "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"


def test_a_good_configuration_url_starts_the_daemon(daemon_factory, serve):
    server = serve(200, read_text(CONFIG))
    d = daemon_factory(config=url_of(server))
    d.start()
    assert len(server.requests) == 1
    assert " error: " not in d.log()


def test_a_configuration_url_answering_404_applies_nothing(daemon_factory, serve):
    server = serve(404, "<html>not here</html>")
    d = daemon_factory(config=url_of(server))
    d.start()
    assert ("error: configuration URL %s: the server answered with status 404\n"
            % url_of(server)) in d.log()
    assert d.running()


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:99999/kestrivan.xml",    # port out of range
    "http://user:secret@127.0.0.1:port/k.xml", # port not a number
    "conf:kestrivan.xml",                      # a colon makes a URL, and this is none
])
def test_a_configuration_url_that_does_not_parse_stops_startup(daemon_factory, url):
    d = daemon_factory(config=url)
    d.start(ready_line=None)
    assert d.wait() == 1
    log = d.log()
    assert "proxy hostname:" not in log
    shown = url.replace(":secret@", ":***@")
    assert "error: configuration URL %s is not a valid http URL\n" % shown in log
    assert "secret" not in log
    assert "config_url_load" in log
