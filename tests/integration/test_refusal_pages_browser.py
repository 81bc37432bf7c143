"""The pages of requests refused for their size or version, as a browser
shows them (headless Chromium through the proxy): an address too long, a
header too large, and an HTTP version the proxy does not speak (a header
rewrite rule turns the browser's version into one) each show their own
title and text, never the page of a request the proxy did not understand."""
import pytest
from selenium.webdriver.common.by import By

from browser import chromium, wait_for_element  # noqa: F401 (pytest fixture)
from test_rewrite import rewrite_rule

TARGET_MAX = 8192
BLOCK_MAX = 65536
# The rule that makes the browser's request to this path ask for HTTP/2.0
# (rules read their patterns in extended mode: a blank is written escaped).
VERSION_PATH = "/asks-for-another-version"
VERSION_RULE = rewrite_rule(r"(%s\ )HTTP/1\.1" % VERSION_PATH, "$1HTTP/2.0", "client_header")


def long_address(browser):
    browser.get("http://refused.test/" + "a" * TARGET_MAX)


def large_header(browser):
    browser.execute_cdp_cmd("Network.enable", {})
    browser.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                            {"headers": {"X-Filler": "f" * BLOCK_MAX}})
    browser.get("http://refused.test/large-header")


def other_version(browser):
    browser.get("http://refused.test" + VERSION_PATH)


# (what is wrong, how the browser asks, the title, the text shown)
CASES = [
    ("address too long", long_address, "Address too long",
     "The address of the request is longer than the %d characters the proxy accepts."
     % TARGET_MAX),
    ("header too large", large_header, "Header too large",
     "The header of the request is larger than the %d characters the proxy accepts."
     % BLOCK_MAX),
    ("version not supported", other_version, "HTTP version not supported",
     "The request asked for HTTP/2.0; the proxy speaks HTTP/1.0 and HTTP/1.1."),
]


@pytest.mark.parametrize("name,ask,title,text", CASES, ids=[case[0] for case in CASES])
def test_a_browser_shows_what_was_wrong(proxy_factory, chromium, name, ask, title, text):  # noqa: F811
    proxy = proxy_factory(extra_sections="<rewrite><enabled>true</enabled>%s</rewrite>"
                          % VERSION_RULE)
    browser = chromium(proxy.port)
    ask(browser)
    shown = wait_for_element(browser, By.CSS_SELECTOR, "table.centerdialog")
    assert browser.title == title, browser.page_source[:600]
    lines = shown.text.split("\n")
    assert lines[:2] == [title, text], lines
    body = browser.find_element(By.TAG_NAME, "body").text
    assert "could not understand" not in body and "Bad Request" not in body, body
    assert proxy.running()
