"""./run.sh as a new administrator runs it, in a copy of the tree of its own
(the installation and build scripts replaced by stand-ins that record how
they were called, the built daemon linked in) and in a network of its own,
where the shipped listener 127.0.0.1:8080 is free: the first run makes a
configuration whose web interface asks for a login, says where the password
is, and never shows it; a local client without the login gets no page and
no "/xml"; the image-filter plug-in it built is loaded. A second run while
the first daemon serves, after the plug-in was rebuilt, leaves that daemon
serving. The README's set-up is followed as a user follows it: another port
alone, the image filter turned on."""
import base64
import glob
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
from urllib.parse import urlencode

import pytest

from conftest import (BINARY, BUILD, SOURCE, HttpReader, ScriptedHTTPServer, port_open,
                      private_network, read_text, wait_for)
from test_quorvelin import ENGINES, IMAGES

SHIPPED_PORT = 8080
STAND_IN = '#!/bin/sh\necho "$0 $*" >> "$(dirname "$0")/../calls"\n'


def tree_copy(workdir, own_modules=False):
    """The tree ./run.sh runs in. With `own_modules`, its build/modules is a
    folder of its own holding copies of the built plug-in, so that a test
    can rebuild it there."""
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
    if own_modules:
        os.makedirs(os.path.join(tree, "build", "modules"))
        for name in ("quorvelin.so", "quorvelin.xml"):
            shutil.copy(os.path.join(BUILD, "modules", name),
                        os.path.join(tree, "build", "modules", name))
    else:
        os.symlink(os.path.join(BUILD, "modules"), os.path.join(tree, "build", "modules"))
    return tree


def rebuild_plugin(tree):
    """What a build after an edit leaves in build/modules: another
    quorvelin.so, here the build's own objects linked in another order (so
    its code lies elsewhere), written as a linker writes it (a new file in
    place of the old)."""
    objects = sorted(glob.glob(os.path.join(
        BUILD, "modules", "quorvelin", "CMakeFiles", "quorvelin_code.dir", "*.o")), reverse=True)
    assert objects, "no objects of the plug-in in " + BUILD
    libraries = subprocess.run(["pkg-config", "--libs", "gdlib"], capture_output=True, text=True,
                               timeout=60).stdout.split()
    built = os.path.join(tree, "build", "modules", "quorvelin.so")
    linked = subprocess.run(["g++", "-shared", "-o", built + ".new"] + objects + libraries + ["-ldl"],
                            capture_output=True, text=True, timeout=300)
    assert linked.returncode == 0, linked.stderr
    os.rename(built + ".new", built)
    with open(built, "rb") as new, open(os.path.join(BUILD, "modules", "quorvelin.so"), "rb") as old:
        assert new.read() != old.read()


def image_origin():
    """An origin of the images the stand-in engine scores (test_quorvelin)."""
    def answer(handler):
        content_type, body = IMAGES[handler.path]
        handler.send_response(200)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
    return ScriptedHTTPServer(answer)


def through_filter(port, origin, path):
    """(status line, body) the proxy on `port` answers for the origin's image."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
        client.sendall(("GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "Connection: close\r\n\r\n" % (origin.port, path, origin.port)).encode())
        answer = HttpReader(client).response()
    assert answer is not None, "no answer from the proxy on port %d" % port
    return answer[0], answer[2]


def filter_serves(port, origin):
    """The image filter of the proxy on `port` at work: the hot image is
    refused with the block page (a GIF), the mild one passes as it came."""
    status, blocked = through_filter(port, origin, "/hot.png")
    assert " 403 " in status and blocked.startswith(b"GIF8") and len(blocked) == 64, \
        (status, blocked[:80])
    status, passed = through_filter(port, origin, "/mild.png")
    assert " 200 " in status and passed == IMAGES["/mild.png"][1], status


def local_configuration(tree):
    """var/kestrivan.xml as scripts/local-config.sh makes it before a first run."""
    made = subprocess.run(["scripts/local-config.sh"], cwd=tree, capture_output=True, text=True,
                          timeout=60)
    assert made.returncode == 0, made.stdout + made.stderr
    return os.path.join(tree, "var", "kestrivan.xml")


def readme_quorvelin_section():
    """The section the README's set-up gives to add, as it gives it."""
    readme = read_text(os.path.join(SOURCE, "README.md"))
    found = re.search(r"\n( +<quorvelin>\n.*?</quorvelin>)\n", readme, re.S)
    assert found, "the README gives no quorvelin section"
    return "\n".join(line[8:] for line in found.group(1).split("\n")) + "\n"


