// The encoding a browser reads a body in; see charset_sniff.h.
#include "text/charset_sniff.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "core/trim.h"
#include "text/mime_sniff.h"
#include "text/xml_entities.h"

namespace {

// Bytes a browser looks through for a <meta> charset in any case; past
// them it looks on only while it is still in the document's head.
const size_t PRESCAN_LIMIT = 1024;

bool whitespace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trimmed(std::string_view text) {
    return trimmed_by(text, whitespace);
}

// Tags that leave a document in its head, as Chromium reads it while it
// looks for a <meta> charset: any other tag (or any other end tag) ends
// the head, and with it the look past the first PRESCAN_LIMIT bytes.
const char* const HEAD_TAGS[] = {"script", "noscript", "style", "link", "meta",
                                 "object", "title",    "base"};
const char* const HEAD_START_TAGS[] = {"html", "head"};
// Elements whose content is text up to their end tag, never markup: a
// <meta> in a script's string or a title names nothing, and a '<' in a
// style sheet opens no tag. <plaintext> has no end.
const char* const RAW_TEXT_TAGS[] = {"script", "style",   "title",    "textarea", "xmp",
                                     "iframe", "noembed", "noframes", "plaintext"};

template <size_t N>
bool listed(const char* const (&names)[N], std::string_view name) {
    for (const char* listed_name : names)
        if (name == listed_name)
            return true;
    return false;
}

// The body, walked by the prescan: the first PRESCAN_LIMIT bytes, and on
// while the document is still in its head. Running past the body ends the
// prescan without an answer.
class Prescan {
public:
    Prescan(const char* data, size_t length)
        : data_(reinterpret_cast<const unsigned char*>(data)), end_(length) {}

    const charset_t* run();

private:
    struct attribute_t {
        std::string name;
        std::string value;
    };

    bool more() const { return position_ < end_; }
    unsigned char at() const { return data_[position_]; }
    // Whether the look goes on: within the first bytes, or in the head.
    bool looking() const { return more() && (in_head_ || position_ < PRESCAN_LIMIT); }
    bool starts(const char* text, bool ignoring_case) const;
    // After '<' or "</": the tag's name, lower-cased (empty for one longer
    // than any name looked for), and the position past it.
    std::string_view tag_name();
    // Past the content of a raw text element: to its end tag, or to the
    // end of the body (false) when it has none.
    bool skip_raw_text(std::string_view name);
    // The next attribute of a tag; false at its end ('>') or past the limit
    // (`out_of_bytes_` then set).
    bool attribute(attribute_t& found);
    // After "<meta" and a blank or '/': the encoding its attributes name.
    const charset_t* meta();

    const unsigned char* data_;
    size_t end_;
    size_t position_ = 0;
    bool out_of_bytes_ = false;
    bool in_head_ = true;
    char name_[12];
};

std::string_view Prescan::tag_name() {
    size_t length = 0;
    bool fits = true;
    while (more() && !whitespace(at()) && at() != '>' && at() != '/') {
        if (length < sizeof name_)
            name_[length++] = static_cast<char>(lower(at()));
        else
            fits = false;
        position_++;
    }
    return fits ? std::string_view(name_, length) : std::string_view();
}

bool Prescan::skip_raw_text(std::string_view name) {
    for (; position_ + 2 + name.size() <= end_; position_++) {
        if (data_[position_] != '<' || data_[position_ + 1] != '/')
            continue;
        size_t i = 0;
        while (i < name.size() && lower(data_[position_ + 2 + i]) == name[i])
            i++;
        size_t after = position_ + 2 + i;
        if (i == name.size() &&
            (after == end_ || whitespace(data_[after]) || data_[after] == '/' ||
             data_[after] == '>'))
            return true;
    }
    position_ = end_;
    return false;
}

bool Prescan::starts(const char* text, bool ignoring_case) const {
    size_t length = strlen(text);
    if (end_ - position_ < length)
        return false;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = data_[position_ + i];
        if ((ignoring_case ? lower(c) : c) != static_cast<unsigned char>(text[i]))
            return false;
    }
    return true;
}

