"""A configuration is judged by the size it will be written in, not by the
bytes it came in: a save (and the "/xml" document slaves copy) writes every
entry with all the fields of its subsection, so a short document can be
written several times its size. One that would be written larger than 8 MiB
is refused by every way in (start-up, the load page, a master), since no
save, restart or slave could take it afterwards; one written at 8 MiB
exactly loads, saves and synchronises."""
import html
import os
import re
import subprocess

import pytest

from conftest import CONFIG, Daemon, read_text, wait_for
from test_interface_config_cache import page
from test_sync import Master, count

BASE = read_text(CONFIG)
CAP = 8 << 20
# Cookie-filter entries: the shipped filter is off, so they change nothing
# a client sees. Written "<allow/>", each is saved with its 14 fields.
END = "</cookies-filtering>"


def document(entries, padding):
    """The shipped configuration with `entries` cookie entries, the first
    with a comment of `padding` characters."""
    assert BASE.count(END) == 1
    added = "<allow><comment>%s</comment></allow>" % ("x" * padding) + "<allow/>" * (entries - 1)
    return BASE.replace(END, added + END)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def form_token(daemon, path):
    return re.search(r'name="token" value="([0-9a-f]{64})"', page(daemon, path)[2]).group(1)


def load(daemon, filename):
    """The load page's answer, unescaped."""
    body = page(daemon, "/load", {"filename": filename, "overwrite": "yes",
                                  "token": form_token(daemon, "/load")})[2]
    return html.unescape(body)


def save(daemon, filename):
    return html.unescape(page(daemon, "/save", {"filename": filename,
                                                "token": form_token(daemon, "/save")})[2])


def exported_size(daemon):
    """The size of the "/xml" document: what a save writes."""
    args = ["curl", "-s", "--max-time", "60", "-x", "http://127.0.0.1:%d" % daemon.port,
            "-o", "-", "http://kestrivan/xml"]
    return len(subprocess.run(args, capture_output=True, timeout=90).stdout)


@pytest.fixture(scope="module")
def sizes(tmp_path_factory):
    """(entries, padding) of a document written in CAP bytes exactly, found
    from what the daemon writes for one and for two entries."""
    folder = str(tmp_path_factory.mktemp("calibration"))
    etc = os.path.join(folder, "etc")
    os.makedirs(etc)
    config = write(os.path.join(etc, "kestrivan.xml"), document(1, 0))
    d = Daemon(folder, config=config)
    try:
        d.start()
        d.wait_listening()
        one = exported_size(d)
        assert "File loaded" in load(d, write(os.path.join(etc, "two.xml"), document(2, 0)))
        entry = exported_size(d) - one
    finally:
        d.stop()
    entries = 1 + (CAP - one) // entry
    padding = CAP - one - (entries - 1) * entry
    # Far smaller than what it is written in, and within the bound of
    # field values: the written size alone decides.
    assert len(document(entries, padding)) < CAP // 3
    assert entries * 14 < 500000
    return entries, padding


def refusal(origin, written):
    return ("configuration %s cannot be loaded: as it would be saved (every entry written with "
            "all the fields of its subsection), the document is %d bytes, larger than 8 MiB "
            "(8388608 bytes), the most a configuration document may have"
            % (origin, written))


def offered(workdir, way, text):
    """A daemon (not started) offered `text` one of WAYS: as its
    configuration at start-up, as a file to load, or by a master it
    synchronises from each second; (daemon, its configuration file, the file
    to load, the master)."""
    etc = os.path.join(workdir, "etc")
    os.makedirs(etc)
    config = write(os.path.join(etc, "kestrivan.xml"), text if way == "start-up" else BASE)
    candidate = write(os.path.join(etc, "candidate.xml"), text)
    master = Master()
    master.body = text
    extra = ["-M", "127.0.0.1:%d" % master.port, "-I", "1"] if way == "master" else []
    return Daemon(workdir, config=config, extra_args=extra), config, candidate, master


WAYS = ["start-up", "load", "master"]
FITS = [("at-the-cap", 0), ("one-byte-over", 1)]


