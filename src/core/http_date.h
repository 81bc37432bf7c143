// The one reader (and writer) of HTTP dates: Date, Expires, Last-Modified,
// If-Modified-Since, If-Unmodified-Since and If-Range all go through it,
// so that the cache, the validators and the range answers read a date the
// same way.
//
// Read as RFC 9110 5.6.7 gives the three forms, to the letter, after the
// blanks around the value (optional white space of the field) are set
// aside:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994" (the day also as "06")
// Day and month names are case-sensitive, every number has exactly its
// digits (two, or four for the year), one blank separates the parts, and
// the day must exist in its month, the hour be 00-23, the minute 00-59 and
// the second 00-60 (a leap second counts as the next minute's first).
// Anything else - one-digit fields, extra or missing blanks, other names,
// other zones, text after the date - is not a date. The weekday is not
// checked against the date: the grammar does not tie them, and nothing is
// decided by it. A two-digit RFC 850 year is the year with those digits
// nearest to the current one, within 50 years ahead and 49 behind, so one
// that would lie more than 50 years ahead is in the past century.
//
// No state, no lock: safe from any thread.
#pragma once

#include <stddef.h>
#include <time.h>

// The date as UTC seconds; a valid date before 1970 gives 0. -1 for NULL
// or for a text that is not a date in one of the three forms. `now` (UTC
// seconds) places a two-digit year; without it, the current time does.
time_t http_date_parse(const char* text);
time_t http_date_parse(const char* text, time_t now);

// Room for an IMF-fixdate and its terminator.
constexpr size_t HTTP_DATE_SIZE = 30;

// Writes `when` as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), in
// English whatever the locale, into `out` (HTTP_DATE_SIZE bytes). A time
// before 1970 is written as 1970's first second, one beyond year 9999 as
// its last.
void http_date_format(time_t when, char (&out)[HTTP_DATE_SIZE]);
