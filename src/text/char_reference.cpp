// HTML character references resolved as browsers do; see char_reference.h.
#include "text/char_reference.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "core/misc.h"
#include "text/char_reference_names.h"

namespace {

const uint32_t REPLACEMENT_CHARACTER = 0xFFFD;
// Any number above the last code point reads the same: digits past it
// are not counted further, so that no run of digits overflows.
const uint32_t PAST_LAST_CODE_POINT = 0x110000;

// The characters windows-1252 gives the bytes 0x80 to 0x9F, which a
// numeric reference to that number reads as: pages written in that code
// page named its bytes so. 0 where the code page has none.
const uint16_t WINDOWS_1252_C1[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

const size_t NOT_A_REFERENCE = std::string_view::npos;

// A reference read: where it ends (NOT_A_REFERENCE when none begins
// there), and the one or two characters it gives, the second 0 when one.
struct reference_t {
    size_t end;
    uint32_t characters[2];
};

bool ascii_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint32_t number_read_as(uint32_t number) {
    if (number == 0 || number >= PAST_LAST_CODE_POINT || (number >= 0xD800 && number <= 0xDFFF))
        return REPLACEMENT_CHARACTER;
    if (number >= 0x80 && number <= 0x9F && WINDOWS_1252_C1[number - 0x80] != 0)
        return WINDOWS_1252_C1[number - 0x80];
    return number;
}

// The numeric reference whose digits (or 'x' and digits) begin at `at`.
reference_t numeric_reference(std::string_view text, size_t at) {
    bool hexadecimal = at < text.size() && (text[at] == 'x' || text[at] == 'X');
    size_t end = hexadecimal ? at + 1 : at;
    size_t first_digit = end;
    uint32_t number = 0;
    for (; end < text.size(); end++) {
        char c = text[end];
        int digit = hexadecimal ? hex_digit_value(static_cast<unsigned char>(c))
                                : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0)
            break;
        number = std::min<uint32_t>(number * (hexadecimal ? 16 : 10) + static_cast<uint32_t>(digit),
                                    PAST_LAST_CODE_POINT);
    }
    if (end == first_digit)
        return {NOT_A_REFERENCE, {0, 0}};
    if (end < text.size() && text[end] == ';')
        end++;
    return {end, {number_read_as(number), 0}};
}

// The named reference whose name begins at `at`: the name and its ';', or
// else the longest name taken without ';' that begins there.
reference_t named_reference(std::string_view text, size_t at) {
    // Letters and digits, up to one more than the longest name: a run that
    // long is no name with ';', though a name without one may begin it.
    size_t run = 0;
    while (at + run < text.size() && run <= CHAR_REFERENCE_NAME_LONGEST &&
           ascii_alphanumeric(text[at + run]))
        run++;
    // A name with its ';' spans the whole run, so it is longer than any
    // name without one found inside the run.
    if (run <= CHAR_REFERENCE_NAME_LONGEST && at + run < text.size() && text[at + run] == ';') {
        const char_reference_name_t* named = char_reference_named(text.substr(at), run);
        if (named != nullptr)
            return {at + run + 1, {named->code_points[0], named->code_points[1]}};
    }
    const char_reference_name_t* named = char_reference_legacy_prefix(text.substr(at), run);
    if (named == nullptr)
        return {NOT_A_REFERENCE, {0, 0}};
    return {at + strlen(named->name), {named->code_points[0], named->code_points[1]}};
}

// Appends text[from, to) to out, without its NUL bytes when `nuls_dropped`.
void append_run(std::string& out, std::string_view text, size_t from, size_t to,
                bool nuls_dropped) {
    if (nuls_dropped)
        append_without_nuls(out, text.substr(from, to - from));
    else
        out.append(text.data() + from, to - from);
}

} // namespace

void append_without_nuls(std::string& out, std::string_view text) {
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end) {
        const char* nul = static_cast<const char*>(memchr(at, '\0', static_cast<size_t>(end - at)));
        const char* stop = nul != nullptr ? nul : end;
        out.append(at, static_cast<size_t>(stop - at));
        at = stop;
        // A run of NULs is passed over at once, eight bytes at a time: a
        // bomb's zeros cost a look, not a call per byte.
        for (uint64_t word = 0; end - at >= 8; at += 8) {
            memcpy(&word, at, sizeof word);
            if (word != 0)
                break;
        }
        while (at < end && *at == '\0')
            at++;
    }
}

uint32_t windows1252_character(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F ? WINDOWS_1252_C1[byte - 0x80] : byte;
}

bool char_references_resolve(std::string_view text, std::string& out, bool nuls_dropped) {
    out.clear();
    bool resolved = false;
    size_t copied = 0; // text before this is in out
    size_t ampersand = text.find('&');
    while (ampersand != std::string_view::npos) {
        size_t after = ampersand + 1;
        reference_t reference = after < text.size() && text[after] == '#'
                                    ? numeric_reference(text, after + 1)
                                    : named_reference(text, after);
        if (reference.end == NOT_A_REFERENCE) {
            ampersand = text.find('&', after);
            continue;
        }
        // Room for the text at its longest, so that appending never
        // moves it. Its NUL bytes, when dropped, take none: a page of
        // zeros with one reference costs no buffer of its size.
        if (!resolved) {
            size_t kept = text.size();
            if (nuls_dropped)
                kept -= static_cast<size_t>(std::count(text.begin(), text.end(), '\0'));
            out.reserve(kept + kept / CHAR_REFERENCE_GROWTH_DIVISOR);
        }
        append_run(out, text, copied, ampersand, nuls_dropped);
        append_utf8(out, reference.characters[0]);
        if (reference.characters[1] != 0)
            append_utf8(out, reference.characters[1]);
        copied = reference.end;
        resolved = true;
        ampersand = text.find('&', reference.end);
    }
    if (resolved)
        append_run(out, text, copied, text.size(), nuls_dropped);
    return resolved;
}
