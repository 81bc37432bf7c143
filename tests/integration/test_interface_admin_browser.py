"""What an administrator sees in headless Chromium when something does not
go as planned, and the secrets the pages keep off the screen: a refused
login says so, an address typed or reached by the proxy's address says why
its settings were not used, passwords show masked, and the cache browser
finds what was stored this very minute and opens its details without the
URL-commands right."""
import os
import re
from xml.sax.saxutils import escape

import pytest
from selenium.webdriver.common.by import By

from browser import chromium, wait_for_element  # noqa: F401 (pytest fixture)
from conftest import ScriptedHTTPServer, fixed_answer, read_text, wait_for
from test_interface_config_cache import detail_link, plant, submit
from test_interface_login import PASSWORD, USER, login_config

FORM = "Web interface login"
REFUSED = "The user name or password was wrong."
FAILED_LINE = "[IP:127.0.0.1] web interface login failed"
NO_REFERER = "the request carried no Referer"
OTHER_REFERER = "were not used and nothing was changed"
MASK = "********"
PROXY_PASSWORD = "Pr0xy-secret"


def masked_config(workdir):
    """The interface login of login_config, and a second rule with a proxy
    user and password, both shown on the access section's page."""
    text = read_text(login_config(workdir))
    second = re.search(r"<allow>.*?</allow>", text, re.S).group(0)
    second = second.replace("<comment>Local clients</comment>", "<comment>Kiosk</comment>")
    second = second.replace("<addresses>127.0.0.0-127.255.255.255</addresses>",
                            "<addresses>127.9.9.9</addresses>")
    second = re.sub(r"<interface-(user|password)>[^<]*</interface-\1>", r"<interface-\1></interface-\1>",
                    second)
    second = second.replace("<user></user>", "<user>kiosk</user>")
    second = second.replace("<password></password>",
                            "<password>%s</password>" % escape(PROXY_PASSWORD))
    text = text.replace("</allow>", "</allow>\n    " + second, 1)
    path = os.path.join(workdir, "masked.xml")
    with open(path, "w") as f:
        f.write(text)
    return path


@pytest.fixture
def guarded(daemon_factory, workdir):
    return daemon_factory(config=masked_config(workdir)).start().wait_listening()


def fill_login(browser, user, password):
    browser.find_element(By.NAME, "username").send_keys(user)
    browser.find_element(By.NAME, "password").send_keys(password)
    submit(browser, browser.find_element(By.NAME, "password"))


@pytest.mark.parametrize("user,password", [(USER, "wrong"), ("nobody", PASSWORD), ("", "")],
                         ids=["wrong password", "unknown user", "empty form"])
def test_a_refused_login_says_so_and_is_logged(guarded, chromium, user, password):
    d = guarded
    browser = chromium(d.port)
    browser.get("http://kestrivan/")
    assert REFUSED not in browser.page_source
    fill_login(browser, user, password)
    assert FORM in browser.page_source
    assert REFUSED in browser.find_element(By.TAG_NAME, "body").text
    assert browser.get_cookies() == []
    assert wait_for(lambda: FAILED_LINE in d.log(), 10), d.log()
    assert PASSWORD not in d.log()

    # The right login on the same form goes through.
    fill_login(browser, USER, PASSWORD)
    wait_for_element(browser, By.LINK_TEXT, "Active connections")
    assert REFUSED not in browser.page_source


def test_passwords_show_masked(guarded, chromium):
    d = guarded
    browser = chromium(d.port)
    browser.get("http://kestrivan/")
    fill_login(browser, USER, PASSWORD)
    browser.get("http://kestrivan/config")
    from selenium.webdriver.support.ui import Select
    Select(browser.find_element(By.NAME, "section")).select_by_value("access")
    submit(browser, browser.find_element(By.NAME, "section"))
    shown = browser.find_element(By.TAG_NAME, "body").text
    assert "Kiosk" in shown and "kiosk" in shown
    assert PASSWORD not in shown and PROXY_PASSWORD not in shown
    assert shown.count(MASK) == 2, shown
    assert PASSWORD not in browser.page_source and PROXY_PASSWORD not in browser.page_source

    # The edit form of the kiosk rule: both password inputs mask their value.
    edits = browser.find_elements(By.LINK_TEXT, "Edit")
    edits[-1].click()
    wait_for_element(browser, By.CSS_SELECTOR, "input[type=submit]")
    inputs = {e.get_attribute("value"): e.get_attribute("type")
              for e in browser.find_elements(By.CSS_SELECTOR, "input")}
    assert inputs[PROXY_PASSWORD] == "password"
    assert inputs["kiosk"] == "text"
    assert PROXY_PASSWORD not in browser.find_element(By.TAG_NAME, "body").text


def test_typed_addresses_and_logins_by_address_say_why(guarded, chromium):
    d = guarded
    browser = chromium(d.port)
    browser.get("http://kestrivan/")
    fill_login(browser, USER, PASSWORD)
    # A typed address with settings: the page says they were not used.
    browser.get("http://kestrivan/config?section=access")
    body = browser.find_element(By.TAG_NAME, "body").text
    assert NO_REFERER in body and "http://kestrivan/" in body
    assert "access section" not in body
    # Without settings there is nothing to say.
    browser.get("http://kestrivan/config")
    assert NO_REFERER not in browser.page_source

    # The interface opened straight at the proxy's address (no proxy set in
    # the browser): the login form posted from there is not taken, and the
    # page says why.
    other = chromium(d.port, arguments=["--no-proxy-server"])
    other.get("http://127.0.0.1:%d/kestrivan/" % d.port)
    assert FORM in other.page_source
    fill_login(other, USER, PASSWORD)
    body = other.find_element(By.TAG_NAME, "body").text
    assert FORM in other.page_source and OTHER_REFERER in body
    assert "http://127.0.0.1:%d/kestrivan/" % d.port in body
    assert REFUSED not in body


@pytest.fixture
def origin():
    server = ScriptedHTTPServer(fixed_answer(b"cached body\n"))
    yield server
    server.stop()


def test_cache_browser_finds_this_minutes_objects_and_opens_their_details(
        daemon_factory, workdir, chromium, origin):
    # The shipped rule's rights (no URL commands) with an interface login.
    d = daemon_factory(config=login_config(workdir)).start().wait_listening()
    keys = ["http://127.0.0.1:%d/now/%s" % (origin.port, name) for name in ("one", "two")]
    for key in keys:
        plant(d, origin, key[key.index("/now/"):])
    asked = len(origin.requests)

    browser = chromium(d.port)
    browser.get("http://kestrivan/")
    fill_login(browser, USER, PASSWORD)
    browser.find_element(By.LINK_TEXT, "View cache entries").click()
    pattern = wait_for_element(browser, By.NAME, "pattern")
    # The form as it comes: only the pattern typed.
    pattern.send_keys("/now/")
    submit(browser, pattern)
    assert "listed 2 files" in browser.page_source
    links = browser.find_elements(By.CSS_SELECTOR, "table.list a")
    assert sorted(a.get_attribute("href") for a in links) == [detail_link(k) for k in keys]

    links[0].click()
    wait_for_element(browser, By.LINK_TEXT, "Back to the cache search")
    body = browser.find_element(By.TAG_NAME, "body").text
    key = next(k for k in keys if "Cache information for " + k in body)
    assert "Size" in body and "Nothing found" not in body
    assert "cached body" not in body
    # Seen from the cache: the origin was not asked again.
    assert len(origin.requests) == asked
    assert browser.current_url == detail_link(key)