@pytest.mark.parametrize("over", [f[1] for f in FITS], ids=[f[0] for f in FITS])
@pytest.mark.parametrize("way", WAYS)
def test_a_document_is_judged_by_its_written_size(workdir, sizes, way, over):
    entries, padding = sizes
    text = document(entries, padding + over)
    d, config, candidate, master = offered(workdir, way, text)
    try:
        if way == "start-up" and over:
            result = subprocess.run(d.args, capture_output=True, cwd=workdir, timeout=120)
            assert result.returncode == 1
            line = refusal("file " + config, CAP + 1) + "\n"
            assert line in result.stderr.decode(), result.stderr[-2000:]
            assert "error: " + line in d.log()
            assert "proxy hostname:" not in d.log()
            return
        d.start(timeout=60)
        d.wait_listening(timeout=60)
        if way == "load":
            body = load(d, candidate)
            if over:
                assert "Load failed" in body and "File loaded" not in body
                assert refusal("file " + candidate, CAP + 1) in body, body[-3000:]
                assert "error: " + refusal("file " + candidate, CAP + 1) + "\n" in d.log()
            else:
                assert "File loaded" in body, body[-3000:]
        elif way == "master":
            origin = "document of master 127.0.0.1:%d" % master.port
            if over:
                line = "error: " + refusal(origin, CAP + 1) + "\n"
                assert wait_for(lambda: count(d.log(), line) >= 2), d.log()[-3000:]
                assert ("sync: error: failed to synchronize local configuration file %s\n"
                        % config) in d.log()
            else:
                assert wait_for(lambda: "synchronized local configuration file %s" % config
                                in d.log()), d.log()[-3000:]
                # The file the slave wrote is the written form itself.
                assert os.path.getsize(config) == CAP
        if over:
            # Nothing changed: the file, and what the daemon runs with.
            assert read_text(config) == BASE
            assert exported_size(d) < CAP // 2
        else:
            assert exported_size(d) == CAP
            assert "File saved" in save(d, config)
            assert os.path.getsize(config) == CAP
        assert d.running()
    finally:
        d.stop()
        master.stop()
    if not over:
        # The file written at the cap starts a daemon again.
        again = Daemon(workdir, config=config)
        try:
            again.start(timeout=60)
            again.wait_listening(timeout=60)
            assert exported_size(again) == CAP
        finally:
            again.stop()


def peak_memory_kib(daemon):
    with open("/proc/%d/status" % daemon.pid) as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB$", f.read(), re.M).group(1))


@pytest.mark.parametrize("way", WAYS)
def test_entries_written_too_large_are_refused_before_they_are_read(workdir, way):
    # 30,000 entries written "<allow/>": some 250 kB that hold 420,000
    # values (within their bound), and are written in more than 8 MiB
    # whatever they hold. Read into copies they took some 360 MB and seconds
    # before the written size refused them; the document alone tells.
    text = document(30000, 0)
    d, config, candidate, master = offered(workdir, way, text)
    origin = {"start-up": "file " + config, "load": "file " + candidate,
              "master": "document of master 127.0.0.1:%d" % master.port}[way]
    refusal = re.compile(r"configuration %s cannot be loaded: as it would be saved \(every entry "
                         r"written with all the fields of its subsection\), the document is at "
                         r"least (\d+) bytes, larger than 8 MiB \(8388608 bytes\), the most a "
                         r"configuration document may have" % re.escape(origin))
    try:
        if way == "start-up":
            result = subprocess.run(d.args, capture_output=True, cwd=workdir, timeout=120)
            assert result.returncode == 1
            said = refusal.search(result.stderr.decode())
            assert said and int(said.group(1)) > CAP, result.stderr[-2000:]
            return
        d.start(timeout=60)
        d.wait_listening(timeout=60)
        if way == "load":
            body = load(d, candidate)
            assert "Load failed" in body and refusal.search(body), body[-3000:]
        else:
            assert wait_for(lambda: "sync: error: failed to synchronize local configuration "
                            "file %s\n" % config in d.log()), d.log()[-3000:]
        said = re.search("error: " + refusal.pattern + "\n", d.log())
        assert said and int(said.group(1)) > CAP, d.log()[-3000:]
        assert read_text(config) == BASE
        assert peak_memory_kib(d) < 100 * 1024
        assert d.running()
    finally:
        d.stop()
        master.stop()
