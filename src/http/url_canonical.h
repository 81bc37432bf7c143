// The one form in which rules see a request's host and path.
//
// A server takes many spellings for one resource: "EVIL.test", "evil.test."
// and "evil.test" are one host; "/admin", "//admin", "/./admin",
// "/x/../admin", "/%2e/admin", "/%61dmin" and "/;x=1/admin" are one path to
// most servers. Every rule that matches a host or a path (URL filter, URL
// black lists, MIME filter, profiles, site categories) compares this form
// only, so that no spelling slips past a rule that holds for the plain one.
// What is sent upstream stays as the client wrote it.
//
// Contract:
// - Host: ASCII letters lower-cased, trailing dots dropped.
// - Path: first every "%XX" that encodes an unreserved character (letter,
//   digit, '-', '.', '_', '~') is decoded, and decoded again where decoding
//   has made a new one ("%%36%31" is "%61", then "a"), so that none is left;
//   every other escape ("%2F", "%25", "%zz") stays as it is. Then, in the
//   part before the first '?' only: a segment's parameters (from ';' to the
//   end of the segment) are dropped, runs of '/' become one, and the dot
//   segments "." and ".." are removed as RFC 3986 (5.2.4) says. The query
//   keeps its bytes.
// - The form of a form is itself, and never longer than the text it came
//   from.
// - Both return the text itself when it is already in the form (no copy,
//   no allocation); else the form, kept in `scratch`. No state, no lock.
#pragma once

#include <string>

// The host as rules match it; NULL gives "".
const char* url_host_canonical(const char* host, std::string& scratch);

// The path as rules match it; NULL gives "".
const char* url_path_canonical(const char* path, std::string& scratch);