bool Prescan::attribute(attribute_t& found) {
    found.name.clear();
    found.value.clear();
    while (more() && (whitespace(at()) || at() == '/'))
        position_++;
    if (!more()) {
        out_of_bytes_ = true;
        return false;
    }
    if (at() == '>')
        return false;
    // The name: up to '=' (once it has a character), a blank, '/' or '>'.
    for (;;) {
        if (!more()) {
            out_of_bytes_ = true;
            return false;
        }
        unsigned char c = at();
        if (c == '=' && !found.name.empty())
            break;
        if (whitespace(c)) {
            while (more() && whitespace(at()))
                position_++;
            if (!more()) {
                out_of_bytes_ = true;
                return false;
            }
            if (at() != '=')
                return true; // a name without a value
            break;
        }
        if (c == '/' || c == '>')
            return true;
        found.name += static_cast<char>(lower(c));
        position_++;
    }
    position_++; // the '='
    while (more() && whitespace(at()))
        position_++;
    if (!more()) {
        out_of_bytes_ = true;
        return false;
    }
    unsigned char c = at();
    if (c == '"' || c == '\'') {
        unsigned char quote = c;
        for (position_++; more(); position_++) {
            if (at() == quote) {
                position_++;
                return true;
            }
            found.value += static_cast<char>(lower(at()));
        }
        out_of_bytes_ = true;
        return false;
    }
    if (c == '>')
        return true;
    for (; more(); position_++) {
        if (whitespace(at()) || at() == '>')
            return true;
        found.value += static_cast<char>(lower(at()));
    }
    out_of_bytes_ = true;
    return false;
}

// The encoding the "charset=" of a content attribute's value names.
const charset_t* content_charset(std::string_view value) {
    size_t position = 0;
    for (;;) {
        size_t word = value.find("charset", position);
        if (word == std::string_view::npos)
            return nullptr;
        size_t next = word + 7;
        while (next < value.size() && whitespace(static_cast<unsigned char>(value[next])))
            next++;
        if (next >= value.size() || value[next] != '=') {
            position = next;
            continue;
        }
        next++;
        while (next < value.size() && whitespace(static_cast<unsigned char>(value[next])))
            next++;
        if (next >= value.size())
            return nullptr;
        char c = value[next];
        if (c == '"' || c == '\'') {
            size_t close = value.find(c, next + 1);
            if (close == std::string_view::npos)
                return nullptr;
            return charset_for_label(value.substr(next + 1, close - next - 1));
        }
        size_t stop = next;
        while (stop < value.size() && !whitespace(static_cast<unsigned char>(value[stop])) &&
               value[stop] != ';')
            stop++;
        return charset_for_label(value.substr(next, stop - next));
    }
}

const charset_t* Prescan::meta() {
    enum { UNKNOWN, NEEDED, NOT_NEEDED } need_pragma = UNKNOWN;
    bool got_pragma = false;
    bool charset_given = false;
    const charset_t* charset = nullptr;
    // Each of the three names counts once, the first time (a tag may hold
    // any number of other attributes: none of them is kept).
    bool seen_pragma = false, seen_content = false, seen_charset = false;
    attribute_t found;
    while (attribute(found)) {
        bool* seen = found.name == "http-equiv" ? &seen_pragma
                     : found.name == "content"  ? &seen_content
                     : found.name == "charset"  ? &seen_charset
                                                : nullptr;
        if (seen == nullptr || *seen)
            continue;
        *seen = true;
        if (found.name == "http-equiv") {
            got_pragma = got_pragma || found.value == "content-type";
        } else if (found.name == "content") {
            const charset_t* named = content_charset(found.value);
            if (named != nullptr && !charset_given) {
                charset = named;
                charset_given = true;
                need_pragma = NEEDED;
            }
        } else if (found.name == "charset") {
            charset = charset_for_label(found.value);
            charset_given = true;
            need_pragma = NOT_NEEDED;
        }
    }
    if (out_of_bytes_ || need_pragma == UNKNOWN || (need_pragma == NEEDED && !got_pragma) ||
        charset == nullptr)
        return nullptr;
    if (charset->kind == CHARSET_UTF16LE || charset->kind == CHARSET_UTF16BE)
        return &charset_utf8();
    if (charset->kind == CHARSET_USER_DEFINED)
        return &charset_windows1252();
    return charset;
}

