#include "http/upstream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "auth/profiles.h"
#include "cache/cache.h"
#include "config/general.h"
#include "core/compat.h"
#include "core/extensions.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/misc_time.h"
#include "http/body_coding.h"
#include "http/detour.h"
#include "http/expect_continue.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/http_text.h"
#include "http/proto_connect.h"
#include "http/url_commands.h"
#include "iface/templates.h"
#include "net/answer_count.h"
#include "net/connection.h"
#include "net/dnscache.h"
#include "net/network.h"
#include "net/network_section.h"
#include "net/relay.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "net/socks.h"
#include "net/workers.h"
#include "scan/scanner.h"
#include "scan/unexamined.h"

static const char* client_address(CONNECTION_T* connection) {
    return connection->client_ip != NULL ? connection->client_ip : "-";
}

static bool parent_mode(int mode) {
    return mode == FORWARD_HTTP_PARENT || mode == FORWARD_SOCKS4 || mode == FORWARD_SOCKS5 ||
           mode == FORWARD_CONNECT_PARENT;
}

// The host and port the socket itself connects to.
static const char* connect_host(CONNECTION_T* connection) {
    if (parent_mode(connection->forward_mode) && connection->upstream_host != NULL &&
        connection->upstream_host[0] != '\0')
        return connection->upstream_host;
    return connection->request->host;
}

static int connect_port(CONNECTION_T* connection) {
    return parent_mode(connection->forward_mode) ? connection->upstream_port
                                                 : connection->request->port;
}

static struct in_addr local_address(CONNECTION_T* connection) {
    if (network_section != NULL)
        return network_section->interface_select(connection);
    struct in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    return any;
}

upstream_key_t upstream_key(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    upstream_key_t key;
    key.protocol = request->scheme != NULL ? request->scheme : "http";
    int mode = connection->forward_mode;
    if (mode == FORWARD_HTTP_PARENT) {
        key.host = connect_host(connection) != NULL ? connect_host(connection) : "";
        key.port = connection->upstream_port;
    } else {
        key.host = request->host != NULL ? request->host : "";
        key.port = request->port;
    }
    key.user = request->user;
    key.password = request->password;
    key.tunnel_id = connection->tunnel_id;

    // A plain direct connection from the default local address has the
    // empty route, as every pool user that does not know routes parks it.
    std::string route;
    switch (mode) {
    case FORWARD_HTTP_PARENT:
        route = "parent";
        break;
    case FORWARD_SOCKS4:
    case FORWARD_SOCKS5:
    case FORWARD_CONNECT_PARENT: {
        const char* via = connect_host(connection);
        route = mode == FORWARD_SOCKS4 ? "socks4 " : mode == FORWARD_SOCKS5 ? "socks5 " : "tunnel ";
        route += std::string(via != NULL ? via : "") + ":" +
                 std::to_string(connection->upstream_port);
        break;
    }
    default:
        break;
    }
    struct in_addr bound = local_address(connection);
    if (bound.s_addr != htonl(INADDR_ANY)) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &bound, text, sizeof text);
        route += route.empty() ? "from " : " from ";
        route += text;
    }
    if (connection->flags & CONN_SSL_UPSTREAM)
        route += route.empty() ? "tls" : " tls";
    key.route = route;
    return key;
}

// Whether the connection's client stays for a further request.
static bool client_goes_on(const CONNECTION_T* connection) {
    return connection->client != NULL && connection->client_keepalive == 1 &&
           (connection->flags & (CONN_NO_CLIENT | CONN_INTERNAL | CONN_PREFETCH)) == 0;
}

static const char* text_or_null(const std::string& text, bool present) {
    return present ? text.c_str() : NULL;
}

void upstream_release_kept(CONNECTION_T* connection, bool closing) {
    KeptUpstream* kept = connection->kept_upstream;
    if (kept == NULL || kept->sock == NULL)
        return;
    Socket* sock = kept->sock;
    kept->sock = NULL;
    // The pool would close a socket bound to this client when the client goes.
    if ((closing && kept->tunnel_id != TUNNEL_ID_NONE) || global == NULL ||
        global->serverpool == NULL) {
        delete sock;
        return;
    }
    global->serverpool->Add(sock, kept->protocol.c_str(), kept->host.c_str(), kept->port,
                            text_or_null(kept->user, kept->has_user),
                            text_or_null(kept->password, kept->has_password), kept->tunnel_id,
                            kept->route.c_str());
}

