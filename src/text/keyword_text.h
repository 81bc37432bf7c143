// The texts a body is searched as by keyword rules: the text a browser
// shows, the bytes as received where those may hold more, and for a page
// with character references the text with them resolved.
//
// Contract:
// - The encoding is the one a browser reads the body in (byte order mark,
//   Content-Type charset, an HTML page's <meta>, ISO-2022-JP escapes in a
//   page shown as text; text/charset_sniff.h).
// - text[0] is the body decoded into UTF-8 (its mark left out) with every
//   NUL byte dropped: a browser drops U+0000 from a page's text, so
//   "cas\0ino" shows "casino", and so does a UTF-32 page, read as UTF-16LE
//   by its mark or byte by byte without one. With no encoding named, the
//   body is taken as it is (a browser's default reading keeps ASCII bytes
//   as they are).
// - Then, only when it differs from text[0] and the encoding is not
//   UTF-16: the body as received (less its mark), so that a pattern written
//   for a page's own bytes (a legacy charset, a NUL) finds them as it
//   always has.
// - Then, for a page a browser reads as HTML (text/html, or no media type:
//   text/charset_sniff.h) whose decoded text holds a reference that
//   resolves: that text with its HTML character references resolved
//   (text/char_reference.h) before its NUL bytes are dropped, as a browser
//   reads them, so "c&#97;sino", "caf&eacute;" and "&#x63;" NUL "asino"
//   show their words. Tags and attribute values are resolved alike. It is
//   at most a fifth longer than text[0] (text/char_reference.h: two names
//   give more bytes than they take).
//   For an XML document (text/xml, application/xml, any "+xml" type:
//   text/xml_entities.h), that text as an XML parser reads it instead:
//   numeric references, the five predefined entities and the entities of
//   its internal subset resolved (XHTML's also by the names HTML gives
//   characters), within the expansion bound of text/xml_entities.h. A
//   document past that bound has no such text, and `refusal` says why
//   (KEYWORD_XML_EXPANSION_REFUSED): a browser shows a parser error for it.
//   A page without a '&', or another type (text/plain shows "&#97;" as
//   written), is not read so.
// - problem is NULL, or the reason a check writes in its "passed
//   unexamined" line: "no decoder for charset <name>" when this host's
//   iconv lacks the encoding (text[0] is then the bytes read as ASCII, NULs
//   dropped), or "invalid bytes in charset <name>" when some bytes could
//   only be read as U+FFFD (as a browser reads them).
// - Cheap where nothing needs decoding: a body in UTF-8, or in no named
//   encoding, or in one that reads ASCII bytes as themselves and has none
//   above 0x7F, without NUL bytes, is text[0] itself, not copied; one with
//   NUL bytes costs a copy of its other bytes only (a body of zeros, the
//   output of a compression bomb, none); a body without a '&' is looked
//   through once for one, and no more.
#pragma once

#include <stddef.h>

#include <string>

struct keyword_text_t {
    const char* data;
    size_t length;
};

enum { KEYWORD_TEXTS_MAX = 3 };

struct keyword_texts_t {
    keyword_text_t text[KEYWORD_TEXTS_MAX];
    size_t count;
    const char* problem;
    const char* refusal; // NULL, or why no browser shows the body
};

extern const char* const KEYWORD_XML_EXPANSION_REFUSED;

// Scratch texts longer than this are given back after use: a worker keeps
// no large body's texts for ever.
constexpr size_t KEYWORD_SCRATCH_KEPT = 256u << 10;

// Where the texts that are not the body itself are made; kept by the
// caller (one per thread) so that reading a body allocates nothing once
// they have grown.
struct keyword_scratch_t {
    std::string decoded;  // text[0], when it is not the body
    std::string resolved; // the text with its references resolved
    std::string problem;
};

// Gives back the scratch texts that have grown past KEYWORD_SCRATCH_KEPT.
void keyword_scratch_release_large(keyword_scratch_t& scratch);

// The texts of body [data, data+length) with the response's Content-Type
// (NULL: none). The texts point into the body or into `scratch`.
keyword_texts_t keyword_texts(const char* content_type, const char* data, size_t length,
                              keyword_scratch_t& scratch);
