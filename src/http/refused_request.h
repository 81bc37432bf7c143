// The access record of a request refused before it was read as one: a
// header the reader or the parser refused (400, 414, 431, 501, 505). The
// record names what the request line asked, as far as it came, so that the
// reports and bandwidth tools that read the access logs see such a refusal
// as they see every other.
#pragma once

#include <stddef.h>

#include <string>

class LogEntry;

// What follows a word of the request line that the record holds cut.
constexpr const char REFUSED_WORD_CUT_MARK[] = "...";

// Sets the record's method and URL from the request line at the start of
// `text` (`length` bytes; the line ends at its LF, or where the bytes end
// for a line refused before its end came): the first word is the method,
// the second the URL as the client wrote it (words as the request parser
// splits them), "-" for a word that is missing. A word longer than the
// longest a served request's may be (HEADER_METHOD_MAX, HEADER_TARGET_MAX
// characters) is cut there and REFUSED_WORD_CUT_MARK written after it: a
// reader of the log sees that it was cut, and a refused request takes no
// more of a record than a served one. Every byte kept stays as it came (the
// log escapes what it must, and hides a URL's password), but for a URL cut
// inside its user part, and a password the line holds where no URL reader
// takes it whole (a blank, a '/' or a '#' in it, core/loggable.h
// request_target_password_span): what of it the URL holds is "***".
void refused_request_record(LogEntry& record, const char* text, size_t length);

// The version word of that request line (its third word), for the page
// that tells the client which version was not supported: cut at the
// longest a request's may be (HEADER_VERSION_MAX characters, then
// REFUSED_WORD_CUT_MARK), "" when the line has none.
std::string refused_request_version(const char* text, size_t length);