// Whether CONNECTION_T::server may serve a later request.
static bool upstream_reusable(const CONNECTION_T* connection) {
    return connection->server != NULL && connection->server_keepalive == 1 &&
           !(connection->flags & CONN_TRANSFER_FAILED) && connection->request != NULL &&
           global != NULL && global->serverpool != NULL;
}

static void pool_server(CONNECTION_T* connection, const upstream_key_t& key) {
    // The pool closes a socket with bytes left over.
    global->serverpool->Add(connection->server, key.protocol.c_str(), key.host.c_str(), key.port,
                            key.user, key.password, key.tunnel_id, key.route.c_str());
    connection->server = NULL;
}

int upstream_pool_now(CONNECTION_T* connection) {
    if (!upstream_reusable(connection))
        return 0;
    pool_server(connection, upstream_key(connection));
    return 1;
}

int upstream_park(CONNECTION_T* connection) {
    if (!upstream_reusable(connection))
        return 0;
    upstream_key_t key = upstream_key(connection);
    if (!client_goes_on(connection) || connection->server->BufferedInput()) {
        pool_server(connection, key);
        return 1;
    }
    upstream_release_kept(connection, false);
    if (connection->kept_upstream == NULL)
        connection->kept_upstream = new KeptUpstream();
    KeptUpstream* kept = connection->kept_upstream;
    kept->sock = connection->server;
    kept->protocol = key.protocol;
    kept->host = key.host;
    kept->port = key.port;
    kept->has_user = key.user != NULL;
    kept->user = key.user != NULL ? key.user : "";
    kept->has_password = key.password != NULL;
    kept->password = key.password != NULL ? key.password : "";
    kept->tunnel_id = key.tunnel_id;
    kept->route = key.route;
    connection->server = NULL;
    return 1;
}

// The connection's kept upstream socket when it serves this key and has
// received nothing meanwhile (counted as a pool hit), else NULL: a kept
// socket for another place goes to the server pool, one that received
// something is closed.
static Socket* take_kept(CONNECTION_T* connection, const upstream_key_t& key) {
    KeptUpstream* kept = connection->kept_upstream;
    if (kept == NULL || kept->sock == NULL)
        return NULL;
    if (!serverpool_key_matches(kept->protocol.c_str(), kept->host.c_str(), kept->port,
                                text_or_null(kept->user, kept->has_user),
                                text_or_null(kept->password, kept->has_password),
                                kept->tunnel_id, kept->route.c_str(), key.protocol.c_str(),
                                key.host.c_str(), key.port, key.user, key.password,
                                key.tunnel_id, key.route.c_str())) {
        upstream_release_kept(connection, false);
        return NULL;
    }
    Socket* sock = kept->sock;
    kept->sock = NULL;
    // The server may have closed it, or sent bytes nobody asked for.
    if (sock->InputPending()) {
        delete sock;
        return NULL;
    }
    serverpool_count_hit(key.protocol.c_str(), key.user, key.host.c_str(), key.port);
    return sock;
}

// ---- Opening the upstream -----------------------------------------------------

// Opens a new upstream connection by the forward mode; the descriptor or a
// negative code.
static int connect_by_mode(CONNECTION_T* connection) {
    int timeout = general_section != NULL ? general_section->ctimeout_get(connection) : 60;
    struct in_addr bound = local_address(connection);
    int mode = connection->forward_mode;
    const char* host = connect_host(connection);
    int port = connect_port(connection);

    detour_judge_t judge = {connection, host};
    int fd = net_connect(host, port, bound, timeout, detour_connect_judge, &judge);
    if (fd < 0) {
        if (mode == FORWARD_HTTP_PARENT && fd != NET_CONNECT_REFUSED)
            putlog(LOG_ERROR, "network: [IP:%s]connection to proxy server failed",
                   client_address(connection));
        return fd;
    }
    connection->server = new Socket(fd);
    net_send_limit_set(connection, connection->server);

    int opened = 1;
    if (mode == FORWARD_SOCKS4 || mode == FORWARD_SOCKS5) {
        opened = mode == FORWARD_SOCKS4 ? proxy_socks4(connection) : proxy_socks5(connection);
        if (opened != 1)
            putlog(LOG_ERROR, "network: [IP:%s] connection to %s server failed",
                   client_address(connection), mode == FORWARD_SOCKS4 ? "socks4" : "socks5");
    } else if (mode == FORWARD_CONNECT_PARENT) {
        if (proxy_connect(connection) != 1) {
            putlog(LOG_ERROR, "network: [IP:%s] connection to proxy failed",
                   client_address(connection));
            opened = -1;
        }
    }
    if (opened != 1) {
        delete connection->server;
        connection->server = NULL;
        // The handshake's own code says which page the client gets.
        return opened < 0 ? opened : -1;
    }
    return fd;
}

