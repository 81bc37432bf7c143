// Well-formed UTF-8 as RFC 3629 defines it: shortest form, no surrogate
// (U+D800-U+DFFF), nothing above U+10FFFF. The one reading shared by the
// log's escaping and the pages that must tell UTF-8 text from other bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Length (2 to 4) of the valid multi-byte sequence at p, within `length`
// bytes, with its code point in *code; 0 when p starts none (an ASCII byte
// included: callers take those one by one).
size_t utf8_sequence(const unsigned char* p, size_t length, uint32_t* code);

// Whether the NUL-terminated text is well-formed UTF-8 throughout.
bool utf8_valid(const char* text);
