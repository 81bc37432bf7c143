// Fuzz target of the reading of a body in the charset a browser takes: the
// Content-Type's charset parameter, the <meta> prescan, the decoders, the
// resolving of character references and the texts keyword rules search.
// The input is a Content-Type line, a newline, and the body.
#include <stdint.h>
#include <string.h>

#include <string>

#include "text/char_reference.h"
#include "text/charset.h"
#include "text/charset_sniff.h"
#include "text/keyword_text.h"
#include "text/xml_entities.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input((const char*)data, size);
    size_t newline = input.find('\n');
    std::string content_type = input.substr(0, newline);
    std::string body = newline == std::string::npos ? "" : input.substr(newline + 1);

    std::string scratch;
    std::string charset(content_type_charset(content_type.c_str(), scratch));
    FUZZ_CHECK(charset.size() <= content_type.size());
    const charset_t* named = charset_for_label(charset);
    if (named != nullptr) {
        std::string decoded;
        charset_result_t result = charset_decode(*named, body.data(), body.size(), decoded);
        FUZZ_CHECK(result != CHARSET_NO_DECODER || decoded.empty());
    }
    const charset_t* meta = meta_charset_prescan(body.data(), body.size());
    FUZZ_CHECK(meta == nullptr || (meta->kind != CHARSET_UTF16LE &&
                                   meta->kind != CHARSET_UTF16BE &&
                                   meta->kind != CHARSET_USER_DEFINED));

    // Resolving references lengthens by at most its bound, and leaves
    // nothing when there was nothing to resolve.
    std::string resolved;
    if (char_references_resolve(body, resolved))
        FUZZ_CHECK(resolved.size() <= body.size() + body.size() / CHAR_REFERENCE_GROWTH_DIVISOR);
    else
        FUZZ_CHECK(resolved.empty());

    keyword_scratch_t text_scratch;
    keyword_texts_t texts =
        keyword_texts(content_type.c_str(), body.data(), body.size(), text_scratch);
    FUZZ_CHECK(texts.count >= 1 && texts.count <= KEYWORD_TEXTS_MAX);
    FUZZ_CHECK(texts.refusal == nullptr || xml_document(content_type.c_str()));
    FUZZ_CHECK(memchr(texts.text[0].data, '\0', texts.text[0].length) == nullptr);
    for (size_t i = 1; i < texts.count; i++) {
        const keyword_text_t& text = texts.text[i];
        if (text.data == text_scratch.resolved.data()) {
            // The resolved reading comes last, without NULs, within the
            // bound on the decoded text's size.
            // (an XML document's within the expansion bound).
            size_t decoded = texts.text[0].length;
            FUZZ_CHECK(i == texts.count - 1);
            FUZZ_CHECK(memchr(text.data, '\0', text.length) == nullptr);
            if (xml_document(content_type.c_str()))
                FUZZ_CHECK(text.length <= body.size() * 4 + XML_EXPANSION_FREE +
                                              XML_EXPANSION_FACTOR * body.size() * 4);
            else
                FUZZ_CHECK(text.length <= decoded + decoded / CHAR_REFERENCE_GROWTH_DIVISOR);
        } else {
            FUZZ_CHECK(i == 1 && text.length <= body.size());
        }
    }
    return 0;
}
