"""Long request targets through the real daemon: a target of up to 8,192
characters reaches the origin whole, in proxy form and in origin form, and
every record it goes to keeps the whole URL (both access logs, the cache
key, the store's journal over a restart, the cache browser page); a longer
target is refused with 414 and the limit in the log, and so is a rewrite or
a redirect rule that would make one (a Location rewritten beyond it stays as
it came)."""
import os
import re

import pytest

from conftest import ACCESS_ALL, read_text, wait_for
from test_header_filter import echo, split
from test_redirect import redirect_rule
from test_rewrite import rewrite_rule
from test_url_filter import rule as url_rule, url_filtering
from test_cache_stores import (STORE_CACHE, file_of, finished, hit, journal_states,  # noqa: F401
                               store_dir)
from test_interface_config_cache import admin, listing, login  # noqa: F401 (pytest fixture)
from test_interface_config_cache import page as page_of
from test_request_road import (extended_lines, native_lines, origin_factory,  # noqa: F401
                               parse_native, raw_exchange)

TARGET_MAX = 8192
BLOCK_MAX = 65536
# What the page of a refused target says.
TOO_LONG_PAGE = (b"The address of the request is longer than the <b>%d</b> characters the "
                 b"proxy accepts." % TARGET_MAX)


def body_answer(body=b"long target body\n", extra=b""):
    def script(request, client):
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nCache-Control: max-age=3600\r\n"
                       b"%s\r\n" % (len(body), extra) + body)
    return script


def records_written(proxy, count):
    """Whether both access logs hold `count` whole records: a record of
    8 KiB and more leaves in one write, but a reader may see a part of it
    meanwhile; a whole one ends with its line end."""
    for log in (proxy.access_log, proxy.extended_log):
        text = read_text(log)
        if not text.endswith("\n") or len([line for line in text.splitlines()
                                            if line.strip() and not line.startswith("#")]) < count:
            return False
    return True


