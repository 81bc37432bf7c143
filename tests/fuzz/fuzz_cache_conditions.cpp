// Fuzz target of what the cache reads from list fields and conditions: the
// list reader's elements stay within their value and keep their quotes
// whole; a response's freshness fields and Age come out in range; a request
// asked with a copy's validators sends those alone, and nothing conditional
// once they are withdrawn; a copy freshened by a 304 of these lines still
// parses, keeps its own framing and coding, holds no cookie, is as old as
// the 304 says, and is freshened no further by the same 304.
#include <stdint.h>
#include <string.h>

#include <string>

#include "cache/cache.h"
#include "cache/freshen.h"
#include "cache/freshness.h"
#include "cache/validators.h"
#include "core/filebuf.h"
#include "fuzz_check.h"
#include "http/header.h"
#include "http/header_io.h"

namespace {

struct Walk {
    const char* value;
    size_t size;
    const char* after; // the end of the last element seen
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void check_element(const ListElement& element, void* argument) {
    Walk* walk = static_cast<Walk*>(argument);
    FUZZ_CHECK(element.length > 0);
    FUZZ_CHECK(element.text >= walk->after && element.text + element.length <= walk->value + walk->size);
    FUZZ_CHECK(!is_blank(element.text[0]) && !is_blank(element.text[element.length - 1]));
    FUZZ_CHECK(element.text[0] != ',');
    FUZZ_CHECK(element.name_length <= element.length);
    if (element.has_value) {
        FUZZ_CHECK(element.text[element.name_length] == '=');
        FUZZ_CHECK(element.value > element.text + element.name_length);
        FUZZ_CHECK(element.value + element.value_length <= element.text + element.length);
    } else {
        FUZZ_CHECK(element.name_length == element.length);
    }
    // A comma within an element stands inside a quoted string.
    const char* comma = static_cast<const char*>(memchr(element.text, ',', element.length));
    FUZZ_CHECK(comma == nullptr || memchr(element.text, '"', comma - element.text) != nullptr);
    int64_t seconds = directive_seconds(element, "max-age");
    FUZZ_CHECK(seconds >= 0 || seconds == DIRECTIVE_OTHER || seconds == DIRECTIVE_UNREADABLE);
    walk->after = element.text + element.length;
}

bool names_condition(const std::string& line) {
    for (const char* name : {"If-None-Match:", "If-Match:", "If-Unmodified-Since:", "If-Range:",
                             "If-Modified-Since:"})
        if (strncasecmp(line.c_str(), name, strlen(name)) == 0)
            return true;
    return false;
}

// The condition lines of the request as it goes to the origin.
std::string conditions_sent(HEADER* request) {
    Filebuf out;
    header_serialise(&out, request, header_send_context_t(), HEADER_SEND_ORIGIN);
    std::string text(out.data, out.size), sent;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::string line = text.substr(at, end - at);
        if (names_condition(line))
            sent += line + "\n";
    }
    return sent;
}

// A stored copy with framing, a coding, validators and an Age of its own.
const char STORED_COPY[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Encoding: gzip\r\n"
    "Cache-Control: max-age=60\r\nETag: \"v1\"\r\nAge: 9\r\nX-Own: 1\r\n\r\n";

void note_cookie(const char*, const char*, std::string_view name, void* argument) {
    if (cookie_field(name))
        *static_cast<bool*>(argument) = true;
}

void check_freshened(const std::string& lines) {
    std::string answer_text = "HTTP/1.1 304 Not Modified\r\n" + lines + "\r\n\r\n";
    HEADER* answer = http_header_parse_response(answer_text.c_str());
    if (answer == nullptr || answer->raw == nullptr) {
        http_header_free(answer);
        return;
    }
    std::string fresh = freshened_header_text(STORED_COPY, answer->raw);
    FUZZ_CHECK(fresh.compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0);
    FUZZ_CHECK(fresh.size() >= 4 && fresh.compare(fresh.size() - 3, 3, "\n\r\n") == 0);
    HEADER* parsed = http_header_parse_response(fresh.c_str());
    FUZZ_CHECK(parsed != nullptr);
    FUZZ_CHECK((parsed->flags & HEADER_HAS_LENGTH) && parsed->content_length == 4 &&
               !parsed->chunked);
    FUZZ_CHECK(parsed->content_encoding != nullptr &&
               strcmp(parsed->content_encoding, "gzip") == 0);
    bool cookie = false;
    header_text_lines(fresh.c_str(), note_cookie, &cookie);
    FUZZ_CHECK(!cookie);
    bool hop = false;
    for (const HTTP_HEADER& line : answer->lines)
        hop = hop || strcasecmp(line.name.c_str(), "Connection") == 0;
    if (!hop)
        FUZZ_CHECK(header_age(parsed) == header_age(answer));
    FUZZ_CHECK(freshened_header_text(fresh.c_str(), answer->raw) == fresh);
    http_header_free(parsed);
    http_header_free(answer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string value = text.substr(0, text.find('\0'));
    Walk walk{value.c_str(), value.size(), value.c_str()};
    list_each(value.c_str(), check_element, &walk);

    HEADER* response = http_header_parse_response(("HTTP/1.1 200 OK\r\n" + text + "\r\n\r\n").c_str());
    if (response != nullptr) {
        CACHEMAP fields = {};
        fields.initial_age_ms = -1;
        freshness_read(response, &fields);
        FUZZ_CHECK(fields.hdr_maxage >= -1 && fields.hdr_smaxage >= -1);
        // Received at time 0, no Date lies before it: the age is the Age.
        int64_t age = header_age(response);
        FUZZ_CHECK(age >= 0);
        int64_t age_ms = age > INT64_MAX / 1000 ? INT64_MAX : age * 1000;
        FUZZ_CHECK(fields.initial_age_ms == age_ms);
        // Never younger than its Age, nor than the time since its Date.
        int64_t received = 2000000000LL * 1000 + 999;
        int64_t initial = corrected_initial_age(response, received - 5000, received);
        FUZZ_CHECK(initial >= age_ms);
        if (fields.hdr_date != 0 && fields.hdr_date * 1000 < received)
            FUZZ_CHECK(initial >= received - fields.hdr_date * 1000);
        cacheable(response);
        answer_narrows_copy(response, &fields);
        http_header_free(response);
    }

    check_freshened(text);

    HEADER* request = http_header_parse_request(
        ("GET http://origin.test/x HTTP/1.1\r\nHost: origin.test\r\n" + text + "\r\n\r\n").c_str());
    if (request != nullptr) {
        request_forbids_storing(request);
        request_only_if_cached(request);
        request_needs_origin(request);
        CopyValidators copy;
        copy.etag = "\"v1\"";
        copy.last_modified = "Tue, 14 Nov 2023 20:13:20 GMT";
        copy.last_modified_time = 1699992800;
        copy.modified = copy.last_modified_time;
        copy.stored = 1700000000;
        bool holds = client_holds_copy(request, copy);
        FUZZ_CHECK(!holds || request_is_conditional(request));
        // A client holding the tag only weak holds the copy.
        FUZZ_CHECK(!client_holds_tag_weak(request, copy.etag) || holds);
        ask_with_copy_validators(request, copy);
        FUZZ_CHECK(conditions_sent(request) ==
                   "If-None-Match: \"v1\"\nIf-Modified-Since: Tue, 14 Nov 2023 20:13:20 GMT\n");
        ask_without_conditions(request);
        FUZZ_CHECK(conditions_sent(request).empty());
        http_header_free(request);
    }
    return 0;
}
