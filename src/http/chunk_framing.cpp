/*
 * Reads the framing lines of chunked bodies only within the given length, so a line needs no
 * terminating NUL. chunk_size_parse and chunk_data_end share line_end_at for what may end a line.
 * chunk_trailer_line sorts trailer lines and updates the field_before flag, which its caller
 * passes from each line to the next.
 */
#include "http/chunk_framing.h"

#include <limits.h>

#include "core/misc.h"

// What follows the size and its extensions: the line end, or nothing.
static bool line_end_at(const char* line, size_t at, size_t length) {
    // A text that ends here with no line end (a line read only in part) is accepted.
    if (at == length)
        return true;
    if (line[at] == '\n')
        return at + 1 == length;
    return line[at] == '\r' && at + 2 == length && line[at + 1] == '\n';
}

int chunk_size_parse(const char* line, size_t length) {
    size_t at = 0;
    long long size = 0;
    for (; at < length; at++) {
        int digit = hex_digit_value(static_cast<unsigned char>(line[at]));
        if (digit < 0)
            break;
        size = size * 16 + digit;
        // Checking after each digit keeps the sum within long long: "80000000" comes to one more
        // than INT_MAX and gives -1.
        if (size > INT_MAX)
            return -1;
    }
    if (at == 0)
        return -1;
    while (at < length && (line[at] == ' ' || line[at] == '\t'))
        at++;
    // The extensions run to the first CR, LF or NUL, and the line end must stand exactly there, so
    // a NUL inside the extensions fails the line.
    if (at < length && line[at] == ';') {
        while (at < length && line[at] != '\r' && line[at] != '\n' && line[at] != '\0')
            at++;
    }
    return line_end_at(line, at, length) ? static_cast<int>(size) : -1;
}

bool chunk_data_end(const char* line, size_t length) {
    // The check on length is needed because line_end_at accepts an empty text, which is no line
    // end after data.
    return length > 0 && line_end_at(line, 0, length);
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A byte no field line holds (RFC 9110 5.5): a control but the tab, or DEL.
static bool is_field_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

TrailerLine chunk_trailer_line(const char* line, size_t length, bool response,
                               bool* field_before) {
    bool after_field = *field_before;
    *field_before = false;
    // The line without its line end, which is CR LF or a lone LF.
    size_t end = length;
    // Only LF, or CR LF, is taken off; a lone trailing CR stays and fails as a control byte.
    if (end > 0 && line[end - 1] == '\n') {
        end--;
        if (end > 0 && line[end - 1] == '\r')
            end--;
    }
    // A line of only "\r\n" or "\n" ends the trailer; a text of zero bytes is broken.
    if (end == 0)
        return end < length ? TRAILER_END : TRAILER_BROKEN;
    for (size_t at = 0; at < end; at++)
        if (is_field_control(static_cast<unsigned char>(line[at])))
            return TRAILER_BROKEN;
    // A continuation line is valid only in a response and only right after a field line; it keeps
    // field_before set, so several such lines may follow.
    if (is_blank(line[0])) {
        if (!response || !after_field)
            return TRAILER_BROKEN;
        *field_before = true;
        return TRAILER_FIELD;
    }
    size_t at = 0;
    while (at < end && is_token_char(static_cast<unsigned char>(line[at])))
        at++;
    if (at == 0)
        return TRAILER_BROKEN;
    // Blanks between the name and its ':' are allowed only in a response's trailer.
    if (response)
        while (at < end && is_blank(line[at]))
            at++;
    if (at == end || line[at] != ':')
        return TRAILER_BROKEN;
    *field_before = true;
    return TRAILER_FIELD;
}
