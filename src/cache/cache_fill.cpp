// Filling and following objects: the writer appends to an object's mapping
// and finishes it; readers stream it to a socket as the bytes arrive, or
// wait for the whole body.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "cache/cache.h"
#include "cache/body_write.h"
#include "cache/follow_window.h"
#include "cache/follower_set.h"
#include "cache/hstream.h"
#include "cache/store.h"
#include "core/compat.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc_time.h"
#include "http/header.h"
#include "http/header_io.h"
#include "iface/performance.h"
#include "iface/templates.h"
#include "net/answer_count.h"
#include "net/connection.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

// A finished body up to this size goes out in the same write as the header.
const uint64_t COALESCE_LIMIT = 65536;
// The error resize gives when the memory cache has no room for a copy kept
// in memory only (never an errno value).
const int CACHE_NO_ROOM = -1;

// What a client that cannot take the body costs: its connection, never the
// object, which other requests may still use.
void client_failed(CONNECTION_T* connection, int side) {
    if (side == SIDE_SERVER)
        connection->server_keepalive = 0;
    else
        connection->client_keepalive = 0;
}

// A body that did not go out whole (the copy ended short, or its reader
// could not take it): the request's transfer failed, so its answer ends
// visibly cut (http/answer_body.h).
void body_cut(CONNECTION_T* connection, int side) {
    client_failed(connection, side);
    connection->flags |= CONN_TRANSFER_FAILED;
}

// The reader did not take what was written to it (errno: ETIMEDOUT when it
// took nothing for the time-out): said as the relays say it, then as
// body_cut.
void body_not_taken(CONNECTION_T* connection, int side) {
    net_send_failure_log(connection, side, errno);
    body_cut(connection, side);
}

} // namespace

// Did the object end with its whole body, once its writing is over? A
// finished object carries its exact length (its writer's completing close
// sets it, also for one withdrawn while it was filled); one whose writer
// failed is invalid and short of what it announced.
bool CacheSection::body_whole_unlocked(const CACHEMAP* object) const {
    if (!(object->flags & CACHE_INVALID))
        return true;
    const HEADER* header = object->header;
    return header != nullptr && (header->flags & HEADER_HAS_LENGTH) &&
           object->size >= object->start && object->size - object->start == header->content_length;
}

// ---- Writing -------------------------------------------------------------------------

void CacheSection::memory_line() {
    putlog(LOG_ERROR,
           "cache: memory: %d objects, %llu bytes, Memory cache size: %llu bytes, Memory free "
           "extra: %u bytes",
           mem_objects, static_cast<unsigned long long>(mem_bytes),
           static_cast<unsigned long long>(*memory_size), *memory_free_extra);
}

