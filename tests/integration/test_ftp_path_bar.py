"""The path bar of an FTP listing page through the real daemon and vsftpd
(which takes names as bytes): each folder is shown by its name however the
request wrote it - percent-encoded as browsers send it, in either case of
hex digits, or as raw bytes - while each link keeps the path as asked, so
it leads back to the same folder. Names in another charset than UTF-8,
markup, quotes and an encoded '/' stay inert."""
import os
import re

import pytest

from conftest import HttpReader
from test_ftp import ftp_proxy, vsftpd  # noqa: F401 (pytest fixtures)

# (folder as created, as bytes; the segment as the request writes it; the
# segment as the bar's link target holds it; the text the bar shows)
FOLDERS = [
    (b"My Documents", b"My%20Documents", b"My%20Documents", b"My Documents"),
    ("\u65e5\u672c".encode(), b"%E6%97%A5%E6%9C%AC", b"%E6%97%A5%E6%9C%AC",
     b"&#x65E5;&#x672C;"),
    ("\u65e5\u672c".encode(), b"%e6%97%a5%e6%9c%ac", b"%e6%97%a5%e6%9c%ac",
     b"&#x65E5;&#x672C;"),
    # Raw bytes in the request line reach the bar encoded, and read the same.
    ("\u65e5\u672c".encode(), "\u65e5\u672c".encode(), b"%E6%97%A5%E6%9C%AC",
     b"&#x65E5;&#x672C;"),
    # A Latin-1 name: the letter windows-1252 gives its byte.
    (b"caf\xe9", b"caf%E9", b"caf%E9", b"caf&#xE9;"),
    (b"<script>x", b"%3Cscript%3Ex", b"%3Cscript%3Ex", b"&lt;script&gt;x"),
    (b'q"uote\'s', b"q%22uote%27s", b"q%22uote%27s", b"q&quot;uote&#39;s"),
    (b"a+b", b"a+b", b"a+b", b"a+b"),
    (b"100%", b"100%25", b"100%25", b"100%"),
    # The server reads an encoded '/' as a separator: one link, whose text
    # keeps it encoded, for the folder b inside a.
    (b"a/b", b"a%2Fb", b"a%2Fb", b"a%2Fb"),
]


@pytest.mark.parametrize("folder,asked,href,shown", FOLDERS,
                         ids=["space", "utf-8", "utf-8-lower-hex", "raw-bytes", "latin-1",
                              "markup", "quotes", "plus", "percent", "encoded-slash"])
def test_the_bar_shows_the_name_the_link_keeps_the_path(ftp_proxy, vsftpd, folder, asked, href,
                                                        shown):
    root = vsftpd["root"].encode()
    os.chmod(root, 0o755)
    try:
        os.makedirs(os.path.join(root, folder, b"inside"))
    finally:
        os.chmod(root, 0o555)
    proxy = ftp_proxy()
    # The request line as written, raw bytes and all.
    url = vsftpd["base"].encode() + b"/" + asked + b"/"
    with proxy.connect(timeout=20) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % url)
        answer = HttpReader(s).response()
    assert answer is not None and answer[0].split(" ")[1] == "200", answer
    page = answer[2]
    bar = re.search(rb'class="ftphead"[^>]*><tr><td align="center">(.*?)</td>', page).group(1)
    # The root folder's segments, then the one asked for: one link each.
    root_links = len([s for s in root.split(b"/") if s])
    assert bar.count(b"<a href=") == 1 + root_links + 1, bar
    assert bar.endswith(b'<a href="%s/%s/">%s/</a>' % (root, href, shown)), bar[-300:]
    assert b"<script" not in page and b'q"uote' not in page
    assert re.search(rb'name="filename" value="inside/"', page), page[-2000:]
