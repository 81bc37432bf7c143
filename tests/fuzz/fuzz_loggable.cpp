// Fuzz target of what the logs show of a value (core/loggable.h): the shown
// text breaks no line (no control, no C1 control in any form, no U+2028 or
// U+2029, none of the named field enders), holds a backslash only as the
// start of an escape, reads back as the value byte for byte, keeps every
// byte that needs no escape, and a copy into an area of any size is the
// start of the whole text, whole units and whole escapes only. Where a
// URL's password lies, whole or in the pieces of a request line, is found
// within the text, after a ':'.
#include <stdint.h>
#include <string.h>

#include <string>

#include "core/loggable.h"
#include "fuzz_check.h"

namespace {

bool breaks_a_line(const std::string& text) {
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        if (c >= 0x80 && c <= 0x9F) {
            // Only as a part of a valid sequence of another character.
            bool after_lead = i > 0 && static_cast<unsigned char>(text[i - 1]) >= 0xC0;
            bool inside = i > 0 && static_cast<unsigned char>(text[i - 1]) >= 0x80;
            if (!after_lead && !inside)
                return true;
            if (i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xC2)
                return true; // U+0080-U+009F
        }
        if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
            return true;
    }
    return false;
}

const char HEX_DIGITS[] = "0123456789ABCDEF";

// The value a shown text stands for, read as a reader of the logs does;
// false when a backslash begins anything but "\xHH" (uppercase digits).
bool read_back(const std::string& shown, std::string* value) {
    value->clear();
    size_t at = 0;
    for (size_t slash; (slash = shown.find('\\', at)) != std::string::npos; at = slash + 4) {
        value->append(shown, at, slash - at);
        if (slash + 4 > shown.size() || shown[slash + 1] != 'x')
            return false;
        const char* high = strchr(HEX_DIGITS, shown[slash + 2]);
        const char* low = strchr(HEX_DIGITS, shown[slash + 3]);
        if (shown[slash + 2] == '\0' || shown[slash + 3] == '\0' || high == nullptr ||
            low == nullptr)
            return false;
        *value += static_cast<char>((high - HEX_DIGITS) << 4 | (low - HEX_DIGITS));
    }
    value->append(shown, at, std::string::npos);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string shown = loggable(text);
    FUZZ_CHECK(!breaks_a_line(shown));
    std::string value;
    FUZZ_CHECK(read_back(shown, &value) && value == text);
    size_t clean = loggable_clean_length(text.data(), text.size());
    FUZZ_CHECK(shown.compare(0, clean, text, 0, clean) == 0);
    FUZZ_CHECK((clean == text.size()) == (shown == text));

    std::string field;
    loggable_append(field, text.data(), text.size(), " \"");
    FUZZ_CHECK(field.find_first_of(" \"") == std::string::npos);
    FUZZ_CHECK(!breaks_a_line(field));
    FUZZ_CHECK(read_back(field, &value) && value == text);

    const size_t rooms[] = {0, 1, 3, 4, 7, 8, 12, shown.size() / 2, shown.size(),
                            shown.size() + 1};
    for (size_t room : rooms) {
        std::string area(room + 1, '\0');
        size_t consumed = 0;
        size_t written = loggable_copy(&area[0], room, text.data(), text.size(), &consumed);
        FUZZ_CHECK(written <= room && consumed <= text.size());
        FUZZ_CHECK(shown.compare(0, written, area, 0, written) == 0);
        FUZZ_CHECK(loggable(text.substr(0, consumed)) == area.substr(0, written));
        if (room >= shown.size())
            FUZZ_CHECK(written == shown.size() && consumed == text.size());
    }

    // A password's span, whole or in a request line's pieces, starts after
    // a ':' and lies within the text; a password a URL reader finds whole
    // is the one a request line shows hidden.
    size_t at = 0, span = 0;
    bool whole = url_password_span(text.data(), text.size(), &at, &span);
    if (whole)
        FUZZ_CHECK(at > 0 && text[at - 1] == ':' && at + span <= text.size());
    size_t line_at = 0, line_span = 0;
    if (request_target_password_span(text.data(), text.size(), &line_at, &line_span)) {
        FUZZ_CHECK(line_at > 0 && text[line_at - 1] == ':' && line_at + line_span <= text.size());
        if (whole)
            FUZZ_CHECK(line_at == at && line_span == span);
    } else {
        FUZZ_CHECK(!whole);
    }
    return 0;
}
