// Copies that stop being kept while other requests follow them: the rest of
// the body goes to those followers through a window (follow_window.h),
// which holds in memory no more than the filling request's download buffer
// and moves what only the followers behind still need to a spill file
// (spill_file.h), so that nobody is held to the pace of another.
#include <errno.h>
#include <string.h>
#include <time.h>

#include <new>
#include <string>

#include "cache/cache.h"
#include "cache/follow_window.h"
#include "cache/spill_file.h"
#include "core/log.h"
#include "core/mem.h"

namespace {

// What the cursors of a copy say about its followers.
struct Followers {
    // Least of what every registered follower still following took: below
    // it nothing is needed any more (UINT64_MAX without such followers).
    uint64_t release_floor = UINT64_MAX;
    int count = 0;     // registered cursors
    int holding = 0;   // of them, those holding a reference of their own
};

Followers followers_of(const CACHEMAP* object) {
    Followers seen;
    for (const FollowCursor* cursor = object->cursors; cursor != nullptr; cursor = cursor->next) {
        seen.count++;
        if (cursor->holds_reference)
            seen.holding++;
        if (!cursor->let_go && cursor->taken < seen.release_floor)
            seen.release_floor = cursor->taken;
    }
    return seen;
}

// Holders of the copy that follow it without a cursor yet (a request
// between its lookup and its first read, a reload waiting for the origin):
// they may still read it from its first byte. `passing`: references held
// only for the call under way (a withdrawal's own).
bool unregistered_holders(const CACHEMAP* object, const Followers& seen, int passing = 0) {
    int writer = (object->flags & CACHE_WRITING) ? 1 : 0;
    return object->refcount - writer - passing > seen.holding;
}

// Bytes below what every follower took leave the window.
void release_taken(CACHEMAP* object) {
    Followers seen = followers_of(object);
    if (!unregistered_holders(object, seen))
        object->window->let_go_below(seen.release_floor);
}

} // namespace

uint64_t CacheSection::body_stored_unlocked(const CACHEMAP* object) const {
    return object->size > object->start ? object->size - object->start : 0;
}

size_t CacheSection::body_copy_unlocked(const CACHEMAP* object, uint64_t from, char* to,
                                        size_t most) const {
    if (object->window != nullptr)
        return object->window->copy(from, to, most);
    uint64_t stored = body_stored_unlocked(object);
    if (object->addr == nullptr || object->start == 0 || from >= stored)
        return 0;
    size_t count = stored - from < most ? static_cast<size_t>(stored - from) : most;
    memcpy(to, object->addr + object->start + from, count);
    return count;
}

size_t CacheSection::body_take_unlocked(CACHEMAP* object, uint64_t from, char* to, size_t most) {
    FollowWindow* window = object->window;
    if (window == nullptr || from >= window->memory_low() || from < window->low() ||
        window->spill_fd() == -1)
        return body_copy_unlocked(object, from, to, most);
    // In the spill file: read without the lock. The caller follows the
    // copy (a cursor or a reference of its own), so the window and its file
    // stay; the bytes from low on never change while they are held.
    int fd = window->spill_fd();
    uint64_t in_file = window->memory_low() - from;
    size_t count = in_file < most ? static_cast<size_t>(in_file) : most;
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
    return from >= window->low() ? count : 0;
}

bool CacheSection::let_go_unlocked(CACHEMAP* object, const char* why, int passing) {
    if (object->window != nullptr)
        return true;
    if (!(object->flags & CACHE_WRITING) || object->addr == nullptr || object->start == 0)
        return false;
    Followers seen = followers_of(object);
    if (object->refcount - passing < 2 && seen.count == 0)
        return false; // nobody follows it
    uint64_t stored = body_stored_unlocked(object);
    // From where its followers still need the bytes: the first byte for a
    // holder that has not read yet.
    uint64_t from = unregistered_holders(object, seen, passing) ? 0 : seen.release_floor;
    if (from > stored)
        from = stored;
    // The header text, for a follower that asks for it after the mapping
    // is gone.
    if (object->header_text == nullptr) {
        object->header_text = xstrndup(object->addr, object->start);
        if (object->header_text == nullptr)
            return false;
    }
    // What the copy held goes to the window's memory for now (the mapping
    // and its file go at once, and a new copy of the URL may take the
    // file's name); the filler moves what is beyond the window's capacity
    // to its spill file at its next step, without the lock.
    FollowWindow* window = new (std::nothrow) FollowWindow(object->follow_capacity);
    if (window == nullptr || !window->start(from, object->addr + object->start + from, stored - from)) {
        delete window;
        return false;
    }
    object->window = window;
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
    return true;
}

