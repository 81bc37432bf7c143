"""The configuration document means what an XML 1.0 reader says it means,
by every way it comes in (start-up, the load page, a master): a value is all
of its element's text and CDATA, comments left out, so a comment or CDATA
anywhere in a value never shortens it (a shortened address list, password
or path rule would open the proxy); what XML or kestrivan refuses (two
roots, a DOCTYPE, stray text, an attribute on the root, UTF-16, a document
over 8 MiB) changes nothing and is told in words with its line and column;
and a save writes every value back whole."""
import html
import os
import re
import subprocess
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

import pytest

from conftest import (ACCESS_ALL, CONFIG, SECTIONS, Daemon, ScriptedHTTPServer, config_text,
                      fixed_answer, read_text, wait_for)
from browser import chromium, wait_for_element  # noqa: F401 (pytest fixture)
from test_interface_config_cache import login, page, submit
from test_interface_login import PASSWORD
from test_sync import Master

BASE = read_text(CONFIG)
NOTE = "<!-- note -->"


def placed(value, kind, where):
    """The value with a comment or a CDATA section before, inside or after
    it; an XML reader reads each as the value itself."""
    k, m = max(1, len(value) // 3), max(2, 2 * len(value) // 3)
    if kind == "comment":
        return {"before": NOTE + value, "inside": value[:k] + NOTE + value[k:],
                "after": value + NOTE}[where]
    return {"before": "<![CDATA[%s]]>%s" % (value[:k], value[k:]),
            "inside": "%s<![CDATA[%s]]>%s" % (value[:k], value[k:m], value[m:]),
            "after": "%s<![CDATA[%s]]>" % (value[:m], value[m:])}[where]


def deny_rule(path, enabled="true"):
    return ("<url-filtering><enabled>true</enabled><order>allow-by-default</order>"
            "<template></template><deny><enabled>%s</enabled><comment>no b</comment><groups>"
            "</groups><profiles></profiles><host></host><path>%s</path><addresses></addresses>"
            "<template></template></deny></url-filtering>" % (enabled, path))


def with_login(text, password):
    text = text.replace("<interface-user></interface-user>",
                        "<interface-user>admin</interface-user>")
    return text.replace("<interface-password></interface-password>",
                        "<interface-password>%s</interface-password>" % password)


def status(daemon, url, user=None):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
            "-x", "http://127.0.0.1:%d" % daemon.port, url]
    if user:
        args[1:1] = ["-u", user]
    return int(subprocess.run(args, capture_output=True, timeout=20).stdout)


# field -> (the configuration with the field's value in it, what the whole
# value does, seen by the client).
def address_case(value, daemon, origin):
    # Only 10.9.9.9 is given the proxy: 127.0.0.1 is refused.
    assert status(daemon, "http://kestrivan/xml") == 403
    assert status(daemon, "http://127.0.0.1:%d/cc" % origin.port) == 403


def password_case(value, daemon, origin):
    # The login is asked, and the whole password opens it.
    assert status(daemon, "http://kestrivan/xml") == 401
    assert status(daemon, "http://kestrivan/xml", "admin:" + value[:-1]) == 401
    assert status(daemon, "http://kestrivan/xml", "admin:" + value) == 200


def path_case(value, daemon, origin):
    # Both alternatives of the rule refuse; other paths pass.
    for path, code in (("/aa", 403), ("/bb", 403), ("/cc", 200)):
        assert status(daemon, "http://127.0.0.1:%d%s" % (origin.port, path)) == code, path


FIELDS = {
    "addresses": ("10.9.9.9",
                  lambda v: config_text(rights=ACCESS_ALL + ",interface", addresses=v),
                  address_case),
    "interface-password": ("adminpw",
                           lambda v: with_login(config_text(rights=ACCESS_ALL + ",interface"), v),
                           password_case),
    "path": ("^/aa|^/bb",
             lambda v: config_text(extra_sections=deny_rule(v)), path_case),
    "boolean": ("true",
                lambda v: config_text(extra_sections=deny_rule("^/aa|^/bb", enabled=v)),
                path_case),
}
PLACEMENTS = [(kind, where) for kind in ("comment", "cdata")
              for where in ("before", "inside", "after")]


