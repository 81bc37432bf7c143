/*
 * Handles Max-Forwards for OPTIONS and TRACE: reads one decimal value and either decrements it in
 * the forwarded lines or answers the request itself at 0. max_forwards_answered calls the reader
 * and governs check, and at 0 builds an Allow answer or a filtered reflection of the received
 * header text, then sends it and writes the access record.
 */
#include "http/max_forwards.h"

#include <string.h>
#include <strings.h>

#include <string_view>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/trim.h"
#include "http/header.h"
#include "http/header_io.h"
#include "iface/templates.h"
#include "net/answer_count.h"
#include "net/connection.h"

namespace {

// The methods this proxy carries, for an OPTIONS it answers itself.
const char ALLOWED_METHODS[] = "GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE";

// The only characters trimmed from around the field value.
bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Field names match case-insensitively.
bool is_max_forwards(const HTTP_HEADER& line) {
    return strcasecmp(line.name.c_str(), "Max-Forwards") == 0;
}

// An empty string in place of a missing address, so the log's %s always gets text.
const char* client_address(const CONNECTION_T* connection) {
    return connection->client_ip != nullptr ? connection->client_ip : "";
}

// Callback of header_text_lines; a piece with an empty name is always kept, and one whose name
// header_secret_name flags is dropped.
void piece_unless_secret(const char* begin, const char* end, std::string_view name,
                         void* argument) {
    if (!name.empty() && header_secret_name(name.data(), name.size()))
        return;
    static_cast<std::string*>(argument)->append(begin, static_cast<size_t>(end - begin));
}

// The proxy's own answer, dated and framed as its other answers are, with
// its record (the client connection stays).
void answer(CONNECTION_T* connection, HEADER* header, Filebuf* body) {
    // Status and type are set before the send, since send_own_answer takes them from this header.
    header->type = RESPONSE_HTTP;
    header->status = 200;
    send_own_answer(connection, header, body);
    LogEntry& record = connection->log;
    record.set_cachecode(CACHECODE_TCP_MISS)->set_peercode(PEERCODE_DIRECT);
    record.peer = "kestrivan";
    record.status = 200;
    // 0 for an OPTIONS answer, whose body stays empty.
    record.size = body->size;
    access_record_write(connection);
}

} // namespace

int64_t max_forwards_read(const HEADER* request) {
    int64_t value = MAX_FORWARDS_ABSENT;
    for (const HTTP_HEADER& line : request->lines) {
        if (!is_max_forwards(line))
            continue;
        // The field is no list: a second line leaves no one value.
        if (value != MAX_FORWARDS_ABSENT)
            return MAX_FORWARDS_INVALID;
        std::string_view digits = trimmed_by(line.value, blank);
        if (digits.empty())
            return MAX_FORWARDS_INVALID;
        value = 0;
        for (char c : digits) {
            // The test keeps value*10+digit within MAX_FORWARDS_MOST, so no digit sequence can
            // overflow. For example, " 12 " gives 12, while "+3" or "1,2" are invalid.
            if (c < '0' || c > '9' || value > (MAX_FORWARDS_MOST - (c - '0')) / 10)
                return MAX_FORWARDS_INVALID;
            value = value * 10 + (c - '0');
        }
    }
    return value;
}

bool max_forwards_governs(const HEADER* request) {
    return request->method != nullptr &&
           (strcmp(request->method, "OPTIONS") == 0 || strcmp(request->method, "TRACE") == 0);
}

std::string trace_reflection(const char* received) {
    std::string body;
    header_text_lines(received, piece_unless_secret, &body);
    return body;
}

bool max_forwards_answered(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (!max_forwards_governs(request))
        return false;
    int64_t value = max_forwards_read(request);
    // Absent or invalid values leave the request as the client wrote it.
    if (value == MAX_FORWARDS_ABSENT || value == MAX_FORWARDS_INVALID)
        return false;
    if (value > 0) {
        // For example, a value of 3 goes on as "2"; every Max-Forwards line that goes on is
        // rewritten.
        std::string less = std::to_string(value - 1);
        for (HTTP_HEADER& line : header_written_lines(request))
            if (is_max_forwards(line))
                line.value = less;
        return false;
    }
    putlog(LOG_REQUEST, "[IP:%s] Max-Forwards 0: %s answered here: %s",
           client_address(connection), request->method,
           request->url != nullptr ? request->url : "-");
    HEADER* header = header_new();
    Filebuf body;
    if (strcmp(request->method, "TRACE") == 0) {
        std::string reflection = trace_reflection(request->raw);
        body.Add(reflection.data(), static_cast<unsigned>(reflection.size()));
        header->content_type = xstrdup("message/http");
        // 13 is the length of "message/http" plus its NUL.
        if (header->content_type == nullptr)
            FATAL_ALLOC("src/max_forwards", 13);
    } else {
        header->lines.push_back(HTTP_HEADER{1, "Allow", ALLOWED_METHODS});
    }
    answer(connection, header, &body);
    // Only the header is heap-owned here; the body lives on the stack and ends with this call.
    http_header_free(header);
    return true;
}
