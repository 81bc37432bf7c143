"""Every response check against every content coding an origin may send,
through the real daemon: ICAP RESPMOD (a scripted service), an external
response program, a body rewrite and the image filter. A body the proxy
decodes reaches each check decoded; one it cannot decode reaches it as the
origin sent it, Content-Encoding named, with one line per check saying so;
a rewrite leaves such a body alone; and the image filter blocks a hot image
in every coding. The codings are the table of test_coded_bodies."""
import os

import pytest

from conftest import ScriptedHTTPServer
from test_coded_bodies import CODINGS, answer_with
from test_external import external_section, script
from test_icap import NO_CHANGE, icap_factory, icap_section  # noqa: F401 (fixture)
from test_quorvelin import filter_proxy, png  # noqa: F401 (fixture)
from test_request_road import get, raw_exchange

TEXT = b"<html><body>the secret word</body></html>\n"
HOT_IMAGE = png(64, 64, raw=8000)  # scores 6, over the threshold 2 of filter_proxy

REWRITE = ("<rewrite><enabled>true</enabled><rules><enabled>true</enabled><comment></comment>"
           "<profiles></profiles><mime_type></mime_type><pattern>secret</pattern>"
           "<replacement>[removed]</replacement><targets>body</targets></rules></rewrite>")


@pytest.fixture(scope="module")
def origin():
    """/<coding>/text and /<coding>/image, in that coding and framing."""
    def answer(handler):
        _, coding_name, kind = handler.path.split("/")
        coding, framing, code, _ = CODINGS[coding_name.replace("_", " ")]
        plain = TEXT if kind == "text" else HOT_IMAGE
        answer_with(handler, code(plain), coding, framing,
                    content_type="text/html" if kind == "text" else "image/png")

    # Coded ahead (the tools remember), so that no answer waits for a coding
    # tool beyond the proxy's time-out on a busy machine.
    for _, _, code, _ in CODINGS.values():
        code(TEXT), code(HOT_IMAGE)
    server = ScriptedHTTPServer(answer)
    yield server
    server.stop()


def exchange(proxy, origin, coding_name, kind):
    path = "/%s/%s" % (coding_name.replace(" ", "_"), kind)
    head, _, body = raw_exchange(proxy, get(origin.port, path)).partition(b"\r\n\r\n")
    return head, body, "http://127.0.0.1:%d%s" % (origin.port, path)


def unexamined_lines(proxy, check, url):
    return [line for line in proxy.log().splitlines()
            if "%s: body passed unexamined" % check in line and line.endswith(url)]


def coding_line(coding):
    return b"Content-Encoding: %s\r\n" % coding.encode()


@pytest.mark.parametrize("coding_name", list(CODINGS))
@pytest.mark.parametrize("check", ["ICAP", "external", "rewrite"])
def test_each_check_sees_the_body_decoded_or_says_it_did_not(proxy_factory, icap_factory,  # noqa: F811
                                                              origin, workdir, check, coding_name):
    coding, _, code, receives = CODINGS[coding_name]
    if check == "ICAP":
        service = icap_factory(lambda method, headers, body: NO_CHANGE)
        section = icap_section(service.port, "respmod", "/scan")
    elif check == "external":
        # The program keeps what it was given and changes nothing.
        program = script(workdir, "keep.sh", "cat > %s/seen\nexit 1\n" % workdir)
        section = external_section((program, "response", "false", "response"))
    else:
        section = REWRITE
    proxy = proxy_factory(extra_sections=section)
    head, body, url = exchange(proxy, origin, coding_name, "text")
    assert head.startswith(b"HTTP/1.1 200"), head

    # What the check was given: the header it saw and the body.
    if check == "ICAP":
        assert len(service.requests) == 1
        _, seen_head, seen_body = service.requests[0]
    elif check == "external":
        with open(os.path.join(workdir, "seen"), "rb") as f:
            seen_head, _, seen_body = f.read().partition(b"\r\n\r\n")
    if receives == "decoded":
        assert body == (TEXT.replace(b"secret", b"[removed]") if check == "rewrite" else TEXT)
        assert b"content-encoding" not in head.lower()
        if check != "rewrite":
            assert seen_body == TEXT
        if check == "ICAP":
            # External programs get the header as received (with the coding
            # the body no longer has); the service gets the one passed on.
            assert b"content-encoding" not in seen_head.lower()
        assert unexamined_lines(proxy, check, url) == []
    else:
        # As the origin sent it, to the client and to the check, which says
        # once that it did not see the text decoded.
        assert body == code(TEXT) and coding_line(coding) in head + b"\r\n"
        if check != "rewrite":
            assert seen_body == code(TEXT) and coding_line(coding) in seen_head
        assert [line.split("warning: ", 1)[1] for line in unexamined_lines(proxy, check, url)] == [
            "%s: body passed unexamined (not decodable): %s" % (check, url)]


@pytest.mark.parametrize("coding_name", list(CODINGS))
def test_a_hot_image_is_blocked_in_any_coding(filter_proxy, origin, coding_name):  # noqa: F811
    proxy = filter_proxy()
    head, body, _ = exchange(proxy, origin, coding_name, "image")
    assert head.startswith(b"HTTP/1.1 403"), head
    assert body.startswith(b"GIF89a") and HOT_IMAGE not in body