bool CacheSection::resize(CACHEMAP* object, size_t length, int* error) {
    size_t new_length;
    if (length == 0) {
        // The writer's final shrink: the mapping and the file keep exactly
        // the stored bytes.
        if (object->addr == nullptr || object->size == object->maplen || object->size == 0)
            return true;
        new_length = object->size;
    } else {
        size_t needed;
        if (__builtin_add_overflow(object->size, length, &needed))
            return false;
        if (needed <= object->maplen)
            return true;
        new_length = 0;
        // One mapping for the announced length, when it is believable: no
        // larger than what the cache may hold at all.
        const HEADER* header = object->header;
        uint64_t believable = *max_size > *memory_size ? *max_size : *memory_size;
        size_t whole;
        if (header != nullptr && (header->flags & HEADER_HAS_LENGTH) &&
            !__builtin_add_overflow(object->start, header->content_length, &whole) &&
            whole >= needed && header->content_length <= believable)
            new_length = whole;
        if (new_length == 0) {
            if (needed > SIZE_MAX - CACHE_MAP_STEP)
                return false;
            new_length = (needed + CACHE_MAP_STEP - 1) / CACHE_MAP_STEP * CACHE_MAP_STEP;
        }
    }

    if (object->fd != -1 && new_length > object->maplen) {
        // The file's blocks are reserved before the mapping reaches them:
        // a full disk fails this call, never a later write to the mapping.
        // A store whose disk is full is not asked again at every step.
        int reserved = object->store != nullptr && !object->store->writable()
                           ? object->store->write_refused
                           : posix_fallocate(object->fd, static_cast<off_t>(object->maplen),
                                             static_cast<off_t>(new_length - object->maplen));
        if (reserved != 0) {
            if (!store_write_failed(object->store, reserved, "posix_fallocate", "resize"))
                putlog(LOG_ERROR,
                       "[system: posix_fallocate:%d:%s], in %s, cache: failed to reserve [%zu] "
                       "bytes for %s",
                       reserved, strerror(reserved), "resize", new_length, object->key);
            if (error != nullptr)
                *error = reserved;
            return false;
        }
    }
    if (object->fd != -1 && ftruncate(object->fd, static_cast<off_t>(new_length)) == -1) {
        int failure = errno;
        if (!store_write_failed(object->store, failure, "ftruncate", "resize")) {
            putlog(LOG_ERROR,
                   "[system: ftruncate:%d:%s], in %s, cache: failed to resize [%zu] memory map "
                   "from %zu to %zu",
                   failure, strerror(failure), "resize", length, object->size, new_length);
            memory_line();
        }
        if (error != nullptr)
            *error = failure;
        return false;
    }
    bool first = object->addr == nullptr;
    // A copy in memory only takes its whole allocation from the memory
    // cache, and grows only into room there.
    bool in_memory_only = object->fd == -1;
    uint64_t taken = new_length > object->maplen ? new_length - object->maplen : 0;
    if (in_memory_only && taken > 0 && !memory_room(taken)) {
        memory_full_note(taken);
        if (error != nullptr)
            *error = CACHE_NO_ROOM;
        return false;
    }
    // An object kept in memory only starts as a heap block (no mapping to
    // make and unmake per object); one that outgrows that first block moves
    // once to a mapping, which grows without copying the body again, as a
    // heap block would on every step, under the cache's mutex.
    bool heap = first ? object->fd == -1 : object->on_heap && new_length <= object->maplen;
    bool leaving_heap = !first && object->on_heap && !heap;
    void* mapped;
    if (heap) {
        mapped = xrealloc_uncleared(object->addr, new_length);
        if (mapped == nullptr)
            mapped = MAP_FAILED;
    } else if (leaving_heap) {
        mapped = mmap(nullptr, new_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
        if (mapped != MAP_FAILED) {
            memcpy(mapped, object->addr, object->size);
            free(object->addr);
        }
    } else if (!first) {
        mapped = p_mremap(object->addr, object->maplen, new_length, 0);
    } else {
        mapped = mmap(nullptr, new_length, PROT_READ | PROT_WRITE, MAP_SHARED, object->fd, 0);
    }
    if (mapped == MAP_FAILED) {
        int error = errno;
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, cache: unable to create memory map",
               heap ? "realloc" : (first || leaving_heap) ? "mmap" : "p_mremap", error,
               strerror(error), "resize");
        memory_line();
        return false;
    }
    object->on_heap = heap;
    object->addr = static_cast<char*>(mapped);
    if (in_memory_only) {
        // Charged what it holds now: more when it grew, less when shrunk.
        mem_bytes = mem_bytes - object->charged + new_length;
        memory_cache_bytes = memory_cache_bytes - object->charged + new_length;
        object->charged = new_length;
    }
    object->maplen = new_length;
    if (first) {
        mem_objects++;
        object->flags |= CACHE_MEM;
        lru_add(object);
        if (in_memory_only) {
            object->in_memory_cache = true;
            memory_cache_objects++;
            memory_room_found();
        }
        if (performance_log != nullptr)
            performance_log->set_cache_mmaps_created(1);
    }
    // Only a file has pages to read ahead.
    if (object->fd != -1 && object->size > 0 &&
        madvise(object->addr, object->size, MADV_WILLNEED) == -1) {
        int error = errno;
        putlog(LOG_ERROR, "[system: madvise:%d:%s], in %s, cache: unable to create memory map", error,
               strerror(error), "resize");
    }
    return true;
}

void CacheSection::mem_delete(CACHEMAP* object) {
    if (object->addr == nullptr)
        FATAL("src/cache");
    if (object->flags & CACHE_CONDVAR) {
        pthread_cond_destroy(&object->cond);
        object->flags &= ~CACHE_CONDVAR;
    }
    http_header_free(object->header);
    object->header = nullptr;
    mapping_free(object);
}

