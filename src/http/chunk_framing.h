// The framing lines of a chunked body: the size line that opens each chunk
// and the line end that closes its data. Both sides of the proxy read them
// (request bodies from clients, response bodies from servers), so a line
// either side reads differently from the peer it relays to would let one
// body pass as two messages: only the strict form is taken.
//
// Contract:
// - A size line is one or more hexadecimal digits at its very start
//   (nothing before them: no sign, blank or "0x"), then optional blanks
//   (space, tab) before either a ";" that opens the extensions or the line
//   end. Extensions hold no CR, LF or NUL of their own.
// - The line end is CR LF or a lone LF, and it ends the text; a text
//   without one (the line as far as it could be read) is taken when all the
//   rest is well formed.
// - Sizes above INT_MAX are refused (the relays count in int).
// - Pure functions of their input; no allocation.
#pragma once

#include <stddef.h>

// The size a size line of `length` bytes states, or -1 when it is none.
int chunk_size_parse(const char* line, size_t length);

// True when the `length` bytes are exactly a line end (CR LF or LF), the
// only thing allowed after a chunk's data.
bool chunk_data_end(const char* line, size_t length);
