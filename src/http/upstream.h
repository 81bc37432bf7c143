// Upstream connection and the policies the exchanges share: opening the
// upstream socket (a pooled one, straight to the origin, through an HTTP
// parent, a SOCKS4 or SOCKS5 server or a CONNECT tunnel through a parent,
// with TLS when asked), re-opening it while a response header is awaited,
// keep-alive of both connections, whether a response body is collected
// whole, the buffering deadline, the download limit, and the request and
// response processor stages.
//
// Contract:
// - Everything runs in the worker that owns the connection; the server
//   pool, cache objects and statistics lock themselves.
// - Negative results of opening the upstream name the error page through
//   error_to_template: -4 "badauth", -3 "nodns", -2 "noconnect", others
//   "unknown". A failed SOCKS handshake passes its own code on.
//   NET_CONNECT_REFUSED (-5): the request would come back to this proxy, to
//   one of its own listeners (http/detour.h); nothing was connected, the
//   breach is logged, and the caller refuses the request.
// - An upstream socket is pooled and found under one key (upstream_key):
//   scheme, host and port of the place it is connected to, the request's
//   URL user and password, the connection's tunnel id and the route (forward
//   mode with its parent or SOCKS server, the bound local address, TLS), so
//   a socket never serves another route. upstream_park is the one way to
//   park a kept-alive upstream socket after a request; upstream_pool_now
//   parks one whose exchange ended before the client's answer did.
#pragma once

#include <stdint.h>

#include <string>

class Filebuf;
class Socket;
struct CACHEMAP;
struct CONNECTION_T;

// Opens CONNECTION_T::server: a pooled socket for the same key (except for
// CONNECT requests and requests with a body), else a new connection by the
// forward mode. Returns the socket's descriptor, or a negative code with
// CONNECTION_T::server NULL.
int protocol_start(CONNECTION_T* connection);

// Drops the upstream socket, flushes the client socket and opens again.
int protocol_reconnect(CONNECTION_T* connection);

// Answers the client for an upstream that could not be reached: the page
// with 503 (or the status its template entry names), which the record keeps,
// and no cache code.
void answer_unreachable(CONNECTION_T* connection, const char* page);

// Answers the client for an upstream whose answer did not come whole within
// the time-out: the page "noconnect" with 504 (or the status its template
// entry names), which the record keeps, and no cache code.
void answer_too_late(CONNECTION_T* connection);

// Reads the upstream response header. The request goes once more, on a new
// connection, only when its pooled socket turned out closed by the server
// before any byte of the answer came, and only a GET, HEAD or OPTIONS
// request without a body; after a time-out nothing is sent again. Only a
// whole header block is returned. NULL after answering the client (a
// streamed request body also ends the client's keep-alive) with the page
// and record status of what went wrong: "noconnect" 503 when the server
// closed without a header, "noconnect" 504 when the time ran out before a
// whole header came, "badresponse" 502 for a header cut short by the
// server or too long to be one. A client that went away while the header
// was awaited (client_went_away) gets nothing: NULL with nothing answered
// or recorded, the upstream connection not kept (the road records the
// request as its client's). The text is the caller's to free.
char* header_get_reconnect(CONNECTION_T* connection, int timeout);

// Whether the client is known to have gone (reset or failed) while its
// answer was awaited or sent: its socket is marked hung up.
bool client_went_away(const CONNECTION_T* connection);

// CONNECTION_T::client_keepalive from the request header: an HTTP/1.1
// connection stays unless the client says "close" (in Connection or
// Proxy-Connection); an HTTP/1.0 one only when it asks for "keep-alive" in
// either; a CONNECT's never. How the answer's body is framed may end it
// still (http/answer_body.h).
void keepalive_check_client(CONNECTION_T* connection);

// CONNECTION_T::server_keepalive from the response header; a response that
// ends with the connection (one with a body but neither length nor chunks)
// ends the upstream connection. An answer to HEAD and a 1xx, 204 or 304
// end with their header; a 204 that states a body length above 0 or chunks
// ends the upstream connection (it may have sent the body it may not have).
void keepalive_check_server(CONNECTION_T* connection);

// True when the request's body is still on the client socket, neither read
// nor relayed, and too large (or chunked) to be read and dropped after the
// answer, or held back by a client still waiting for its 100 Continue
// (http/expect_continue.h): the client connection then ends after the
// answer.
bool request_body_left(CONNECTION_T* connection);

// 1 when the response body must be collected whole before it is sent, 0
// when it is streamed. May clear CONN_PROCESSING. A declared length above
// response_buffer_bound streams; each check that asked for the body then logs
// that it passed unexamined (log_unexamined_response), except for the
// prefetcher's requests.
int buffer_check(CONNECTION_T* connection);

// The most bytes of a response body collected whole for the checks: the
// general section's download buffer limit of the connection (0: none),
// raised to RELAY_BUFFER_DEFAULT_MAX by the URL command "process" (never
// lowered). A body with a declared length above it streams (buffer_check);
// one without a length is read into the buffer until it passes it, and then
// streams the same way.
uint64_t response_buffer_bound(CONNECTION_T* connection);

// Sets CONNECTION_T::buffer_deadline from the general section's buffer wait,
// in monotonic seconds (0: no deadline).
void buffertimeout_set(CONNECTION_T* connection);

// After the deadline of a body being buffered into a cache object: the
// client gets the "downloading" page and is let go (CONN_NO_CLIENT); the
// download goes on into the cache.
void buffertimeout_check(CONNECTION_T* connection);