void CacheSection::mapping_free(CACHEMAP* object) {
    if (object->addr == nullptr)
        FATAL("src/cache");
    if (object->fd != -1) {
        madvise(object->addr, object->maplen, MADV_DONTNEED);
        close(object->fd);
        object->fd = -1;
    }
    putlog(LOG_CACHE, "debug: unmapping: %s", object->key);
    if (object->on_heap)
        free(object->addr);
    else
        munmap(object->addr, object->maplen);
    object->on_heap = false;
    mem_bytes -= object->charged;
    bool gave_room = object->in_memory_cache;
    if (gave_room) {
        memory_cache_bytes -= object->charged;
        memory_cache_objects--;
        object->in_memory_cache = false;
    }
    object->charged = 0;
    mem_objects--;
    lru_remove(object);
    object->flags &= ~CACHE_MEM;
    object->addr = nullptr;
    if (performance_log != nullptr)
        performance_log->set_cache_mmaps_deleted(1);
    if (gave_room)
        memory_room_given_back();
}

// Cleaning asked for by a growing object. Copies on disk mapped beyond the
// memory's size are no cause: they leave memory as soon as they are let go.
void CacheSection::clean_if_needed(CACHEMAP* object) {
    if (mem_objects >= max_mementries || memory_cache_bytes > *memory_size ||
        store_over_limit(object))
        clean();
}

bool CacheSection::add_unlocked(CACHEMAP* object, const void* data, size_t length) {
    // A copy let go while followed: the rest goes to its followers.
    if (object->window != nullptr)
        return window_fill(object, data, length) == 0;
    // The bytes of a dead object are not kept (its writer's close frees
    // it), but for one withdrawn while others follow it: they get it whole.
    if ((object->flags & CACHE_INVALID) &&
        !((object->flags & CACHE_WRITING) && object->refcount > 1))
        return false;
    if (length == 0)
        return true;
    if (!(object->flags & CACHE_MEM)) {
        if (object->store != nullptr) {
            if (!disk_create(object)) {
                clean_if_needed(object);
                return false;
            }
        } else {
            putlog(LOG_DEBUG, "cache: warn: caching only in memory");
            object->flags &= ~CACHE_DISK;
        }
    }
    int error = 0;
    // Why the copy is no longer kept, when it is not.
    const char* dropped = nullptr;
    // The bytes are in the copy's mapping (also when it grew too large).
    bool in_mapping = resize(object, length, &error);
    if (in_mapping) {
        memcpy(object->addr + object->size, data, length);
        object->size += length;
        if (object->fd != -1) {
            // A file's pages count as they are written; they never wait
            // for room (memory_room.cpp).
            object->charged += length;
            mem_bytes += length;
            if (mem_bytes > *memory_size)
                memory_settle();
        }
        if (object->flags & CACHE_DISK)
            store_grow(object, length);
        if (*max_size != 0 && object->size > *max_size && !(object->flags & CACHE_FORCE)) {
            putlog(LOG_DEBUG, "cache: invalidating object: file size: %zu exceeds maxsize: %u",
                   object->size, *max_size);
            dropped = "larger than the largest object";
        }
    } else if (error == CACHE_NO_ROOM) {
        dropped = "no room in the memory cache";
    } else if (disk_full_error(error)) {
        dropped = "its store is full";
    } else {
        dropped = "no memory for it";
    }
    bool stored = dropped == nullptr;
    if (!stored) {
        // A disk that refused the bytes is full: the store is cleaned.
        bool disk_full = store_refused_copy(object, error);
        if (let_go_unlocked(object, dropped)) {
            // Its followers get the rest, these bytes first: in the window
            // already when the mapping held them.
            if (in_mapping) {
                stored = true;
                pthread_cond_broadcast(&object->cond);
            } else {
                stored = window_add_unlocked(object, data, length);
            }
        } else {
            // Marked dead; the writer keeps its reference and followers end.
            object->refcount++;
            invalidate_unlocked(object);
        }
        if (disk_full)
            clean();
    } else if (object->refcount > 1) {
        pthread_cond_broadcast(&object->cond);
    }
    if (object->window == nullptr)
        clean_if_needed(object);
    return stored;
}