@pytest.fixture
def origin():
    server = ScriptedHTTPServer(fixed_answer())
    yield server
    server.stop()


@pytest.mark.parametrize("field", sorted(FIELDS))
@pytest.mark.parametrize("kind,where", PLACEMENTS, ids=["%s-%s" % p for p in PLACEMENTS])
def test_a_comment_or_cdata_never_shortens_a_value(workdir, origin, field, kind, where):
    value, document, applied = FIELDS[field]
    text = document(placed(value, kind, where))
    assert NOTE in text or "<![CDATA[" in text
    config = os.path.join(workdir, "k.xml")
    with open(config, "w") as f:
        f.write(text)
    d = Daemon(workdir, config=config)
    try:
        d.start()
        d.wait_listening()
        applied(value, d, origin)
    finally:
        d.stop()


def changed(text):
    """The document with another host name: a load in part would show."""
    assert text.count("<hostname>localhost</hostname>") == 1
    return text.replace("<hostname>localhost</hostname>", "<hostname>changed.example</hostname>")


def position(text, marker, occurrence=0):
    """(line, column) where the marker (its occurrence-th, from 0) stands."""
    at = -1
    for _ in range(occurrence + 1):
        at = text.index(marker, at + 1)
    return text.count("\n", 0, at) + 1, at - (text.rfind("\n", 0, at) + 1) + 1


def at(text, marker, occurrence=0):
    return "line %d, column %d" % position(text, marker, occurrence)


def two_roots():
    text = changed(BASE) + "<kestrivan>\n</kestrivan>\n"
    return text, ("%s: a second root element <kestrivan>; a document has one root element, "
                  "here <kestrivan> (%s)" % (at(text, "<kestrivan>", 1), at(text, "<kestrivan>")))


def doctype():
    text = BASE.replace("?>\n", "?>\n<!DOCTYPE kestrivan [<!ENTITY host \"changed.example\">]>\n",
                        1).replace("<hostname>localhost", "<hostname>&host;")
    return text, ("line 2, column 1: a document type declaration (<!DOCTYPE ...>); kestrivan "
                  "reads no DTD and never expands entities: remove it")


def stray_text():
    text = changed(BASE).replace("<cache>\n    <enabled>", "<cache>stray words\n    <enabled>")
    return text, ("%s: the element <enabled> stands beside the text of <cache> (%s); an element "
                  "holds either elements or text, not both"
                  % (at(text, "<enabled>", text[:text.index("stray")].count("<enabled>")),
                     at(text, "stray words")))


def root_attribute():
    text = changed(BASE).replace("<kestrivan>", "<kestrivan version=\"2\">")
    return text, ("line %d: the root element kestrivan has an attribute version; it takes none"
                  % position(text, "<kestrivan ")[0])


def utf16():
    return changed(BASE).encode("utf-16"), (
        "line 1, column 1: the document is encoded in UTF-16; kestrivan reads UTF-8 only: save "
        "it as UTF-8")


def many_attributes():
    # The XML library looks each attribute up among those before it: a
    # million on one element took it hours.
    attributes = "".join(' a%d=""' % i for i in range(20000))
    text = changed(BASE).replace("<ntlm>", "<ntlm%s>" % attributes, 1)
    line, column = position(text, "<ntlm ")
    return text, ("line %d, column %d: the start tag <ntlm> has more than 16 attributes"
                  % (line, column + len("<ntlm") + len(' a0=""') * 10 + len(' a10=""') * 6 + 1))


