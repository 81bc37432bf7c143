"""Keyword scoring of pages in every charset a browser reads: every label
browsers take crossed with a blocked word in its script, and the other
readings of a page a browser makes (UTF-16 labels, UTF-32, ISO-2022-JP
escapes, NULs, a <meta> charset far into the head, character references),
through curl and Chromium; bytes a charset lacks, read as browsers read them;
and the named-reference table against its generator."""
import os
import subprocess
import urllib.parse

from browser import chromium  # noqa: F401 (fixture)
from conftest import SOURCE, wait_for
from test_keyword_filter import fetch, lines_ending
from test_request_road import origin_factory  # noqa: F401 (fixture)
from test_url_command_pages import keywords


# ---------------------------------------------------------------------------
# Charsets: every label browsers take, each with a blocked word written in
# the script of its encoding (so that only a body read in that encoding
# shows it), refused; the same page with a harmless word passes with its
# bytes unchanged.

# encoding -> (Python codec, or None for bytes written by hand, the blocked
# word, the labels browsers take for it)
CHARSETS = {
    "UTF-8": ("utf-8", "казино", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 "
              "x-unicode20utf8"),
    "IBM866": ("cp866", "казино", "866 cp866 csibm866 ibm866"),
    "ISO-8859-2": ("iso8859_2", "kości", "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 "
                   "iso_8859-2 iso_8859-2:1987 l2 latin2"),
    "ISO-8859-3": ("iso8859_3", "ŝanco", "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 "
                   "iso_8859-3 iso_8859-3:1988 l3 latin3"),
    "ISO-8859-4": ("iso8859_4", "kazīno", "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 "
                   "iso_8859-4 iso_8859-4:1988 l4 latin4"),
    "ISO-8859-5": ("iso8859_5", "казино", "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 "
                   "iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"),
    "ISO-8859-6": ("iso8859_6", "كازينو", "arabic asmo-708 csiso88596e csiso88596i "
                   "csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i iso-ir-127 "
                   "iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"),
    "ISO-8859-7": ("iso8859_7", "καζίνο", "csisolatingreek ecma-118 elot_928 greek greek8 "
                   "iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 iso_8859-7:1987 "
                   "sun_eu_greek"),
    "ISO-8859-8": ("iso8859_8", "קזינו", "csiso88598e csisolatinhebrew hebrew iso-8859-8 "
                   "iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 iso_8859-8:1988 visual"),
    "ISO-8859-8-I": ("iso8859_8", "קזינו", "csiso88598i iso-8859-8-i logical"),
    "ISO-8859-10": ("iso8859_10", "spilavíti", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 "
                    "iso885910 l6 latin6"),
    "ISO-8859-13": ("iso8859_13", "lošimų", "iso-8859-13 iso8859-13 iso885913"),
    "ISO-8859-14": ("iso8859_14", "siŵr", "iso-8859-14 iso8859-14 iso885914"),
    "ISO-8859-15": ("iso8859_15", "cœur", "csisolatin9 iso-8859-15 iso8859-15 iso885915 "
                    "iso_8859-15 l9"),
    "ISO-8859-16": ("iso8859_16", "păcănele", "iso-8859-16"),
    "KOI8-R": ("koi8_r", "казино", "cskoi8r koi koi8 koi8-r koi8_r"),
    "KOI8-U": ("koi8_u", "казино", "koi8-ru koi8-u"),
    "macintosh": ("mac_roman", "café", "csmacintosh mac macintosh x-mac-roman"),
    "windows-874": ("cp874", "คาสิโน", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 "
                    "windows-874"),
    "windows-1250": ("cp1250", "kości", "cp1250 windows-1250 x-cp1250"),
    "windows-1251": ("cp1251", "казино", "cp1251 windows-1251 x-cp1251"),
    "windows-1252": ("cp1252", "café", "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 "
                     "iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 iso_8859-1:1987 l1 "
                     "latin1 us-ascii windows-1252 x-cp1252"),
    "windows-1253": ("cp1253", "καζίνο", "cp1253 windows-1253 x-cp1253"),
    "windows-1254": ("cp1254", "şans", "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 "
                     "iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 windows-1254 x-cp1254"),
    "windows-1255": ("cp1255", "קזינו", "cp1255 windows-1255 x-cp1255"),
    "windows-1256": ("cp1256", "كازينو", "cp1256 windows-1256 x-cp1256"),
    "windows-1257": ("cp1257", "lošimų", "cp1257 windows-1257 x-cp1257"),
    "windows-1258": ("cp1258", "đánh", "cp1258 windows-1258 x-cp1258"),
    "x-mac-cyrillic": ("mac_cyrillic", "казино", "x-mac-cyrillic x-mac-ukrainian"),
    "GBK": ("gbk", "赌场", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk "
            "iso-ir-58 x-gbk"),
    "gb18030": ("gb18030", "赌场", "gb18030"),
    "Big5": ("big5hkscs", "賭場", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"),
    "EUC-JP": ("euc_jp", "カジノ", "cseucpkdfmtjapanese euc-jp x-euc-jp"),
    "ISO-2022-JP": ("iso2022_jp", "カジノ", "csiso2022jp iso-2022-jp"),
    "Shift_JIS": ("cp932", "カジノ", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis "
                  "windows-31j x-sjis"),
    "EUC-KR": ("cp949", "카지노", "cseuckr csksc56011987 euc-kr iso-ir-149 korean "
               "ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"),
    "UTF-16BE": ("utf-16-be", "казино", "unicodefffe utf-16be"),
    "UTF-16LE": ("utf-16-le", "казино", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff "
                 "utf-16 utf-16le"),
    # A browser shows one U+FFFD for these; the bytes as received are still
    # searched.
    "replacement": ("latin-1", "casino", "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext "
                    "iso-2022-kr replacement"),
    "x-user-defined": ("latin-1", "casino", "x-user-defined"),
}

CHARSET_THRESHOLD = 10


def as_xml(text):
    """Text for the configuration, with every non-ASCII character a
    character reference (the file's own encoding then plays no part)."""
    return "".join(c if ord(c) < 128 else "&#%d;" % ord(c) for c in text)


CHARSET_RULES = [("word %d" % i, "", as_xml(word), CHARSET_THRESHOLD) for i, word in
                 enumerate(sorted({word for _, word, _ in CHARSETS.values()}))]


def page(codec, word):
    return ("<html><body><p>%s</p></body></html>" % word).encode(codec)


# name -> (Content-Type, body, refused): the blocked word in each label's
# encoding, and a clean page (the word reversed) per encoding.
CHARSET_PAGES = {}
for encoding, (codec, word, labels) in CHARSETS.items():
    for label in labels.split():
        CHARSET_PAGES["%s/%s" % (encoding, label)] = (
            "text/html; charset=%s" % label, page(codec, word), True)
    CHARSET_PAGES["%s/clean" % encoding] = (
        "text/html; charset=%s" % labels.split()[-1], page(codec, word[::-1]), False)

# What else a browser reads a page by: a word in ASCII behind a UTF-16
# label only browsers know, UTF-32 by its mark or its label (no browser
# encoding: read as UTF-16LE by the mark, else byte by byte, its NULs
# dropped), an ISO-2022-JP escape inside the word, a NUL inside it, a label
# in a <meta> or quoted, and a label in any case.
WORD_PAGE = "<html><body><p>casino</p></body></html>"
CHARSET_FORMS = {
    "unicode": ("text/html; charset=unicode", WORD_PAGE.encode("utf-16-le"), True),
    "ucs-2": ("text/html; charset=ucs-2", WORD_PAGE.encode("utf-16-le"), True),
    "utf-32le-mark": ("text/html", b"\xff\xfe\0\0" + WORD_PAGE.encode("utf-32-le"), True),
    "utf-32be-mark-label": ("text/html; charset=utf-32",
                            b"\0\0\xfe\xff" + WORD_PAGE.encode("utf-32-be"), True),
    "utf-32le-label": ("text/html; charset=utf-32le", WORD_PAGE.encode("utf-32-le"), True),
    "iso-2022-jp-escape": ("text/html; charset=iso-2022-jp", b"<p>cas\x1b(Bino</p>", True),
    "iso-2022-jp-roman": ("text/html; charset=ISO-2022-JP", b"<p>cas\x1b(Jino</p>", True),
    "nul-inside": ("text/html", b"<p>cas\0ino</p>", True),
    "nuls-inside": ("text/plain", b"c\0a\0s\0\0i\0n\0o", True),
    "meta": ("text/html", b'<html><head><meta charset="koi8-r"></head><p>'
             + "казино".encode("koi8_r") + b"</p>", True),
    "meta-http-equiv": (None, b'<meta http-equiv="Content-Type" content="text/html; '
                              b'charset=Shift_JIS"><p>' + "カジノ".encode("cp932"), True),
    "quoted": ('text/html; charset="KOI8-R"', page("koi8_r", "казино"), True),
    "header-over-meta": ("text/html; charset=koi8-r", b'<meta charset="utf-8"><p>'
                         + "казино".encode("koi8_r"), True),
    "clean-nul": ("text/html", b"<p>cas\0 ino</p>", False),
    "clean-utf-32": ("text/html", b"\xff\xfe\0\0" + "<p>onisac</p>".encode("utf-32-le"), False),
}
# Character references, which a browser resolves in a page it parses as
# markup, after decoding its charset and before dropping its NULs: decimal,
# hexadecimal, without ';', cut by the end of the body, named (Latin-1 ones
# also without ';', and the later names: Cyrillic letters, which no HTML 4
# name spells), beside a NUL, in UTF-16, windows-1252 and windows-1251, in
# XHTML. In plain text, or escaped as "&amp;#97;", the browser shows them as
# written; a clean page of the later names (the longest, those of two
# characters, which take more bytes resolved than written) passes as sent.
XHTML_PAGE = (b'<?xml version="1.0" encoding="utf-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml">'
              b"<head><title>x</title></head><body><p>c&#97;sino</p></body></html>")
CHARSET_FORMS.update({
    "ref-decimal": ("text/html", b"<p>c&#97;sino</p>", True),
    "ref-decimal-zeros": ("text/html", b"<p>c&#00097;sino</p>", True),
    "ref-hex": ("text/html", b"<p>&#x63;asino</p>", True),
    "ref-hex-capital": ("text/html", b"<p>casin&#X6F;</p>", True),
    "ref-no-semicolon": ("text/html", b"<p>c&#97sino</p>", True),
    "ref-cut": ("text/html", b"<p>casin&#111", True),
    "ref-nul": ("text/html", b"<p>&#x63\0asino</p>", True),
    "ref-named": ("text/html; charset=utf-8", b"<p>caf&eacute;</p>", True),
    "ref-named-legacy": ("text/html", b"<p>caf&eacute</p>", True),
    "ref-greek": ("text/html", b"<p>&kappa;&alpha;&zeta;&#943;&nu;&omicron;</p>", True),
    "ref-cyrillic": ("text/html", b"<p>&kcy;&acy;&zcy;&icy;&ncy;&ocy;</p>", True),
    "ref-cyrillic-utf-16": ("text/html; charset=utf-16le",
                            "<p>&kcy;&acy;&zcy;&icy;&ncy;&ocy;</p>".encode("utf-16-le"), True),
    "ref-cyrillic-windows-1251": ("text/html; charset=windows-1251",
                                  b"<p>" + "ка".encode("cp1251") + b"&zcy;&icy;&ncy;&ocy;</p>",
                                  True),
    "ref-cyrillic-xhtml": ("application/xhtml+xml", XHTML_PAGE.replace(
        b"c&#97;sino", b"&kcy;&acy;&zcy;&icy;&ncy;&ocy;"), True),
    "ref-utf-16": ("text/html; charset=utf-16le", "<p>c&#97;sino</p>".encode("utf-16-le"), True),
    "ref-windows-1252": ("text/html; charset=windows-1252", b"<p>\xe9t\xe9 c&#x61;sino</p>",
                         True),
    "ref-no-type": (None, b"<p>c&#97;sino</p>", True),
    "ref-xhtml": ("application/xhtml+xml", XHTML_PAGE, True),
    "clean-references": ("text/html", b"<p>AT&amp;T &copy; 2026 &lt;onis&#97;c&gt; c&amp;#97;sino "
                                      b"&onisac; c&#9;sino</p>", False),
    "clean-references-plain": ("text/plain", b"c&#97;sino &#x63;asino", False),
    "clean-later-references": ("text/html", b"<p>&notinva; &notit; &nGt;&nLt; &fjlig; "
                                            b"&CounterClockwiseContourIntegral; &onicazak; "
                                            b"&ocy;&ncy;&icy;&zcy;&acy;&kcy;</p>", False),
    "clean-cyrillic-plain": ("text/plain", b"&kcy;&acy;&zcy;&icy;&ncy;&ocy;", False),
})
# Where else Chromium finds the encoding. A <meta> charset counts anywhere
# in the head, however far it lies past the first 1024 bytes (a long style
# sheet or comment before it), but not past them once the head has ended.
# A page it reads as plain text (text/plain, or no type on a body that is
# no markup) and that names no encoding is ISO-2022-JP as soon as it holds
# one of its escapes, unless a byte of it is 0x80 or above; an HTML page
# never is read so without a label.
JAPANESE = "日本語".encode("iso-2022-jp")
SPLIT_WORD = b"cas\x1b(Bino"


def late_meta(before, after=b""):
    return (b"<html><head><title>t</title>" + before + b'<meta charset="iso-2022-jp">' + after
            + b"</head><body><p>" + JAPANESE + b" " + SPLIT_WORD + b"</p></body></html>")


CHARSET_FORMS.update({
    "meta-after-long-style": ("text/html", late_meta(b"<style>" + b"p{}" * 2000 + b"</style>"),
                              True),
    "meta-after-long-comment": (None, late_meta(b"<!--" + b"-" * 5000 + b"-->"), True),
    "meta-after-many-links": ("text/html", late_meta(b'<link rel="a" href="b">' * 300), True),
    "clean-meta-past-the-head": ("text/html", b"<html><head></head><body><div>" + b"x" * 2000
                                 + b'<meta charset="iso-2022-jp"><p>' + SPLIT_WORD
                                 + b"</p></div></body></html>", False),
    "unlabelled-plain-iso-2022-jp": ("text/plain", b"a" * 3000 + JAPANESE + SPLIT_WORD, True),
    "unlabelled-escape-only": ("text/plain", b"hello " + SPLIT_WORD, True),
    "untyped-text-iso-2022-jp": (None, JAPANESE + b" " + SPLIT_WORD, True),
    "clean-unlabelled-html-iso-2022-jp": ("text/html", b"<html><body>" + JAPANESE + b" "
                                          + SPLIT_WORD + b"</body></html>", False),
    "clean-eight-bit-text-with-escape": ("text/plain", b"caf\xe9 " + SPLIT_WORD, False),
})
CHARSET_BODIES = dict(CHARSET_PAGES, **CHARSET_FORMS)
CHARSET_RULES.append(("ascii word", "", "casino", CHARSET_THRESHOLD))


def charset_origin(request, client):
    name = urllib.parse.unquote(request.split(b" ", 2)[1][1:].decode())  # the path less "/"
    if name not in CHARSET_BODIES:  # a browser's favicon.ico
        client.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return
    content_type, body, _ = CHARSET_BODIES[name]
    head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(body)
    if content_type is not None:
        head += "Content-Type: %s\r\n" % content_type
    client.sendall((head + "\r\n").encode() + body)


def charset_url(origin, name):
    return "http://127.0.0.1:%d/%s" % (origin.port, urllib.parse.quote(name, safe=""))


def test_every_charset_label_and_form_shows_its_blocked_word(proxy_factory,
                                                             origin_factory):  # noqa: F811
    origin = origin_factory(charset_origin)
    proxy = proxy_factory(extra_sections=keywords(CHARSET_THRESHOLD, *CHARSET_RULES))
    wrong = []
    for name, (content_type, body, refused) in CHARSET_BODIES.items():
        status, headers, received = fetch(proxy, charset_url(origin, name))
        if refused and not (status == 403 and b"<title>Page Blocked</title>" in received):
            wrong.append((name, "served", status, received[:80]))
        if not refused and (status, received) != (200, body):
            wrong.append((name, "not served as sent", status, received[:80]))
    assert wrong == [], wrong
    # Every byte was read: no body passed unexamined.
    assert "passed unexamined" not in proxy.log()


def test_bytes_a_charset_lacks_are_read_as_browsers_read_them_and_logged(
        proxy_factory, origin_factory):  # noqa: F811
    """A body with bytes its charset does not define is scored on what a
    browser reads (U+FFFD for them), and the line says so once."""
    pages = {"cut": ("text/html; charset=shift_jis", "カジノ".encode("cp932") + b"\x83"),
             "lone": ("text/html; charset=euc-kr", b"\xff" + "카지노".encode("cp949"))}

    def script(request, client):
        content_type, body = pages[request.split(b" ", 2)[1].rsplit(b"/", 1)[1].decode()]
        client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                       % (content_type.encode(), len(body)) + body)

    origin = origin_factory(script)
    proxy = proxy_factory(extra_sections=keywords(CHARSET_THRESHOLD, *CHARSET_RULES))
    for name, encoding in (("cut", "Shift_JIS"), ("lone", "EUC-KR")):
        url = "http://127.0.0.1:%d/%s" % (origin.port, name)
        status, _, received = fetch(proxy, url)
        assert status == 403 and b"<title>Page Blocked</title>" in received, (name, received)
        line = ("keyword filter: body passed unexamined (invalid bytes in charset %s): %s"
                % (encoding, url))
        assert wait_for(lambda: lines_ending(proxy, line) == 1, 5), proxy.log()


