"""Configuration synchronisation: a slave started with -M copies its
configuration from a master's "/xml" document at the synchronisation
interval, honouring -S and -E, and agrees with the master on the
Last-Modified stamp whatever their time zones."""
import calendar
import email.utils
import os
import re
import socket
import threading
import time
import urllib.request

import pytest

from conftest import (CONFIG, SHIPPED_CONFIG, Daemon, HttpReader, ScriptedHTTPServer, free_port,
                      read_text, wait_for)

# Zones away from universal time, one with daylight saving.
ZONES = ["America/New_York", "Asia/Kolkata"]


class Master:
    """A scripted master on loopback: answers "/kestrivan/xml" with what the
    test sets (status, Last-Modified, body). publish() changes several at
    once: no answer has some of them old and some new."""

    def __init__(self):
        self.lock = threading.Lock()
        self.status = 200
        self.stamp = 1700000000  # seconds since the epoch
        self.body = read_text(CONFIG)
        self.framing = "length"  # or "close": the body ends when the connection does
        self.server = ScriptedHTTPServer(self.answer)
        self.requests = self.server.requests
        self.port = self.server.port

    def publish(self, **values):
        with self.lock:
            for name, value in values.items():
                setattr(self, name, value)

    def answer(self, handler):
        with self.lock:
            status, stamp, body, framing = self.status, self.stamp, self.body, self.framing
        body = body.encode()
        handler.send_response(status)
        handler.send_header("Content-Type", "text/xml")
        handler.send_header("Cache-Control", "no-cache")
        if stamp is not None:
            handler.send_header("Last-Modified", email.utils.formatdate(stamp, usegmt=True))
        if framing == "length":
            handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Connection", "close")
        handler.close_connection = True
        handler.end_headers()
        handler.wfile.write(body)

    def stop(self):
        self.server.stop()


@pytest.fixture
def master():
    m = Master()
    yield m
    m.stop()


def changed(text):
    """The shipped configuration with a changed general and network section."""
    text = text.replace("<poolsize>20</poolsize>", "<poolsize>21</poolsize>")
    return text.replace("<comment>Local listener</comment>", "<comment>Synced listener</comment>")


def slave_config(workdir):
    path = os.path.join(workdir, "slave.xml")
    with open(path, "w") as f:
        f.write(read_text(CONFIG))
    return path


def start_slave(daemon_factory, workdir, master_port, *extra):
    config = slave_config(workdir)
    d = daemon_factory(config=config,
                       extra_args=["-M", "127.0.0.1:%d" % master_port, "-I", "1",
                                   "-d", str(0x0FFFFFFF)] + list(extra))
    d.start()
    return d, config


def count(log, text):
    return log.count(text)


@pytest.mark.parametrize("zone", ZONES)
def test_a_slave_copies_the_master_and_then_keeps_its_stamp(daemon_factory, workdir, master,
                                                            monkeypatch, zone):
    monkeypatch.setenv("TZ", zone)
    master.body = changed(master.body)
    d, config = start_slave(daemon_factory, workdir, master.port)
    assert wait_for(lambda: "synchronized local configuration file %s" % config in d.log())
    saved = read_text(config)
    assert "<poolsize>21</poolsize>" in saved
    assert "<comment>Synced listener</comment>" in saved
    assert "sync: syncronizing with 127.0.0.1:%d\n" % master.port in d.log()
    assert "sync: syncronized section: general\n" in d.log()
    assert master.requests[0][0] == "/kestrivan/xml"
    assert master.requests[0][1]["User-Agent"] == (
        "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)")

    # The stamp read back is the master's real time: the next passes find
    # it equal and change nothing.
    already = "debug: sync: already syncronized with 127.0.0.1:%d at %d\n" % (
        master.port, master.stamp)
    assert wait_for(lambda: count(d.log(), already) >= 2), d.log()
    mtime = os.stat(config).st_mtime_ns
    log = d.log()
    assert count(log, "synchronized local configuration file") == 1
    assert os.stat(config).st_mtime_ns == mtime

    # A new stamp from the master is taken up at the next interval. Both
    # change at once: a document taken with the new stamp and the old body
    # would never be taken again.
    master.publish(stamp=master.stamp + 3600,
                   body=master.body.replace("<poolsize>21</poolsize>", "<poolsize>22</poolsize>"))
    assert wait_for(lambda: "<poolsize>22</poolsize>" in read_text(config))
    assert wait_for(lambda: ("already syncronized with 127.0.0.1:%d at %d\n"
                             % (master.port, master.stamp)) in d.log())