def engine_folder(workdir):
    """A folder holding the (stand-in) engine's libraries, as a user makes it."""
    folder = os.path.join(workdir, "engine")
    shutil.copytree(os.path.join(ENGINES, "ready"), folder)
    return folder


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


def run(tree, port=SHIPPED_PORT):
    """Starts ./run.sh (it becomes the daemon); waits until it listens."""
    listening = "listening on 127.0.0.1:%d" % port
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


def turn_filter_on(config, folder):
    """Turns the image filter on in var/kestrivan.xml as the README says,
    with `folder` for the engine's: the file's quorvelin section changed
    when it has one (enabled, the folder, the README's rule), else the
    README's section added before </kestrivan>."""
    text = read_text(config)
    given = readme_quorvelin_section().replace("/opt/kestrivan/quorvelin", folder)
    if "<quorvelin>" not in text:
        assert text.count("</kestrivan>") == 1
        text = text.replace("</kestrivan>", given + "</kestrivan>")
    else:
        rule = re.search(r"<rules>.*?</rules>", given, re.S).group(0)
        start, end = text.index("<quorvelin>"), text.index("</quorvelin>")
        section = text[start:end]
        section = re.sub(r"<enabled>false</enabled>", "<enabled>true</enabled>", section, count=1)
        section = re.sub(r"<directory>[^<]*</directory>", "<directory>%s</directory>" % folder,
                         section, count=1)
        text = text[:start] + section + rule + "\n  " + text[end:]
    with open(config, "w") as f:
        f.write(text)


def save_settings(password):
    """What an administrator does on the interface's Save page: logs in and
    submits the form as it comes (its file name prefilled)."""
    _, headers, _ = log_in(password)
    cookie = headers["set-cookie"].split(";")[0]
    form = ("GET http://kestrivan/save HTTP/1.1\r\nHost: kestrivan\r\nReferer: http://kestrivan/\r\n"
            "Cookie: %s\r\nConnection: close\r\n\r\n" % cookie)
    _, _, body = ask(form.encode())
    token = re.search(rb'name="token" value="([0-9a-f]{64})"', body).group(1).decode()
    filename = re.search(rb'name="filename" value="([^"]*)"', body).group(1).decode()
    data = urlencode({"token": token, "filename": filename})
    _, _, body = ask(("POST http://kestrivan/save HTTP/1.1\r\nHost: kestrivan\r\n"
                      "Referer: http://kestrivan/\r\nCookie: %s\r\nConnection: close\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: %d\r\n\r\n%s" % (cookie, len(data), data)).encode())
    assert b"File saved" in body, body


