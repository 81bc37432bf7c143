// The type a browser takes a response body for when the response does not
// say: the rules of the MIME Sniffing Standard for an unknown type ("rules
// for identifying an unknown MIME type", with its pattern tables for HTML,
// XML, PDF, PostScript, byte order marks, images, audio and video, and
// archives, then text or binary).
//
// Contract:
// - mime_type_unknown(content_type): true when the Content-Type value (as
//   http/content_type.h left it: the deciding element, or the last line
//   when none decided) names no type a browser takes: NULL, a value whose
//   essence (the text before the first ';', blank or '(') holds no '/' after
//   its first character ("html", "nonsense", ""), or whose essence is
//   "unknown/unknown", "application/unknown" or "*/*", in any case. A
//   browser sniffs these bodies as if no type were given.
// - mime_sniff_unknown(header, length, scriptable): the type of a body whose
//   first bytes (at most MIME_SNIFF_HEADER_MAX, the resource header) are
//   given, a static text. `scriptable` false (X-Content-Type-Options:
//   nosniff) leaves out the patterns that make a scriptable type (HTML,
//   XML, PDF). Patterns are matched as the standard matches them: leading
//   whitespace bytes skipped where its table says so, letters of the HTML
//   patterns in any case, a tag-terminating byte (space or '>') after them;
//   a pattern longer than the header never matches. A body Chromium
//   renders as HTML is text/html as well: within its first 512 bytes,
//   after spaces, tabs, line ends, form feeds and vertical tabs, one of the
//   standard's HTML tags (or "<!--") in any case, followed by anything
//   ("<pre>", "<p/>", "<!--x-->", "<html"), as Chromium matches them
//   without a tag-terminating byte. What matches nothing is
//   "text/plain" when the header holds no binary data byte (0x00-0x08, 0x0B,
//   0x0E-0x1A, 0x1C-0x1F), else "application/octet-stream".
// - mime_sniffed_content_type(content_type, sniffed): the Content-Type the
//   checks judge such a body by: the sniffed type, followed by the
//   parameters the received value carries when its essence held a '/'
//   ("unknown/unknown; charset=utf-8" sniffed as HTML is "text/html;
//   charset=utf-8"); a value that named no type at all ("nonsense;
//   charset=x") gives none, as Chromium keeps no charset from it.
// - No state, no lock; mime_sniff_unknown reads at most
//   MIME_SNIFF_HEADER_MAX bytes and allocates nothing.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

// Bytes of a body a browser sniffs: its resource header.
constexpr size_t MIME_SNIFF_HEADER_MAX = 1445;

bool mime_type_unknown(const char* content_type);

// The essence of a Content-Type value: its text before the first ';', blank
// or '(', leading blanks left out ("" for NULL).
std::string_view mime_type_essence(const char* content_type);

const char* mime_sniff_unknown(const unsigned char* header, size_t length, bool scriptable);

std::string mime_sniffed_content_type(const char* content_type, const char* sniffed);
