// Relays and body transfer: moving message bodies between the two sockets
// of a connection (CONNECTION_T::client and CONNECTION_T::server). Reading a
// body into a Filebuf, sending a Filebuf plainly or as HTTP chunks, sending
// the stored part of a cached object, relaying a body of known or unknown
// length one way while it arrives, and relaying both ways for a tunnel.
//
// Contract:
// - `side` SIDE_SERVER (1) names the upstream socket, any other value the
//   client socket; for the relays the side is the socket read from.
// - On the client side with CONN_NO_CLIENT set the sending functions send
//   nothing and return the size they were given. A missing socket on the
//   side asked for sends and reads nothing.
// - Every wait is bounded: reads wait the connection's I/O time-out
//   (GeneralSection::timeout_get), whatever the response's status (a 206 or
//   an error page whose origin pauses for a moment is not cut short), and so
//   does the idle wait of a tunnel. A wait for a peer to take queued bytes
//   counts the time-out from the peer's last progress (net/peer_progress.h:
//   what it acknowledged, never whether its socket shows writable): a slow
//   but steady reader is never let go, one that takes nothing for the
//   time-out is. A write that Socket queued counts as written; the queue
//   of a slow destination is bounded (a few blocks), beyond that the relay
//   waits for it.
// - The client of a response stored into a cache object that other
//   requests follow never holds the fill, nor its followers, to its own
//   pace: when it falls behind, the relay goes on at the origin's pace and
//   the client is served from the copy (net/copy_served.h); when it leaves
//   or stops taking bytes, the relay goes on without it. When nobody else
//   holds the object, a client that leaves or stops ends the transfer,
//   failed (the object is dropped).
// - A body that ends early (the peer closes, fails or goes silent before the
//   known length) sets CONN_TRANSFER_FAILED, so the worker closes both
//   connections and never stores the object. So does a relay or chunked
//   send whose destination cannot take the bytes; a chunked send that could
//   not finish never writes the terminating chunk, so the receiver cannot
//   take the shortened body for a complete one.
// - A body read into a buffer is capped (relay_buffer_limit) whether or not
//   it declared a length: beyond the cap the read fails as above. Only a
//   declared length read whole into an empty buffer (the "process" URL
//   command buffers such bodies on purpose) may pass the limit, and never
//   RELAY_BUFFER_DEFAULT_MAX; a caller that bounds the body itself names
//   its own cap (net_filebuf_read_within, net_filebuf_read_upto).
// - The functions keep no state but a client's service from the copy
//   (CONNECTION_T::copy_served), which lasts until the answer's end; they
//   leave the destination of a relay unfrozen, blocking and with nothing
//   queued (or failed), except a client served from the copy, which gets
//   the rest at the answer's end (answer_end).
#pragma once

#include <stdint.h>

#include "net/peer_progress.h"

class Filebuf;
class Socket;
struct CACHEMAP;
struct CONNECTION_T;

// The connection's I/O time-out in seconds (GeneralSection::timeout_get; 60
// when it gives none).
int net_io_timeout(CONNECTION_T* conn);

// Gives the connection's sockets its I/O time-out (net_io_timeout, asked
// now) as their send limit (Socket::SetSendLimit): no send to its client
// or server waits longer for a peer that takes nothing.
void net_send_limits(CONNECTION_T* conn);
// Gives `sock` the I/O time-out the connection was last given
// (CONNECTION_T::timeout, which GeneralSection::timeout_get keeps) as its
// send limit, without asking the settings again: for a socket that joins
// the connection (an upstream, pooled or new).
void net_send_limit_set(CONNECTION_T* conn, Socket* sock);

// Sends what is queued on the side's socket (Socket::Flush: it waits while
// the peer takes bytes, and gives up once it took nothing for the socket's
// send limit). True when nothing is left queued for a reason of the
// peer's, or there is nothing to send to (no socket, or CONN_NO_CLIENT on
// the client side). False when the peer failed or took nothing in time: a
// socket not yet known to have failed (hung_up) has it logged
// (net_send_failure_log) and handled as a relay's destination that failed
// (the client by net_client_failed; the server's transfer marked failed,
// its keep-alive dropped); the socket is marked hung up.
bool net_flush(CONNECTION_T* conn, int side);

