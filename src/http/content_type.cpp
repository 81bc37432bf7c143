// The media type a browser reads in Content-Type lines; see content_type.h.
#include "http/content_type.h"

#include <strings.h>

#include "core/trim.h"

namespace {

bool http_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text) {
    return trimmed_by(text, http_whitespace);
}

// From `at` (just past an opening quote): the position just past the
// closing quote, or the end of the text. '\' takes the next character.
size_t past_quoted(std::string_view text, size_t at) {
    while (at < text.size()) {
        char c = text[at++];
        if (c == '\\' && at < text.size())
            at++;
        else if (c == '"')
            break;
    }
    return at;
}

// One element read as a MIME type: its essence and the value of its first
// charset parameter (as written; empty when it names none). False when it
// is no MIME type.
struct mime_read_t {
    std::string_view essence;
    std::string_view charset;
};

bool read_mime(std::string_view element, mime_read_t& read) {
    size_t type_end = element.find_first_of(" \t;(");
    read.essence = element.substr(0, type_end);
    size_t slash = read.essence.find('/');
    if (slash == std::string_view::npos || slash == 0 || read.essence == "*/*")
        return false;
    size_t semicolon = element.find(';', read.essence.size());
    read.charset = std::string_view();
    bool charset_seen = false;
    while (semicolon != std::string_view::npos) {
        size_t start = semicolon + 1;
        while (start < element.size() && http_whitespace(element[start]))
            start++;
        size_t end = start;
        while (end < element.size() && element[end] != ';' && element[end] != '=')
            end++;
        std::string_view name = trimmed(element.substr(start, end - start));
        if (end == element.size() || element[end] == ';') {
            semicolon = end == element.size() ? std::string_view::npos : end;
            continue;
        }
        size_t value_start = end + 1, value_end;
        if (value_start < element.size() && element[value_start] == '"') {
            value_end = past_quoted(element, value_start + 1);
            semicolon = element.find(';', value_end);
        } else {
            semicolon = element.find(';', value_start);
            value_end = semicolon == std::string_view::npos ? element.size() : semicolon;
        }
        std::string_view value = trimmed(element.substr(value_start, value_end - value_start));
        if (!charset_seen && !value.empty() && name.size() == 7 &&
            strncasecmp(name.data(), "charset", 7) == 0) {
            read.charset = value;
            charset_seen = true;
        }
    }
    return true;
}

bool same_essence(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

bool content_type_browser_reading(std::string_view values, std::string& out) {
    std::string_view chosen, essence, charset;
    bool charset_carried = false;
    size_t start = 0;
    while (start <= values.size()) {
        size_t end = start;
        while (end < values.size() && values[end] != ',')
            end = values[end] == '"' ? past_quoted(values, end + 1) : end + 1;
        std::string_view element = trimmed(values.substr(start, end - start));
        start = end + 1;
        mime_read_t read;
        if (!read_mime(element, read))
            continue;
        chosen = element;
        if (!same_essence(read.essence, essence)) {
            essence = read.essence;
            charset = read.charset;
            charset_carried = false;
        } else if (read.charset.empty()) {
            charset_carried = !charset.empty();
        } else {
            charset = read.charset;
            charset_carried = false;
        }
    }
    if (chosen.empty())
        return false;
    out.assign(chosen);
    if (charset_carried) {
        out += "; charset=";
        out += charset;
    }
    return true;
}
