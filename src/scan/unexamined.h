// The one line written when a check lets a body through without having
// examined all of it: a body too large to buffer, one that cannot be
// decoded, a scanner that is down, a stream limit, a pattern search that
// gave up on it. Every check that gives up
// calls this, so that an administrator can find each body that passed a
// check unexamined, and why, by the check's name and the URL.
//
// The line reads "<check>: body passed unexamined (<reason>): <url>" in the
// LOG_WARNING category; the client address is the line's client id. A check
// writes it once per body: a body examined twice (the text a broken coding
// yields, then the bytes as received) by a check that fails both times, or
// fails for two reasons, gets the first line only.
#pragma once

struct CONNECTION_T;

// Reasons, as they appear in the line.
extern const char* const UNEXAMINED_TOO_LARGE;    // "too large"
extern const char* const UNEXAMINED_NOT_DECODED;  // "not decodable"
extern const char* const UNEXAMINED_SCANNER_DOWN; // "scanner down"
extern const char* const UNEXAMINED_STREAM_LIMIT; // "stream limit"
extern const char* const UNEXAMINED_PATTERN_GAVE_UP; // "pattern gave up"

// `check` names the check as the configuration does ("ClamAV", "ICAP",
// "keyword filter", "upload limit"...); `url` may be NULL (then the
// connection's request URL is used, or "-" when there is none). Nothing is
// written when this check has had its line for the body in hand.
void log_unexamined(CONNECTION_T* connection, const char* check, const char* reason,
                    const char* url = nullptr);

// The same line for a text that is not a body (a header a rewrite rule
// works on): "<check>: <what> passed unexamined (<reason>): <url>", `url` as
// above. Written at every call: each header is its own text, and its line
// takes nothing from the line of the body that follows.
void log_unexamined_text(CONNECTION_T* connection, const char* check, const char* what,
                         const char* reason, const char* url = nullptr);

// For a check about to examine a response body that is not the decoded
// body (CONNECTION_T::body_unexamined set: a coding this proxy cannot undo,
// or a decoded body over the buffer limit): logs the line for this check,
// with that reason. A check calls it once, when a rule of it applies.
void log_if_body_unexamined(CONNECTION_T* connection, const char* check);

// The response body comes next: the lines of the request body's checks are
// done, and each check may write its line for this body. (A new request
// starts with none written.)
void unexamined_response_begins(CONNECTION_T* connection);
