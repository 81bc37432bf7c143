// The texts a body is searched as; see keyword_text.h.
#include "filter/keyword_text.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "filter/charset.h"
#include "filter/charset_sniff.h"

namespace {

// Whether the bytes read in the encoding give themselves: no byte a
// decoder treats otherwise than as its ASCII character.
bool reads_as_itself(const charset_t& charset, const unsigned char* bytes, size_t length) {
    // UTF-8 bodies are searched as received, with no byte scan.
    if (charset.kind == CHARSET_UTF8)
        return true;
    // A charset that is neither ASCII-compatible nor decoded by iconv always needs decoding.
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
    // For an iconv charset that is not ASCII-compatible, i is still 0, so every byte is checked
    // here.
    for (; i < length; i++) {
        unsigned char c = bytes[i];
        // Shift and escape bytes of the stateful (ISO-2022) encodings.
        if (c >= 0x80 || (!charset.ascii_compatible && (c == 0x1B || c == 0x0E || c == 0x0F)))
            return false;
    }
    return true;
}

void drop_nuls(std::string& text) {
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
}

} // namespace

keyword_texts_t keyword_texts(const char* content_type, const char* data, size_t length,
                              std::string& scratch, std::string& problem_scratch) {
    keyword_texts_t texts = {{{data, length}, {nullptr, 0}}, 1, nullptr};
    charset_sniffed_t sniffed = charset_sniff(content_type, data, length);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    const char* body = data + sniffed.mark_length;
    size_t body_length = length - sniffed.mark_length;
    // Tested over the whole data, the mark included.
    bool has_nul = memchr(data, '\0', length) != nullptr;
    if (sniffed.charset == nullptr ||
        reads_as_itself(*sniffed.charset, bytes + sniffed.mark_length, body_length)) {
        // Without a NUL the body after the mark is returned in place, with no copy.
        texts.text[0] = {body, body_length};
        if (!has_nul)
            return texts;
        scratch.assign(body, body_length);
    } else {
        const charset_t& charset = *sniffed.charset;
        scratch.clear();
        charset_result_t result = charset_decode(charset, body, body_length, scratch);
        // Without a decoder the raw bytes are searched as text, and the problem names the charset;
        // texts.problem lives in problem_scratch, so it holds only while that string is unchanged.
        if (result == CHARSET_NO_DECODER) {
            scratch.assign(body, body_length);
            problem_scratch = std::string("no decoder for charset ") + charset.name;
            texts.problem = problem_scratch.c_str();
        } else if (result == CHARSET_INVALID_BYTES) {
            problem_scratch = std::string("invalid bytes in charset ") + charset.name;
            texts.problem = problem_scratch.c_str();
        }
    }
    drop_nuls(scratch);
    texts.text[0] = {scratch.data(), scratch.size()};
    // A UTF-16 body's raw bytes are never offered as a second reading.
    bool utf16 = sniffed.charset != nullptr && (sniffed.charset->kind == CHARSET_UTF16LE ||
                                                sniffed.charset->kind == CHARSET_UTF16BE);
    // The mark is no text in either reading.
    texts.text[1] = {body, body_length};
    // For "a\0b" in an ASCII charset, scratch becomes "ab", its size 2 differs from 3, so both
    // texts are searched.
    if (!utf16 &&
        (scratch.size() != body_length || memcmp(scratch.data(), body, body_length) != 0))
        texts.count = 2;
    return texts;
}
