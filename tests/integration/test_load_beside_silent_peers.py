"""The interface's Load while a request waits on a peer that accepts the
question and stays silent - an LDAP directory (asked for a user's DN, and
for a login), a PAM service, an ICP parent: the Load is in force within
moments, not after the peer's time-out, a client that needs no such peer
is answered meanwhile, and the waiting request ends as its peer decides
once the peer speaks (or goes away). A daemon built with the thread
sanitizer (scripts/tsan-check.sh) reports nothing."""
import os
import socket
import struct
import subprocess
import threading
import time
from xml.sax.saxutils import escape

import pytest

from conftest import (ACCESS_ALL, Daemon, ScriptedHTTPServer, config_text, free_port,
                      read_text, sanitizer_reports, wait_for)
from test_cache import cache_section
from test_interface_config_cache import login, page
from test_interface_login import PASSWORD, USER

# The waiting client comes from this address, whose rule differs from the
# one of the administrator and of the other clients (127.0.0.1).
WAITING = "127.0.0.3"
BASE = "ou=people,dc=example,dc=com"
# The daemon waits this long for a directory's answer (its operation
# time-out), and the blocking PAM service this long at most.
LDAP_ANSWER_WAIT = 60
PAM_WAIT = 60
# The ICP time-out configured here (milliseconds).
ICP_WAIT_MS = 20000
# A Load that waited for the peer would take the peer's whole time-out:
# half of it tells the two apart, however busy the machine.
LDAP_LOAD_BOUND = LDAP_ANSWER_WAIT // 2
PAM_LOAD_BOUND = PAM_WAIT // 2
ICP_LOAD_BOUND = ICP_WAIT_MS // 2000


def configuration(path, waiting_rule, extra_sections=""):
    """The administrator's rule for 127.0.0.1 (every right, the interface
    with a login), then the waiting client's rule (`waiting_rule`: its
    authenticate and profiles elements)."""
    text = config_text(rights=ACCESS_ALL + ",interface", addresses="127.0.0.1",
                       extra_sections=extra_sections, timeout=30)
    text = text.replace("<interface-user></interface-user>",
                        "<interface-user>%s</interface-user>" % escape(USER))
    text = text.replace("<interface-password></interface-password>",
                        "<interface-password>%s</interface-password>" % escape(PASSWORD))
    rule = ("<allow><enabled>true</enabled><comment>waiting client</comment><log>false</log>"
            "<ldap-names></ldap-names><interfaces></interfaces><addresses>%s</addresses>"
            "%s<user></user><password></password><access>%s</access><bypass></bypass>"
            "<interface-user></interface-user><interface-password></interface-password>"
            "</allow>" % (WAITING, waiting_rule, ACCESS_ALL))
    text = text.replace("</allow>", "</allow>" + rule, 1)
    with open(path, "w") as f:
        f.write(text)
    return path


