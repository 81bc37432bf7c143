// The body of an answer to the client: how it is framed, chosen when its
// header goes out, and how the answer ends once it is known whether the
// body went out whole or was cut.
//
// Contract:
// - The framing follows from the answer (CONNECTION_T::response) and the
//   client, never from how the origin framed the body:
//   * no body: an answer to HEAD and a 1xx, 204 or 304 end with their
//     header; nothing of a body and no chunk is written for them, and a
//     1xx, 204 or 304 states neither a length nor chunks;
//   * a length (HEADER_HAS_LENGTH): the body ends with its last byte;
//   * no length, and a client that knows chunks (HTTP/1.1, and the proxy's
//     own requests): "Transfer-Encoding: chunked" (CONN_ANSWER_CHUNKED), each
//     piece a chunk, the last chunk written only for a whole body; the
//     connection may stay;
//   * no length, and an HTTP/1.0 client: the body lasts until the
//     connection closes (CONN_ANSWER_UNTIL_CLOSE), so the client connection
//     does not stay and its answer says "close".
// - answer_end decides how the answer ends from one fact, whole or cut: a
//   cut body never looks complete. The client connection never stays after
//   a cut; a chunked body lacks its last chunk, a body with a length is
//   short of it, and a body until close ends with a reset (SO_LINGER 0), as
//   an HTTP/1.0 client cannot be told otherwise. A body until close is set
//   to end with a reset from its header on, and answer_end(whole) alone
//   sets it back: the daemon stopped (SIGTERM, SIGINT) or ended in the
//   middle of it resets the connection too. A caller that learns late
//   that the body is incomplete (the origin cut it, a cached copy followed
//   while it was written ended short, a check failed after streaming) passes
//   whole = false then, after everything of the body was written. A client
//   served from the copy it filled (net/copy_served.h) first gets the rest
//   of the body from there; when it does not take it, the answer ends cut.
// - All on the worker that owns the connection; a connection without a
//   client (CONN_NO_CLIENT) gets nothing written.
#pragma once

struct CONNECTION_T;
class Filebuf;

// How an answer's body is framed.
enum {
    ANSWER_NO_BODY = 0,
    ANSWER_LENGTH = 1,
    ANSWER_CHUNKED = 2,
    ANSWER_UNTIL_CLOSE = 3,
};

// Settles the framing of the body of CONNECTION_T::response (above): sets
// CONN_ANSWER_CHUNKED or CONN_ANSWER_UNTIL_CLOSE (and then drops the
// client's keep-alive) and returns one of the ANSWER_ values. The response's
// own fields keep describing the body as it arrives.
int answer_framing_settle(CONNECTION_T* connection);

// Settles the framing and appends the header text of CONNECTION_T::response
// as the client gets it (Transfer-Encoding, Content-Length and the
// connection lines by the framing) to `out`.
void answer_header_text(CONNECTION_T* connection, Filebuf* out);

// Settles the framing and sends the header of CONNECTION_T::response to the
// client (header_send); with `hold_for_body` it is queued to go out with the
// first body bytes (header_hold_for_body).
void answer_header_send(CONNECTION_T* connection, bool hold_for_body = false);

// Writes a part of the body to the client in the answer's framing; false
// when the client could not take it (marked failed).
bool answer_write(CONNECTION_T* connection, Filebuf* part);

// Hands a part of the body to the client in the answer's framing without
// waiting for it: what it does not take now stays queued on its socket for
// the relay that follows to wait for (net_answer_settle), so that a client
// whose response is stored into a copy others follow never holds them to
// its pace. False when its socket failed (errno says how).
bool answer_queue(CONNECTION_T* connection, Filebuf* part);

// Ends the answer whose body has been written: `whole` false when it is
// incomplete (see the contract).
void answer_end(CONNECTION_T* connection, bool whole);
