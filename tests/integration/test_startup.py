"""The daemon's command line, start-up errors, foreground and daemon modes."""
import os
import signal
import subprocess
import socket
import time

import pytest

from conftest import (BINARY, CONFIG, SECTIONS, SHIPPED_CONFIG, Daemon, free_port, read_text,
                      wait_for)


def run(args, cwd=None, timeout=20):
    return subprocess.run([BINARY] + args, capture_output=True, timeout=timeout, cwd=cwd)


def test_version_line():
    result = run(["-v"])
    assert result.returncode == 0
    assert result.stdout == b"Kestrivan - VERSION - 1.0.0 - BUILD - 20120127\n"


@pytest.mark.parametrize("args", [[], ["-h"]])
def test_help_text(args):
    result = run(args)
    assert result.returncode == 0
    text = result.stderr.decode()
    lines = text.split("\n")
    assert " -c <file>            : location of config file (required)" in lines
    assert (" -k <keepidle_time:keepalive_intvl:keepalive_count>  : "
            "specify the TCP Keepalive parameters (default: 900:75:9)") in lines
    # Socket buffers keep the system's sizes (and its autotuning) unless -b sets them.
    assert (" -b <SND_BUF:RCV_BUF> : "
            "specify the TCP Send and Receive Buffer sizes (default: 0:0)") in lines
    assert (" -j <process_old_logs>: specify action to take when log file size exceeds "
            "log_size_limit (default: 0)") in lines
    assert " -d <level>           : set log level (default: 134217727)" in lines
    assert "         1 = requests" in lines
    assert " 134217728 = debug" in lines
    assert "Usage: %s [options]" % BINARY in lines
    # Category lines are the last ones, in bit order.
    assert text.endswith(" 67108864 = profiles\n 134217728 = debug\n")


def test_help_shows_current_values_of_earlier_options():
    result = run(["-T", "7", "-b", "9000:100", "-h"])
    text = result.stderr.decode()
    assert "(default: 7)" in text
    assert "specify the TCP Send and Receive Buffer sizes (default: 9000:100)" in text


# A file that cannot be looked at is named with the system's reason.
@pytest.mark.parametrize("args,message", [
    (["-s", SECTIONS], b"config file option missing\n"),
    (["-c", "/nonexistent/k.xml", "-s", SECTIONS],
     b"couldn't stat /nonexistent/k.xml: No such file or directory\n"),
    (["-c", SECTIONS + "/k.xml", "-s", SECTIONS],
     b"couldn't stat " + SECTIONS.encode() + b"/k.xml: Not a directory\n"),
    (["-c", CONFIG], b"section file option missing\n"),
    (["-c", CONFIG, "-s", "/nonexistent/s.xml"],
     b"couldn't stat /nonexistent/s.xml: No such file or directory\n"),
])
def test_startup_errors(args, message):
    result = run(args + ["-f"])
    assert result.returncode == 1
    assert result.stderr == message


NO_ADDRESS = "the text before the ':' is no IPv4 address (four numbers from 0 to 255, as 127.0.0.1)"
NO_PORT = "the port after the ':' must be a number from 1 to 65535"
NO_LISTEN_COLON = ("give the address and the port to listen on, as <IPv4 address>:<port> "
                   "(-L 127.0.0.1:8080)")
NO_MASTER_COLON = ("give the master as <host>:<port>, with its interface login before an '@' "
                   "when it asks for one")
NO_COUNTS = "the size and the age must be numbers from 0 to 2147483647"

