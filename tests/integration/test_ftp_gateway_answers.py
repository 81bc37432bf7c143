"""What the FTP gateway tells the client about what the server did: methods it
does not carry out get 501 with nothing sent to the server (vsftpd and
pyftpdlib), listings keep their readable lines around unreadable ones and
say when they came cut short (a scripted server), names show in their own
charset in Chromium (vsftpd), and an action the server refuses shows its
reply on the listing page (vsftpd, and a scripted server for a reply
holding markup)."""
import os
import re
import socket
import struct
import subprocess

import pytest
from selenium.webdriver.common.by import By

from browser import chromium  # noqa: F401 (pytest fixture)
from conftest import ScriptedHTTPServer, read_text
from test_ftp import (COMMON, curl, ftp_proxy, listing_token, page_names, post_form,  # noqa: F401
                      pyftpd, records, scripted, statuses, vsftpd)


def hello_unchanged(root):
    with open(os.path.join(root, "hello.txt"), "rb") as f:
        return f.read() == b"hello over ftp\n"


def sessions(server_log):
    """FTP sessions pyftpdlib has opened so far."""
    return read_text(server_log).count("FTP session opened")


# Methods the gateway does not carry out, as curl sends them.
REFUSED_METHODS = [
    ("PUT", ["-T", "-", "-H", "Expect:"]),
    ("DELETE", ["-X", "DELETE"]),
    ("OPTIONS", ["-X", "OPTIONS"]),
    ("PATCH", ["-X", "PATCH", "--data-binary", "x"]),
    ("get", ["-X", "get"]),  # methods are case-sensitive
]


@pytest.mark.parametrize("server", ["vsftpd", "pyftpdlib"])
def test_methods_the_gateway_does_not_carry_out_get_501(ftp_proxy, request, server):
    peer = request.getfixturevalue("vsftpd" if server == "vsftpd" else "pyftpd")
    proxy = ftp_proxy()
    url = peer["base"] + "/hello.txt"
    opened = sessions(peer["log"]) if server == "pyftpdlib" else None
    for number, (method, arguments) in enumerate(REFUSED_METHODS, 1):
        result = subprocess.run(
            ["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % proxy.port,
             "-D", "/dev/stderr", "-o", "-"] + arguments + [url],
            input=b"replaced content\n", capture_output=True, timeout=30)
        assert statuses(result) == [b"501"], (method, result.stderr)
        assert b"hello over ftp" not in result.stdout, method
        assert hello_unchanged(peer["root"]), method
        entry = records(proxy, number)[-1]
        assert (entry["status"], entry["method"], entry["peer"]) == ("501", method, "kestrivan")
        assert "ftp: [IP:127.0.0.1] method %s not implemented for ftp://" % method \
            in proxy.log()
    if opened is not None:
        # Nothing reached the server: not even a session was opened.
        assert sessions(peer["log"]) == opened, read_text(peer["log"])
        assert "STOR" not in read_text(peer["log"]) and "DELE" not in read_text(peer["log"])

    # What it does carry out still works: GET, HEAD, and the listing form's
    # POST to a directory; a POST to a file has nothing to take it.
    got = curl(proxy, url)
    assert statuses(got) == [b"200"] and got.stdout == b"hello over ftp\n"
    head = curl(proxy, url, extra=["-I"])
    assert statuses(head) == [b"200"] and b"Content-Length: 15\r\n" in head.stderr
    status, page = post_form(proxy, peer["base"] + "/", {"order": "ascending", "field": "name"})
    assert status == 200 and b"hello.txt</a>" in page
    status, page = post_form(proxy, url, {"x": "1"})
    assert status == 501 and b"hello over ftp" not in page
    assert hello_unchanged(peer["root"])


# A listing whose readable lines stand among lines the gateway cannot read:
# a server message first, DOS-style lines, a line whose size is no number.
MIXED_LISTING = (b"ls: some entries could not be read\r\n"
                 b"01-15-24  10:30AM       <DIR>          dosdir\r\n"
                 b"-rw-r--r--    1 owner    group        1234 Jan 02  2020 first.txt\r\n"
                 b"01-15-24  10:31AM                 4321 dos file.txt\r\n"
                 b"-rw-r--r--    1 owner    group        many Jan 02  2020 bad size.txt\r\n"
                 b"drwxr-xr-x    2 owner    group        4096 Mar 03 12:30 sub\r\n"
                 b"-rw-r--r--    1 owner    group           7 Feb 03  2021 last file.txt\r\n")