def ampersand_in_password():
    # Written as typed: the reference's name is part of the password, and
    # the reason goes to logs, so nothing of it is told.
    text = changed(BASE).replace("<interface-password></interface-password>",
                                 "<interface-password>S3cr&tkey;9</interface-password>", 1)
    return text, ("%s: a fault in the value of <interface-password> (%s), which is not shown "
                  "since it is a password: it must be UTF-8 text, with < written &lt; and & "
                  "written &amp;" % (at(text, "&tkey;"), at(text, "<interface-password>S3")))


def over_the_cap():
    padding = "<!-- %s -->\n" % ("x" * (8 << 20))
    return changed(BASE).replace("<kestrivan>", padding + "<kestrivan>"), None


REFUSALS = {
    "two-roots": two_roots,
    "doctype": doctype,
    "stray-text": stray_text,
    "root-attribute": root_attribute,
    "utf-16": utf16,
    "many-attributes": many_attributes,
    "ampersand-in-password": ampersand_in_password,
    "over-the-cap": over_the_cap,
}
TOO_LARGE = "larger than 8 MiB (8388608 bytes), the most a configuration document may have"


def write(path, content):
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    return path


def file_reason(case):
    content, reason = REFUSALS[case]()
    return content, reason if reason is not None else "the file is " + TOO_LARGE


def load_refused(daemon, filename):
    """(page as sent, page unescaped) of the load page refusing `filename`."""
    token = re.search(r'name="token" value="([0-9a-f]{64})"', page(daemon, "/load")[2]).group(1)
    raw = page(daemon, "/load", {"filename": filename, "overwrite": "yes", "token": token})[2]
    body = html.unescape(raw)
    assert "Load failed" in body and "File loaded" not in body
    return raw, body


def running_hostname(daemon):
    _, _, body = page(daemon, "/xml")
    return re.search(r"<hostname>([^<]*)</hostname>", body).group(1)


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_start_up_refuses_it_and_says_why_on_standard_error(workdir, case):
    content, reason = file_reason(case)
    config = write(os.path.join(workdir, "bad.xml"), content)
    d = Daemon(workdir, config=config)
    result = subprocess.run(d.args, capture_output=True, cwd=workdir, timeout=60)
    assert result.returncode == 1
    line = "configuration file %s cannot be loaded: %s\n" % (config, reason)
    assert line in result.stderr.decode(), result.stderr
    assert "error: " + line in d.log()
    assert "proxy hostname:" not in d.log()


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_the_load_page_loads_nothing_and_says_why(workdir, case):
    folder = os.path.join(workdir, "etc")
    os.makedirs(folder)
    config = write(os.path.join(folder, "kestrivan.xml"), BASE)
    d = Daemon(workdir, config=config)
    try:
        d.start()
        d.wait_listening()
        content, reason = file_reason(case)
        bad = write(os.path.join(folder, "bad.xml"), content)
        raw, body = load_refused(d, bad)
        assert "configuration file %s cannot be loaded: %s" % (bad, reason) in body, body
        if "<" in reason:  # shown as text, not taken for markup
            assert reason not in raw
        assert running_hostname(d) == "localhost"
        assert read_text(config) == BASE
        assert d.running()
    finally:
        d.stop()


class BytesMaster(Master):
    """A master whose document may be any bytes."""

    def answer(self, handler):
        body = self.body if isinstance(self.body, bytes) else self.body.encode()
        handler.send_response(200)
        handler.send_header("Content-Type", "text/xml")
        handler.send_header("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT")
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Connection", "close")
        handler.close_connection = True
        handler.end_headers()
        try:
            handler.wfile.write(body)
        except OSError:
            pass  # a slave that refuses the length reads no further


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_a_slave_keeps_its_configuration_and_says_why(workdir, case):
    master = BytesMaster()
    try:
        master.body, reason = REFUSALS[case]()
        if reason is None:
            line = ("sync: error: the configuration document of 127.0.0.1:%d is larger than "
                    "8388608 bytes and is refused\n" % master.port)
        else:
            line = "sync: error: invalid data recieved from 127.0.0.1:%d: %s\n" % (master.port,
                                                                                  reason)
        config = write(os.path.join(workdir, "slave.xml"), BASE)
        d = Daemon(workdir, config=config,
                   extra_args=["-M", "127.0.0.1:%d" % master.port, "-I", "1"])
        try:
            d.start()
            d.wait_listening()
            # The first pass runs during start-up.
            assert line in d.log(), d.log()
            assert "error: sync: failed to syncronize with master\n" in d.log()
            assert "synchronized local configuration file" not in d.log()
            assert read_text(config) == BASE  # byte for byte
            assert running_hostname(d) == "localhost"
        finally:
            d.stop()
    finally:
        master.stop()