// 1 when the client's own Accept-Encoding (its lines, whatever goes
// upstream) takes gzip or deflate (q=0 refuses) and the proxy did not ask
// the server for codings itself (CONN_ENCODING_ASKED).
int accepts_encoded_content(CONNECTION_T* connection);

// 1 when the client may receive a body in that content coding: the value
// names none (content_coding_none: NULL, empty, "identity"), or the
// client's own Accept-Encoding takes every coding it names and the proxy
// did not ask the server for codings of its own accord
// (CONN_ENCODING_ASKED; http/body_coding.h).
int accepts_response_encoding(CONNECTION_T* connection, const char* coding);

// 1 when the cached object can be served to the client: its body is not
// encoded ("identity" included), or in codings the client takes, or stored
// with Cache-Control no-transform (it goes as stored), or in codings the
// buffered path decodes (content_coding_decodable) within
// response_buffer_bound. 0: it must be fetched again.
int cached_encoding_servable(CONNECTION_T* connection, CACHEMAP* object);

// Authentication and request-body processors; between them the profiles are
// brought up to date (the access rule puts its own in place of those the
// host earned), so the body processors see them all. The user either stage
// names is recorded (access log, "USERNAME") and counted once. 1: go on (the
// request's body framing is settled: a buffered body is sent with its
// length, a streamed one keeps its own framing); 0: a processor answered the
// client, or the request the login dialogue read in its place lost its body
// (the client connection then ends).
int process_request(CONNECTION_T* connection, Filebuf* body);

// Response check and modification processors: 1 passed, 0 blocked (the
// blocking processor has answered). A passed body marks the cache object
// CACHE_CLEAN only when every antivirus section that is on found this body
// clean for a connection that bypasses nothing (scan_clean_for_everyone).
int process_response(CONNECTION_T* connection, Filebuf* body);

// 1: the response fits the download allowance (or announces no length);
// its length is then charged to the quotas (filter/quota.h), unless no body
// follows the header (response_is_bodiless): its length is only compared.
// 0: refused with the page "downloadlimit" (showing what is left) and both
// access-log lines written.
int transfer_limit_check(CONNECTION_T* connection);

// True when no body follows the connection's response header: an answer to
// HEAD, a 1xx, 204 or 304, whatever length it names.
bool response_is_bodiless(const CONNECTION_T* connection);

// The refusal of transfer_limit_check, also for a body that ran out of the
// allowance before anything of it was sent: the page "downloadlimit" naming
// the allowance (the connection ends after it), the record (TCP_DENIED,
// filter "limit_section", the page's size and type) on both logs.
void download_limit_refuse(CONNECTION_T* connection, uint64_t allowance);

// For a response body that goes to the client without the checks that
// asked to see it (a body too large to buffer...): one log_unexamined line
// for each of them, with the reason.
void log_unexamined_response(CONNECTION_T* connection, const char* reason);

// Calls `say` with the check's name and `reason` for each check that wants
// the response body whole (each PROCESSOR_BUFFCHECK callback that says 1,
// in stage order); returns how many did.
using body_check_say = void (*)(CONNECTION_T* connection, const char* check, const char* reason);
int body_checks_each(CONNECTION_T* connection, body_check_say say, const char* reason);

// Upstream self-test: sends the request through the upstream socket to a
// listener of our own and leaves what arrives there, parsed, in
// CONNECTION_T::response (NULL when nothing came).
void proxy_test(CONNECTION_T* connection);

// The pool key of the connection's upstream (see the contract).
struct upstream_key_t {
    std::string protocol;
    std::string host;
    int port;
    const char* user;
    const char* password;
    unsigned tunnel_id;
    std::string route;
};
upstream_key_t upstream_key(CONNECTION_T* connection);

// An upstream socket that its client connection keeps between two requests,
// with the pool key it was used under (owned copies).
struct KeptUpstream {
    Socket* sock = nullptr;
    std::string protocol;
    std::string host;
    std::string user;
    std::string password;
    std::string route;
    bool has_user = false;
    bool has_password = false;
    int port = 0;
    unsigned tunnel_id = 0;
};

// Lets go of CONNECTION_T::server when the upstream may be kept alive
// (server_keepalive 1, no failed transfer), under upstream_key. A client
// connection that goes on keeps it (CONNECTION_T::kept_upstream) for its
// next request: a client sending request after request to one place (a
// page's parts, a busy client) then reuses it without the server pool's
// lock, which every worker would otherwise take twice a request. Anything
// else goes to the server pool, as does a socket kept before. 1 when kept
// or parked, 0 otherwise (the socket stays the caller's).
int upstream_park(CONNECTION_T* connection);

// Lets go of CONNECTION_T::server under the same conditions, but into the
// server pool at once, never kept for this client connection: for an
// upstream whose part in the request is over before the client has the end
// of its answer (an FTP session whose last reply was read). The next
// request, which may come the moment the client has its answer, on this
// connection or on a new one, then finds it. 1 when parked, 0 otherwise
// (the socket stays the caller's).
int upstream_pool_now(CONNECTION_T* connection);

// Parks the connection's kept upstream socket in the server pool (a socket
// bound to this client connection is closed instead when `closing`): the
// worker lets the connection go, to the client pool or closed, and another
// client may use the socket.
void upstream_release_kept(CONNECTION_T* connection, bool closing);
