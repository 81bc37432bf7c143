"""./run.sh as a new administrator runs it, in a copy of the tree of its own
(the installation and build scripts replaced by stand-ins that record how
they were called, the built daemon linked in) and in a network of its own,
where the shipped listener 127.0.0.1:8080 is free: the first run makes a
configuration whose web interface asks for a login, says where the password
is, and never shows it; a local client without the login gets no page and
no "/xml"; the image-filter plug-in it built is loaded."""
import base64
import os
import shutil
import signal
import socket
import stat
import subprocess

import pytest

from conftest import BINARY, BUILD, SOURCE, HttpReader, private_network, read_text, wait_for

SHIPPED_PORT = 8080
STAND_IN = '#!/bin/sh\necho "$0 $*" >> "$(dirname "$0")/../calls"\n'


def tree_copy(workdir):
    tree = os.path.join(workdir, "tree")
    os.makedirs(os.path.join(tree, "build"))
    shutil.copy(os.path.join(SOURCE, "run.sh"), tree)
    shutil.copytree(os.path.join(SOURCE, "etc"), os.path.join(tree, "etc"))
    shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(tree, "scripts"))
    for script in ("install-deps.sh", "build.sh"):
        path = os.path.join(tree, "scripts", script)
        with open(path, "w") as f:
            f.write(STAND_IN)
        os.chmod(path, stat.S_IRWXU)
    os.symlink(BINARY, os.path.join(tree, "build", "kestrivan"))
    os.symlink(os.path.join(BUILD, "modules"), os.path.join(tree, "build", "modules"))
    return tree


def ask(request):
    with socket.create_connection(("127.0.0.1", SHIPPED_PORT), timeout=10) as client:
        client.sendall(request)
        return HttpReader(client).response()


def get(path, login=None):
    lines = ["GET http://kestrivan%s HTTP/1.1" % path, "Host: kestrivan",
             "Referer: http://kestrivan/", "Connection: close"]
    if login is not None:
        lines.append("Authorization: Basic " + base64.b64encode(login.encode()).decode())
    return ask(("\r\n".join(lines) + "\r\n\r\n").encode())


def log_in(password):
    form = "username=admin&password=" + password
    return ask(("POST http://kestrivan/ HTTP/1.1\r\nHost: kestrivan\r\n"
                "Referer: http://kestrivan/\r\nConnection: close\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: %d\r\n\r\n%s" % (len(form), form)).encode())


def run(tree):
    """Starts ./run.sh (it becomes the daemon); waits until it listens."""
    listening = "listening on 127.0.0.1:%d" % SHIPPED_PORT
    error_log = os.path.join(tree, "var", "error.log")
    earlier = read_text(error_log).count(listening)  # the runs before this one
    out = open(os.path.join(tree, "run-output.txt"), "ab")
    process = subprocess.Popen(["./run.sh"], cwd=tree, stdout=out, stderr=subprocess.STDOUT)
    out.close()
    assert wait_for(lambda: read_text(error_log).count(listening) > earlier
                    or process.poll() is not None), \
        read_text(os.path.join(tree, "run-output.txt")) + read_text(error_log)
    assert process.poll() is None, read_text(error_log)
    return process


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)