const charset_t* Prescan::run() {
    attribute_t skipped;
    while (looking() && !out_of_bytes_) {
        if (starts("<!--", false)) {
            // Ends at the first "-->", whose dashes may be those of "<!--".
            size_t close = std::string_view(reinterpret_cast<const char*>(data_) + position_ + 2,
                                            end_ - position_ - 2)
                               .find("-->");
            if (close == std::string_view::npos)
                return nullptr;
            position_ += 2 + close + 3;
            continue;
        }
        if (starts("<meta", true) && position_ + 5 < end_ &&
            (whitespace(data_[position_ + 5]) || data_[position_ + 5] == '/')) {
            position_ += 6;
            const charset_t* charset = meta();
            if (charset != nullptr)
                return charset;
        } else if (at() == '<' && position_ + 1 < end_ &&
                   (letter(data_[position_ + 1]) ||
                    (data_[position_ + 1] == '/' && position_ + 2 < end_ &&
                     letter(data_[position_ + 2])))) {
            // Another tag: its attributes are read past, so that none of
            // their values is taken for a tag.
            bool end_tag = data_[position_ + 1] == '/';
            position_ += end_tag ? 2 : 1;
            std::string_view name = tag_name();
            if (!listed(HEAD_TAGS, name) && (end_tag || !listed(HEAD_START_TAGS, name)))
                in_head_ = false;
            // The name stays in name_ while the attributes are read.
            std::string_view raw_text =
                end_tag || !listed(RAW_TEXT_TAGS, name) ? std::string_view() : name;
            while (attribute(skipped)) {
            }
            if (!raw_text.empty() && !out_of_bytes_ && !skip_raw_text(raw_text))
                return nullptr;
            if (!raw_text.empty())
                continue;
        } else if (starts("<!", false) || starts("</", false) || starts("<?", false)) {
            while (more() && at() != '>')
                position_++;
        }
        position_++;
    }
    return nullptr;
}

} // namespace

bool media_type_is(const char* content_type, std::string_view type) {
    std::string_view named = mime_type_essence(content_type);
    return named.size() == type.size() && strncasecmp(named.data(), type.data(), type.size()) == 0;
}

bool html_document(const char* content_type) {
    return media_type_is(content_type, "") || media_type_is(content_type, "text/html");
}

// The encoding the start of an HTML or XML document gives it, as Chromium
// reads it before any <meta>: a UTF-16 "<?x" without a mark, or the
// encoding an XML declaration ("<?xml" exactly, first) names in its
// "encoding" (the first such word before its '>', then '=' and a quoted
// value, control bytes and blanks around the '='). A UTF-16 encoding named
// in bytes that read as ASCII is UTF-8. `declared` tells which.
static const charset_t* xml_start_encoding(const char* data, size_t length, bool* declared) {
    *declared = false;
    std::string_view start(data, length);
    if (start.size() >= 6 && start.substr(0, 6) == std::string_view("<\0?\0x\0", 6))
        return &charset_utf16le();
    if (start.size() >= 6 && start.substr(0, 6) == std::string_view("\0<\0?\0x", 6))
        return &charset_utf16be();
    if (start.substr(0, 5) != "<?xml")
        return nullptr;
    size_t end = start.find('>');
    if (end == std::string_view::npos)
        return nullptr;
    std::string_view declaration = start.substr(0, end);
    size_t at = declaration.find("encoding");
    if (at == std::string_view::npos)
        return nullptr;
    at += 8;
    auto skip_controls = [&]() {
        while (at < declaration.size() && static_cast<unsigned char>(declaration[at]) <= ' ')
            at++;
    };
    skip_controls();
    if (at >= declaration.size() || declaration[at] != '=')
        return nullptr;
    at++;
    skip_controls();
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\''))
        return nullptr;
    size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string_view::npos)
        return nullptr;
    const charset_t* named = charset_for_label(declaration.substr(at + 1, close - at - 1));
    if (named == nullptr)
        return nullptr;
    *declared = true;
    if (named->kind == CHARSET_UTF16LE || named->kind == CHARSET_UTF16BE)
        return &charset_utf8();
    return named;
}