def test_a_listing_with_unreadable_lines_shows_its_readable_entries(ftp_proxy, scripted):
    server = scripted(COMMON, data=MIXED_LISTING)
    proxy = ftp_proxy()
    result = curl(proxy, "ftp://127.0.0.1:%d/" % server.port)
    assert statuses(result) == [b"200"], result.stderr
    assert page_names(result.stdout) == [b"first.txt", b"sub/", b"last file.txt"]
    for line in ("ls: some entries could not be read", "01-15-24  10:30AM       <DIR>          dosdir",
                 "01-15-24  10:31AM                 4321 dos file.txt",
                 "-rw-r--r--    1 owner    group        many Jan 02  2020 bad size.txt"):
        assert "FTP: unparsable ftp dir entry: %s" % line in proxy.log()
    # A file of that directory is still found in it, with its size.
    sized = curl(proxy, "ftp://127.0.0.1:%d/first.txt" % server.port)
    assert b"Content-Length: 1234\r\n" in sized.stderr, sized.stderr


# Listings that do not arrive whole: the page shows what came, less a last
# line nothing ended (its name may be cut), and says why it is incomplete.
# id -> (bytes sent, the data connection reset, the final reply or None to
# end the session, the names shown, the note shown or None).
TWO_LINES = (b"-rw-r--r--    1 owner    group        1234 Jan 02  2020 first.txt\r\n"
             b"-rw-r--r--    1 owner    group        4321 Jan 02  2020 second file.txt\r\n")
CUT_IN_NAME = TWO_LINES[:TWO_LINES.index(b"second") + 8]  # "... second f"
CUT_LISTINGS = {
    "426-in-a-name": (CUT_IN_NAME, False, "426 Transfer aborted\r\n", [b"first.txt"],
                      "426 Transfer aborted"),
    "no-final-reply": (CUT_IN_NAME, False, None, [b"first.txt"], "no final reply"),
    "data-reset": (CUT_IN_NAME, True, "226 done\r\n", [b"first.txt"], "data connection lost"),
    "451-after-all": (TWO_LINES, False, "451 local error\r\n",
                      [b"first.txt", b"second file.txt"], "451 local error"),
    # Whole: a last line without its line end is a line.
    "226-no-last-line-end": (TWO_LINES[:-2], False, "226 done\r\n",
                             [b"first.txt", b"second file.txt"], None),
}


def cut_listing(sent, reset, final):
    def listing(control, data_listener):
        control.sendall(b"150 here it comes\r\n")
        data, _ = data_listener.accept()
        data.sendall(sent)
        if reset:
            data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        data.close()
        if final is None:
            return "close"
        control.sendall(final.encode())
        return None
    return listing


def test_a_listing_cut_short_shows_what_came_and_says_so(ftp_proxy, scripted):
    proxy = ftp_proxy()
    for name, (sent, reset, final, names, note) in CUT_LISTINGS.items():
        server = scripted(COMMON, listing=cut_listing(sent, reset, final))
        result = curl(proxy, "ftp://127.0.0.1:%d/" % server.port)
        assert statuses(result) == [b"200"], (name, result.stderr)
        assert page_names(result.stdout) == names, name
        shown = re.findall(rb"The listing is incomplete: ([^<]*)<", result.stdout)
        assert shown == ([note.encode()] if note else []), (name, shown)
    # A listing larger than the download buffer stops there, and says so.
    line = b"-rw-r--r--    1 owner    group        1234 Jan 02  2020 file%06d.txt\r\n"
    big = b"".join(line % number for number in range(20000))
    server = scripted(COMMON, listing=cut_listing(big, False, "226 done\r\n"))
    result = curl(proxy, "ftp://127.0.0.1:%d/" % server.port)
    assert statuses(result) == [b"200"], result.stderr
    names = page_names(result.stdout)
    assert 0 < len(names) < 20000 and names == [b"file%06d.txt" % n for n in range(len(names))]
    assert re.search(rb"The listing is incomplete: listing larger than \d+ bytes<", result.stdout)
    assert proxy.running()


UTF8_NAME = "gr\u00fc\u00dfe \u65e5\u672c \u0436.txt"
LATIN1_NAME = b"caf\xe9 \xfc.txt"


