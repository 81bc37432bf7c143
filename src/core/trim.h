// Taking blanks off both ends of a text, where each reader has its own idea
// of a blank (HTTP's optional white space, HTML's or ASCII white space).
#pragma once

#include <string_view>

// `text` without the characters `blank` accepts at either end, as a view
// into it.
template <typename Blank>
std::string_view trimmed_by(std::string_view text, Blank blank) {
    while (!text.empty() && blank(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && blank(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}