int CacheSection::add(CACHEMAP* object, const void* data, unsigned length) {
    if (object == nullptr)
        return -1;
    mutex_lock();
    // A let-go copy's window makes room in memory before the bytes come
    // (window_fill), and one made by this very call right after.
    bool windowed = object->window != nullptr;
    uint64_t offset = body_stored_unlocked(object);
    bool stored = add_unlocked(object, data, length);
    if (!windowed && object->window != nullptr)
        window_settle(object, 0);
    else if (stored && !windowed)
        follow_fill(object, offset, data, length); // its followers' window
    unlock();
    return stored ? 0 : -1;
}

void CacheSection::close_unlocked(CACHEMAP* object, bool complete) {
    if (object->refcount > 0)
        object->refcount--;
    bool finishing = (object->flags & CACHE_WRITING) != 0;
    if (finishing) {
        if (!complete)
            return;
        pthread_cond_broadcast(&object->cond);
    }
    if (object->flags & CACHE_BUFFERWAIT)
        return;
    if (finishing) {
        if (object->header != nullptr) {
            object->header->content_length = object->size - object->start;
            object->header->flags |= HEADER_HAS_LENGTH;
        }
        if (object->size != object->maplen)
            resize(object, 0);
        if (object->fd != -1 && object->addr != nullptr && !(object->flags & CACHE_INVALID)) {
            int error = sync_file(object->fd);
            if (error != 0) {
                sync_failed(object, error);
                object->flags |= CACHE_INVALID;
            }
        }
    }
    finish_unlocked(object, finishing);
}

// What a close does once the object's bytes are where they belong.
void CacheSection::finish_unlocked(CACHEMAP* object, bool finishing) {
    if (finishing && object->fd != -1) {
        // A finished object's file is only read from now on.
        close(object->fd);
        object->fd = -1;
    }
    if (object->flags & CACHE_INVALID) {
        if (finishing) {
            // Withdrawn while it was filled: its followers have the whole
            // body now, and it goes with the last of them.
            object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
            window_ended_unlocked(object);
            if (object->refcount > 0)
                pthread_cond_broadcast(&object->cond);
        }
        if (object->refcount == 0)
            invalidate_unlocked(object);
        return;
    }
    if (!finishing) {
        touch_unlocked(object, false);
        if (object->refcount == 0 && mem_bytes > *memory_size)
            memory_settle();
        return;
    }
    object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    window_ended_unlocked(object);
    if (object->size == 0 || object->size < *min_size) {
        if (*min_size != 0)
            putlog(LOG_DEBUG, "cache: file size: %zu less than minsize: %u", object->size,
                   *min_size);
        // Followers still hold what they were sent; nobody else gets it, and
        // without followers it goes at once instead of blocking its URL.
        if (object->refcount == 0)
            invalidate_unlocked(object);
        else
            object->flags |= CACHE_INVALID;
        return;
    }
    md5_again(object);
    touch_unlocked(object, true);
    if (object->refcount > 0)
        pthread_cond_broadcast(&object->cond);
    else if (mem_bytes > *memory_size)
        memory_settle();
}

// The object's bytes reach the disk before its journal line says it is
// whole: 0, or the errno when the system could not confirm that. The
// descriptor's sync takes the pages written through the mapping too: they
// are the file's own.
int CacheSection::sync_file(int fd) {
    return fsync(fd) == 0 ? 0 : errno;
}

void CacheSection::sync_failed(CACHEMAP* object, int error) {
    if (!store_write_failed(object->store, error, "fsync", "cache_close"))
        putlog(LOG_ERROR, "[system: fsync:%d:%s], in %s, cache: unable to write %s", error,
               strerror(error), "cache_close", object->key);
}

