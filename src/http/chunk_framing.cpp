#include "http/chunk_framing.h"

#include <limits.h>

#include "core/misc.h"

// What follows the size and its extensions: the line end, or nothing.
static bool line_end_at(const char* line, size_t at, size_t length) {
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
        if (size > INT_MAX)
            return -1;
    }
    if (at == 0)
        return -1;
    while (at < length && (line[at] == ' ' || line[at] == '\t'))
        at++;
    if (at < length && line[at] == ';') {
        while (at < length && line[at] != '\r' && line[at] != '\n' && line[at] != '\0')
            at++;
    }
    return line_end_at(line, at, length) ? static_cast<int>(size) : -1;
}

bool chunk_data_end(const char* line, size_t length) {
    return length > 0 && line_end_at(line, 0, length);
}
