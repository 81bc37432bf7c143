// A client's Range and If-Range read by this proxy, for the times it answers
// a range itself from a whole body it holds: a body the checks examine must
// be examined whole before any of it goes out, so the origin is asked for all
// of it and the piece the client wanted is cut here (RFC 9110, 13.1.5 and 14).
//
// Contract:
// - Only the "bytes" unit is read (its name without case), written as
//   "bytes=" with a list of range-specs ("a-b", "a-", "-n") separated by
//   commas with optional blanks; empty list elements are allowed, as in
//   every list field. Any other value - another unit, a blank before "=", a
//   sign or text in a spec, a last-pos before its first-pos, no spec at all -
//   is a value not read: the answer is then the whole body, as a server that
//   ignores Range gives it.
// - Numbers too large for 64 bits saturate: such a last-pos reaches the end
//   of any body, such a first-pos lies past it.
// - Pure functions of their input; no allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The ranges a Range value asks for: how many, and the first of them.
struct byte_range_t {
    unsigned count = 0;    // range-specs in the set; 0: the value is not read
    bool suffix = false;   // the first spec is "-n": the last n bytes
    uint64_t first = 0;    // its first-pos, or n for a suffix
    uint64_t last = UINT64_MAX; // its last-pos; UINT64_MAX when absent
};

byte_range_t byte_range_parse(const char* value, size_t length);

enum {
    RANGE_WHOLE = 0,         // 200 with the whole body
    RANGE_PART = 1,          // 206 with `length` bytes from `first`
    RANGE_UNSATISFIABLE = 2, // 416 with "Content-Range: bytes */<size>"
};

struct range_answer_t {
    int kind = RANGE_WHOLE;
    uint64_t first = 0;
    uint64_t length = 0;
};

// The answer to `range` over a body of `size` bytes: one satisfiable range
// is the part of the body it names (a last-pos past the end is cut to the
// end, a suffix longer than the body takes all of it); one range that lies
// wholly past the end (or the suffix "-0") cannot be satisfied. A value not
// read, a set of several ranges (a multipart answer is not made: the whole
// body is as right) and an empty body get the whole body.
range_answer_t byte_range_answer(const byte_range_t& range, uint64_t size);

// The complete length a Content-Range value states ("bytes 0-99/7524":
// 7524; the unit's name without case), or -1 when it states none
// ("bytes 0-99/*") or is not read.
int64_t content_range_complete_length(const char* value);

// Whether an If-Range value lets the range be served from a body whose
// response carries these ETag, Last-Modified and Date values (each NULL
// when absent): a strong entity-tag equal to a strong ETag, or an HTTP date
// equal to a Last-Modified that is strong, at least one second older than
// Date. A weak or malformed validator, a date without such a Last-Modified,
// never matches. NULL (no If-Range) matches.
bool if_range_matches(const char* if_range, const char* etag, const char* last_modified,
                      const char* date);