std::string_view content_type_charset(const char* content_type, std::string& scratch) {
    if (content_type == nullptr)
        return "";
    std::string_view rest = content_type;
    size_t semicolon = rest.find(';');
    while (semicolon != std::string_view::npos) {
        rest.remove_prefix(semicolon + 1);
        size_t equals = rest.find_first_of("=;");
        if (equals == std::string_view::npos || rest[equals] == ';') {
            semicolon = equals;
            continue;
        }
        std::string_view name = trimmed(rest.substr(0, equals));
        rest.remove_prefix(equals + 1);
        std::string_view value;
        size_t start = 0;
        while (start < rest.size() && whitespace(static_cast<unsigned char>(rest[start])))
            start++;
        if (start < rest.size() && rest[start] == '"') {
            // A quoted string: '\' takes the next character as it is.
            scratch.clear();
            size_t i = start + 1;
            for (; i < rest.size() && rest[i] != '"'; i++) {
                if (rest[i] == '\\' && i + 1 < rest.size())
                    i++;
                scratch += rest[i];
            }
            value = scratch;
            semicolon = rest.find(';', i);
        } else {
            semicolon = rest.find(';');
            value = trimmed(rest.substr(0, semicolon));
        }
        if (name.size() == 7 && strncasecmp(name.data(), "charset", 7) == 0)
            return value;
    }
    return "";
}

const charset_t* meta_charset_prescan(const char* data, size_t length) {
    // Most pages name no charset in a <meta>: a look for "<meta" spares
    // them the walk through their tags.
    const char* end = data + length;
    bool meta = false;
    for (const char* p = static_cast<const char*>(memchr(data, '<', length));
         !meta && p != nullptr && p + 5 <= end;
         p = static_cast<const char*>(memchr(p + 1, '<', static_cast<size_t>(end - p - 1))))
        meta = strncasecmp(p + 1, "meta", 4) == 0;
    return meta ? Prescan(data, length).run() : nullptr;
}

// Whether the bytes read as ISO-2022-JP to Chromium's detector: seven-bit
// text (a byte of 0x80 or above makes it another encoding) holding an
// escape sequence of it (to ASCII, JIS X 0201 Roman or Katakana, JIS X
// 0208). Binary bodies, which hold such bytes, are never read so.
static bool reads_as_iso2022jp(const char* data, size_t length) {
    const char* end = data + length;
    bool escape = false;
    for (const char* p = static_cast<const char*>(memchr(data, 0x1B, length));
         !escape && p != nullptr && end - p >= 3;
         p = static_cast<const char*>(memchr(p + 1, 0x1B, static_cast<size_t>(end - p - 1))))
        escape = (p[1] == '(' && (p[2] == 'B' || p[2] == 'J' || p[2] == 'I')) ||
                 (p[1] == '$' && (p[2] == '@' || p[2] == 'B'));
    if (!escape)
        return false;
    for (size_t i = 0; i < length; i++)
        if (static_cast<unsigned char>(data[i]) >= 0x80)
            return false;
    return true;
}

charset_sniffed_t charset_sniff(const char* content_type, const char* data, size_t length) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return {&charset_utf8(), 3};
    if (length >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return {&charset_utf16be(), 2};
    if (length >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return {&charset_utf16le(), 2};
    std::string scratch;
    std::string_view label = content_type_charset(content_type, scratch);
    if (!label.empty()) {
        const charset_t* named = charset_for_label(label);
        if (named != nullptr)
            return {named, 0};
    }
    // An XML declaration Chromium honours in HTML too, where a <meta> may
    // still name another encoding; a UTF-16 start no <meta> can change.
    bool html = html_document(content_type);
    bool declared = false;
    const charset_t* xml_start =
        html || xml_document(content_type) ? xml_start_encoding(data, length, &declared) : nullptr;
    if (xml_start != nullptr && !declared)
        return {xml_start, 0};
    if (html) {
        const charset_t* meta = meta_charset_prescan(data, length);
        if (meta != nullptr)
            return {meta, 0};
    }
    if (xml_start != nullptr)
        return {xml_start, 0};
    // A page Chromium shows as text (any type but HTML's; no type at all may
    // be either) that names no encoding is read by its detector, which
    // takes seven-bit text with one escape of ISO-2022-JP for that encoding.
    if (!media_type_is(content_type, "text/html") && reads_as_iso2022jp(data, length))
        return {charset_for_label("iso-2022-jp"), 0};
    if (media_type_is(content_type, "text/plain")) {
        const charset_t* meta = meta_charset_prescan(data, length);
        if (meta != nullptr)
            return {meta, 0};
    }
    return {nullptr, 0};
}