def test_reference_table_is_what_its_generator_writes(tmp_path):
    """The named references the filter resolves are the table browsers use,
    as Python's standard library carries it: the generated file in the
    source is what the generator writes from it now, not edited by hand."""
    written = tmp_path / "char_reference_table.h"
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "scripts", "char_reference_table.py"),
                    str(written)], check=True, timeout=60)
    with open(os.path.join(SOURCE, "src", "text", "char_reference_table.h"), "rb") as kept:
        assert kept.read() == written.read_bytes()


# What Chromium itself shows: each form's word on the page when nothing
# filters, and the refusal page in its place when the keyword filter is on.
BROWSER_FORMS = {name: "casino" for name in [
    "unicode", "utf-32le-mark", "utf-32be-mark-label", "utf-32le-label", "iso-2022-jp-escape",
    "nul-inside", "ref-decimal", "ref-hex", "ref-no-semicolon", "ref-cut", "ref-nul",
    "meta-after-long-style", "meta-after-long-comment", "meta-after-many-links",
    "unlabelled-plain-iso-2022-jp", "unlabelled-escape-only", "untyped-text-iso-2022-jp"]}
BROWSER_FORMS.update({"KOI8-R/koi": "казино", "ref-named-legacy": "café", "ref-greek": "καζίνο",
                      "ref-cyrillic": "казино", "ref-cyrillic-windows-1251": "казино"})


def test_chromium_shows_the_word_of_each_form_and_gets_the_refusal(
        proxy_factory, origin_factory, chromium):  # noqa: F811
    from selenium.webdriver.common.by import By

    origin = origin_factory(charset_origin)
    open_proxy = proxy_factory()
    filtering = proxy_factory(extra_sections=keywords(CHARSET_THRESHOLD, *CHARSET_RULES))
    shown = chromium(open_proxy.port, loopback=True)
    refused = chromium(filtering.port, loopback=True)
    for name, word in BROWSER_FORMS.items():
        url = charset_url(origin, name)
        shown.get(url)
        text = shown.find_element(By.TAG_NAME, "body").text
        assert word in text, (name, text)
        refused.get(url)
        assert refused.title == "Page Blocked", (name, refused.page_source[:300])