// protocol_start, with the pool asked only when `may_pool` is true.
static int open_upstream(CONNECTION_T* connection, bool may_pool);

int protocol_start(CONNECTION_T* connection) { return open_upstream(connection, true); }

static int open_upstream(CONNECTION_T* connection, bool may_pool) {
    HEADER* request = connection->request;
    connection->server_keepalive = 0;
    int mode = connection->forward_mode;
    if (mode == FORWARD_SOCKS5 || mode == FORWARD_DIRECT) {
        connection->log.peer = request->host != NULL ? request->host : "-";
        connection->log.set_peercode(PEERCODE_DIRECT);
    } else {
        connection->log.peer = connection->upstream_host != NULL ? connection->upstream_host : "-";
    }

    // Through a parent or a SOCKS server the request's own target is
    // reached from there: it is judged here, before any socket is taken.
    if (parent_mode(mode) && detour_target_refused(connection, request->host, request->port))
        return NET_CONNECT_REFUSED;

    // A request with a body is never sent over a pooled socket: the server
    // may have closed it, and the body could not be sent again.
    bool has_body = (request->flags & HEADER_HAS_LENGTH) || request->chunked;
    if (may_pool && request->type != REQUEST_CONNECT && !has_body && global != NULL &&
        global->serverpool != NULL) {
        upstream_key_t key = upstream_key(connection);
        Socket* pooled = take_kept(connection, key);
        if (pooled == NULL)
            pooled = global->serverpool->Find(key.protocol.c_str(), key.host.c_str(), key.port,
                                              key.user, key.password, key.tunnel_id,
                                              key.route.c_str());
        if (pooled != NULL) {
            net_send_limit_set(connection, pooled);
            connection->server = pooled;
            connection->flags |= CONN_UPSTREAM_REUSED;
            connection->server_keepalive = 1;
            return pooled->fd;
        }
    }

    int fd = connect_by_mode(connection);
    if (fd < 0)
        return fd;

    if (connection->flags & CONN_SSL_UPSTREAM) {
        // TLS with the host the socket speaks to: the HTTP parent itself, or
        // the origin at the end of a SOCKS route or tunnel.
        const char* peer = mode == FORWARD_HTTP_PARENT ? connect_host(connection) : request->host;
        if (!connection->server->Encrypt(1, peer)) {
            delete connection->server;
            connection->server = NULL;
            return -1;
        }
    }
    return fd;
}

int protocol_reconnect(CONNECTION_T* connection) {
    delete connection->server;
    connection->server = NULL;
    connection->flags &= ~CONN_UPSTREAM_REUSED;
    if (connection->client != NULL && !(connection->flags & CONN_NO_CLIENT))
        net_drain(connection->client,
                  general_section != NULL ? general_section->timeout_get(connection) : 60);
    return protocol_start(connection);
}

// Answers the client with an error page for an upstream that failed, and
// records it with the same status: 503 could not be reached, 504 did not
// answer in time, 502 answered with a header that cannot be used.
// The record keeps the status the page went out with: a template entry may
// name its own.
static void answer_upstream_failure(CONNECTION_T* connection, const char* page, int status) {
    if (template_section == NULL || template_section->send(page, connection, status) == 0)
        connection->log.status = status;
    connection->log.set_cachecode(CACHECODE_UNSPECIFIED);
}

void answer_unreachable(CONNECTION_T* connection, const char* page) {
    answer_upstream_failure(connection, page, 503);
}

void answer_too_late(CONNECTION_T* connection) {
    answer_upstream_failure(connection, "noconnect", 504);
}

