// Freshness and cacheability helpers shared by the cache's files: the
// reader of comma-separated field values (Cache-Control, Pragma, Vary,
// If-None-Match), the reading of a stored response's freshness headers and
// of the request directives that decide storing and serving. The operations
// themselves (cacheable, CacheSection::check_header, CacheSection::check)
// are declared in cache.h.
//
// A list value is split at the commas that stand outside quoted strings,
// with the blanks around each element removed ("public, max-age=60" holds
// "max-age=60"; private="Set-Cookie, X" is one element); empty elements
// vanish. Every line of a field counts, in order, as if they were one list.
// Directive names compare ignoring case; a value may be a token or a quoted
// string (max-age="60" is max-age=60).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

struct CACHEMAP;
struct HEADER;

// One element of a list value: its whole text (not terminated), the length
// of its name (the text before a '=' outside quotes; the whole text when it
// has none) and its value (after the '=', without the quotes of a quoted
// string; escapes are left as they are).
struct ListElement {
    const char* text;
    size_t length;
    size_t name_length;
    const char* value;
    size_t value_length;
    bool has_value;
};

// Calls visit(element, argument) for every element of the list value.
void list_each(const char* value, void (*visit)(const ListElement&, void*), void* argument);

// The same for every element of every line named `name` (ignoring case) of
// the header, in order.
void field_each(const HEADER* header, const char* name,
                void (*visit)(const ListElement&, void*), void* argument);

// The value of the header's first line named `name` (ignoring case), for a
// field read as one value; NULL when it has none.
const std::string* field_first_value(const HEADER* header, const char* name);

// The same for the header's Cache-Control lines (the cache_control field
// when the header has no line of that name).
void cache_control_each(const HEADER* header, void (*visit)(const ListElement&, void*),
                        void* argument);

// True when the element's name is `name` (ignoring case), whatever its value.
bool directive_is(const ListElement& element, const char* name);

// The seconds a directive named `name` gives: DIRECTIVE_OTHER when the
// element is another directive, DIRECTIVE_UNREADABLE when it has no value
// or a value that is not all digits. Numbers beyond the range of the
// result are taken as its largest value.
constexpr int64_t DIRECTIVE_OTHER = -1;
constexpr int64_t DIRECTIVE_UNREADABLE = -2;
int64_t directive_seconds(const ListElement& element, const char* name);

// The age a response arrived with, in seconds (RFC 9111 5.1): the first
// member of its Age value, every line of it read as one list ("Age: 0,
// 7200" and the lines "Age: 0" and "Age: 7200" both say 0); 0 without one,
// or when that member is no delta-seconds (the field is then ignored).
int64_t header_age(const HEADER* response);

// The age in milliseconds the response had when it arrived at
// `response_ms` (UTC milliseconds), by RFC 9111 4.2.3
// (corrected_initial_age): the larger of its apparent age (the time from
// its Date, the first Date line, to response_ms; none without a valid Date
// or when the Date is later) and its Age plus the response delay
// (response_ms less `request_ms`; none when request_ms is 0 or later).
// Held at the largest value.
int64_t corrected_initial_age(const HEADER* response, int64_t request_ms, int64_t response_ms);

// Reads the stored response's Date, Expires, Last-Modified and
// Cache-Control into the object's hdr_ fields (CACHEMAP::hdr_expires and
// the others) and cc, and, while CACHEMAP::initial_age_ms is not known yet
// (-1), gives it from the response's Date and Age as they stand, counted
// from CACHEMAP::response_ms (mtime when that is 0) without a delay.
// Dates are read by core/http_date.h: an Expires that is not a date is one
// in the past; a Date or Last-Modified that is not one is none.
void freshness_read(const HEADER* response, CACHEMAP* object);

// A request whose Cache-Control says no-store: nothing of its answer is
// stored (a stored copy may still answer it).
bool request_forbids_storing(const HEADER* request);

// A request whose Cache-Control says only-if-cached: it is answered from a
// copy that needs no revalidation, or not at all.
bool request_only_if_cached(const HEADER* request);

// True when a 304 that confirms the stored copy says less than the stored
// header (read into the object's hdr_ fields) about sharing and keeping it,
// which decides what becomes of a copy that cannot take the 304's header
// (CacheSection::revalidated):
// a Cache-Control "private" or "no-store", a Vary naming more than
// Accept-Encoding, a Cache-Control demand the stored one lacks
// (must-revalidate, proxy-revalidate, s-maxage, no-cache), a shorter
// lifetime (s-maxage, else max-age) or none where the stored header gave
// one, or, where no lifetime counts, an earlier Expires or one the stored
// header lacked. Fields the 304 leaves out keep the stored values; a 304
// that only says more (a longer lifetime, a later Expires) narrows nothing.
bool answer_narrows_copy(const HEADER* answer, const CACHEMAP* stored);