def filled(prefix, length, filler):
    """prefix followed by the filler's bytes repeated up to `length`."""
    rest = length - len(prefix)
    return prefix + (filler * (rest // len(filler) + 1))[:rest]


# The filler of the path: letters, or a query of escaped bytes and markup
# (what a signed URL or a search page holds).
FILLERS = {"letters": b"abcdefghij/", "query": b"q=%E2%82%AC&x=<b>\"'&"}
FORMS = ["proxy", "origin"]
# At the limit, one over it, and so long that the header block refuses it
# before the request line is read as a request.
LENGTHS = {"limit": TARGET_MAX, "over": TARGET_MAX + 1, "beyond the block": BLOCK_MAX + 10}
CASES = [(form, length, filler) for form in FORMS for length in LENGTHS for filler in FILLERS]


def target_of(form, port, length, filler):
    prefix = b"http://127.0.0.1:%d/long?" % port if form == "proxy" else b"/long?"
    return filled(prefix, length, FILLERS[filler])


@pytest.mark.parametrize("form,length,filler", CASES, ids=["-".join(c) for c in CASES])
def test_targets_reach_the_origin_whole_up_to_the_limit(proxy_factory, origin_factory, form,
                                                        length, filler):
    proxy = proxy_factory(rights=ACCESS_ALL)
    origin = origin_factory(body_answer())
    target = target_of(form, origin.port, LENGTHS[length], filler)
    assert len(target) == LENGTHS[length]
    answer = raw_exchange(proxy, b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
                                 b"\r\n" % (target, origin.port))
    path = target if form == "origin" else target[len(b"http://127.0.0.1:%d" % origin.port):]
    url = "http://127.0.0.1:%d%s" % (origin.port, path.decode())
    if length == "limit":
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:300]
        assert answer.endswith(b"\r\n\r\nlong target body\n")
        assert len(origin.requests) == 1
        assert origin.requests[0].startswith(b"GET %s HTTP/1.1\r\n" % path)
        # Both access logs carry the whole URL.
        assert wait_for(lambda: records_written(proxy, 1))
        assert len(native_lines(proxy)) == 1 and len(extended_lines(proxy)) == 1
        record = parse_native(native_lines(proxy)[0])
        assert (record["status"], record["url"]) == ("200", url), record["url"][:200]
        # The extended record writes a quote inside its quoted field as \x22.
        assert ' "GET %s" 200 ' % url.replace('"', "\\x22") in extended_lines(proxy)[0]
        return
    refused_line = ("request: target longer than %d characters refused" % TARGET_MAX
                    if length == "over" else
                    "request: header longer than %d characters refused" % BLOCK_MAX)
    head, _, page = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 414 URI Too Long\r\n"), answer[:300]
    assert TOO_LONG_PAGE in page
    assert origin.requests == []
    assert wait_for(lambda: refused_line in proxy.log()), proxy.log()[-2000:]


def test_a_long_target_is_stored_served_as_a_hit_and_kept_over_a_restart(proxy_factory,
                                                                         origin_factory,
                                                                         store_dir):  # noqa: F811
    def start():
        cache = STORE_CACHE % dict(memory="16M", threshold=3, interval=30, directory=store_dir,
                                   limit="100M", free_extra="0", md5="true")
        return proxy_factory(extra_sections=cache)

    origin = origin_factory(body_answer(b"stored under a long key\n"))
    path = filled(b"/stored?", TARGET_MAX - len(b"http://127.0.0.1:%d" % origin.port),
                  FILLERS["query"]).decode()
    key = "http://127.0.0.1:%d%s" % (origin.port, path)
    proxy = start()
    assert hit(proxy, origin.port, path) == ("HTTP/1.1 200 OK", False,
                                             b"stored under a long key\n")
    assert hit(proxy, origin.port, path) == ("HTTP/1.1 200 OK", True,
                                             b"stored under a long key\n")
    assert wait_for(lambda: finished(journal_states(store_dir).get(key)), 10), \
        read_text(os.path.join(store_dir, "journal"))[:500]
    assert os.path.exists(file_of(store_dir, key))
    proxy.stop()

    again = start()
    assert hit(again, origin.port, path) == ("HTTP/1.1 200 OK", True,
                                             b"stored under a long key\n")
    assert len(origin.requests) == 1
    assert "kept in memory only" not in proxy.log() + again.log()


def test_a_block_page_shows_a_long_url_whole_and_escaped(proxy_factory, origin_factory):
    origin = origin_factory(body_answer())
    proxy = proxy_factory(extra_sections=url_filtering(
        "allow-by-default", url_rule("deny", "long paths", path="^/blocked")))
    prefix = b"http://127.0.0.1:%d/blocked?" % origin.port
    target = filled(prefix, TARGET_MAX, b"<b>&amp;\"x'")
    answer = raw_exchange(proxy, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                          % target)
    head, _, page = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 403 "), head
    url = b"http://127.0.0.1:%d/%s" % (origin.port, target.split(b"/", 3)[3])
    escaped = (url.replace(b"&", b"&amp;").replace(b"<", b"&lt;").replace(b">", b"&gt;")
               .replace(b'"', b"&quot;").replace(b"'", b"&#39;"))
    assert b"The page <b>" + escaped + b"</b> was blocked." in page, page[:400]
    assert page.rstrip().endswith(b"</html>")
    assert origin.requests == []


def test_the_cache_browser_lists_long_urls_whole_and_escaped(admin, origin_factory):  # noqa: F811
    origin = origin_factory(body_answer(b"listed\n"))
    site = b"http://127.0.0.1:%d" % origin.port
    # A key whose detail link fits a request, and one at the target limit
    # whose link (the key encoded) cannot.
    paths = {"linked": filled(b"/listed-a?", 2000, b"<i>&amp;\""),
             "unlinked": filled(b"/listed-b?", TARGET_MAX - len(site), b"<i>&amp;\"")}
    for path in paths.values():
        answer = raw_exchange(admin, b"GET %s%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                              % (site, path))
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]
    cookie, token = login(admin)
    page = listing(admin, cookie, token, pattern="listed")
    assert '<i>&amp;"' not in page
    links = {}
    for name, path in paths.items():
        key = "http://127.0.0.1:%d%s" % (origin.port, path.decode())
        escaped = key.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace(
            '"', "&quot;")
        # The row is whole: the escaped key, then the rest of its row.
        row = re.search(r'<td>(<a href="([^"]*)">)?' + re.escape(escaped) + r"(</a>| <i>\(no "
                        r"details: their link would be longer than a request may be\)</i>)"
                        r'</td><td align="right">\d+</td>', page)
        assert row, (name, page[-3000:])
        assert (row.group(2) is not None) == (name == "linked")
        links[name] = row.group(2)
    # The link there is opens the object's details.
    status, _, details = page_of(admin, "/" + links["linked"], cookie)
    assert status == 200 and "listed-a" in details, details[-2000:]


# ---------------------------------------------------------------------------
# Rules that make a URL longer: a target a rule makes longer than any
# request target may be is refused (414), never sent or cut; a Location
# rewritten beyond it stays as it came. At the limit each passes whole.

GROWTH = "g" * 3000


def rule_proxy(proxy_factory, origin):
    port = origin.port
    rewrite = ("<rewrite><enabled>true</enabled>" + rewrite_rule(
        "/grow/", "/grow/" + GROWTH, "client_header") + "</rewrite>")
    redirect = ("<redirect><enabled>true</enabled>"
                + redirect_rule(r"^http://inplace\.test/(.*)", "http://127.0.0.1/%s/$1" % GROWTH,
                                action="rewrite", port=port)
                + redirect_rule(r"^http://bounce\.test/(.*)",
                                "http://127.0.0.1:%d/%s/$1" % (port, GROWTH))
                + redirect_rule(r"^http://loc\.test/(.*)", "http://127.0.0.1:%d/%s/$1"
                                % (port, GROWTH), applies_to="location")
                + "</redirect>")
    return proxy_factory(extra_sections=rewrite + redirect)


def location_origin(request, client):
    """Sends /away elsewhere (the rest of its path kept); echoes the rest."""
    target = request.split(b" ")[1]
    if target.startswith(b"/away/"):
        client.sendall(b"HTTP/1.1 301 Moved Permanently\r\nLocation: http://loc.test/%s\r\n"
                       b"Content-Length: 0\r\n\r\n" % target[len(b"/away/"):])
    else:
        echo()(request, client)


# The rule, and the request target whose rest `rest(n)` makes the rule's new
# URL n characters long; what the client gets at the limit.
RULES = {
    "header rewrite": (lambda port, n: b"http://127.0.0.1:%d/grow/" % port
                       + filled(b"", n - len(GROWTH) - len(b"http://127.0.0.1:%d/grow/" % port),
                                b"r"), 200),
    "redirect in place": (lambda port, n: b"http://inplace.test/"
                          + filled(b"", n - len(b"http://127.0.0.1/%s/" % GROWTH.encode()), b"r"),
                          200),
    "redirect 302": (lambda port, n: b"http://bounce.test/"
                     + filled(b"", n - len(b"http://127.0.0.1:%d/%s/" % (port, GROWTH.encode())),
                              b"r"), 302),
    "Location": (lambda port, n: b"http://127.0.0.1:%d/away/" % port
                 + filled(b"", n - len(b"http://127.0.0.1:%d/%s/" % (port, GROWTH.encode())),
                          b"r"), 301),
}
RULE_CASES = [(rule, over) for rule in RULES for over in (False, True)]


@pytest.mark.parametrize("rule,over", RULE_CASES,
                         ids=["%s-%s" % (r, "over" if o else "limit") for r, o in RULE_CASES])
def test_a_rule_never_makes_a_target_longer_than_the_limit(proxy_factory, origin_factory, rule,
                                                           over):
    origin = origin_factory(location_origin)
    proxy = rule_proxy(proxy_factory, origin)
    make_target, status = RULES[rule]
    length = TARGET_MAX + (1 if over else 0)
    target = make_target(origin.port, length)
    assert len(target) <= TARGET_MAX
    answer = raw_exchange(proxy, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                          % target)
    lines, body = split(answer)
    rest = target.split(b"/", 3)[3]
    if rule == "header rewrite":
        new_url = target.replace(b"/grow/", b"/grow/" + GROWTH.encode())
    elif rule == "redirect in place":
        # The rule names the host, its port comes apart.
        new_url = b"http://127.0.0.1/%s/%s" % (GROWTH.encode(), rest)
    elif rule == "Location":
        new_url = b"http://127.0.0.1:%d/%s/%s" % (origin.port, GROWTH.encode(),
                                                  rest[len(b"away/"):])
    else:
        new_url = b"http://127.0.0.1:%d/%s/%s" % (origin.port, GROWTH.encode(), rest)
    assert len(new_url) == length
    if rule == "Location":
        # The response's Location: the new one at the limit, as it came over it.
        kept = b"http://loc.test/" + target.split(b"/", 4)[4]
        assert lines[0].startswith(b"HTTP/1.1 301 "), lines[:3]
        assert b"Location: " + (kept if over else new_url) in lines, lines
        if over:
            assert wait_for(lambda: "redirect: Location kept: new URL of %d characters longer "
                            "than %d for http://loc.test/" % (length, TARGET_MAX) in proxy.log())
        return
    if over:
        head = b"\r\n".join(lines)
        assert head.startswith(b"HTTP/1.1 414 URI Too Long\r\n"), answer[:300]
        assert origin.requests == []
        reason = ("a header rewrite made the target longer than %d characters, refused"
                  % TARGET_MAX if rule == "header rewrite" else
                  "redirect: request refused: new URL of %d characters longer than %d for "
                  % (length, TARGET_MAX))
        assert wait_for(lambda: reason in proxy.log()), proxy.log()[-3000:]
        # A request the rules refused is recorded as such, with the URL the
        # client asked (its port named).
        assert wait_for(lambda: records_written(proxy, 1))
        record = parse_native(native_lines(proxy)[0])
        assert record["status"] == "414"
        assert record["url"].split("/", 3)[3] == target.decode().split("/", 3)[3]
        return
    assert lines[0].startswith(b"HTTP/1.1 %d " % status), lines[:3]
    if status == 302:
        assert b"Location: " + new_url in lines
        assert origin.requests == []
    else:
        # The origin got the new target whole.
        assert origin.requests[0].startswith(b"GET /%s HTTP/1.1\r\n" % new_url.split(b"/", 3)[3])