def test_save_after_a_load_writes_every_value_whole(workdir, origin):
    folder = os.path.join(workdir, "etc")
    os.makedirs(folder)
    config = write(os.path.join(folder, "kestrivan.xml"),
                   config_text(rights=ACCESS_ALL + ",interface"))
    d = Daemon(workdir, config=config)
    try:
        d.start()
        d.wait_listening()
        # Every value cut by a comment or a CDATA section, and one that holds
        # a carriage return (a reference: a raw one would be a line end).
        text = with_login(config_text(
            rights=ACCESS_ALL + ",interface",
            addresses=placed("127.0.0.0-127.255.255.255,10.9.9.9", "comment", "inside"),
            extra_sections=deny_rule(placed("^/aa|^/bb", "cdata", "inside"),
                                     placed("true", "comment", "before"))),
            placed(escape(PASSWORD), "comment", "inside"))
        text = text.replace("<comment>every connection</comment>",
                            "<comment>every <![CDATA[con]]>nection<!-- x -->&#13;</comment>")
        loaded = write(os.path.join(folder, "commented.xml"), text)
        token = re.search(r'name="token" value="([0-9a-f]{64})"', page(d, "/load")[2]).group(1)
        body = page(d, "/load", {"filename": loaded, "overwrite": "yes", "token": token})[2]
        assert "File loaded" in body, body
        path_case(None, d, origin)

        cookie, token = login(d)
        body = page(d, "/save", {"filename": config, "token": token}, cookie=cookie)[2]
        assert "File saved" in body, body
        saved = read_text(config)
        _, _, exported = page(d, "/xml", cookie=cookie)
        for document in (saved, exported):
            assert "<addresses>127.0.0.0-127.255.255.255,10.9.9.9</addresses>" in document
            assert "<interface-password>%s</interface-password>" % escape(PASSWORD) in document
            assert "<path>^/aa|^/bb</path>" in document
            assert "<enabled>true</enabled>\n            <comment>no b</comment>" in document
            assert "<comment>every connection&#13;</comment>" in document
            assert "<!-- note -->" not in document and "CDATA" not in document
    finally:
        d.stop()

    # The saved file starts a daemon with the same values.
    again = Daemon(workdir, config=config)
    try:
        again.start()
        again.wait_listening()
        password_case(PASSWORD, again, origin)
        path_case(None, again, origin)
    finally:
        again.stop()


def test_the_section_definition_file_is_read_the_same_way(workdir):
    # Its XML is held to what the configuration's is: here a DOCTYPE whose
    # entity would otherwise stand unexpanded in a definition.
    text = read_text(SECTIONS).replace("<section>", "<!DOCTYPE section [<!ENTITY a \"b\">]>\n"
                                       "<section>", 1)
    sections = write(os.path.join(workdir, "sections.xml"), text)
    d = Daemon(workdir, sections=sections)
    result = subprocess.run(d.args, capture_output=True, cwd=workdir, timeout=60)
    assert result.returncode == 1
    reason = ("%s: %s: a document type declaration (<!DOCTYPE ...>); kestrivan reads no DTD "
              "and never expands entities: remove it" % (sections, at(text, "<!DOCTYPE")))
    assert result.stderr.decode() == "section-definition file %s\n" % reason
    assert "error: Error when parsing section.xml: %s\n" % reason in d.log()