void CacheSection::cache_close(CACHEMAP* object, bool complete) {
    if (object == nullptr || object->key == nullptr)
        return;
    mutex_lock();
    // The writer of a copy let go by another request meanwhile: its window
    // holds in memory no more than any other.
    if (complete && (object->flags & CACHE_WRITING) && object->window != nullptr)
        window_settle(object, 0);
    if (complete && (object->flags & CACHE_WRITING) && !(object->flags & CACHE_BUFFERWAIT) &&
        object->fd != -1 && object->addr != nullptr) {
        // A writer finishing an object on disk: the sync runs without the
        // mutex, on a descriptor of its own. The object's may be closed
        // meanwhile: a copy withdrawn while others follow it is let go,
        // its mapping and descriptor freed at once, writer or not.
        pthread_cond_broadcast(&object->cond);
        if (object->size != object->maplen)
            resize(object, 0);
        // A withdrawn object is never read from its file again.
        bool withdrawn = (object->flags & CACHE_INVALID) != 0;
        int sync_fd = withdrawn ? -1 : dup(object->fd);
        // Without a descriptor to spare, it syncs under the mutex.
        int sync_error = withdrawn || sync_fd != -1 ? 0 : sync_file(object->fd);
        unlock();
        if (sync_fd != -1) {
            sync_error = sync_file(sync_fd);
            close(sync_fd);
        }
        mutex_lock();
        if (object->refcount > 0)
            object->refcount--;
        if (sync_error != 0) {
            sync_failed(object, sync_error);
            object->flags |= CACHE_INVALID;
        }
        if (object->header != nullptr) {
            object->header->content_length = object->size - object->start;
            object->header->flags |= HEADER_HAS_LENGTH;
        }
        // Another holder may have ended the writing meanwhile (invalidated).
        finish_unlocked(object, (object->flags & CACHE_WRITING) != 0);
    } else {
        close_unlocked(object, complete);
    }
    // The copy this holder let go may have held the room others wait for.
    memory_room_given_back();
    unlock();
}

// ---- Reading -------------------------------------------------------------------------

// With the mutex held: waits until the object holds bytes beyond `position`
// or is no longer being written. False when the writer added nothing for
// `stall_seconds`: the writer waits for nobody but its origin (a copy let
// go holds what the followers behind have not taken, and its filler's own
// client is served from it), so its silence is its origin's.
bool CacheSection::wait_for_writer(CACHEMAP* object, size_t position, int stall_seconds) {
    // A copy let go meanwhile: its window has the rest, and waits of its own.
    auto waiting = [&] {
        return object->size <= position && (object->flags & CACHE_WRITING) &&
               object->window == nullptr;
    };
    if (!waiting())
        return true;
    struct timespec deadline = monotonic_deadline_ms(int64_t(stall_seconds) * 1000);
    while (waiting()) {
        if (cond_timedwait(&object->cond, &deadline) == ETIMEDOUT)
            return !waiting();
    }
    return true;
}

