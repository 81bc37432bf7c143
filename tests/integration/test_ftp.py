"""ftp:// requests through the daemon, driven with curl as a browser would
send them: against vsftpd (anonymous, PASV and PORT), pyftpdlib (a user with
a password, the directory actions posted with the listing's token) and a scripted server for odd replies."""
import datetime
import os
import re
import socket
import subprocess
import urllib.parse

import pytest

from conftest import HttpReader, free_port, port_open, read_text, wait_for
from loopback_peer import LoopbackPeer
from test_request_road import (Records, extended_lines, in_request_order, native_lines,
                               parse_native, records_of)

VSFTPD = "/usr/sbin/vsftpd"
PYTHON = "/usr/bin/python3"
ODD_NAME = 'a<b>&"q.txt'


def ftp_section(passive=True, sortorder="ascending", sortfield="none", timeout=5):
    return ("  <ftp><passive>%s</passive><timeout>%d</timeout><user>anonymous</user>"
            "<password>kestrivan@</password><sortorder>%s</sortorder>"
            "<sortfield>%s</sortfield></ftp>\n" % ("true" if passive else "false", timeout,
                                                   sortorder, sortfield))


@pytest.fixture
def ftp_proxy(proxy_factory):
    return lambda **settings: proxy_factory(extra_sections=ftp_section(**settings))


def curl(proxy, *urls, extra=()):
    """(status lines, headers text, body) of every response curl received."""
    command = ["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % proxy.port,
               "-D", "/dev/stderr", "-o", "-"] + list(extra) + list(urls)
    result = subprocess.run(command, capture_output=True, timeout=30)
    return result


def statuses(result):
    return re.findall(rb"^HTTP/1\.[01] (\d+)", result.stderr, re.M)


def records(proxy, count):
    """The parsed records of the first `count` requests and any after them,
    in the order their requests came (in_request_order)."""
    assert wait_for(lambda: min(len(native_lines(proxy)), len(extended_lines(proxy))) >= count,
                    30), read_text(proxy.access_log)
    # The extended record of a request is written after its native one.
    assert wait_for(lambda: len(extended_lines(proxy)) >= len(native_lines(proxy))), \
        read_text(proxy.extended_log)
    return [parse_native(line)
            for line in in_request_order(native_lines(proxy), extended_lines(proxy))]


def records_by_url(proxy, urls):
    """The parsed record of each URL, in the order of `urls` (records_of)."""
    assert wait_for(lambda: len(native_lines(proxy)) >= len(urls), 30), read_text(proxy.access_log)
    return [parse_native(line) for line in records_of(native_lines(proxy), urls)]


def page_names(body):
    """The entry names of a listing page, in page order (from the check boxes)."""
    return re.findall(rb'name="filename" value="([^"]*)"', body)


def make_tree(root):
    os.makedirs(os.path.join(root, "pub"))
    with open(os.path.join(root, "hello.txt"), "wb") as f:
        f.write(b"hello over ftp\n")
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(bytes((i * 13 + 5) % 256 for i in range(200000)))
    with open(os.path.join(root, ODD_NAME), "wb") as f:
        f.write(b"x")


def wait_port(port):
    assert wait_for(lambda: port_open(port), 10), "FTP server did not start on %d" % port


# ---------------------------------------------------------------------------
# vsftpd: anonymous