@pytest.mark.parametrize("case", ["two-roots", "over-the-cap"])
def test_a_configuration_url_is_held_to_the_same_rules(workdir, case):
    server = BytesMaster()  # answers any path with its document
    try:
        server.body, reason = REFUSALS[case]()
        url = "http://127.0.0.1:%d/kestrivan.xml" % server.port
        d = Daemon(workdir, config=url)
        result = subprocess.run(d.args, capture_output=True, cwd=workdir, timeout=60)
        assert result.returncode == 1
        line = "configuration URL %s cannot be loaded: %s\n" % (
            url, reason or "the document is " + TOO_LARGE)
        assert line in result.stderr.decode(), result.stderr
        assert "error: " + line in d.log()
    finally:
        server.stop()


def entry_bomb():
    """A small document whose entries are written as "<allow/>": each holds
    the 14 fields of its subsection, a thousand times its bytes in memory
    (the million that 8 MiB hold took 12 GB). 40,000 of them pass the
    bound by a little."""
    text = changed(BASE)
    text = text.replace("</cookies-filtering>", "<allow/>" * 40000 + "</cookies-filtering>", 1)
    return text, ("line %d: the entries would hold more than 500000 field values, the most a "
                  "configuration may hold (every entry holds all the fields of its subsection, "
                  "written or not)" % position(text, "<allow/>")[0])


def peak_memory_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


@pytest.mark.parametrize("way", ["start-up", "load", "url", "master"])
def test_entries_beyond_the_bound_are_refused_every_way_in(workdir, way):
    text, reason = entry_bomb()
    folder = os.path.join(workdir, "etc")
    os.makedirs(folder)
    config = write(os.path.join(folder, "kestrivan.xml"), BASE)
    bomb = write(os.path.join(folder, "bomb.xml"), text)
    server = BytesMaster()
    server.body = text
    try:
        if way in ("start-up", "url"):
            origin = ("file " + bomb if way == "start-up"
                      else "URL http://127.0.0.1:%d/bomb.xml" % server.port)
            d = Daemon(workdir, config=bomb if way == "start-up" else origin[4:])
            result = subprocess.run(d.args, capture_output=True, cwd=workdir, timeout=60)
            assert result.returncode == 1
            line = "configuration %s, %s\n" % (origin, reason)
            assert line in result.stderr.decode(), result.stderr[-2000:]
            assert "error: " + line in d.log()
            return
        extra = ["-M", "127.0.0.1:%d" % server.port, "-I", "1"] if way == "master" else []
        d = Daemon(workdir, config=config, extra_args=extra)
        try:
            d.start()
            d.wait_listening()
            if way == "load":
                body = load_refused(d, bomb)[1]
                assert "configuration file %s, %s" % (bomb, reason) in body, body[-3000:]
            else:
                # The first pass runs during start-up.
                assert ("error: configuration document of master 127.0.0.1:%d, %s\n"
                        % (server.port, reason)) in d.log()
                assert "error: sync: failed to syncronize with master\n" in d.log()
            assert running_hostname(d) == "localhost"
            assert read_text(config) == BASE
            # Refused before a copy of the entries was made (they would take
            # some 500 MB).
            assert peak_memory_kb(d.pid) < 256 << 10
        finally:
            d.stop()
    finally:
        server.stop()