# (option, value, the line that says what was wrong with it; the master's
#  password is never shown)
REFUSED_OPTIONS = [
    ("-L", "26090", "-L 26090: " + NO_LISTEN_COLON),
    ("-L", "127.0.0.1", "-L 127.0.0.1: " + NO_LISTEN_COLON),
    ("-L", ":26090", "-L :26090: the address before the ':' is missing"),
    ("-L", "127.000.000.0001:80", "-L 127.000.000.0001:80: " + NO_ADDRESS),
    ("-L", "localhost:80", "-L localhost:80: " + NO_ADDRESS),
    ("-L", "999.1.1.1:80", "-L 999.1.1.1:80: " + NO_ADDRESS),
    ("-L", "127.0.0.1:0", "-L 127.0.0.1:0: " + NO_PORT),
    ("-L", "127.0.0.1:65536", "-L 127.0.0.1:65536: " + NO_PORT),
    ("-L", "127.0.0.1:", "-L 127.0.0.1:: " + NO_PORT),
    ("-L", "127.0.0.1:80x", "-L 127.0.0.1:80x: " + NO_PORT),
    ("-L", "127.0.0.1:-80", "-L 127.0.0.1:-80: " + NO_PORT),
    ("-L", "127.0.0.1:80:81", "-L 127.0.0.1:80:81: " + NO_PORT),
    ("-M", "master", "-M master: " + NO_MASTER_COLON),
    ("-M", "admin:secret@master", "-M admin:***@master: " + NO_MASTER_COLON),
    ("-M", "h" * 256 + ":80", "-M " + "h" * 256 + ":80: the host name is longer than 255 "
     "characters"),
    ("-M", "master:http", "-M master:http: " + NO_PORT),
    ("-M", "admin:secret@master:0", "-M admin:***@master:0: " + NO_PORT),
    ("-P", "100", "-P 100: give the password cache's size and the age of its entries in "
     "seconds, as <size>:<age> (0:0 turns it off)"),
    ("-P", "0:600", "-P 0:600: a cache of size 0 keeps no password for any time: give a size "
     "from 1 up, or 0:0 to turn the cache off"),
    ("-P", "-1:600", "-P -1:600: " + NO_COUNTS),
    ("-P", "100:-5", "-P 100:-5: " + NO_COUNTS),
    ("-P", "many:600", "-P many:600: " + NO_COUNTS),
    ("-P", "100:", "-P 100:: " + NO_COUNTS),
    ("-P", "100:9999999999", "-P 100:9999999999: " + NO_COUNTS),
]


@pytest.mark.parametrize("option,value,said", REFUSED_OPTIONS,
                         ids=["%s %s" % (case[0], case[1][:24]) for case in REFUSED_OPTIONS])
def test_a_refused_option_says_what_was_wrong_with_it(option, value, said):
    result = run(["-f", "-c", CONFIG, "-s", SECTIONS, option, value])
    assert result.returncode == 1
    text = result.stderr.decode()
    # The usage text, then the reason, last, where the eye falls.
    assert "Usage:" in text
    assert text.endswith("\n" + said + "\n"), text[-400:]
    assert "secret" not in text


def test_unknown_option_is_ignored_silently(workdir):
    result = run(["-Q", "-c", "/nonexistent", "-s", SECTIONS, "-f"])
    assert result.stderr == b"couldn't stat /nonexistent: No such file or directory\n"


def test_broken_section_file_stops_startup(daemon_factory, workdir):
    broken = os.path.join(workdir, "broken.xml")
    with open(broken, "w") as f:
        f.write("<section><general>")
    d = daemon_factory(sections=broken)
    d.start(ready_line=None)
    assert d.wait() == 1
    log = d.log()
    assert "error: Error when parsing section.xml: " in log
    assert "advice: Please correct errors in section.xml: " in log


def test_foreground_start_logs_and_echoes(daemon_factory):
    d = daemon_factory(extra_args=["-H", "proxy.example"])
    d.start()
    line = [l for l in d.log().splitlines() if "proxy hostname:" in l][0]
    # "%Y %m %d %H:%M:%S [client id] word: message"
    assert line[19:] == " [0] network: proxy hostname: proxy.example"
    assert time.strptime(line[:19], "%Y %m %d %H:%M:%S")
    # The foreground echoes log lines on standard output.
    assert wait_for(lambda: "proxy hostname: proxy.example" in read_text(d.stdout_path))
    assert d.process.poll() is None


