// What the access-log record of a request gives as the size of its
// response (LogEntry::size): the bytes of the answer's body that this
// client received, whole or cut, in one measure for every kind of answer -
// a response relayed or served from a copy, a page of the proxy's own, an
// FTP file or listing, a tunnel's bytes towards the client.
//
// Contract:
// - The measure is the body: the header, interim answers and chunk framing
//   are not counted (Socket's framing notes tell them apart), so a whole
//   answer counts its body's length, as a log reader adds it up.
// - It is taken where the bytes reach the client's socket, not summed by
//   the senders: every byte handed to the socket of a client that has not
//   failed counts (what is still queued then goes out before its
//   connection closes). A client whose socket failed, that took nothing for
//   the time-out, or that is let go while its answer goes on for others (a
//   copy filled for followers, the "downloading" page) counts only what its
//   system acknowledged at that moment; what was still queued for it, by
//   the socket or by the system, is thrown away (its connection ends with
//   a reset), so that it never gets more than its record says. A client
//   whose answer the stop cut (net/workers.h requests_stop) counts what
//   had gone out to it at the cut - acknowledged, or on its way ahead of
//   the reset, which it still reads - and not what the reset threw away;
//   once reset, its system no longer tells what it acknowledged.
// - A request without a client socket of its own (the prefetcher, the
//   proxy's own fetches) keeps the size the road set.
// - The count is exact however many chunks are on their way to the client
//   (net/socket.h: the framing notes of what it may still acknowledge are
//   kept; beyond their bound the socket waits for its acknowledgements).
// - Nothing per write but the framing notes; at the record, no system call
//   for a client that has not failed, one (SIOCOUTQ) and the reset for one
//   that has.
// - All on the worker that owns the connection.
#pragma once

#include <stdint.h>

struct CONNECTION_T;

// Per request, in the connection (CONNECTION_T::answer_count).
struct AnswerCount {
    bool counting = false; // the client's socket counts this answer
    uint64_t from = 0;     // where the answer begins in the socket's stream
    int64_t taken = -1;    // the final count, once the client left or failed
    // The request's record went to the access logs, or none is kept of it
    // (access_record_waive): the end of the road leaves it as it is.
    bool recorded = false;
};

// The request's answer begins: nothing written to the client before now
// belongs to it, nor a page of the proxy's own sent before (CONN_OWN_ANSWER
// is cleared).
void answer_count_begin(CONNECTION_T* conn);

// The client is let go while the request goes on (its socket is about to
// be deleted): its count is final now.
void answer_count_client_leaves(CONNECTION_T* conn);

// The body bytes the client received of the answer so far (see the
// contract); -1 for a request without a client socket of its own. A client
// found failed has its count made final here.
int64_t answer_count_body(CONNECTION_T* conn);

// Writes the request's record to both access logs, its size what the client
// received of the answer (see the contract).
void access_record_write(CONNECTION_T* conn);

// Whether the request's record has been written (or waived) since
// answer_count_begin.
bool access_record_written(const CONNECTION_T* conn);

// The request is one of which no record is kept (the web interface's own
// pages).
void access_record_waive(CONNECTION_T* conn);
