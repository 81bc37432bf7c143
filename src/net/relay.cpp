#include "net/relay.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>

#include "cache/cache.h"
#include "config/general.h"
#include "core/daemon.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc_time.h"
#include "http/header.h"
#include "http/header_io.h"
#include "net/answer_count.h"
#include "net/connection.h"
#include "net/copy_served.h"
#include "net/network.h"
#include "net/socket.h"

static const short POLL_TROUBLE = POLLERR | POLLHUP | POLLNVAL;

static Socket* side_socket(CONNECTION_T* conn, int side) {
    return side == SIDE_SERVER ? conn->server : conn->client;
}

static Socket* other_socket(CONNECTION_T* conn, int side) {
    return side == SIDE_SERVER ? conn->client : conn->server;
}

static const char* client_address(CONNECTION_T* conn) {
    return conn->client_ip != NULL ? conn->client_ip : "-";
}

static unsigned block_size() { return BLOCKSIZE > 0 ? BLOCKSIZE : 8192; }

// The relays' piece buffer, one per thread and kept for its life: a block
// is as large as the socket buffers (128 KiB by default), and allocating
// and freeing one for every response made the allocator merge and split
// its free chunks each time. Pages are taken only as far as pieces reach.
// The two relays never run inside one another on a thread.
static char* relay_piece(unsigned size) {
    static thread_local std::unique_ptr<char[]> piece;
    static thread_local unsigned capacity = 0;
    if (capacity < size) {
        piece.reset(new char[size]);
        capacity = size;
    }
    return piece.get();
}

int net_io_timeout(CONNECTION_T* conn) {
    int seconds = general_section != NULL ? general_section->timeout_get(conn) : 60;
    return seconds > 0 ? seconds : 60;
}

void net_send_limits(CONNECTION_T* conn) {
    int seconds = net_io_timeout(conn);
    if (conn->client != NULL)
        conn->client->SetSendLimit(seconds);
    if (conn->server != NULL)
        conn->server->SetSendLimit(seconds);
}

void net_send_limit_set(CONNECTION_T* conn, Socket* sock) {
    if (sock != NULL)
        sock->SetSendLimit(conn->timeout > 0 ? conn->timeout : SOCKET_SEND_LIMIT_DEFAULT);
}

// The receiving side cannot take more: it will be closed after this
// request, and nothing stored from it.
static void mark_failed(CONNECTION_T* conn, int side) {
    conn->flags |= CONN_TRANSFER_FAILED;
    if (side == SIDE_SERVER)
        conn->server_keepalive = 0;
    else
        conn->client_keepalive = 0;
}

// What a wait for a destination to take its queue came to.
enum { DRAIN_DONE, DRAIN_FAILED, DRAIN_FOLLOWED };

// Sends what is queued on the socket, waiting for the peer while it makes
// progress. With `fill` (a connection whose client is the socket, storing
// its response into a cache object), the wait ends as soon as other
// requests follow that object (DRAIN_FOLLOWED): the client must not hold
// them to its pace. DRAIN_FAILED: the socket failed, or the peer took
// nothing for the time-out (errno ETIMEDOUT); the socket is marked hung up.
static int drain_watching(Socket* sock, int timeout, CONNECTION_T* fill) {
    int result = DRAIN_DONE;
    sock->Freeze(false);
    if (sock->write_pending > 0) {
        sock->Blocking(false);
        PeerProgress progress(sock, timeout);
        while (sock->write_pending > 0) {
            if (sock->Write(NULL, -1) == -1) {
                result = DRAIN_FAILED;
                break;
            }
            if (sock->write_pending == 0)
                break;
            if (fill != NULL && cache_section->followed(fill->cachemap)) {
                result = DRAIN_FOLLOWED;
                break;
            }
            if (!progress.alive()) {
                errno = ETIMEDOUT;
                result = DRAIN_FAILED;
                break;
            }
            // Woken when the system takes more, or to look at the peer's
            // progress: a slow reader frees too little of a large send
            // buffer to make the socket writable within the time-out. Bytes
            // that wait for the peer's acknowledgements are looked at again
            // after a pause instead (Socket::AwaitsAcknowledgement).
            struct pollfd entry = {sock->fd, sock->OutputEvents(), 0};
            int ready = poll(&entry, 1, sock->OutputWaitMs(progress.wait_ms()));
            if (ready == -1 && errno != EINTR) {
                result = DRAIN_FAILED;
                break;
            }
            if (ready == 1 && (entry.revents & POLL_TROUBLE) && !(entry.revents & POLLOUT)) {
                errno = EPIPE;
                result = DRAIN_FAILED;
                break;
            }
        }
    }
    // A peer that did not take its bytes in time is as good as gone:
    // nothing waits for it any more, the flush at its close included.
    int error = errno;
    if (result == DRAIN_FAILED)
        sock->hung_up = true;
    sock->Blocking(true);
    errno = error;
    return result;
}

