// Following a copy being filled, the followers' side (follow_window.h): each
// follower takes the body from the copy's window under the window's lock
// alone, a few pointer moves at a time, and writes it without any lock,
// straight from the window's memory (a piece it shares); from the spill
// file of a copy let go, or from a kept copy itself when it fell further
// behind than the window holds, through a buffer of its own. The section
// mutex stays free for every other request, however many follow the copy.
#include <errno.h>
#include <string.h>

#include <memory>
#include <string>

#include "cache/body_write.h"
#include "cache/cache.h"
#include "cache/follow_window.h"
#include "cache/follower_set.h"
#include "cache/spill_file.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc_time.h"
#include "net/socket.h"

namespace {

// A follower takes at most this much at a time: as much as a piece.
const size_t TAKE_MOST = 65536;

// What a follower's step found.
enum class Took {
    BYTES,         // data, length: the next bytes
    ENDED_WHOLE,   // the body ended, every byte of it taken
    ENDED_SHORT,   // the writer failed, every byte it added taken
    ORIGIN_SILENT, // the writer added nothing for the time-out
    NOT_HELD,      // what it had not taken could not be held for it
};

// Waits for bytes beyond what the follower took (the window's lock held,
// released while waiting): true when there are some; otherwise *ended says
// how the wait ended. A follower (in_turn) waits in its turn, and one woken
// by its turn passes it on once it leaves with bytes or an ending, never
// while it only waits again: the next in line has bytes whenever it had.
bool bytes_there(FollowWindow* window, FollowCursor* cursor, int stall_seconds, Took* ended,
                 bool in_turn = true) {
    struct timespec deadline = monotonic_deadline_ms(int64_t(stall_seconds) * 1000);
    bool turn_held = false;
    for (;;) {
        bool there = false;
        if (cursor->let_go) {
            *ended = Took::NOT_HELD;
        } else if (cursor->taken < window->high()) {
            there = true;
        } else if (window->fill_ended()) {
            *ended = window->fill_whole() ? Took::ENDED_WHOLE : Took::ENDED_SHORT;
        } else {
            bool woken = false;
            int waited = in_turn ? window->wait_in_turn(&deadline, &woken)
                                 : window->wait_for_bytes(&deadline);
            turn_held = turn_held || woken;
            if (waited != ETIMEDOUT)
                continue;
            if (cursor->let_go || cursor->taken < window->high() || window->fill_ended())
                continue;
            // A writer waiting for its followers (or its own client) is not
            // silent for want of its origin: waited for again. Nor is one
            // that stopped waiting less than the time-out ago: the origin's
            // silence counts from the end of that wait, or from its last
            // bytes, whichever came later.
            if (window->fill_waiting()) {
                deadline = monotonic_deadline_ms(int64_t(stall_seconds) * 1000);
                continue;
            }
            int64_t silent_for = monotonic_milliseconds() - window->fill_heard_ms();
            if (silent_for < int64_t(stall_seconds) * 1000) {
                deadline = monotonic_deadline_ms(int64_t(stall_seconds) * 1000 - silent_for);
                continue;
            }
            *ended = Took::ORIGIN_SILENT;
        }
        if (turn_held)
            window->pass_turn();
        return there;
    }
}

// The follower ends (whatever the cause, decided under the same lock): no
// fill waits for it, nor counts it among those it lets go, from now on.
void step_out(FollowWindow* window, FollowCursor* cursor) {
    window->followers().stop(cursor);
    if (window->fill_waiting())
        window->room_came();
}

// Bytes from `from` on that the window of a copy let go keeps in its spill
// file, at most `most`, read into `to` without the window's lock (held on
// entry and on return): the follower's cursor keeps the window and its
// file, and the bytes from low on never change while they are held. 0 when
// the read failed (logged, naming `caller`) or the follower was let go
// meanwhile.
size_t spilled_read(const char* key, FollowWindow* window, const FollowCursor* cursor,
                    uint64_t from, char* to, size_t most, const char* caller) {
    uint64_t in_file = window->memory_low() - from;
    size_t count = in_file < most ? static_cast<size_t>(in_file) : most;
    int fd = window->spill_fd();
    window->unlock();
    long got = spill_read(fd, to, count, from);
    int error = errno;
    window->lock();
    if (got < 0) {
        putlog(LOG_ERROR,
               "[system: pread:%d:%s], in %s, cache: cannot read back the bytes of %s held for "
               "its followers",
               error, strerror(error), caller, key);
        return 0;
    }
    if (cursor->let_go || from < window->low())
        return 0;
    return count;
}

// The follower took up to `end` (the window's lock held). The fill waiting
// for room waits for the slowest: when it moves on, the fill may go on.
void step_taken(FollowWindow* window, FollowCursor* cursor, uint64_t end) {
    if (window->followers().moved(cursor, end) && window->fill_waiting())
        window->room_came();
}

// Why a follower's client was given up for taking nothing: for as long as
// its last wait found it had taken nothing (its Socket keeps that wait's
// look, net/peer_progress.h), which is the time it was given - the I/O
// time-out, or the longer allowance of a closed window - not the time-out
// alone.
std::string took_nothing(const Socket* socket, int timeout) {
    int64_t seconds = timeout;
    if (socket != nullptr && socket->peer_progress_ms > 0 &&
        socket->peer_looked_ms > socket->peer_progress_ms)
        seconds = (socket->peer_looked_ms - socket->peer_progress_ms) / 1000;
    return "took nothing for " + std::to_string(seconds) + " seconds";
}

const char* NOT_HELD_CAUSE = "the proxy could not hold what it had not taken";
const char* ORIGIN_FAILED_CAUSE = "its origin failed";

} // namespace

