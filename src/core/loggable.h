// What the logs and the operator's terminal show of a value taken from a
// request, a server or a file: the value itself, but for what could end a
// line or drive a terminal, which is written as \xHH, byte by byte. Every
// writer of the error log, the access logs and the start-up messages on
// standard error escapes through these functions, so one table decides.
//
// Escaped units:
//   - the backslash (0x5C) itself, which begins every escape: a log thus
//     holds a backslash only as the start of \xHH, and whoever reads \xHH
//     back as its byte gets the value's exact bytes, never a forged quote or
//     line end spelt out in the value as the four characters "\x0A";
//   - the C0 controls (0x00-0x1F) and DEL (0x7F);
//   - the UTF-8 forms of the C1 controls U+0080-U+009F (U+0085, the next
//     line, and U+009B, the terminal's control sequence introducer, among
//     them), of U+2028 (line separator) and U+2029 (paragraph separator):
//     readers that split on Unicode line ends (Python's splitlines, editors,
//     log viewers) or a terminal would break or obey them. Every byte of
//     the sequence is written, so "\xE2\x80\xA8" stands for U+2028;
//   - a byte 0x80-0x9F that is no part of a valid UTF-8 sequence (RFC 3629:
//     shortest form, no surrogate, at most U+10FFFF): a Latin-1 reader or
//     an 8-bit terminal takes it for a C1 control;
//   - where the caller says so, a few more ASCII characters that would end
//     a field early (a blank, a quote: the access records' separators).
// Everything else is left as it is: ordinary UTF-8 text (accented names,
// scripts, symbols) stays readable, and so do bytes 0xA0-0xFF outside a
// valid sequence (Latin-1 letters), which break no line. Reading each \xHH
// as the byte HH undoes the escaping whole.
#pragma once

#include <stddef.h>

#include <string>

// The unit that starts at text[0] (length > 0): one byte, or a whole valid
// UTF-8 sequence of two to four. Returns its length; *escaped tells whether
// it is written as \xHH per byte. `enders` (NULL for none) lists further
// ASCII characters to escape.
size_t loggable_unit(const char* text, size_t length, const char* enders, bool* escaped);

// How many bytes at the start of text[0, length) are written as they are:
// the offset of the first unit to escape, length when there is none.
size_t loggable_clean_length(const char* text, size_t length, const char* enders = nullptr);

// Appends text[0, length) to `out`, each byte of each escaped unit as \xHH.
void loggable_append(std::string& out, const char* text, size_t length,
                     const char* enders = nullptr);

// Writes text[0, length) escaped into out[0, room): only whole units and
// whole escapes, as many as fit. Returns the bytes written; *consumed gets
// the bytes of text they stand for.
size_t loggable_copy(char* out, size_t room, const char* text, size_t length, size_t* consumed);

// The escaped copy of a text (of nothing for NULL).
std::string loggable(const char* text);
std::string loggable(const std::string& text);

// The password of an absolute URL's user part, the one secret a URL
// carries ("ftp://user:password@host/"): no log shows it. Where it lies in
// the URL text[0, length) - the scheme, "://", and the user part before
// the last '@' of the authority, which ends at the first '/', '?' or '#' -
// as `at` and `size` (0 for an empty one); false when the URL has none (no
// user part, or a user without ':'). A text that is no absolute URL has
// none.
bool url_password_span(const char* text, size_t length, size_t* at, size_t* size);

// The URL as logs show it: its password (url_password_span) as "***".
std::string url_password_hidden(const std::string& url);

// The password a request line's target may carry where no URL reader
// finds it whole, for a log that shows a request line or a refused one's
// target: `text`[0, length) is the line from its target on (the words
// after it included, without the line end). A blank or a tab in the
// password splits the target into more words, and a '/', '?' or '#' in it
// ends the authority early, so that the '@' after the password stands in
// a later word or in the path; a line cut short may hold no '@' at all.
// First url_password_span of the whole text (a blank does not end an
// authority there); else, when the target's authority has a ':' (before
// any '@', '/', '?', '#') followed by something other than a port (digits,
// up to a '/', '?', '#', blank or the end), the span runs from after that
// ':' to the last '@' after it on the line, or to where that something
// ends when no '@' follows. A request line that parses (whose port is a
// port) is thus never touched by the second rule. false when there is
// nothing of the kind.
bool request_target_password_span(const char* text, size_t length, size_t* at, size_t* size);