def test_a_fresh_run_asks_for_the_interface_login(workdir):
    if os.geteuid() != 0:
        pytest.skip("a network of the test's own needs root")
    tree = tree_copy(workdir)
    var = os.path.join(tree, "var")
    with private_network():
        process = run(tree)
        try:
            password = read_text(os.path.join(var, "interface-password")).strip()
            assert len(password) == 32 and int(password, 16) >= 0
            assert stat.S_IMODE(os.stat(os.path.join(var, "interface-password")).st_mode) == 0o600
            output = read_text(os.path.join(tree, "run-output.txt"))
            assert ("web interface: http://kestrivan/ through the proxy; user admin, the "
                    "password is in var/interface-password\n") in output
            assert password not in output

            # Without the login: the login form, no page, no document.
            status, _, body = get("/")
            assert " 200 " in status and b"Web interface login" in body
            assert b"Active connections" not in body
            status, headers, body = get("/xml")
            assert " 401 " in status and b"<kestrivan" not in body, body
            assert headers["www-authenticate"].startswith("Basic ")
            # A wrong password differs from the right one in its last
            # character, whatever that character is.
            wrong = password[:-1] + ("1" if password.endswith("0") else "0")
            status, _, body = get("/xml", login="admin:" + wrong)
            assert " 401 " in status and b"<kestrivan" not in body
            # With it, the document (which holds the password, so it is
            # never shown to anyone without the login).
            status, _, body = get("/xml", login="admin:" + password)
            assert " 200 " in status and b"<kestrivan" in body
            status, headers, body = log_in(password)
            assert " 200 " in status and b"Active connections" in body, body
            assert headers["set-cookie"].startswith("login=")
            assert password not in read_text(os.path.join(var, "error.log"))
            # The plug-in it built is loaded from its module folder.
            assert "module: loaded var/modules/quorvelin.so\n" in read_text(
                os.path.join(var, "error.log"))
        finally:
            stop(process)

        # The second run keeps the configuration, and so the password.
        made = read_text(os.path.join(var, "kestrivan.xml"))
        process = run(tree)
        try:
            assert read_text(os.path.join(var, "kestrivan.xml")) == made
            assert read_text(os.path.join(var, "interface-password")).strip() == password
            assert read_text(os.path.join(tree, "run-output.txt")).count("made ") == 1
        finally:
            stop(process)

    # Only the daemon and its plug-in are built; ./test.sh builds the rest.
    calls = read_text(os.path.join(tree, "calls")).splitlines()
    assert calls == ["scripts/install-deps.sh ", "scripts/build.sh kestrivan quorvelin"] * 2
    targets = subprocess.run(["cmake", "--build", BUILD, "--target", "help"],
                             capture_output=True, text=True, timeout=60).stdout.split()
    assert "kestrivan" in targets and "quorvelin" in targets


def test_a_taken_port_says_how_to_listen_elsewhere_and_ctrl_c_ends_it(workdir):
    # Another program holds 8080: ./run.sh stops and says how to choose
    # another port; with KESTRIVAN_PORT it runs there, its output ends with
    # where it listens (not with the failure), and Ctrl-C (SIGINT) ends it
    # as SIGTERM does.
    if os.geteuid() != 0:
        pytest.skip("a network of the test's own needs root")
    tree = tree_copy(workdir)
    output = os.path.join(tree, "run-output.txt")
    with private_network(), socket.socket() as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", SHIPPED_PORT))
        holder.listen(1)
        with open(output, "wb") as out:
            failed = subprocess.run(["./run.sh"], cwd=tree, stdout=out, stderr=subprocess.STDOUT,
                                    timeout=60)
        assert failed.returncode == 1
        text = read_text(output)
        assert "no listener could be opened" in text, text
        assert "KESTRIVAN_PORT=<port> ./run.sh" in text, text

        port = SHIPPED_PORT + 1
        with open(output, "wb") as out:
            process = subprocess.Popen(["./run.sh"], cwd=tree, stdout=out,
                                       stderr=subprocess.STDOUT,
                                       env=dict(os.environ, KESTRIVAN_PORT=str(port)))
        try:
            listening = "network: listening on 127.0.0.1:%d" % port
            assert wait_for(lambda: listening in read_text(output) or process.poll() is not None)
            assert process.poll() is None, read_text(output)
            lines = read_text(output).rstrip("\n").split("\n")
            failure = [i for i, line in enumerate(lines) if "port 8080) is not opened" in line]
            ran = [i for i, line in enumerate(lines) if line.endswith(listening)]
            assert failure and ran and failure[-1] < ran[-1], lines
            assert not any("error" in line for line in lines[ran[-1]:]), lines
            status, _, _ = get_on(port, "/")
            assert " 200 " in status
            process.send_signal(signal.SIGINT)
            assert process.wait(timeout=60) == 0
        finally:
            stop(process)
        text = read_text(output)
        assert "advice: Recieved Signal of Interrupt" in text
        assert "advice: cache: graceful exit done" in text


def get_on(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        client.sendall(("GET http://kestrivan%s HTTP/1.1\r\nHost: kestrivan\r\n"
                        "Connection: close\r\n\r\n" % path).encode())
        return HttpReader(client).response()
