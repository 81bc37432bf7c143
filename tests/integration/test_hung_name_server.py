"""A name server that takes every question and never answers: the daemon
(in a private mount namespace whose /etc/resolv.conf names only that server)
waits for it once per name, for the site-category lookup, the DNS block
list and the host lookup, and then answers the same name at once for a
while, instead of waiting again on every request."""
import os
import random
import socket
import subprocess
import threading
import time

import pytest

from conftest import ACCESS_ALL, config_text, read_text
from test_request_road import Records, elapsed_ms

# The resolver's wait per question (resolv.conf "timeout"), one try each;
# the category lookup waits at most 2 s of it. A request that asks nobody
# must take the daemon less than half of it (its record's elapsed time,
# which covers every lookup: they come after the header is read).
RESOLVER_TIMEOUT = 4
BLOCK_LIST_ZONE = "bl.test"


class HungNameServer:
    """UDP port 53 of an address of its own in 127.0.0.0/8: reads every
    question, records its name, answers nothing."""

    def __init__(self, folder):
        self.folder = folder
        self.resolv = os.path.join(folder, "resolv.conf")
        self.names = []
        self.lock = threading.Lock()
        self.socket = None
        self.thread = None
        self.stopping = threading.Event()

    def start(self):
        for _ in range(8):
            address = "127.%d.%d.%d" % (random.randint(100, 250), random.randint(0, 255),
                                        random.randint(1, 254))
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((address, 53))
            except OSError:
                sock.close()
                continue
            self.socket = sock
            break
        else:
            raise AssertionError("no free address for the name server")
        with open(self.resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:%d attempts:1\n"
                    % (self.socket.getsockname()[0], RESOLVER_TIMEOUT))
        self.thread = threading.Thread(target=self._swallow, daemon=True)
        self.thread.start()
        return self

    def _swallow(self):
        # A short time-out on the socket lets stop() end the loop.
        self.socket.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                packet, _ = self.socket.recvfrom(4096)
            except socket.timeout:
                continue
            with self.lock:
                self.names.append(question_name(packet))

    def asked(self):
        with self.lock:
            return list(self.names)

    def wrapper(self):
        return ["unshare", "--mount", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', self.resolv]

    def stop(self):
        self.stopping.set()
        if self.thread is not None:
            self.thread.join(timeout=10)
        if self.socket is not None:
            self.socket.close()


def question_name(packet):
    """The name of a DNS question (after the 12-byte header), lower case."""
    labels, at = [], 12
    while at < len(packet) and packet[at] != 0:
        length = packet[at]
        labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    return ".".join(labels).lower()


@pytest.fixture
def hung_dns(workdir):
    folder = os.path.join(workdir, "dns")
    os.makedirs(folder, exist_ok=True)
    server = HungNameServer(folder).start()
    yield server
    server.stop()


def start(daemon_factory, workdir, dns):
    categories = os.path.join(workdir, "categories")
    os.makedirs(categories, exist_ok=True)
    path = os.path.join(workdir, "kestrivan.xml")
    with open(path, "w") as f:
        f.write(config_text(rights=ACCESS_ALL, extra_sections=(
            "<vantori><enabled>true</enabled><directory>%s</directory></vantori>"
            "<dnsbl><enabled>true</enabled><template></template><zone>%s</zone>"
            "<addresses>127.0.0.2-127.0.0.255</addresses></dnsbl>"
            % (categories, BLOCK_LIST_ZONE))))
    daemon = daemon_factory(config=path, wrapper=dns.wrapper())
    daemon.start()
    daemon.wait_listening()
    return daemon


def timed_fetch(proxy, url):
    began = time.monotonic()
    result = subprocess.run(["curl", "-sS", "--max-time", "60", "-x",
                             "http://127.0.0.1:%d" % proxy.port, "-o", "/dev/null",
                             "-w", "%{http_code}", url],
                            capture_output=True, timeout=70)
    assert result.returncode == 0, result.stderr
    return int(result.stdout), time.monotonic() - began


@pytest.mark.parametrize("host, status", [
    # Category, block-list and host lookups all wait; the host stays unknown.
    ("www.hung.test", 503),
    # An address needs no host lookup, but its category and its block-list
    # entry are still asked for.
    ("127.0.0.1", 200),
])
def test_a_hung_name_server_costs_each_name_one_wait(workdir, daemon_factory, hung_dns,
                                                     origin_server, host, status):
    proxy = start(daemon_factory, workdir, hung_dns)
    url = "http://%s:%d/" % (host, origin_server.port)
    taken = Records(proxy)

    first_status, first = timed_fetch(proxy, url)
    assert first_status == status
    taken.take()
    # The server was asked and really kept the daemon waiting.
    asked = hung_dns.asked()
    assert asked and first >= RESOLVER_TIMEOUT, (first, asked)

    for number in range(2):
        again_status, _ = timed_fetch(proxy, url)
        assert again_status == status
        again = taken.take()[0]
        assert elapsed_ms(again) < RESOLVER_TIMEOUT / 2 * 1000, (first, again, hung_dns.asked())
    # Nothing more was asked of the hung server for the same name.
    assert hung_dns.asked() == asked
    assert proxy.running()
    if status == 503:
        assert "DNS: failed: " + host in read_text(proxy.error_log)
