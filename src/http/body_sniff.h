// The type a response's body is judged as when the response names no type
// a browser takes: the body's first bytes are sniffed as a browser sniffs
// them (text/mime_sniff.h), before the MIME filter decides and before any
// byte of the body goes out, and the checks, the MIME filter and the log
// judge the sniffed type. The client gets the response as it came.
//
// Contract:
// - response_sniff(connection) runs for a response that carries a body
//   (the exchange has settled that). When mime_type_unknown holds for its
//   Content-Type, it sets the response's sniffed_type and
//   sniffed_mime_type; otherwise it does nothing.
// - "X-Content-Type-Options: nosniff" (the first element of the field's
//   lines, read as one list, in any case) sniffs without the scriptable
//   patterns, as the standard says: an HTML body is then text/plain.
// - The bytes sniffed are the resource header (MIME_SNIFF_HEADER_MAX bytes)
//   of the body as a browser reads it: undone from its content codings
//   (each into at most SNIFF_RAW_MAX bytes; a coding not known leaves the
//   bytes as they came, as Chromium passes them). They come from where the
//   body will: from a stored copy (read_start) for an answer from the cache,
//   else from the upstream socket, whose buffer is filled as far as needed
//   and never drawn from - the relay reads every byte as it would have.
//   There the body's framing is followed (its length, its chunks, or the
//   end of the connection), and the reading stops once the decoded header
//   is whole, the body ends, SNIFF_RAW_MAX body bytes (or SNIFF_BUFFER_MAX
//   buffered bytes) are there, the server is silent for the general
//   time-out (a relay would give up on it then), or the client has gone:
//   then what came is sniffed. A browser waits for the header as long,
//   and a body that waited before its first tag reads as HTML to it.
// - response_judged_type / response_judged_mime_type: what the checks read
//   for a response's type: the sniffed type when there is one, else the
//   Content-Type (NULL: none) and its essence.
#pragma once

#include <stddef.h>

struct CONNECTION_T;
struct HEADER;

// Body bytes read at most from the upstream socket for a sniff.
constexpr size_t SNIFF_RAW_MAX = 64u << 10;
// Bytes the upstream socket's buffer may hold at most for it.
constexpr size_t SNIFF_BUFFER_MAX = 256u << 10;

void response_sniff(CONNECTION_T* connection);

const char* response_judged_type(const HEADER* response);
const char* response_judged_mime_type(const HEADER* response);

// Whether the lines of a response say "X-Content-Type-Options: nosniff".
bool response_says_nosniff(const HEADER* response);
