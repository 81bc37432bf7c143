// The one form in which rules see a request's host and path.
//
// A server takes many spellings for one resource: "EVIL.test", "evil.test."
// and "evil.test" are one host; "/admin", "//admin", "/./admin",
// "/x/../admin", "/%2e/admin", "/%61dmin" and "/;x=1/admin" are one path to
// most servers. Every rule that matches a host or a path (URL filter, URL
// black lists, MIME filter, profiles, site categories, DNS block list)
// compares this form (a path also in its other reading, PathReadings
// below), and redirect rules try them after the URL as written, so that no
// spelling slips past a rule that holds for the plain one. What is sent
// upstream stays as the client wrote it.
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
//
// The form keeps "%2F" and "%5C" as they are, as a server that takes them
// for bytes of a name does. Many do not: nginx decodes "%2F" and merges the
// slashes it makes, a Windows server takes '\' and "%5C" for '/', and an
// FTP server is sent every escape decoded. PathReadings gives, beside the
// form, the reading such an origin acts on, so that a rule is judged by
// both (filter/rules.h says how).
#pragma once

#include <stddef.h>

#include <string>

// The host as rules match it; NULL gives "".
const char* url_host_canonical(const char* host, std::string& scratch);

// The path as rules match it; NULL gives "".
const char* url_path_canonical(const char* path, std::string& scratch);

// The readings of a request path that rules judge:
// - [0]: the canonical form (url_path_canonical).
// - [1], only when it differs from [0]: for an "http" (or any non-"ftp")
//   URL, the path with "%2F", "%5C" (either case) and '\' read as '/' in the
//   part before the first '?', then put in the form again (slashes merged,
//   dot segments removed); so "/%2fadmin", "/x/..%2Fadmin" and
//   "/x\..\admin" read "/admin". For an "ftp" URL (scheme compared ignoring
//   case), the path the FTP client sends (the part before '?', every escape
//   decoded) with '\' read as '/', its slashes merged and dot segments
//   removed, as the server resolves it: "/%2fadmin/f" is sent "//admin/f"
//   and reads "/admin/f".
// A path holding no '%' or '\' before its query (and, over FTP, no query)
// has the one reading, found without a copy. The texts live as long as the object; no state, no lock.
class PathReadings {
public:
    // scheme NULL reads as "http"; path NULL as "".
    PathReadings(const char* scheme, const char* path);
    PathReadings(const PathReadings&) = delete;
    PathReadings& operator=(const PathReadings&) = delete;

    size_t size() const { return count_; }
    const char* operator[](size_t index) const { return forms_[index]; }

private:
    const char* forms_[2];
    size_t count_ = 1;
    std::string canonical_scratch_;
    std::string other_;
};