int64_t CacheSection::send(CACHEMAP* object, CONNECTION_T* connection, int side, Filebuf* head) {
    if (object == nullptr || connection == nullptr)
        return 0;
    Socket* socket = side == SIDE_SERVER ? connection->server : connection->client;
    bool to_nobody = side != SIDE_SERVER && (connection->flags & CONN_NO_CLIENT);
    if (socket == nullptr && !to_nobody)
        return 0;
    // Read before the mutex: it takes the general section's lock.
    int timeout = net_io_timeout(connection);
    uint64_t head_size = head != nullptr && !to_nobody ? head->size : 0;
    // A body whose length the answer did not state goes in chunks.
    bool chunks = side != SIDE_SERVER && (connection->flags & CONN_ANSWER_CHUNKED);

    mutex_lock();
    // A copy let go while followed is followed to its end, whatever its
    // writer does: its window holds only what its followers still need.
    bool windowed = object->window != nullptr;
    bool finished = !(object->flags & CACHE_WRITING) && !windowed;
    const char* body = object->addr != nullptr ? object->addr + object->start : nullptr;
    uint64_t length = finished && object->size > object->start ? object->size - object->start : 0;
    // A copy whose writer failed holds only the start of its body: what it
    // holds goes out, and the answer ends visibly short.
    bool ended_short = finished && !body_whole_unlocked(object);
    if (!windowed && (object->addr == nullptr || object->start == 0 || (finished && length == 0))) {
        unlock();
        if (head_size > 0 && write_from_memory(socket, head->data, head_size, timeout) < head_size) {
            net_send_failure_log(connection, side, errno);
            client_failed(connection, side);
        }
        if (ended_short || body == nullptr)
            body_cut(connection, side);
        return 0;
    }
    if (finished) {
        // The caller's reference keeps the mapping in place, so the body
        // goes out straight from it, without the mutex.
        unlock();
        if (ended_short)
            body_cut(connection, side);
        if (to_nobody)
            return static_cast<int64_t>(length);
        if (head_size > 0 && length <= COALESCE_LIMIT && !chunks) {
            // One write for header and body: copying a small body costs
            // less than a second send.
            head->Add(body, static_cast<unsigned>(length));
            uint64_t written = write_from_memory(socket, head->data, head->size, timeout);
            if (written < head->size)
                body_not_taken(connection, side);
            return static_cast<int64_t>(written > head_size ? written - head_size : 0);
        }
        if (head_size > 0 && write_from_memory(socket, head->data, head_size, timeout) < head_size) {
            body_not_taken(connection, side);
            return 0;
        }
        uint64_t written = write_body(socket, body, length, timeout, chunks);
        if (written < length)
            body_not_taken(connection, side);
        return static_cast<int64_t>(written);
    }

    // Being written: follow it, copying each new range under the mutex and
    // writing it after releasing it.
    putlog(LOG_DEBUG, "cache: sending file while being written");
    if (head_size > 0) {
        unlock();
        bool sent = write_from_memory(socket, head->data, head_size, timeout) == head_size;
        int error = errno;
        mutex_lock();
        if (!sent) {
            unlock();
            errno = error;
            body_not_taken(connection, side);
            return 0;
        }
    }
    FollowCursor cursor;
    follow_join_unlocked(object, &cursor);
    unlock();
    // Why the answer ended before the body's end: its true cause.
    std::string cut;
    // Body bytes its client took (or the socket holds for it).
    uint64_t sent = follow_send(object, &cursor, to_nobody ? nullptr : socket, timeout, chunks, &cut);
    follow_leave(object, &cursor);
    // (The follower's reference keeps the copy and its key.)
    const char* key = object->key;
    if (!cut.empty()) {
        // Named with its client and URL: the copy's filler may have
        // received everything. Counted as its record counts it (what its
        // client received, net/answer_count.h), not what the socket was
        // handed: a client that stopped reading leaves bytes in its queue,
        // which go with a reset.
        int64_t received = answer_count_body(connection);
        putlog(LOG_ERROR, "cache: [IP: %s] answer from a copy of %s cut after %llu bytes: %s",
               connection->client_ip != nullptr ? connection->client_ip : "-", key,
               static_cast<unsigned long long>(received >= 0 ? static_cast<uint64_t>(received)
                                                             : sent),
               cut.c_str());
    }
    // Cut, whoever failed: a chunked answer must not end with its last
    // chunk after bytes its client never took.
    if (!cut.empty())
        body_cut(connection, side);
    return static_cast<int64_t>(sent);
}

Filebuf* CacheSection::read_filebuf(CACHEMAP* object, int stall_seconds) {
    if (object == nullptr)
        return nullptr;
    mutex_lock();
    if (!(object->flags & CACHE_WRITING) && object->window == nullptr) {
        bool usable = body_whole_unlocked(object) && object->addr != nullptr &&
                      object->size >= object->start &&
                      object->size - object->start <= FILEBUF_MAX_SIZE;
        const char* body = usable ? object->addr + object->start : nullptr;
        size_t length = usable ? object->size - object->start : 0;
        unlock();
        if (!usable)
            return nullptr;
        // Finished: the caller's reference keeps the mapping in place while
        // the body is copied without the mutex.
        Filebuf* buffer = new Filebuf();
        if (length > 0)
            buffer->Add(body, static_cast<unsigned>(length));
        return buffer;
    }
    // Being written: followed into the buffer as it comes, so that a copy
    // that stops being kept meanwhile still gives its whole body.
    putlog(LOG_DEBUG, "cache: reading file while being written");
    std::unique_ptr<Filebuf> buffer(new Filebuf());
    FollowCursor cursor;
    follow_join_unlocked(object, &cursor);
    unlock();
    bool whole = follow_read(object, &cursor, buffer.get(), stall_seconds);
    follow_leave(object, &cursor);
    return whole ? buffer.release() : nullptr;
}

