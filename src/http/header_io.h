// Header I/O: the serialiser that turns a HEADER back into wire text in one
// of three send modes, the sender, the reader of one header block from a
// socket, the Via and X-Cache updates and the header template variables.
//
// Everything runs on the worker that owns the connection; the cookie filter
// takes its own section lock.
//
// Serialiser guarantees: the text is built whole in one buffer and never
// cut; a CR or LF inside a name, value or start-line piece is written as a
// blank, so no field can add lines to the header; a chunked message never
// also carries Content-Length. A list-valued field goes out as the one line
// of every element received (header.h), a request's Cache-Control to an
// origin as to a parent (a cache may stand in front of either); a parent's
// Proxy-Authenticate challenges go to the client one line each, as they
// came, while the response's proxy_authenticate is set (none once it is
// cleared); a WWW-Authenticate line goes on as it came and its field (the
// last one received) once more after the lines.
//
// Reader limits: at most header_block_max() characters of header lines,
// start line and line ends included (the general section's maxheadersize,
// HEADER_BLOCK_MAX unless it is set; a header this proxy wrote itself and a
// service sends back, at most header_returned_block_max()). A
// block that would grow beyond it is refused, never cut: header_get returns
// NULL and reports 414 when the first line alone does not fit, else 431;
// the refusal is logged with the limit.
// A refused block stays unread, whole, at the front of the side's read
// buffer (Socket::read_buffer, read_pending), from its first line on: the
// caller reads what the request line asked there for its record, then
// answers and closes the connection.
//
// Reader memory: a header takes memory as it arrives, never the limit at
// once, and only once: its lines stay in the socket's read buffer where
// they arrived until the block is whole, and then the block is copied out.
// A read buffer that a header filled beyond HEADER_BUFFER_KEPT is handed
// back as soon as the header has left it (when nothing follows it). So a
// client sending its header slowly holds what it sent, and a burst of large
// headers leaves no connection holding their memory.
#pragma once

#include <stdint.h>

#include <string>

#include "core/regexp.h"
#include "http/header.h"

class Filebuf;
class CookieHeader;
struct CONNECTION_T;

// Send modes.
enum {
    HEADER_SEND_ORIGIN = 0,   // request to an origin server (origin-form line)
    HEADER_SEND_PARENT = 1,   // request to a parent proxy (absolute URL or CONNECT;
                              // origin form while the host is only in Host)
    HEADER_SEND_RESPONSE = 2, // response to the client
};

// Sides of a connection: CONNECTION_T::client and CONNECTION_T::server.
enum {
    SIDE_CLIENT = 0,
    SIDE_SERVER = 1,
};

// Most characters of a header block header_get reads, unless the general
// section's maxheadersize says otherwise: real cookies fill tens of
// kilobytes (a site that sets a few 4 KB cookies on each of its pages), and
// squid takes 64 KiB of request and of response header too. One line may
// take all of it.
enum { HEADER_BLOCK_MAX = 65536 };
// The range maxheadersize may be set in: no less than the start line of the
// longest request target needs, and no more than one client may make the
// proxy hold for a header it is still sending.
enum { HEADER_BLOCK_MAX_LEAST = 16384, HEADER_BLOCK_MAX_MOST = 1048576 };
static_assert((int)HEADER_BLOCK_MAX_MOST == (int)HEADER_LINE_MAX,
              "a line may fill the largest header block");
static_assert((int)HEADER_BLOCK_MAX_LEAST > (int)HEADER_TARGET_MAX + 64,
              "the longest request line fits the smallest header block");
// A read buffer that held no more than this for a header keeps its memory
// for the next reads; one that held more gives it back.
constexpr unsigned HEADER_BUFFER_KEPT = 16384;

// The header block limit in force (HEADER_BLOCK_MAX until the general
// section sets another). Read without a lock, on every header.
size_t header_block_max();
// Sets it; the general section calls it on every load and edit, with a
// value it has held to [HEADER_BLOCK_MAX_LEAST, HEADER_BLOCK_MAX_MOST].
void header_block_max_set(size_t limit);
// A header the proxy wrote from one it read (up to header_block_max(), with
// the lines the proxy adds: Date, Via, X-Cache...) as a service (ICAP)
// sends it back, with lines of its own: a peer's header that the proxy took
// must not be refused on its way back. Twice the limit in force.
size_t header_returned_block_max();

// What the serialiser takes from the connection besides the header.
struct header_send_context_t {
    const HEADER* request = nullptr;   // the connection's request, or NULL
    const char* parent_auth = nullptr; // Proxy-Authorization for a parent
    int client_keepalive = 0;          // keep the client connection open
    // Asks the cookie filter about one cookie (direction COOKIE_INCOMING or
    // COOKIE_OUTGOING); 1 passes, 0 drops the line. NULL lets every cookie
    // pass.
    int (*cookie_check)(void* argument, int direction, CookieHeader& cookie) = nullptr;
    void* cookie_argument = nullptr;
};

// Whether a header line of this name (`length` characters, compared without
// case) carries a secret whose value never goes to a log: Cookie,
// Set-Cookie, Cookie2, Set-Cookie2, Authorization, Proxy-Authorization.
bool header_secret_name(const char* name, size_t length);

