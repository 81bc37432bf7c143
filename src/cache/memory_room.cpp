// The memory cache held to its size at every moment. Every mapped object
// counts what its mapping takes (CACHEMAP::charged) in mem_bytes: a copy
// kept in memory only its whole allocation, which for a copy whose length is
// declared is the whole body from its first byte on; a copy on disk the bytes
// of its file it maps. The memory cache itself is the copies kept in memory
// only (memory_cache_bytes): its size bounds them. Such a copy grows only
// into room: room is made by dropping the least recently used copies in
// memory only that nobody holds, and where the copies in use take it all,
// the copy is not kept. A copy on disk is mapped whatever memory holds (its
// pages are the system's file cache, not the daemon's own memory) and takes
// no room; while all that is mapped is over the size, the copies on disk
// nobody holds leave memory as soon as they are let go. Cleaning
// (cache_clean.cpp) judges the memory cache by the same figures.
//
// Room that returns is said when it returns: where a copy in memory only
// is freed or let go by its last holder, once the room the refused copies
// asked for is there. Within a burst copies finish now and then while most
// answers still find none, so it is said only once no copy was refused for
// MEMORY_ROOM_QUIET_SECONDS; room back before then is said by the journal
// thread when that time comes, which waits for it only then.
#include "cache/cache.h"

#include "core/log.h"

void CacheSection::lru_add(CACHEMAP* object) {
    object->lru_next = nullptr;
    object->lru_prev = lru_newest;
    if (lru_newest != nullptr)
        lru_newest->lru_next = object;
    else
        lru_oldest = object;
    lru_newest = object;
}

void CacheSection::lru_remove(CACHEMAP* object) {
    if (object->lru_prev != nullptr)
        object->lru_prev->lru_next = object->lru_next;
    else if (lru_oldest == object)
        lru_oldest = object->lru_next;
    if (object->lru_next != nullptr)
        object->lru_next->lru_prev = object->lru_prev;
    else if (lru_newest == object)
        lru_newest = object->lru_prev;
    object->lru_prev = object->lru_next = nullptr;
}

void CacheSection::lru_touch(CACHEMAP* object) {
    if (!(object->flags & CACHE_MEM) || object == lru_newest)
        return;
    lru_remove(object);
    lru_add(object);
}

// A copy nobody holds, which may leave memory to make room.
static bool droppable(const CACHEMAP* object) {
    return object->refcount == 0 && !(object->flags & CACHE_WRITING) && !object->freshening;
}

// A copy in memory only nobody holds: its room may be taken.
static bool room_droppable(const CACHEMAP* object) {
    return object->in_memory_cache && droppable(object);
}

void CacheSection::memory_drop(CACHEMAP* object) {
    if ((object->flags & CACHE_DISK) && !(object->flags & CACHE_INVALID))
        mem_delete(object); // its file keeps it
    else
        invalidate_unlocked(object);
}

bool CacheSection::memory_room_there(uint64_t more) const {
    uint64_t size = *memory_size;
    if (more > size)
        return false;
    if (memory_cache_bytes <= size - more)
        return true;
    uint64_t droppable_bytes = 0;
    for (CACHEMAP* object = lru_oldest;
         object != nullptr && memory_cache_bytes - droppable_bytes > size - more;
         object = object->lru_next)
        if (room_droppable(object))
            droppable_bytes += object->charged;
    return memory_cache_bytes - droppable_bytes <= size - more;
}

bool CacheSection::memory_room(uint64_t more) {
    // Dropped only when dropping makes the room: first whether enough
    // could go, oldest first.
    if (!memory_room_there(more))
        return false;
    uint64_t size = *memory_size;
    if (memory_cache_bytes <= size - more)
        return true;
    // Down to the size less its free extra where that much can go, as a
    // cleaning does, so that the next copies find room without dropping
    // one each.
    uint64_t extra = *memory_free_extra;
    uint64_t target = size - more > extra ? size - more - extra : 0;
    making_room = true;
    CACHEMAP* next;
    for (CACHEMAP* object = lru_oldest; object != nullptr && memory_cache_bytes > target;
         object = next) {
        next = object->lru_next;
        if (room_droppable(object))
            memory_drop(object);
    }
    making_room = false;
    return memory_cache_bytes <= size - more;
}

void CacheSection::memory_settle() {
    CACHEMAP* next;
    for (CACHEMAP* object = lru_oldest; object != nullptr && mem_bytes > *memory_size;
         object = next) {
        next = object->lru_next;
        if (droppable(object) && (object->flags & CACHE_DISK))
            memory_drop(object);
    }
}

void CacheSection::memory_full_note(uint64_t need) {
    memory_full_missed++;
    memory_full_last = clock(nullptr);
    // A copy larger than the whole memory cache finds room only in an empty
    // one.
    uint64_t wanted = need < *memory_size ? need : *memory_size;
    if (wanted > memory_full_need)
        memory_full_need = wanted;
    if (memory_full_said)
        return;
    memory_full_said = true;
    putlog(LOG_WARNING,
           "cache: memory cache full: copies being filled hold %llu of its %llu bytes; answers "
           "are relayed without a copy until room returns",
           static_cast<unsigned long long>(memory_cache_bytes),
           static_cast<unsigned long long>(*memory_size));
}

void CacheSection::memory_room_say() {
    putlog(LOG_WARNING,
           "cache: memory cache has room again; %llu answers were relayed without a copy meanwhile",
           static_cast<unsigned long long>(memory_full_missed));
    memory_full_said = false;
    memory_full_missed = 0;
    memory_full_need = 0;
    memory_room_due = 0;
}

void CacheSection::memory_room_found() {
    // Said already where the room was given back, unless that was within
    // the quiet period and no journal thread is there to say it later.
    if (!memory_full_said || clock(nullptr) - memory_full_last < MEMORY_ROOM_QUIET_SECONDS)
        return;
    memory_room_say();
}

void CacheSection::memory_room_given_back() {
    // A memory cache of no size has no room to give back.
    if (!memory_full_said || making_room || memory_full_need == 0 ||
        !memory_room_there(memory_full_need))
        return;
    time_t quiet_end = memory_full_last + MEMORY_ROOM_QUIET_SECONDS;
    if (clock(nullptr) >= quiet_end) {
        memory_room_say();
        return;
    }
    if (memory_room_due == quiet_end)
        return;
    memory_room_due = quiet_end;
    pthread_cond_signal(&journal_cond);
}

time_t CacheSection::memory_room_wait() {
    if (memory_room_due == 0)
        return -1;
    time_t now = clock(nullptr);
    if (now < memory_room_due)
        return memory_room_due - now;
    // Judged again: a copy refused meanwhile moves the moment on, one that
    // took the room back leaves it to the next room given back.
    memory_room_due = 0;
    memory_room_given_back();
    return memory_room_due == 0 ? -1 : memory_room_due - now;
}
