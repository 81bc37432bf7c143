// The texts a body is searched as; see keyword_text.h.
#include "text/keyword_text.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "text/char_reference.h"
#include "text/charset.h"
#include "text/charset_sniff.h"
#include "text/xml_entities.h"

namespace {

// Whether the bytes read in the encoding give themselves: no byte a
// decoder treats otherwise than as its ASCII character.
bool reads_as_itself(const charset_t& charset, const unsigned char* bytes, size_t length) {
    if (charset.kind == CHARSET_UTF8)
        return true;
    if (!charset.ascii_compatible && charset.kind != CHARSET_ICONV)
        return false;
    size_t i = 0;
    if (charset.ascii_compatible) {
        // Eight bytes at a time: only a high bit tells.
        for (; i + 8 <= length; i += 8) {
            uint64_t word;
            memcpy(&word, bytes + i, sizeof word);
            if (word & 0x8080808080808080ULL)
                return false;
        }
    }
    for (; i < length; i++) {
        unsigned char c = bytes[i];
        // Shift and escape bytes of the stateful (ISO-2022) encodings.
        if (c >= 0x80 || (!charset.ascii_compatible && (c == 0x1B || c == 0x0E || c == 0x0F)))
            return false;
    }
    return true;
}

// Most texts have none: one look for a NUL spares them the rewrite.
void drop_nuls(std::string& text) {
    char* first = static_cast<char*>(memchr(text.data(), '\0', text.size()));
    if (first != nullptr)
        text.erase(std::remove(text.begin() + (first - text.data()), text.end(), '\0'), text.end());
}

// `to` becomes `from` without its NUL bytes, copying only the bytes kept:
// a body that decodes to a buffer of zeros (a compression bomb) costs no
// second buffer of its size while it is examined, and one with a few NULs
// costs the text it shows, allocated once.
void copy_without_nuls(std::string_view from, std::string& to) {
    size_t nuls = static_cast<size_t>(std::count(from.begin(), from.end(), '\0'));
    to.clear();
    to.reserve(from.size() - nuls);
    append_without_nuls(to, from);
}


} // namespace

const char* const KEYWORD_XML_EXPANSION_REFUSED = "XML entities expand past their bound";

void keyword_scratch_release_large(keyword_scratch_t& scratch) {
    for (std::string* text : {&scratch.decoded, &scratch.resolved})
        if (text->capacity() > KEYWORD_SCRATCH_KEPT)
            std::string().swap(*text);
}

keyword_texts_t keyword_texts(const char* content_type, const char* data, size_t length,
                              keyword_scratch_t& scratch) {
    keyword_texts_t texts = {};
    charset_sniffed_t sniffed = charset_sniff(content_type, data, length);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    const char* body = data + sniffed.mark_length;
    size_t body_length = length - sniffed.mark_length;
    // The text as the browser decodes it, its NULs still in.
    std::string_view decoded(body, body_length);
    bool decoded_in_scratch = false;
    if (sniffed.charset != nullptr &&
        !reads_as_itself(*sniffed.charset, bytes + sniffed.mark_length, body_length)) {
        const charset_t& charset = *sniffed.charset;
        scratch.decoded.clear();
        charset_result_t result = charset_decode(charset, body, body_length, scratch.decoded);
        if (result == CHARSET_NO_DECODER) {
            scratch.decoded.assign(body, body_length);
            scratch.problem = std::string("no decoder for charset ") + charset.name;
            texts.problem = scratch.problem.c_str();
        } else if (result == CHARSET_INVALID_BYTES) {
            scratch.problem = std::string("invalid bytes in charset ") + charset.name;
            texts.problem = scratch.problem.c_str();
        }
        decoded = scratch.decoded;
        decoded_in_scratch = true;
    }
    // A browser reads references before it drops NULs: a NUL ends one.
    // An XML document is read as an XML parser reads it (XHTML with the
    // names HTML gives characters), an HTML one as HTML's tokenizer does.
    bool resolved = false;
    if (xml_document(content_type)) {
        xml_resolved_t read = xml_references_resolve(
            decoded, scratch.resolved, media_type_is(content_type, "application/xhtml+xml"));
        resolved = read == XML_RESOLVED;
        if (read == XML_REFUSED)
            texts.refusal = KEYWORD_XML_EXPANSION_REFUSED;
    } else if (html_document(content_type)) {
        resolved = decoded.find('&') != std::string_view::npos &&
                   char_references_resolve(decoded, scratch.resolved, true);
    }
    // The HTML reading has left them out already; the XML one keeps them.
    if (resolved)
        drop_nuls(scratch.resolved);
    if (memchr(decoded.data(), '\0', decoded.size()) != nullptr) {
        if (decoded_in_scratch)
            drop_nuls(scratch.decoded);
        else
            copy_without_nuls(decoded, scratch.decoded);
        decoded = scratch.decoded;
        decoded_in_scratch = true;
    }
    texts.text[texts.count++] = {decoded.data(), decoded.size()};
    bool utf16 = sniffed.charset != nullptr && (sniffed.charset->kind == CHARSET_UTF16LE ||
                                                sniffed.charset->kind == CHARSET_UTF16BE);
    // The mark is no text in either reading.
    if (!utf16 && decoded_in_scratch && decoded != std::string_view(body, body_length))
        texts.text[texts.count++] = {body, body_length};
    if (resolved)
        texts.text[texts.count++] = {scratch.resolved.data(), scratch.resolved.size()};
    return texts;
}
