#include "net/copy_served.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

#include <memory>

#include "cache/cache.h"
#include "cache/follower_set.h"
#include "core/log.h"
#include "http/header.h"
#include "net/answer_count.h"
#include "net/connection.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

// Bytes copied out of the copy under its lock, and written, at a time: as
// much as a follower takes at a time. The client's queue holds at most one.
const unsigned COPY_PIECE = 65536;

} // namespace

struct CopyServed {
    CopyServed(Socket* client, int timeout) : progress(client, timeout) {}

    uint64_t sent = 0; // body bytes handed to the client (sent or queued)
    uint64_t read = 0; // body bytes the relay read from the origin
    // Of these, the ones the client takes from the copy: all of them while
    // the copy keeps them; fixed once it stopped (`lost`), after which the
    // relay's pieces go to the client directly.
    uint64_t held = 0;
    bool lost = false;
    // Inside a chunk of the origin's framing: owed its bytes up to
    // chunk_end (once known) and its line end.
    bool in_chunk = false;
    bool chunk_end_known = false;
    uint64_t chunk_end = 0;
    bool chunks = false; // other bytes go in chunks of their own
    PeerProgress progress;
    std::unique_ptr<char[]> piece;
    // Where it stands in the copy, registered with it while it takes bytes
    // from there, so that a copy let go meanwhile holds them for it. It
    // shares its request's reference.
    CACHEMAP* object = nullptr;
    FollowCursor cursor;
    bool following = false;
};

namespace {

Socket* served_client(CONNECTION_T* conn) {
    if (conn->client == nullptr || (conn->flags & CONN_NO_CLIENT))
        return nullptr;
    return conn->client;
}

// It takes nothing more from the copy.
void stop_following(CopyServed* state) {
    if (!state->following)
        return;
    cache_section->follow_end(state->object, &state->cursor);
    state->following = false;
}

const char* client_address(CONNECTION_T* conn) {
    return conn->client_ip != nullptr ? conn->client_ip : "-";
}

const char* request_url(CONNECTION_T* conn) {
    return conn->request != nullptr && conn->request->url != nullptr ? conn->request->url : "-";
}

// The origin's chunk the client was in has all gone to it: its line end.
void close_chunk(CopyServed* state, Socket* client) {
    if (state->in_chunk && state->chunk_end_known && state->sent == state->chunk_end) {
        // Queued: the next write or push sends it with what follows.
        client->Hold("\r\n", 2);
        state->in_chunk = false;
    }
}

// Hands `count` body bytes to the client in its framing; false when its
// socket failed.
bool write_body(CopyServed* state, Socket* client, const char* data, unsigned count) {
    while (count > 0) {
        if (!state->in_chunk) {
            bool written = state->chunks ? net_chunk_write(client, data, static_cast<int>(count))
                                         : client->Write(data, static_cast<int>(count)) != -1;
            if (!written)
                return false;
            state->sent += count;
            return true;
        }
        unsigned part = count;
        if (state->chunk_end_known && state->chunk_end - state->sent < part)
            part = static_cast<unsigned>(state->chunk_end - state->sent);
        if (part > 0 && client->Write(data, static_cast<int>(part)) == -1)
            return false;
        state->sent += part;
        data += part;
        count -= part;
        close_chunk(state, client);
    }
    return true;
}

// Feeds the client until at most `behind` of the bytes it may take from the
// copy are left untaken and, with `empty_queue`, everything queued for it
// has gone, waiting for it while it makes progress.
int serve(CONNECTION_T* conn, CopyServed* state, Socket* client, bool empty_queue,
          uint64_t behind = 0) {
    for (;;) {
        int fed = copy_served_feed(conn);
        if (fed != COPY_SERVED_OK)
            return fed;
        if (state->sent + behind >= state->held && (!empty_queue || client->write_pending == 0))
            return COPY_SERVED_OK;
        // Bytes that wait for the client's acknowledgements are looked at
        // again after a pause (Socket::AwaitsAcknowledgement).
        struct pollfd entry = {client->fd, client->OutputEvents(), 0};
        if (poll(&entry, 1, client->OutputWaitMs(state->progress.wait_ms())) == -1 &&
            errno != EINTR) {
            int error = errno;
            putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, waiting for the client", error,
                   strerror(error), "copy_served");
            return COPY_SERVED_GONE;
        }
        // Whatever the poll said, the next feed finds out: a failed socket
        // fails its write, a full one takes nothing.
    }
}

} // namespace

