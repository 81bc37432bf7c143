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

// The length of the request line at the start of `text`, without its
// line end (all of it when no LF came).
size_t request_line_length(const char* text, size_t length)
{
    if (length == 0)
        return 0;
    const char* line_feed = (const char*)memchr(text, '\n', length);
    size_t line = line_feed != NULL ? (size_t)(line_feed - text) : length;
    if (line_feed != NULL && line > 0 && text[line - 1] == '\r')
        line--;
    return line;
}

// A URL cut inside its authority, before the '@' that would end its user
// part, may hold the start of a password after the authority's first ':'
// (no host and port run that long): that rest is written as a password is
// (core/loggable.h url_password_hidden), "***", before the cut's mark.
void cut_password_hidden(std::string& url, size_t kept)
{
    size_t authority = url.find("://");
    if (authority == std::string::npos || authority == 0 || authority > kept)
        return;
    authority += 3;
    if (url.find_first_of("/?#@", authority) < kept)
        return;
    size_t colon = url.find(':', authority);
    if (colon < kept)
        url.replace(colon + 1, kept - colon - 1, "***");
}

} // namespace

void refused_request_record(LogEntry& record, const char* text, size_t length)
{
    std::string_view words[2];
    request_line_words(text, request_line_length(text, length), words, 2);
    record_word(record.method, words[0], HEADER_METHOD_MAX);
    record_word(record.url, words[1], HEADER_TARGET_MAX);
    if (words[1].size() > HEADER_TARGET_MAX)
        cut_password_hidden(record.url, HEADER_TARGET_MAX);
}

std::string refused_request_version(const char* text, size_t length)
{
    std::string_view words[3];
    if (request_line_words(text, request_line_length(text, length), words, 3) < 3)
        return std::string();
    std::string version;
    record_word(version, words[2], HEADER_VERSION_MAX);
    return version;
}
