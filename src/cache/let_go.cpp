// The followers' window of a copy being filled (follow_window.h), the
// writer's side: the window made by the first follower and fed by the
// writer beside the copy; and copies that stop being kept while followed,
// whose rest goes to those followers through the window alone, which holds
// in memory no more than the filling request's download buffer and moves
// what only the followers behind still need to a spill file
// (spill_file.h), so that nobody is held to the pace of another. The
// followers' side is follow.cpp.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/follow_window.h"
#include "cache/follower_set.h"
#include "cache/spill_file.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc_time.h"
#include "net/peer_progress.h"

namespace {

// Holders of the copy that follow it without a cursor yet (a request
// between its lookup and its first read, a reload waiting for the origin):
// they may still read it from its first byte. `passing`: references held
// only for the call under way (a withdrawal's own).
// The mutex held; `window_locked`: the caller holds the window's lock too.
bool unregistered_holders(const CACHEMAP* object, int passing = 0, bool window_locked = false) {
    int writer = (object->flags & CACHE_WRITING) ? 1 : 0;
    int holding = 0;
    if (FollowWindow* window = object->follow) {
        if (!window_locked)
            window->lock();
        holding = window->followers().holding();
        if (!window_locked)
            window->unlock();
    }
    return object->refcount - writer - passing > holding;
}

// The mutex held, not the window's lock. Joining takes both locks, but a
// follower leaves under the window's alone: its count is read under that.
int follower_count(const CACHEMAP* object) {
    FollowWindow* window = object->follow;
    if (window == nullptr)
        return 0;
    window->lock();
    int count = static_cast<int>(window->followers().count());
    window->unlock();
    return count;
}

// What memory may hold beyond the slowest follower that paces the fill once
// the spill file failed: the window's capacity, at least a piece, and the
// piece being filled.
uint64_t room_limit(const FollowWindow* window) {
    uint64_t capacity = window->capacity() > FollowWindow::PIECE ? window->capacity()
                                                                 : FollowWindow::PIECE;
    return capacity + FollowWindow::PIECE;
}

// What the filler of a window has to say once it has released its locks:
// nothing is logged while followers wait for the window's lock.
struct FillerNotes {
    std::vector<std::string> lines;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void say() const {
        for (const std::string& line : lines)
            putlog(LOG_ERROR, "%s", line.c_str());
    }
};

void FillerNotes::add(const char* format, ...) {
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    lines.emplace_back(text);
}

// The filler's work on its window, done with the window's lock (which it
// releases for the disk and for its waits) and without the section mutex.
class WindowFiller {
public:
    // `holders_now` tells, called without any lock, whether holders that
    // have not read yet are still there (`pinned`: there were).
    WindowFiller(FollowWindow* window, const char* key, bool pinned, int timeout,
                 std::function<bool()> holders_now)
        : window_(window), followers_(&window->followers()), key_(key), pinned_(pinned),
          timeout_(timeout > 0 ? timeout : 60), holders_now_(std::move(holders_now)) {}

    // Makes room for `incoming` more bytes: what memory would hold beyond
    // the capacity goes to the spill file; once the file failed, the
    // filler waits for the followers that pace it instead (only for
    // incoming bytes: 0 never waits).
    void settle(uint64_t incoming);
    const FillerNotes& notes() const { return notes_; }

private:
    bool pins_hold() const { return pinned_ && !window_->pins_ignored(); }
    // Memory may take more: the slowest follower that paces the fill (or a
    // holder that has not read yet) is within room_limit of its end.
    bool room_in_memory() const;
    void spill_oldest(const char* bytes, uint64_t at, size_t length);
    void wait_for_room();