bool net_drain(Socket* sock, int timeout) {
    return drain_watching(sock, timeout, NULL) == DRAIN_DONE;
}

bool net_drain_delivered(Socket* sock, int timeout) {
    if (!net_drain(sock, timeout))
        return false;
    PeerProgress progress(sock, timeout);
    // No event tells of an acknowledgement: the system's queue is looked
    // at again after a pause that grows while it stays, up to the look at
    // the peer's progress.
    int pause_ms = 1;
    for (;;) {
        if (sock->SystemHolds() == 0)
            return true;
        if (!progress.alive()) {
            sock->hung_up = true;
            errno = ETIMEDOUT;
            return false;
        }
        int wait_ms = progress.wait_ms();
        poll(NULL, 0, pause_ms < wait_ms ? pause_ms : wait_ms);
        if (pause_ms < PEER_LOOK_MS)
            pause_ms *= 2;
    }
}

uint64_t relay_buffer_limit(CONNECTION_T* conn, int side) {
    unsigned limit = 0;
    if (general_section != NULL)
        limit = side == SIDE_SERVER ? general_section->maxdbuffer_get(conn)
                                    : general_section->maxubuffer_get(conn);
    return limit > 0 ? limit : RELAY_BUFFER_DEFAULT_MAX;
}

short net_client_watch_events(const Socket* client) {
    return client->input_ended || client->read_pending >= NET_READ_AHEAD_MAX ? 0 : POLLIN;
}

int net_client_watch(Socket* client, short revents) {
    if (revents & POLL_TROUBLE)
        return CLIENT_GONE;
    if (!(revents & POLLIN))
        return CLIENT_SENT;
    errno = 0;
    int got = client->Read(NULL, -1);
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR)))
        return CLIENT_SENT;
    return got == 0 ? CLIENT_ENDED : CLIENT_GONE;
}

// ---- Sending ----------------------------------------------------------------

int net_filebuf_send(Filebuf* fb, CONNECTION_T* conn, int side) {
    if (side != SIDE_SERVER && (conn->flags & CONN_NO_CLIENT))
        return static_cast<int>(fb->size);
    Socket* sock = side_socket(conn, side);
    if (sock == NULL)
        return 0;
    sock->NoDelayOnce();
    sock->Blocking(side == SIDE_SERVER);
    int result = sock->Write(fb->data, static_cast<int>(fb->size));
    if (result == -1 || !net_drain(sock, net_io_timeout(conn))) {
        // A peer that took nothing in time is told as the relays tell it.
        if (errno == ETIMEDOUT)
            net_send_failure_log(conn, side, ETIMEDOUT);
        else
            putlog(LOG_ERROR, "network: [IP: %s] failed to send %u bytes to the %s",
                   client_address(conn), fb->size, side == SIDE_SERVER ? "server" : "client");
        sock->hung_up = true;
        mark_failed(conn, side);
        return -1;
    }
    return result;
}

// Sends the chunks; false when a write failed (the send is marked failed).
static bool send_chunks(const char* data, unsigned size, CONNECTION_T* conn, int side, int* sent) {
    *sent = 0;
    Socket* sock = side_socket(conn, side);
    unsigned piece_max = block_size();
    int timeout = net_io_timeout(conn);
    // As net_filebuf_send: a client's chunks are queued when it is not
    // taking bytes, and waited for while it makes progress (net_drain),
    // never in a send that waits for one that stopped reading.
    if (side != SIDE_SERVER)
        sock->Blocking(false);
    for (unsigned offset = 0; offset < size;) {
        unsigned n = size - offset < piece_max ? size - offset : piece_max;
        // The size line goes out with the data; the line end at once, so
        // that the peer has the whole chunk.
        char size_line[16];
        int length = snprintf(size_line, sizeof size_line, "%x\r\n", n);
        sock->Hold(size_line, static_cast<unsigned>(length));
        bool written = sock->Write(data + offset, static_cast<int>(n)) != -1 &&
                       sock->WriteOverhead("\r\n", 2) != -1;
        // Queued bytes count as written, but a peer that takes none of them
        // must not make the queue grow without bound; a client's go before
        // the send ends, so that none waits for a flush without bound.
        bool last = offset + n >= size;
        if (written && (sock->write_pending > piece_max ||
                        (last && side != SIDE_SERVER && sock->write_pending > 0)))
            written = net_drain(sock, timeout);
        if (!written) {
            putlog(LOG_ERROR, "network: [IP: %s] chunked send to the %s failed after %d bytes",
                   client_address(conn), side == SIDE_SERVER ? "server" : "client", *sent);
            mark_failed(conn, side);
            return false;
        }
        *sent += static_cast<int>(n);
        offset += n;
    }
    return true;
}

