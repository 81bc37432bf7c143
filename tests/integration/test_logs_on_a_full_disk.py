"""The logs on a file system that fills up (a small tmpfs of the test's own,
filled with a filler file) while the daemon serves: every request is still
answered; each log holds whole lines only (nothing cut, nothing spliced);
the error log says once which log cannot be written and why, and once that
it is written again, with how much was lost; once room returns the records
that waited go in, each once."""
import os
import re
import signal

import pytest

from conftest import (ACCESS_ALL, Daemon, HttpReader, config_text, read_text,
                      small_file_system, wait_for)
from test_signals import origin_factory  # noqa: F401

RECORD = {
    "access": re.compile(r"^\d+\.\d{3} \d+ 127\.0\.0\.1 TCP_MISS/200 \d+ GET "
                         r"http://127\.0\.0\.1:\d+/(?P<name>[a-z]+-\d+) \S+ DIRECT/127\.0\.0\.1 "
                         r"text/plain$"),
    "extended": re.compile(r'^"\d+\.\d{3}-\d+-127\.0\.0\.1-\d+" \d+ 127\.0\.0\.1 "[^"]*" "\d+" '
                           r'\[[^]]+\] "GET http://127\.0\.0\.1:\d+/(?P<name>[a-z]+-\d+)" 200 \d+ '
                           r'"[^"]*" "[^"]*" text/plain "[^"]*" "[^"]*" "127\.0\.0\.1:\d+"$'),
}
STAMPED = re.compile(r"^\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[\d+\] ")


@pytest.fixture
def small_disk(workdir):
    """A 512 KiB file system of its own, or a skip where none can be mounted."""
    yield from small_file_system(workdir, "512k")


def fill(disk, room):
    """Fills the file system but for about `room` bytes; returns the filler."""
    filler = os.path.join(disk, "filler")
    stat = os.statvfs(disk)
    free = stat.f_bavail * stat.f_frsize
    with open(filler, "ab") as f:
        f.write(b"\0" * max(0, free - room))
    return filler


