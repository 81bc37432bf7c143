"""Headless Chromium driven through Selenium, for the tests that look at the
web interface (and later pages) the way an administrator's browser does.

Every browser runs with a new empty profile in the test's work folder and
sends everything through the proxy under test. Use the fixture:

    from browser import chromium  # noqa: F401 (pytest fixture)

    def test_something(chromium, ...):
        driver = chromium(proxy_port)              # interface pages, origins elsewhere
        driver = chromium(proxy_port, loopback=True)  # 127.0.0.1 origins too
"""
import os
import shutil
import tempfile

import pytest

from conftest import free_port, wait_for

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Seconds a page may take to load, and an element to appear.
PAGE_TIMEOUT = 20
WAIT = 10

BROWSER_ARGUMENTS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage",
]


def start_chromium(profile, proxy_port, loopback=False, arguments=()):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in BROWSER_ARGUMENTS:
        options.add_argument(argument)
    options.add_argument("--user-data-dir=" + profile)
    options.add_argument("--proxy-server=http://127.0.0.1:%d" % proxy_port)
    if loopback:
        # Chromium sends nothing for loopback addresses through a proxy
        # unless told to.
        options.add_argument("--proxy-bypass-list=<-loopback>")
    for argument in arguments:
        options.add_argument(argument)
    service = Service(executable_path=CHROMEDRIVER, port=free_port())
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(PAGE_TIMEOUT)
    return driver


@pytest.fixture
def chromium(workdir):
    """Starts browsers (chromium(proxy_port, loopback=False, arguments=()),
    the arguments being further Chromium switches) and quits them at the end
    of the test."""
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        pytest.skip("chromium is not installed (scripts/install-test-deps.sh)")
    pytest.importorskip("selenium")
    started = []

    def start(proxy_port, loopback=False, arguments=()):
        profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        driver = start_chromium(profile, proxy_port, loopback, arguments)
        started.append((driver, profile))
        return driver

    yield start
    for driver, profile in started:
        try:
            driver.quit()
        finally:
            shutil.rmtree(profile, ignore_errors=True)


def wait_for_element(driver, by, value):
    """The element once it is on the page (waits at most WAIT seconds)."""
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, WAIT).until(
        expected_conditions.presence_of_element_located((by, value)))


def is_stale(element):
    """True once the element's page is gone (replaced by the next one)."""
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    try:
        element.is_enabled()
        return False
    except StaleElementReferenceException:
        return True
    except WebDriverException as error:
        # Asked while the old document is being replaced, the driver can
        # answer with an inspector error: not settled yet, ask again.
        if "inspector" in str(error):
            return False
        raise


def wait_for_new_page(driver, old_element, timeout=WAIT):
    """Once a form was sent: waits until the page `old_element` came from is
    gone and the next one has its body (an element of the old page, found
    too early, would otherwise stand for the new one)."""
    from selenium.webdriver.common.by import By

    assert wait_for(lambda: is_stale(old_element), timeout), "the page was not replaced"
    wait_for_element(driver, By.CSS_SELECTOR, "body")


def navigate_answering_logins(driver, url, user, password, timeout=PAGE_TIMEOUT):
    """Opens `url` in the driver's page as a user does who types the login
    into the browser's prompt: through the DevTools protocol (Fetch with
    handleAuthRequests), the first challenge the browser receives is
    answered with the credentials, any further one cancelled (the page then
    shows what came with it). Returns the challenges as the browser read
    them ({"scheme", "realm", "origin", "source"}), once the page has
    loaded."""
    import itertools
    import json
    import urllib.request

    import trio
    from trio_websocket import open_websocket_url

    address = driver.capabilities["goog:chromeOptions"]["debuggerAddress"]
    with urllib.request.urlopen("http://%s/json" % address, timeout=WAIT) as answer:
        targets = json.load(answer)
    socket_url = [t for t in targets if t["type"] == "page"][0]["webSocketDebuggerUrl"]
    challenges = []

    async def session():
        async with open_websocket_url(socket_url, max_message_size=64 << 20) as ws:
            numbers = itertools.count(1)

            async def send(method, **params):
                number = next(numbers)
                await ws.send_message(json.dumps({"id": number, "method": method,
                                                  "params": params}))
                return number

            # The load that ends the wait is the one of the page navigated
            # to: a new browser may still be loading its first, blank page,
            # whose load event would come first.
            navigated = [False]

            async def handle(message):
                """Handles an event; True once the page navigated to has
                loaded."""
                method, params = message.get("method"), message.get("params", {})
                if method == "Fetch.requestPaused":
                    await send("Fetch.continueRequest", requestId=params["requestId"])
                elif method == "Fetch.authRequired":
                    challenges.append(params["authChallenge"])
                    response = ({"response": "ProvideCredentials", "username": user,
                                 "password": password} if len(challenges) == 1
                                else {"response": "CancelAuth"})
                    await send("Fetch.continueWithAuth", requestId=params["requestId"],
                               authChallengeResponse=response)
                elif method == "Page.frameNavigated":
                    frame = params["frame"]
                    navigated[0] = navigated[0] or ("parentId" not in frame
                                                    and frame["url"] != "about:blank")
                return method == "Page.loadEventFired" and navigated[0]

            async def call(method, **params):
                """Sends a command, handling the events that come until its
                answer: the page's events are on, and the requests caught,
                before the navigation begins."""
                number = await send(method, **params)
                while True:
                    message = json.loads(await ws.get_message())
                    if message.get("id") == number:
                        return
                    await handle(message)

            await call("Page.enable")
            await call("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])
            await send("Page.navigate", url=url)
            while not await handle(json.loads(await ws.get_message())):
                pass
            await send("Fetch.disable")

    async def bounded():
        with trio.fail_after(timeout):
            await session()

    trio.run(bounded)
    return challenges
