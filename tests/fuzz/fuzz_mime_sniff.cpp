// Fuzz target of the sniffing of a body of unknown type. The input is a
// Content-Type line, a newline, and the body; the first byte of the body
// chooses whether nosniff applies.
#include <stdint.h>
#include <string.h>

#include <string>

#include "text/mime_sniff.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    std::string content_type = input.substr(0, newline);
    std::string body = newline == std::string::npos ? "" : input.substr(newline + 1);
    bool scriptable = body.empty() || (body[0] & 1) == 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(body.data());

    const char* type = mime_sniff_unknown(bytes, body.size(), scriptable);
    FUZZ_CHECK(type != nullptr && strchr(type, '/') != nullptr);
    // Without the scriptable patterns no scriptable type comes out.
    if (!scriptable)
        FUZZ_CHECK(strcmp(type, "text/html") != 0 && strcmp(type, "text/xml") != 0 &&
                   strcmp(type, "application/pdf") != 0);
    // Only the resource header counts.
    if (body.size() > MIME_SNIFF_HEADER_MAX)
        FUZZ_CHECK(strcmp(mime_sniff_unknown(bytes, MIME_SNIFF_HEADER_MAX, scriptable), type) == 0);

    std::string judged = mime_sniffed_content_type(content_type.c_str(), type);
    FUZZ_CHECK(judged.compare(0, strlen(type), type) == 0);
    FUZZ_CHECK(judged.size() <= strlen(type) + 2 + content_type.size());
    // What is sniffed is a type a browser takes.
    FUZZ_CHECK(!mime_type_unknown(judged.c_str()));
    return 0;
}