def test_sync_honours_the_section_lists(daemon_factory, workdir, master):
    master.body = changed(master.body)
    d, config = start_slave(daemon_factory, workdir, master.port,
                            "-S", "general,Network", "-E", "NETWORK")
    assert wait_for(lambda: "synchronized local configuration file" in d.log())
    saved = read_text(config)
    assert "<poolsize>21</poolsize>" in saved
    assert "<comment>Local listener</comment>" in saved
    synced = re.findall(r"sync: syncronized section: (\S+)$", d.log(), re.M)
    assert synced and set(synced) == {"general"}


@pytest.mark.parametrize("status", [304, 500])
def test_a_master_answering_other_than_200_is_reported(daemon_factory, workdir, master, status):
    master.status = status
    d, config = start_slave(daemon_factory, workdir, master.port)
    line = "sync: error: 127.0.0.1:%d responded with %d\n" % (master.port, status)
    assert wait_for(lambda: count(d.log(), line) >= 2)
    assert "error: sync: failed to syncronize with master\n" in d.log()
    assert read_text(config) == read_text(CONFIG)
    assert d.running()


def running_document(daemon):
    """The configuration the daemon runs with, as its interface's "/xml"
    prints it from the sections."""
    request = (b"GET http://kestrivan/xml HTTP/1.1\r\nHost: kestrivan\r\n"
               b"Referer: http://kestrivan/\r\nConnection: close\r\n\r\n")
    with daemon.connect() as client:
        client.sendall(request)
        status, _, body = HttpReader(client).response()
    assert " 200 " in status, status
    return body.decode()


@pytest.mark.parametrize("flaw, section, message", [
    ("<timeout>60</timeout>", "<timeout>soon</timeout>",
     "error: flawed XML file, section general, element general: timeout must be an integer "
     "from 1 up, but it is given value soon (in document of master 127.0.0.1:"),
    ("<allow-first>true</allow-first>", "<allow-first>maybe</allow-first>",
     "error: flawed XML file, section access: allow-first must be "),
])
def test_what_the_master_gets_wrong_never_stops_the_slave(daemon_factory, workdir, master, flaw,
                                                          section, message):
    # One flawed value anywhere: the document is taken whole or not at all,
    # so every section keeps its values, the stamp is not taken and the
    # next pass tries again.
    master.body = changed(master.body).replace(flaw, section)
    d, config = start_slave(daemon_factory, workdir, master.port)
    name = re.search(r"section ([^\s,:]+)", message).group(1)
    line = "error: sync: failed to syncronize section: %s \n" % name
    assert wait_for(lambda: count(d.log(), line) >= 2), d.log()
    log = d.log()
    assert message in log
    assert "sync: syncronized section:" not in log
    assert ("error: sync: nothing of the master's document was applied; every section keeps "
            "its values\n") in log
    assert "sync: error: failed to synchronize local configuration file %s\n" % config in log
    assert read_text(config) == read_text(CONFIG)
    running = running_document(d)
    assert "<poolsize>20</poolsize>" in running and "Local listener" in running, running
    assert d.running()

    # A body that is no configuration document changes nothing.
    master.publish(body="<kestrivan><general>", stamp=master.stamp + 1)
    line = ("sync: error: invalid data recieved from 127.0.0.1:%d: line 1, column 21: the "
            "document ends inside the element <general> (line 1, column 12): it is cut short, "
            "or an end tag is missing\n" % master.port)
    assert wait_for(lambda: line in d.log())
    # Without Last-Modified there is nothing to compare.
    master.publish(body=changed(read_text(CONFIG)), stamp=None)
    line = "sync: error: Cannot estimate last configuration update of 127.0.0.1\n"
    assert wait_for(lambda: line in d.log())
    assert read_text(config) == read_text(CONFIG)
    assert d.running()

    # Once the master is right again the slave follows.
    master.stamp = 1700000500
    assert wait_for(lambda: "<poolsize>21</poolsize>" in read_text(config))


@pytest.mark.parametrize("framing", ["length", "close"])
def test_a_document_over_the_bound_is_refused(daemon_factory, workdir, master, framing):
    master.framing = framing
    padding = "<!-- %s -->\n" % ("x" * 1023)
    master.body = changed(master.body).replace("</kestrivan>",
                                               padding * (8 * 1024 + 1) + "</kestrivan>")
    d, config = start_slave(daemon_factory, workdir, master.port)
    line = ("sync: error: the configuration document of 127.0.0.1:%d is larger than 8388608 "
            "bytes and is refused\n" % master.port)
    assert wait_for(lambda: count(d.log(), line) >= 2), d.log()
    assert read_text(config) == read_text(CONFIG)
    assert "<poolsize>20</poolsize>" in running_document(d)
    # A document within the bound is taken.
    master.body = changed(read_text(CONFIG))
    assert wait_for(lambda: "<poolsize>21</poolsize>" in read_text(config)), d.log()