def proc_cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read()


def test_daemon_detaches_writes_pid_and_hides_arguments(workdir):
    pidfile = os.path.join(workdir, "k.pid")
    error_log = os.path.join(workdir, "error.log")
    args = [BINARY, "-c", CONFIG, "-s", SECTIONS, "-l", error_log, "-p", pidfile,
            "-m", workdir, "-H", "secret-host.example", "-L", "127.0.0.1:%d" % free_port()]
    launcher = subprocess.run(args, capture_output=True, timeout=20, cwd=workdir)
    assert launcher.returncode == 0
    assert wait_for(lambda: os.path.exists(pidfile) and read_text(pidfile).endswith("\n"))
    pid = int(read_text(pidfile))
    try:
        assert read_text(pidfile) == "%u\n" % pid
        assert wait_for(lambda: "proxy hostname: secret-host.example" in read_text(error_log))
        cmdline = proc_cmdline(pid)
        # Only the program name is left; every argument is wiped to zero bytes.
        program, _, rest = cmdline.partition(b"\0")
        assert rest.strip(b"\0") == b""
        assert program == BINARY.encode()
        for fd in (0, 1, 2):
            assert os.readlink("/proc/%d/fd/%d" % (pid, fd)) == "/dev/null"
        assert os.readlink("/proc/%d/cwd" % pid) == "/"

        # A second instance with the same PID file finds the live one and ends.
        # Its processes carry a marker in their environment, so that daemons
        # of tests running at the same time are not mistaken for it.
        marker = ("KESTRIVAN_SECOND_INSTANCE=%d" % os.getpid()).encode()
        second = subprocess.run(args, capture_output=True, timeout=20, cwd=workdir,
                                env=dict(os.environ, KESTRIVAN_SECOND_INSTANCE=str(os.getpid())))
        # Its launcher says it did not come up.
        assert second.returncode == 1, second.stderr

        def others():
            return [p for p in os.listdir("/proc") if p.isdigit() and int(p) != pid
                    and proc_cmdline_safe(int(p)).startswith(BINARY.encode())
                    and marker in proc_environ_safe(int(p)).split(b"\0")]
        # Its process may still be on its way out when the launcher has
        # told; once it is gone, it can no longer touch the PID file.
        assert wait_for(lambda: others() == []), others()
        assert read_text(pidfile) == "%u\n" % pid
    finally:
        os.kill(pid, signal.SIGKILL)


def proc_cmdline_safe(pid):
    try:
        return proc_cmdline(pid)
    except OSError:
        return b""