// What response_header_get gives for a client that went away (reset or
// failed) while the header was awaited: it gets nothing, and the wait ends.
static const int RESPONSE_CLIENT_GONE = -1;

// The whole response header, or NULL when there is none: *failure then
// tells what the client is to get - 504 when the time ran out, 502 for a
// header cut short by the server or too long to be a header, 0 when the
// server closed without sending anything, RESPONSE_CLIENT_GONE when the
// client went away meanwhile (header_get marked its socket).
static char* response_header_get(CONNECTION_T* connection, int timeout, int* failure) {
    int refusal = 0;
    bool timed_out = false;
    char* text = header_get(connection, SIDE_SERVER, timeout, &refusal, 0, &timed_out);
    *failure = 0;
    if ((text == NULL || !header_block_whole(text)) && refusal == 0 && !timed_out &&
        client_went_away(connection)) {
        free(text);
        *failure = RESPONSE_CLIENT_GONE;
        return NULL;
    }
    if (text != NULL) {
        if (header_block_whole(text))
            return text;
        free(text);
        *failure = timed_out ? 504 : 502;
        return NULL;
    }
    if (refusal != 0)
        *failure = 502;
    else if (timed_out)
        *failure = 504;
    else if (connection->server != NULL && connection->server->read_pending > 0)
        *failure = 502; // bytes that never made a header line
    return NULL;
}

// The answer to a response header that did not come.
static void answer_no_response(CONNECTION_T* connection, int failure) {
    if (failure == 502)
        answer_upstream_failure(connection, "badresponse", 502);
    else if (failure == 504)
        answer_too_late(connection);
    else
        answer_unreachable(connection, "noconnect");
}

// Whether a request that got no answer may go once more, on a new
// connection: only when its socket came from the pool and the server turned
// out to have closed it before any byte of the answer came (it dropped the
// idle connection just as the request went), and only a request without a
// body that may safely be repeated. A server that stayed silent until the
// time-out may still be working on the first one: nothing goes again.
static bool may_send_again(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (!(connection->flags & CONN_UPSTREAM_REUSED) ||
        (connection->flags & (CONN_PARENT_AUTH_TRIED | CONN_BODY_STREAMED)) ||
        (request->flags & HEADER_HAS_LENGTH) || request->chunked || request->method == NULL)
        return false;
    if (strcmp(request->method, "GET") != 0 && strcmp(request->method, "HEAD") != 0 &&
        strcmp(request->method, "OPTIONS") != 0)
        return false;
    return connection->server != NULL && connection->server->PeerClosed();
}

char* header_get_reconnect(CONNECTION_T* connection, int timeout) {
    int failure = 0;
    char* text = response_header_get(connection, timeout, &failure);
    if (text != NULL)
        return text;
    if (failure == RESPONSE_CLIENT_GONE) {
        // Not the server's failure: the request is recorded as its
        // client's (499), and the server's answer, if it comes, is
        // nobody's.
        connection->server_keepalive = 0;
        return NULL;
    }

    if (failure == 0 && may_send_again(connection)) {
        delete connection->server;
        connection->server = NULL;
        connection->flags &= ~CONN_UPSTREAM_REUSED;
        int opened = open_upstream(connection, false);
        if (opened < 0) {
            answer_unreachable(connection, error_to_template(opened));
            return NULL;
        }
        int mode = connection->forward_mode == FORWARD_HTTP_PARENT ? HEADER_SEND_PARENT
                                                                    : HEADER_SEND_ORIGIN;
        header_send(connection->request, connection, SIDE_SERVER, mode);
        text = response_header_get(connection, timeout, &failure);
        if (text != NULL)
            return text;
    } else if (failure == 0 && !(connection->flags & CONN_UPSTREAM_REUSED)) {
        net_dns_purge(connection->request->host);
    }
    if (connection->flags & CONN_BODY_STREAMED) {
        // The body is gone upstream and cannot be sent again; the client
        // connection ends after the page.
        putlog(LOG_WARNING, "request: [IP:%s] server dropped connection during direct POST",
               client_address(connection));
        connection->client_keepalive = 0;
    }
    connection->server_keepalive = 0;
    answer_no_response(connection, failure);
    return NULL;
}

