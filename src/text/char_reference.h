// HTML character references, resolved as a browser resolves them in a
// page's text, so that the text checks read what the page shows.
//
// Contract of char_references_resolve(text, out): out is given text with
// each reference replaced by its character in UTF-8, read from left to
// right as the HTML tokenizer reads text content:
// - "&#" and decimal digits, or "&#x" / "&#X" and hexadecimal digits (any
//   number of them, leading zeros too), then a ';' when one follows: without
//   it the reference ends at the first other character, or at the end of
//   the text ("c&#97sino" is "casino").
// - The number 0, a surrogate (U+D800 to U+DFFF) and any number above
//   U+10FFFF read as U+FFFD. 0x80 to 0x9F read as the character windows-1252
//   has for that byte ("&#128;" is the euro sign, "&#150;" the en dash),
//   and as the C1 control itself where it has none (0x81, 0x8D, 0x8F, 0x90,
//   0x9D). Every other number, controls and noncharacters included, reads as
//   itself.
// - '&' and a name of text/char_reference_names.h (every name browsers
//   know), then ';': its one or two characters ("&kcy;" is "к", "&nGt;"
//   U+226B U+20D2). Otherwise the longest of those names that browsers take
//   without ';' found right after the '&': "caf&eacute" is "café",
//   "&notinva;" is "∉" but "&notit;" is "¬it;", "&copyright" is "©right".
// - Anything else stays as written: an unknown name ("&casino;"), a name
//   that wants its ';' and has none ("&Kappa"), "&#" or "&#x" without a
//   digit after it, a lone '&'. What a reference resolves to is not read
//   again ("&amp;#97;" is "&#97;").
// - A NUL byte ends a reference like any other character: a browser drops
//   it from the text only after reading the references, so "&#x63" NUL
//   "asino" shows "casino". It is kept in out, or, with `nuls_dropped`,
//   left out of it (no reference gives a NUL: "&#0;" reads as U+FFFD), so
//   that a text of zeros is never copied whole.
// - Resolving lengthens a text by at most a fifth: out.size() <=
//   text.size() + text.size() / CHAR_REFERENCE_GROWTH_DIVISOR (with
//   `nuls_dropped`, text.size() less its NUL bytes, on both sides). No
//   reference is shorter than the UTF-8 of what it gives but "&nGt;" and
//   "&nLt;" (five bytes for six).
// - Returns whether any reference was resolved; out is left empty when
//   none was, so that a text without one costs no copy.
// - Reads the text once (the references only where a '&' is), allocates
//   only for out; no state, no lock.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include "text/char_reference_names.h"

bool char_references_resolve(std::string_view text, std::string& out, bool nuls_dropped = false);

// Appends text to out without its NUL bytes, passing over runs of them at
// once.
void append_without_nuls(std::string& out, std::string_view text);

// The character windows-1252 gives a byte: the byte itself below 0x80 and
// from 0xA0, the code page's letters and marks from 0x80 to 0x9F (0x80 the
// euro sign), 0 for the five bytes it leaves without one (0x81, 0x8D,
// 0x8F, 0x90, 0x9D).
uint32_t windows1252_character(unsigned char byte);