@pytest.fixture
def vsftpd(workdir, request):
    # A test parametrised with the data connection mode gets a server that
    # offers only that mode, so a listing proves the mode was used.
    only = getattr(request, "param", None)
    # Or {"mode": "PASV" or "PORT" or None, "conf": further vsftpd.conf lines}.
    extra = ""
    if isinstance(only, dict):
        only, extra = only.get("mode"), only.get("conf", "")
    if not os.access(VSFTPD, os.X_OK):
        pytest.skip("vsftpd is missing (scripts/install-test-deps.sh)")
    root = os.path.join(workdir, "root")
    make_tree(root)
    os.chmod(root, 0o555)  # vsftpd refuses a writable anonymous root
    os.makedirs(os.path.join(workdir, "empty"))
    port = free_port()
    conf = os.path.join(workdir, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=%d\n"
                "background=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\n"
                "anon_root=%s\nno_anon_password=YES\nrun_as_launching_user=YES\n"
                "secure_chroot_dir=%s/empty\nseccomp_sandbox=NO\npasv_enable=%s\n"
                "port_enable=%s\nconnect_from_port_20=NO\npasv_address=127.0.0.1\n"
                "xferlog_enable=NO\n%s" % (port, root, workdir,
                                           "NO" if only == "PORT" else "YES",
                                           "NO" if only == "PASV" else "YES", extra))
    log = open(os.path.join(workdir, "vsftpd.out"), "wb")
    process = subprocess.Popen([VSFTPD, conf], stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_port(port)
        # Run as the launching user vsftpd does not change root: URLs name
        # the real paths.
        yield {"port": port, "root": root, "base": "ftp://127.0.0.1:%d%s" % (port, root),
               "pid": process.pid}
    finally:
        process.terminate()
        process.wait(10)
        log.close()
        os.chmod(root, 0o755)


@pytest.mark.parametrize("vsftpd", ["PASV", "PORT"], indirect=True)
def test_vsftpd_anonymous_listing_redirect_and_download(ftp_proxy, vsftpd, request):
    proxy = ftp_proxy(passive=request.node.callspec.params["vsftpd"] == "PASV")
    base = vsftpd["base"]

    listing = curl(proxy, base + "/")
    assert statuses(listing) == [b"200"], listing.stderr
    body = listing.stdout
    assert b"Directory listing for ftp://127.0.0.1:%d%s/" % (vsftpd["port"],
                                                             vsftpd["root"].encode()) in body
    assert sorted(page_names(body)) == sorted([b"big.bin", b"hello.txt", b"pub/",
                                               b"a&lt;b&gt;&amp;&quot;q.txt"])
    # The odd name is escaped as text and encoded as link: no markup of its own.
    assert b"<b>" not in body
    assert b'<a href="a%3Cb%3E%26%22q.txt">a&lt;b&gt;&amp;&quot;q.txt</a>' in body
    assert b"<td>DIR</td>" in body
    assert b'name="action" value="mkdir"' in body and b'name="argument"' in body

    redirect = curl(proxy, base)
    assert statuses(redirect) == [b"302"]
    assert re.search(rb"^Location: %s/\r$" % re.escape(vsftpd["root"].encode()),
                     redirect.stderr, re.M), redirect.stderr

    # Two downloads over one client connection.
    files = curl(proxy, base + "/hello.txt", base + "/big.bin")
    assert statuses(files) == [b"200", b"200"], files.stderr
    with open(os.path.join(vsftpd["root"], "big.bin"), "rb") as f:
        assert files.stdout == b"hello over ftp\n" + f.read()
    assert b"Content-Length: 15\r\n" in files.stderr
    # The listing gives no weekday: the one sent must belong to the date.
    modified = re.search(rb"Last-Modified: ([^\r]*)", files.stderr).group(1).decode()
    day = datetime.datetime.strptime(modified, "%a, %d %b %Y %H:%M:%S GMT")
    assert day.strftime("%a") == modified[:3]

    missing = curl(proxy, base + "/missing.txt")
    assert missing.returncode == 0
    entries = records_by_url(proxy, [base + "/", base, base + "/hello.txt", base + "/big.bin",
                                     base + "/missing.txt"])
    assert [e["status"] for e in entries] == ["200", "302", "200", "200", "404"]
    assert "failed to retrieve FTP file " in proxy.log()


def test_vsftpd_long_paths_pass_whole(ftp_proxy, vsftpd):
    # Directories of 200-character names, as deep as vsftpd's command line
    # (4,096 bytes) and the file system's paths take them: a request target
    # of nearly 4,000 characters, twice what the proxy once took.
    root = vsftpd["root"]
    names = []
    while len(root) + sum(len(n) + 1 for n in names) + 201 + len("/file.txt") < 3900:
        names.append("%d" % len(names) + "d" * 199)
    directory = os.path.join(root, *names)
    os.chmod(root, 0o755)
    os.makedirs(directory)
    with open(os.path.join(directory, "file.txt"), "wb") as f:
        f.write(b"deep file\n")
    os.chmod(root, 0o555)
    proxy = ftp_proxy()
    path = "/" + "/".join(names)
    url = vsftpd["base"] + path + "/file.txt"
    assert len(url) > 3800
    fetched = curl(proxy, url)
    assert statuses(fetched) == [b"200"], fetched.stderr
    assert fetched.stdout == b"deep file\n"
    listing = curl(proxy, vsftpd["base"] + path + "/")
    assert statuses(listing) == [b"200"], listing.stderr
    assert b"<title>Directory listing for ftp://127.0.0.1:%d%s%s/</title>" % (
        vsftpd["port"], root.encode(), path.encode()) in listing.stdout
    assert page_names(listing.stdout) == [b"file.txt"]
    assert [e["status"] for e in records_by_url(proxy, [url, vsftpd["base"] + path + "/"])] == \
        ["200", "200"]


def test_vsftpd_sorting_and_encoded_line_breaks(ftp_proxy, vsftpd):
    proxy = ftp_proxy(sortorder="descending", sortfield="name")
    base = vsftpd["base"]
    # The section's default: descending by name.
    names = page_names(curl(proxy, base + "/").stdout)
    assert names == [b"pub/", b"hello.txt", b"big.bin", b"a&lt;b&gt;&amp;&quot;q.txt"]
    # The query's choice wins: ascending by size puts directories first.
    names = page_names(curl(proxy, base + "/?order=ascending&field=size").stdout)
    assert names[0] == b"pub/" and names[-1] == b"big.bin"

    # An encoded CR LF never reaches the server as a second command.
    injected = curl(proxy, base + "/hello.txt%0d%0aQUIT")
    assert injected.returncode == 0
    assert b"hello over ftp" not in injected.stdout
    assert "refused a path holding CR, LF or NUL" in proxy.log()
    assert b"hello over ftp" not in curl(proxy, base + "/hello.txt%00.png").stdout
    assert proxy.log().count("refused a path holding CR, LF or NUL") == 2
    assert curl(proxy, base + "/hello.txt").stdout == b"hello over ftp\n"


# ---------------------------------------------------------------------------
# pyftpdlib: a user with a password, write actions

PYFTPD_SCRIPT = """
import sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.INFO, stream=sys.stderr)
a = DummyAuthorizer()
a.add_user('alice', 'secret', sys.argv[1], perm='elradfmwMT')
FTPHandler.authorizer = a
FTPHandler.auth_failed_timeout = 0
FTPServer(('127.0.0.1', int(sys.argv[2])), FTPHandler).serve_forever()
"""


@pytest.fixture
def pyftpd(workdir):
    if subprocess.run([PYTHON, "-c", "import pyftpdlib"]).returncode != 0:
        pytest.skip("python3-pyftpdlib is missing (scripts/install-test-deps.sh)")
    root = os.path.join(workdir, "home")
    make_tree(root)
    port = free_port()
    log_path = os.path.join(workdir, "pyftpd.out")
    log = open(log_path, "wb")
    process = subprocess.Popen([PYTHON, "-c", PYFTPD_SCRIPT, root, str(port)], stdout=log,
                               stderr=subprocess.STDOUT)
    try:
        wait_port(port)
        yield {"port": port, "root": root, "log": log_path,
               "base": "ftp://alice:secret@127.0.0.1:%d" % port}
    finally:
        process.terminate()
        process.wait(10)
        log.close()


def logins(server):
    return read_text(server["log"]).count("USER 'alice' logged in")


def test_pyftpdlib_user_password_and_bad_password(ftp_proxy, pyftpd):
    proxy = ftp_proxy()
    taken = Records(proxy)
    ok = curl(proxy, pyftpd["base"] + "/hello.txt", pyftpd["base"] + "/pub/")
    assert statuses(ok) == [b"200", b"200"]
    assert ok.stdout.startswith(b"hello over ftp\n")
    # The second request reused the pooled, logged-in control connection.
    assert logins(pyftpd) == 1

    taken.take(2)
    bad = curl(proxy, "ftp://alice:wrong@127.0.0.1:%d/hello.txt" % pyftpd["port"])
    assert b"hello over ftp" not in bad.stdout
    assert taken.take_one()["status"] == "401"
    assert "authentication failed for user: alice, reason: invalid password" in proxy.log()


def listing_token(proxy, directory_url):
    """The action token of the directory's listing page."""
    page = curl(proxy, directory_url).stdout
    found = re.search(rb'<input type="hidden" name="token" value="([^"]*)">', page)
    assert found, page[:2000]
    return found.group(1).decode()


def post_form(proxy, url, fields):
    """(status, body) of the listing form posted through the proxy, as a
    browser sends it."""
    body = urllib.parse.urlencode(fields).encode()
    request = (b"POST %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n"
               b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
               % (url.encode(), urllib.parse.urlsplit(url).hostname.encode(), len(body)))
    with proxy.connect(timeout=15) as s:
        s.sendall(request + body)
        answer = HttpReader(s).response()
    assert answer is not None, url
    status_line, _, page = answer
    return int(status_line.split(" ")[1]), page


def test_pyftpdlib_directory_actions(ftp_proxy, pyftpd):
    proxy = ftp_proxy()
    base = pyftpd["base"] + "/"
    root = pyftpd["root"]

    def act(**fields):
        fields["token"] = listing_token(proxy, base)
        status, page = post_form(proxy, base, fields)
        assert status == 200, (fields, page[:500])
        return page

    page = act(action="mkdir", argument="made")
    assert b'value="made/"' in page
    assert os.path.isdir(os.path.join(root, "made"))

    act(action="rename", filename="hello.txt", argument="renamed.txt")
    assert os.path.exists(os.path.join(root, "renamed.txt"))
    assert not os.path.exists(os.path.join(root, "hello.txt"))

    act(action="delete", filename="renamed.txt")
    assert not os.path.exists(os.path.join(root, "renamed.txt"))
    # The page's check box names a directory with its final "/".
    act(action="rmdir", filename="made/")
    assert not os.path.exists(os.path.join(root, "made"))

    # A line break in an argument would smuggle a second command: refused.
    act(action="mkdir", argument="x\r\nDELE big.bin")
    assert os.path.exists(os.path.join(root, "big.bin"))
    assert not os.path.exists(os.path.join(root, "x"))
    assert "refused FTP command holding CR, LF or NUL" in proxy.log()

    # The regexp match only filters the listing: a plain link does it.
    names = page_names(curl(proxy, base + "?action=rematch&argument=%5Eb").stdout)
    assert b"big.bin" not in names and b"pub/" in names


def test_pyftpdlib_actions_need_the_posted_listing_token(ftp_proxy, pyftpd):
    """A link anywhere can make a browser GET an action URL, and a page
    anywhere can post a form to it, but only the listing page knows its
    token: nothing else changes the server."""
    proxy = ftp_proxy()
    base = pyftpd["base"] + "/"
    root = pyftpd["root"]
    token = listing_token(proxy, base)
    other_directory = listing_token(proxy, pyftpd["base"] + "/pub/")
    tampered = token[:-1] + ("0" if token[-1] != "0" else "1")
    attempts = [
        ("GET", {"action": "delete", "filename": "hello.txt"}),
        ("GET", {"action": "rename", "filename": "hello.txt", "argument": "moved.txt"}),
        ("GET", {"action": "raw", "argument": "DELE hello.txt"}),
        ("GET", {"action": "mkdir", "argument": "made"}),
        ("GET", {"action": "delete", "filename": "hello.txt", "token": token}),
        ("POST", {"action": "delete", "filename": "hello.txt"}),
        ("POST", {"action": "delete", "filename": "hello.txt", "token": ""}),
        ("POST", {"action": "rename", "filename": "hello.txt", "argument": "moved.txt",
                  "token": tampered}),
        ("POST", {"action": "raw", "argument": "DELE hello.txt", "token": other_directory}),
        ("POST", {"action": "rmdir", "filename": "pub/", "token": "1." + "0" * 64}),
    ]
    taken = Records(proxy)
    taken.take(2)  # the two listings'
    for number, (method, fields) in enumerate(attempts, 1):
        url = base + "?" + urllib.parse.urlencode(fields)
        if method == "GET":
            result = curl(proxy, url)
            status, page = int(statuses(result)[0]), result.stdout
        else:
            status, page = post_form(proxy, base, fields)
        assert status == 403, (method, fields)
        assert b"<title>Access denied</title>" in page, page[:300]
        entry = taken.take_one()
        assert (entry["cache"], entry["status"], entry["method"]) == ("TCP_DENIED", "403", method)
    assert sorted(os.listdir(root)) == sorted(["big.bin", "hello.txt", "pub", ODD_NAME])
    assert proxy.log().count("without the listing page's token") == len(attempts)
    # No session even saw the commands.
    server_log = read_text(pyftpd["log"])
    assert "DELE" not in server_log and "RNFR" not in server_log and "MKD" not in server_log

    # The genuine form still works.
    status, _ = post_form(proxy, base, {"action": "delete", "filename": "hello.txt",
                                        "token": token})
    assert status == 200
    assert not os.path.exists(os.path.join(root, "hello.txt"))


def test_pyftpdlib_hostile_file_names_are_inert_in_the_listing(ftp_proxy, pyftpd):
    proxy = ftp_proxy()
    names = ["javascript:alert(1)", "<img src=x onerror=alert(2)>", "<script>alert(3)"]
    for name in names:
        with open(os.path.join(pyftpd["root"], name), "wb") as f:
            f.write(b"x")
    page = curl(proxy, pyftpd["base"] + "/").stdout
    assert b"<script" not in page and b"<img src=x" not in page
    # Links are relative and percent-encoded: no scheme, no markup.
    assert b'<a href="javascript%3Aalert%281%29">javascript:alert(1)</a>' in page
    assert (b'<a href="%3Cimg%20src%3Dx%20onerror%3Dalert%282%29%3E">'
            b'&lt;img src=x onerror=alert(2)&gt;</a>') in page
    assert b'<a href="%3Cscript%3Ealert%283%29">&lt;script&gt;alert(3)</a>' in page
    assert not re.search(rb'href="[a-z]+:', page.split(b"ftphead", 1)[1])
    assert b'name="filename" value="&lt;script&gt;alert(3)"' in page


# The segments of a listing's path that its trail links (the rest is text),
# and the longest command line pyftpdlib takes ("Command too long").
TRAIL_LINKS = 32
PYFTPD_COMMAND_MAX = 2048


def test_pyftpdlib_deep_directory_trail_grows_with_the_path(ftp_proxy, pyftpd):
    proxy = ftp_proxy()
    # As many "&" segments as the server takes in a command: each is five
    # characters on the page, and linking every prefix would repeat the
    # whole path once per segment (megabytes of page).
    segments = (PYFTPD_COMMAND_MAX - len("CWD /\r\n")) // 2
    directory = pyftpd["root"]
    try:
        for _ in range(segments):
            directory = os.path.join(directory, "&")
            os.mkdir(directory)
        check_deep_listing(proxy, pyftpd["base"], segments)
    finally:
        # Deeper than the work folder's recursive removal goes.
        while directory != pyftpd["root"]:
            if os.path.isdir(directory):
                os.rmdir(directory)
            directory = os.path.dirname(directory)


def check_deep_listing(proxy, base, segments):
    listing = curl(proxy, base + "/&" * segments + "/")
    assert statuses(listing) == [b"200"], listing.stderr
    page = listing.stdout
    escaped_path = len("/&amp;") * segments
    assert len(page) < (TRAIL_LINKS + 4) * escaped_path + 8000, len(page)

    trail = page.split(b'class="ftphead"', 1)[1].split(b"</table>", 1)[0]
    assert trail.count(b"<a href=") == TRAIL_LINKS + 1
    unlinked = segments - TRAIL_LINKS
    # The root link, the leading segments as escaped text, then the links,
    # each to its own prefix, the last one whole.
    assert b'<a href="/">/</a>' + b"&amp;/" * unlinked + b'<a href="' in trail
    for linked in (unlinked + 1, segments):
        prefix = b"/&amp;" * linked + b"/"
        assert b'<a href="%s">&amp;/</a>' % prefix in trail
    assert trail.endswith(b"&amp;/</a></td></tr>")
    assert b"<a href=\"/&/" not in trail


def test_pyftpdlib_raw_command_session_is_not_pooled(ftp_proxy, pyftpd):
    proxy = ftp_proxy()
    base = pyftpd["base"] + "/"
    token = listing_token(proxy, base)
    status, _ = post_form(proxy, base, {"action": "raw", "argument": "MKD rawdir",
                                        "token": token})
    assert status == 200
    assert os.path.isdir(os.path.join(pyftpd["root"], "rawdir"))
    # The session that carried the raw command was closed, not pooled.
    session = re.search(r"(127\.0\.0\.1:\d+)-\[alice\] MKD ", read_text(pyftpd["log"])).group(1)
    assert wait_for(lambda: "%s-[alice] FTP session closed" % session in read_text(pyftpd["log"]),
                    5), read_text(pyftpd["log"])
    assert statuses(curl(proxy, base)) == [b"200"]


# ---------------------------------------------------------------------------
# A scripted server for odd replies

class ScriptedFtp(LoopbackPeer):
    """An FTP server on loopback answering each command from `answers`
    (verb -> reply text, or a function of the argument giving it). LIST and
    RETR send `data` over the passive data connection (RETR `file_data`
    when given); `pasv` gives the 227 line for the data port."""

    def __init__(self, answers, data=b"", pasv=None, greeting="220 hello\r\n",
                 close_after_transfer=False, file_data=None, retr=None, listing=None):
        self.close_after_transfer = close_after_transfer
        # retr(control, data listener) carries out a RETR in place of the
        # plain transfer, listing(control, data listener) a LIST; "close"
        # ends the session.
        self.retr = retr
        self.listing = listing
        self.answers = answers
        self.data = data
        self.file_data = data if file_data is None else file_data
        self.pasv = pasv or (lambda port: "227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n"
                             % (port // 256, port % 256))
        self.greeting = greeting
        self.commands = []
        LoopbackPeer.__init__(self)

    def handle(self, control):
        control.settimeout(10)
        reader = control.makefile("rb")
        data_listener = None
        try:
            control.sendall(self.greeting.encode())
            for raw in reader:
                line = raw.decode("latin-1").rstrip("\r\n")
                self.commands.append(line)
                verb, _, argument = line.partition(" ")
                verb = verb.upper()
                if verb == "PASV" and "PASV" not in self.answers:
                    data_listener = socket.socket()
                    data_listener.bind(("127.0.0.1", 0))
                    data_listener.listen(1)
                    control.sendall(self.pasv(data_listener.getsockname()[1]).encode())
                elif verb == "RETR" and self.retr is not None:
                    if self.retr(control, data_listener) == "close":
                        return
                elif verb == "LIST" and self.listing is not None:
                    if self.listing(control, data_listener) == "close":
                        return
                elif verb in ("LIST", "RETR") and verb not in self.answers:
                    control.sendall(b"150 here it comes\r\n")
                    data, _ = data_listener.accept()
                    data.sendall(self.file_data if verb == "RETR" else self.data)
                    data.close()
                    control.sendall(b"226 done\r\n")
                    if self.close_after_transfer:
                        return
                else:
                    answer = self.answers.get(verb, "500 unknown\r\n")
                    if callable(answer):
                        answer = answer(argument)
                    control.sendall(answer.encode())
        except OSError:
            pass
        finally:
            control.close()



ODD_LISTING = (b"-rw-r--r--    1 owner    group        1234 Jan 02  2020 first.txt\r\n"
               b"short line\r\n"
               b"drwxr-xr-x 2 owner group 4096 Mar 03 12:30 sub\r\n"
               b"-rw-r--r--    1 owner    group  6000000000 Feb 03  2021 huge.iso\r\n")


def servers_of(kind):
    """The body of a fixture that makes servers of `kind` as the test asks
    for them and stops them all when it ends."""
    servers = []

    def make(*args, **kwargs):
        server = kind(*args, **kwargs)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


@pytest.fixture
def scripted():
    yield from servers_of(ScriptedFtp)


COMMON = {
    "USER": "230 no password needed\r\n",  # answered 230 at once: no PASS is sent
    "TYPE": "200 binary\r\n",
    "CWD": lambda path: ("250-multi-line\r\n 250 text inside\r\n250 ok\r\n" if path == "/"
                         else "550 no such directory\r\n"),
}


def test_scripted_odd_replies_and_short_listing_lines(ftp_proxy, scripted):
    server = scripted(COMMON, data=ODD_LISTING,
                      greeting="220-first line\r\n220-second line\r\n220 ready\r\n")
    proxy = ftp_proxy()
    result = curl(proxy, "ftp://127.0.0.1:%d/?order=ascending&field=name" % server.port)
    assert statuses(result) == [b"200"], result.stderr
    assert page_names(result.stdout) == [b"first.txt", b"huge.iso", b"sub/"]
    assert b"5.6 GB" in result.stdout  # 64-bit sizes
    assert "unparsable ftp dir entry: short line" in proxy.log()
    assert not any(c.startswith("PASS") for c in server.commands)
    assert proxy.running()


def test_scripted_passive_reply_naming_another_host_is_pinned_to_the_server(ftp_proxy, scripted):
    # The 227 names a third host; the data connection still goes to the
    # control connection's peer, where the listing waits.
    server = scripted(COMMON, data=ODD_LISTING,
                      pasv=lambda port: "227 =(10,9,8,7,%d,%d)\r\n" % (port // 256, port % 256))
    proxy = ftp_proxy()
    result = curl(proxy, "ftp://127.0.0.1:%d/" % server.port)
    assert statuses(result) == [b"200"]
    assert b"first.txt" in result.stdout


@pytest.mark.parametrize("pasv_answer", ["500 no passive mode here\r\n",
                                         "227 Entering Passive Mode (127,0,0,1,300,2)\r\n"],
                         ids=["missing-227", "number-over-255"])
def test_scripted_unusable_passive_reply_gives_noconnect(ftp_proxy, scripted, pasv_answer):
    answers = dict(COMMON)
    answers["PASV"] = pasv_answer
    server = scripted(answers, data=ODD_LISTING)
    proxy = ftp_proxy()
    result = curl(proxy, "ftp://127.0.0.1:%d/" % server.port)
    assert b"first.txt" not in result.stdout
    assert "failed to LIST" in proxy.log()
    assert Records(proxy).take_one()["status"] == "503"
    assert not any(c.startswith("LIST") for c in server.commands)


def test_scripted_pooled_session_closed_by_the_server_logs_in_again(ftp_proxy, scripted):
    server = scripted(COMMON, data=ODD_LISTING, close_after_transfer=True)
    proxy = ftp_proxy()
    url = "ftp://127.0.0.1:%d/" % server.port
    result = curl(proxy, url, url)
    assert statuses(result) == [b"200", b"200"], result.stderr
    assert result.stdout.count(b"first.txt</a>") == 2
    assert [c for c in server.commands if c.startswith("USER")] == ["USER anonymous"] * 2


def test_scripted_file_missing_from_its_listing_is_fetched_without_length(ftp_proxy, scripted):
    server = scripted(COMMON, data=ODD_LISTING)
    proxy = ftp_proxy()
    result = curl(proxy, "ftp://127.0.0.1:%d/ghost.txt" % server.port)
    assert statuses(result) == [b"200"], result.stderr
    assert result.stdout == ODD_LISTING
    assert b"Content-Length" not in result.stderr
    assert "RETR /ghost.txt" in server.commands
    assert "failed to retrieve FTP file information" in proxy.log()


@pytest.mark.parametrize("greeting,user_answer,status,log_line", [
    ("220 hello\r\n", "530 not you\r\n", "401", "authentication failed for user: anonymous"),
    ("421 too many users\r\n", "230 ok\r\n", "503", "server refused the session: 421"),
], ids=["user-refused", "greeting-refused"])
def test_scripted_login_refusals(ftp_proxy, scripted, greeting, user_answer, status, log_line):
    answers = dict(COMMON)
    answers["USER"] = user_answer
    server = scripted(answers, greeting=greeting)
    proxy = ftp_proxy()
    result = curl(proxy, "ftp://127.0.0.1:%d/" % server.port)
    assert result.returncode == 0
    assert Records(proxy).take_one()["status"] == status
    assert log_line in proxy.log()
    assert not any(c.startswith("CWD") for c in server.commands)