// ---- Keep-alive -------------------------------------------------------------------

bool client_went_away(const CONNECTION_T* connection) {
    const Socket* client = connection->client;
    return client != NULL && !(connection->flags & CONN_NO_CLIENT) && client->hung_up;
}

void keepalive_check_client(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    // RFC 9112 9.3: an HTTP/1.1 connection persists unless "close" is said;
    // what the origin said of its own connection is no concern of this one.
    bool keep = request->type != REQUEST_CONNECT && request->keep_alive != 0 &&
                request->proxy_keep_alive != 0 &&
                (request->version == HTTP_VERSION_11 || request->proxy_keep_alive == 1 ||
                 request->keep_alive == 1);
    connection->client_keepalive = keep ? 1 : 0;
}

bool request_body_left(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    if (request == NULL || connection->client == NULL || (connection->flags & CONN_NO_CLIENT))
        return false;
    if (connection->flags & CONN_BODY_STREAMED)
        return !(connection->flags & CONN_BODY_RELAYED);
    if (connection->body != NULL)
        return false;
    // Never read: a client still waiting for its 100 Continue may send the
    // body after the answer or not, so nothing after it can be trusted.
    if (client_awaits_continue(connection))
        return true;
    if (request->chunked)
        return true;
    return (request->flags & HEADER_HAS_LENGTH) &&
           request->content_length > relay_buffer_limit(connection, SIDE_CLIENT);
}

bool response_is_bodiless(const CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    return (connection->flags & CONN_HEAD) ||
           (response->status >= 100 && response->status < 200) || response->status == 204 ||
           response->status == 304;
}

void keepalive_check_server(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    // An answer to HEAD and a 1xx, 204 or 304 end with their header, length
    // or not: nothing of them waits to the end of the connection.
    if (response_is_bodiless(connection) || (response->flags & HEADER_HAS_LENGTH) ||
        response->chunked) {
        bool keep = response->keep_alive == 1 || response->proxy_keep_alive == 1 ||
                    (response->version == HTTP_VERSION_11 && response->keep_alive != 0 &&
                     response->proxy_keep_alive != 0);
        // A 204 that frames a body it may not have (RFC 9110 15.3.5) may
        // have sent one: what follows on its connection is not trusted to
        // be the next answer.
        if (response->status == 204 && (response->chunked || ((response->flags &
                                        HEADER_HAS_LENGTH) && response->content_length > 0)))
            keep = false;
        connection->server_keepalive = keep ? 1 : 0;
    } else {
        // The body ends with the connection: it cannot be reused. The
        // client's connection may stay: the answer frames the body anew.
        connection->server_keepalive = 0;
    }
    putlog(LOG_DEBUG, "protocol: [IP:%s] keepalive_server = %d", client_address(connection),
           connection->server_keepalive);
}

// ---- Buffering --------------------------------------------------------------------

static bool url_command_present(CONNECTION_T* connection, const char* name) {
    return url_command_find(connection->url_commands, name) != NULL;
}

int accepts_encoded_content(CONNECTION_T* connection) {
    // The client's own lines: the field is what goes upstream, which the
    // road may have taken out (compress-in off) or put there itself.
    std::string accepted;
    if (!(connection->flags & CONN_ENCODING_ASKED))
        accepted = client_accept_encoding(connection->request);
    if (!accepted.empty() && (content_coding_accepted(accepted.c_str(), "gzip") ||
                              content_coding_accepted(accepted.c_str(), "deflate")))
        return 1;
    putlog(LOG_DEBUG, "request: [IP:%s] client doesn't support encoded content",
           client_address(connection));
    return 0;
}

int accepts_response_encoding(CONNECTION_T* connection, const char* coding) {
    return coding_goes_as_sent(connection, coding, false) ? 1 : 0;
}

// The stored response says no-transform: it goes to every client as stored.
static bool stored_no_transform(CACHEMAP* object) {
    char* text = cache_section->cachemap_headers(object);
    HEADER* stored = text != NULL ? http_header_parse_response(text) : NULL;
    free(text);
    bool no_transform = stored != NULL && response_no_transform(stored);
    http_header_free(stored);
    return no_transform;
}