class Proxy:
    """The daemon on the configuration, with an interface session."""

    def __init__(self, workdir, waiting_rule, extra_sections="", extra_args=()):
        folder = os.path.join(workdir, "etc")
        os.makedirs(folder)
        self.config = configuration(os.path.join(folder, "kestrivan.xml"), waiting_rule,
                                    extra_sections)
        self.daemon = Daemon(workdir, config=self.config, extra_args=extra_args)

    def start(self):
        self.daemon.start().wait_listening()
        self.cookie, self.token = login(self.daemon)
        return self

    def load(self, bound):
        """The interface's Load of the configuration file, whole within
        `bound` seconds (else its page is cut short)."""
        try:
            return page(self.daemon, "/load", {"filename": "kestrivan.xml", "overwrite": "yes",
                                                "token": self.token},
                        cookie=self.cookie, timeout=bound)[2]
        except IndexError:  # no answer within the bound
            return ""

    def fetch(self, url, *extra, source="127.0.0.1", seconds=30):
        """Starts a curl client's request from the source address;
        answer() gives its (status, body)."""
        return subprocess.Popen(["curl", "-s", "-i", "--max-time", str(seconds),
                                 "--interface", source, "-x",
                                 "http://127.0.0.1:%d" % self.daemon.port] + list(extra)
                                + [url], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def stop(self):
        self.daemon.stop()


def answer(client, seconds):
    """(status, body) of the last response a curl client got."""
    out = client.communicate(timeout=seconds + 20)[0]
    head, _, body = out.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 407 ") and body.startswith(b"HTTP/"):
        head, _, body = body.partition(b"\r\n\r\n")
    return (int(head.split()[1]) if head else 0), body


def load_beside_the_wait(proxy, origin, bound):
    """While the peer keeps a request waiting: the Load is whole within
    the bound, and a client that needs no peer is answered, before it and
    after."""
    url = "http://127.0.0.1:%d/other" % origin.port
    assert answer(proxy.fetch(url), 30) == (200, b"origin body\n")
    started = time.monotonic()
    body = proxy.load(bound)
    assert "File loaded" in body, "no Load within %d s: %r" % (time.monotonic() - started, body)
    assert answer(proxy.fetch(url), 30) == (200, b"origin body\n")


# ---- LDAP ---------------------------------------------------------------------------------


class SilentDirectory:
    """A directory server that accepts connections and reads what comes
    (the daemon's bind), never answering; `asked` is set once a request
    arrived. release() closes every connection and the listener."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", free_port()))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.asked = threading.Event()
        self.connections = []
        self.closed = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.closed:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            threading.Thread(target=self.read, args=(connection,), daemon=True).start()

    def read(self, connection):
        try:
            while connection.recv(65536):
                self.asked.set()
        except OSError:
            pass

    def release(self):
        self.closed = True
        self.listener.close()
        for connection in self.connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()


def ldap_section(directory_port, sync_port):
    """LDAP on: the silent directory (an anonymous bind), then another
    instance that the DN cache is copied from at start-up (no base, so no
    login or look-up ever asks it)."""
    return ("<ldap><enabled>true</enabled>"
            "<servers><enabled>true</enabled><comment>directory</comment>"
            "<server>127.0.0.1</server><port>%d</port><method>plain</method>"
            "<bind-type>directory</bind-type><size-limit>100</size-limit>"
            "<bind-dn></bind-dn><bind-password></bind-password><base>%s</base>"
            "<user-attribute>uid</user-attribute>"
            "<group-attribute>businessCategory</group-attribute></servers>"
            "<servers><enabled>true</enabled><comment>other instance</comment>"
            "<server>127.0.0.1</server><port>%d</port><method>plain</method>"
            "<bind-type>instance</bind-type><size-limit>100</size-limit>"
            "<bind-dn></bind-dn><bind-password></bind-password><base></base>"
            "<user-attribute>uid</user-attribute><group-attribute></group-attribute>"
            "</servers></ldap>" % (directory_port, BASE, sync_port))


def dn_cache_document(handler):
    """The other instance's "/ldapcache": u1 of the group staff."""
    body = ("u1\tuid=u1,%s\tstaff\n" % BASE).encode()
    handler.send_response(200)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


# The user whose login waits: one the DN cache lacks, so that the
# directory is asked for the DN; one it holds, so that the password is
# checked by a bind as the user's DN.
@pytest.mark.parametrize("user, asked_for", [("u9", "the DN"), ("u1", "the login")],
                         ids=["look-up", "login"])
def test_load_while_the_directory_is_silent(workdir, origin_server, user, asked_for):
    origin = origin_server
    directory = SilentDirectory()
    instance = ScriptedHTTPServer(dn_cache_document)
    proxy = Proxy(workdir, "<authenticate>true</authenticate><profiles></profiles>",
                  ldap_section(directory.port, instance.port))
    waiting = None
    try:
        proxy.start()
        assert wait_for(lambda: "ldap: sync: loaded [1] entries from 127.0.0.1:%d"
                        % instance.port in proxy.daemon.log()), proxy.daemon.log()
        url = "http://127.0.0.1:%d/waiting" % origin.port
        waiting = proxy.fetch(url, "-U", "%s:%spw" % (user, user), source=WAITING,
                              seconds=LDAP_ANSWER_WAIT * 3)
        assert wait_for(directory.asked.is_set), "the directory was never asked " + asked_for

        load_beside_the_wait(proxy, origin, LDAP_LOAD_BOUND)
        assert waiting.poll() is None, "the login did not wait for the directory"

        # The directory goes away: the login is challenged again, and
        # nothing is taken for a wrong password.
        directory.release()
        assert answer(waiting, LDAP_ANSWER_WAIT * 3)[0] == 407
        waiting = None
        log = proxy.daemon.log()
        assert ("security: [IP:%s] directory unreachable: login of %s not verified, "
                "nothing cached" % (WAITING, user)) in log, log
        assert origin.requests and all(path == "/other" for path, _ in origin.requests)
    finally:
        directory.release()
        if waiting is not None:
            waiting.kill()
            waiting.wait()
        proxy.stop()
        instance.stop()
    assert sanitizer_reports(proxy.daemon) == ""


# ---- PAM ----------------------------------------------------------------------------------


@pytest.fixture
def blocking_pam(request, workdir):
    """A PAM service (named for the test) whose authentication runs a
    program that says it began and then waits for the file "release" (at
    most PAM_WAIT seconds) before it accepts; the program's folder is
    yielded."""
    if os.geteuid() != 0:
        pytest.skip("writing PAM service files needs root")
    folder = os.path.join(workdir, "pam")
    os.makedirs(folder)
    program = os.path.join(folder, "wait.sh")
    with open(program, "w") as f:
        f.write('#!/bin/sh\ncd "%s" || exit 1\ntouch began\ni=0\n'
                'while [ ! -e release ] && [ $i -lt %d ]; do sleep 0.1; i=$((i+1)); done\n'
                'exit 0\n' % (folder, PAM_WAIT * 10))
    os.chmod(program, 0o755)
    name = "kestrivan-test-blocking-%d" % os.getpid()
    path = os.path.join("/etc/pam.d", name)
    with open(path, "w") as f:
        f.write("auth required pam_exec.so quiet %s\naccount required pam_permit.so\n" % program)
    yield name, folder
    os.unlink(path)
    open(os.path.join(folder, "release"), "w").close()


def test_load_while_pam_is_busy(workdir, origin_server, blocking_pam):
    origin = origin_server
    service, folder = blocking_pam
    proxy = Proxy(workdir, "<authenticate>true</authenticate><profiles></profiles>",
                  extra_args=["-x", service])
    waiting = None
    try:
        proxy.start()
        url = "http://127.0.0.1:%d/waiting" % origin.port
        waiting = proxy.fetch(url, "-U", "alice:Secret1", source=WAITING, seconds=PAM_WAIT * 3)
        assert wait_for(lambda: os.path.exists(os.path.join(folder, "began"))), \
            "PAM was never asked"

        load_beside_the_wait(proxy, origin, PAM_LOAD_BOUND)
        assert waiting.poll() is None, "the login did not wait for PAM"

        # PAM accepts: the login is taken, under the rules now in force.
        open(os.path.join(folder, "release"), "w").close()
        assert answer(waiting, PAM_WAIT * 3) == (200, b"origin body\n")
        waiting = None
        assert "[IP:%s] PAM: authentication succeeded for alice" % WAITING in proxy.daemon.log()
        assert wait_for(lambda: " alice@%s " % WAITING in read_text(proxy.daemon.access_log)), \
            read_text(proxy.daemon.access_log)
    finally:
        open(os.path.join(folder, "release"), "w").close()
        if waiting is not None:
            waiting.kill()
            waiting.wait()
        proxy.stop()
    assert sanitizer_reports(proxy.daemon) == ""


# ---- ICP ----------------------------------------------------------------------------------


class SilentIcpParent:
    """An ICP parent on a loopback UDP port that keeps every query it gets
    unanswered until release(), which answers each with ICP_OP_MISS, as it
    answers every later one at once."""

    MISS = 3

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", free_port(kind=socket.SOCK_DGRAM)))
        self.port = self.sock.getsockname()[1]
        self.queries = []
        self.answering = False
        self.lock = threading.Lock()
        self.asked = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(70000)
            except OSError:
                return
            if len(data) <= 24:
                continue
            with self.lock:
                self.queries.append((data, sender))
                answering = self.answering
            self.asked.set()
            if answering:
                self.reply(data, sender)

    def reply(self, data, sender):
        url = data[24:].split(b"\0", 1)[0]
        self.sock.sendto(bytes([self.MISS]) + data[1:2] + struct.pack("!H", 20 + len(url) + 1)
                         + data[4:20] + url + b"\0", sender)

    def release(self):
        with self.lock:
            self.answering = True
            held = list(self.queries)
        for data, sender in held:
            self.reply(data, sender)

    def close(self):
        self.sock.close()


def forward_section(icp_port):
    """One parent, asked by ICP and taken only on a HIT, for the profile
    of the waiting client alone."""
    return ("<forward><enabled>true</enabled><carp>false</carp><carp_divisor>0</carp_divisor>"
            "<parent><enabled>true</enabled><comment>silent parent</comment><groups></groups>"
            "<profiles>icp</profiles><host>127.0.0.1</host><user></user><password></password>"
            "<domain></domain><port>%d</port><icp_mode>hit-only</icp_mode>"
            "<icp_port>%d</icp_port><proxy_type>http</proxy_type>"
            "<protocols>http,ftp,connect</protocols></parent></forward>"
            % (free_port(), icp_port))


# The parent answers after the Load, or never: the request then goes on
# after the ICP time-out, and the rules the Load put in force carry no down
# mark (the rule that would have had it is gone), so the next request asks
# the parent again.
@pytest.mark.parametrize("answers", [True, False], ids=["answers-later", "stays-silent"])
def test_load_while_the_icp_parent_is_silent(workdir, origin_server, answers):
    origin = origin_server
    parent = SilentIcpParent()
    # The cache is off; its section still gives the ICP time-out.
    cache = cache_section().replace("<enabled>true</enabled>", "<enabled>false</enabled>", 1)
    sections = (cache.replace("<icp_timeout>500</icp_timeout>",
                              "<icp_timeout>%d</icp_timeout>" % ICP_WAIT_MS)
                + forward_section(parent.port))
    proxy = Proxy(workdir, "<authenticate>false</authenticate><profiles>icp</profiles>",
                  sections)
    waiting = None
    try:
        proxy.start()
        url = "http://127.0.0.1:%d/waiting" % origin.port
        seconds = ICP_WAIT_MS // 1000 * 3
        waiting = proxy.fetch(url, source=WAITING, seconds=seconds)
        assert wait_for(parent.asked.is_set), "the parent was never asked"

        load_beside_the_wait(proxy, origin, ICP_LOAD_BOUND)
        assert waiting.poll() is None, "the request did not wait for the parent"

        # A MISS from a parent taken only on a HIT, or none at all: the
        # request goes straight to the origin.
        if answers:
            parent.release()
        assert answer(waiting, seconds) == (200, b"origin body\n")
        waiting = None
        log = proxy.daemon.log()
        missed = "response opcode from 127.0.0.1:%d: ICP_OP_MISS" % parent.port
        silent = "error: [IP:%s] no ICP response received from 127.0.0.1" % WAITING
        assert (missed in log, silent in log) == (answers, not answers), log
        if not answers:
            parent.release()
            assert answer(proxy.fetch(url, source=WAITING, seconds=seconds), seconds) == (
                200, b"origin body\n")
            assert len(parent.queries) == 2, "the parent was taken for down"
        assert [path for path, _ in origin.requests].count("/waiting") == 1 + (not answers)
    finally:
        if waiting is not None:
            waiting.kill()
            waiting.wait()
        proxy.stop()
        parent.close()
    assert sanitizer_reports(proxy.daemon) == ""
