// A client served from the copy it fills: the client of a response being
// stored into a cache object that fell behind while other requests follow
// that object. Rather than hold the fill, and every follower with it, to
// this client's pace, the relay goes on reading the origin into the copy
// at the origin's pace, and the client takes the stored bytes as it can,
// as a follower does, in the framing its answer was promised. The copy,
// not a growing socket queue, holds what it has not taken yet.
//
// Contract:
// - copy_served_park starts it (CONNECTION_T::copy_served) at the moment
//   the client has been handed every body byte the copy holds (the read
//   callback stores each piece before the relay passes it on). From then
//   on no body byte is written to the client but through this component.
// - Framing: a client in a chunked answer that was inside a chunk of the
//   origin's framing (`in_origin_chunk`) gets that chunk's bytes to its end
//   and its line end (copy_served_chunk_end tells where it ended), and every
//   later byte in chunks of this component's own; any other chunked answer
//   gets chunks of its own from the start; other answers get the bytes as
//   they are. The last chunk stays answer_end's.
// - The client's queue never holds more than one piece; a client that takes
//   nothing for its allowance (net/peer_progress.h: the I/O time-out, or
//   longer while its window is closed; counted from its last progress, as
//   net_drain counts it) is reported stalled, one whose socket fails gone,
//   and the caller decides (net_client_failed).
// - When the copy stops being kept while followed (cache/follow_window.h),
//   its window (and its spill file) holds what the client has not taken
//   yet: the relay never waits for it. Only once the spill file failed
//   does the window hold no more than its memory: then the relay waits for
//   the client whenever it is that far behind, as the fill waits for its
//   other followers (the followers meanwhile know it for no silence of the
//   origin). Only a copy that keeps nothing more
//   for it (no memory for a window) gives it what it holds, then the
//   relay's pieces directly, at the client's pace, in the same framing: the
//   answer stays whole.
// - copy_served_end, once the body has ended, first ends the fill (the
//   object finished when the body is whole, else dropped), so that its
//   followers end at once; then the client gets the rest from the copy,
//   which the request now holds only as a reader.
// - Only the worker that owns the connection calls these; no cache lock is
//   held while writing to the client.
#pragma once

#include <errno.h>
#include <stdint.h>

struct CONNECTION_T;

// The client of the response stored into conn->cachemap, which others
// follow, fell behind: it is served from the copy from now on.
void copy_served_park(CONNECTION_T* conn, bool in_origin_chunk);

// Poll events to ask for on the client while the relay waits for the
// origin: POLLOUT while it has bytes to take (none while they wait for its
// acknowledgements: Socket::OutputEvents).
short copy_served_events(CONNECTION_T* conn);

// Results of copy_served_feed and copy_served_take.
enum {
    COPY_SERVED_OK = 0,
    COPY_SERVED_GONE = -1,    // its socket failed (errno says how)
    COPY_SERVED_STALLED = -2, // it took nothing for the time-out
};
// The errno of COPY_SERVED_GONE when the copy could not hold what the
// client had not taken (its cut is logged already, with that cause): no
// socket call gives it.
constexpr int COPY_SERVED_NOT_HELD = ECANCELED;

// Writes what the client takes now, without waiting. COPY_SERVED_OK, or
// how it failed.
int copy_served_feed(CONNECTION_T* conn);

// The relay read `count` body bytes (`data`), which the read callback
// offered to the copy: recorded, and fed to the client as far as it takes
// them. When the copy did not keep them, the client first gets everything
// the copy holds and then these bytes, waiting for it (bounded by
// `timeout`, counted from its last progress).
int copy_served_take(CONNECTION_T* conn, const char* data, unsigned count, int timeout);

// The chunk of the origin's framing that the relay was in has ended (the
// relay of a chunked body that keeps the origin's chunks).
void copy_served_chunk_end(CONNECTION_T* conn);

// The body ended, whole or not: the fill ends (see the contract) and the
// client gets the rest from the copy. False when the client did not take
// it: logged, its transfer marked failed and its keep-alive dropped (the
// object stays as the fill left it).
bool copy_served_end(CONNECTION_T* conn, bool whole);

// Releases the state (the request ended, or the client went).
void copy_served_free(CONNECTION_T* conn);
