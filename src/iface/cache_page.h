// The cache browser page of the web interface: searching, listing and
// deleting cached objects.
//
// Contract: an interface_page_t (interface.h): it appends its HTML to the
// page inside the interface frame and sends nothing. Every listed object
// links to its detail view, the same page with the argument "object"
// (cache_search.h), which shows the object's figures and stored header
// without fetching or changing anything. An object whose link would be a
// request target longer than the proxy takes (a key of several kilobytes,
// encoded) is listed without one, and the row says so.
#pragma once

class Filebuf;
class CGIMap;
struct CONNECTION_T;

void interface_page_cache(Filebuf* page, CGIMap& arguments, CONNECTION_T* connection);