// Cap of a body collected into a buffer when the general section gives no
// download or upload buffer limit.
constexpr uint64_t RELAY_BUFFER_DEFAULT_MAX = 64ull * 1024 * 1024;

// Sends the whole buffer: TCP_NODELAY on; blocking for the server side,
// non-blocking for the client; then waits (bounded) until everything queued
// has gone. Returns the bytes the first write sent (0 when all was queued),
// -1 when the write failed or the queued bytes could not be delivered
// (CONN_TRANSFER_FAILED is then set, the socket marked hung up, and the
// failure logged: a peer that took nothing for the time-out as
// net_send_failure_log says it).
int net_filebuf_send(Filebuf* fb, CONNECTION_T* conn, int side);

// Sends the buffer as HTTP chunks of at most BLOCKSIZE bytes ("%x\r\n",
// data, "\r\n") without the last chunk; returns the data bytes of the
// chunks sent whole. A write that fails ends the send with
// CONN_TRANSFER_FAILED set and the side's keep-alive dropped, and so does a
// client that takes nothing of its chunks for the I/O time-out (they are
// waited for as net_drain waits, never in a blocking send).
int net_filebuf_send_chunked_p(Filebuf* fb, CONNECTION_T* conn, int side);
// The same for `size` bytes at `data` (a part of a body).
int net_chunks_send(const char* data, unsigned size, CONNECTION_T* conn, int side);

// The same, then the last chunk "0\r\n\r\n" and a bounded flush; after a
// failure the last chunk is not written.
int net_filebuf_send_chunked(Filebuf* fb, CONNECTION_T* conn, int side);

// The last chunk "0\r\n\r\n" to the side (whose socket is there), and a
// flush bounded by the I/O time-out; false, logged and marked failed (the
// side's keep-alive dropped) when the peer does not take it.
bool net_last_chunk_send(CONNECTION_T* conn, int side);

// Writes the stored body of a cached object from `offset` to the end of
// what is stored now, with one Socket::Write; returns its result (0 also
// when nothing is left to send).
int net_cache_send(CACHEMAP* object, CONNECTION_T* conn, int side, unsigned offset);

// Reads len bytes (len -1: until the peer closes or goes silent for the
// time-out) from the side's socket, appending them to fb (NULL: read and
// discard). While waiting, bytes arriving on the other socket are kept in
// its read buffer. 1 when the wanted bytes arrived (len -1: the peer went
// silent); 0 otherwise: with a known length the transfer is marked failed;
// with len -1 a peer that closes gives 0 without the mark.
int net_filebuf_read(Filebuf* fb, CONNECTION_T* conn, int side, int len);

// Reads as net_filebuf_read, but fb may hold up to `cap` bytes in place of
// the relay's own cap: for a caller that bounds the body itself (a chunk
// of a body it has checked against its own bound).
int net_filebuf_read_within(Filebuf* fb, CONNECTION_T* conn, int side, int len, uint64_t cap);

// Reads a body that lasts until the peer closes, but stops once fb holds
// more than `most` bytes (most + 1): 2 then, with the rest of the body still
// on the socket and nothing marked failed. 0 when the peer closed (the body
// is whole); a peer that fails or goes silent for the time-out instead has
// cut it short: 0, marked failed. The relay's own cap does not apply.
int net_filebuf_read_upto(Filebuf* fb, CONNECTION_T* conn, int side, uint64_t most);

// Relays len bytes (len -1: until the source closes) from the side's socket
// to the other one (which may be absent: the bytes are read and dropped).
// Returns the bytes read from the source. A body until close whose source
// fails or goes silent for the time-out instead of closing is cut short:
// marked failed like a length not reached. When the client goes away, or
// takes nothing for the time-out, while a response is stored into a cache
// object that other requests wait for, the relay goes on without the client
// (CONN_NO_CLIENT set, CONNECTION_T::client deleted and NULL); when it
// falls behind, it is served from the copy (CONNECTION_T::copy_served) and
// the relay goes on at the source's pace. A destination that failed (a
// write refused, a close or reset met while relaying, its bytes untaken
// for the time-out) is marked hung up (Socket::hung_up): the caller tells
// by it which side ended the relay.
int net_transfer(CONNECTION_T* conn, int side, int len);

// Relays from the server socket to the client as net_transfer does, in the
// framing of the answer's body (http/answer_body.h): each piece one chunk
// while the answer is chunked (CONN_ANSWER_CHUNKED), else as it came. The
// last chunk is answer_end's.
int net_transfer_answer(CONNECTION_T* conn, int len);