def test_a_value_edited_in_the_browser_is_saved_and_exported_as_typed(workdir, chromium):
    # The page says it is UTF-8: without that the browser shows the
    # configuration's characters garbled and posts what is typed in
    # windows-1252, which no document holds (or as "&#19990;" text).
    from selenium.webdriver.common.by import By
    folder = os.path.join(workdir, "etc")
    os.makedirs(folder)
    config = write(os.path.join(folder, "kestrivan.xml"),
                   config_text(rights=ACCESS_ALL + ",interface").replace(
                       "<comment>test clients</comment>", "<comment>caf\u00e9 \u4e2d</comment>"))
    d = Daemon(workdir, config=config)
    try:
        d.start()
        d.wait_listening()
        browser = chromium(d.port)
        browser.get("http://kestrivan/config")
        # Followed as links are, with the page as Referer.
        browser.execute_script("location.href = '/config?section=access'")
        wait_for_element(browser, By.LINK_TEXT, "Edit").click()
        comment = wait_for_element(browser, By.NAME, "F1")
        assert browser.execute_script("return document.characterSet") == "UTF-8"
        assert comment.get_attribute("value") == "caf\u00e9 \u4e2d"
        typed = " \u00e8\u20ac\u4e16 & <b> ]]> \"q\" 'a'"
        comment.send_keys(typed)
        submit(browser, comment)
        assert "must be" not in browser.page_source and "UTF-8" not in browser.page_source

        _, _, body = page(d, "/save", {"filename": config, "token": re.search(
            r'name="token" value="([0-9a-f]{64})"', page(d, "/save")[2]).group(1)})
        assert "File saved" in body, body
        _, _, exported = page(d, "/xml")
        for document in (read_text(config).encode(), exported.encode("latin-1")):
            root = ElementTree.fromstring(document)
            assert root.find("access/allow/comment").text == "caf\u00e9 \u4e2d" + typed
    finally:
        d.stop()


def test_a_save_no_load_would_take_is_not_written(workdir):
    # Two loads that add their entries to what is there would hold more than
    # one document may: the second is refused. Entries added in the interface
    # can still get there: written, the file would stop the next start-up.
    folder = os.path.join(workdir, "etc")
    os.makedirs(folder)
    config = write(os.path.join(folder, "kestrivan.xml"), BASE)
    half = write(os.path.join(folder, "half.xml"), BASE.replace(
        "<comment>Local clients</comment>", "<comment>%s</comment>" % ("c" * (5 << 20)), 1))
    d = Daemon(workdir, config=config)
    try:
        d.start()
        d.wait_listening()
        bodies = []
        for _ in range(2):
            token = re.search(r'name="token" value="([0-9a-f]{64})"', page(d, "/load")[2]).group(1)
            bodies.append(html.unescape(
                page(d, "/load", {"filename": half, "overwrite": "no", "token": token})[2]))
        assert "File loaded" in bodies[0], bodies[0][-2000:]
        assert "Load failed" in bodies[1] and "File loaded" not in bodies[1]
        refused = re.search(r"configuration file %s cannot be loaded: as it would be saved "
                            r"\(every entry written with all the fields of its subsection, "
                            r"after the entries already there\), the document is (\d+) bytes, "
                            % re.escape(half) + re.escape(TOO_LARGE), bodies[1])
        assert refused and int(refused.group(1)) > 10 << 20, bodies[1][-2000:]
        assert "error: " + refused.group(0) + "\n" in d.log()

        # The long rule cloned in the interface.
        _, _, body = page(d, "/config", {"section": "access"})
        clone = re.findall(r'name="action" value="clone"><input type="hidden" name="id" '
                           r'value="(\d+)"><input type="hidden" name="token" '
                           r'value="([0-9a-f]{64})"', body)
        assert len(clone) == 2, clone
        rule, token = clone[1]
        page(d, "/config", {"section": "access", "subsection": "allow", "action": "clone",
                            "id": rule, "token": token})
        token = re.search(r'name="token" value="([0-9a-f]{64})"', page(d, "/save")[2]).group(1)
        body = html.unescape(page(d, "/save", {"filename": config, "token": token})[2])
        assert "Saved failed" in body and "File saved" not in body
        reason = "it would not load again: the document is " + TOO_LARGE
        assert "the configuration file %s is not written: %s" % (config, reason) in body
        assert "error: configuration file %s is not written: %s\n" % (config, reason) in d.log()
        assert read_text(config) == BASE
    finally:
        d.stop()