def proc_environ_safe(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


@pytest.mark.parametrize("stale", ["999999999\n", "not a number\n"])
def test_stale_pid_file_is_replaced(workdir, stale):
    pidfile = os.path.join(workdir, "k.pid")
    with open(pidfile, "w") as f:
        f.write(stale)
    error_log = os.path.join(workdir, "error.log")
    # Relative paths are resolved against the starting directory even though
    # the daemon works from "/".
    for name, source in (("kestrivan.xml", CONFIG), ("sections.xml", SECTIONS)):
        with open(os.path.join(workdir, name), "w") as f:
            f.write(read_text(source))
    launcher = subprocess.run([BINARY, "-c", "kestrivan.xml", "-s", "sections.xml",
                               "-l", "error.log", "-p", "k.pid", "-m", workdir,
                               "-L", "127.0.0.1:%d" % free_port()],
                              capture_output=True, timeout=20, cwd=workdir)
    assert launcher.returncode == 0
    assert wait_for(lambda: read_text(pidfile) not in (stale, "")
                    and "proxy hostname:" in read_text(error_log))
    pid = int(read_text(pidfile))
    try:
        assert os.path.exists("/proc/%d" % pid)
    finally:
        os.kill(pid, signal.SIGKILL)


def write_access_log(path, hosts):
    with open(path, "w") as f:
        for i, host in enumerate(hosts):
            f.write("1300000000 10 127.0.0.1 TCP_MISS/200 1234 GET http://%s:80/page%d - DIRECT/x text/html\n"
                    % (host, i))


@pytest.mark.parametrize("order", ["a_then_l", "l_then_a"])
def test_host_feed_file_follows_access_log(daemon_factory, workdir, order):
    access = os.path.join(workdir, "access.log")
    write_access_log(access, ["one.example", "two.example", "one.example"])
    with open(access, "a") as f:
        f.write("short line without url\n")
    d = daemon_factory()
    # The fixture passes -l before -a; for the other order, move -a first.
    if order == "a_then_l":
        i = d.args.index("-a")
        pair = d.args[i:i + 2]
        del d.args[i:i + 2]
        d.args[1:1] = pair
    # A feed from an earlier start, being read (by the site-category service
    # of a daemon still running on these files): it is replaced by a new
    # file, never written over under its reader.
    with open(access + ".vantorifeed", "w") as f:
        f.write("\nearlier.example")
    with open(access + ".vantorifeed") as reader:
        d.start()
        assert reader.read() == "\nearlier.example"
    feed = read_text(access + ".vantorifeed")
    assert feed == "\none.example\ntwo.example\none.example"
    assert not os.path.exists(access + ".vantorifeed.new")


def test_host_feed_file_holds_at_most_10001_records(daemon_factory, workdir):
    access = os.path.join(workdir, "access.log")
    write_access_log(access, ["h%d.example" % i for i in range(20000)])
    d = daemon_factory()
    d.start()
    feed = read_text(access + ".vantorifeed")
    records = feed.split("\n")
    assert records[0] == ""
    assert len(records) - 1 == 10001
    assert records[-1] == "h10000.example"


def listen_config(workdir, address, port):
    """The shipped configuration with its one listener at address:port."""
    path = os.path.join(workdir, "listen.xml")
    text = read_text(SHIPPED_CONFIG).replace("<port>8080</port>", "<port>%d</port>" % port)
    with open(path, "w") as f:
        f.write(text.replace("<address>127.0.0.1</address>", "<address>%s</address>" % address))
    return path


def kill_if_running(pidfile):
    text = read_text(pidfile)
    if text.strip().isdigit():
        try:
            os.kill(int(text), signal.SIGKILL)
        except OSError:
            pass


NO_LISTENER = "no listener could be opened"
PORT_REFUSED = ("flawed XML file, section network, element listen: port must be -1 (no port) or a "
                "port from 1 to 65535, but it is given value %s (in file %%(dir)s/listen.xml, "
                "line ")

# (name, arguments after the files, listener entry of the configuration
#  (None: the test configuration, which has none), detach, what standard
#  error says (the launcher's when detached), what the error log says)
FAILED_STARTS = [
    ("port in use", ["-L", "127.0.0.1:%(busy)d"], None, False, NO_LISTENER,
     "failed to bind to 127.0.0.1:%(busy)d: Address already in use"),
    ("port in use, detached", ["-L", "127.0.0.1:%(busy)d"], None, True, NO_LISTENER,
     "failed to bind to 127.0.0.1:%(busy)d: Address already in use"),
    ("no listener at all", [], None, False, NO_LISTENER, NO_LISTENER),
    ("-L not an address", ["-L", "999.1.1.1:%(free)d"], None, False,
     "-L 999.1.1.1:%(free)d: the text before the ':' is no IPv4 address", ""),
    ("-L host name", ["-L", "localhost:%(free)d"], None, False,
     "-L localhost:%(free)d: the text before the ':' is no IPv4 address", ""),
    ("-L port wraps", ["-L", "127.0.0.1:%(wrapped)d"], None, False,
     "-L 127.0.0.1:%(wrapped)d: the port after the ':' must be a number", ""),
    ("-L port 0", ["-L", "127.0.0.1:0"], None, False,
     "-L 127.0.0.1:0: the port after the ':' must be a number", ""),
    ("listener entry not an address", [], ("999.1.1.1", "%(free)d"), False, NO_LISTENER,
     "failed to bind to 999.1.1.1:%(free)d: not an IPv4 address"),
    ("listener entry host name", [], ("localhost", "%(free)d"), True, NO_LISTENER,
     "failed to bind to localhost:%(free)d: not an IPv4 address"),
    # A port that names none is refused with the configuration, naming it.
    ("listener entry port wraps", [], ("127.0.0.1", "%(wrapped)d"), False, PORT_REFUSED % "%(wrapped)d",
     PORT_REFUSED % "%(wrapped)d"),
    # The entry itself is named, by its comment, with what it holds.
    ("listener entry named, address", [], ("999.1.1.1", "%(free)d"), True, NO_LISTENER,
     'error: network section: listen entry "Local listener" (address "999.1.1.1", port '
     '%(free)d) is not opened\n'),
    ("listener entry port 0", [], ("127.0.0.1", "0"), True, PORT_REFUSED % "0", PORT_REFUSED % "0"),
    ("listener entry named, port in use", [], ("127.0.0.1", "%(busy)d"), True, NO_LISTENER,
     'error: network section: listen entry "Local listener" (address "127.0.0.1", port '
     '%(busy)d) is not opened\n'),
    ("error log unwritable", ["-L", "127.0.0.1:%(free)d", "-l", "%(dir)s/none/error.log"], None,
     False, "the log file %(dir)s/none/error.log cannot be opened: No such file or directory",
     ""),
    ("access log unwritable", ["-L", "127.0.0.1:%(free)d", "-a", "%(dir)s/none/access.log"],
     None, True, "the log file %(dir)s/none/access.log cannot be opened", ""),
    ("PID file unwritable", ["-L", "127.0.0.1:%(free)d", "-p", "%(dir)s/none/k.pid"], None, True,
     "failed to create pid file %(dir)s/none/k.pid", ""),
    # What the operator typed is shown, but nothing in it breaks the line or
    # drives the terminal.
    ("-L with control characters", ["-L", "127.0.0.1:%(free)d\x1b[2J\r\u009b"], None,
     False, "-L 127.0.0.1:%(free)d\\x1B[2J\\x0D\\xC2\\x9B: the port after", ""),
    ("PID file path with a line end", ["-L", "127.0.0.1:%(free)d", "-p",
                                       "%(dir)s/none\n/k\u2028.pid"], None, True,
     "failed to create pid file %(dir)s/none\\x0A/k\\xE2\\x80\\xA8.pid\n", ""),
]


@pytest.mark.parametrize("name,extra,listener,detach,stderr,log", FAILED_STARTS,
                         ids=[case[0] for case in FAILED_STARTS])
def test_a_start_that_fails_says_so_and_ends_with_status_1(workdir, name, extra, listener,
                                                           detach, stderr, log):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        values = {"busy": busy.getsockname()[1], "free": free_port(), "dir": workdir,
                  "wrapped": 65536 + free_port()}
        config = CONFIG
        if listener is not None:
            config = listen_config(workdir, listener[0], int(listener[1] % values))
        error_log = os.path.join(workdir, "error.log")
        pidfile = os.path.join(workdir, "k.pid")
        args = [BINARY, "-c", config, "-s", SECTIONS, "-l", error_log, "-m", workdir]
        args += [] if detach else ["-f"]
        args += [a % values for a in extra]
        if detach and "-p" not in extra:
            args += ["-p", pidfile]
        try:
            result = subprocess.run(args, capture_output=True, timeout=20, cwd=workdir)
        finally:
            kill_if_running(pidfile)
    assert result.returncode == 1, result.stderr
    assert stderr % values in result.stderr.decode(), result.stderr
    assert log % values in read_text(error_log)
    # A start that failed leaves no PID file naming a process that never served.
    assert not os.path.exists(pidfile), read_text(pidfile)
