/*
 * Turns configuration text into lists and looks up choices in them. StringList::parse appends the
 * pieces of a text split at a separator; both the StringList and the Couple constructors go
 * through it, and Couple keeps the result only when exactly two pieces came out, otherwise
 * throwing ConfigError. display and get_strlist write one item into a caller's fixed buffer.
 * StringSelectVector finds a choice by its value, either ignoring case (throwing when none
 * matches) or exactly (returning -1).
 */
#include "config/config_lists.h"

#include <stdio.h>
#include <strings.h>

#include "core/log.h"
#include "core/misc.h"

StringList::StringList(const std::string& text, char separator) {
    parse(text, separator);
}

void StringList::parse(const std::string& text, char separator) {
    std::string::size_type start = 0;
    while (start < text.size()) {
        // For "a,,b" with ',' the loop finds separators at 1 and 2, pushing "a" and then "", and
        // the npos branch pushes "b".
        std::string::size_type end = text.find(separator, start);
        if (end == std::string::npos) {
            push_back(text.substr(start));
            return;
        }
        push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // A text ending in the separator stops here: the empty rest adds nothing.
}

int StringList::has(const std::string& text) const {
    if (text.empty())
        return 0;
    for (const std::string& item : *this)
        if (item == text)
            return 1;
    return 0;
}

int StringList::show_p(const char* label, const std::string& name) const {
    putlog(LOG_PROFILES, "%s Profile: %s", label, name.c_str());
    return 1;
}

int StringList::display(const std::string& item, char* area, size_t size) {
    if (size == 0)
        return 0;
    int wanted = snprintf(area, size, "%s,", item.c_str());
    if (wanted < 0)
        return 0;
    // snprintf returns the full length it wanted; for item "abc" and size 3 it wants 4, writes
    // "ab", and 2 is returned.
    return static_cast<size_t>(wanted) < size ? wanted : static_cast<int>(size - 1);
}

void StringList::get_strlist(const std::string& item, char* area, size_t size) {
    s_strncpy(area, item.c_str(), size);
}

Couple::Couple(const std::string& text) {
    parse(text, ',');
    // "a,b," still passes because the trailing separator adds nothing, while "a" or "a,b,c"
    // throws.
    if (size() != 2) {
        clear();
        throw ConfigError();
    }
}

std::string Couple::first() const {
    // Relies on the two items the constructor checked for.
    return front();
}

std::string Couple::second() const {
    return back();
}

StringSelect::StringSelect(std::string value_, std::string comment_, std::string desc_, bool selected_)
    : value(std::move(value_)), comment(std::move(comment_)), desc(std::move(desc_)), selected(selected_) {}

void StringSelectVector::reset() {
    for (StringSelect& choice : *this)
        choice.selected = false;
}

int StringSelectVector::case_indexof(const std::string& text) const {
    for (size_type i = 0; i < size(); ++i)
        if (strcasecmp((*this)[i].value.c_str(), text.c_str()) == 0)
            return static_cast<int>(i);
    throw ConfigError();
}

int StringSelectVector::indexof(const std::string& text) const {
    for (size_type i = 0; i < size(); ++i)
        if ((*this)[i].value == text)
            return static_cast<int>(i);
    return -1;
}