void copy_served_park(CONNECTION_T* conn, bool in_origin_chunk) {
    Socket* client = served_client(conn);
    if (conn->copy_served != nullptr || client == nullptr || conn->cachemap == nullptr ||
        cache_section == nullptr)
        return;
    int timeout = net_io_timeout(conn);
    CopyServed* state = new CopyServed(client, timeout);
    uint64_t stored = cache_section->get_cachemap_size(conn->cachemap);
    state->sent = state->read = state->held = stored;
    state->in_chunk = in_origin_chunk;
    state->chunks = (conn->flags & CONN_ANSWER_CHUNKED) != 0;
    state->piece.reset(new char[COPY_PIECE]);
    state->object = conn->cachemap;
    state->cursor.taken = stored;
    state->cursor.holds_reference = false;
    // Its relay serves it: the fill never waits for it in the window.
    state->cursor.paces_fill = false;
    cache_section->follow_begin(state->object, &state->cursor);
    state->following = true;
    conn->copy_served = state;
    putlog(LOG_NETWORK,
           "[IP: %s] client slower than the origin of %s, which others follow: served "
           "from the copy after %llu bytes",
           client_address(conn), request_url(conn), static_cast<unsigned long long>(stored));
}

short copy_served_events(CONNECTION_T* conn) {
    CopyServed* state = conn->copy_served;
    Socket* client = served_client(conn);
    if (state == nullptr || client == nullptr)
        return 0;
    return client->write_pending > 0 || state->sent < state->held ? client->OutputEvents() : 0;
}

int copy_served_feed(CONNECTION_T* conn) {
    CopyServed* state = conn->copy_served;
    Socket* client = served_client(conn);
    if (state == nullptr || client == nullptr)
        return COPY_SERVED_OK;
    client->Blocking(false);
    if (client->write_pending > 0 && client->Write(nullptr, -1) == -1)
        return COPY_SERVED_GONE;
    while (client->write_pending == 0 && state->sent < state->held) {
        uint64_t left = state->held - state->sent;
        size_t want = left < COPY_PIECE ? static_cast<size_t>(left) : COPY_PIECE;
        size_t got = cache_section->copy_body(state->object, state->sent, state->piece.get(),
                                              want, &state->cursor);
        if (got == 0) {
            // What it had not taken could not be held for it (a copy let
            // go whose spill file failed): said here, with its true cause.
            // It is let go: its count is final now, what its system
            // acknowledged (net/answer_count.h), as its record says.
            client->hung_up = true;
            int64_t received = answer_count_body(conn);
            putlog(LOG_ERROR,
                   "cache: [IP: %s] answer from a copy of %s cut after %llu bytes: the proxy "
                   "could not hold what it had not taken",
                   client_address(conn), request_url(conn),
                   static_cast<unsigned long long>(
                       received >= 0 ? static_cast<uint64_t>(received) : state->sent));
            errno = COPY_SERVED_NOT_HELD;
            return COPY_SERVED_GONE;
        }
        if (!write_body(state, client, state->piece.get(), static_cast<unsigned>(got)))
            return COPY_SERVED_GONE;
    }
    if (!state->progress.alive()) {
        errno = ETIMEDOUT;
        return COPY_SERVED_STALLED;
    }
    return COPY_SERVED_OK;
}