int net_filebuf_send_chunked_p(Filebuf* fb, CONNECTION_T* conn, int side) {
    return net_chunks_send(fb->data, fb->size, conn, side);
}

int net_chunks_send(const char* data, unsigned size, CONNECTION_T* conn, int side) {
    if (side != SIDE_SERVER && (conn->flags & CONN_NO_CLIENT))
        return static_cast<int>(size);
    if (side_socket(conn, side) == NULL)
        return 0;
    int sent;
    send_chunks(data, size, conn, side, &sent);
    return sent;
}

int net_filebuf_send_chunked(Filebuf* fb, CONNECTION_T* conn, int side) {
    if (side != SIDE_SERVER && (conn->flags & CONN_NO_CLIENT))
        return static_cast<int>(fb->size);
    Socket* sock = side_socket(conn, side);
    if (sock == NULL)
        return 0;
    int sent;
    if (!send_chunks(fb->data, fb->size, conn, side, &sent))
        return sent;
    net_last_chunk_send(conn, side);
    return sent;
}

bool net_last_chunk_send(CONNECTION_T* conn, int side) {
    Socket* sock = side_socket(conn, side);
    if (sock->WriteOverhead("0\r\n\r\n", 5) == -1 || !net_drain(sock, net_io_timeout(conn))) {
        putlog(LOG_ERROR, "network: [IP: %s] chunked send to the %s failed at its end",
               client_address(conn), side == SIDE_SERVER ? "server" : "client");
        mark_failed(conn, side);
        return false;
    }
    return true;
}

int net_cache_send(CACHEMAP* object, CONNECTION_T* conn, int side, unsigned offset) {
    uint64_t stored = object->size;
    uint64_t from = static_cast<uint64_t>(offset) + object->start;
    if (from > stored)
        from = stored;
    if (side != SIDE_SERVER && (conn->flags & CONN_NO_CLIENT))
        return static_cast<int>(stored - from);
    Socket* sock = side_socket(conn, side);
    if (sock == NULL || from == stored)
        return 0;
    return sock->Write(object->addr + from, static_cast<int>(stored - from));
}

// ---- Reading into a buffer ----------------------------------------------------

// The source sent nothing for the I/O time-out before its body's end: a
// client's body is marked so (BODY_BREAK_SILENT), for its record and line.
static void source_silent(CONNECTION_T* conn, int side) {
    if (side != SIDE_SERVER)
        conn->body_break = BODY_BREAK_SILENT;
}

// A body that ended before its end: logged, marked failed; the result 0.
static int read_cut(CONNECTION_T* conn) {
    putlog(LOG_ERROR, "network: [IP: %s] transfer failed", client_address(conn));
    conn->flags |= CONN_TRANSFER_FAILED;
    return 0;
}

