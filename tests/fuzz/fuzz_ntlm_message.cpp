// Fuzz target of the user name read from a client's NTLM authenticate
// message: the input as a message (Base64-encoded here behind "NTLM ") and as
// a credentials value of its own. The name is bounded and holds no zero byte.
#include <stdint.h>
#include <string.h>

#include <string>

#include "auth/base64.h"
#include "auth/ntlm_message.h"
#include "fuzz_check.h"

namespace {

void check_name(const std::string& name)
{
    // A Unicode name of NTLM_NAME_MAX bytes gives at most 3 bytes per unit.
    FUZZ_CHECK(name.size() <= NTLM_NAME_MAX / 2 * 3);
    FUZZ_CHECK(name.find('\0') == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string encoded(base64_encoded_size(size), '\0');
    to64frombits(&encoded[0], data, size);
    encoded.resize(encoded.size() - 1);
    check_name(ntlm_message_user(("NTLM " + encoded).c_str()));

    std::string text((const char*)data, size);
    check_name(ntlm_message_user(text.c_str()));
    return 0;
}
