// Copies that stop being kept while other requests follow them: the rest of
// the body goes to those followers through a window (follow_window.h),
// which holds no more than they still need, and the writer is held to the
// pace of the slowest of them.
#include <errno.h>
#include <string.h>
#include <time.h>

#include <new>

#include "cache/cache.h"
#include "cache/follow_window.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc_time.h"

namespace {

// What the cursors of a copy say about its followers.
struct Followers {
    // Least of what every registered follower took: below it nothing is
    // needed any more (UINT64_MAX without followers).
    uint64_t release_floor = UINT64_MAX;
    // Least of what the followers that pace the fill took (UINT64_MAX
    // without such followers).
    uint64_t pace_floor = UINT64_MAX;
    int count = 0;     // registered cursors
    int holding = 0;   // of them, those holding a reference of their own
};

Followers followers_of(const CACHEMAP* object) {
    Followers seen;
    for (const FollowCursor* cursor = object->cursors; cursor != nullptr; cursor = cursor->next) {
        seen.count++;
        if (cursor->holds_reference)
            seen.holding++;
        if (cursor->let_go)
            continue;
        if (cursor->taken < seen.release_floor)
            seen.release_floor = cursor->taken;
        if (cursor->paces_fill && cursor->taken < seen.pace_floor)
            seen.pace_floor = cursor->taken;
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
    FollowWindow* window = object->window;
    if (window == nullptr)
        return;
    Followers seen = followers_of(object);
    if (!unregistered_holders(object, seen))
        window->let_go_below(seen.release_floor);
    if (window->fill_waiting)
        pthread_cond_broadcast(&object->cond);
}

bool CacheSection::window_add_unlocked(CACHEMAP* object, const void* data, size_t length) {
    FollowWindow* window = object->window;
    int timeout_ms = (object->follow_timeout > 0 ? object->follow_timeout : 60) * 1000;
    int64_t since = monotonic_milliseconds();
    uint64_t pace_seen = 0;
    bool pins_ignored = false;
    for (;;) {
        Followers seen = followers_of(object);
        bool pinned = !pins_ignored && unregistered_holders(object, seen);
        if (!pinned && seen.count == 0) {
            // Every follower has gone: nothing is kept for anyone now.
            delete window;
            object->window = nullptr;
            object->flags &= ~CACHE_WRITING;
            return false;
        }
        if (!pinned)
            window->let_go_below(seen.release_floor);
        uint64_t pace = pinned ? window->low() : seen.pace_floor;
        if (pace == UINT64_MAX || window->high() - pace < window->capacity())
            break;
        int64_t now = monotonic_milliseconds();
        if (pace > pace_seen) {
            pace_seen = pace;
            since = now;
        }
        if (now - since >= timeout_ms) {
            // The slowest took nothing for the time-out: it is let go, and
            // the others are no longer held to its pace.
            if (pinned) {
                pins_ignored = true;
            } else {
                for (FollowCursor* cursor = object->cursors; cursor != nullptr;
                     cursor = cursor->next)
                    if (cursor->paces_fill && !cursor->let_go && cursor->taken == pace)
                        cursor->let_go = true;
            }
            since = now;
            continue;
        }
        int64_t wait = timeout_ms - (now - since);
        struct timespec deadline = monotonic_deadline_ms(wait < 1000 ? wait : 1000);
        window->fill_waiting = true;
        cond_timedwait(&object->cond, &deadline);
        window->fill_waiting = false;
        if (object->window != window || !(object->flags & CACHE_WRITING))
            return false;
    }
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

uint64_t CacheSection::let_go_window(CACHEMAP* object) {
    if (object == nullptr)
        return 0;
    mutex_lock();
    uint64_t capacity = object->window != nullptr ? object->window->capacity() : 0;
    unlock();
    return capacity;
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