// The reading of net_filebuf_read and net_filebuf_read_upto. `cap` bounds
// fb: a byte beyond it ends the read, failed, or with `cap_ends` as result 2
// (nothing failed, the rest of the body still on the socket). With
// `cap_ends` a read of len -1 ends whole only where the peer closes: one
// that fails or goes silent is cut short (marked failed).
static int read_into(Filebuf* fb, CONNECTION_T* conn, int side, int len, uint64_t cap,
                     bool cap_ends) {
    Socket* source = side_socket(conn, side);
    if (source == NULL) {
        if (len > 0)
            conn->flags |= CONN_TRANSFER_FAILED;
        return len <= 0 ? 1 : 0;
    }
    int wait_ms = net_io_timeout(conn) * 1000;
    unsigned piece_max = block_size();
    std::unique_ptr<char[]> discard;
    // The buffer holds at most the cap and the byte that shows it passed.
    uint64_t block_most = cap < FILEBUF_MAX_SIZE ? cap + 1 : FILEBUF_MAX_SIZE;

    while (len == -1 || len > 0) {
        // Asked anew each time: the read callback may have let the client
        // go (a buffered download turned into the "downloading" page), and
        // its socket is gone with it.
        Socket* other = other_socket(conn, side);
        // The client, read from or not, may have half-closed: it still
        // waits for its answer.
        bool other_is_client = other != NULL && side == SIDE_SERVER;
        if (source->read_pending == 0) {
            struct pollfd entries[2] = {
                {source->fd, POLLIN, 0},
                {other != NULL ? other->fd : -1,
                 other_is_client ? net_client_watch_events(other) : (short)POLLIN, 0}};
            source->Blocking(true);
            int ready = poll(entries, other != NULL ? 2 : 1, wait_ms);
            if (ready == -1) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (ready == 0) {
                if (len != -1 || cap_ends)
                    source_silent(conn, side);
                if (len == -1 && cap_ends)
                    return read_cut(conn);
                break;
            }
            if ((entries[0].revents & POLLIN) == 0) {
                if (entries[0].revents & POLL_TROUBLE) {
                    putlog(LOG_ERROR,
                           "network: [IP: %s] sock1 lost while reading data, system overloaded "
                           "or network disrupted",
                           client_address(conn));
                    break;
                }
                if (other_is_client && entries[1].revents != 0) {
                    if (net_client_watch(other, entries[1].revents) != CLIENT_GONE)
                        continue;
                } else if (other != NULL && (entries[1].revents & POLLIN)) {
                    if (other->Read(NULL, -1) <= 0)
                        break;
                    continue;
                }
                if (other != NULL && (entries[1].revents & (POLLIN | POLL_TROUBLE))) {
                    putlog(LOG_ERROR,
                           "network: [IP: %s] sock2 lost while reading data, system overloaded "
                           "or network disrupted",
                           client_address(conn));
                    break;
                }
                continue;
            }
        }

        unsigned want = len == -1 || static_cast<unsigned>(len) > piece_max
                            ? piece_max
                            : static_cast<unsigned>(len);
        if (source->read_pending > 0 && source->read_pending < want)
            want = source->read_pending;
        char* destination;
        unsigned old_size = 0;
        if (fb != NULL) {
            // One byte beyond the cap is enough to tell an oversized body.
            uint64_t room = cap + 1 - fb->size;
            if (want > room)
                want = static_cast<unsigned>(room);
            old_size = fb->size;
            // Grows geometrically, never past what the cap lets it hold.
            fb->Resize(static_cast<int>(old_size + want), block_most);
            destination = fb->data + old_size;
        } else {
            if (!discard)
                discard.reset(new char[piece_max]);
            destination = discard.get();
        }
        if (source->read_pending < want)
            SetACK(source->fd, true);
        int count = source->Read(destination, static_cast<int>(want));
        if (fb != NULL)
            fb->Resize(static_cast<int>(old_size + (count > 0 ? count : 0)), block_most);
        if (count <= 0) {
            if (len > 0 || (count < 0 && cap_ends))
                return read_cut(conn);
            return 0;
        }
        if (fb != NULL && fb->size > cap) {
            if (cap_ends)
                return 2;
            putlog(LOG_ERROR, "network: [IP: %s] body exceeds the buffer limit of %llu bytes",
                   client_address(conn), static_cast<unsigned long long>(cap));
            conn->flags |= CONN_TRANSFER_FAILED;
            return 0;
        }
        if (len != -1)
            len -= count;
    }
    if (len == 0 || (len == -1 && !cap_ends))
        return 1;
    return read_cut(conn);
}

int net_filebuf_read(Filebuf* fb, CONNECTION_T* conn, int side, int len) {
    // A declared length that the caller chose to buffer whole (one read into
    // an empty buffer) may pass the limit up to RELAY_BUFFER_DEFAULT_MAX;
    // bodies read piece by piece (chunks) and bodies of unknown length stop
    // at the limit.
    uint64_t cap = relay_buffer_limit(conn, side);
    if (fb != NULL && fb->size == 0 && len > 0 && static_cast<uint64_t>(len) > cap)
        cap = static_cast<uint64_t>(len) < RELAY_BUFFER_DEFAULT_MAX ? static_cast<uint64_t>(len)
                                                                  : RELAY_BUFFER_DEFAULT_MAX;
    return read_into(fb, conn, side, len, cap, false);
}

int net_filebuf_read_within(Filebuf* fb, CONNECTION_T* conn, int side, int len, uint64_t cap) {
    return read_into(fb, conn, side, len, cap, false);
}

int net_filebuf_read_upto(Filebuf* fb, CONNECTION_T* conn, int side, uint64_t most) {
    return read_into(fb, conn, side, -1, most, true);
}

// ---- Relaying one way -----------------------------------------------------------

// The client went away while the response is stored into a cache object
// that other requests read: may the relay go on without it? An object held
// by this request alone is marked invalid by refcount, so it is dropped.
static bool may_continue_without_client(CONNECTION_T* conn, int side, int error) {
    return error != EAGAIN && side == SIDE_SERVER && (conn->flags & CONN_CACHE_STORE) &&
           conn->cachemap != NULL && cache_section != NULL &&
           cache_section->refcount(conn->cachemap) >= 2;
}

static void drop_client(CONNECTION_T* conn) {
    putlog(LOG_ERROR, "network: [IP: %s] allowing transfer with no client to continue",
           client_address(conn));
    copy_served_free(conn);
    conn->client->hung_up = true;
    // Its record counts what it had received by now, and it gets no more.
    answer_count_client_leaves(conn);
    conn->client->Blocking(false);
    delete conn->client;
    conn->client = NULL;
    conn->flags |= CONN_NO_CLIENT;
}

