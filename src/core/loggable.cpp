#include "core/loggable.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include "core/utf8.h"

namespace {

const char HEX[] = "0123456789ABCDEF";

bool line_breaking(uint32_t code) {
    return code <= 0x9F || code == 0x2028 || code == 0x2029;
}

bool ascii_escaped(unsigned char c, const char* enders) {
    return c < 0x20 || c == 0x7F || c == '\\' ||
           (enders != nullptr && strchr(enders, c) != nullptr);
}

} // namespace

size_t loggable_unit(const char* text, size_t length, const char* enders, bool* escaped) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    if (p[0] < 0x80) {
        *escaped = ascii_escaped(p[0], enders);
        return 1;
    }
    uint32_t code = 0;
    size_t size = utf8_sequence(p, length, &code);
    if (size == 0) {
        // A lone byte: C1 to whoever reads bytes as Latin-1.
        *escaped = p[0] <= 0x9F;
        return 1;
    }
    *escaped = line_breaking(code);
    return size;
}

size_t loggable_clean_length(const char* text, size_t length, const char* enders) {
    // The enders, and the backslash that begins an escape, as a bit set:
    // every byte of every record field is looked at here.
    uint64_t ender_bits[2] = {0, 0};
    ender_bits['\\' >> 6] |= uint64_t(1) << ('\\' & 63);
    for (const char* e = enders; e != nullptr && *e != '\0'; e++) {
        unsigned char c = static_cast<unsigned char>(*e);
        if (c < 0x80)
            ender_bits[c >> 6] |= uint64_t(1) << (c & 63);
    }
    size_t at = 0;
    while (at < length) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        // Printable ASCII, the bulk of every log, decides at once.
        if (c >= 0x20 && c < 0x7F && ((ender_bits[c >> 6] >> (c & 63)) & 1) == 0) {
            at++;
            continue;
        }
        bool escaped;
        size_t size = loggable_unit(text + at, length - at, enders, &escaped);
        if (escaped)
            return at;
        at += size;
    }
    return length;
}

void loggable_append(std::string& out, const char* text, size_t length, const char* enders) {
    size_t at = 0;
    while (at < length) {
        size_t clean = loggable_clean_length(text + at, length - at, enders);
        out.append(text + at, clean);
        at += clean;
        if (at == length)
            break;
        bool escaped;
        size_t size = loggable_unit(text + at, length - at, enders, &escaped);
        for (size_t i = 0; i < size; i++) {
            unsigned char c = static_cast<unsigned char>(text[at + i]);
            char escape[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        at += size;
    }
}

size_t loggable_copy(char* out, size_t room, const char* text, size_t length, size_t* consumed) {
    size_t in = 0, written = 0;
    while (in < length) {
        bool escaped;
        size_t size = loggable_unit(text + in, length - in, nullptr, &escaped);
        size_t needed = escaped ? 4 * size : size;
        if (written + needed > room)
            break;
        for (size_t i = 0; i < size; i++) {
            unsigned char c = static_cast<unsigned char>(text[in + i]);
            if (escaped) {
                out[written++] = '\\';
                out[written++] = 'x';
                out[written++] = HEX[c >> 4];
                out[written++] = HEX[c & 0xF];
            } else {
                out[written++] = static_cast<char>(c);
            }
        }
        in += size;
    }
    *consumed = in;
    return written;
}

std::string loggable(const char* text) {
    std::string out;
    if (text != nullptr)
        loggable_append(out, text, strlen(text));
    return out;
}

std::string loggable(const std::string& text) {
    std::string out;
    loggable_append(out, text.data(), text.size());
    return out;
}

bool url_password_span(const char* text, size_t length, size_t* at, size_t* size) {
    size_t scheme = 0;
    while (scheme < length && (isalnum(static_cast<unsigned char>(text[scheme])) ||
                               strchr("+-.", text[scheme]) != nullptr))
        scheme++;
    if (scheme == 0 || length - scheme < 3 || memcmp(text + scheme, "://", 3) != 0)
        return false;
    size_t authority = scheme + 3;
    size_t end = authority;
    while (end < length && text[end] != '/' && text[end] != '?' && text[end] != '#')
        end++;
    const char* last_at =
        static_cast<const char*>(memrchr(text + authority, '@', end - authority));
    if (last_at == nullptr)
        return false;
    size_t user_end = static_cast<size_t>(last_at - text);
    const char* colon =
        static_cast<const char*>(memchr(text + authority, ':', user_end - authority));
    if (colon == nullptr)
        return false;
    *at = static_cast<size_t>(colon - text) + 1;
    *size = user_end - *at;
    return true;
}

bool request_target_password_span(const char* text, size_t length, size_t* at, size_t* size) {
    if (url_password_span(text, length, at, size))
        return true;
    const char* end = text + length;
    const char* scheme_end = text;
    while (scheme_end < end && (isalnum(static_cast<unsigned char>(*scheme_end)) ||
                                (*scheme_end != '\0' && strchr("+-.", *scheme_end) != nullptr)))
        scheme_end++;
    if (scheme_end == text || end - scheme_end < 3 || memcmp(scheme_end, "://", 3) != 0)
        return false;
    const char* authority = scheme_end + 3;
    const char* colon = authority;
    while (colon < end && *colon != ':' && memchr("@/?#", *colon, 4) == nullptr)
        colon++;
    if (colon == end || *colon != ':')
        return false;
    const char* after = colon + 1;
    const char* word_end = after;
    while (word_end < end && memchr("/?# \t", *word_end, 5) == nullptr)
        word_end++;
    bool port = true;
    for (const char* c = after; c < word_end; c++)
        port = port && isdigit(static_cast<unsigned char>(*c));
    if (port)
        return false;
    const char* last_at =
        static_cast<const char*>(memrchr(after, '@', static_cast<size_t>(end - after)));
    const char* until = last_at != nullptr ? last_at : word_end;
    *at = static_cast<size_t>(after - text);
    *size = static_cast<size_t>(until - after);
    return true;
}

std::string url_password_hidden(const std::string& url) {
    size_t at = 0, size = 0;
    if (!url_password_span(url.data(), url.size(), &at, &size))
        return url;
    std::string shown = url;
    shown.replace(at, size, "***");
    return shown;
}
