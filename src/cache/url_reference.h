// A URL reference read against the URL it was found at, as a browser
// resolves it (RFC 3986, 5.2): a link of a page that prefetching follows,
// the Location or Content-Location of an answer whose copies an unsafe
// method invalidates. Both must land on the key under which the cache
// keeps that URL. No state, no lock.
#pragma once

#include <string>

struct URL;

// The absolute URL `reference` names, read against the base scheme, host,
// port and path: an absolute URL as it is, a "//host/path" on the base's
// scheme, a path from the root, a "?query" on the base's path, or a path
// relative to the base's directory; the fragment is cut and "." and ".."
// segments are resolved (the query keeps its bytes). NULL for an empty
// reference, a place in the base itself ("#..."), a relative reference
// without base scheme or host, and what does not parse as a URL. A new
// URL the caller frees with url_free.
URL* url_reference_resolve(const char* scheme, const char* host, int port, const char* path,
                           const std::string& reference);
