// The user name an NTLM authenticate message (the third message of the
// dialogue) carries, read from a client's credentials so that a login the
// authentication service refused can be recorded under the name it was
// tried with.
//
// Contract:
// - The value is a credentials header value: the scheme word "NTLM" (any
//   case), blanks, then the Base64 message. Anything else (Negotiate, whose
//   tokens show no name; another message type; a message whose name field
//   lies outside it; a text of more than NTLM_MESSAGE_MAX bytes once
//   decoded) names nobody: "".
// - A name sent in Unicode (the message's NEGOTIATE_UNICODE flag) comes back
//   in UTF-8, code points that UTF-16 cannot pair as "?"; a name in the OEM
//   character set comes back as its bytes. A zero byte or code point comes
//   back as "?". At most NTLM_NAME_MAX bytes of the message's name are read.
// - No state, no lock: safe from any thread.
#pragma once

#include <stddef.h>

#include <string>

// Most bytes of a decoded message this reads.
constexpr size_t NTLM_MESSAGE_MAX = 16384;

// Most bytes of the name field this reads.
constexpr size_t NTLM_NAME_MAX = 512;

std::string ntlm_message_user(const char* credentials);
