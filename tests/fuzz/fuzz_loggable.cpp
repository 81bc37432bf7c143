// Fuzz target of what the logs show of a value (core/loggable.h): the shown
// text has nothing left to escape (no control, no C1 control in any form,
// no U+2028 or U+2029, none of the named field enders), keeps every byte
// that needs no escape, and a copy into an area of any size is the start
// of the whole text, whole units and whole escapes only.
#include <stdint.h>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string shown = loggable(text);
    FUZZ_CHECK(loggable_clean_length(shown.data(), shown.size()) == shown.size());
    FUZZ_CHECK(!breaks_a_line(shown));
    size_t clean = loggable_clean_length(text.data(), text.size());
    FUZZ_CHECK(shown.compare(0, clean, text, 0, clean) == 0);
    FUZZ_CHECK((clean == text.size()) == (shown == text));

    std::string field;
    loggable_append(field, text.data(), text.size(), " \"");
    FUZZ_CHECK(field.find_first_of(" \"") == std::string::npos);
    FUZZ_CHECK(!breaks_a_line(field));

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
    return 0;
}
