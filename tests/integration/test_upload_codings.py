"""Uploads in a content coding reach the origin with their Content-Encoding,
so that it reads the coded bytes as what they are: curl posting gzip, br and
deflate bodies through the daemon, with ICAP request modification (c-icap's
echo service) on and off."""
import os
import subprocess

import pytest

from codings import decode, encode
from test_icap import c_icap, icap_section  # noqa: F401
from test_request_road import origin_factory  # noqa: F401

TEXT = b"a request body in a content coding\n" * 40


def header_lines(request):
    head = request.partition(b"\r\n\r\n")[0].decode("latin-1")
    return [line.partition(":") for line in head.split("\r\n")[1:]]


def values_of(request, name):
    return [value.strip() for field, _, value in header_lines(request)
            if field.strip().lower() == name.lower()]


@pytest.mark.parametrize("icap", ["no ICAP", "ICAP REQMOD"])
@pytest.mark.parametrize("coding", ["gzip", "br", "deflate"])
def test_an_upload_keeps_its_content_encoding(request, proxy_factory, origin_factory, workdir,
                                              coding, icap):
    sections = icap_section(request.getfixturevalue("c_icap"), "reqmod") if icap != "no ICAP" \
        else ""
    proxy = proxy_factory(extra_sections=sections)
    origin = origin_factory(lambda request, client: client.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    coded = encode(coding, TEXT)
    path = os.path.join(workdir, "body." + coding)
    with open(path, "wb") as f:
        f.write(coded)
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % proxy.port,
         "-H", "Content-Encoding: " + coding, "-H", "Content-Type: text/plain",
         "--data-binary", "@" + path, "http://127.0.0.1:%d/upload" % origin.port],
        capture_output=True, timeout=30)
    assert (result.returncode, result.stdout) == (0, b"ok"), result.stderr
    received = origin.requests[-1]
    assert values_of(received, "Content-Encoding") == [coding], received[:500]
    assert values_of(received, "Content-Type") == ["text/plain"], received[:500]
    assert values_of(received, "Content-Length") == [str(len(coded))], received[:500]
    body = received.partition(b"\r\n\r\n")[2]
    assert body == coded
    assert decode(coding, body) == TEXT
    if icap != "no ICAP":
        assert "debug: REQMOD: sent" in proxy.log()