def fetch(d, origin, name):
    with d.connect() as client:
        client.sendall(b"GET http://127.0.0.1:%d/%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                       % (origin.port, name.encode()))
        return HttpReader(client).response()


def daemon_with_log_on(workdir, disk, log):
    """A daemon whose `log` ("access", "extended", "error" or "performance")
    is on the disk."""
    config = os.path.join(workdir, "kestrivan.xml")
    with open(config, "w") as f:
        f.write(config_text(rights=ACCESS_ALL))
    d = Daemon(workdir, config=config)
    option = {"access": "-a", "extended": "-e", "error": "-l", "performance": "-r"}[log]
    path = os.path.join(disk, log + ".log")
    d.args[d.args.index(option) + 1] = path
    setattr(d, log + "_log", path)
    return d, path


def whole_lines(path, pattern):
    """The lines of the file, each of which must match `pattern` whole (the
    first may be the legend)."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    assert text == "" or text.endswith("\n"), "the file ends in a cut line: %r" % text[-300:]
    lines = text.split("\n")[:-1]
    for number, line in enumerate(lines):
        if number == 0 and line.startswith("#"):
            continue
        assert pattern.match(line), "line %d is no whole line: %r" % (number + 1, line)
    return [line for line in lines if not line.startswith("#")]


@pytest.mark.parametrize("log", ["access", "extended"])
def test_an_access_log_on_a_full_disk_keeps_whole_records(workdir, small_disk, origin_factory,
                                                          log):
    from conftest import fixed_answer
    origin = origin_factory(fixed_answer())
    d, path = daemon_with_log_on(workdir, small_disk, log)
    d.start().wait_listening()
    try:
        for n in range(3):
            assert fetch(d, origin, "before-%d" % n)[0] == "HTTP/1.1 200 OK"
        assert wait_for(lambda: read_text(path).count("/before-") == 3)
        filler = fill(small_disk, 16384)
        # Far more records than the room left: each request is answered.
        names = ["during-%d" % n for n in range(400)]
        for name in names:
            assert fetch(d, origin, name)[0] == "HTTP/1.1 200 OK", name
        failure = ("unable to write logfile %s: its records wait until it can be written" % path)
        assert wait_for(lambda: failure in d.log()), d.log()
        failures = [l for l in d.log().split("\n") if failure in l]
        assert len(failures) == 1, failures
        assert "[system: write:28:No space left on device], in %s, " % (
            "Write" if log == "access" else "apache_Write") in failures[0]
        written = whole_lines(path, RECORD[log])
        assert 3 < len(written) < 3 + len(names), len(written)

        os.unlink(filler)
        # The records that waited go in with the next batch (or the retry a
        # second later), whole and in order.
        resumed = "logfile %s written again, 0 records lost" % path
        assert wait_for(lambda: resumed in d.log()), d.log()
        assert fetch(d, origin, "after-0")[0] == "HTTP/1.1 200 OK"
        assert wait_for(lambda: "/after-0" in read_text(path))
        records = [RECORD[log].match(l).group("name") for l in whole_lines(path, RECORD[log])]
        # Each once (two requests in a row may hand their records over in
        # either order: a client has its answer before its record leaves).
        assert records[:3] == ["before-0", "before-1", "before-2"]
        assert sorted(records[3:-1]) == sorted(names)
        assert records[-1] == "after-0"
        assert d.log().count(failure) == 1 and d.log().count(resumed) == 1
        assert d.running()
    finally:
        d.stop()


def test_the_error_log_on_a_full_disk_writes_whole_lines_or_none(workdir, small_disk,
                                                                 origin_factory):
    from conftest import fixed_answer
    origin = origin_factory(fixed_answer())
    d, path = daemon_with_log_on(workdir, small_disk, "error")
    d.start().wait_listening()
    try:
        filler = fill(small_disk, 8192)
        # Each request leaves lines in the error log ("... disconnected
        # after making 1 requests"): far more than the room left.
        for n in range(300):
            assert fetch(d, origin, "during-%d" % n)[0] == "HTTP/1.1 200 OK"
        whole_lines(path, STAMPED)
        size = os.path.getsize(path)
        os.unlink(filler)
        for n in range(5):
            assert fetch(d, origin, "after-%d" % n)[0] == "HTTP/1.1 200 OK"
        resumed = re.compile(r"error: logfile %s written again, (\d+) lines lost$" % re.escape(path),
                             re.M)
        assert wait_for(lambda: resumed.search(d.log())), d.log()[-2000:]
        assert int(resumed.search(d.log()).group(1)) > 0
        assert os.path.getsize(path) > size
        whole_lines(path, STAMPED)
        # What could not be written was said where it could be seen: the
        # echo of a daemon in the foreground.
        assert ("unable to write logfile %s: its lines are lost until it can be written" % path
                in read_text(d.stdout_path))
    finally:
        d.stop()


def test_the_performance_log_on_a_full_disk_loses_records_whole(workdir, small_disk):
    d, path = daemon_with_log_on(workdir, small_disk, "performance")
    # The file's last page has room for the start of a record and no more,
    # and the disk none beyond it: a record written as far as it goes
    # would be cut there.
    page = os.statvfs(small_disk).f_frsize
    with open(path, "wb") as f:
        f.write(b"#a file kept from an earlier run\n")
        pad = page - 100 - f.tell()
        f.write(b"#" + b"p" * (pad - 2) + b"\n")
    filler = fill(small_disk, 0)
    d.start().wait_listening()
    try:
        failure = "failed to write into %s" % path
        assert wait_for(lambda: failure in d.log()), d.log()[-2000:]
        assert "[system: write:28:No space left on device], in PerformanceLog::Write, " in d.log()
        assert os.path.getsize(path) == page - 100
        os.unlink(filler)
        # Once there is room, records go on, each a line of its own.
        assert wait_for(lambda: read_text(path).count("\n") >= 4), read_text(path)
        text = read_text(path)
        assert text.endswith("\n"), text[-300:]
        lines = text.split("\n")[2:-1]
        assert all(len(line.split(",")) == 63 for line in lines), lines
    finally:
        d.stop()


def test_the_performance_log_says_once_that_it_fails_and_once_that_it_resumes(workdir,
                                                                               small_disk):
    d, path = daemon_with_log_on(workdir, small_disk, "performance")
    filler = fill(small_disk, 0)
    d.start().wait_listening()
    try:
        failure = re.compile(
            r"^%serror: \[system: write:28:No space left on device\], in PerformanceLog::Write, "
            r"failed to write into %s: its records are lost until it can be written$"
            % (STAMPED.pattern[1:], re.escape(path)), re.M)
        assert wait_for(lambda: failure.search(d.log())), d.log()[-2000:]
        # Each interval tries again: it opens the file anew (made again
        # when it is gone) and fails to write its legend. Seen three times.
        for _ in range(3):
            os.unlink(path)
            assert wait_for(lambda: os.path.exists(path)), d.log()[-2000:]
        assert len(failure.findall(d.log())) == 1, d.log()[-2000:]

        os.unlink(filler)
        resumed = re.compile(r"^%serror: logfile %s written again, (\d+) records lost$"
                             % (STAMPED.pattern[1:], re.escape(path)), re.M)
        assert wait_for(lambda: resumed.search(d.log())), d.log()[-2000:]
        # The first try and the three seen, at least.
        assert int(resumed.search(d.log()).group(1)) >= 4, d.log()[-2000:]
        assert wait_for(lambda: read_text(path).count("\n") >= 3), read_text(path)
        text = read_text(path)
        assert text.startswith("Time Stamp") and text.endswith("\n"), text[-300:]
        assert all(len(line.split(",")) == 63 for line in text.split("\n")[1:-1]), text
        log = d.log()
        assert len(failure.findall(log)) == 1 and len(resumed.findall(log)) == 1, log[-2000:]
        assert log.count("failed to write into") == 1, log[-2000:]
    finally:
        d.stop()


@pytest.mark.parametrize("log", ["access", "extended"])
def test_a_stop_while_the_disk_is_full_counts_every_record_it_could_not_write(
        workdir, small_disk, origin_factory, log):
    from conftest import fixed_answer
    origin = origin_factory(fixed_answer())
    d, path = daemon_with_log_on(workdir, small_disk, log)
    d.start().wait_listening()
    try:
        assert fetch(d, origin, "before-0")[0] == "HTTP/1.1 200 OK"
        assert wait_for(lambda: "/before-0" in read_text(path))
        fill(small_disk, 0)
        names = ["during-%d" % n for n in range(200)]
        for name in names:
            assert fetch(d, origin, name)[0] == "HTTP/1.1 200 OK", name
        failure = "unable to write logfile %s: its records wait until it can be written" % path
        assert wait_for(lambda: failure in d.log()), d.log()
        d.signal(signal.SIGTERM)
        assert d.wait() == 0
        # Each record is in the file, whole, or counted among those lost.
        lost = re.findall(r"unable to write logfile %s: (\d+) records lost at exit$"
                          % re.escape(path), d.log(), re.M)
        assert len(lost) == 1, d.log()[-2000:]
        written = [RECORD[log].match(l).group("name") for l in whole_lines(path, RECORD[log])]
        assert written[0] == "before-0" and len(set(written)) == len(written), written
        assert len(written) - 1 + int(lost[0]) == len(names), (len(written), lost)
    finally:
        d.stop()