    FollowWindow* window_;
    FollowerSet* followers_;
    const char* key_;
    bool pinned_;
    int timeout_;
    std::function<bool()> holders_now_;
    int64_t wait_began_ = 0;
    std::string directory_;
    FillerNotes notes_;
};

bool WindowFiller::room_in_memory() const {
    uint64_t floor = pins_hold() ? window_->low() : followers_->pace_floor();
    return floor == UINT64_MAX || window_->high() <= floor + room_limit(window_);
}

void WindowFiller::settle(uint64_t incoming) {
    for (;;) {
        if (!pins_hold())
            window_->let_go_below(followers_->release_floor());
        if (!window_->spill_broken()) {
            uint64_t at = 0;
            size_t length = 0;
            const char* bytes = window_->spill_candidate(incoming, &at, &length);
            if (bytes == nullptr)
                return;
            spill_oldest(bytes, at, length);
            continue;
        }
        if (incoming == 0 || room_in_memory())
            return;
        wait_for_room();
    }
}

void WindowFiller::spill_oldest(const char* bytes, uint64_t at, size_t length) {
    // The window and its first piece stay while the lock is released: only
    // this filler takes pieces out of memory, or ends the window.
    int fd = window_->spill_fd();
    uint64_t punch_from = 0, punch_to = 0;
    bool punch = window_->punch_range(&punch_from, &punch_to);
    window_->unlock();
    int error = 0;
    const char* call = "pwrite";
    if (fd == -1) {
        call = "open";
        directory_ = spill_directory();
        fd = spill_open(directory_, &error);
    }
    if (fd != -1) {
        error = spill_write(fd, bytes, length, at);
        if (punch)
            spill_punch(fd, punch_from, punch_to);
    }
    if (error != 0 && directory_.empty())
        directory_ = spill_directory();
    window_->lock();
    if (window_->spill_fd() == -1 && fd != -1)
        window_->set_spill_fd(fd);
    if (error == 0) {
        window_->spill_written();
        return;
    }
    // Nothing is lost: the piece stays in memory, the file's bytes stay
    // readable, and the fill goes at the pace of its followers from now on.
    window_->spill_failed();
    notes_.add("[system: %s:%d:%s], in %s, cache: no room in %s to hold what the followers of %s "
               "behind the others have not taken: the fill waits for them from now on",
               call, error, strerror(error), "window_settle", directory_.c_str(), key_);
}

void WindowFiller::wait_for_room() {
    if (pins_hold()) {
        // A holder that has not read yet may have begun to read meanwhile
        // (it reads from its cursor then) or gone.
        window_->unlock();
        pinned_ = holders_now_();
        window_->lock();
        if (room_in_memory())
            return;
    }
    int64_t now = monotonic_milliseconds();
    if (wait_began_ == 0)
        wait_began_ = now;
    // A follower that holds the fill is waited for as long as its client
    // is: it is writing to it (it takes its next bytes as soon as its
    // client has made room for them), and its own wait lets it go once
    // its client took nothing for its allowance (net/peer_progress.h: the
    // longer allowance of a closed window included), after which it no
    // longer holds anything. A judgement of its own here, by when the
    // follower last took bytes from the window, would cut a client that
    // reads, whose system frees room only in large steps, for the proxy's
    // own want of room. Holders that never read have no client's wait to
    // end them: they are waited for as long as the time-out.
    int64_t wake = now + PEER_LOOK_MS;
    if (pins_hold()) {
        int64_t pins_due = wait_began_ + int64_t(timeout_) * 1000;
        if (pins_due <= now) {
            window_->ignore_pins();
            return;
        }
        if (pins_due < wake)
            wake = pins_due;
    }
    // A follower that moves on or leaves wakes the filler; the look at
    // the holders that have not read is due meanwhile.
    struct timespec deadline = monotonic_deadline_ms(wake - now);
    window_->set_fill_waiting(true);
    window_->wait_for_room(&deadline);
    window_->set_fill_waiting(false);
}

} // namespace

uint64_t CacheSection::body_stored_unlocked(const CACHEMAP* object) const {
    return object->size > object->start ? object->size - object->start : 0;
}

size_t CacheSection::body_copy_unlocked(const CACHEMAP* object, uint64_t from, char* to,
                                        size_t most) const {
    uint64_t stored = body_stored_unlocked(object);
    if (object->window != nullptr || object->addr == nullptr || object->start == 0 ||
        from >= stored)
        return 0;
    size_t count = stored - from < most ? static_cast<size_t>(stored - from) : most;
    memcpy(to, object->addr + object->start + from, count);
    return count;
}

size_t CacheSection::body_take_unlocked(CACHEMAP* object, uint64_t from, char* to, size_t most) {
    FollowWindow* window = object->window;
    if (window == nullptr)
        return body_copy_unlocked(object, from, to, most);
    window->lock();
    size_t count = window->copy(from, to, most);
    int fd = window->spill_fd();
    bool in_file = count == 0 && from >= window->low() && from < window->memory_low() && fd != -1;
    uint64_t in_memory_from = window->memory_low();
    window->unlock();
    if (!in_file)
        return count;
    // In the spill file: read without the locks. The caller holds a
    // reference of its own (a holder that has not read yet keeps everything
    // from the window's start), so the window and its file stay; the bytes
    // from low on never change while they are held.
    uint64_t file_part = in_memory_from - from;
    count = file_part < most ? static_cast<size_t>(file_part) : most;
    unlock();
    long got = spill_read(fd, to, count, from);
    int error = errno;
    mutex_lock();
    if (got < 0) {
        putlog(LOG_ERROR,
               "[system: pread:%d:%s], in %s, cache: cannot read back the bytes of %s held for "
               "its followers",
               error, strerror(error), "body_take", object->key);
        return 0;
    }
    // Let go meanwhile (nobody needs them any more): they may be gone.
    window->lock();
    bool held = from >= window->low();
    window->unlock();
    return held ? count : 0;
}

