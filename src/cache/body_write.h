// Writing body bytes held in memory to a client (or server) socket, as the
// cache's readers do: a finished copy from its mapping, a follower from
// the piece it took.
//
// Contract:
// - The bytes stay in place during the call (the caller's reference or
//   shared piece keeps them); no lock may be held.
// - Each piece of up to WRITE_PIECE bytes is delivered (bounded by the
//   time-out, counted from the last progress) before the next is offered,
//   so that a slow client never makes the socket queue a copy of more
//   than one piece.
// - Returns the bytes delivered: fewer than asked when the peer failed or
//   took nothing in time (errno says which: ETIMEDOUT for the time-out).
#pragma once

#include <stdint.h>

class Socket;

uint64_t write_from_memory(Socket* socket, const char* data, uint64_t length, int timeout);
// The same; in a chunked answer as one chunk, its size line and line end
// queued around the data.
uint64_t write_body(Socket* socket, const char* data, uint64_t length, int timeout, bool chunk);