int copy_served_take(CONNECTION_T* conn, const char* data, unsigned count, int timeout) {
    CopyServed* state = conn->copy_served;
    Socket* client = served_client(conn);
    if (state == nullptr || client == nullptr)
        return COPY_SERVED_OK;
    state->read += count;
    if (!state->lost) {
        uint64_t stored = cache_section->get_cachemap_size(conn->cachemap);
        if (stored >= state->read) {
            // The copy holds what it has not taken yet (a copy let go while
            // followed, in its followers' window and spill file): the relay
            // goes on at the origin's pace, never at this client's.
            state->held = state->read;
            int fed = copy_served_feed(conn);
            // Only a window whose spill file failed holds no more than its
            // memory: then the relay waits for this client once it is that
            // far behind, as the fill waits for the other followers.
            uint64_t most_behind = cache_section->window_lag_limit(conn->cachemap);
            if (fed != COPY_SERVED_OK || most_behind == 0 ||
                state->held - state->sent <= most_behind)
                return fed;
            cache_section->window_fill_waits(conn->cachemap, true);
            int served = serve(conn, state, client, false, most_behind);
            cache_section->window_fill_waits(conn->cachemap, false);
            return served;
        }
        // The copy stopped keeping bytes (it was dropped, or could not grow):
        // the client gets what it holds, then the origin's bytes directly.
        state->lost = true;
        state->held = state->read - count;
        putlog(LOG_NETWORK,
               "[IP: %s] the copy stopped growing after %llu bytes: its client gets the "
               "rest from the origin",
               client_address(conn), static_cast<unsigned long long>(stored));
        if (stored < state->held) {
            // Bytes the client was to take from the copy are gone with it
            // (never so while the copy keeps what it is given).
            errno = EIO;
            return COPY_SERVED_GONE;
        }
        int served = serve(conn, state, client, false);
        if (served != COPY_SERVED_OK)
            return served;
        // Caught up: the rest comes from the relay, nothing from the copy.
        stop_following(state);
    }
    client->Blocking(false);
    if (!write_body(state, client, data, count))
        return COPY_SERVED_GONE;
    // The queue stays bounded as the relay's: beyond a piece, the relay
    // waits for the client.
    if (client->write_pending > COPY_PIECE && !net_drain(client, timeout))
        return errno == ETIMEDOUT ? COPY_SERVED_STALLED : COPY_SERVED_GONE;
    client->Blocking(false);
    return COPY_SERVED_OK;
}

void copy_served_chunk_end(CONNECTION_T* conn) {
    CopyServed* state = conn->copy_served;
    if (state == nullptr || !state->in_chunk || state->chunk_end_known)
        return;
    state->chunk_end_known = true;
    state->chunk_end = state->read;
    Socket* client = served_client(conn);
    if (client != nullptr)
        close_chunk(state, client);
}

bool copy_served_end(CONNECTION_T* conn, bool whole) {
    CopyServed* state = conn->copy_served;
    if (state == nullptr)
        return true;
    Socket* client = served_client(conn);
    if (client == nullptr) {
        copy_served_free(conn);
        return true;
    }
    if (!state->lost && conn->cachemap != nullptr && (conn->flags & CONN_CACHE_STORE)) {
        // The fill ends now, before this client has taken the rest, so
        // that its followers end at the origin's pace; the request keeps a
        // reader's reference for the rest.
        cache_section->hold(conn->cachemap);
        if (whole)
            cache_section->cache_close(conn->cachemap, true);
        else
            cache_section->invalidate(conn->cachemap);
        conn->flags &= ~CONN_CACHE_STORE;
    }
    // A whole chunked body ended every chunk of the origin's; one whose end
    // was not told still closes before the last chunk follows it.
    if (whole && state->in_chunk && !state->chunk_end_known)
        copy_served_chunk_end(conn);
    int served = serve(conn, state, client, true);
    if (served != COPY_SERVED_OK) {
        net_client_failure_log(conn, served == COPY_SERVED_STALLED ? ETIMEDOUT : errno);
        client->hung_up = true;
        conn->client_keepalive = 0;
        conn->flags |= CONN_TRANSFER_FAILED;
    }
    // As a relay leaves its destination.
    client->Blocking(true);
    copy_served_free(conn);
    return served == COPY_SERVED_OK;
}

void copy_served_free(CONNECTION_T* conn) {
    if (conn->copy_served == nullptr)
        return;
    stop_following(conn->copy_served);
    delete conn->copy_served;
    conn->copy_served = nullptr;
}
