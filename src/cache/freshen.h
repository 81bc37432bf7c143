// A stored copy brought up to date by the 304 that confirmed it. The origin
// says with a 304 that the copy is still its current response and how it
// is to be treated from now on, so every field the 304 carries replaces
// all the lines of that name in the copy's header (RFC 9111 4.3.4, 3.2),
// save those that say nothing about the stored copy or that the copy cannot
// follow:
// - Content-Length, Content-Encoding, Content-Range, Transfer-Encoding and
//   Trailer: the stored body is the bytes that arrived with the copy, in
//   the length and coding they arrived in; a 304 has no body to speak of;
// - Connection and the names it lists, Keep-Alive, Proxy-Connection, TE and
//   Upgrade (the hop the 304 came over), Proxy-Authenticate,
//   Proxy-Authentication-Info and Proxy-Authorization (the proxy it went
//   through);
// - Set-Cookie and Set-Cookie2: no stored copy keeps them, since a cookie
//   set for one client is never handed to another. The client whose request
//   brought the 304 is answered with them (FRESHEN_FOR_ITS_CLIENT).
// Age always becomes the 304's: the copy is as old as the 304 says from
// then on, and a 304 without Age takes the stored one away. A line of the
// 304 without a name, or with nothing after its ':', is passed over: the
// parsers ignore it, and it must not take away what the copy holds. Names
// are read as the parsers read them (header_text_lines) and compared
// without case. Fields the 304 leaves out stay as stored, in their order;
// the 304's fields follow them, as it sent them; the status line is the
// copy's.
//
// How the object cache keeps the result (CacheSection::revalidated,
// cache.h): a copy in memory only keeps the text beside its mapping
// (CACHEMAP::header_text); a copy in a disk store gets a file written anew
// with the new header and the same body, which a new object of its key
// takes, the old object staying with those who hold it.
//
// Pure functions on the texts given; no lock, no state.
#pragma once

#include <string>
#include <string_view>

// A field no stored copy keeps, by the name the parsers read: Set-Cookie
// or Set-Cookie2, in any case.
bool cookie_field(std::string_view name);

// Whose header freshened_header_text makes.
enum FreshenFor {
    FRESHEN_FOR_STORE,      // the copy's own, for every later client
    FRESHEN_FOR_ITS_CLIENT, // the answer to the request the 304 came for
};

// The header text of the stored copy (`stored`, as stored: status line to
// empty line) freshened by the 304 whose received header text is `answer`.
std::string freshened_header_text(const char* stored, const char* answer,
                                  FreshenFor reader = FRESHEN_FOR_STORE);
