#include "auth/ntlm_message.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "auth/base64.h"
#include "core/misc.h"

namespace {

const char SIGNATURE[] = "NTLMSSP"; // with its terminator: 8 bytes
const uint32_t AUTHENTICATE_MESSAGE = 3;
const uint32_t NEGOTIATE_UNICODE = 0x00000001;
// Offsets in an authenticate message: the type, the user name's field
// (length, room, offset), the flags.
const size_t TYPE_AT = 8;
const size_t USER_FIELD_AT = 36;
const size_t USER_FIELD_END = USER_FIELD_AT + 8;
const size_t FLAGS_AT = 60;

uint16_t read16(const unsigned char* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

uint32_t read32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// UTF-16LE to UTF-8; a unit that pairs with nothing is "?", and so is an
// odd last byte.
std::string from_utf16(const unsigned char* text, size_t length) {
    std::string out;
    size_t i = 0;
    while (i + 1 < length) {
        uint32_t unit = read16(text + i);
        i += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
            uint32_t low = read16(text + i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 2;
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        // A NUL in a name would cut it wherever it is used as a C string.
        if (unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF))
            out += '?';
        else
            append_utf8(out, unit);
    }
    if (i < length)
        out += '?';
    return out;
}

} // namespace

std::string ntlm_message_user(const char* credentials) {
    if (credentials == nullptr || strncasecmp(credentials, "NTLM", 4) != 0 ||
        (credentials[4] != ' ' && credentials[4] != '\t'))
        return std::string();
    const char* encoded = credentials + 4;
    while (*encoded == ' ' || *encoded == '\t')
        encoded++;
    // Four characters give at most three bytes: a longer text is refused
    // before anything is decoded.
    size_t characters = strlen(encoded);
    if (characters / 4 * 3 > NTLM_MESSAGE_MAX + 3)
        return std::string();
    std::vector<char> decoded(NTLM_MESSAGE_MAX);
    int length = from64tobits(decoded.data(), encoded, decoded.size());
    if (length < 0 || static_cast<size_t>(length) < USER_FIELD_END)
        return std::string();
    const unsigned char* message = reinterpret_cast<const unsigned char*>(decoded.data());
    size_t size = static_cast<size_t>(length);
    if (memcmp(message, SIGNATURE, sizeof SIGNATURE) != 0 ||
        read32(message + TYPE_AT) != AUTHENTICATE_MESSAGE)
        return std::string();
    size_t name_length = read16(message + USER_FIELD_AT);
    size_t name_at = read32(message + USER_FIELD_AT + 4);
    if (name_at > size || name_length > size - name_at)
        return std::string();
    if (name_length > NTLM_NAME_MAX)
        name_length = NTLM_NAME_MAX;
    // Without its flags (an old client's short message) the name is taken
    // as OEM text.
    uint32_t flags = size >= FLAGS_AT + 4 ? read32(message + FLAGS_AT) : 0;
    if (flags & NEGOTIATE_UNICODE)
        return from_utf16(message + name_at, name_length);
    std::string name(reinterpret_cast<const char*>(message + name_at), name_length);
    for (char& c : name)
        if (c == '\0')
            c = '?';
    return name;
}