void net_send_failure_log(CONNECTION_T* conn, int side, int error) {
    const char* peer = side == SIDE_SERVER ? "server" : "client";
    if (error == ETIMEDOUT)
        putlog(LOG_ERROR, "network: [IP: %s] %s did not take the relayed data in time",
               client_address(conn), peer);
    else
        putlog(LOG_ERROR, "network: write:%d %s net_transfer failed send to: %s", error,
               strerror(error), peer);
}

void net_client_failure_log(CONNECTION_T* conn, int error) {
    if (error == COPY_SERVED_NOT_HELD)
        return; // said where it happened, with its cause
    net_send_failure_log(conn, SIDE_CLIENT, error);
}

bool net_flush(CONNECTION_T* conn, int side) {
    Socket* sock = side_socket(conn, side);
    if (sock == NULL || (side != SIDE_SERVER && (conn->flags & CONN_NO_CLIENT)))
        return true;
    bool known_failed = sock->hung_up;
    if (sock->Flush() != -1)
        return true;
    int error = errno;
    if (!known_failed) {
        if (side != SIDE_SERVER) {
            net_client_failed(conn, error);
        } else {
            net_send_failure_log(conn, side, error);
            mark_failed(conn, side);
            sock->hung_up = true;
        }
    }
    errno = error;
    return false;
}

bool net_client_failed(CONNECTION_T* conn, int error) {
    net_client_failure_log(conn, error);
    if (conn->client != NULL && !(conn->flags & CONN_NO_CLIENT) &&
        may_continue_without_client(conn, SIDE_SERVER, error)) {
        drop_client(conn);
        return true;
    }
    // Nothing more is served to it, from the copy or otherwise.
    copy_served_free(conn);
    if (conn->client != NULL)
        conn->client->hung_up = true;
    mark_failed(conn, SIDE_CLIENT);
    return false;
}

bool net_chunk_write(Socket* sock, const char* data, int len) {
    if (len <= 0)
        return true;
    // The size line and the line end wait in the queue, so that a chunk
    // costs the one send its data costs.
    char size_line[16];
    int length = snprintf(size_line, sizeof size_line, "%x\r\n", static_cast<unsigned>(len));
    sock->Hold(size_line, static_cast<unsigned>(length));
    if (sock->Write(data, len) == -1)
        return false;
    sock->Hold("\r\n", 2);
    return true;
}

// Whether the relay's destination is the client of a response being stored
// into a cache object, which may be served from that copy once others
// follow it.
static bool fills_for_client(CONNECTION_T* conn, int side, const Socket* destination) {
    return side == SIDE_SERVER && destination != NULL && destination == conn->client &&
           !(conn->flags & CONN_NO_CLIENT) && (conn->flags & CONN_CACHE_STORE) &&
           conn->cachemap != NULL && cache_section != NULL;
}

// What waiting for the destination to take its queue came to.
enum { SETTLED, SETTLED_FROM_COPY, SETTLE_FAILED };

// Waits for the destination to take what is queued for it, while it makes
// progress. The client of a response stored into a copy that others follow
// is not waited for: from now on it is served from the copy (`in_chunk`:
// it is inside one of the origin's chunks).
static int settle_destination(CONNECTION_T* conn, int side, Socket* destination, int timeout,
                              bool in_chunk) {
    bool fill = fills_for_client(conn, side, destination);
    int drained = drain_watching(destination, timeout, fill ? conn : NULL);
    if (drained == DRAIN_DONE)
        return SETTLED;
    if (drained == DRAIN_FOLLOWED) {
        copy_served_park(conn, in_chunk);
        return SETTLED_FROM_COPY;
    }
    return SETTLE_FAILED;
}

bool net_answer_settle(CONNECTION_T* conn) {
    Socket* client = conn->client;
    if (client == NULL || (conn->flags & CONN_NO_CLIENT) || conn->copy_served != NULL)
        return true;
    // Between chunks: what is queued was written in chunks of the answer's own.
    if (settle_destination(conn, SIDE_SERVER, client, net_io_timeout(conn), false) != SETTLE_FAILED)
        return true;
    return net_client_failed(conn, errno);
}