void CacheSection::follower_moved_unlocked(CACHEMAP* object) {
    if (object->window != nullptr)
        release_taken(object);
}

bool CacheSection::window_add_unlocked(CACHEMAP* object, const void* data, size_t length) {
    FollowWindow* window = object->window;
    Followers seen = followers_of(object);
    if (!unregistered_holders(object, seen) && seen.count == 0) {
        // Every follower has gone: nothing is kept for anyone now.
        delete window;
        object->window = nullptr;
        object->flags &= ~CACHE_WRITING;
        return false;
    }
    release_taken(object);
    if (!window->append(static_cast<const char*>(data), length)) {
        putlog(LOG_ERROR, "cache: no memory to hold %zu more bytes of %s for its followers",
               length, object->key);
        object->flags &= ~CACHE_WRITING;
        pthread_cond_broadcast(&object->cond);
        return false;
    }
    object->size += length;
    pthread_cond_broadcast(&object->cond);
    return true;
}

void CacheSection::window_lost_unlocked(CACHEMAP* object, const char* call, int error,
                                        const std::string& directory) {
    FollowWindow* window = object->window;
    bool first = !window->spill_broken();
    window->set_spill_broken();
    uint64_t low = window->spill_lost();
    int let_go = 0;
    for (FollowCursor* cursor = object->cursors; cursor != nullptr; cursor = cursor->next)
        if (!cursor->let_go && cursor->taken < low) {
            cursor->let_go = true;
            let_go++;
        }
    if (first)
        putlog(LOG_ERROR,
               "[system: %s:%d:%s], in %s, cache: no room in %s to hold what the followers of %s "
               "behind the others have not taken: %d of them let go after %llu bytes",
               call, error, strerror(error), "window_settle", directory.c_str(), object->key,
               let_go, static_cast<unsigned long long>(low));
    if (let_go > 0)
        pthread_cond_broadcast(&object->cond);
}

void CacheSection::window_settle(CACHEMAP* object, uint64_t incoming) {
    std::string directory;
    for (;;) {
        FollowWindow* window = object->window;
        if (window == nullptr)
            return;
        release_taken(object);
        uint64_t at = 0;
        size_t length = 0;
        const char* bytes = window->spill_candidate(incoming, &at, &length);
        if (bytes == nullptr)
            return;
        if (window->spill_broken()) {
            // Nowhere to hold it: those still behind it are let go.
            window_lost_unlocked(object, "pwrite", ENOSPC, directory);
            continue;
        }
        // The window and its first piece stay while the lock is released:
        // only this filler takes pieces out of memory, or ends the window.
        int fd = window->spill_fd();
        uint64_t punch_from = 0, punch_to = 0;
        bool punch = window->punch_range(&punch_from, &punch_to);
        unlock();
        int error = 0;
        const char* call = "pwrite";
        if (fd == -1) {
            call = "open";
            directory = spill_directory();
            fd = spill_open(directory, &error);
        }
        if (fd != -1) {
            error = spill_write(fd, bytes, length, at);
            if (punch)
                spill_punch(fd, punch_from, punch_to);
        }
        if (error != 0 && directory.empty())
            directory = spill_directory();
        mutex_lock();
        if (window->spill_fd() == -1 && fd != -1)
            window->set_spill_fd(fd);
        if (error == 0)
            window->spill_written();
        else
            window_lost_unlocked(object, call, error, directory);
    }
}

void CacheSection::follow_join_unlocked(CACHEMAP* object, FollowCursor* cursor) {
    cursor->next = object->cursors;
    object->cursors = cursor;
}

void CacheSection::follow_leave_unlocked(CACHEMAP* object, FollowCursor* cursor) {
    for (FollowCursor** link = &object->cursors; *link != nullptr; link = &(*link)->next)
        if (*link == cursor) {
            *link = cursor->next;
            break;
        }
    cursor->next = nullptr;
    follower_moved_unlocked(object);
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
    mutex_lock();
    follow_leave_unlocked(object, cursor);
    unlock();
}
