"""The interface's Load, as an administrator uses it, every two seconds
while two hundred clients keep the proxy busy: answers from the cache,
answers stored as they pass, a redirect and a block page, each checked
whole and right; and each Load in force for the requests after it (the
redirect's target and a header every answer carries name the configuration
loaded last, and a client never sees an older one after a newer one). A
daemon built with the thread sanitizer (scripts/tsan-check.sh) reports
nothing: the request threads read every section while the Load exchanges
its values."""
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import time
from xml.sax.saxutils import escape

from conftest import (ACCESS_ALL, WAIT_BOUND, Daemon, HttpReader, config_text, free_port,
                      sanitizer_reports, wait_for)
from nginx_origin import running_nginx
from test_cache import cache_section
from test_header_filter import header_filtering, header_rule
from test_interface_config_cache import answers_so_far, login, page
from test_interface_login import PASSWORD, USER
from test_mime_filter import mime_filtering, rule as mime_rule
from test_redirect import redirect_rule
from test_rewrite import rewrite_rule
from test_url_filter import rule as url_rule, url_filtering

CLIENTS = 200
LOADS = 15
# The Load's cadence: one begins at most this often.
LOAD_EVERY = 2.0
# Answers the clients get between two Loads before the next one begins, so
# that every Load meets traffic.
ANSWERS_BETWEEN = 200
# An interface page's or a probe's bound: a daemon built with a sanitizer
# on a machine busy with other work, serving two hundred clients.
PAGE_BOUND = int(WAIT_BOUND * 4)
GENERATION = "X-Generation"
SMALL = 16
MEDIUM = 4


def origin_files(folder):
    """The origin's files, (URL path, body) each: small pages, and larger
    ones that take several reads to relay."""
    chooser = random.Random(85)
    files = [("/files/s%d.txt" % n, chooser.randbytes(chooser.randint(300, 8000)))
             for n in range(SMALL)]
    files += [("/files/m%d.bin" % n, chooser.randbytes(96 * 1024)) for n in range(MEDIUM)]
    os.makedirs(os.path.join(folder, "files"))
    for path, body in files:
        with open(folder + path, "wb") as f:
            f.write(body)
    return files


def configuration(generation, origin):
    """The whole configuration of one generation: the interface for the
    administrator, the cache, a disabled prefetch section, a URL filter
    refusing /denied, a MIME filter and a rewrite rule that every answer
    goes through and none fits, and the two rules naming the generation: a
    header inserted into every answer, and the redirect of /probe."""
    base = "http://127.0.0.1:%d" % origin
    sections = (cache_section()
                + "<prefetch><enabled>false</enabled><threads>1</threads>"
                  "<queuesize>100</queuesize><hostlimit>0</hostlimit>"
                  "<parse_limit>2M</parse_limit></prefetch>"
                + url_filtering("allow-by-default", url_rule("deny", "denied", path="^/denied"))
                + mime_filtering("allow-by-default", mime_rule("deny", "none", "^x-none/"))
                + "<rewrite><enabled>true</enabled>%s</rewrite>"
                % rewrite_rule(r"^X-None:[^\r\n]*", "X-None: none", "server_header")
                + header_filtering("allow-by-default",
                                   header_rule("insert", GENERATION, str(generation),
                                               direction="server"))
                + "<redirect><enabled>true</enabled>%s</redirect>"
                # The patterns see the URL without its port.
                % redirect_rule(r"^http://127\.0\.0\.1/probe$", "%s/gen-%d" % (base, generation)))
    text = config_text(rights=ACCESS_ALL + ",interface", extra_sections=sections,
                       timeout=int(WAIT_BOUND))
    text = text.replace("<interface-user></interface-user>",
                        "<interface-user>%s</interface-user>" % escape(USER))
    return text.replace("<interface-password></interface-password>",
                        "<interface-password>%s</interface-password>" % escape(PASSWORD))