// Writes len bytes to the socket as one HTTP chunk: its size line and its
// line end are queued (Socket::Hold) around the data, so they leave in the
// same sends. False when the write failed.
bool net_chunk_write(Socket* sock, const char* data, int len);

// Relays both ways between client and server until both sides have ended
// their sending, one fails or resets, the tunnel is idle for the I/O
// time-out, or len bytes (-1: unlimited) have passed in total. A side that
// ends its sending (a half-close) has it passed on as a half-close of the
// other (what was queued for it first), and the other way goes on; a TLS
// socket cannot half-close, so there the tunnel ends. Returns the bytes
// relayed.
int net_proxy(CONNECTION_T* conn, int len);

// The cap on a body collected from the side into a buffer: the general
// section's download (server side) or upload (client side) buffer limit, or
// RELAY_BUFFER_DEFAULT_MAX when it gives none.
uint64_t relay_buffer_limit(CONNECTION_T* conn, int side);

// The client, watched while the proxy waits on the server (for its answer,
// or while it relays a response): the poll events to ask for, and what its
// readiness meant. A client that half-closed (shutdown of its sending side,
// as `nc -N` and some HTTP/1.0 clients do after their request) has ended
// its sending, not its reading: it is then watched for errors alone, and
// still gets its answer. Only a reset or failure means it is gone. What it
// sends meanwhile (its next requests) waits in its read buffer up to
// NET_READ_AHEAD_MAX bytes; beyond that it is watched for failures alone
// and the rest waits in the system's buffers, so that a client that keeps
// sending while its answer comes cannot grow the proxy's memory.
enum { CLIENT_SENT = 1, CLIENT_ENDED = 0, CLIENT_GONE = -1 };
constexpr unsigned NET_READ_AHEAD_MAX = 65536;
short net_client_watch_events(const Socket* client);
// Bytes it sent are kept in its read buffer (CLIENT_SENT); its end of
// sending sets Socket::input_ended (CLIENT_ENDED); CLIENT_GONE otherwise.
// `revents` are the poll's for the client.
int net_client_watch(Socket* client, short revents);

// Waits until the socket has sent every queued byte, for as long as the
// peer takes some of them within each `timeout` seconds; false when it
// takes nothing for that long (errno ETIMEDOUT) or the socket fails, and
// the socket is then marked hung up (Socket::hung_up), so that its close
// does not wait for that peer either. Leaves the socket blocking and
// unfrozen.
bool net_drain(Socket* sock, int timeout);

// net_drain, then waits until the peer has acknowledged every byte the
// system still holds for it, for as long as it takes some within each
// `timeout` seconds: for a connection about to end with a reset, which
// would throw those bytes away. false as net_drain (the socket marked hung
// up).
bool net_drain_delivered(Socket* sock, int timeout);

// The client failed to take the relayed body (`error`: the errno of the
// failure, ETIMEDOUT when it took nothing for the time-out); logged. True
// when the relay goes on without it, because other requests follow the
// cache object the response is stored into: the client socket is then
// deleted and CONN_NO_CLIENT set. False otherwise: the client's transfer
// failed (marked, keep-alive dropped); an object held by this request
// alone is marked invalid, so it is dropped.
bool net_client_failed(CONNECTION_T* conn, int error);

// The log line of net_client_failed alone: "did not take the relayed data
// in time" for ETIMEDOUT, the write failure otherwise; nothing for
// COPY_SERVED_NOT_HELD, whose cause is said where it happened.
void net_client_failure_log(CONNECTION_T* conn, int error);
// The same line for either side's peer (`side` as for the relays: the one
// written to): "network: [IP: %s] %s did not take the relayed data in
// time" (client or server) for ETIMEDOUT - whatever was sent or relayed to
// it - and the write failure otherwise.
void net_send_failure_log(CONNECTION_T* conn, int side, int error);

// Waits for the client to take what is queued for it, as the relay waits
// for a slow destination: while it makes progress, and, when the response
// is stored into a copy that others follow, only until then (the client is
// then served from the copy, CONNECTION_T::copy_served). A client that
// fails is handled by net_client_failed. False when its transfer failed.
bool net_answer_settle(CONNECTION_T* conn);