def test_a_second_run_leaves_the_running_daemon_serving(workdir):
    # A daemon of this tree serves images through its filter; the plug-in is
    # rebuilt (an edit, a pull); ./run.sh runs again - where it cannot
    # listen, with -h, and on a port of its own - and the first daemon goes
    # on serving through the plug-in it loaded, which nothing wrote over.
    if os.geteuid() != 0:
        pytest.skip("a network of the test's own needs root")
    tree = tree_copy(workdir, own_modules=True)
    turn_filter_on(local_configuration(tree), engine_folder(workdir))
    modules = os.path.join(tree, "var", "modules")
    with private_network():
        origin = image_origin()
        first = run(tree)
        try:
            filter_serves(SHIPPED_PORT, origin)
            loaded = {name: os.stat(os.path.join(modules, name))
                      for name in ("quorvelin.so", "quorvelin.xml")}
            rebuild_plugin(tree)

            again = subprocess.run(["./run.sh"], cwd=tree, capture_output=True, text=True,
                                   timeout=120)
            assert again.returncode == 1, again.stdout + again.stderr
            assert "no listener could be opened" in again.stdout + again.stderr
            helped = subprocess.run(["./run.sh", "-h"], cwd=tree, capture_output=True, text=True,
                                    timeout=120)
            assert helped.returncode == 0 and "Usage:" in helped.stderr, helped.stderr
            # One that is told to listen elsewhere runs beside it, with the
            # plug-in rebuilt.
            port = SHIPPED_PORT + 1
            beside_output = os.path.join(workdir, "beside.txt")
            with open(beside_output, "wb") as out:
                beside = subprocess.Popen(["./run.sh"], cwd=tree, stdout=out,
                                          stderr=subprocess.STDOUT,
                                          env=dict(os.environ, KESTRIVAN_PORT=str(port)))
            try:
                listening = "network: listening on 127.0.0.1:%d" % port
                assert wait_for(lambda: listening in read_text(beside_output)
                                or beside.poll() is not None), read_text(beside_output)
                assert beside.poll() is None, read_text(beside_output)
                filter_serves(port, origin)
            finally:
                stop(beside)
            assert beside.returncode == 0

            # The first daemon serves on, through the plug-in it loaded.
            assert first.poll() is None, read_text(os.path.join(tree, "var", "error.log"))[-3000:]
            filter_serves(SHIPPED_PORT, origin)
            assert first.poll() is None
        finally:
            stop(first)
            origin.stop()
    assert first.returncode == 0, read_text(os.path.join(tree, "var", "error.log"))[-3000:]
    # The rebuilt plug-in is in place for the next start, renamed there; the
    # unchanged definition file was left as it was; nothing half-written is
    # left beside them.
    with open(os.path.join(modules, "quorvelin.so"), "rb") as installed, \
            open(os.path.join(tree, "build", "modules", "quorvelin.so"), "rb") as built:
        assert installed.read() == built.read()
    assert os.stat(os.path.join(modules, "quorvelin.so")).st_ino != loaded["quorvelin.so"].st_ino
    xml = os.stat(os.path.join(modules, "quorvelin.xml"))
    assert (xml.st_ino, xml.st_mtime_ns) == (loaded["quorvelin.xml"].st_ino,
                                             loaded["quorvelin.xml"].st_mtime_ns)
    assert sorted(os.listdir(modules)) == ["quorvelin.so", "quorvelin.xml"]


def test_the_readme_runs_it_on_another_port_alone(workdir):
    # The README: KESTRIVAN_PORT only adds a listener; to run on another
    # port alone, 8080 free, the port of the network section's listen entry
    # in var/kestrivan.xml is changed (the file made first by
    # scripts/local-config.sh).
    if os.geteuid() != 0:
        pytest.skip("a network of the test's own needs root")
    tree = tree_copy(workdir)
    config = local_configuration(tree)
    text = read_text(config)
    network = re.search(r"<network>.*?</network>", text, re.S).group(0)
    assert network.count("<port>8080</port>") == 1, network
    port = 18181
    with open(config, "w") as f:
        f.write(text.replace(network, network.replace("<port>8080</port>", "<port>%d</port>" % port)))
    with private_network():
        process = run(tree, port=port)
        try:
            status, _, body = get_on(port, "/")
            assert " 200 " in status and b"Web interface login" in body
            assert not port_open(SHIPPED_PORT)
            assert "listening on 127.0.0.1:%d" % SHIPPED_PORT not in read_text(
                os.path.join(tree, "var", "error.log"))
        finally:
            stop(process)


def test_the_readme_turns_the_image_filter_on(workdir):
    # Shipped, the filter is off and says nothing of the engine it does not
    # have. Once the interface has saved the settings, the file holds the
    # section: the README's way of turning it on - changing that section -
    # works, and the filter scores images after the restart. (Adding the
    # section to a file without one: the test above.)
    if os.geteuid() != 0:
        pytest.skip("a network of the test's own needs root")
    tree = tree_copy(workdir)
    folder = engine_folder(workdir)
    error_log = os.path.join(tree, "var", "error.log")
    config = os.path.join(tree, "var", "kestrivan.xml")
    with private_network():
        origin = image_origin()
        try:
            process = run(tree)
            try:
                told = [line for line in read_text(error_log).splitlines() if "quorvelin" in line]
                assert [line.split("] ", 1)[1] for line in told] == [
                    "module: quorvelin: initializing", "module: loaded var/modules/quorvelin.so"], told
                password = read_text(os.path.join(tree, "var", "interface-password")).strip()
                save_settings(password)
            finally:
                stop(process)
            assert read_text(config).count("<quorvelin>") == 1

            turn_filter_on(config, folder)
            assert read_text(config).count("<quorvelin>") == 1
            before = len(read_text(error_log))
            process = run(tree)
            try:
                log = read_text(error_log)[before:]
                assert "module: quorvelin: Engine initialized\n" in log, log
                assert "error:" not in log, log
                filter_serves(SHIPPED_PORT, origin)
            finally:
                stop(process)
        finally:
            origin.stop()
