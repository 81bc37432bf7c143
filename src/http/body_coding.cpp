// Which coding of a response body a client gets; see body_coding.h.
#include "http/body_coding.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "cache/freshness.h"
#include "cache/validators.h"
#include "core/filebuf.h"
#include "http/header.h"
#include "http/upstream.h"
#include "net/connection.h"

namespace {

// Callback for cache_control_each: it only ever sets the flag, so one no-transform directive in
// any line makes the result true.
void note_no_transform(const ListElement& element, void* argument) {
    if (directive_is(element, "no-transform"))
        *static_cast<bool*>(argument) = true;
}

// A "*" in Vary already covers every request field, Accept-Encoding included, so it counts as
// naming it.
void note_varies_on_coding(const ListElement& element, void* argument) {
    if (directive_is(element, "Accept-Encoding") || directive_is(element, "*"))
        *static_cast<bool*>(argument) = true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

bool response_no_transform(const HEADER* response) {
    bool found = false;
    cache_control_each(response, note_no_transform, &found);
    return found;
}

// Joins every Accept-Encoding line in order with ", ", so lines "gzip" and "br;q=0" give "gzip,
// br;q=0"; a null request or no such line gives an empty string.
std::string client_accept_encoding(const HEADER* request) {
    std::string accepted;
    if (request == nullptr)
        return accepted;
    for (const HTTP_HEADER& line : request->lines) {
        if (strcasecmp(line.name.c_str(), "Accept-Encoding") != 0)
            continue;
        if (!accepted.empty())
            accepted += ", ";
        accepted += line.value;
    }
    return accepted;
}

bool client_takes_codings(const HEADER* request, const char* content_encoding) {
    if (content_coding_none(content_encoding))
        return true;
    std::string accepted = client_accept_encoding(request);
    // With no Accept-Encoding at all, any real coding is refused.
    if (accepted.empty())
        return false;
    std::string coding;
    const char* cursor = content_encoding;
    // Splits the value on commas and blanks: "gzip, br" checks "gzip", then "br"; "identity" is
    // skipped, and the first coding the client does not accept ends with false.
    while (*cursor != '\0') {
        while (*cursor == ',' || is_blank(*cursor))
            cursor++;
        size_t length = strcspn(cursor, ", \t");
        if (length == 0)
            break;
        coding.assign(cursor, length);
        cursor += length;
        if (strcasecmp(coding.c_str(), "identity") == 0)
            continue;
        if (!content_coding_accepted(accepted.c_str(), coding.c_str()))
            return false;
    }
    return true;
}

bool coding_goes_as_sent(const CONNECTION_T* connection, const char* content_encoding,
                         bool no_transform) {
    if (content_coding_none(content_encoding))
        return true;
    // Checked before no_transform: when the proxy asked for codings itself, the coded body is
    // never passed on as sent.
    if (connection->flags & CONN_ENCODING_ASKED)
        return false;
    return no_transform || client_takes_codings(connection->request, content_encoding);
}

bool response_coding_kept(const CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    if (content_coding_none(response->content_encoding))
        return true;
    return coding_goes_as_sent(connection, response->content_encoding,
                               response_no_transform(response));
}

// False when the coding is kept or cannot be decoded; a body with no declared length counts as
// decoded, and one with a length only when it fits response_buffer_bound.
bool response_decoded_for_client(CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    if (response_coding_kept(connection) || !content_coding_decodable(response->content_encoding))
        return false;
    return !(response->flags & HEADER_HAS_LENGTH) ||
           response->content_length <= response_buffer_bound(connection);
}

// Only lines written as they came (passthrough 1) are touched: "\"abc\"" becomes "W/\"abc\"",
// while "W/\"abc\"" does not start with a quote and stays as it is.
void etag_weaken(HEADER* header) {
    for (HTTP_HEADER& line : header_written_lines(header)) {
        if (line.passthrough != 1 || strcasecmp(line.name.c_str(), "ETag") != 0)
            continue;
        // Only an entity tag: a value that is none stays as it came.
        if (!line.value.empty() && line.value[0] == '"')
            line.value.insert(0, "W/");
    }
}

void vary_on_accept_encoding(HEADER* response) {
    // What goes out decides: a Vary line a header filter took out names
    // nothing for the next cache.
    HeaderLines& written = header_written_lines(response);
    bool named = false;
    for (const HTTP_HEADER& line : written)
        if (line.passthrough == 1 && strcasecmp(line.name.c_str(), "Vary") == 0)
            list_each(line.value.c_str(), note_varies_on_coding, &named);
    // Appended only when no written Vary line names Accept-Encoding or "*", so the field is never
    // listed twice.
    if (!named)
        written.push_back(HTTP_HEADER{1, "Vary", "Accept-Encoding"});
}

void bodiless_as_get(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    // Only an answer to HEAD or a 304 is shaped; every other response keeps its header.
    if (!(connection->flags & CONN_HEAD) && response->status != 304)
        return;
    // The decoded length is unknown without the body, so the length goes along with the coding.
    if (response_decoded_for_client(connection)) {
        free(response->content_encoding);
        response->content_encoding = nullptr;
        response->flags &= ~HEADER_HAS_LENGTH;
        response->content_length = 0;
        etag_weaken(response);
        return;
    }
    // An origin's 304 seldom names the coding its 200 would have had; the
    // tag the client asked with tells how the 200 it holds named the body.
    // (A 304 made from a stored copy names the copy's coding: its 200 is
    // known.)
    if (response->status != 304 || connection->cachemap != nullptr)
        return;
    // Only the first written ETag line is compared; the loop returns after it whatever the result.
    for (const HTTP_HEADER& line : header_written_lines(response)) {
        if (line.passthrough != 1 || strcasecmp(line.name.c_str(), "ETag") != 0)
            continue;
        if (client_holds_tag_weak(connection->request, line.value))
            etag_weaken(response);
        return;
    }
}
