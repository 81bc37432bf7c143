// Sniffing the type of a response body of unknown type; see body_sniff.h.
#include "http/body_sniff.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "cache/cache.h"
#include "config/general.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "http/chunk_framing.h"
#include "http/header.h"
#include "net/connection.h"
#include "net/relay.h"
#include "net/socket.h"
#include "text/mime_sniff.h"

namespace {

// A chunk-size line longer than this is none (as the relay reads them).
const size_t CHUNK_LINE_MAX = 64;

// The body bytes among `length` buffered bytes, by the response's framing,
// at most `most` of them, into `body`. True when the body ends within them
// (or its framing breaks: then there is no more to wait for).
bool unframed(const HEADER* response, bool input_ended, const char* bytes, size_t length,
              size_t most, std::string& body) {
    body.clear();
    if (length == 0)
        return input_ended || ((response->flags & HEADER_HAS_LENGTH) && response->content_length == 0);
    if (response->flags & HEADER_HAS_LENGTH) {
        size_t take = length < response->content_length ? length : response->content_length;
        body.assign(bytes, take < most ? take : most);
        return length >= response->content_length;
    }
    if (!response->chunked) {
        body.assign(bytes, length < most ? length : most);
        return input_ended;
    }
    size_t at = 0;
    while (body.size() < most) {
        size_t window = length - at < CHUNK_LINE_MAX ? length - at : CHUNK_LINE_MAX;
        const char* end = static_cast<const char*>(memchr(bytes + at, '\n', window));
        if (end == nullptr)
            return window == CHUNK_LINE_MAX || input_ended;
        size_t line = static_cast<size_t>(end - (bytes + at)) + 1;
        int size = chunk_size_parse(bytes + at, line);
        if (size <= 0)
            return true;
        at += line;
        size_t there = length - at < static_cast<size_t>(size) ? length - at : size;
        body.append(bytes + at, there < most - body.size() ? there : most - body.size());
        if (there < static_cast<size_t>(size))
            return input_ended;
        at += there;
        // The line end after the data.
        if (at < length && bytes[at] == '\r')
            at++;
        if (at >= length)
            return input_ended;
        if (bytes[at] != '\n')
            return true;
        at++;
    }
    return false;
}

// The first bytes of the body as a browser reads them: undone from the
// response's codings.
std::string decoded_start(const HEADER* response, const std::string& raw) {
    if (content_coding_none(response->content_encoding) || raw.empty())
        return raw;
    Filebuf start(raw.data(), static_cast<unsigned>(raw.size()));
    start.DecodeLeading(response->content_encoding, SNIFF_RAW_MAX);
    return std::string(start.data != nullptr ? start.data : "", start.size);
}

// Waits until the server sends more, as a relay waits for it (each wait up
// to the I/O time-out), watching the client meanwhile. False when nothing
// more comes: the server ended, failed or fell silent, or the client went.
bool more_from_server(CONNECTION_T* connection, int timeout_ms) {
    Socket* server = connection->server;
    Socket* client = connection->client;
    for (;;) {
        // Bytes OpenSSL already holds show on no descriptor.
        if (server->ssl && SSL_has_pending(server->ssl_handle))
            return server->Read(nullptr, -1, 0) > 0;
        struct pollfd watched[2] = {{server->fd, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (client != nullptr && !(connection->flags & CONN_NO_CLIENT)) {
            watched[1] = {client->fd, net_client_watch_events(client), 0};
            count = 2;
        }
        int ready = poll(watched, count, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (count == 2 && watched[1].revents != 0 &&
            net_client_watch(client, watched[1].revents) == CLIENT_GONE)
            return false;
        if (watched[0].revents != 0)
            return server->Read(nullptr, -1, 0) > 0;
    }
}

// The resource header from the upstream socket, read into its buffer and
// left there.
std::string from_socket(CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    Socket* server = connection->server;
    int timeout_ms = general_section->timeout_get(connection) * 1000;
    std::string raw, decoded;
    size_t seen = static_cast<size_t>(-1);
    for (;;) {
        bool ended = unframed(response, server->input_ended, server->read_buffer,
                              server->read_pending, SNIFF_RAW_MAX, raw);
        if (raw.size() != seen) {
            decoded = decoded_start(response, raw);
            seen = raw.size();
        }
        if (ended || raw.size() >= SNIFF_RAW_MAX || decoded.size() >= MIME_SNIFF_HEADER_MAX ||
            server->input_ended || server->read_pending >= SNIFF_BUFFER_MAX ||
            !more_from_server(connection, timeout_ms))
            return decoded;
    }
}

bool answered_from_cache(const CONNECTION_T* connection) {
    return connection->cachemap != nullptr && !(connection->flags & CONN_CACHE_STORE);
}

} // namespace

bool response_says_nosniff(const HEADER* response) {
    // The field's lines are one list; its first element decides.
    for (const HTTP_HEADER& line : response->lines) {
        if (strcasecmp(line.name.c_str(), "X-Content-Type-Options") != 0)
            continue;
        std::string first = line.value.substr(0, line.value.find(','));
        size_t begin = first.find_first_not_of(" \t");
        size_t end = first.find_last_not_of(" \t");
        if (begin == std::string::npos)
            return false;
        first = first.substr(begin, end - begin + 1);
        return strcasecmp(first.c_str(), "nosniff") == 0;
    }
    return false;
}

void response_sniff(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    if (response == nullptr || !mime_type_unknown(response->content_type))
        return;
    std::string start;
    if (answered_from_cache(connection))
        start = decoded_start(response, cache_section->read_start(connection->cachemap,
                                                                   SNIFF_RAW_MAX));
    else if (connection->server != nullptr)
        start = from_socket(connection);
    const char* sniffed =
        mime_sniff_unknown(reinterpret_cast<const unsigned char*>(start.data()), start.size(),
                           !response_says_nosniff(response));
    response->sniffed_mime_type = sniffed;
    response->sniffed_type = mime_sniffed_content_type(response->content_type, sniffed);
    putlog(LOG_DEBUG, "response of type %s sniffed as %s",
           response->content_type != nullptr ? response->content_type : "(none)", sniffed);
}

const char* response_judged_type(const HEADER* response) {
    return response->sniffed_type.empty() ? response->content_type
                                          : response->sniffed_type.c_str();
}

const char* response_judged_mime_type(const HEADER* response) {
    return response->sniffed_mime_type.empty() ? response->mime_type
                                               : response->sniffed_mime_type.c_str();
}