def page_in_chromium(chromium, proxy, body, content_type):
    """The listing page as Chromium shows it: the page and Content-Type the
    proxy sent, served again from an HTTP origin (Chromium has no ftp://)."""
    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
    origin = ScriptedHTTPServer(answer)
    try:
        browser = chromium(proxy.port)  # loopback origins are reached directly
        browser.get("http://127.0.0.1:%d/listing" % origin.port)
        return (browser.execute_script("return document.characterSet"),
                [link.text for link in browser.find_elements(By.CSS_SELECTOR, "td a")])
    finally:
        origin.stop()


def test_names_render_in_their_charset_in_chromium(ftp_proxy, vsftpd, chromium, workdir):
    proxy = ftp_proxy()
    root = vsftpd["root"]
    os.chmod(root, 0o755)
    with open(os.path.join(root, UTF8_NAME), "wb") as f:
        f.write(b"utf")
    latin = os.path.join(workdir, "latin")
    os.makedirs(latin)
    with open(os.path.join(latin.encode(), LATIN1_NAME), "wb") as f:
        f.write(b"latin")
    os.chmod(root, 0o555)

    cases = [(vsftpd["base"] + "/", "UTF-8", UTF8_NAME),
             ("ftp://127.0.0.1:%d%s/" % (vsftpd["port"], latin), "windows-1252",
              LATIN1_NAME.decode("latin-1"))]
    for url, charset, name in cases:
        result = curl(proxy, url)
        assert statuses(result) == [b"200"], result.stderr
        content_type = re.search(rb"^Content-Type: ([^\r]*)\r$", result.stderr, re.M).group(1)
        assert content_type.decode() == "text/html; charset=" + charset
        shown_charset, links = page_in_chromium(chromium, proxy, result.stdout,
                                                content_type.decode())
        assert shown_charset == charset
        assert name in links, links
        # The link leads to the same bytes: the file is fetched by it.
        raw_name = name.encode("utf-8" if charset == "UTF-8" else "latin-1")
        href = re.search(rb'<a href="([^"]*)">' + re.escape(raw_name) + rb'</a>',
                         result.stdout).group(1)
        fetched = curl(proxy, url + href.decode())
        assert statuses(fetched) == [b"200"] and fetched.stdout in (b"utf", b"latin")


# Each action of the page against a read-only vsftpd, which refuses it.
ACTIONS = [
    ({"action": "delete", "filename": "hello.txt"}, "delete: 550 Permission denied."),
    ({"action": "rmdir", "filename": "pub/"}, "rmdir: 550 Permission denied."),
    ({"action": "mkdir", "argument": "made"}, "mkdir: 550 Permission denied."),
    ({"action": "rename", "filename": "hello.txt", "argument": "moved.txt"},
     "rename: 550 Permission denied."),
    ({"action": "raw", "argument": "SITE CHMOD 777 hello.txt"}, "raw: 550 Permission denied."),
]


def test_a_refused_action_shows_the_server_reply(ftp_proxy, vsftpd):
    proxy = ftp_proxy()
    base = vsftpd["base"] + "/"
    for fields, shown in ACTIONS:
        fields = dict(fields, token=listing_token(proxy, base))
        status, page = post_form(proxy, base, fields)
        assert status == 200, (fields, page[:300])
        assert b"The FTP server refused " + shown.encode() in page, page[:3000]
        # The listing still follows, unchanged.
        assert b"hello.txt</a>" in page and b"pub/</a>" in page
    assert sorted(os.listdir(vsftpd["root"])) == sorted(["big.bin", "hello.txt", "pub",
                                                         'a<b>&"q.txt'])
    # An accepted action shows no refusal.
    status, page = post_form(proxy, base, {"action": "raw", "argument": "NOOP",
                                           "token": listing_token(proxy, base)})
    assert status == 200 and b"refused" not in page


def test_a_refused_action_reply_is_escaped(ftp_proxy, scripted):
    answers = dict(COMMON)
    answers["DELE"] = ("550-<script>alert(1)</script> & more\r\n"
                       "550 <b>not</b> deleted\r\n")
    server = scripted(answers, data=MIXED_LISTING)
    proxy = ftp_proxy()
    base = "ftp://127.0.0.1:%d/" % server.port
    status, page = post_form(proxy, base, {"action": "delete", "filename": "first.txt",
                                           "token": listing_token(proxy, base)})
    assert status == 200
    assert (b"The FTP server refused delete: 550-&lt;script&gt;alert(1)&lt;/script&gt; &amp; "
            b"more<br>550 &lt;b&gt;not&lt;/b&gt; deleted") in page, page[:3000]
    assert b"<script>" not in page and b"<b>not" not in page
    assert "DELE first.txt" in server.commands
