"""An FTP listing page as a user reads it in headless Chromium: the links to
each folder of the path stand out from the bar they are drawn on (the page
has no ".." row: they are the only way up) and show the folders' names
(spaces, letters of any script, markup as text), the columns are headed by
their names, and the sort links and the path links lead where they
say.

Chromium has no ftp://: a small bridge on loopback hands each request the
browser makes (path and query) to the daemon as an ftp:// request, and the
daemon's answer back as it came, so every page, and every page a link
leads to, is the daemon's."""
import os
import re
import urllib.parse

import pytest
from selenium.webdriver.common.by import By

from browser import chromium, wait_for_element, wait_for_new_page  # noqa: F401 (pytest fixture)
from conftest import HttpReader, ScriptedHTTPServer
from test_ftp import ftp_proxy, pyftpd  # noqa: F401 (pytest fixtures)

# WCAG 2 contrast of normal text (level AA).
READABLE_CONTRAST = 4.5

# A folder whose name the page escapes ("&amp;") in the bar's link text and
# target alike.
FOLDER = "deep&er"
# The files of the listed folder: name and size.
FILES = [("b-middle.txt", 300), ("a-small.txt", 10), ("c-large.txt", 5000)]


def ftp_bridge(proxy, ftp_base):
    """An HTTP server on loopback that answers each GET with the daemon's
    answer to the same path and query under `ftp_base`: the browser's
    Authorization goes with it, and the daemon's challenge comes back."""
    def answer(handler):
        request = ("GET %s%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n"
                   % (ftp_base, handler.path, urllib.parse.urlsplit(ftp_base).hostname))
        if handler.headers.get("Authorization") is not None:
            request += "Authorization: %s\r\n" % handler.headers["Authorization"]
        with proxy.connect(timeout=15) as s:
            s.sendall(request.encode("latin-1") + b"\r\n")
            got = HttpReader(s).response()
        assert got is not None, handler.path
        status_line, headers, body = got
        handler.send_response(int(status_line.split(" ")[1]))
        handler.send_header("Content-Type", headers.get("content-type", "text/plain"))
        if "www-authenticate" in headers:
            handler.send_header("WWW-Authenticate", headers["www-authenticate"])
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
    return ScriptedHTTPServer(answer)


def rgb(css_colour):
    """(r, g, b) of a computed colour "rgb(...)" or "rgba(...)"."""
    return tuple(int(round(float(v))) for v in re.findall(r"[\d.]+", css_colour)[:3])