def test_a_slave_takes_every_value_the_master_prints(workdir):
    # Values that printing must escape or keep: a carriage return (a raw one
    # would be read as a line end), markup characters, "]]>", quotes,
    # non-ASCII, a tab, blanks around and alone; written with comments and
    # CDATA in the master's file.
    values = {
        "access/allow/comment": ("a&#13;b<!-- x --> ]]&gt; &amp; &lt;x&gt; \"q\" 'a' "
                                 "\u00e9\u4e2d<![CDATA[\t<&>]]>&#13;&#10;"),
        "general/general/comment": "  <!-- x -->  ",
        "url-filtering/deny/path": " ^/a<![CDATA[ b]]>$ ",
    }
    text = config_text(rights=ACCESS_ALL + ",interface",
                       extra_sections=deny_rule(values["url-filtering/deny/path"]))
    text = text.replace("<comment>test clients</comment>",
                        "<comment>%s</comment>" % values["access/allow/comment"])
    text = text.replace("<comment>every connection</comment>",
                        "<comment>%s</comment>" % values["general/general/comment"])
    expected = {path: "".join(ElementTree.fromstring("<v>%s</v>" % value).itertext())
                for path, value in values.items()}
    assert expected["access/allow/comment"].startswith("a\rb ]]> & <x>")
    master_dir, slave_dir = os.path.join(workdir, "master"), os.path.join(workdir, "slave")
    os.makedirs(master_dir)
    os.makedirs(slave_dir)
    master = Daemon(master_dir, config=write(os.path.join(master_dir, "k.xml"), text))
    slave_file = write(os.path.join(slave_dir, "slave.xml"), BASE)
    slave = None
    try:
        master.start()
        master.wait_listening()
        _, _, printed = page(master, "/xml")
        slave = Daemon(slave_dir, config=slave_file,
                       extra_args=["-M", "127.0.0.1:%d" % master.port, "-I", "1"])
        slave.start()
        assert wait_for(lambda: "synchronized local configuration file" in slave.log(), 30), \
            slave.log()
        _, _, exported = page(slave, "/xml")
        for document in (printed.encode("latin-1"), read_text(slave_file).encode(),
                         exported.encode("latin-1")):
            root = ElementTree.fromstring(document)
            for path, value in expected.items():
                assert "".join(root.find(path).itertext()) == value, path
    finally:
        for d in (master, slave):
            if d is not None:
                d.stop()


# Characters in a value (as XML character references) and how a fault shows
# them: C0 controls, the C1 controls (the next line U+0085, the control
# sequence introducer U+009B), the line and paragraph separators; an
# accented letter stays as it is.
SHOWN_IN_A_FAULT = [
    ("&#13;&#10;", "\\x0D\\x0A"),
    ("&#x85;", "\\xC2\\x85"),
    ("&#x9B;2J", "\\xC2\\x9B2J"),
    ("&#x2028;&#x2029;", "\\xE2\\x80\\xA8\\xE2\\x80\\xA9"),
    ("&#xE9;", "\u00e9"),
]


@pytest.mark.parametrize("written,shown", SHOWN_IN_A_FAULT)
def test_a_fault_on_standard_error_holds_no_line_end_of_the_value(workdir, written, shown):
    # A value quoted in a fault could otherwise forge a line on the
    # operator's terminal, hide the line with a carriage return, or drive
    # the terminal.
    text = BASE.replace("<ntlm>false</ntlm>",
                        "<ntlm>false%sproxy hostname: fine&#9;</ntlm>" % written, 1)
    config = write(os.path.join(workdir, "k.xml"), text)
    d = Daemon(workdir, config=config)
    result = subprocess.run(d.args, capture_output=True, cwd=workdir, timeout=60)
    assert result.returncode == 1
    told = ("flawed XML file, section access: ntlm must be true or false, but it is "
            "given value false%sproxy hostname: fine\\x09 (in file %s, line %d)"
            % (shown, config, position(text, "<ntlm>")[0]))
    assert result.stderr.decode() == told + "\n"
    assert "error: %s\n" % told in d.log()
