// The access record of a refused header; see refused_request.h.
#include "http/refused_request.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/access_log.h"
#include "core/loggable.h"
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
bool cut_password_hidden(std::string& url, size_t kept)
{
    size_t authority = url.find("://");
    if (authority == std::string::npos || authority == 0 || authority > kept)
        return false;
    authority += 3;
    if (url.find_first_of("/?#@", authority) < kept)
        return false;
    size_t colon = url.find(':', authority);
    if (colon >= kept)
        return false;
    url.replace(colon + 1, kept - colon - 1, "***");
    return true;
}

} // namespace

void refused_request_record(LogEntry& record, const char* text, size_t length)
{
    size_t line = request_line_length(text, length);
    std::string_view words[2];
    request_line_words(text, line, words, 2);
    record_word(record.method, words[0], HEADER_METHOD_MAX);
    record_word(record.url, words[1], HEADER_TARGET_MAX);
    size_t kept = words[1].size();
    if (kept > HEADER_TARGET_MAX) {
        kept = HEADER_TARGET_MAX;
        if (cut_password_hidden(record.url, kept))
            return;
    }
    // A password that a blank, a '/', '?' or '#' keeps from reading as one
    // (the line was refused for it, most likely): what of it the target
    // word holds is "***", as the log writes a password that reads as one
    // (that one is left to the log).
    size_t target = (size_t)(words[1].data() - text), at = 0, size = 0;
    if (!words[1].empty() && !url_password_span(words[1].data(), kept, &at, &size) &&
        request_target_password_span(words[1].data(), line - target, &at, &size) && at < kept)
        record.url.replace(at, std::min(size, kept - at), "***");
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
