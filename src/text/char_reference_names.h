// The names of the HTML named character references this system resolves,
// with the characters each stands for.
//
// Contract:
// - The table (text/char_reference_table.h, written by
//   scripts/char_reference_table.py) holds every name browsers resolve:
//   2125 names, each taken with its ';'. Names are compared exactly: case
//   counts ("kcy" is к, "Kcy" К, "KCY" no name).
// - Each stands for one character or for two (a sign and a combining mark:
//   "nGt" is U+226B U+20D2; "fjlig" is "fj"); the second is 0 when there is
//   one.
// - without_semicolon marks the 106 names browsers also take without their
//   ';' (from pages older than the rule that wants it): the names HTML
//   first gave the Latin-1 letters and signs ("eacute", "copy", "not"),
//   "amp", "lt", "gt", "quot", and "AMP", "LT", "GT", "QUOT", "COPY", "REG".
//   None is longer than CHAR_REFERENCE_LEGACY_NAME_LONGEST.
// - A reference at its shortest ('&', the name, and its ';' unless the name
//   is taken without) is no shorter than the UTF-8 of its characters, but
//   for "nGt" and "nLt" (five bytes for six): what a reference gives is at
//   most its own length and a CHAR_REFERENCE_GROWTH_DIVISOR-th of it.
//   Checked over the whole table while it compiles, with the bounds above.
// - char_reference_named finds the name that is the first `length` bytes
//   of a text (ASCII letters and digits, after the '&'), NULL when the table
//   lacks it. char_reference_legacy_prefix finds the longest name taken
//   without ';' that begins the first `length` bytes of a text, NULL when
//   none does. Both may read the text past `length`, never past its end,
//   and judge only those bytes: a caller hands the page on from the name.
//   The index behind them is built once, on first use. They run for each
//   '&' of a page: a lookup loads the name as a 64-bit word or a few,
//   hashes them and probes a slot or two; a prefix is looked for among the
//   few names taken without ';' that share its first letter.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

struct char_reference_name_t {
    const char* name;
    uint32_t code_points[2];
    bool without_semicolon;
};

// No name is longer than this ("CounterClockwiseContourIntegral").
constexpr size_t CHAR_REFERENCE_NAME_LONGEST = 31;
// No name taken without ';' is longer than this ("Aacute", "frac12").
constexpr size_t CHAR_REFERENCE_LEGACY_NAME_LONGEST = 6;
// A reference of n bytes gives at most n + n / this many bytes of UTF-8.
constexpr size_t CHAR_REFERENCE_GROWTH_DIVISOR = 5;

// The whole table, in byte order, for those who walk it.
extern const char_reference_name_t* const CHAR_REFERENCE_NAMES;
extern const size_t CHAR_REFERENCE_NAME_COUNT;

const char_reference_name_t* char_reference_named(std::string_view text, size_t length);
inline const char_reference_name_t* char_reference_named(std::string_view name) {
    return char_reference_named(name, name.size());
}
const char_reference_name_t* char_reference_legacy_prefix(std::string_view text, size_t length);