def client_plan(workdir, proxy, origin, files):
    base = "http://127.0.0.1:%d" % origin
    requests = []
    for path, body in files:
        digest = {"status": 200, "sha256": hashlib.sha256(body).hexdigest(),
                  "length": len(body), "generation": GENERATION.lower()}
        # Kept in the cache after its first answer; and asked for under
        # a key nobody asked for, stored anew as it passes.
        requests.append(dict(digest, url=base + path, weight=4))
        if path.startswith("/files/s"):
            requests.append(dict(digest, url=base + path + "?u={unique}", weight=2))
    requests.append({"url": base + "/probe", "weight": 3, "status": 302,
                     "location": r"http://127\.0\.0\.1:%d/gen-(\d+)" % origin})
    requests.append({"url": base + "/denied/{unique}", "weight": 3, "status": 403})
    plan = {"proxy": proxy, "clients": CLIENTS, "requests": requests,
            "progress": os.path.join(workdir, "clients-progress")}
    path = os.path.join(workdir, "clients-plan.json")
    with open(path, "w") as f:
        json.dump(plan, f)
    return path, plan["progress"], len(requests)


def probe(proxy, origin):
    """(the redirect's Location, the generation header of a cached file) as
    a new client sees them now."""
    seen = []
    for path in ("/probe", "/files/s0.txt"):
        with proxy.connect(timeout=PAGE_BOUND) as client:
            client.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           b"Connection: close\r\n\r\n" % (origin, path.encode(), origin))
            answer = HttpReader(client).response()
        assert answer is not None, path
        seen.append(answer[1].get("location" if path == "/probe" else GENERATION.lower()))
    return tuple(seen)


def test_loads_every_two_seconds_under_two_hundred_clients(workdir):
    origin = free_port()
    www = os.path.join(workdir, "www")
    files = origin_files(www)
    server = ("listen 127.0.0.1:%d; root %s; expires 1h; keepalive_requests 1000000;"
              % (origin, www))
    with running_nginx(workdir, origin, server, connections=1024):
        etc = os.path.join(workdir, "etc")
        os.makedirs(etc)
        config = os.path.join(etc, "kestrivan.xml")
        with open(config, "w") as f:
            f.write(configuration(0, origin))
        proxy = Daemon(workdir, config=config)
        clients = None
        try:
            proxy.start().wait_listening()
            cookie, token = login(proxy, timeout=PAGE_BOUND)
            plan, progress, kinds = client_plan(workdir, proxy.port, origin, files)
            clients = subprocess.Popen(
                [sys.executable, os.path.join(os.path.dirname(__file__), "load_clients.py"),
                 plan], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            assert wait_for(lambda: answers_so_far(progress) >= ANSWERS_BETWEEN
                            or clients.poll() is not None, PAGE_BOUND), \
                clients.stderr.read() if clients.poll() is not None else "no answers"

            for generation in range(1, LOADS + 1):
                began = time.monotonic()
                answered = answers_so_far(progress)
                name = "generation-%d.xml" % generation
                with open(os.path.join(etc, name), "w") as f:
                    f.write(configuration(generation, origin))
                _, _, body = page(proxy, "/load", {"filename": name, "overwrite": "yes",
                                                   "token": token},
                                  cookie=cookie, timeout=PAGE_BOUND)
                assert "File loaded" in body, body
                # In force for every request after it.
                assert probe(proxy, origin) == (
                    "http://127.0.0.1:%d/gen-%d" % (origin, generation), str(generation))
                assert clients.poll() is None, clients.stderr.read()
                assert wait_for(lambda: answers_so_far(progress) >= answered + ANSWERS_BETWEEN,
                                PAGE_BOUND), "the clients got no answers after Load %d" % generation
                wait_for(lambda: time.monotonic() >= began + LOAD_EVERY)
        finally:
            if clients is not None and clients.poll() is None:
                clients.send_signal(signal.SIGTERM)
            outcome = clients.communicate(timeout=PAGE_BOUND * 2) if clients else None
            proxy.stop()
        assert clients.returncode == 0, outcome[1].decode()
        summary = json.loads(outcome[0])
        print("clients:", json.dumps(summary))
        assert summary["failure_count"] == 0, summary["failures"]
        # Every kind of request was answered, and the clients saw the
        # first and the last configuration.
        assert len(summary["answers"]) == kinds, summary
        assert summary["generations"] == [0, LOADS], summary
        assert sanitizer_reports(proxy) == ""
