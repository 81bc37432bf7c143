// The named character references; see char_reference_names.h.
#include "text/char_reference_names.h"

#include <string.h>

#include <algorithm>

#include "text/char_reference_table.h"

namespace {

using char_reference_table::NAMES;
constexpr size_t NAME_COUNT = sizeof NAMES / sizeof NAMES[0];

constexpr size_t utf8_length(uint32_t code_point) {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

constexpr size_t name_length(const char* name) {
    size_t length = 0;
    while (name[length] != '\0')
        length++;
    return length;
}

constexpr bool ascii_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool scalar_value(uint32_t code_point) {
    return code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
}

// Whether name a comes strictly before b, byte by byte.
constexpr bool before(const char* a, const char* b) {
    size_t i = 0;
    while (a[i] != '\0' && a[i] == b[i])
        i++;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

// What the header promises of every entry: a name of letters and digits
// within its bound, in byte order and so never twice; one or two Unicode
// scalar values, none of them NUL; and no more UTF-8 for them than the
// shortest reference of the name allows.
constexpr bool every_name_keeps_the_bounds() {
    for (size_t i = 0; i < NAME_COUNT; i++) {
        const char_reference_name_t& entry = NAMES[i];
        size_t length = name_length(entry.name);
        if (length == 0 || length > CHAR_REFERENCE_NAME_LONGEST ||
            (entry.without_semicolon && length > CHAR_REFERENCE_LEGACY_NAME_LONGEST))
            return false;
        for (size_t at = 0; at < length; at++)
            if (!ascii_alphanumeric(entry.name[at]))
                return false;
        if (i > 0 && !before(NAMES[i - 1].name, entry.name))
            return false;
        uint32_t first = entry.code_points[0];
        uint32_t second = entry.code_points[1];
        if (first == 0 || !scalar_value(first) || !scalar_value(second))
            return false;
        size_t shortest = 1 + length + (entry.without_semicolon ? 0 : 1);
        size_t given = utf8_length(first) + (second != 0 ? utf8_length(second) : 0);
        if (given > shortest + shortest / CHAR_REFERENCE_GROWTH_DIVISOR)
            return false;
    }
    return true;
}
static_assert(every_name_keeps_the_bounds(), "a name breaks the bounds its header states");

constexpr size_t legacy_name_count() {
    size_t count = 0;
    for (const char_reference_name_t& entry : NAMES)
        count += entry.without_semicolon ? 1 : 0;
    return count;
}
constexpr size_t LEGACY_NAME_COUNT = legacy_name_count();

} // namespace

const char_reference_name_t* const CHAR_REFERENCE_NAMES = NAMES;
const size_t CHAR_REFERENCE_NAME_COUNT = NAME_COUNT;

namespace {

const size_t WORD = sizeof(uint64_t);
const uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ULL;

// The first `length` bytes (at most eight) of the `available` at `bytes`,
// as one little-endian number, zero after them (names hold no NUL). One
// load when eight bytes are there to read; else they are gathered byte by
// byte in a register: a copy through memory of a length known only here
// stalls the load that follows it.
inline uint64_t leading_word(const char* bytes, size_t length, size_t available) {
    uint64_t word = 0;
    if (available >= WORD) {
        memcpy(&word, bytes, WORD);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        return length >= WORD ? word : word & ((uint64_t{1} << (8 * length)) - 1);
    }
    for (size_t i = 0; i < length; i++)
        word |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    return word;
}

// A name's first word, which tells most names apart by itself, and a hash
// of all its words: a name of up to eight bytes, as most are, costs one
// multiplication. The name is the first `length` bytes of `text`.
struct name_key_t {
    uint64_t first;
    uint64_t hash;
};

inline name_key_t name_key(std::string_view text, size_t length) {
    uint64_t first = leading_word(text.data(), std::min(length, WORD), text.size());
    uint64_t hash = first;
    for (size_t at = WORD; at < length; at += WORD) {
        hash *= MULTIPLIER;
        hash ^= (hash >> 29) ^
                leading_word(text.data() + at, std::min(length - at, WORD), text.size() - at);
    }
    return {first, hash * MULTIPLIER};
}

// Open addressing over the names' hashes, and the names taken without ';'
// by their first letter.
class NameIndex {
public:
    NameIndex() {
        for (size_t i = 0; i < NAME_COUNT; i++) {
            // Read within its own bytes: its string ends there.
            std::string_view name(NAMES[i].name);
            name_key_t key = name_key(name, name.size());
            size_t slot = first_slot(key.hash);
            while (slots_[slot].entry != 0)
                slot = (slot + 1) % SLOT_COUNT;
            slots_[slot] = {key.first, static_cast<uint16_t>(i + 1),
                            static_cast<uint8_t>(name.size())};
            if (NAMES[i].without_semicolon)
                legacy_[legacy_count_++] = {key.first, static_cast<uint16_t>(i),
                                            static_cast<uint8_t>(name.size())};
        }
        // Each first letter's names together, the longest first, so that
        // the first that begins a text is the longest that does.
        std::sort(legacy_, legacy_ + legacy_count_, [](const legacy_t& a, const legacy_t& b) {
            if (NAMES[a.entry].name[0] != NAMES[b.entry].name[0])
                return NAMES[a.entry].name[0] < NAMES[b.entry].name[0];
            return a.length > b.length;
        });
        for (size_t i = 0; i < legacy_count_; i++) {
            auto first = static_cast<unsigned char>(NAMES[legacy_[i].entry].name[0]);
            if (legacy_by_first_[first].end == 0)
                legacy_by_first_[first].begin = static_cast<uint16_t>(i);
            legacy_by_first_[first].end = static_cast<uint16_t>(i + 1);
        }
    }

    const char_reference_name_t* find(std::string_view text, size_t length) const {
        name_key_t key = name_key(text, length);
        for (size_t slot = first_slot(key.hash); slots_[slot].entry != 0;
             slot = (slot + 1) % SLOT_COUNT) {
            const slot_t& candidate = slots_[slot];
            if (candidate.first != key.first || candidate.length != length)
                continue;
            size_t entry = candidate.entry - 1u;
            if (length <= WORD ||
                memcmp(NAMES[entry].name + WORD, text.data() + WORD, length - WORD) == 0)
                return &NAMES[entry];
        }
        return nullptr;
    }

    const char_reference_name_t* legacy_prefix(std::string_view text, size_t length) const {
        if (length == 0)
            return nullptr;
        const range_t& range = legacy_by_first_[static_cast<unsigned char>(text[0])];
        if (range.begin == range.end)
            return nullptr;
        length = std::min(length, CHAR_REFERENCE_LEGACY_NAME_LONGEST);
        uint64_t word = leading_word(text.data(), length, text.size());
        for (size_t i = range.begin; i < range.end; i++) {
            const legacy_t& candidate = legacy_[i];
            // As many of the text's first bytes as the name has.
            uint64_t prefix = word & ((uint64_t{1} << (8 * candidate.length)) - 1);
            if (candidate.length <= length && prefix == candidate.word)
                return &NAMES[candidate.entry];
        }
        return nullptr;
    }

private:
    // At most two thirds full, so that a probe ends soon.
    static constexpr size_t SLOT_BITS = 12;
    static constexpr size_t SLOT_COUNT = size_t{1} << SLOT_BITS;
    static_assert(3 * NAME_COUNT <= 2 * SLOT_COUNT, "the index is too full");
    static_assert(NAME_COUNT < UINT16_MAX, "an entry's number is a slot's 16 bits");
    static_assert(CHAR_REFERENCE_LEGACY_NAME_LONGEST < WORD,
                  "a name taken without ';' is part of one word");

    static size_t first_slot(uint64_t hash) {
        return static_cast<size_t>(hash >> (64 - SLOT_BITS));
    }

    // A name's first word and length tell it from the others of its run of
    // slots without a look at its bytes (the rest of a long name is
    // compared then).
    struct slot_t {
        uint64_t first;
        uint16_t entry; // its number in NAMES and 1; 0: free
        uint8_t length;
    };
    struct legacy_t {
        uint64_t word; // the whole name
        uint16_t entry;
        uint8_t length;
    };
    struct range_t {
        uint16_t begin;
        uint16_t end;
    };
    slot_t slots_[SLOT_COUNT] = {};
    legacy_t legacy_[LEGACY_NAME_COUNT] = {};
    size_t legacy_count_ = 0;
    range_t legacy_by_first_[256] = {};
};

const NameIndex& name_index() {
    static const NameIndex index;
    return index;
}

} // namespace

const char_reference_name_t* char_reference_named(std::string_view text, size_t length) {
    if (length == 0 || length > CHAR_REFERENCE_NAME_LONGEST || length > text.size())
        return nullptr;
    return name_index().find(text, length);
}

const char_reference_name_t* char_reference_legacy_prefix(std::string_view text, size_t length) {
    return name_index().legacy_prefix(text, std::min(length, text.size()));
}
