// The texts a body is searched as by keyword rules: the text a browser
// shows, and the bytes as received where those may hold more.
//
// Contract:
// - The encoding is the one a browser reads the body in (byte order mark,
//   Content-Type charset, an HTML page's <meta>; filter/charset_sniff.h).
// - text[0] is the body decoded into UTF-8 (its mark left out) with every
//   NUL byte dropped: a browser drops U+0000 from a page's text, so
//   "cas\0ino" shows "casino", and so does a UTF-32 page, read as UTF-16LE
//   by its mark or byte by byte without one. With no encoding named, the
//   body is taken as it is (a browser's default reading keeps ASCII bytes
//   as they are).
// - text[1], only when it differs from text[0] and the encoding is not
//   UTF-16: the body as received (less its mark), so that a pattern written for a page's
//   own bytes (a legacy charset, a NUL) finds them as it always has.
// - problem is NULL, or the reason a check writes in its "passed
//   unexamined" line: "no decoder for charset <name>" when this host's
//   iconv lacks the encoding (text[0] is then the bytes read as ASCII, NULs
//   dropped), or "invalid bytes in charset <name>" when some bytes could
//   only be read as U+FFFD (as a browser reads them).
// - Cheap where nothing needs decoding: a body in UTF-8, or in no named
//   encoding, or in one that reads ASCII bytes as themselves and has none
//   above 0x7F, without NUL bytes, is text[0] itself, not copied.
#pragma once

#include <stddef.h>

#include <string>

struct keyword_text_t {
    const char* data;
    size_t length;
};

struct keyword_texts_t {
    keyword_text_t text[2];
    size_t count;
    const char* problem;
};

// The texts of body [data, data+length) with the response's Content-Type
// (NULL: none). The texts point into the body or into `scratch` (and the
// problem into `problem_scratch`).
keyword_texts_t keyword_texts(const char* content_type, const char* data, size_t length,
                              std::string& scratch, std::string& problem_scratch);
