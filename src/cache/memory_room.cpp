// The memory cache held to its size at every moment. Every mapped object
// counts what its mapping takes (CACHEMAP::charged) in mem_bytes: a copy
// kept in memory only its whole allocation, which for a copy whose length is
// declared is the whole body from its first byte on; a copy on disk the bytes
// of its file it maps. A copy in memory only grows only into room: room is
// made by dropping the least recently used copies nobody holds (one on disk
// only leaves memory), and where the copies in use take it all, the copy is
// not kept. A copy on disk is mapped whatever memory holds (its pages are
// the system's file cache, not the daemon's own memory), and while memory is
// over its size the copies on disk nobody holds leave it as soon as they are
// let go. Cleaning (cache_clean.cpp) stays what it was: the count of mapped
// objects, temporary objects and the stores.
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

void CacheSection::memory_drop(CACHEMAP* object) {
    if ((object->flags & CACHE_DISK) && !(object->flags & CACHE_INVALID))
        mem_delete(object); // its file keeps it
    else
        invalidate_unlocked(object);
}

bool CacheSection::memory_room(uint64_t more) {
    uint64_t size = *memory_size;
    if (more <= size && mem_bytes <= size - more)
        return true;
    // Dropped only when dropping makes the room: first whether enough
    // could go, oldest first.
    if (more > size)
        return false;
    uint64_t droppable_bytes = 0;
    for (CACHEMAP* object = lru_oldest;
         object != nullptr && mem_bytes - droppable_bytes > size - more; object = object->lru_next)
        if (droppable(object))
            droppable_bytes += object->charged;
    if (mem_bytes - droppable_bytes > size - more)
        return false;
    // Down to the size less its free extra where that much can go, as a
    // cleaning does, so that the next copies find room without dropping
    // one each.
    uint64_t extra = *memory_free_extra;
    uint64_t target = size - more > extra ? size - more - extra : 0;
    CACHEMAP* next;
    for (CACHEMAP* object = lru_oldest; object != nullptr && mem_bytes > target; object = next) {
        next = object->lru_next;
        if (droppable(object))
            memory_drop(object);
    }
    return mem_bytes <= size - more;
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

void CacheSection::memory_full_note() {
    memory_full_missed++;
    memory_full_last = clock(nullptr);
    if (memory_full_said)
        return;
    memory_full_said = true;
    putlog(LOG_WARNING,
           "cache: memory cache full: copies being filled hold %llu of its %llu bytes; answers "
           "are relayed without a copy until room returns",
           static_cast<unsigned long long>(mem_bytes),
           static_cast<unsigned long long>(*memory_size));
}

void CacheSection::memory_room_found() {
    // Within a burst, copies that finish make room for one more now and
    // then while most answers still find none: the room is back once none
    // has been refused for a while.
    if (!memory_full_said || clock(nullptr) - memory_full_last < MEMORY_ROOM_QUIET_SECONDS)
        return;
    putlog(LOG_WARNING,
           "cache: memory cache has room again; %llu answers were relayed without a copy meanwhile",
           static_cast<unsigned long long>(memory_full_missed));
    memory_full_said = false;
    memory_full_missed = 0;
}
