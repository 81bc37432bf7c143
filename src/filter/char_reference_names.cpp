// The named character references; see char_reference_names.h.
#include "filter/char_reference_names.h"

namespace {

constexpr bool LEGACY = true; // taken without its ';' too
constexpr bool STRICT = false;

// The table is grouped by character, not sorted; lookups go through NameIndex. Names that differ
// only in case, such as "amp" and "AMP", are separate entries with the same code point, because
// lookups compare bytes exactly.
constexpr char_reference_name_t NAMES[] = {
    // Markup characters.
    {"quot", 0x0022, LEGACY}, {"QUOT", 0x0022, LEGACY}, {"amp", 0x0026, LEGACY},
    {"AMP", 0x0026, LEGACY}, {"apos", 0x0027, STRICT}, {"lt", 0x003C, LEGACY},
    {"LT", 0x003C, LEGACY}, {"gt", 0x003E, LEGACY}, {"GT", 0x003E, LEGACY},

    // Latin-1, U+00A0 to U+00FF: all taken without ';'.
    {"nbsp", 0x00A0, LEGACY}, {"iexcl", 0x00A1, LEGACY}, {"cent", 0x00A2, LEGACY},
    {"pound", 0x00A3, LEGACY}, {"curren", 0x00A4, LEGACY}, {"yen", 0x00A5, LEGACY},
    {"brvbar", 0x00A6, LEGACY}, {"sect", 0x00A7, LEGACY}, {"uml", 0x00A8, LEGACY},
    {"copy", 0x00A9, LEGACY}, {"COPY", 0x00A9, LEGACY}, {"ordf", 0x00AA, LEGACY},
    {"laquo", 0x00AB, LEGACY}, {"not", 0x00AC, LEGACY}, {"shy", 0x00AD, LEGACY},
    {"reg", 0x00AE, LEGACY}, {"REG", 0x00AE, LEGACY}, {"macr", 0x00AF, LEGACY},
    {"deg", 0x00B0, LEGACY}, {"plusmn", 0x00B1, LEGACY}, {"sup2", 0x00B2, LEGACY},
    {"sup3", 0x00B3, LEGACY}, {"acute", 0x00B4, LEGACY}, {"micro", 0x00B5, LEGACY},
    {"para", 0x00B6, LEGACY}, {"middot", 0x00B7, LEGACY}, {"cedil", 0x00B8, LEGACY},
    {"sup1", 0x00B9, LEGACY}, {"ordm", 0x00BA, LEGACY}, {"raquo", 0x00BB, LEGACY},
    {"frac14", 0x00BC, LEGACY}, {"frac12", 0x00BD, LEGACY}, {"frac34", 0x00BE, LEGACY},
    {"iquest", 0x00BF, LEGACY}, {"Agrave", 0x00C0, LEGACY}, {"Aacute", 0x00C1, LEGACY},
    {"Acirc", 0x00C2, LEGACY}, {"Atilde", 0x00C3, LEGACY}, {"Auml", 0x00C4, LEGACY},
    {"Aring", 0x00C5, LEGACY}, {"AElig", 0x00C6, LEGACY}, {"Ccedil", 0x00C7, LEGACY},
    {"Egrave", 0x00C8, LEGACY}, {"Eacute", 0x00C9, LEGACY}, {"Ecirc", 0x00CA, LEGACY},
    {"Euml", 0x00CB, LEGACY}, {"Igrave", 0x00CC, LEGACY}, {"Iacute", 0x00CD, LEGACY},
    {"Icirc", 0x00CE, LEGACY}, {"Iuml", 0x00CF, LEGACY}, {"ETH", 0x00D0, LEGACY},
    {"Ntilde", 0x00D1, LEGACY}, {"Ograve", 0x00D2, LEGACY}, {"Oacute", 0x00D3, LEGACY},
    {"Ocirc", 0x00D4, LEGACY}, {"Otilde", 0x00D5, LEGACY}, {"Ouml", 0x00D6, LEGACY},
    {"times", 0x00D7, LEGACY}, {"Oslash", 0x00D8, LEGACY}, {"Ugrave", 0x00D9, LEGACY},
    {"Uacute", 0x00DA, LEGACY}, {"Ucirc", 0x00DB, LEGACY}, {"Uuml", 0x00DC, LEGACY},
    {"Yacute", 0x00DD, LEGACY}, {"THORN", 0x00DE, LEGACY}, {"szlig", 0x00DF, LEGACY},
    {"agrave", 0x00E0, LEGACY}, {"aacute", 0x00E1, LEGACY}, {"acirc", 0x00E2, LEGACY},
    {"atilde", 0x00E3, LEGACY}, {"auml", 0x00E4, LEGACY}, {"aring", 0x00E5, LEGACY},
    {"aelig", 0x00E6, LEGACY}, {"ccedil", 0x00E7, LEGACY}, {"egrave", 0x00E8, LEGACY},
    {"eacute", 0x00E9, LEGACY}, {"ecirc", 0x00EA, LEGACY}, {"euml", 0x00EB, LEGACY},
    {"igrave", 0x00EC, LEGACY}, {"iacute", 0x00ED, LEGACY}, {"icirc", 0x00EE, LEGACY},
    {"iuml", 0x00EF, LEGACY}, {"eth", 0x00F0, LEGACY}, {"ntilde", 0x00F1, LEGACY},
    {"ograve", 0x00F2, LEGACY}, {"oacute", 0x00F3, LEGACY}, {"ocirc", 0x00F4, LEGACY},
    {"otilde", 0x00F5, LEGACY}, {"ouml", 0x00F6, LEGACY}, {"divide", 0x00F7, LEGACY},
    {"oslash", 0x00F8, LEGACY}, {"ugrave", 0x00F9, LEGACY}, {"uacute", 0x00FA, LEGACY},
    {"ucirc", 0x00FB, LEGACY}, {"uuml", 0x00FC, LEGACY}, {"yacute", 0x00FD, LEGACY},
    {"thorn", 0x00FE, LEGACY}, {"yuml", 0x00FF, LEGACY},

    // Latin Extended and spacing modifiers.
    {"OElig", 0x0152, STRICT}, {"oelig", 0x0153, STRICT}, {"Scaron", 0x0160, STRICT},
    {"scaron", 0x0161, STRICT}, {"Yuml", 0x0178, STRICT}, {"fnof", 0x0192, STRICT},
    {"circ", 0x02C6, STRICT}, {"tilde", 0x02DC, STRICT},

    // Greek.
    {"Alpha", 0x0391, STRICT}, {"Beta", 0x0392, STRICT}, {"Gamma", 0x0393, STRICT},
    {"Delta", 0x0394, STRICT}, {"Epsilon", 0x0395, STRICT}, {"Zeta", 0x0396, STRICT},
    {"Eta", 0x0397, STRICT}, {"Theta", 0x0398, STRICT}, {"Iota", 0x0399, STRICT},
    {"Kappa", 0x039A, STRICT}, {"Lambda", 0x039B, STRICT}, {"Mu", 0x039C, STRICT},
    {"Nu", 0x039D, STRICT}, {"Xi", 0x039E, STRICT}, {"Omicron", 0x039F, STRICT},
    {"Pi", 0x03A0, STRICT}, {"Rho", 0x03A1, STRICT}, {"Sigma", 0x03A3, STRICT},
    {"Tau", 0x03A4, STRICT}, {"Upsilon", 0x03A5, STRICT}, {"Phi", 0x03A6, STRICT},
    {"Chi", 0x03A7, STRICT}, {"Psi", 0x03A8, STRICT}, {"Omega", 0x03A9, STRICT},
    {"alpha", 0x03B1, STRICT}, {"beta", 0x03B2, STRICT}, {"gamma", 0x03B3, STRICT},
    {"delta", 0x03B4, STRICT}, {"epsilon", 0x03B5, STRICT}, {"zeta", 0x03B6, STRICT},
    {"eta", 0x03B7, STRICT}, {"theta", 0x03B8, STRICT}, {"iota", 0x03B9, STRICT},
    {"kappa", 0x03BA, STRICT}, {"lambda", 0x03BB, STRICT}, {"mu", 0x03BC, STRICT},
    {"nu", 0x03BD, STRICT}, {"xi", 0x03BE, STRICT}, {"omicron", 0x03BF, STRICT},
    {"pi", 0x03C0, STRICT}, {"rho", 0x03C1, STRICT}, {"sigmaf", 0x03C2, STRICT},
    {"sigma", 0x03C3, STRICT}, {"tau", 0x03C4, STRICT}, {"upsilon", 0x03C5, STRICT},
    {"phi", 0x03C6, STRICT}, {"chi", 0x03C7, STRICT}, {"psi", 0x03C8, STRICT},
    {"omega", 0x03C9, STRICT}, {"thetasym", 0x03D1, STRICT}, {"upsih", 0x03D2, STRICT},
    {"piv", 0x03D6, STRICT},

    // General punctuation.
    {"ensp", 0x2002, STRICT}, {"emsp", 0x2003, STRICT}, {"thinsp", 0x2009, STRICT},
    {"zwnj", 0x200C, STRICT}, {"zwj", 0x200D, STRICT}, {"lrm", 0x200E, STRICT},
    {"rlm", 0x200F, STRICT}, {"ndash", 0x2013, STRICT}, {"mdash", 0x2014, STRICT},
    {"lsquo", 0x2018, STRICT}, {"rsquo", 0x2019, STRICT}, {"sbquo", 0x201A, STRICT},
    {"ldquo", 0x201C, STRICT}, {"rdquo", 0x201D, STRICT}, {"bdquo", 0x201E, STRICT},
    {"dagger", 0x2020, STRICT}, {"Dagger", 0x2021, STRICT}, {"bull", 0x2022, STRICT},
    {"hellip", 0x2026, STRICT}, {"permil", 0x2030, STRICT}, {"prime", 0x2032, STRICT},
    {"Prime", 0x2033, STRICT}, {"lsaquo", 0x2039, STRICT}, {"rsaquo", 0x203A, STRICT},
    {"oline", 0x203E, STRICT}, {"frasl", 0x2044, STRICT}, {"euro", 0x20AC, STRICT},

    // Letter-like symbols.
    {"image", 0x2111, STRICT}, {"weierp", 0x2118, STRICT}, {"real", 0x211C, STRICT},
    {"trade", 0x2122, STRICT}, {"alefsym", 0x2135, STRICT},

    // Arrows.
    {"larr", 0x2190, STRICT}, {"uarr", 0x2191, STRICT}, {"rarr", 0x2192, STRICT},
    {"darr", 0x2193, STRICT}, {"harr", 0x2194, STRICT}, {"crarr", 0x21B5, STRICT},
    {"lArr", 0x21D0, STRICT}, {"uArr", 0x21D1, STRICT}, {"rArr", 0x21D2, STRICT},
    {"dArr", 0x21D3, STRICT}, {"hArr", 0x21D4, STRICT},

    // Mathematical operators.
    {"forall", 0x2200, STRICT}, {"part", 0x2202, STRICT}, {"exist", 0x2203, STRICT},
    {"empty", 0x2205, STRICT}, {"nabla", 0x2207, STRICT}, {"isin", 0x2208, STRICT},
    {"notin", 0x2209, STRICT}, {"ni", 0x220B, STRICT}, {"prod", 0x220F, STRICT},
    {"sum", 0x2211, STRICT}, {"minus", 0x2212, STRICT}, {"lowast", 0x2217, STRICT},
    {"radic", 0x221A, STRICT}, {"prop", 0x221D, STRICT}, {"infin", 0x221E, STRICT},
    {"ang", 0x2220, STRICT}, {"and", 0x2227, STRICT}, {"or", 0x2228, STRICT},
    {"cap", 0x2229, STRICT}, {"cup", 0x222A, STRICT}, {"int", 0x222B, STRICT},
    {"there4", 0x2234, STRICT}, {"sim", 0x223C, STRICT}, {"cong", 0x2245, STRICT},
    {"asymp", 0x2248, STRICT}, {"ne", 0x2260, STRICT}, {"equiv", 0x2261, STRICT},
    {"le", 0x2264, STRICT}, {"ge", 0x2265, STRICT}, {"sub", 0x2282, STRICT},
    {"sup", 0x2283, STRICT}, {"nsub", 0x2284, STRICT}, {"sube", 0x2286, STRICT},
    {"supe", 0x2287, STRICT}, {"oplus", 0x2295, STRICT}, {"otimes", 0x2297, STRICT},
    {"perp", 0x22A5, STRICT}, {"sdot", 0x22C5, STRICT},

    // Technical, shapes and card suits.
    {"lceil", 0x2308, STRICT}, {"rceil", 0x2309, STRICT}, {"lfloor", 0x230A, STRICT},
    {"rfloor", 0x230B, STRICT}, {"lang", 0x27E8, STRICT}, {"rang", 0x27E9, STRICT},
    {"loz", 0x25CA, STRICT}, {"spades", 0x2660, STRICT}, {"clubs", 0x2663, STRICT},
    {"hearts", 0x2665, STRICT}, {"diams", 0x2666, STRICT},
};

// Bytes the UTF-8 form of a code point takes: one below 0x80, two below 0x800, three below
// 0x10000, else four; 0x00E9 takes two and 0x2260 takes three.
constexpr size_t utf8_length(uint32_t code_point) {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

// A strlen usable in a constant expression, so the bounds check below runs at compile time.
constexpr size_t name_length(const char* name) {
    size_t length = 0;
    while (name[length] != '\0')
        length++;
    return length;
}

// What the header promises of every entry: a bounded name, a character
// that a reference of it (at its shortest, "&" and the name) is no shorter
// than, and a Unicode scalar value.
constexpr bool every_name_keeps_the_bounds() {
    for (const char_reference_name_t& entry : NAMES) {
        size_t length = name_length(entry.name);
        // A name longer than CHAR_REFERENCE_NAME_LONGEST could never be found, because
        // char_reference_named rejects longer lookups before building a key.
        if (length == 0 || length > CHAR_REFERENCE_NAME_LONGEST)
            return false;
        // A reference is at least '&' plus the name, so writing the character's UTF-8 in its place
        // never lengthens the text: "&lt" is 3 bytes against 1 for U+003C, and "&ne" is 3 bytes
        // against 3 for U+2260.
        if (utf8_length(entry.code_point) > 1 + length)
            return false;
        if (entry.code_point > 0x10FFFF ||
            (entry.code_point >= 0xD800 && entry.code_point <= 0xDFFF))
            return false;
    }
    return true;
}
// The compiler evaluates the check, so a bad entry stops the build instead of showing up at run
// time.
static_assert(every_name_keeps_the_bounds(), "a name breaks the bounds its header states");

} // namespace

// Exported in table order, not sorted by name.
const char_reference_name_t* const CHAR_REFERENCE_NAMES = NAMES;
// Counted from the array's size, so adding an entry updates it.
const size_t CHAR_REFERENCE_NAME_COUNT = sizeof NAMES / sizeof NAMES[0];

namespace {

// A name as one number: its bytes, zero after its end (names hold no NUL
// and none is longer than eight bytes).
static_assert(CHAR_REFERENCE_NAME_LONGEST <= sizeof(uint64_t), "a name is one key");
// Byte i goes to bits 8i to 8i+7, so "lt" becomes 0x746C with 'l' in the low byte. Because the
// table's names hold no NUL, a name's last byte is its key's highest nonzero byte, so two
// different table names never share a key.
uint64_t name_key(std::string_view name) {
    // Byte by byte in a register: a copy through memory of a length known
    // only here stalls the load that follows it.
    uint64_t key = 0;
    // Every caller keeps the size at most CHAR_REFERENCE_NAME_LONGEST, which is at most eight, so
    // the shift stays below 64 and is defined.
    for (size_t i = 0; i < name.size(); i++)
        key |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
    return key;
}

// Open addressing over the names' keys: references are looked up on the
// request road, once for each '&' of a page and more for a name taken
// without ';', so a lookup is a multiplication and a probe or two.
class NameIndex {
public:
    // Linear probing: each name goes into the first empty slot from its hash slot on, wrapping
    // from the last slot to slot 0; a slot is empty while its entry is still null from the zero
    // initialisation of slots_.
    NameIndex() {
        for (const char_reference_name_t& entry : NAMES) {
            uint64_t key = name_key(entry.name);
            size_t slot = first_slot(key);
            while (slots_[slot].entry != nullptr)
                slot = (slot + 1) % SLOT_COUNT;
            slots_[slot] = {key, &entry};
        }
    }