def contrast(first, second):
    """The WCAG 2 contrast ratio of two sRGB colours."""
    def luminance(colour):
        def channel(value):
            value /= 255.0
            return value / 12.92 if value <= 0.03928 else ((value + 0.055) / 1.055) ** 2.4
        r, g, b = (channel(v) for v in colour)
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    lighter, darker = sorted((luminance(first), luminance(second)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


# The colour an element's text is drawn in, and the background it stands on
# (that of the nearest enclosing element that paints one).
COLOURS_SCRIPT = """
var element = arguments[0];
var text = getComputedStyle(element).color;
for (var e = element; e; e = e.parentElement) {
    var background = getComputedStyle(e).backgroundColor;
    if (background !== 'transparent' && !/rgba\\(.*, 0\\)$/.test(background))
        return [text, background];
}
return [text, 'rgb(255, 255, 255)'];
"""


def readable(browser, element):
    text, background = browser.execute_script(COLOURS_SCRIPT, element)
    return contrast(rgb(text), rgb(background)), text, background


def listed_names(browser):
    return [a.text for a in browser.find_elements(
        By.CSS_SELECTOR, "table.list tr.listeven td a, table.list tr.listodd td a")]


def column_heads(browser):
    row = browser.find_element(By.CSS_SELECTOR, "table.list tr.dialoghead")
    return row.find_elements(By.TAG_NAME, "td")


def sort_by(browser, column, order):
    """Clicks the sort link of the column ("Name", "Size", "Date") for the
    order ("descending": the up arrow, "ascending": the down arrow)."""
    head = [cell for cell in column_heads(browser) if cell.text == column][0]
    link = head.find_element(By.CSS_SELECTOR, 'a[href*="order=%s"]' % order)
    link.click()
    wait_for_new_page(browser, head)


@pytest.fixture
def deep_folder(pyftpd):
    """/pub/deep&er/ with three files of different sizes."""
    folder = os.path.join(pyftpd["root"], "pub", FOLDER)
    os.makedirs(folder)
    for name, size in FILES:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x" * size)
    return "/pub/" + FOLDER + "/"


def test_the_listing_page_reads_and_its_links_lead_where_they_say(ftp_proxy, pyftpd, chromium,
                                                                    deep_folder):
    proxy = ftp_proxy()
    bridge = ftp_bridge(proxy, pyftpd["base"])
    try:
        browser = chromium(proxy.port)  # the bridge on loopback is reached directly
        browser.get("http://127.0.0.1:%d%s" % (bridge.port, deep_folder))
        bar = wait_for_element(browser, By.CSS_SELECTOR, "table.ftphead")

        # The path, each folder a link the eye can find on the bar.
        links = bar.find_elements(By.TAG_NAME, "a")
        assert [a.text for a in links] == ["/", "pub/", FOLDER + "/"], [a.text for a in links]
        assert bar.text == "/pub/" + FOLDER + "/"
        for link in links:
            assert link.is_displayed() and link.size["width"] > 0, link.text
            ratio, text, background = readable(browser, link)
            assert ratio >= READABLE_CONTRAST, (link.text, text, background, ratio)

        # The columns are named, in visible text as readable as the bar's.
        heads = column_heads(browser)
        assert [cell.text for cell in heads] == ["", "Name", "Size", "Date"]
        for cell in heads[1:]:
            ratio, text, background = readable(browser, cell)
            assert ratio >= READABLE_CONTRAST, (cell.text, text, background, ratio)
            assert len(cell.find_elements(By.TAG_NAME, "img")) == 2, cell.text

        # The sort links sort.
        by_name = sorted(name for name, _ in FILES)
        sort_by(browser, "Name", "descending")
        assert "order=descending&field=name" in browser.current_url
        assert listed_names(browser) == by_name[::-1]
        sort_by(browser, "Size", "ascending")
        assert listed_names(browser) == [name for name, _ in sorted(FILES, key=lambda f: f[1])]
        sort_by(browser, "Name", "ascending")
        assert listed_names(browser) == by_name

        # The way up: the path's links lead to each folder's own listing.
        bar = browser.find_element(By.CSS_SELECTOR, "table.ftphead")
        bar.find_element(By.LINK_TEXT, "pub/").click()
        wait_for_new_page(browser, bar)
        assert listed_names(browser) == [FOLDER + "/"]
        assert browser.find_element(By.CSS_SELECTOR, "table.ftphead").text == "/pub/"
        bar = browser.find_element(By.CSS_SELECTOR, "table.ftphead")
        bar.find_element(By.LINK_TEXT, "/").click()
        wait_for_new_page(browser, bar)
        assert "pub/" in listed_names(browser) and "hello.txt" in listed_names(browser)
    finally:
        bridge.stop()


# Folders whose names a browser asks for percent-encoded, each in the
# folder "My Documents" (itself the first): the bar shows each by its name,
# as the rows show names, and none becomes markup.
OUTER = "My Documents"
NAMED_FOLDERS = [
    OUTER,
    "\u65e5\u672c\u8a9e \u00e9t\u00e9",
    '<img src=x onerror="alert(1)">',
    "100% & 'quotes'",
    "a+b#c?d",
]


def test_the_path_bar_shows_folder_names_as_a_user_reads_them(ftp_proxy, pyftpd, chromium):
    proxy = ftp_proxy()
    for name in NAMED_FOLDERS:
        folder = os.path.join(pyftpd["root"], OUTER, *([] if name == OUTER else [name]))
        os.makedirs(os.path.join(folder, "inner"), exist_ok=True)
    bridge = ftp_bridge(proxy, pyftpd["base"])
    try:
        browser = chromium(proxy.port)
        for name in NAMED_FOLDERS:
            segments = [OUTER] + ([] if name == OUTER else [name])
            path = "/" + "".join(segment + "/" for segment in segments)
            # As a user types it: the browser percent-encodes it.
            browser.get("http://127.0.0.1:%d%s" % (
                bridge.port, urllib.parse.quote(path, safe="/")))
            bar = wait_for_element(browser, By.CSS_SELECTOR, "table.ftphead")
            expected = ["/"] + [segment + "/" for segment in segments]
            links = bar.find_elements(By.TAG_NAME, "a")
            assert [a.text for a in links] == expected, (name, [a.text for a in links])
            assert bar.text == "".join(expected), (name, bar.text)
            assert not bar.find_elements(By.TAG_NAME, "img"), name
            assert "inner/" in listed_names(browser), (name, listed_names(browser))
            # The folder's own link leads to its listing again.
            links[-1].click()
            wait_for_new_page(browser, bar)
            bar = wait_for_element(browser, By.CSS_SELECTOR, "table.ftphead")
            assert bar.text == "".join(expected), (name, bar.text)
            assert "inner/" in listed_names(browser), name
    finally:
        bridge.stop()