// The header text for a log line: a line that carries a secret
// (header_secret_name of the name the parsers read, so that neither blanks
// before its ':' nor a folded line hide it) is written as its name and
// ": ***", with the lines folded into it, and the password of a user part
// in the request line's URL, and in the URL of a Referer, Location or
// Content-Location line, as "***"; every other byte as it came.
std::string header_text_for_log(const char* text);

// Appends the wire text of the header to out (see the modes above).
void header_serialise(Filebuf* out, const HEADER* header, const header_send_context_t& context,
                      int mode);

// The same with the context taken from the connection (its request, parent
// credentials, client keep-alive and the cookie filter).
void header_send_filebuf(Filebuf* out, HEADER* header, CONNECTION_T* connection, int mode);

// An empty buffer for one header's text, kept by the calling thread from
// one header to the next. It is the one header_send and header_hold_for_body
// use: its text lasts until this thread's next call of either or of this.
Filebuf& header_text_buffer();

// Serialises the header and writes it to the side's socket, then flushes
// that socket. On SIDE_CLIENT nothing is done while CONN_NO_CLIENT is set.
void header_send(HEADER* header, CONNECTION_T* connection, int side, int mode);

// Serialises the client header and queues it on the client socket, to
// leave in one send with the first body bytes the relay writes (its closing
// Flush sends it at the latest). For a body whose first bytes already wait
// in the server socket, so that nothing holds the header back for long.
// Nothing is done while CONN_NO_CLIENT is set.
void header_hold_for_body(HEADER* header, CONNECTION_T* connection, int mode);

// Writes an interim (1xx) answer to the client and flushes: its status line
// and the lines it brought, as they go on (header and cookie filters), its
// Via, and nothing else of the proxy's own - no framing, connection or cache
// line, which belong to the final answer. Nothing is done while CONN_NO_CLIENT is set.
void header_send_interim(HEADER* header, CONNECTION_T* connection);

// A response header whose body the caller has in hand and sends next
// (body_size bytes; none for a HEAD request): with a body it is held to
// leave with the body's first bytes in one send (header_hold_for_body),
// without one it is sent at once (header_send).
void header_send_before_body(HEADER* header, CONNECTION_T* connection, uint64_t body_size);

// Answers the client "302" with `location` and no body (Content-Length 0),
// through header_send; the request's record says so (the road writes it).
void header_send_redirect(CONNECTION_T* connection, const std::string& location);

// Reads one header block from the side's socket, watching the other socket
// too: data arriving there is buffered in that socket; when the client
// fails or resets while the server is read, the reading stops and the
// client's socket is marked gone (Socket::hung_up, the client's keep-alive
// dropped): nobody waits for the answer, and no page is sent in its place
// (a client that only half-closed still waits for the answer:
// net_client_watch, net/relay.h); when the server fails
// while the client is read, the server socket is deleted and
// CONNECTION_T::server becomes NULL. `timeout` in seconds, 0 or less for
// none: the whole block must have come within it, counted from its first
// byte, however steadily it comes (a header block is small; only a body
// under way times out after a time without progress). The wait for that
// first byte is `idle_wait` seconds counted from the call (the keep-alive
// time-out of a persistent connection's next request), the time-out when
// it is 0 or less; blank lines before the first line are skipped and
// belong to that wait. Returns
// the new text with "\r\n" closing it, or the text read so far when the
// peer closed, failed or the time ran out before the empty line (without
// the closing "\r\n"), or NULL when nothing was read or the block was
// refused. A line holding a bare CR (header.h holds_bare_cr) ends the
// block at once, whole, that line its last: nothing after it could make
// the block one to take, and a peer ending its block with "\r\r\n" is
// waiting for the answer; the parsers refuse it. `refusal` (when not NULL)
// receives 0, or 414/431 for a refused block, or 400 for a client's header
// holding a NUL byte. `block_max`: the most the block may hold; 0 for
// header_block_max(). `timed_out` (when not NULL) receives whether the
// reading ended for the time-out; `block_ms` (when not NULL) the
// milliseconds from the block's first byte to the end of the reading (0
// when none came).
char* header_get(CONNECTION_T* connection, int side, int timeout);
char* header_get(CONNECTION_T* connection, int side, int timeout, int* refusal,
                 size_t block_max = 0, bool* timed_out = nullptr, int idle_wait = 0,
                 long long* block_ms = nullptr);

// Whether a text header_get returned is a whole block (it ends with the
// line feed of its last line and the "\r\n" put in place of the empty
// line), not what came before the peer closed or the time ran out.
bool header_block_whole(const char* text);

// The request's Via becomes "<old>, <protocol> <interface>:<port> (Kestrivan
// <version>)", or without "<old>, " when it had none; the protocol is the
// version the request came in ("1.0" for HTTP/1.0, "1.1" for later ones),
// the version the template variable "VERSION".
void via_header_update(CONNECTION_T* connection);

// The same entry added to a response passed on to the client, with the
// version the response came in.
void via_response_update(CONNECTION_T* connection, HEADER* response);

// The response's X-Cache becomes "<old>, <HIT|MISS> from Kestrivan <version>"
// ("HIT" for miss 0), or without "<old>, " when it had none.
void xcache_header_update(CONNECTION_T* connection, int miss);

// Sets, for each line, the variable prefix + "[" + lower-case name + "]"
// (name at most 1023 characters) to the line's value; a later line of the
// same name wins.
void header_variables(template_variables& variables, const std::string& prefix,
                      const HeaderLines& lines);
void header_variables(CONNECTION_T* connection, std::string prefix, HeaderLines& lines);
