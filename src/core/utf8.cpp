/*
 * Checks UTF-8: utf8_sequence decodes one multi-byte sequence from its lead byte, the range its
 * second byte must fall in and its continuation bytes; utf8_valid walks a NUL-terminated text,
 * stepping over bytes below 0x80 itself and handing every other byte to utf8_sequence.
 */
#include "core/utf8.h"

#include <string.h>

static bool continuation(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

// The second byte's range rules out the overlong forms, the surrogates and
// what lies beyond U+10FFFF.
size_t utf8_sequence(const unsigned char* p, size_t length, uint32_t* code) {
    unsigned char lead = p[0];
    size_t size;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Testing length first keeps p[1] and the later bytes from being read past the end when fewer
    // than size bytes remain.
    if (length < size || p[1] < low || p[1] > high)
        return 0;
    // Keeps the lead's payload bits: size 2 masks with 0x1F, 3 with 0x0F, 4 with 0x07; C3 A9 gives
    // 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t value = lead & (0x7F >> size);
    for (size_t i = 1; i < size; i++) {
        if (!continuation(p[i]))
            return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    *code = value;
    return size;
}

bool utf8_valid(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t length = strlen(text);
    while (length > 0) {
        size_t size = 1;
        uint32_t code;
        if (*p >= 0x80 && (size = utf8_sequence(p, length, &code)) == 0)
            return false;
        p += size;
        length -= size;
    }
    return true;
}
