// The access record of a refused header; see refused_request.h.
#include "http/refused_request.h"

#include <string.h>

#include <string>
#include <string_view>

#include "core/access_log.h"
#include "http/header.h"

namespace {

void record_word(std::string& field, std::string_view word, size_t most)
{
    if (word.empty()) {
        field = "-";
    } else if (word.size() <= most) {
        field.assign(word.data(), word.size());
    } else {
        field.assign(word.data(), most);
        field += REFUSED_WORD_CUT_MARK;
    }
}

} // namespace

void refused_request_record(LogEntry& record, const char* text, size_t length)
{
    size_t line = 0;
    if (length > 0) {
        const char* line_feed = (const char*)memchr(text, '\n', length);
        line = line_feed != NULL ? (size_t)(line_feed - text) : length;
        if (line_feed != NULL && line > 0 && text[line - 1] == '\r')
            line--;
    }
    std::string_view words[2];
    request_line_words(text, line, words, 2);
    record_word(record.method, words[0], HEADER_METHOD_MAX);
    record_word(record.url, words[1], HEADER_TARGET_MAX);
}
