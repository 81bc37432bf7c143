#include "http/body_range.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cache/freshness.h"
#include "core/extensions.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "http/body_coding.h"
#include "http/byte_range.h"
#include "http/header.h"
#include "http/upstream.h"
#include "net/connection.h"

const char* const RANGE_UNASKED = "unasked 206";
const char* const RANGE_FORWARDED = "206 for a range sent on";

namespace {

// How many lines of that name the list holds; *value is the first one's.
int lines_named(const HeaderLines& lines, const char* name, const char** value) {
    int count = 0;
    *value = nullptr;
    for (const HTTP_HEADER& line : lines)
        if (strcasecmp(line.name.c_str(), name) == 0 && count++ == 0)
            *value = line.value.c_str();
    return count;
}

// The value of a field sent once, NULL when absent or repeated.
const char* single_value(const HeaderLines& lines, const char* name) {
    const char* value;
    return lines_named(lines, name, &value) == 1 ? value : nullptr;
}

// Whether the If-Range the client sent (as the origin would have had it)
// lets a part be served from this response's body.
bool if_range_allows(CONNECTION_T* connection, bool recoded) {
    HEADER* response = connection->response;
    const char* if_range;
    int count = lines_named(header_written_lines(connection->request), "If-Range", &if_range);
    if (count == 0)
        return true;
    // The client's validator names the origin's bytes: a body decoded or
    // coded here is another representation, whatever its validators say.
    if (count > 1 || recoded)
        return false;
    const HeaderLines& lines = response->lines;
    return if_range_matches(if_range, single_value(lines, "ETag"), response->last_modified,
                            single_value(lines, "Date"));
}

void say_partial_refused(CONNECTION_T* connection, const char* check, const char* reason) {
    const char* url = connection->request != nullptr ? connection->request->url : nullptr;
    putlog(LOG_WARNING, "%s: partial body refused (%s): %s", check, reason,
           url != nullptr ? url : "-");
}

} // namespace

void range_withhold(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    // Range means something for GET alone (RFC 9110, 14.2).
    if (request->range == nullptr || request->method == nullptr ||
        strcmp(request->method, "GET") != 0 || !(connection->flags & CONN_PROCESSING) ||
        (connection->flags & (CONN_PREFETCH | CONN_INTERNAL)))
        return;
    if (processors.Execute(PROCESSOR_BUFFCHECK, connection, nullptr) != 1)
        return;
    range_ask_whole(connection);
}

bool range_part_in_other_coding(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    const HEADER* response = connection->response;
    if (response->status != 206 || request->range == nullptr ||
        (connection->flags & (CONN_PREFETCH | CONN_INTERNAL | CONN_BODY_STREAMED)) ||
        response_coding_kept(connection) || !content_coding_decodable(response->content_encoding))
        return false;
    const std::string* stated = field_first_value(response, "Content-Range");
    int64_t whole = stated != nullptr ? content_range_complete_length(stated->c_str()) : -1;
    return whole < 0 || static_cast<uint64_t>(whole) <= response_buffer_bound(connection);
}

void range_ask_whole(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (request->range == nullptr)
        return;
    free(connection->range_withheld);
    connection->range_withheld = request->range;
    request->range = nullptr;
    // A header rule may have added such lines of its own.
    for (HeaderLines* lines : {&request->lines, &request->filtered_lines}) {
        header_lines_withhold(*lines, "Range");
        header_lines_withhold(*lines, "If-Range");
    }
    putlog(LOG_DEBUG, "request: [IP:%s] range withheld, the whole body is examined first: %s",
           connection->client_ip != nullptr ? connection->client_ip : "",
           connection->range_withheld);
}

bool range_partial_refused(CONNECTION_T* connection) {
    if (connection->response->status != 206 || !(connection->flags & CONN_PROCESSING) ||
        (connection->flags & CONN_PREFETCH))
        return false;
    const char* reason = connection->request->range != nullptr ? RANGE_FORWARDED : RANGE_UNASKED;
    return body_checks_each(connection, say_partial_refused, reason) > 0;
}

void range_answer(CONNECTION_T* connection, Filebuf* body, bool recoded) {
    const char* asked = connection->range_withheld;
    HEADER* response = connection->response;
    if (asked == nullptr || response->status != 200 || !if_range_allows(connection, recoded))
        return;
    range_answer_t answer = byte_range_answer(byte_range_parse(asked, strlen(asked)), body->size);
    if (answer.kind == RANGE_WHOLE)
        return;
    char content_range[80];
    if (answer.kind == RANGE_PART) {
        snprintf(content_range, sizeof content_range, "bytes %" PRIu64 "-%" PRIu64 "/%u",
                 answer.first, answer.first + answer.length - 1, body->size);
        body->Resize(static_cast<int>(answer.first + answer.length));
        body->Trim(static_cast<int>(answer.first));
        response->status = 206;
    } else {
        snprintf(content_range, sizeof content_range, "bytes */%u", body->size);
        body->Resize(0);
        response->status = 416;
        // No body, so no coding of one.
        free(response->content_encoding);
        response->content_encoding = nullptr;
    }
    // The origin's own Content-Range (on a 200 it means nothing) must not
    // stand beside this one.
    header_lines_withhold(response->lines, "Content-Range");
    header_lines_withhold(response->filtered_lines, "Content-Range");
    header_written_lines(response).push_back(HTTP_HEADER{1, "Content-Range", content_range});
}
