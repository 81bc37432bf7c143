// The user name read from a client's NTLM authenticate message: Unicode and
// OEM names, and every shape that names nobody.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "auth/base64.h"
#include "auth/ntlm_message.h"

namespace {

// Stores `value` little-endian, overwriting two bytes in place: the low byte goes at `at` and the
// high byte at `at + 1`, so both must already lie inside the string. For example, 0x0102 is
// written as 0x02, 0x01.
void put16(std::string& message, size_t at, uint16_t value) {
    message[at] = static_cast<char>(value & 0xFF);
    message[at + 1] = static_cast<char>(value >> 8);
}

// Writes the four bytes least significant first; for example, 64 becomes 0x40 0 0 0.
void put32(std::string& message, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        message[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// An authenticate message (type 3) with `name` as its user name field,
// placed after the fixed part, and the given flags.
std::string authenticate_message(const std::string& name, uint32_t flags, uint32_t type = 3) {
    // The explicit length of 8 keeps the signature's trailing NUL, which a plain C-string
    // constructor would stop at.
    std::string message("NTLMSSP\0", 8);
    // Zero padding to 64 bytes makes every field the helper does not set read as zero.
    message.resize(64, '\0');
    put32(message, 8, type);
    // The length goes at 36 and the same value at 38; the cast keeps only the low 16 bits of the
    // size.
    put16(message, 36, static_cast<uint16_t>(name.size()));
    put16(message, 38, static_cast<uint16_t>(name.size()));
    put32(message, 40, 64);
    // The cases pass 1 with UTF-16 names and 0 with OEM names.
    put32(message, 60, flags);
    return message + name;
}

// Emits each UTF-16 code unit low byte first; a character outside the BMP stays two units, so
// u"\U0001F600x" gives 6 bytes.
std::string utf16(const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

std::string credentials(const std::string& message, const char* scheme = "NTLM ") {
    std::string text(base64_encoded_size(message.size()), '\0');
    to64frombits(&text[0], reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
    // Drops the final character of the sized buffer so that only the encoded text follows the
    // scheme.
    text.resize(text.size() - 1);
    return scheme + text;
}

TEST(NtlmMessageUser, NamesAndShapesThatNameNobody) {
    // "mallory" is 14 bytes at offset 64, so `plain` is 78 bytes long.
    std::string plain = authenticate_message(utf16(u"mallory"), 1);
    // 40 bytes over the bound, sent as OEM text, this is expected back cut to exactly
    // NTLM_NAME_MAX.
    std::string too_long_name = authenticate_message(std::string(NTLM_NAME_MAX + 40, 'a'), 0);
    std::string outside = plain;
    // Offset 76 plus length 14 ends at 90, beyond the 78 bytes of the message.
    put32(outside, 40, static_cast<uint32_t>(plain.size() - 2)); // runs past the end
    std::string far_offset = plain;
    // Adding the length to an offset this close to 2^32 overflows 32 bits.
    put32(far_offset, 40, 0xFFFFFFF0u);
    // At 55 bytes the message stops before the flags field at 60, so the name at 52 is read as OEM
    // text.
    std::string short_old = plain.substr(0, 52) + "bob"; // no flags: OEM text
    put32(short_old, 40, 52);
    put16(short_old, 36, 3);
    struct Case {
        const char* name;
        std::string value;
        std::string user;
    } cases[] = {
        {"unicode", credentials(plain), "mallory"},
        {"scheme in lower case, two blanks", credentials(plain, "ntlm  "), "mallory"},
        {"OEM", credentials(authenticate_message("DOM\\bob", 0)), "DOM\\bob"},
        {"unicode beyond ASCII", credentials(authenticate_message(utf16(u"J\u00f6rg\u20ac"), 1)),
         "J\xc3\xb6rg\xe2\x82\xac"},
        {"surrogate pair", credentials(authenticate_message(utf16(u"\U0001F600x"), 1)),
         "\xf0\x9f\x98\x80x"},
        {"lone surrogate and odd byte",
         credentials(authenticate_message(utf16(u"a\xd800") + "z", 1)), "a??"},
        {"zero inside", credentials(authenticate_message(std::string("a\0b", 3), 0)), "a?b"},
        {"empty name", credentials(authenticate_message("", 1)), ""},
        {"name cut at the bound", credentials(too_long_name), std::string(NTLM_NAME_MAX, 'a')},
        {"old message without flags", credentials(short_old), "bob"},
        {"negotiate message", credentials(authenticate_message(utf16(u"x"), 1, 1)), ""},
        {"name outside the message", credentials(outside), ""},
        {"offset far outside", credentials(far_offset), ""},
        {"cut before the name field", credentials(plain.substr(0, 40)), ""},
        {"no signature", credentials("NTLMSSX" + plain.substr(7)), ""},
        {"Negotiate token", "Negotiate " + credentials(plain).substr(5), ""},
        {"Basic", "Basic YWxpY2U6d3Jvbmc=", ""},
        {"no blank after the scheme", "NTLM" + credentials(plain).substr(5), ""},
        {"not Base64", "NTLM ###", ""},
        {"message over the bound",
         credentials(plain + std::string(NTLM_MESSAGE_MAX, 'x')), ""},
        {"empty", "", ""},
    };
    // The case name is streamed with a failure so that the failing shape can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(ntlm_message_user(c.value.c_str()), c.user) << c.name;
    EXPECT_EQ(ntlm_message_user(nullptr), "");
}

} // namespace
