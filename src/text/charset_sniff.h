// The encoding a browser reads a response body in, found as browsers find
// it:
// 1. A byte order mark at the start: EF BB BF is UTF-8, FE FF UTF-16BE,
//    FF FE UTF-16LE (so a UTF-32LE mark, FF FE 00 00, is read as UTF-16LE
//    too). It wins over every label, and is not part of the text.
// 2. The charset parameter of the Content-Type, when it is a label
//    (text/charset.h). The parameter is read as a MIME type parameter:
//    names ignore case, the first "charset" counts, a quoted value is
//    unquoted.
// 3. For an HTML or XML document (text/xml, application/xml, text/xsl, a
//    "+xml" type), the start Chromium reads an encoding from: "<?x" in
//    UTF-16 without a mark (3C 00 3F 00 78 00 is UTF-16LE, 00 3C 00 3F 00
//    78 UTF-16BE), which nothing later changes; else the encoding an XML
//    declaration at the very start names ("<?xml", then its first
//    "encoding", '=' and a quoted label, all before its '>'; a UTF-16
//    label there reads as UTF-8), which an HTML document's <meta> (below)
//    overrides.
//    For an HTML document (Content-Type text/html, or none at all), the
//    encoding a <meta charset="..."> or <meta http-equiv="Content-Type"
//    content="...; charset=..."> names, found by the prescan browsers run
//    (comments and other tags' attributes skipped; a label that names
//    nothing is passed over) as Chromium runs it: through the first 1024
//    bytes, and past them for as long as the document is in its head (only
//    head elements - script, noscript, style, link, meta, object, title,
//    base, and html and head opening - have come, text and comments
//    aside), however long that is; the content of script, style, title,
//    textarea, xmp, iframe, noembed, noframes and plaintext is text, in
//    which no tag opens. A UTF-16 encoding named there reads as UTF-8,
//    x-user-defined as windows-1252: a page that could read its own meta in
//    ASCII is not in UTF-16.
// 4. For a page a browser shows as text (any media type but text/html; no
//    type at all may be either) of seven-bit bytes only, an escape
//    sequence of ISO-2022-JP anywhere: that encoding, which Chromium's
//    detector takes it for (a byte of 0x80 or above makes it another).
//    For a text/plain page (a page of no type a browser sniffs as one), the
//    encoding its own <meta> names, found by the prescan of step 3: the
//    detector takes a page's bytes for the encoding they are in, which a
//    page that names its encoding is written in.
// 5. Otherwise none (NULL): a browser then reads the page in its default
//    encoding, which keeps ASCII bytes as they are.
// "utf-32" is no label browsers take, so a UTF-32 page is read by its mark
// or by the default. No state, no lock; nothing is allocated but for a
// quoted charset parameter and the attributes of tags. The walk is linear
// in the body.
#pragma once

#include <stddef.h>

#include <string_view>

#include "text/charset.h"

struct charset_sniffed_t {
    const charset_t* charset; // NULL: none found
    size_t mark_length;       // bytes of the byte order mark, 0 when none
};

charset_sniffed_t charset_sniff(const char* content_type, const char* data, size_t length);

// Whether the media type of a Content-Type (its essence, as
// text/mime_sniff.h reads it: up to the first ';', blank or '(', leading
// blanks left out; compared ignoring case) is `type`. No Content-Type
// (NULL) has the media type "".
bool media_type_is(const char* content_type, std::string_view type);

// Whether a body of this Content-Type is read as HTML: text/html, or no
// media type named (a browser may take such a body for HTML).
bool html_document(const char* content_type);

// The value of the Content-Type's charset parameter ("" when none), with
// quotes and escapes removed into `scratch` where it has them.
std::string_view content_type_charset(const char* content_type, std::string& scratch);

// The encoding the <meta> prescan of step 3 finds, NULL when none.
const charset_t* meta_charset_prescan(const char* data, size_t length);
