// The HTTP exchange: sending a request upstream (or taking the answer from a
// cached copy), reading the response header, revalidation, the answer's
// filters, and the body collected whole or relayed as it arrives; and the
// body functions the FTP client and the internal HTTP client share: read,
// relay or discard a body delimited by Content-Length, chunks or the end of
// the connection.
//
// Contract:
// - Runs on the worker that owns the connection. `side` SIDE_SERVER is the
//   response body (upstream socket, response HEADER), SIDE_CLIENT the
//   request body (client socket, request HEADER).
// - A body that ends before its end (fewer bytes than its length, a server
//   that dies between chunks, a chunk-size line that is not hexadecimal)
//   sets CONN_TRANSFER_FAILED; a relayed chunked body then never gets its
//   last chunk, so the receiver cannot take the shortened body for whole.
// - A request body relayed as it arrives that the server stops taking (it
//   answered before the body's end, or closed) ends its relay there: the
//   server's answer goes to the client, or, without one, the page saying
//   that none came; the client connection ends after it. A client that
//   breaks off its body gets nothing (it is gone).
// - Interim replies go on to an HTTP/1.1 client as they come (100 Continue
//   aside, which the proxy answered itself when it began to read the body,
//   http/expect_continue.h), to no other client, and are never stored; at
//   most 32 are read before the final reply (more: a bad response). Every
//   wait for a response is bounded by the I/O time-out.
// - A 101 Switching Protocols is never asked for (no Upgrade goes on): it is
//   answered 502, the upstream connection is closed at once and nothing
//   read from it is stored; the client connection stays.
// - With Via on, the answer (and each interim reply) carries this proxy's
//   entry after the ones it came with (http/header_io.h).
// - A GET with Range whose body a check may read goes upstream without
//   Range and If-Range, and the range is cut from the examined whole; a 206
//   whose body a check reads is refused as a bad response (body_range.h).
// - The response HEADER is freed before protocol_http returns.
#pragma once

#include <stdint.h>

class Filebuf;
class Socket;
struct CONNECTION_T;

// Carries out one HTTP request: 1 when the exchange ran to an end (answered,
// blocked or given up after sending something), -1 when no response header
// could be obtained (the client has been answered) or it was unreadable.
int protocol_http(CONNECTION_T* connection);

// Sends a body to the client; nothing for a HEAD request (0).
int http_send_body(CONNECTION_T* connection, Filebuf* body);

// Socket read callback for upstream body bytes: feeds the HTML parser and
// the cache object, counts the bytes against the download allowance (a body
// exactly the size of the allowance passes) and charges them to the quotas
// (filter/quota.h) before they go on. A piece that does not fit stops the
// body (CONN_DOWNLOAD_LIMIT) and is not counted in bytes_down, which holds
// what the client receives. 0 go on, -1 stop.
int protocol_http_read_callback(void* connection, unsigned length, char* data);

// Reads one chunk-size line from the side's socket: the size, or -1 when
// the line cannot be read or holds no hexadecimal size.
int next_chunksize(CONNECTION_T* connection, int side);

// Reads and drops the side's body; 1 when it was read whole, else 0.
int http_transfer_discard(CONNECTION_T* connection, int side);

// Results of http_read_body_upto.
enum { BODY_FAILED = 0, BODY_WHOLE = 1, BODY_BEYOND = 2 };

// Reads the side's body into fb as http_transfer_filebuf does while it fits
// in `most` bytes. BODY_WHOLE: fb holds all of it; BODY_FAILED: it broke
// (CONN_TRANSFER_FAILED set); BODY_BEYOND: it is larger, and http_transfer
// relays the rest from where the read stopped: a declared length above
// `most` leaves the body unread; a chunked body leaves fb with the whole
// chunks that fitted and the next chunk (its size line put back) on the
// socket; a body until close leaves fb with most + 1 bytes.
int http_read_body_upto(CONNECTION_T* connection, int side, Filebuf* fb, uint64_t most);

// Reads the side's body into a new buffer (possibly short, with
// CONN_TRANSFER_FAILED set); owned by the caller.
Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int side);

// Relays the side's body to the other side as it arrives. A request body's
// chunks are framed again, its last chunk included. A response body goes in
// the framing its answer settled (http/answer_body.h): the origin's chunks
// keep their sizes in a chunked answer, a body until close becomes chunks
// of what each read brought, an HTTP/1.0 client gets the bare body; its end
// (the last chunk, or a cut) is answer_end's. Returns the body bytes
// relayed. Each chunk of a request body is weighed against the upload
// allowance and charged to the quotas before it goes: the first chunk that
// does not fit ends the relay without the last chunk, marked failed and
// CONN_UPLOAD_LIMIT.
int64_t http_transfer(CONNECTION_T* connection, int side);

// Before the header of a response body without a declared length goes out
// while the download allowance is used up (0, or nothing left of the quotas
// now, other connections having spent it): looks at the body's start on
// `source` (chunked: its first size line) without taking any of it. A body
// that holds a byte gets the page "downloadlimit" in its place
// (download_limit_refuse, TCP_DENIED/403), as one whose length is over the
// allowance does, since nothing of it has gone out; the upstream connection
// is not kept. True when refused; false lets the body go on (an empty one,
// an allowance not used up, a client that is not there, a start that did
// not come in time or is broken: the relay tells those).
bool http_spent_allowance_refuses(CONNECTION_T* connection, Socket* source, bool chunked);
