"""The shipped configuration as a new administrator meets it (the copy that
./run.sh makes and runs): a browser pointed at the proxy opens an HTTPS site
(a tunnel to the shipped CONNECT port) and the web interface, which asks for
the login ./run.sh made, with nothing changed but the listener."""
import os
import random
import socket
import subprocess

import pytest
from selenium.webdriver.common.by import By

from browser import chromium, wait_for_element  # noqa: F401 (pytest fixture)
from conftest import config_without_listeners, local_config
from nginx_origin import running_nginx

# The shipped configuration's only CONNECT port.
HTTPS_PORT = 443
PAGE_TEXT = "Served over TLS by the local origin"


def free_loopback_address(port):
    """An address of 127.0.0.0/8 on which nothing is bound to the port (the
    shipped CONNECT port is fixed, so the origin takes an address of its own)."""
    for _ in range(50):
        address = "127.%d.%d.%d" % (random.randint(100, 250), random.randint(0, 255),
                                    random.randint(1, 254))
        with socket.socket() as s:
            try:
                s.bind((address, port))
            except OSError:
                continue
        return address
    raise AssertionError("no loopback address with port %d free" % port)


@pytest.fixture
def tls_origin(workdir):
    """nginx serving one page over TLS with a certificate made here, on port
    443 of an address of its own; its address."""
    root = os.path.join(workdir, "www")
    os.makedirs(root)
    with open(os.path.join(root, "page.html"), "w") as f:
        f.write("<html><head><title>origin</title></head><body><p id=\"text\">%s</p>"
                "</body></html>\n" % PAGE_TEXT)
    cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=tls-origin.test", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    address = free_loopback_address(HTTPS_PORT)
    with running_nginx(workdir, HTTPS_PORT, """
        listen %(address)s:%(port)d ssl;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        root %(root)s;
""" % {"address": address, "port": HTTPS_PORT, "cert": cert, "key": key, "root": root},
                       address=address):
        yield address


def test_a_browser_opens_https_and_the_interface(daemon_factory, chromium, tls_origin, workdir):
    # The configuration ./run.sh makes, with only its listener off: the test
    # listens on a free port instead.
    made, password, _ = local_config(os.path.join(workdir, "var"))
    d = daemon_factory(config=config_without_listeners(made)).start().wait_listening()
    browser = chromium(d.port, loopback=True, arguments=["--ignore-certificate-errors"])

    browser.get("https://%s/page.html" % tls_origin)
    assert wait_for_element(browser, By.ID, "text").text == PAGE_TEXT
    assert "CONNECT [IP:127.0.0.1] %s:%d" % (tls_origin, HTTPS_PORT) in d.log()
    assert "Security Breach" not in d.log()

    # The interface asks for the login first, and shows nothing before it.
    browser.get("http://kestrivan/")
    wait_for_element(browser, By.NAME, "password")
    assert "Web interface login" in browser.page_source
    assert "Active connections" not in browser.page_source
    browser.find_element(By.NAME, "username").send_keys("admin")
    browser.find_element(By.NAME, "password").send_keys(password)
    browser.find_element(By.CSS_SELECTOR, "input[type=submit]").click()
    wait_for_element(browser, By.LINK_TEXT, "Active connections")
    browser.find_element(By.LINK_TEXT, "Config").click()
    wait_for_element(browser, By.NAME, "section")
    assert browser.current_url == "http://kestrivan/config"
    assert password not in d.log()
