/*
 * Decides whether a client is holding its request body back for "100 Continue", and sends that
 * answer at most once. request_expects_continue reads only the request: HTTP/1.1, an announced
 * body, and an Expect line listing 100-continue. client_awaits_continue adds the connection's
 * state: a client is present, the connection is not internal, no 100 was sent yet, and no body
 * byte is pending. continue_before_body writes the interim answer to the client and flushes it.
 */
#include "http/expect_continue.h"

#include <string.h>
#include <strings.h>

#include <string_view>

#include "core/trim.h"
#include "http/header.h"
#include "http/header_io.h"
#include "net/connection.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Whether a value of Expect lines (a list) holds the member 100-continue,
// whose name is compared without case.
bool lists_continue(std::string_view value) {
    static const char expectation[] = "100-continue";
    size_t start = 0;
    // `<=` lets the member after the last comma be checked too. "gzip, 100-Continue" matches.
    // "100-continue=x" does not, because the length must be exact.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos)
            comma = value.size();
        std::string_view member = trimmed_by(value.substr(start, comma - start), blank);
        if (member.size() == sizeof expectation - 1 &&
            strncasecmp(member.data(), expectation, member.size()) == 0)
            return true;
        start = comma + 1;
    }
    return false;
}

} // namespace

bool request_expects_continue(const HEADER* request) {
    if (request == nullptr || request->version != HTTP_VERSION_11)
        return false;
    // A Content-Length of 0 without chunking announces no body, so there is nothing to wait for.
    bool body = ((request->flags & HEADER_HAS_LENGTH) && request->content_length > 0) ||
                request->chunked;
    if (!body)
        return false;
    // The client's own lines: a header rule may drop the line on its way
    // upstream, but the client still waits.
    for (const HTTP_HEADER& line : request->lines)
        if (strcasecmp(line.name.c_str(), "Expect") == 0 && lists_continue(line.value))
            return true;
    return false;
}

bool client_awaits_continue(const CONNECTION_T* connection) {
    return connection->client != nullptr &&
           !(connection->flags & (CONN_NO_CLIENT | CONN_CONTINUE_SENT | CONN_INTERNAL)) &&
           connection->client->read_pending == 0 && request_expects_continue(connection->request);
}

void continue_before_body(CONNECTION_T* connection) {
    if (!client_awaits_continue(connection))
        return;
    static const char answer[] = "HTTP/1.1 100 Continue\r\n\r\n";
    // The flag is set for the request, so a later call returns early in client_awaits_continue.
    // sizeof - 1 leaves out the terminating NUL.
    connection->flags |= CONN_CONTINUE_SENT;
    connection->client->WriteOverhead(answer, sizeof answer - 1);
    // The flush makes the client get the 100 now, instead of together with a later write.
    net_flush(connection, SIDE_CLIENT);
}