int cached_encoding_servable(CONNECTION_T* connection, CACHEMAP* object) {
    std::string coding = cache_section->get_content_encoding(object);
    if (accepts_response_encoding(connection, coding.c_str()) ||
        coding_goes_as_sent(connection, coding.c_str(), stored_no_transform(object)))
        return 1;
    // Otherwise the body is decoded in a buffer (buffer_check), which only
    // works for a coding this proxy decodes and a body the buffer holds -
    // known only once the object is whole.
    uint64_t length = 0;
    if (!cache_section->whole_body_length(object, &length))
        return 0;
    return content_coding_decodable(coding.c_str()) && length <= response_buffer_bound(connection)
               ? 1
               : 0;
}

int body_checks_each(CONNECTION_T* connection, body_check_say say, const char* reason) {
    int count = 0;
    for (const Processor& processor : processors.list)
        if (processor.stage == PROCESSOR_BUFFCHECK && processor.fn(connection, NULL) == 1) {
            say(connection, processor.check != NULL ? processor.check : "body check", reason);
            count++;
        }
    return count;
}

static void say_unexamined(CONNECTION_T* connection, const char* check, const char* reason) {
    log_unexamined(connection, check, reason);
}

void log_unexamined_response(CONNECTION_T* connection, const char* reason) {
    body_checks_each(connection, say_unexamined, reason);
}

uint64_t response_buffer_bound(CONNECTION_T* connection) {
    uint64_t bound = general_section != NULL ? general_section->maxdbuffer_get(connection) : 0;
    // "process" asks for the body to be examined even beyond the limit, but
    // no further than any buffered body may go.
    if (url_command_present(connection, "process") && bound < RELAY_BUFFER_DEFAULT_MAX)
        bound = RELAY_BUFFER_DEFAULT_MAX;
    return bound;
}

int buffer_check(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    // The response body is the next one the checks may pass unexamined.
    unexamined_response_begins(connection);
    if ((response->flags & HEADER_HAS_LENGTH) &&
        response->content_length > response_buffer_bound(connection)) {
        putlog(LOG_DEBUG,
               "request: warn: [IP:%s] response exceeds maximum download buffer size",
               client_address(connection));
        if (!(connection->flags & CONN_PREFETCH))
            log_unexamined_response(connection, UNEXAMINED_TOO_LARGE);
        return 0;
    }
    if (connection->flags & CONN_PREFETCH)
        return connection->htmlstream != NULL && response->content_encoding != NULL ? 1 : 0;
    // A body in a coding the client did not offer is decoded for it, unless
    // the origin forbade transforming it (http/body_coding.h).
    if (!response_coding_kept(connection))
        return 1;
    if (processors.Execute(PROCESSOR_BUFFCHECK, connection, NULL) == 1)
        return 1;

    // From here on the body need not pass the content processors.
    connection->flags &= ~CONN_PROCESSING;
    if (url_command_present(connection, "raw") || url_command_present(connection, "htmltree") ||
        (response->content_encoding != NULL && connection->htmlstream != NULL))
        return 1;
    if (general_section != NULL && general_section->compressout_get(connection) == 1 &&
        response->content_type != NULL &&
        response->content_encoding == NULL && !response_no_transform(response) &&
        accepts_encoded_content(connection) &&
        general_section->encodemime_check(connection, response->content_type))
        return 1;
    return 0;
}

void buffertimeout_set(CONNECTION_T* connection) {
    int seconds = general_section != NULL ? general_section->bufferwait_get(connection) : 0;
    putlog(LOG_DEBUG, "request: [IP:%s] buffer timeout: %u", client_address(connection),
           static_cast<unsigned>(seconds));
    // On the monotonic clock: a wall clock set forward would end the wait
    // at once.
    connection->buffer_deadline =
        seconds != 0 ? static_cast<time_t>(monotonic_seconds()) + seconds : 0;
}

