#include "http/http_client.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "auth/base64.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/chunk_framing.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/upstream.h"
#include "http/url.h"
#include "net/connection.h"
#include "net/socket.h"

namespace {

// Seconds every wait of a fetch may take.
const int FETCH_TIMEOUT = 60;
// Interim (1xx) answers read before the final one: a server that sends them
// without end is given up after this many.
const int INTERIM_ANSWERS_MAX = 32;

const char* const DEFAULT_USER_AGENT =
    "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// "Basic " and the Base64 of user:password, both percent-decoded from the
// URL's user part.
std::string basic_credentials(const URL* url) {
    char* user = url_authority_decode(url->user, strlen(url->user));
    char* password = url_authority_decode(url->password, strlen(url->password));
    std::string plain = std::string(user != nullptr ? user : url->user) + ":" +
                        (password != nullptr ? password : url->password);
    free(user);
    free(password);
    std::string encoded(base64_encoded_size(plain.size()), '\0');
    to64frombits(&encoded[0], reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    encoded.resize(strlen(encoded.c_str()));
    return "Basic " + encoded;
}

// The GET request of the URL: proxy form, HTTP/1.1, the caller's lines or
// the default User-Agent line, Basic credentials of the URL's user part.
HEADER* request_of(const URL* url, const HeaderLines* lines) {
    HEADER* request = header_new();
    request->type = REQUEST_PROXY;
    request->version = HTTP_VERSION_11;
    request->method = xstrdup("GET");
    request->scheme = xstrdup(url->scheme);
    request->host = xstrdup(url->host);
    request->path = xstrdup(url->path);
    request->port = url->port;
    header_complete(request);
    if (lines != nullptr)
        request->lines = *lines;
    else
        request->lines.push_back(HTTP_HEADER{1, "User-Agent", DEFAULT_USER_AGENT});
    if (url->user != nullptr) {
        request->user = xstrdup(url->user);
        request->password = xstrdup(url->password);
        request->authorization = xstrdup(basic_credentials(url).c_str());
    }
    return request;
}

// Appends exactly `count` bytes; false when the peer stops short.
bool read_exactly(Socket& socket, Filebuf* body, uint64_t count) {
    char piece[16384];
    while (count > 0) {
        int want = count < sizeof piece ? static_cast<int>(count) : static_cast<int>(sizeof piece);
        int got = socket.Read(piece, want, FETCH_TIMEOUT);
        if (got <= 0)
            return false;
        body->Add(piece, static_cast<unsigned>(got));
        count -= static_cast<uint64_t>(got);
    }
    return true;
}

// A body may grow up to `limit` bytes; `too_large` tells a body refused
// for its size from one cut short.
struct BodyLimit {
    uint64_t limit;
    bool too_large;

    bool refuses(uint64_t size) {
        if (size > limit)
            too_large = true;
        return too_large;
    }
};

bool read_until_close(Socket& socket, Filebuf* body, BodyLimit& bound) {
    char piece[16384];
    for (;;) {
        int got = socket.Read(piece, sizeof piece, FETCH_TIMEOUT);
        if (got == 0)
            return true;
        if (got < 0)
            return false;
        if (bound.refuses(body->size + static_cast<uint64_t>(got)))
            return false;
        body->Add(piece, static_cast<unsigned>(got));
    }
}

// A chunked body: hexadecimal sizes, each chunk followed by CRLF, a last
// chunk of size 0 and optional trailer lines up to an empty line.
bool read_chunked(Socket& socket, Filebuf* body, BodyLimit& bound) {
    char line[1024];
    for (;;) {
        if (socket.GetLine(line, sizeof line, FETCH_TIMEOUT) <= 0)
            return false;
        char* end = nullptr;
        unsigned long long size = strtoull(line, &end, 16);
        if (end == line || (*end != '\r' && *end != '\n' && *end != ';' && *end != ' '))
            return false;
        if (size == 0)
            break;
        if (size > bound.limit || bound.refuses(body->size + size))
            return false;
        if (!read_exactly(socket, body, size))
            return false;
        if (socket.GetLine(line, sizeof line, FETCH_TIMEOUT) <= 0 ||
            (strcmp(line, "\r\n") != 0 && strcmp(line, "\n") != 0))
            return false;
    }
    // The trailer's lines count against the body's bound, long ones whole:
    // a server that sends them without end, however fast, is cut. A line
    // that is no field line breaks the body (http/chunk_framing.h).
    uint64_t trailer_bytes = 0;
    bool field_before = false;
    for (;;) { // trailer
        int length = socket.PeekLine(FETCH_TIMEOUT);
        if (length <= 0)
            return false;
        TrailerLine trailer = chunk_trailer_line(socket.read_buffer, static_cast<size_t>(length),
                                                 true, &field_before);
        socket.TakeBuffered(static_cast<unsigned>(length));
        trailer_bytes += static_cast<uint64_t>(length);
        if (trailer == TRAILER_BROKEN || bound.refuses(body->size + trailer_bytes))
            return false;
        if (trailer == TRAILER_END)
            return true;
    }
}

// The final response header, read past the interim answers before it (a
// client parses any number of them, RFC 9110 15.2); NULL when none comes.
// A 101 Switching Protocols answers nothing this client asked (it sends no
// Upgrade): the server has left HTTP on that connection, so there is no
// response, and the connection is never reused.
HEADER* final_header(CONNECTION_T* connection, const URL* url) {
    char* text = header_get_reconnect(connection, FETCH_TIMEOUT);
    for (int interim = 0; text != nullptr; interim++) {
        HEADER* header = http_header_parse_response(text);
        free(text);
        if (header == nullptr || header->status >= 200)
            return header;
        int status = header->status;
        http_header_free(header);
        if (status == 101) {
            putlog(LOG_NETWORK, "error: internal fetch: 101 Switching Protocols that no request "
                   "asked for from %s:%d", url->host, url->port);
            return nullptr;
        }
        if (interim == INTERIM_ANSWERS_MAX) {
            putlog(LOG_NETWORK, "error: internal fetch: more than %d interim answers from %s:%d",
                   INTERIM_ANSWERS_MAX, url->host, url->port);
            return nullptr;
        }
        text = header_get(connection, SIDE_SERVER, FETCH_TIMEOUT);
        // A block cut short by a close or the time-out is no header.
        size_t length = text != nullptr ? strlen(text) : 0;
        if (text != nullptr && (length < 3 || memcmp(text + length - 3, "\n\r\n", 3) != 0)) {
            free(text);
            text = nullptr;
        }
    }
    return nullptr;
}

bool read_body(Socket& socket, const HEADER* header, Filebuf* body, BodyLimit& bound) {
    if ((header->status >= 100 && header->status < 200) || header->status == 204 ||
        header->status == 304)
        return true;
    if (header->chunked)
        return read_chunked(socket, body, bound);
    if (header->flags & HEADER_HAS_LENGTH) {
        if (bound.refuses(header->content_length))
            return false;
        return read_exactly(socket, body, header->content_length);
    }
    return read_until_close(socket, body, bound);
}

} // namespace

HTTPRESPONSE* http_fetch(const URL* url, const HeaderLines* lines, uint64_t body_max,
                         bool* too_large) {
    if (too_large != nullptr)
        *too_large = false;
    if (url == nullptr || url->scheme == nullptr ||
        (strcmp(url->scheme, "http") != 0 && strcmp(url->scheme, "https") != 0)) {
        putlog(LOG_NETWORK, "error: internal fetch: only http and https URLs can be fetched");
        return nullptr;
    }
    CONNECTION_T* connection = connection_new();
    connection->flags |= CONN_NO_CLIENT | CONN_INTERNAL;
    if (strcmp(url->scheme, "https") == 0)
        connection->flags |= CONN_SSL_UPSTREAM;
    connection->client_ip = xstrdup("127.0.0.1");
    connection->interface_ip = xstrdup("127.0.0.1");
    connection->request = request_of(url, lines);

    HTTPRESPONSE* result = nullptr;
    if (protocol_start(connection) < 0) {
        putlog(LOG_NETWORK, "error: internal fetch: cannot connect to %s:%d", url->host, url->port);
    } else {
        header_send(connection->request, connection, SIDE_SERVER, HEADER_SEND_ORIGIN);
        HEADER* header = final_header(connection, url);
        if (header == nullptr) {
            putlog(LOG_NETWORK, "error: internal fetch: no response header from %s:%d",
                   url->host, url->port);
            connection->server_keepalive = 0;
        } else {
            connection->response = header;
            Filebuf* body = new Filebuf();
            BodyLimit bound{body_max, false};
            if (connection->server != nullptr &&
                read_body(*connection->server, header, body, bound)) {
                keepalive_check_server(connection);
                result = static_cast<HTTPRESPONSE*>(xmalloc(sizeof(HTTPRESPONSE)));
                if (result == nullptr)
                    FATAL_ALLOC("src/http_client", static_cast<unsigned>(sizeof(HTTPRESPONSE)));
                result->header = header;
                result->body = body;
                connection->response = nullptr; // now the caller's
            } else if (bound.too_large) {
                putlog(LOG_ERROR, "internal fetch: the response body from %s:%d is larger than "
                       "%llu bytes and is refused", url->host, url->port,
                       static_cast<unsigned long long>(body_max));
                if (too_large != nullptr)
                    *too_large = true;
                connection->server_keepalive = 0;
                delete body;
            } else {
                putlog(LOG_NETWORK, "error: internal fetch: incomplete response body from %s:%d",
                       url->host, url->port);
                connection->server_keepalive = 0; // the rest of the body is still on it
                delete body;
            }
        }
    }
    // Parks a kept-alive upstream for the next fetch of the same place,
    // drops any other, and frees the request.
    connection_reset(connection);
    connection_free(connection);
    return result;
}

void httpresponse_free(HTTPRESPONSE* response) {
    if (response == nullptr)
        return;
    http_header_free(response->header);
    delete response->body;
    free(response);
}

int http_fetch_document(const std::string& address, int* status, Filebuf** body,
                        uint64_t body_max, bool* too_large) {
    *status = 0;
    *body = nullptr;
    URL* url = url_parse(address.c_str());
    if (url == nullptr)
        return 0;
    HTTPRESPONSE* response = http_fetch(url, nullptr, body_max, too_large);
    url_free(url);
    if (response == nullptr)
        return 0;
    *status = response->header->status;
    if (*status == 200) {
        *body = response->body;
        response->body = nullptr;
    }
    httpresponse_free(response);
    return 1;
}
