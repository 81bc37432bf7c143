// The framing lines of a chunked body: the size line that opens each chunk,
// the line end that closes its data, and the lines of the trailer section
// after the last chunk, up to the empty line that ends the body. Both sides
// of the proxy read them (request bodies from clients, response bodies from
// servers), so a line either side reads differently from the peer it
// relays to would let one body pass as two messages: only the strict form
// is taken.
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
// - A trailer line is a field line (RFC 9112 7.1.2, 5): a token, its ':'
//   right after it, and a value of no control byte but the tab (RFC 9110
//   5.5), ended as a size line is. Nothing else may stand there: a line
//   taken for a field though it is none (a request line, a status line)
//   would make the start of the next message part of this body. A
//   response's trailer is read as its header is (http/header.h): blanks
//   between a name and its ':' (which a proxy takes out, RFC 9112 5.1),
//   and a line that begins with a blank to go on with the field line
//   before it (obs-fold, 5.2), pass; a request's may hold neither.
// - Functions of their input alone (and of the state a trailer reader
//   passes from line to line); no allocation.
#pragma once

#include <stddef.h>

// The size a size line of `length` bytes states, or -1 when it is none.
int chunk_size_parse(const char* line, size_t length);

// True when the `length` bytes are exactly a line end (CR LF or LF), the
// only thing allowed after a chunk's data.
bool chunk_data_end(const char* line, size_t length);

// What a line of a chunked body's trailer section is.
enum TrailerLine {
    TRAILER_END,    // the empty line: the body ends with it
    TRAILER_FIELD,  // a field line (the proxy passes no trailer on)
    TRAILER_BROKEN, // anything else: the body, and its message, are broken
};

// The `length` bytes of one trailer line, its line end included, of a
// response's body or a request's. `field_before`: whether the line before
// was a field line (a response's next line may go on with it); set for the
// line after this one.
TrailerLine chunk_trailer_line(const char* line, size_t length, bool response,
                               bool* field_before);
