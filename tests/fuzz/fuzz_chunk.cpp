// Fuzz target of the chunk framing lines: a size line is taken only in its
// strict form, and what is taken states the size its digits say; a line end
// after a chunk's data is nothing but CR LF or LF; a trailer line is taken
// as a field only when it is one (a request's strictly, a response's as its
// header is read), so that no start line of a message passes for a field.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_check.h"
#include "core/misc.h"
#include "http/chunk_framing.h"

namespace {

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void check_size_line(const char* line, size_t length)
{
    int size = chunk_size_parse(line, length);
    if (size < 0)
        return;
    // Accepted: digits first, their value is the size, and the rest is
    // blanks, an extension and a line end only.
    size_t digits = 0;
    while (digits < length && hex_digit(line[digits]))
        digits++;
    FUZZ_CHECK(digits > 0);
    FUZZ_CHECK(size == (int)strtoll(std::string(line, digits).c_str(), NULL, 16));
    const char* end = (const char*)memchr(line, '\n', length);
    FUZZ_CHECK(end == NULL || end == line + length - 1);
    for (size_t at = digits; at < length; at++)
        FUZZ_CHECK(line[at] != '\0' && (line[at] != '\r' || at + 2 == length));
    // The same digits with an extension, or with CR LF, say the same.
    std::string plain(line, digits);
    FUZZ_CHECK(chunk_size_parse((plain + "\r\n").data(), digits + 2) == size);
    FUZZ_CHECK(chunk_size_parse((plain + ";x=y\r\n").data(), digits + 6) == size);
}

bool field_control(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

void check_trailer_line(const char* line, size_t length)
{
    size_t end = length;
    if (end > 0 && line[end - 1] == '\n')
        end--;
    if (end > 0 && length > 0 && line[length - 1] == '\n' && line[end - 1] == '\r')
        end--;
    for (int response = 0; response < 2; response++) {
        bool field_before = true;
        TrailerLine taken = chunk_trailer_line(line, length, response != 0, &field_before);
        FUZZ_CHECK(field_before == (taken == TRAILER_FIELD));
        // The end is a line end alone.
        FUZZ_CHECK((taken == TRAILER_END) == (end == 0 && end < length));
        if (taken != TRAILER_FIELD)
            continue;
        for (size_t at = 0; at < end; at++)
            FUZZ_CHECK(!field_control((unsigned char)line[at]));
        if (line[0] == ' ' || line[0] == '\t') {
            // A fold: a response's, after a field line only.
            FUZZ_CHECK(response);
            bool alone = false;
            FUZZ_CHECK(chunk_trailer_line(line, length, true, &alone) == TRAILER_BROKEN);
            continue;
        }
        // A token, then its ':' (a response's after blanks).
        size_t name = 0;
        while (name < end && is_token_char((unsigned char)line[name]))
            name++;
        FUZZ_CHECK(name > 0);
        size_t colon = name;
        while (response && colon < end && (line[colon] == ' ' || line[colon] == '\t'))
            colon++;
        FUZZ_CHECK(colon < end && line[colon] == ':');
        // What a request's reader takes, a response's takes too.
        if (!response) {
            bool again = false;
            FUZZ_CHECK(chunk_trailer_line(line, length, true, &again) == TRAILER_FIELD);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = (const char*)data;
    check_size_line(text, size);
    check_trailer_line(text, size);
    bool end = chunk_data_end(text, size);
    FUZZ_CHECK(end == ((size == 1 && text[0] == '\n') ||
                       (size == 2 && text[0] == '\r' && text[1] == '\n')));
    // A size written by the proxy's own framing always reads back.
    if (size >= 4) {
        unsigned value = (unsigned)data[0] | (unsigned)data[1] << 8 | (unsigned)data[2] << 16 |
                         (unsigned)(data[3] & 0x7f) << 24;
        char frame[32];
        int length = snprintf(frame, sizeof frame, "%x\r\n", value);
        FUZZ_CHECK(chunk_size_parse(frame, (size_t)length) == (int)value);
    }
    return 0;
}