void buffertimeout_check(CONNECTION_T* connection) {
    unsigned needed = CONN_BUFFERING | CONN_CACHE_STORE;
    if (connection->client == NULL || (connection->flags & CONN_NO_CLIENT) ||
        (connection->flags & needed) != needed || connection->cachemap == NULL ||
        connection->buffer_deadline == 0 ||
        static_cast<time_t>(monotonic_seconds()) < connection->buffer_deadline)
        return;
    // The page is the client's last answer on this connection, and says so.
    connection->client_keepalive = 0;
    if (cache_section != NULL) {
        cache_section->flag_set(connection->cachemap, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
        cache_section->send_status(connection, connection->cachemap);
    }
    request_client_gone(connection);
    // What it received is its answer: the page.
    answer_count_client_leaves(connection);
    delete connection->client;
    connection->client = NULL;
    connection->flags |= CONN_NO_CLIENT;
}

// ---- Processor stages ---------------------------------------------------------------

// The user a stage named: the record, the template variable and, once per
// request, the statistics.
static void user_named(CONNECTION_T* connection, bool count) {
    if (count && global != NULL)
        global->stats.IncrementOrAdd("users", connection->user);
    connection->log.username = connection->user;
    connection->variables.erase("USERNAME");
    connection->variables["USERNAME"] = connection->user;
}

int process_request(CONNECTION_T* connection, Filebuf* body) {
    processors.Execute(PROCESSOR_AUTH, connection, body);
    if ((connection->flags & CONN_TRANSFER_FAILED) && connection->response == NULL) {
        // The request the login dialogue read in place of the first did not
        // bring its whole body: a part of it never goes upstream as whole.
        connection->client_keepalive = 0;
        return 0;
    }
    const bool named = connection->user != NULL;
    if (named)
        user_named(connection, true);
    if (connection->response == NULL) {
        // The access rule has just put its own profiles in place of the
        // connection's: the request-body stages decide with the profiles the
        // request's host (and its user) earn, as the stages before and after
        // them do, whoever the client is.
        if (profile_section != NULL)
            profile_section->profiles_update(connection);
        processors.Execute(PROCESSOR_REQMOD, connection, body);
        // A request program may name the user (X-username) too.
        if (connection->user != NULL && (!named || connection->log.username != connection->user))
            user_named(connection, !named);
        if (connection->response == NULL) {
            HEADER* request = connection->request;
            // A streamed body goes upstream as it arrives, in its own
            // framing; a buffered one (chunks already taken apart) is sent
            // with its length, an empty one too, so that the server never
            // waits for chunks that will not come.
            if (!(connection->flags & CONN_BODY_STREAMED)) {
                bool had_body = request->chunked || (request->flags & HEADER_HAS_LENGTH);
                request->chunked = 0;
                if (body != NULL && body->size > 0) {
                    request->flags |= HEADER_HAS_LENGTH;
                    request->content_length = body->size;
                } else if (had_body) {
                    request->flags |= HEADER_HAS_LENGTH;
                    request->content_length = 0;
                }
            }
            return 1;
        }
    }
    // A stage answered in the origin's place (a request program, an ICAP
    // server): its answer is the request's, and so is the record the road
    // writes.
    HEADER* response = connection->response;
    response->content_length = connection->body != NULL ? connection->body->size : 0;
    response->flags |= HEADER_HAS_LENGTH;
    response->chunked = 0;
    LogEntry& record = connection->log;
    record.set_cachecode(CACHECODE_TCP_MISS)->set_peercode(PEERCODE_DIRECT);
    record.peer = "kestrivan";
    record.status = response->status;
    record.mime = response->content_type != NULL ? response->content_type : "-";
    connection->flags |= CONN_OWN_ANSWER;
    header_send_before_body(response, connection, response->content_length);
    if (!(connection->flags & CONN_HEAD) && connection->body != NULL)
        net_filebuf_send(connection->body, connection, SIDE_CLIENT);
    http_header_free(response);
    connection->response = NULL;
    return 0;
}

int process_response(CONNECTION_T* connection, Filebuf* body) {
    connection->scanned_clean = 0;
    if (processors.Execute(PROCESSOR_RESPCHECK, connection, body) == 1) {
        connection->log.set_cachecode(CACHECODE_TCP_DENIED);
        connection->log.status = 403;
        return 0;
    }
    processors.Execute(PROCESSOR_RESPMOD, connection, body);
    // Later clients of every profile trust the mark and skip the scanners:
    // it is set only when every antivirus section that is on found this
    // very body clean. A pass for a client no scanner rule applied to, that
    // bypassed a check, or whose scanner failed, leaves the copy unmarked.
    if (connection->cachemap != NULL && cache_section != NULL &&
        scan_clean_for_everyone(connection))
        cache_section->flag_set(connection->cachemap, CACHE_CLEAN);
    return 1;
}

int transfer_limit_check(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    if (!(response->flags & HEADER_HAS_LENGTH))
        return 1;
    if (connection->cachemap != NULL && !(connection->flags & CONN_LIMIT_COUNT_CACHED))
        return 1;
    uint64_t allowance = static_cast<uint64_t>(connection->down_allowance);
    uint64_t length = static_cast<uint64_t>(response->content_length);
    if (response_is_bodiless(connection)) {
        // The length names a body that does not come: nothing is charged
        // for it, so that the client's other transfers keep their room.
        if (length <= allowance)
            return 1;
        download_limit_refuse(connection, allowance);
        return 0;
    }
    // The whole length is charged to the quotas before a byte goes, in one
    // step with their check: the client's other connections see it spent.
    // What does not come is given back when the request is counted.
    if (length <= allowance && quota_cover(connection, QUOTA_DOWN, length))
        return 1;
    uint64_t left = quota_left(connection, QUOTA_DOWN);
    download_limit_refuse(connection, left < allowance ? left : allowance);
    return 0;
}

void download_limit_refuse(CONNECTION_T* connection, uint64_t allowance) {
    putlog(LOG_WARNING, "limits: [IP:%s] transfer would exceed transfer limit",
           client_address(connection));
    std::string amount = std::to_string(allowance);
    connection->variables.erase("FILTER");
    connection->variables.erase("REASON");
    connection->variables.erase("LIMIT_TYPE");
    connection->variables["FILTER"] = "Download Limits";
    connection->variables["REASON"] = amount;
    connection->variables["LIMIT_TYPE"] = "Download Limit";
    connection->variables["DOWNLOADLIMIT"] = amount;
    connection->client_keepalive = 0;
    bool sent = false;
    if (template_section != NULL)
        sent = template_section->send("downloadlimit", connection, 403) == 1;
    connection->log.set_cachecode(CACHECODE_TCP_DENIED);
    connection->log.set_peercode(PEERCODE_DIRECT);
    connection->log.peer = "kestrivan";
    if (!sent)
        connection->log.status = 403;
    connection->log.filter_name = "limit_section";
    connection->log.filtering_reason = amount;
    access_record_write(connection);
}

// ---- Self-test ----------------------------------------------------------------------

void proxy_test(CONNECTION_T* connection) {
    if (connection->server == NULL)
        return;
    struct sockaddr_in local;
    socklen_t length = sizeof local;
    if (getsockname(connection->server->fd, reinterpret_cast<struct sockaddr*>(&local), &length) ==
            -1 ||
        local.sin_family != AF_INET)
        return;
    int listener = s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == -1)
        return;
    local.sin_port = 0;
    length = sizeof local;
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&local), sizeof local) == -1 ||
        listen(listener, 1) == -1 ||
        getsockname(listener, reinterpret_cast<struct sockaddr*>(&local), &length) == -1) {
        close(listener);
        return;
    }

    HEADER* request = connection->request;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    free(request->host);
    request->host = xstrdup(address);
    free(request->path);
    request->path = xstrdup("/");
    if (request->host == NULL || request->path == NULL)
        FATAL_ALLOC("src/upstream", sizeof address);
    request->port = ntohs(local.sin_port);
    header_complete(request);
    header_send(request, connection, SIDE_SERVER, HEADER_SEND_PARENT);

    int timeout = general_section != NULL ? general_section->timeout_get(connection) : 60;
    struct pollfd entry = {listener, POLLIN, 0};
    int ready;
    do
        ready = poll(&entry, 1, timeout * 1000);
    while (ready == -1 && errno == EINTR);
    if (ready != 1) {
        close(listener);
        return;
    }
    int accepted = s_accept(listener, NULL, NULL);
    close(listener);
    if (accepted == -1)
        return;
    Socket* upstream = connection->server;
    connection->server = new Socket(accepted);
    char* text = header_get(connection, SIDE_SERVER, timeout);
    if (text != NULL) {
        http_header_free(connection->response);
        connection->response = http_header_parse_request(text);
        free(text);
    }
    delete connection->server;
    connection->server = upstream;
    connection->server_keepalive = 0;
}