def listening_config(workdir, port):
    """The slave's own file: its one listener enabled on `port`."""
    path = os.path.join(workdir, "slave.xml")
    with open(path, "w") as f:
        f.write(read_text(SHIPPED_CONFIG).replace("<port>8080</port>", "<port>%d</port>" % port))
    return path


@pytest.mark.parametrize("exclude", [[], ["-E", "network"]])
def test_a_slave_on_the_masters_host_keeps_its_own_listeners(workdir, master, exclude):
    """The master's listener is taken (by the master, on the same host): the
    slave listens where its own file says, does not write the master's
    listener into its file, and starts again from that file."""
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    own = free_port()
    config = listening_config(workdir, own)
    original = read_text(config)
    master.body = changed(read_text(SHIPPED_CONFIG)).replace(
        "<port>8080</port>", "<port>%d</port>" % taken.getsockname()[1])
    args = ["-M", "127.0.0.1:%d" % master.port, "-I", "1"] + exclude
    try:
        for attempt in range(2):
            d = Daemon(workdir, config=config, listen=False, extra_args=args)
            try:
                d.start()
                assert wait_for(lambda: "listening on 127.0.0.1:%d" % own in d.log()), d.log()
                if exclude:
                    # Everything else is taken from the master.
                    assert wait_for(lambda: "<poolsize>21</poolsize>" in read_text(config))
                    assert "<comment>Local listener</comment>" in read_text(config)
                    assert "<port>%d</port>" % own in read_text(config)
                else:
                    line = ("error: sync: the master's listeners cannot be opened here: "
                            "127.0.0.1:%d (Synced listener): Address already in use; this "
                            "instance keeps its own (-E network keeps the network section out "
                            "of synchronisation)\n" % taken.getsockname()[1])
                    assert wait_for(lambda: count(d.log(), line) >= 2), d.log()
                    assert read_text(config) == original
                assert d.running()
            finally:
                d.stop()
            os.rename(d.error_log, d.error_log + ".%d" % attempt)
    finally:
        taken.close()


def test_a_silent_master_is_retried(daemon_factory, workdir):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nobody listens there
    d, config = start_slave(daemon_factory, workdir, port)
    line = "sync: error: No Response from 127.0.0.1:%d\n" % port
    assert wait_for(lambda: count(d.log(), line) >= 2)
    assert d.running()


def master_stamp(port):
    """The Last-Modified stamp of the master's "/xml" as seconds since the
    epoch, or None while it does not serve the document."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/kestrivan/xml" % port,
                                    timeout=5) as answer:
            if answer.status != 200 or "<kestrivan" not in answer.read().decode():
                return None
            return calendar.timegm(email.utils.parsedate(answer.headers["Last-Modified"]))
    except Exception:
        return None


@pytest.mark.parametrize("zone", ZONES)
def test_two_daemons_master_and_slave(workdir, monkeypatch, zone):
    monkeypatch.setenv("TZ", zone)
    started = []
    try:
        master_dir = os.path.join(workdir, "master")
        os.makedirs(master_dir)
        master_config = os.path.join(master_dir, "master.xml")
        with open(master_config, "w") as f:
            f.write(changed(read_text(CONFIG)))
        before = int(time.time())
        m = Daemon(master_dir, config=master_config)
        started.append(m)
        m.start()
        stamp = wait_for(lambda: master_stamp(m.port))
        # The master stamps its document when it loads its file, in real
        # universal time whatever its zone.
        assert stamp is not None and before - 1 <= stamp <= time.time() + 1
        slave_dir = os.path.join(workdir, "slave")
        os.makedirs(slave_dir)
        config = slave_config(slave_dir)
        slave = Daemon(slave_dir, config=config,
                       extra_args=["-M", "127.0.0.1:%d" % m.port, "-I", "1",
                                   "-S", "general,network", "-E", "network",
                                   "-d", str(0x0FFFFFFF)])
        started.append(slave)
        slave.start()
        assert wait_for(lambda: "<poolsize>21</poolsize>" in read_text(config))
        # -E wins over -S: the network section keeps the slave's own values.
        assert "<comment>Local listener</comment>" in read_text(config)
        synced = re.findall(r"sync: syncronized section: (\S+)$", slave.log(), re.M)
        assert set(synced) == {"general"}, slave.log()
        # The slave took the master's stamp: later passes find it equal and
        # change nothing.
        already = "already syncronized with 127.0.0.1:%d at %d\n" % (m.port, stamp)
        assert wait_for(lambda: count(slave.log(), already) >= 2), slave.log()
        assert count(slave.log(), "synchronized local configuration file") == 1
    finally:
        for d in started:
            d.stop()
