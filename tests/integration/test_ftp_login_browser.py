"""A login the FTP server refuses, as headless Chromium meets it: the
gateway's 401 carries a challenge the browser reads (scheme Basic, the realm
naming the FTP server), the user answers the browser's prompt (through the
DevTools protocol, as a typed login), the browser sends the credentials and
gets the listing; wrong ones are challenged again.

Chromium has no ftp://: the bridge of test_ftp_listing_browser.py hands
each request (with its Authorization) to the daemon and the answer (with
its WWW-Authenticate) back."""
import base64

import pytest
from selenium.webdriver.common.by import By

from browser import (chromium, navigate_answering_logins, wait_for_element,  # noqa: F401
                     wait_for_new_page)
from test_ftp import ftp_proxy  # noqa: F401 (pytest fixture)
from test_ftp_listing_browser import ftp_bridge, listed_names
from test_ftp_login_challenge import USERS, home_file, user_ftpd  # noqa: F401 (fixture)


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


@pytest.mark.parametrize("user,password", USERS, ids=["plain", "colons", "utf-8"])
def test_chromium_answers_the_challenge_and_gets_the_listing(ftp_proxy, user_ftpd, chromium,
                                                             user, password):
    proxy = ftp_proxy()
    bridge = ftp_bridge(proxy, user_ftpd["base"])
    try:
        browser = chromium(proxy.port)  # the bridge on loopback is reached directly
        origin = "http://127.0.0.1:%d" % bridge.port
        challenges = navigate_answering_logins(browser, origin + "/", user, password)

        # One challenge, read by the browser as the gateway wrote it.
        assert len(challenges) == 1, challenges
        assert (challenges[0]["scheme"].lower(), challenges[0]["realm"],
                challenges[0]["origin"], challenges[0]["source"]) == (
            "basic", "FTP 127.0.0.1:%d" % user_ftpd["port"], origin, "Server"), challenges
        # Asked first without a login, then with the one typed.
        sent = [headers.get("Authorization") for _, headers in bridge.requests]
        assert sent[0] is None and basic(user, password) in sent, sent

        # The user's own listing.
        wait_for_element(browser, By.CSS_SELECTOR, "table.ftphead")
        assert home_file(user) in listed_names(browser), listed_names(browser)
        assert "pub/" in listed_names(browser)

        # A link of the listing: the browser goes on with the same login.
        bar = browser.find_element(By.CSS_SELECTOR, "table.ftphead")
        browser.find_element(By.LINK_TEXT, "pub/").click()
        wait_for_new_page(browser, bar)
        assert browser.find_element(By.CSS_SELECTOR, "table.ftphead").text == "/pub/"
        assert bridge.requests[-1][1].get("Authorization") == basic(user, password)
    finally:
        bridge.stop()


def test_chromium_is_challenged_again_after_a_wrong_password(ftp_proxy, user_ftpd, chromium):
    proxy = ftp_proxy()
    bridge = ftp_bridge(proxy, user_ftpd["base"])
    try:
        browser = chromium(proxy.port)
        challenges = navigate_answering_logins(
            browser, "http://127.0.0.1:%d/" % bridge.port, USERS[0][0], "wrong")
        # The wrong login was refused with the same challenge, which the
        # user cancelled: the page shows the refusal, and no listing.
        assert [c["realm"] for c in challenges] == ["FTP 127.0.0.1:%d" % user_ftpd["port"]] * 2
        body = wait_for_element(browser, By.TAG_NAME, "body")
        assert "Authorization failed" in body.text
        assert not browser.find_elements(By.CSS_SELECTOR, "table.ftphead")
        sent = [headers.get("Authorization") for _, headers in bridge.requests]
        assert sent[:2] == [None, basic(USERS[0][0], "wrong")], sent
    finally:
        bridge.stop()
