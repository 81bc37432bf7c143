// Fuzz target of the response-body decoder (Filebuf::DecodeContent): the
// first byte picks the Content-Encoding value (its low four bits) and the
// decoded-size limit (its high four), the rest is the body. Whatever the bytes, the result is 1, 0 or -1 (-2,
// no room in the decoding memory budget, only under other decoders' load); a
// body that is not decoded stays byte for byte as it came (the checks then
// examine it as received, and the leading text DecodeLeading yields fits
// the limit and is what the decoding's own pass kept); a decoded one fits
// its limit, and survives a round trip
// through this buffer's own gzip coding.
#include <stdint.h>
#include <string.h>

#include <string>

#include "core/filebuf.h"
#include "fuzz_check.h"

namespace {

// Sixteen, so that the two halves of the first byte choose independently.
const char* const CODINGS[] = {"gzip",          "deflate",         "identity",   "x-unknown",
                               "x-gzip",        "Deflate, br",     "IDENTITY , identity",
                               "br",            "",                "gzip, identity",
                               "deflate, gzip", "x-unknown, gzip", "gzip, gzip",
                               "zstd",          "gzip, br",        "zstd, gzip"};
static_assert(sizeof CODINGS / sizeof CODINGS[0] == 16, "one coding per low half-byte");
const uint64_t LIMITS[] = {0, 1, 100, 4096, 65536, 1 << 20};

std::string contents(const Filebuf& buffer) {
    return buffer.data == nullptr ? std::string() : std::string(buffer.data, buffer.size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20))
        return 0;
    const char* coding = CODINGS[data[0] % 16];
    uint64_t limit = LIMITS[(data[0] / 16) % (sizeof LIMITS / sizeof LIMITS[0])];
    std::string sent(reinterpret_cast<const char*>(data) + 1, size - 1);

    Filebuf body;
    if (!sent.empty())
        body.Add(sent.data(), static_cast<unsigned>(sent.size()));
    Filebuf from_the_pass;
    int result = body.DecodeContent(coding, limit, &from_the_pass);
    FUZZ_CHECK(result == 1 || result == 0 || result == -1 || result == -2);
    if (result != 1) {
        FUZZ_CHECK(contents(body) == sent);
        // What the checks then see of it: some leading text within the
        // limit, or nothing and the bytes untouched; the decoding's own
        // pass gave the same, without decoding the body again.
        int leading = body.DecodeLeading(coding, limit);
        FUZZ_CHECK(leading == 1 || leading == 0);
        if (leading == 1)
            FUZZ_CHECK(body.size > 0 && body.size <= limit &&
                       contents(body) == contents(from_the_pass));
        else
            FUZZ_CHECK(contents(body) == sent && from_the_pass.data == nullptr);
        return 0;
    }
    FUZZ_CHECK(from_the_pass.data == nullptr);
    FUZZ_CHECK(body.size <= limit || content_coding_none(coding));
    std::string decoded = contents(body);
    if (content_coding_none(coding))
        FUZZ_CHECK(decoded == sent); // identity: nothing to undo

    Filebuf again;
    if (!decoded.empty())
        again.Add(decoded.data(), static_cast<unsigned>(decoded.size()));
    FUZZ_CHECK(again.Compress(FILEBUF_GZIP) == 1);
    FUZZ_CHECK(again.DecodeContent("gzip") == 1);
    FUZZ_CHECK(contents(again) == decoded);
    return 0;
}