std::string CacheSection::read_start(CACHEMAP* object, size_t most, int stall_seconds) {
    std::string start;
    if (object == nullptr)
        return start;
    mutex_lock();
    while ((object->flags & CACHE_WRITING) && object->size < object->start + most &&
           object->window == nullptr && wait_for_writer(object, object->size, stall_seconds)) {
    }
    FollowWindow* window = object->window;
    if (window != nullptr && (object->flags & CACHE_WRITING)) {
        // Let go while followed: its window holds the first bytes for this
        // holder, which has not read yet, and tells when more come.
        unlock();
        window_wait(window, most, stall_seconds);
        mutex_lock();
    }
    uint64_t stored = body_stored_unlocked(object);
    if (stored > 0) {
        start.resize(stored < most ? static_cast<size_t>(stored) : most);
        start.resize(body_take_unlocked(object, 0, &start[0], start.size()));
    }
    unlock();
    return start;
}

bool CacheSection::feed_html(CACHEMAP* object, HTMLStream* stream) {
    if (object == nullptr || stream == nullptr)
        return false;
    mutex_lock();
    bool finished = !(object->flags & CACHE_WRITING) && object->addr != nullptr &&
                    object->size >= object->start;
    const char* body = finished ? object->addr + object->start : nullptr;
    size_t length = finished ? object->size - object->start : 0;
    if (finished)
        object->refcount++;
    unlock();
    if (!finished)
        return false;
    // The parser's callbacks call back into the cache: fed without the
    // mutex, in pieces the parser's length type holds.
    const size_t piece_max = 1u << 30;
    for (size_t at = 0; at < length; at += piece_max)
        stream->Add(body + at, static_cast<unsigned>(length - at < piece_max ? length - at
                                                                             : piece_max));
    mutex_lock();
    object->refcount--;
    if (object->refcount == 0 && (object->flags & CACHE_INVALID))
        invalidate_unlocked(object);
    memory_room_given_back();
    unlock();
    return true;
}

std::string CacheSection::get_content_encoding(CACHEMAP* object) {
    std::string coding;
    if (object == nullptr)
        return coding;
    mutex_lock();
    if (object->header != nullptr && object->header->content_encoding != nullptr)
        coding = object->header->content_encoding;
    unlock();
    return coding;
}

void CacheSection::send_status(CONNECTION_T* connection, CACHEMAP* object) {
    if (connection == nullptr || object == nullptr)
        return;
    mutex_lock();
    size_t transferred = object->size > object->start ? object->size - object->start : 0;
    time_t mtime = object->mtime;
    const HEADER* header = object->header;
    bool has_length = header != nullptr && (header->flags & HEADER_HAS_LENGTH);
    size_t announced = has_length ? header->content_length : 0;
    unlock();
    char text[32];
    snprintf(text, sizeof text, "%zu", transferred);
    connection->variables["TRANSFERRED"] = text;
    snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(mtime));
    connection->variables["MTIME"] = text;
    snprintf(text, sizeof text, "%zu", announced);
    connection->variables["SIZE"] = text;
    if (template_section != nullptr)
        template_section->send("downloading", connection, 200);
}

bool CacheSection::followed(CACHEMAP* object) {
    if (object == nullptr)
        return false;
    mutex_lock();
    bool result = (object->flags & CACHE_WRITING) && object->refcount >= 2;
    unlock();
    return result;
}

void CacheSection::hold(CACHEMAP* object) {
    if (object == nullptr)
        return;
    mutex_lock();
    object->refcount++;
    unlock();
}

size_t CacheSection::copy_body(CACHEMAP* object, uint64_t from, char* to, size_t most,
                               FollowCursor* cursor) {
    if (object == nullptr || most == 0)
        return 0;
    // A follower takes it from the window: its cursor keeps the window.
    if (cursor != nullptr)
        return follow_copy(object, cursor, from, to, most);
    mutex_lock();
    size_t count = body_take_unlocked(object, from, to, most);
    unlock();
    return count;
}