bool CacheSection::let_go_unlocked(CACHEMAP* object, const char* why, int passing) {
    if (object->window != nullptr)
        return true;
    if (!(object->flags & CACHE_WRITING) || object->addr == nullptr || object->start == 0)
        return false;
    if (object->refcount - passing < 2 && follower_count(object) == 0)
        return false; // nobody follows it
    // The header text, for a follower that asks for it after the mapping
    // is gone.
    if (object->header_text == nullptr) {
        object->header_text = xstrndup(object->addr, object->start);
        if (object->header_text == nullptr)
            return false;
    }
    // Followed only by holders that have not read yet: a window of their
    // own.
    FollowWindow* window = object->follow;
    bool made = window == nullptr;
    if (made) {
        window = new (std::nothrow) FollowWindow(object->follow_capacity, 0, true);
        if (window == nullptr)
            return false;
    }
    uint64_t stored = body_stored_unlocked(object);
    // What the copy held goes to the window's memory for now, from where
    // its followers still need it (the first byte for a holder that has not
    // read yet): the mapping and its file go at once, and a new copy of the
    // URL may take the file's name. The filler moves what is beyond the
    // window's capacity to its spill file at its next step, without the
    // lock.
    window->lock();
    uint64_t from =
        unregistered_holders(object, passing, true) ? 0 : window->followers().release_floor();
    bool held = window->let_go(from, object->addr + object->start, stored);
    window->unlock();
    if (!held) {
        if (made)
            delete window;
        return false;
    }
    // (Followers already registered know their window: the pointer they
    // were given stays.)
    if (made)
        object->follow = window;
    // Followers read the pointer without the mutex: published once whole.
    __atomic_store_n(&object->window, window, __ATOMIC_RELEASE);
    putlog(LOG_CACHE,
           "%s is no longer kept (%s) after %llu bytes; the requests following it get the rest",
           object->key, why, static_cast<unsigned long long>(stored));
    // No later lookup finds it, and a new copy of its URL may be made.
    if (!(object->flags & CACHE_INVALID)) {
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    if (!object->detached) {
        table_remove(object);
        object->detached = true;
    }
    if (object->flags & CACHE_MEM)
        mapping_free(object);
    if (object->flags & CACHE_DISK)
        disk_delete(object);
    // The bytes the copy held beyond the window's are in it now.
    window->bytes_came();
    pthread_cond_broadcast(&object->cond);
    return true;
}

bool CacheSection::window_add_unlocked(CACHEMAP* object, const void* data, size_t length) {
    FollowWindow* window = object->window;
    window->lock();
    bool appended = window->append(static_cast<const char*>(data), length);
    window->unlock();
    if (!appended) {
        putlog(LOG_ERROR, "cache: no memory to hold %zu more bytes of %s for its followers",
               length, object->key);
        object->flags &= ~CACHE_WRITING;
        window_ended_unlocked(object);
        return false;
    }
    object->size += length;
    window->bytes_came();
    return true;
}

int CacheSection::window_fill(CACHEMAP* object, const void* data, size_t length) {
    if (!(object->flags & CACHE_WRITING))
        return -1;
    FollowWindow* window = object->window;
    bool pinned = unregistered_holders(object);
    if (!pinned && follower_count(object) == 0) {
        // Every follower has gone: nothing is kept for anyone now.
        __atomic_store_n(&object->window, static_cast<FollowWindow*>(nullptr), __ATOMIC_RELEASE);
        object->follow = nullptr;
        delete window;
        object->flags &= ~CACHE_WRITING;
        return -1;
    }
    // The window's work is its own: the section mutex is free meanwhile.
    // Only this writer ends the window, and its reference keeps the copy.
    unlock();
    WindowFiller filler(window, object->key, pinned, object->follow_timeout,
                        [this, object] { return holders_unread(object); });
    window->lock();
    filler.settle(length);
    bool appended = window->append(static_cast<const char*>(data), length);
    window->unlock();
    if (appended) {
        window->bytes_came();
        window->lock();
        filler.settle(0);
        window->unlock();
    }
    filler.notes().say();
    mutex_lock();
    if (!appended) {
        putlog(LOG_ERROR, "cache: no memory to hold %zu more bytes of %s for its followers",
               length, object->key);
        object->flags &= ~CACHE_WRITING;
        window_ended_unlocked(object);
        return -1;
    }
    object->size += length;
    return 0;
}

void CacheSection::window_settle(CACHEMAP* object, uint64_t incoming) {
    FollowWindow* window = object->window;
    if (window == nullptr)
        return;
    WindowFiller filler(window, object->key, unregistered_holders(object), object->follow_timeout,
                        [this, object] { return holders_unread(object); });
    unlock();
    window->lock();
    filler.settle(incoming);
    window->unlock();
    filler.notes().say();
    mutex_lock();
}

bool CacheSection::holders_unread(CACHEMAP* object) {
    mutex_lock();
    bool unread = unregistered_holders(object);
    unlock();
    return unread;
}

void CacheSection::follow_fill(CACHEMAP* object, uint64_t offset, const void* data,
                               size_t length) {
    FollowWindow* follow = object->follow;
    if (follow == nullptr || object->window != nullptr)
        return;
    if (follower_count(object) == 0) {
        // Nobody follows it any more: a later follower makes another.
        object->follow = nullptr;
        delete follow;
        return;
    }
    // Only this writer ends the window of a kept copy while it writes, and
    // a let-go meanwhile keeps the window: the section mutex is free for
    // the followers that take from the copy itself.
    unlock();
    follow->lock();
    if (!follow->append_at(offset, static_cast<const char*>(data), length))
        follow->skip_to(offset + length); // they take these from the copy
    // It holds what they have not all taken, within its capacity: one
    // follower that keeps up costs a piece, not a download buffer.
    follow->let_go_below(follow->followers().release_floor());
    follow->trim_kept();
    follow->unlock();
    follow->bytes_came();
    mutex_lock();
}

void CacheSection::window_ended_unlocked(CACHEMAP* object) {
    FollowWindow* window = object->follow;
    if (window == nullptr)
        return;
    bool whole = !(object->flags & CACHE_WRITING) && body_whole_unlocked(object);
    window->lock();
    window->end_fill(whole);
    window->bytes_came_locked();
    window->unlock();
}

void CacheSection::follow_join_unlocked(CACHEMAP* object, FollowCursor* cursor) {
    FollowWindow* window = object->follow;
    if (window == nullptr) {
        // Followers come together (a popular download): the window starts
        // with as much of what the copy holds as it may, so that they take
        // it from there rather than each from the copy under the mutex.
        uint64_t stored = body_stored_unlocked(object);
        uint64_t from = stored > object->follow_capacity ? stored - object->follow_capacity : 0;
        window = new FollowWindow(object->follow_capacity, from, true);
        if (object->addr != nullptr && object->start != 0 &&
            !window->append(object->addr + object->start + from, stored - from))
            window->skip_to(stored);
        object->follow = window;
    }
    cursor->window = window;
    window->lock();
    window->followers().join(cursor);
    window->unlock();
}

void CacheSection::follow_leave(CACHEMAP* object, FollowCursor* cursor) {
    FollowWindow* window = cursor->window;
    if (window == nullptr)
        return;
    window->lock();
    window->followers().leave(cursor);
    // One the fill waited for may have gone.
    if (window->fill_waiting())
        window->room_came();
    bool last = window->followers().count() == 0 && window->kept();
    window->unlock();
    if (!last)
        return;
    // The window of a kept copy goes with its last follower once the
    // writing is over (while it goes on, its writer lets it go). Looked at
    // again under the mutex: another may have joined, or the writer ended
    // the window, meanwhile.
    mutex_lock();
    if (object->follow == window && !(object->flags & CACHE_WRITING)) {
        window->lock();
        bool still_last = window->followers().count() == 0 && window->kept();
        window->unlock();
        if (still_last) {
            object->follow = nullptr;
            delete window;
        }
    }
    unlock();
}

uint64_t CacheSection::window_lag_limit(CACHEMAP* object) {
    FollowWindow* window =
        object != nullptr ? __atomic_load_n(&object->window, __ATOMIC_ACQUIRE) : nullptr;
    if (window == nullptr)
        return 0;
    window->lock();
    uint64_t limit = window->spill_broken() ? room_limit(window) : 0;
    window->unlock();
    return limit;
}

void CacheSection::window_fill_waits(CACHEMAP* object, bool waiting) {
    FollowWindow* window =
        object != nullptr ? __atomic_load_n(&object->window, __ATOMIC_ACQUIRE) : nullptr;
    if (window == nullptr)
        return;
    window->lock();
    window->set_fill_waiting(waiting);
    window->unlock();
}

void CacheSection::follow_begin(CACHEMAP* object, FollowCursor* cursor) {
    if (object == nullptr || cursor == nullptr)
        return;
    mutex_lock();
    follow_join_unlocked(object, cursor);
    unlock();
}

void CacheSection::follow_end(CACHEMAP* object, FollowCursor* cursor) {
    if (object == nullptr || cursor == nullptr)
        return;
    follow_leave(object, cursor);
}
