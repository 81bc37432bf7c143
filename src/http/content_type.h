// The media type a browser takes from a response's Content-Type lines, the
// way Chromium reads them (Fetch, "extract a MIME type"): the lines are one
// list, and a comma outside a quoted string separates two elements
// ("text/plain, text/html" is text/html to a browser). An element names a
// type when its text up to the first blank, ';' or '(' - its essence - holds
// a '/' after at least one character and is not "*/*"; each such element
// takes the place of the one before, and any other ("html", "nonsense",
// "/html") is passed over. A later element of the same essence (case aside)
// that names no charset keeps the charset that one had; the first
// "charset" parameter of an element is its charset.
//
// Contract: content_type_browser_reading(values, out) with the Content-Type
// values in order, joined with ", ", returns false when no element parses
// (a browser then sniffs the body; the caller keeps what it had), else true
// with `out` = the deciding element as written, without the blanks around
// it, followed by "; charset=" and the carried value (as written, quotes
// and all) when it kept an earlier element's charset. No state, no lock.
#pragma once

#include <string>
#include <string_view>

bool content_type_browser_reading(std::string_view values, std::string& out);
