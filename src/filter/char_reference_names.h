// The names of the HTML named character references this system resolves,
// with the character each stands for.
//
// Contract:
// - The table holds every name of HTML 4 (the Latin-1 letters and signs,
//   the symbols and Greek letters, and the markup and typographic ones:
//   "amp", "lt", "gt", "quot", "OElig", "euro", ...), "apos", and the
//   upper-case spellings browsers also take for six of them ("AMP", "LT",
//   "GT", "QUOT", "COPY", "REG"). Names are compared exactly: case counts.
// - Each stands for one character, as browsers read it today ("lang" and
//   "rang" are the mathematical angle brackets U+27E8 and U+27E9).
// - without_semicolon marks the names browsers take without their ';'
//   (from pages older than the rule that wants it): the Latin-1 ones
//   (U+00A0 to U+00FF), "amp", "lt", "gt", "quot" and their upper-case
//   spellings. The others count only when a ';' follows.
// - No name is shorter in bytes, with its '&', than its character in UTF-8
//   (checked when the table builds): resolving a reference never lengthens
//   a text.
// - char_reference_named finds a name (ASCII letters and digits, without
//   '&' or ';'), NULL when the table lacks it; the index behind it is built
//   once, on first use, and a lookup costs a multiplication and a probe or
//   two (it runs for each '&' of a page).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

struct char_reference_name_t {
    const char* name;
    uint32_t code_point;
    bool without_semicolon;
};

// No name is longer than this ("thetasym"); checked when the table builds.
constexpr size_t CHAR_REFERENCE_NAME_LONGEST = 8;

// The whole table, for those who walk it.
extern const char_reference_name_t* const CHAR_REFERENCE_NAMES;
extern const size_t CHAR_REFERENCE_NAME_COUNT;

const char_reference_name_t* char_reference_named(std::string_view name);