    // Probes from the key's hash slot until it finds a match or an empty slot. Nothing is ever
    // removed, so every entry sits before the first empty slot of its probe run, and reaching an
    // empty slot proves the key absent. Keys are compared whole, so a name that differs only in
    // case, such as "Amp", misses.
    const char_reference_name_t* find(uint64_t key) const {
        for (size_t slot = first_slot(key); slots_[slot].entry != nullptr;
             slot = (slot + 1) % SLOT_COUNT)
            if (slots_[slot].key == key)
                return slots_[slot].entry;
        return nullptr;
    }

private:
    // At most half full, so that a probe ends soon.
    static constexpr size_t SLOT_BITS = 10;
    // A power of two (1024 slots), so the top SLOT_BITS bits of a product index the slots
    // directly.
    static constexpr size_t SLOT_COUNT = size_t{1} << SLOT_BITS;
    static_assert(2 * sizeof NAMES / sizeof NAMES[0] <= SLOT_COUNT, "the index is too full");

    // Multiplicative hashing: the 64-bit product wraps, and its top ten bits, always 0 to 1023,
    // pick the slot. The high bits depend on every byte of the key, while the low ones would
    // depend only on its first bytes.
    static size_t first_slot(uint64_t key) {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - SLOT_BITS));
    }

    struct slot_t {
        uint64_t key;
        const char_reference_name_t* entry;
    };
    // Zero-initialised: a null entry marks a free slot, which both the constructor and find rely
    // on.
    slot_t slots_[SLOT_COUNT] = {};
};

} // namespace

const char_reference_name_t* char_reference_named(std::string_view name) {
    // Built once, on the first call; C++ makes the initialisation of a function-local static
    // thread-safe.
    static const NameIndex index;
    // Empty names and names longer than any in the table have no entry; rejecting them here also
    // keeps name_key within eight bytes.
    if (name.empty() || name.size() > CHAR_REFERENCE_NAME_LONGEST)
        return nullptr;
    // Returns a pointer into NAMES, which lives for the whole program, or null.
    return index.find(name_key(name));
}
