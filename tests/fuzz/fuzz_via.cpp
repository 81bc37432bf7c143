// Fuzz target of the Via reader that looks for this proxy's own entry:
// members split at commas outside nested comments, backslash escapes, the
// received-by address and port. With no listener open no entry can be this
// proxy's.
#include <stdint.h>

#include <string>

#include "core/log.h"
#include "fuzz_check.h"
#include "http/detour.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    loglevel = 0;
    daemonize = 1;
    std::string text((const char*)data, size);
    std::string via = text.substr(0, text.find('\0'));
    FUZZ_CHECK(!via_names_this_proxy(via.c_str(), "127.0.0.1"));
    FUZZ_CHECK(!via_names_this_proxy(via.c_str(), nullptr));
    return 0;
}
