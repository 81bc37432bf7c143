// Conditional requests around a stored copy. The cache is shared, so a
// client's own conditions never travel with the cache's revalidation of its
// copy: the origin is asked with the copy's validators only (its ETag as
// If-None-Match, its Last-Modified as If-Modified-Since, else the time it
// was stored), and only a 304 that agrees with those validators confirms
// the copy. A client's If-None-Match or If-Modified-Since is answered from
// the copy it would be served (RFC 9110 13.2.2: If-None-Match first, and
// then If-Modified-Since is not looked at). If-Match and If-Unmodified-Since
// are the origin's to judge: a request carrying them is not answered from
// the cache.
//
// Entity tags compare weakly (W/ aside), as If-None-Match does, except
// where a 304 names the copy it confirms (RFC 9111 4.3.4): a strong tag
// there selects only a copy stored under that same strong tag. Pure
// functions on the records given; no lock, no state.
#pragma once

#include <time.h>

#include <string>

struct HEADER;

// What a stored copy is known by.
struct CopyValidators {
    std::string etag;          // the ETag of the stored response; empty when none
    std::string last_modified; // its Last-Modified as written; empty when none
    time_t last_modified_time = 0; // that date read, 0 when none or unreadable
    // The time If-Modified-Since is compared with: Last-Modified, else the
    // response's Date, else when the copy was stored.
    time_t modified = 0;
    time_t stored = 0;         // when the copy was stored or last confirmed
};

// True when the request carries If-None-Match or If-Modified-Since.
bool request_is_conditional(const HEADER* request);

// True when the request's own conditions say the client holds the copy
// already (a 304 answers it): an If-None-Match listing the copy's tag or
// "*"; without If-None-Match, an If-Modified-Since (a valid date) not
// earlier than the copy's modification time. Lines the request does not
// pass on (hop-by-hop) do not count.
bool client_holds_copy(const HEADER* request, const CopyValidators& copy);

// True when the request carries conditions only the origin can judge
// (If-Match, If-Unmodified-Since).
bool request_needs_origin(const HEADER* request);

// Makes the request the cache's revalidation of its copy: the client's own
// If-None-Match, If-Match, If-Unmodified-Since and If-Range lines (and
// If-Modified-Since lines it repeated) are held back (kept in the record,
// no longer written), the copy's ETag goes as
// If-None-Match, and If-Modified-Since becomes the copy's Last-Modified,
// or the stored time when the copy has neither validator.
void ask_with_copy_validators(HEADER* request, const CopyValidators& copy);

// Withdraws what ask_with_copy_validators added: the request asks plainly.
void ask_without_conditions(HEADER* request);

// True when a 304 answer agrees with the copy it was asked about: an ETag
// it carries matches the copy's (when the copy has one) - a weak one by
// the weak comparison, a strong one only the same strong tag, never a weak
// one (whose bytes its strong tag does not name) -, and a readable
// Last-Modified it carries is the copy's.
bool answer_confirms_copy(const HEADER* answer, const CopyValidators& copy);

// True when `tag` is a strong entity tag that the request's If-None-Match
// (the lines it passes on) lists only in its weak form: the client holds
// its copy under W/`tag`, a body given in other bytes than the ones `tag`
// names (decoded, coded again), so a 304 to it names the tag weak, as the
// 200 that gave the copy did. A strong tag would select no copy the
// client holds (RFC 9111 4.3.4) and would claim for the client's bytes
// the strong comparison of If-Match and If-Range.
bool client_holds_tag_weak(const HEADER* request, const std::string& tag);