// The one-way relay of net_transfer and net_transfer_answer; `chunks`: each
// piece goes to the destination as one chunk.
static int relay_one_way(CONNECTION_T* conn, int side, int len, bool chunks) {
    Socket* source = side_socket(conn, side);
    if (source == NULL)
        return 0;
    const char* source_label = side == SIDE_SERVER ? "server" : "client";
    const char* destination_label = side == SIDE_SERVER ? "client" : "server";
    int timeout = net_io_timeout(conn);
    int wait_ms = timeout * 1000;
    unsigned piece_max = block_size();
    char* piece = relay_piece(piece_max);
    int64_t total = 0;
    bool destination_failed = false;
    // The source closed: the end of a body that lasts until then.
    bool source_ended = false;
    // A chunked answer relayed chunk by chunk in the origin's framing
    // (http_transfer writes the size lines): every piece is inside a chunk.
    bool in_chunk = side == SIDE_SERVER && !chunks && (conn->flags & CONN_ANSWER_CHUNKED);
    // While the client is served from the copy: when the wait for the
    // source began (0: not waiting), since the poll then also wakes for the
    // client.
    int64_t source_quiet_since = 0;
    // Set once a piece went out: the next one is often in the socket
    // already (the rest of an answer whose start came with its header), so
    // the poll is skipped and the receive does not wait. When it finds
    // nothing yet, or fails, the loop goes round again and the poll decides
    // as before.
    bool try_at_once = false;
    // An answer read with its header leaves room in the read buffer where
    // the header was taken out, about as much as the part of the body that
    // did not fit: when that part is there already, it joins the buffered
    // bytes and goes out in the same write.
    if (source->read_pending > 0 && source->read_pending < source->read_capacity &&
        (len == -1 || static_cast<unsigned>(len) > source->read_pending)) {
        SetACK(source->fd, true);
        source->Read(NULL, -1, 0);
    }

    while (len == -1 || len > 0) {
        Socket* destination = other_socket(conn, side);
        bool destination_is_client = destination != NULL && side == SIDE_SERVER;
        bool from_copy = destination_is_client && conn->copy_served != NULL;
        if (source->read_pending == 0 && !try_at_once) {
            int wait = wait_ms;
            short destination_events =
                destination_is_client ? net_client_watch_events(destination) : (short)POLLIN;
            if (from_copy) {
                int64_t now = monotonic_milliseconds();
                if (source_quiet_since == 0)
                    source_quiet_since = now;
                int64_t left = wait_ms - (now - source_quiet_since);
                if (left <= 0)
                    break; // the source went silent for the time-out
                wait = left < PEER_LOOK_MS ? static_cast<int>(left) : PEER_LOOK_MS;
                destination_events |= copy_served_events(conn);
                // Bytes that wait for the client's acknowledgements wake
                // nothing: the client is looked at again after a pause.
                if (destination->AwaitsAcknowledgement())
                    wait = destination->OutputWaitMs(wait);
            }
            struct pollfd entries[2] = {
                {source->fd, POLLIN, 0},
                {destination != NULL ? destination->fd : -1, destination_events, 0}};
            int ready = poll(entries, destination != NULL ? 2 : 1, wait);
            if (ready == -1) {
                if (errno == EINTR)
                    continue;
                int error = errno;
                putlog(LOG_ERROR, "network: poll:%d %s net_transfer failed read from:%s send to: %s",
                       error, strerror(error), source_label, destination_label);
                break;
            }
            if (from_copy && (ready == 0 || (entries[1].revents & POLLOUT))) {
                // The client takes what it can of the copy, or is looked
                // at: one that took nothing for the time-out is let go.
                if (copy_served_feed(conn) != COPY_SERVED_OK &&
                    !net_client_failed(conn, errno)) {
                    destination_failed = true;
                    break;
                }
                if (ready == 0)
                    continue;
            }
            if (ready == 0) {
                if (len != -1)
                    source_silent(conn, side);
                break;
            }
            if ((entries[0].revents & POLLIN) == 0) {
                if (entries[0].revents & POLL_TROUBLE) {
                    if (side == SIDE_SERVER)
                        conn->server_keepalive = 0;
                    else
                        conn->client_keepalive = 0;
                    putlog(LOG_ERROR,
                           "network: [IP:%s] %s closed while transferring data between sockets",
                           client_address(conn), source_label);
                    break;
                }
                if (destination != NULL && (entries[1].revents & (POLLIN | POLL_TROUBLE))) {
                    errno = 0;
                    int got;
                    if (destination_is_client) {
                        // A client that half-closed still takes the body.
                        got = net_client_watch(destination, entries[1].revents);
                        if (got != CLIENT_GONE)
                            continue;
                    } else {
                        got = destination->Read(NULL, -1);
                        if (got > 0)
                            continue;
                    }
                    int error = errno;
                    if (side == SIDE_SERVER && may_continue_without_client(conn, side, error)) {
                        drop_client(conn);
                        continue;
                    }
                    putlog(LOG_ERROR, "network: read:%d %s net_transfer failed read from:%s",
                           error, strerror(error), destination_label);
                    // Closed or failed: gone, as a destination whose write
                    // failed is (the caller may ask).
                    destination->hung_up = true;
                    destination_failed = true;
                    break;
                }
                continue;
            }
        }

        unsigned want = source->read_pending > 0 ? source->read_pending : piece_max;
        if (want > piece_max)
            want = piece_max;
        if (len != -1 && want > static_cast<unsigned>(len))
            want = static_cast<unsigned>(len);
        // Bytes already buffered (most of an answer read with its header)
        // are passed on from the read buffer itself and taken from it once
        // written; only a read that reaches the socket goes through the
        // piece. The read callback sees them either way. Quick
        // acknowledgements matter only for that read.
        int count;
        const char* data;
        unsigned buffered = 0;
        if (source->read_pending > 0) {
            buffered = want;
            count = static_cast<int>(want);
            data = source->read_buffer;
            if (source->CallBackEvent(SOCKET_EVENT_READ, count, source->read_buffer) == -1) {
                source->TakeBuffered(buffered);
                break;
            }
        } else {
            SetACK(source->fd, true);
            count = source->Read(piece, static_cast<int>(want), try_at_once ? 0 : -1);
            data = piece;
            if (count < 0 && try_at_once) {
                try_at_once = false;
                continue;
            }
        }
        if (count <= 0) {
            source_ended = count == 0;
            break;
        }
        if (len != -1)
            len -= count;
        total += count;
        source_quiet_since = 0;

        // The read callback may have let the client go (a buffered download
        // turned into the "downloading" page): ask again who receives.
        destination = other_socket(conn, side);
        if (destination == NULL) {
            source->TakeBuffered(buffered);
        } else if (side == SIDE_SERVER && conn->copy_served != NULL) {
            // The read callback stored the piece in the copy: the client
            // takes it from there, as far as it can now.
            int taken = copy_served_take(conn, data, static_cast<unsigned>(count), timeout);
            int error = errno;
            source->TakeBuffered(buffered);
            if (taken != COPY_SERVED_OK && !net_client_failed(conn, error)) {
                destination_failed = true;
                break;
            }
        } else {
            destination->Blocking(false);
            bool written = chunks ? net_chunk_write(destination, data, count)
                                  : destination->Write(data, count) != -1;
            int write_error = errno;
            source->TakeBuffered(buffered);
            errno = write_error;
            // A slow destination may hold a few blocks; beyond that the relay
            // waits for it rather than buffer the whole body, or leaves it
            // to take the rest from the copy.
            if (written && destination->write_pending > 4 * piece_max)
                written = settle_destination(conn, side, destination, timeout, in_chunk) !=
                          SETTLE_FAILED;
            if (!written) {
                int error = errno;
                if (side == SIDE_SERVER) {
                    if (net_client_failed(conn, error))
                        continue;
                } else {
                    destination->hung_up = true;
                    net_send_failure_log(conn, SIDE_SERVER, error);
                }
                destination_failed = true;
                break;
            }
        }
        try_at_once = true;
    }

    // What is queued goes before the relay ends, unless the client takes
    // the rest from the copy (once the body has ended, copy_served_end).
    Socket* destination = other_socket(conn, side);
    if (destination != NULL && !destination_failed &&
        !(side == SIDE_SERVER && conn->copy_served != NULL) &&
        settle_destination(conn, side, destination, timeout, in_chunk) == SETTLE_FAILED) {
        int error = errno;
        if (side == SIDE_SERVER) {
            if (!net_client_failed(conn, error))
                destination_failed = true;
        } else {
            net_send_failure_log(conn, SIDE_SERVER, ETIMEDOUT);
            destination_failed = true;
        }
    }
    // The destination missed bytes: its connection cannot go on.
    if (destination_failed)
        mark_failed(conn, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
    // A length not reached, or a body until close whose source failed or
    // went silent instead of closing, ended before its end.
    if ((len != -1 && len != 0) || (len == -1 && !source_ended))
        read_cut(conn);
    return static_cast<int>(total);
}

int net_transfer(CONNECTION_T* conn, int side, int len) {
    return relay_one_way(conn, side, len, false);
}

int net_transfer_answer(CONNECTION_T* conn, int len) {
    return relay_one_way(conn, SIDE_SERVER, len, (conn->flags & CONN_ANSWER_CHUNKED) != 0);
}

// ---- Relaying both ways -----------------------------------------------------------

// What one step of the tunnel did.
enum { TUNNEL_MOVED, TUNNEL_ENDED, TUNNEL_FAILED };

// A tunnel's side that failed to take what was relayed to it: said as the
// one-way relays say it (a peer that took nothing for its time-out, or the
// write's failure). `to` is the socket written to.
static void tunnel_send_failed(CONNECTION_T* conn, const Socket* to) {
    int error = errno;
    net_send_failure_log(conn, to == conn->server ? SIDE_SERVER : SIDE_CLIENT, error);
    errno = error;
}

// The end of one side's sending goes on to the other side as a half-close,
// once what was queued for it has gone.
static bool tunnel_pass_end(CONNECTION_T* conn, Socket* to, int timeout) {
    if (to->ssl)
        return false;
    if (!net_drain(to, timeout)) {
        tunnel_send_failed(conn, to);
        return false;
    }
    if (shutdown(to->fd, SHUT_WR) == -1) {
        int error = errno;
        putlog(LOG_ERROR, "[system: shutdown:%d:%s], in %s, half-close not passed on", error,
               strerror(error), "net_proxy");
        return false;
    }
    return true;
}

// Moves one piece from one socket to the other, or passes on the end of the
// sending of the first.
static int tunnel_step(CONNECTION_T* conn, Socket* from, Socket* to, char* piece, unsigned want,
                       int timeout, int64_t* total) {
    // Bytes already buffered (a client that spoke right after its CONNECT)
    // go on by themselves: asking for more than is buffered would make the
    // read wait for the peer, which may be waiting for an answer to them.
    if (from->read_pending > 0 && want > from->read_pending)
        want = from->read_pending;
    int count = from->Read(piece, static_cast<int>(want));
    if (count == 0 && from->input_ended)
        return tunnel_pass_end(conn, to, timeout) ? TUNNEL_ENDED : TUNNEL_FAILED;
    if (count <= 0)
        return TUNNEL_FAILED;
    to->Blocking(false);
    if (to->Write(piece, count) == -1) {
        tunnel_send_failed(conn, to);
        return TUNNEL_FAILED;
    }
    *total += count;
    if (to->write_pending == 0 || net_drain(to, timeout))
        return TUNNEL_MOVED;
    tunnel_send_failed(conn, to);
    return TUNNEL_FAILED;
}

int net_proxy(CONNECTION_T* conn, int len) {
    Socket* client = conn->client;
    Socket* server = conn->server;
    if (client == NULL || server == NULL)
        return 0;
    int timeout = net_io_timeout(conn);
    unsigned piece_max = block_size();
    char* piece = relay_piece(piece_max);
    int64_t total = 0;

    // A side whose sending ended is watched for failures alone.
    while (!(client->input_ended && server->input_ended)) {
        if (len != -1 && total >= len)
            break;
        unsigned want = piece_max;
        if (len != -1 && static_cast<int64_t>(want) > len - total)
            want = static_cast<unsigned>(len - total);
        SetACK(client->fd, true);
        SetACK(server->fd, true);
        struct pollfd entries[2] = {{client->fd, net_client_watch_events(client), 0},
                                    {server->fd, server->input_ended ? (short)0 : (short)POLLIN,
                                     0}};
        bool buffered = client->read_pending > 0 || server->read_pending > 0;
        int ready = poll(entries, 2, buffered ? 0 : timeout * 1000);
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0 && !buffered) {
            putlog(LOG_NETWORK, "[IP: %s] tunnel idle for %d seconds, closed",
                   client_address(conn), timeout);
            break;
        }
        bool server_turn = false;
        if (client->read_pending > 0 || (entries[0].revents & POLLIN)) {
            if (tunnel_step(conn, client, server, piece, want, timeout, &total) == TUNNEL_FAILED)
                break;
            server_turn = server->read_pending > 0;
        } else if (entries[0].revents & POLL_TROUBLE) {
            putlog(LOG_ERROR,
                   "network: [IP: %s] active client socket lost while trying to make a connection",
                   client_address(conn));
            break;
        }
        if (!server_turn) {
            if (server->read_pending > 0 || (entries[1].revents & POLLIN))
                server_turn = true;
            else if (entries[1].revents & POLL_TROUBLE) {
                putlog(LOG_ERROR,
                       "network: [IP: %s] active outgoing socket lost while trying to make a "
                       "connection",
                       client_address(conn));
                break;
            }
        }
        if (server_turn) {
            if (len != -1 && total >= len)
                break;
            want = piece_max;
            if (len != -1 && static_cast<int64_t>(want) > len - total)
                want = static_cast<unsigned>(len - total);
            if (tunnel_step(conn, server, client, piece, want, timeout, &total) == TUNNEL_FAILED)
                break;
        }
    }
    // What is still queued goes before the tunnel ends; a side whose
    // failure was said already is not said again.
    for (Socket* sock : {client, server}) {
        bool failed_before = sock->hung_up || sock->send_failed;
        if (!net_drain(sock, timeout) && !failed_before)
            tunnel_send_failed(conn, sock);
    }
    return static_cast<int>(total);
}
