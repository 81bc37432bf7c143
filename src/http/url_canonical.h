// The one form in which rules see a request's host and path.
//
// A server takes many spellings for one resource: "EVIL.test", "evil.test."
// and "evil.test" are one host; "/admin", "//admin", "/./admin",
// "/x/../admin", "/%2e/admin", "/%61dmin" and "/;x=1/admin" are one path to
// most servers. Every rule that matches a host or a path (URL filter, URL
// black lists, MIME filter, profiles, site categories, DNS block list)
// compares this form only, and redirect rules try it after the URL as
// written, so that no spelling slips past a rule that holds for the plain
// one. What is sent upstream stays as the client wrote it.
//
// Contract:
// - Host: ASCII letters lower-cased, trailing dots dropped. A name of digits
//   and dots that the resolver takes for an IPv4 address ("127.1",
//   "2130706433", "0177.0.0.1", "127.000.000.001") becomes that address in
//   dotted-quad form, the one spelling address rules are written in.
// - Path: first every "%XX" that encodes an unreserved character (letter,
//   digit, '-', '.', '_', '~') is decoded, and decoded again where decoding
//   has made a new one ("%%36%31" is "%61", then "a"), so that none is left;
//   every other escape ("%2F", "%25", "%zz") stays as it is. Then, in the
//   part before the first '?' only: a segment's parameters (from ';' to the
//   end of the segment) are dropped, runs of '/' become one, and the dot
//   segments "." and ".." are removed as RFC 3986 (5.2.4) says. The query
//   keeps its bytes.
// - The form of a form is itself. A path's form is never longer than the
//   text it came from; a host's is never longer than that text or than a
//   dotted quad (15 characters).
// - Both return the text itself when it is already in the form (no copy,
//   no allocation); else the form, kept in `scratch`. No state, no lock.
#pragma once

#include <string>

// The host as rules match it; NULL gives "".
const char* url_host_canonical(const char* host, std::string& scratch);

// The path as rules match it; NULL gives "".
const char* url_path_canonical(const char* path, std::string& scratch);
