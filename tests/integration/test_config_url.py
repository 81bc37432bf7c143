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
    text = read_text(CONFIG).replace("<timeout>60</timeout>", "<timeout>soon</timeout>")
    line = 1 + text[:text.index("<timeout>soon")].count("\n")
    # Named as logs may show it: without the URL's password.
    assert ("error: flawed XML file, section general, element general: timeout must be an "
            "integer from 1 up, but it is given value soon (in URL http://admin:***@127.0.0.1:%d/conf/"
            "kestrivan.xml, line %d)\n" % (server.port, line)) in d.log()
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


def test_the_load_and_save_pages_never_show_the_urls_password(daemon_factory, serve):
    import base64
    import re
    from test_interface import REFERER, curl
    server = serve(200, read_text(CONFIG))
    url = url_of(server, "admin:T0p%3Asecret@")
    shown = url_of(server, "admin:***@")
    d = daemon_factory(config=url).start().wait_listening()
    for path in ["/load", "/save"]:
        _, _, body = curl(d, path, *REFERER)
        text = body.decode()
        assert 'name="filename" value="%s"' % shown in text, text
        assert "T0p" not in text
    token = re.search(r'name="token" value="([0-9a-f]{64})"', text).group(1)

    # The text the form is prefilled with loads the configuration URL itself,
    # with its credentials.
    _, _, body = curl(d, "/load", *REFERER, "--data",
                      "filename=%s&overwrite=yes&token=%s" % (shown, token))
    assert "File loaded" in body.decode() and "T0p" not in body.decode(), body
    assert len(server.requests) == 2
    assert server.requests[1][1]["Authorization"] == (
        "Basic " + base64.b64encode(b"admin:T0p:secret").decode())
    # Another URL is refused, and the page names the configuration URL as
    # the form shows it.
    _, _, body = curl(d, "/load", *REFERER, "--data",
                      "filename=%s&overwrite=yes&token=%s"
                      % ("http://127.0.0.1:1/other.xml", token))
    assert "Load failed" in body.decode() and shown in body.decode(), body
    assert "T0p" not in body.decode() and len(server.requests) == 2
    assert "T0p" not in d.log()
