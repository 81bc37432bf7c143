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
//   an HTTP/1.0 client cannot be told otherwise, once what went out of it
//   has reached the client (net_drain_delivered). A body until close is set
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

// Hands the buffered first part of a body that goes on as a stream (it
// outgrew the download buffer) to the client. While the response is stored
// into a copy, which already holds the part, the part is queued and waited
// for as the relay waits for a slow client (net_answer_settle): a client
// that falls behind while others follow the copy is served from it, and
// one that leaves or stops cuts none of them. Otherwise as answer_write.
void answer_buffered_start(CONNECTION_T* connection, Filebuf* start);

// The copy being stored holds the whole body, read and passed by the
// checks: its fill ends (the copy finished for its followers and later
// clients) before the client takes its answer at its own pace, so that
// followers end at the origin's pace and a client that leaves or stops
// drops nothing. The request keeps a reader's reference until its end
// (CONN_CACHE_STORE cleared). Nothing for a request that stores no copy.
void answer_fill_end(CONNECTION_T* connection);

// Ends the answer whose body has been written: `whole` false when it is
// incomplete (see the contract).
void answer_end(CONNECTION_T* connection, bool whole);
