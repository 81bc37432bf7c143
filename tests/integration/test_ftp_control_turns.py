"""The FTP gateway's control connection kept in step with the server, and
what the client gets for it: a file in a directory whose listing outgrows the
download buffer (vsftpd), every command's reply read in its turn whatever the
server does (a scripted server that notes any command sent before the reply
of the one before it), a server that refuses LIST, listed names that would
leave the directory or stand for another name (a scripted server and
pyftpdlib), and a Date on every answer of the gateway (vsftpd)."""
import email.utils
import os
import re
import select
import socket
import time

import pytest

from conftest import wait_for
from loopback_peer import LoopbackPeer
from test_cache import cache_section
from test_ftp import (curl, ftp_section, pyftpd, records, servers_of,  # noqa: F401 (fixtures)
                      statuses, vsftpd)
from test_request_road import native_lines

LISTED = b"-rw-r--r--    1 owner    group    %10d Jan 02  2020 %s\r\n"


def listing_of(files, directories=()):
    return (b"".join(b"drwxr-xr-x    2 owner    group          4096 Jan 02  2020 %s\r\n" % name
                     for name in directories)
            + b"".join(LISTED % (len(body), name) for name, body in files.items()))


class Session:
    """One control connection of a StrictFtp."""

    def __init__(self, server, control):
        self.server = server
        self.control = control
        self.listener = None
        self.port_target = None  # (host, port) that PORT named, while active
        self.verb = None

    def reply(self, text, final=True):
        """Sends one reply ("ddd text"), as several lines when the server
        answers so. Before a final reply it notes a command the client sent
        too early: one that came before this reply was sent."""
        code, _, words = text.partition(" ")
        if self.server.multiline:
            wire = "%s-%s\r\n more about it\r\n%s end of %s\r\n" % (code, words, code, code)
        else:
            wire = "%s %s\r\n" % (code, words)
        if final and self.spoke_early():
            self.server.early.append((self.verb, text))
        self.control.sendall(wire.encode("latin-1"))

    def data_connection(self):
        """The data connection of a transfer: taken on the PASV listener,
        or made to the address PORT named."""
        if self.port_target is not None:
            return socket.create_connection(self.port_target, timeout=30)
        data, _ = self.listener.accept()
        return data

    def spoke_early(self):
        readable, _, _ = select.select([self.control], [], [], 0)
        if not readable:
            return False
        try:
            return bool(self.control.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
        except OSError:
            return False

    def transfer(self, payload, final="226 Transfer complete.", late=0.0, final_first=False,
                 cut=None):
        """A transfer: 150, `payload` (its first `cut` bytes) over the data
        connection, which is then closed, and the final reply (`late`
        seconds after, or before the data when `final_first`). A client
        that closes the data connection early gets 426."""
        self.reply("150 Here it comes.", final=False)
        data = self.data_connection()
        if final_first:
            self.reply(final)
        try:
            data.sendall(payload if cut is None else payload[:cut])
        except OSError:
            final = "426 Connection closed; transfer aborted."
        data.close()
        if not final_first:
            time.sleep(late)
            self.reply(final)


class StrictFtp(LoopbackPeer):
    """A scripted FTP server on loopback with `files` (name -> bytes) in
    "/" and the directories `directories`. Every command is answered as a
    plain server would, unless `replies` (verb -> function of the session
    and the argument, which answers) says otherwise; `multiline` makes
    every reply a multi-line one; `greeting` (a function of the session)
    greets in place of the plain 220. It notes each command (`commands`)
    and each final reply before which the client had already sent its next
    command (`early`): a client that reads replies in their turn has
    none. A function that returns "close" ends the session."""

    def __init__(self, files, directories=(), replies=None, multiline=False, listing=None,
                 greeting=None):
        self.files = files
        self.directories = directories
        self.replies = replies or {}
        self.multiline = multiline
        self.listing = listing if listing is not None else listing_of(files, directories)
        self.greeting = greeting or (lambda session: session.reply("220 strict server ready"))
        self.commands = []
        self.early = []
        LoopbackPeer.__init__(self)

    def handle(self, control):
        control.settimeout(30)
        session = Session(self, control)
        try:
            if self.greeting(session) == "close":
                return
            for raw in control.makefile("rb"):
                line = raw.decode("latin-1").rstrip("\r\n")
                self.commands.append(line)
                verb, _, argument = line.partition(" ")
                session.verb = verb.upper()
                handler = self.replies.get(session.verb, getattr(self, "do_" + session.verb,
                                                                 None))
                if handler is None:
                    session.reply("500 Unknown command.")
                elif handler(session, argument) == "close":
                    return
        except OSError:
            pass
        finally:
            control.close()

    @staticmethod
    def do_USER(session, argument):
        session.reply("230 Login successful.")

    @staticmethod
    def do_TYPE(session, argument):
        session.reply("200 Switching to Binary mode.")

    def do_CWD(self, session, argument):
        known = argument.rstrip("/") in ("",) + tuple("/" + d.decode() for d in self.directories)
        session.reply("250 Directory changed." if known else "550 Failed to change directory.")

    @staticmethod
    def do_PASV(session, argument):
        session.port_target = None
        if session.listener is not None:
            session.listener.close()
        session.listener = socket.socket()
        session.listener.bind(("127.0.0.1", 0))
        session.listener.listen(1)
        session.listener.settimeout(30)
        port = session.listener.getsockname()[1]
        session.reply("227 Entering Passive Mode (127,0,0,1,%d,%d)." % (port // 256, port % 256))

    @staticmethod
    def do_PORT(session, argument):
        numbers = [int(number) for number in argument.split(",")]
        session.port_target = ("%d.%d.%d.%d" % tuple(numbers[:4]), numbers[4] * 256 + numbers[5])
        session.reply("200 PORT command successful.")

    def do_LIST(self, session, argument):
        session.transfer(self.listing)

    def do_RETR(self, session, argument):
        body = self.files.get(argument.rsplit("/", 1)[-1].encode("latin-1"))
        if body is None:
            session.reply("550 Failed to open file.")
        else:
            session.transfer(body)



@pytest.fixture
def strict():
    yield from servers_of(StrictFtp)


@pytest.fixture
def ftp_proxy(proxy_factory):
    return lambda **settings: proxy_factory(extra_sections=ftp_section(), **settings)


def answers(result):
    """(status, header text) of each answer of a curl run, in order."""
    heads = re.split(rb"(?=^HTTP/1\.[01] )", result.stderr, flags=re.M)
    return [(int(head.split()[1]), head) for head in heads if head.startswith(b"HTTP/")]


def header(head, name):
    found = re.findall(rb"^%s: ([^\r]*)\r$" % name.encode(), head, re.M | re.I)
    return [value.decode() for value in found]


# ---------------------------------------------------------------------------
# A directory whose listing outgrows the download buffer

MANY = 20000  # a listing of about 1.3 MB, over the shipped 1 MiB buffer


@pytest.fixture
def many_files(vsftpd):  # noqa: F811
    root = vsftpd["root"]
    many = os.path.join(root, "many")
    os.chmod(root, 0o755)
    os.makedirs(many)
    for number in range(MANY):
        with open(os.path.join(many, "f%05d.txt" % number), "wb") as f:
            f.write(b"file %05d\n" % number)
    os.chmod(root, 0o555)
    return vsftpd["base"] + "/many/"


@pytest.mark.parametrize("vsftpd", ["PASV", "PORT"], indirect=True)
def test_a_file_in_a_directory_larger_than_the_download_buffer_is_served(proxy_factory, request,
                                                                        many_files):
    passive = request.node.callspec.params["vsftpd"] == "PASV"
    proxy = proxy_factory(extra_sections=ftp_section(passive=passive))
    last, first = many_files + "f%05d.txt" % (MANY - 1), many_files + "f00000.txt"
    # The listing page, then files of the directory over the same client
    # connection, and so over the pooled session the page was listed on.
    result = curl(proxy, many_files, last, first, many_files + "missing.txt")
    assert statuses(result) == [b"200", b"200", b"200", b"404"], result.stderr
    page_end = result.stdout.index(b"</html>") + len(b"</html>\n")
    page, files = result.stdout[:page_end], result.stdout[page_end:]
    assert re.search(rb"The listing is incomplete: listing larger than 1048576 bytes<", page)
    assert b'value="f00000.txt"' in page and b"f%05d.txt" % (MANY - 1) not in page
    assert files.startswith(b"file %05d\nfile 00000\n" % (MANY - 1)), files[:200]
    heads = answers(result)
    for status, head in heads[1:3]:
        # Sized and dated from the directory's listing.
        assert header(head, "Content-Length") == ["11"], head
        assert len(header(head, "Last-Modified")) == 1, head
    assert "listing cut: larger than the download buffer (1048576 bytes)" in proxy.log()
    for url in (last, first):
        assert "failed to retrieve FTP file information GET %s\n" % url not in proxy.log()
    assert [e["status"] for e in records(proxy, 4)] == ["200", "200", "200", "404"]


# ---------------------------------------------------------------------------
# Every reply in its turn

FILES = {b"f.txt": b"hello", b"g.txt": b"other file\n", b"e.txt": b""}


def late_final(verb, seconds):
    def answer(session, argument):
        server = session.server
        if verb == "LIST":
            session.transfer(server.listing, late=seconds)
        else:
            session.transfer(server.files[argument.rsplit("/", 1)[-1].encode()], late=seconds)
    return answer


def refuse(text):
    return lambda session, argument: session.reply(text)


def list_then(final, cut):
    return lambda session, argument: session.transfer(session.server.listing, final=final,
                                                      cut=cut)


# Whole listing bytes up to the end of f.txt's line, and a little of g.txt's.
F_LINE_END = listing_of(FILES, (b"sub",)).index(b"f.txt\r\n") + len(b"f.txt\r\n")

# id -> (server arguments, [(path, status, what the answer must hold)],
# whether one session serves them all). Each case ends with requests that
# work only on a session still in step.
FILE_OK = ("/f.txt", 200, b"hello")
FILE_SIZED = ("/f.txt", 200, b"Content-Length: 5")
PAGE_OK = ("/", 200, b'value="g.txt"')
IN_STEP = {
    "LIST's final reply late": (
        dict(replies={"LIST": late_final("LIST", 1.5)}),
        [FILE_SIZED, PAGE_OK, FILE_OK, ("/g.txt", 200, b"other file")], True),
    "LIST's final reply before its data": (
        dict(replies={"LIST": lambda s, a: s.transfer(s.server.listing, final_first=True)}),
        [FILE_SIZED, PAGE_OK, FILE_OK], True),
    # The next client comes the moment the file is whole at the previous
    # one: the session must be back in the pool by then.
    "RETR's final reply late": (
        dict(replies={"RETR": late_final("RETR", 1.5)}),
        [FILE_SIZED, ("/g.txt", 200, b"other file"), PAGE_OK], True),
    "an empty file's final reply late": (
        dict(replies={"RETR": late_final("RETR", 1.5)}),
        [("/e.txt", 200, b"Content-Length: 0"), PAGE_OK, FILE_OK], True),
    "multi-line replies everywhere": (
        dict(multiline=True),
        [FILE_SIZED, PAGE_OK, ("/g.txt", 200, b"other file"), ("/sub", 302, b"Location: /sub/")],
        True),
    "TYPE refused": (
        dict(replies={"TYPE": refuse("504 Type <I> not implemented.")}),
        [("/f.txt", 502, b"<tt>504 Type &lt;I&gt; not implemented.</tt>"),
         ("/", 502, b"<tt>504 Type &lt;I&gt; not implemented.</tt>")], False),
    "CWD refused with 530": (
        dict(replies={"CWD": refuse("530 Please <login> first.")}),
        [("/f.txt", 502, b"<tt>530 Please &lt;login&gt; first.</tt>"),
         ("/", 502, b"<tt>530 Please &lt;login&gt; first.</tt>")], False),
    "the file's directory missing": (
        dict(),
        [("/nowhere/f.txt", 404, b"File not found"), FILE_OK], False),
    "PASV refused": (
        dict(replies={"PASV": refuse("425 No passive mode here.")}),
        [("/", 503, b"Connection failed"), ("/f.txt", 503, b"Connection failed")], False),
    "LIST refused (a server that lists with MLSD only)": (
        dict(replies={"LIST": refuse("500 LIST not understood, use <MLSD>.")}),
        [("/", 502, b"<tt>500 LIST not understood, use &lt;MLSD&gt;.</tt>"), FILE_OK, FILE_OK],
        False),
    "LIST answered 451 part way": (
        dict(replies={"LIST": list_then("451 Local error <in> listing.", F_LINE_END + 10)}),
        [("/", 200, b"The listing is incomplete: 451 Local error &lt;in&gt; listing.<"),
         FILE_SIZED, ("/g.txt", 200, b"other file"), FILE_OK], False),
    "RETR refused": (
        dict(replies={"RETR": refuse("550 Permission denied.")}),
        [("/f.txt", 404, b"File not found"), PAGE_OK], False),
    # The server gave the transfer up: it failed, the file is not missing.
    "RETR answered 426 before its data": (
        dict(replies={"RETR": lambda s, a: (s.reply("150 Opening.", final=False),
                                            s.reply("426 Transfer aborted."))}),
        [("/f.txt", 502, b"<tt>426 Transfer aborted.</tt>"), PAGE_OK], False),
}


@pytest.mark.parametrize("case", list(IN_STEP))
def test_every_reply_is_read_in_its_turn(ftp_proxy, strict, case):
    arguments, requests, one_session = IN_STEP[case]
    server = strict(FILES, directories=(b"sub",), **arguments)
    proxy = ftp_proxy()
    base = "ftp://127.0.0.1:%d" % server.port
    # One client after another: what they share is the server session the
    # gateway pools between them.
    for path, status, holds in requests:
        result = curl(proxy, base + path)
        assert statuses(result) == [b"%d" % status], (path, result.stderr, server.commands)
        assert holds in result.stderr or holds in result.stdout, (path, holds, result.stdout)
    assert server.early == [], server.commands
    assert proxy.running()
    logins = [c for c in server.commands if c.startswith("USER")]
    if one_session:
        assert logins == ["USER anonymous"], server.commands


@pytest.mark.parametrize("name, body", [(b"f.txt", b"hell"), (b"e.txt", b"")],
                         ids=["sized file", "empty file"])
def test_a_file_the_server_reports_failed_after_its_data_never_comes_whole(ftp_proxy, strict,
                                                                          name, body):
    server = strict(FILES, replies={"RETR": lambda s, a: s.transfer(
        s.server.files[a.rsplit("/", 1)[-1].encode()], final="451 Local error in reading.")})
    proxy = ftp_proxy()
    result = curl(proxy, "ftp://127.0.0.1:%d/%s" % (server.port, name.decode()))
    if FILES[name]:
        # Every byte came, but the client cannot take the answer for whole.
        assert statuses(result) == [b"200"], result.stderr
        assert header(result.stderr, "Content-Length") == ["5"]
        assert result.returncode == 18 and result.stdout == body, result
    else:
        # A page in its place, "badresponse", whether the reply came before
        # the data's end was seen or after: the server failed, the file is
        # not missing; never an empty 200.
        assert statuses(result) == [b"502"], result.stderr
    assert "transfer failed: 451 Local error in reading." in proxy.log()
    assert server.early == []


def test_a_server_that_refuses_list_gets_502_quoting_its_reply(ftp_proxy, strict):
    server = strict(FILES, replies={"LIST": refuse("500 LIST not understood, use <MLSD> & co.")})
    proxy = ftp_proxy()
    base = "ftp://127.0.0.1:%d" % server.port
    page = curl(proxy, base + "/")
    assert statuses(page) == [b"502"], page.stderr
    assert b"<title>Bad Response</title>" in page.stdout
    assert b"500 LIST not understood, use &lt;MLSD&gt; &amp; co." in page.stdout
    assert b"<MLSD>" not in page.stdout
    log = proxy.log()
    assert "ftp: [IP:127.0.0.1] server refused LIST: 500 LIST not understood" in log
    assert "ftp: [IP:127.0.0.1] failed to LIST GET %s/" % base in log
    # A file of it is still served, without the size the listing would give.
    served = curl(proxy, base + "/g.txt")
    assert statuses(served) == [b"200"] and served.stdout == b"other file\n"
    assert header(served.stderr, "Content-Length") == []
    assert [e["status"] for e in records(proxy, 2)] == ["502", "200"]


def test_a_listing_page_cut_at_the_buffer_leaves_the_session_in_step(ftp_proxy, strict):
    files = {b"f%05d.txt" % n: b"x" * n for n in range(3000)}
    files[b"f.txt"] = b"hello"
    server = strict(files)
    proxy = ftp_proxy(maxdownload="64K")
    base = "ftp://127.0.0.1:%d" % server.port
    result = curl(proxy, base + "/", base + "/f.txt", base + "/f02999.txt", base + "/")
    assert statuses(result) == [b"200", b"200", b"200", b"200"], result.stderr
    assert result.stdout.count(b"listing larger than 65536 bytes") == 2
    assert b"hello" + b"x" * 2999 in result.stdout
    assert header(answers(result)[2][1], "Content-Length") == ["2999"]
    assert server.early == []
    assert [c for c in server.commands if c.startswith("USER")] == ["USER anonymous"]


def test_a_client_that_leaves_mid_file_frees_the_session_at_once(proxy_factory, strict):
    big = bytes(range(256)) * (64 * 1024)  # 16 MiB, far more than the sockets hold
    server = strict({b"big.bin": big})
    # Long enough that waiting it out would show.
    section = ftp_section().replace("<timeout>5</timeout>", "<timeout>120</timeout>")
    proxy = proxy_factory(extra_sections=section)
    with proxy.connect() as client:
        client.sendall(b"GET ftp://127.0.0.1:%d/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                       % server.port)
        assert client.recv(65536).startswith(b"HTTP/1.1 200 ")
        left = time.monotonic()
    # The server, still sending, hears of it when the data connection
    # closes, and its reply to that is read: nothing waits for a 226 that
    # cannot come.
    assert wait_for(lambda: len(native_lines(proxy)) == 1, 60), proxy.log()
    assert time.monotonic() - left < 60
    assert "transfer failed: broken off, the server said: 426 " in proxy.log()
    assert server.early == []
    # The next client gets the file whole.
    assert curl(proxy, "ftp://127.0.0.1:%d/big.bin" % server.port).stdout == big


# ---------------------------------------------------------------------------
# Listed names shown as they are, linked only inside the directory

ODD_NAMES = {
    # name -> (cell text, linked)
    b"a": (b"a", True),
    b"a\rb.txt": (b"a&#x240D;b.txt", False),
    b"..": (b"..", False),
    b".": (b".", False),
    b"../../x": (b"../../x", False),
    b"dir/sub": (b"dir/sub", False),
    b"/etc/passwd": (b"/etc/passwd", False),
    b"<b>&\"q\".txt": (b"&lt;b&gt;&amp;&quot;q&quot;.txt", True),
}


def rows(page):
    return re.findall(rb'<tr class="list(?:even|odd)">(.*?)</tr>', page, re.S)


def test_listed_names_show_as_they_are_and_never_link_out(ftp_proxy, strict):
    files = {name: b"%d" % len(name) * (index + 1) for index, name in enumerate(ODD_NAMES)}
    server = strict(files)
    proxy = ftp_proxy()
    base = "ftp://127.0.0.1:%d" % server.port
    page = curl(proxy, base + "/")
    assert statuses(page) == [b"200"], page.stderr
    shown = rows(page.stdout)
    assert len(shown) == len(ODD_NAMES)
    for row, (name, (text, linked)) in zip(shown, ODD_NAMES.items()):
        if linked:
            assert re.search(rb'<a href="[^"/]*">%s</a>' % re.escape(text), row), (name, row)
            assert b'name="filename"' in row
        else:
            assert b"<td>%s</td>" % text in row, (name, row)
            assert b"<a " not in row and b"filename" not in row, (name, row)
    assert b"\r" not in page.stdout.split(b"<table", 1)[1]
    # The file "a" is sized from its own line, not from "a\rb.txt"'s.
    served = curl(proxy, base + "/a")
    assert statuses(served) == [b"200"] and served.stdout == b"1"
    assert header(served.stderr, "Content-Length") == ["1"]


# A longer name that a listing could pass off as a shorter one ->
# (how its cell shows it, its link or None).
LONGER_NAMES = {
    "cr\rname.txt": (b"<td>cr&#x240D;name.txt</td>", None),
    " cr": (b'<a href="%20cr"> cr</a>', b"%20cr"),
    "  cr": (b'<a href="%20%20cr">  cr</a>', b"%20%20cr"),
}


@pytest.mark.parametrize("longer", list(LONGER_NAMES))
def test_pyftpdlib_a_longer_name_is_not_taken_for_a_shorter_one(ftp_proxy, pyftpd,  # noqa: F811
                                                               longer):
    root = pyftpd["root"]
    with open(os.path.join(root, longer), "wb") as f:
        f.write(b"the longer\n")
    with open(os.path.join(root, "cr"), "wb") as f:
        f.write(b"cr")
    proxy = ftp_proxy()
    page = curl(proxy, pyftpd["base"] + "/")
    assert statuses(page) == [b"200"], page.stderr
    cell, link = LONGER_NAMES[longer]
    assert cell in page.stdout
    assert b'<a href="cr">cr</a>' in page.stdout
    assert page.stdout.count(b'href="cr"') == 1
    # Each file is sized from its own line.
    served = curl(proxy, pyftpd["base"] + "/cr")
    assert served.stdout == b"cr" and header(served.stderr, "Content-Length") == ["2"]
    if link is not None:
        served = curl(proxy, pyftpd["base"] + "/" + link.decode())
        assert served.stdout == b"the longer\n", served.stderr
        assert header(served.stderr, "Content-Length") == ["11"]


@pytest.mark.parametrize("grown", [1, 300000])
def test_a_file_longer_than_its_listing_is_not_passed_on_as_whole(proxy_factory, strict, grown):
    # Listed at 5 bytes, it has grown by the time it is sent: the client was
    # promised 5, and those are not the file, so its answer ends visibly cut
    # before the last of them. The copy is not kept, and the session stays
    # in step (the server's reply to the transfer broken off is read).
    now = b"hello" + b"!" * grown
    server = strict({b"f.txt": now, b"g.txt": b"other file\n"},
                    listing=listing_of({b"f.txt": b"hello", b"g.txt": b"other file\n"}))
    proxy = proxy_factory(extra_sections=ftp_section() + cache_section())
    base = "ftp://127.0.0.1:%d" % server.port
    for _ in range(2):
        served = curl(proxy, base + "/f.txt")
        assert statuses(served) == [b"200"], served.stderr
        assert header(served.stderr, "Content-Length") == ["5"]
        assert served.returncode == 18 and served.stdout == b"hell", served
        assert header(served.stderr, "X-Cache") == ["MISS from Kestrivan 1.0.0"]
    assert curl(proxy, base + "/g.txt").stdout == b"other file\n"
    log = proxy.log()
    assert log.count("ftp: [IP:127.0.0.1] transfer failed: more than 5 bytes\n") == 2
    assert log.count("transfer failed: broken off, the server said: ") == 2
    assert [e["cache"] for e in records(proxy, 3)] == ["TCP_MISS"] * 3
    assert server.early == []


@pytest.mark.parametrize("server", ["vsftpd", "pyftpdlib"])
def test_a_file_listed_as_a_link_is_served_whole(proxy_factory, request, server):
    # The listing gives the link's own size (the length of its target's
    # name) and date: neither may stand for the file's.
    peer = request.getfixturevalue("vsftpd" if server == "vsftpd" else "pyftpd")
    root = peer["root"]
    mode = os.stat(root).st_mode
    os.chmod(root, 0o755)
    os.symlink("big.bin", os.path.join(root, "link.bin"))
    os.chmod(root, mode)
    with open(os.path.join(root, "big.bin"), "rb") as f:
        whole = f.read()
    proxy = proxy_factory(extra_sections=ftp_section() + cache_section())
    page = curl(proxy, peer["base"] + "/")
    assert re.search(rb'<a href="link.bin">link.bin</a></td><td>7.0 B</td>', page.stdout), \
        page.stdout  # what the listing says, shown as it says it
    # One client after another: the second must not get a copy the first
    # stored cut to the link's size.
    for _ in range(2):
        served = curl(proxy, peer["base"] + "/link.bin")
        assert statuses(served) == [b"200"], served.stderr
        assert served.stdout == whole, len(served.stdout)
        assert header(served.stderr, "Content-Length") in ([], [str(len(whole))])
        assert header(served.stderr, "Last-Modified") == []
    assert [e["cache"] for e in records(proxy, 3)][1:] == ["TCP_MISS", "TCP_MISS"]
    assert "transfer failed" not in proxy.log()


# ---------------------------------------------------------------------------
# Dated answers

def dates(head):
    return header(head, "Date")


def test_every_answer_of_the_gateway_is_dated(proxy_factory, vsftpd):  # noqa: F811
    # Modified long ago: the stored copy stays fresh a while, and a hit is
    # served from it without asking the server.
    year_ago = time.time() - 400 * 86400
    os.utime(os.path.join(vsftpd["root"], "hello.txt"), (year_ago, year_ago))
    proxy = proxy_factory(extra_sections=ftp_section() + cache_section())
    base = vsftpd["base"]
    kinds = {
        "file": curl(proxy, base + "/hello.txt"),
        "cache hit": None,
        "head": curl(proxy, base + "/hello.txt", extra=["-I"]),
        "listing page": curl(proxy, base + "/"),
        "redirect": curl(proxy, base + "/pub"),
        "error page": curl(proxy, base + "/missing.txt"),
        "refused method": curl(proxy, base + "/hello.txt", extra=["-X", "DELETE"]),
    }
    # A hit keeps the Date of the stored copy: the clock moves past it first,
    # so that a hit dated anew would show.
    stored = dates(answers(kinds["file"])[-1][1])
    assert wait_for(lambda: email.utils.formatdate(usegmt=True) not in stored, 10)
    kinds["cache hit"] = curl(proxy, base + "/hello.txt")
    # Checked against the listing by the gateway itself.
    kinds["revalidated hit"] = curl(proxy, base + "/hello.txt",
                                    extra=["-H", "Cache-Control: no-cache"])
    now = time.time()
    expected = {"file": 200, "cache hit": 200, "revalidated hit": 200, "head": 200,
                "listing page": 200, "redirect": 302, "error page": 404, "refused method": 501}
    for kind, result in kinds.items():
        status, head = answers(result)[-1]
        assert status == expected[kind], (kind, result.stderr)
        date = dates(head)
        assert len(date) == 1, (kind, head)
        assert re.fullmatch(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul"
                            r"|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT", date[0]), date
        assert now - 60 < email.utils.parsedate_to_datetime(date[0]).timestamp() <= now + 1
    for hit in ("cache hit", "revalidated hit"):
        assert b"X-Cache: HIT from Kestrivan" in kinds[hit].stderr, kinds[hit].stderr
        assert dates(answers(kinds[hit])[-1][1]) == stored, hit
    assert [e["cache"] for e in records(proxy, 8)][-2:] == ["TCP_HIT", "TCP_REFRESH_HIT"]