struct CacheSection::FollowTake {
    Took kind = Took::NOT_HELD;
    const char* data = nullptr;
    size_t length = 0;
    // Keeps the piece `data` points into while it is written.
    std::shared_ptr<char[]> hold;
};

size_t CacheSection::kept_copy_read(CACHEMAP* object, uint64_t from, char* to, size_t most,
                                   bool* let_go) {
    mutex_lock();
    *let_go = object->window != nullptr;
    size_t count = *let_go ? 0 : body_copy_unlocked(object, from, to, most);
    unlock();
    return count;
}

CacheSection::FollowTake CacheSection::follow_take(CACHEMAP* object, FollowWindow* window,
                                                   FollowCursor* cursor, size_t most,
                                                   int stall_seconds,
                                                   std::unique_ptr<char[]>* file_buffer) {
    for (;;) {
        FollowTake take;
        if (!bytes_there(window, cursor, stall_seconds, &take.kind))
            return take;
        uint64_t from = cursor->taken;
        size_t count = 0;
        bool again = false;
        if (from >= window->memory_low()) {
            count = window->share(from, most, &take.hold, &take.data);
        } else {
            if (!*file_buffer)
                file_buffer->reset(new char[TAKE_MOST]);
            if (most > TAKE_MOST)
                most = TAKE_MOST;
            take.data = file_buffer->get();
            if (window->kept()) {
                // Further behind than the window holds: from the copy itself.
                count = most;
                if (window->memory_low() - from < count)
                    count = static_cast<size_t>(window->memory_low() - from);
                window->unlock();
                bool let_go = false;
                count = kept_copy_read(object, from, file_buffer->get(), count, &let_go);
                window->lock();
                again = let_go; // its window holds them now
            } else if (from >= window->low() && window->spill_fd() != -1) {
                count = spilled_read(object->key, window, cursor, from, file_buffer->get(), most,
                                     "follow_take");
            }
        }
        if (again)
            continue;
        if (count == 0) {
            take.kind = Took::NOT_HELD;
            return take;
        }
        step_taken(window, cursor, from + count);
        take.kind = Took::BYTES;
        take.length = count;
        return take;
    }
}

uint64_t CacheSection::follow_send(CACHEMAP* object, FollowCursor* cursor, Socket* socket,
                                   int timeout, bool chunks, std::string* cut) {
    // The cursor's registration keeps its window.
    FollowWindow* window = cursor->window;
    std::unique_ptr<char[]> file_buffer;
    uint64_t sent = 0;
    window->lock();
    for (;;) {
        FollowTake take = follow_take(object, window, cursor, TAKE_MOST, timeout, &file_buffer);
        if (take.kind == Took::ENDED_WHOLE)
            break;
        if (take.kind != Took::BYTES) {
            *cut = take.kind == Took::NOT_HELD ? NOT_HELD_CAUSE : ORIGIN_FAILED_CAUSE;
            break;
        }
        window->unlock();
        uint64_t written = socket == nullptr
                               ? take.length
                               : write_body(socket, take.data, take.length, timeout, chunks);
        int write_error = errno;
        take.hold.reset();
        window->lock();
        sent += written;
        if (written < take.length) {
            // Let go meanwhile: its answer was cut from then on, whatever
            // its client did after.
            if (cursor->let_go)
                *cut = NOT_HELD_CAUSE;
            else if (write_error == ETIMEDOUT)
                *cut = took_nothing(socket, timeout);
            else
                *cut = "its client went away";
            break;
        }
    }
    step_out(window, cursor);
    window->unlock();
    return sent;
}

bool CacheSection::follow_read(CACHEMAP* object, FollowCursor* cursor, Filebuf* buffer,
                               int stall_seconds) {
    FollowWindow* window = cursor->window;
    std::unique_ptr<char[]> file_buffer;
    bool whole = false;
    window->lock();
    for (;;) {
        FollowTake take =
            follow_take(object, window, cursor, TAKE_MOST, stall_seconds, &file_buffer);
        if (take.kind != Took::BYTES) {
            whole = take.kind == Took::ENDED_WHOLE;
            break;
        }
        if (cursor->taken > FILEBUF_MAX_SIZE)
            break; // more than a buffer holds
        window->unlock();
        buffer->Add(take.data, static_cast<unsigned>(take.length));
        take.hold.reset();
        window->lock();
    }
    step_out(window, cursor);
    window->unlock();
    return whole;
}

size_t CacheSection::follow_copy(CACHEMAP* object, FollowCursor* cursor, uint64_t from, char* to,
                                 size_t most) {
    FollowWindow* window = cursor->window;
    window->lock();
    size_t count = 0;
    if (!cursor->let_go && from < window->high()) {
        if (from >= window->memory_low()) {
            count = window->copy(from, to, most);
        } else if (window->kept()) {
            window->unlock();
            bool let_go = false;
            count = kept_copy_read(object, from, to, most, &let_go);
            window->lock();
            if (let_go)
                count = window->copy(from, to, most);
        } else if (from >= window->low() && window->spill_fd() != -1) {
            count = spilled_read(object->key, window, cursor, from, to, most, "follow_copy");
        }
    }
    if (count > 0)
        step_taken(window, cursor, from + count);
    window->unlock();
    return count;
}

void CacheSection::window_wait(FollowWindow* window, uint64_t most, int stall_seconds) {
    if (most == 0)
        return;
    // Not registered: a cursor only to say where the bytes are awaited.
    FollowCursor awaiting;
    awaiting.taken = most - 1;
    Took ended;
    window->lock();
    bytes_there(window, &awaiting, stall_seconds, &ended, false);
    window->unlock();
}
