// The object cache: the section, the object table, lookup and creation,
// invalidation and the small accessors.
#include "cache/cache.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "auth/profiles.h"
#include "cache/freshen.h"
#include "cache/freshness.h"
#include "cache/follow_window.h"
#include "cache/follower_set.h"
#include "cache/store.h"
#include "core/compat.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc_time.h"
#include "http/header.h"
#include "http/header_io.h"
#include "net/connection.h"
#include "net/relay.h"

CacheSection* cache_section = nullptr;

static const char SOURCE[] = "src/cache";

namespace {

// One piece of a header text for the stored copy (header_text_lines): a
// Set-Cookie or Set-Cookie2 line is left out, with the lines folded into
// it, by the name every reader of the copy will read there (spelled with
// blanks before its ':' it is still one).
void kept_piece(const char* begin, const char* end, std::string_view name, void* argument) {
    if (cookie_field(name))
        return;
    std::string& kept = *static_cast<std::string*>(argument);
    kept.append(begin, static_cast<size_t>(end - begin));
}

// The header text an object keeps: the response's, without its Set-Cookie
// lines (a cookie set for one client is never handed to another). A new
// string the caller frees; NULL when there is no memory for it (logged).
char* stored_header_text(const char* text) {
    std::string kept;
    header_text_lines(text, kept_piece, &kept);
    return xstrndup(kept.data(), kept.size());
}

void cache_free(CACHEMAP* object) {
    if (object->key == nullptr)
        FATAL(SOURCE);
    if (object->fd != -1)
        close(object->fd);
    http_header_free(object->header);
    if (object->flags & CACHE_CONDVAR)
        pthread_cond_destroy(&object->cond);
    // Once let go, `window` is `follow`.
    delete object->follow;
    free(object->header_text);
    free(object->key);
    free(object);
}

} // namespace

unsigned cache_chain(const char* key) {
    // FNV-1a over the whole key. A sum of the characters would put the
    // URLs of one site, which differ in a few characters, into a few
    // hundred chains of thousands of objects.
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != '\0'; p++) {
        hash ^= *p;
        hash *= 1099511628211ull;
    }
    return static_cast<unsigned>(hash % CACHE_TABLE_SIZE);
}

CACHEMAP* cachemap_new(bool condvar) {
    CACHEMAP* object = static_cast<CACHEMAP*>(xmalloc(sizeof(CACHEMAP)));
    if (object == nullptr)
        return nullptr;
    object->fd = -1;
    strcpy(object->md5, "0");
    object->hdr_maxage = -1;
    object->hdr_smaxage = -1;
    object->initial_age_ms = -1;
    if (condvar) {
        // Followers wait with deadlines on the monotonic clock, which a
        // change of the system time does not move.
        p_cond_init_monotonic(&object->cond);
        object->flags |= CACHE_CONDVAR;
    }
    return object;
}

Refresh::Refresh(const Item& item)
    : enabled(item.fields[0].value != 0),
      profiles(item.fields[2].list),
      cacheable(item.fields[3].value != 0),
      min_age(item.fields[4].uvalue),
      max_age(item.fields[5].uvalue),
      max_age_no_expiry(item.fields[6].uvalue),
      lm_factor(item.fields[7].uvalue) {}

CacheSection::CacheSection()
    : Section("cache", SECTION_MUTEX),
      clock(utc_time),
      clock_ms(utc_milliseconds),
      enabled(&global_field(0, FIELD_BOOL).value),
      serve_violations(&global_field(1, FIELD_BOOL).value),
      memory_size(&global_field(2, FIELD_LONG_FILE_SIZE).lvalue),
      memory_free_extra(&global_field(3, FIELD_FILE_SIZE).uvalue),
      min_size(&global_field(4, FIELD_FILE_SIZE).uvalue),
      max_size(&global_field(5, FIELD_FILE_SIZE).uvalue),
      prefetch_window(&global_field(6, FIELD_INT).value),
      icp_port(&global_field(7, FIELD_INT).value),
      icp_timeout(&global_field(8, FIELD_INT).value),
      store_policy(&global_field(9, FIELD_INT).value),
      journal_threshold(&global_field(10, FIELD_UINT).uvalue),
      clean_interval(&global_field(11, FIELD_UINT).uvalue),
      enabled_copy(*enabled),
      icp_port_copy(*icp_port),
      icp_timeout_copy(*icp_timeout),
      journal_thread_running(false),
      unlink_count(0),
      table_size(CACHE_TABLE_SIZE),
      mem_bytes(0),
      mem_objects(0),
      memory_cache_bytes(0),
      memory_cache_objects(0),
      lru_oldest(nullptr),
      lru_newest(nullptr),
      memory_full_said(false),
      memory_full_missed(0),
      memory_full_last(0),
      memory_full_need(0),
      memory_room_due(0),
      last_clean(0),
      clean_state(CLEAN_STATE_DONE),
      cleaning(false),
      stores_generation(0),
      table(nullptr),
      making_room(false) {
    // Seconds and milliseconds: a negative time means nothing to honour.
    globals[6].condition = &FIELD_NOT_NEGATIVE;
    globals[8].condition = &FIELD_NOT_NEGATIVE;
    subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING,
                      FIELD_LONG_FILE_SIZE, FIELD_FILE_SIZE, FIELD_BOOL});
    subsection_at(1, {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_BOOL, FIELD_UINT,
                      FIELD_UINT, FIELD_UINT, FIELD_UINT});
    table = static_cast<CACHEMAP**>(xmalloc(sizeof(CACHEMAP*) * CACHE_TABLE_SIZE));
    if (table == nullptr)
        FATAL_ALLOC(SOURCE, sizeof(CACHEMAP*) * CACHE_TABLE_SIZE);
    pthread_mutex_init(&unlink_mutex, nullptr);
    pthread_cond_init(&unlink_cond, nullptr);
    // The journal thread waits on it with deadlines on the monotonic clock
    // (memory_room_wait).
    p_cond_init_monotonic(&journal_cond);
    pthread_cond_init(&rewrite_done_cond, nullptr);
}

// The section lives for the whole run; objects still in the table are left
// to the end of the process.
CacheSection::~CacheSection() {
    for (Store* store : stores) {
        journal_close(store);
        delete store;
    }
    stores.clear();
    refreshes.clear();
    unlink_queue.clear();
    free(table);
    pthread_cond_destroy(&unlink_cond);
    pthread_mutex_destroy(&unlink_mutex);
    pthread_cond_destroy(&journal_cond);
    pthread_cond_destroy(&rewrite_done_cond);
}

void CacheSection::update() {
    enabled_copy.store(*enabled, std::memory_order_relaxed);
    icp_port_copy.store(*icp_port, std::memory_order_relaxed);
    icp_timeout_copy.store(*icp_timeout, std::memory_order_relaxed);
    refreshes.clear();
    for (const Item& item : subsections[1].items)
        refreshes.emplace_back(item);
    stores_update();
}

int CacheSection::icpport_get() { return icp_port_copy.load(std::memory_order_relaxed); }

int CacheSection::icptimeout_get() { return icp_timeout_copy.load(std::memory_order_relaxed); }

// ---- The table ------------------------------------------------------------------

CACHEMAP* CacheSection::find_object_unlocked(unsigned chain, const char* key) const {
    for (CACHEMAP* object = table[chain]; object != nullptr; object = object->chain_next)
        if (strcmp(object->key, key) == 0)
            return object;
    return nullptr;
}

void CacheSection::table_append(unsigned chain, CACHEMAP* object) {
    CACHEMAP** link = &table[chain];
    CACHEMAP* last = nullptr;
    while (*link != nullptr) {
        last = *link;
        link = &(*link)->chain_next;
    }
    object->chain_prev = last;
    object->chain_next = nullptr;
    *link = object;
}

void CacheSection::table_remove(CACHEMAP* object) {
    unsigned chain = cache_chain(object->key);
    CACHEMAP* found = table[chain];
    while (found != nullptr && found != object)
        found = found->chain_next;
    if (found == nullptr) {
        putlog(LOG_ERROR, "cache: cachemaplist[%u]: NULL", chain);
        return;
    }
    if (object->chain_prev != nullptr)
        object->chain_prev->chain_next = object->chain_next;
    else
        table[chain] = object->chain_next;
    if (object->chain_next != nullptr)
        object->chain_next->chain_prev = object->chain_prev;
    object->chain_prev = object->chain_next = nullptr;
}

void CacheSection::release_unlocked(CACHEMAP* object) {
    if (object->flags & CACHE_MEM)
        mem_delete(object);
    if (object->flags & CACHE_DISK)
        disk_delete(object);
    if (!object->detached)
        table_remove(object);
    cache_free(object);
}

void CacheSection::forget_unlocked(CACHEMAP* object) {
    if (object->flags & CACHE_MEM)
        mem_delete(object);
    if (!object->detached)
        table_remove(object);
    cache_free(object);
}

void CacheSection::invalidate_unlocked(CACHEMAP* object) {
    if (!(object->flags & CACHE_INVALID)) {
        putlog(LOG_CACHE, "debug: invalidated: %s", object->key);
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    if (object->refcount < 2) {
        release_unlocked(object);
        return;
    }
    object->refcount--;
    if (object->flags & CACHE_WRITING) {
        object->flags &= ~CACHE_WRITING;
        window_ended_unlocked(object);
        pthread_cond_broadcast(&object->cond);
    }
}

void CacheSection::invalidate(CACHEMAP* object) {
    if (object == nullptr || object->key == nullptr)
        return;
    mutex_lock();
    invalidate_unlocked(object);
    unlock();
}

void CacheSection::withdraw_unlocked(CACHEMAP* object) {
    // Held by the caller, the writer and at least one follower: the
    // followers took the copy before it went stale, and its writer finishes
    // it for them, through a window that holds only what they still need
    // (let_go.cpp). Only lookups lose it, and a new copy may be made.
    if ((object->flags & CACHE_WRITING) && object->refcount > 2 &&
        let_go_unlocked(object, "withdrawn", 1)) {
        object->refcount--;
        return;
    }
    // Without memory for a window, the copy itself is kept for them.
    if ((object->flags & CACHE_WRITING) && object->refcount > 2) {
        if (!(object->flags & CACHE_INVALID)) {
            putlog(LOG_CACHE, "debug: invalidated: %s", object->key);
            object->flags |= CACHE_INVALID;
            journal_add(object);
        }
        object->refcount--;
        return;
    }
    invalidate_unlocked(object);
}

void CacheSection::withdraw(CACHEMAP* object) {
    if (object == nullptr || object->key == nullptr)
        return;
    mutex_lock();
    withdraw_unlocked(object);
    unlock();
}

// ---- Lookup and creation ----------------------------------------------------------

void CacheSection::select_refresh(CONNECTION_T* connection, CACHEMAP* object) {
    for (const Refresh& rule : refreshes) {
        if (!rule.enabled)
            continue;
        if (connection != nullptr ? !profile_find(connection->profiles, rule.profiles)
                                  : !rule.profiles.empty())
            continue;
        if (!rule.cacheable && !(object->flags & CACHE_FORCE))
            object->flags |= CACHE_INVALID;
        object->minage = static_cast<int>(rule.min_age > INT32_MAX ? INT32_MAX : rule.min_age);
        object->maxage = static_cast<int>(rule.max_age > INT32_MAX ? INT32_MAX : rule.max_age);
        object->maxnoexp = static_cast<int>(
            rule.max_age_no_expiry > INT32_MAX ? INT32_MAX : rule.max_age_no_expiry);
        object->lmfactor = rule.lm_factor;
        return;
    }
}

// Memory pressure seen by a lookup, the full mark of its store, and the
// cleaning they call for (the tail of every cache_open).
void CacheSection::clean_trigger(CACHEMAP* result, time_t now) {
    unsigned interval = *clean_interval != 0 ? *clean_interval : 30;
    if (clean_state <= CLEAN_STATE_UNDERSIZED && memory_above_target() &&
        now < last_clean + static_cast<time_t>(interval))
        clean_state = CLEAN_STATE_PRESSURE;
    // Copies on disk mapped beyond the memory's size leave it first, as
    // soon as nobody holds them; a cleaning is for what that cannot free.
    if (mem_bytes > *memory_size)
        memory_settle();
    bool store_over = result != nullptr && store_over_limit(result);
    // A store whose disk is full gets room from the cleaning until it has
    // enough to be written again.
    bool disk_full = stores_look_for_room(now);
    if (memory_cache_bytes > *memory_size || store_over || disk_full)
        clean();
}

CACHEMAP* CacheSection::cache_open(CONNECTION_T* connection, const char* url,
                                   const char* header_text, int flags, int64_t request_ms) {
    if (url == nullptr)
        return nullptr;
    time_t now = clock(nullptr);
    // When a response to store arrived, for its age: before the lock, which
    // it may wait for.
    int64_t arrived_ms = (flags & CACHE_WRITING) ? clock_ms() : 0;
    bool writing = (flags & CACHE_WRITING) != 0;
    if (writing && (connection == nullptr || header_text == nullptr))
        return nullptr;

    // A disabled cache is seen without the lock, which every request would
    // otherwise queue for, in the copy update() keeps (a load writes the
    // field itself under the lock), and a creation's stored text is
    // prepared before the lock only while the cache is on: a disabled cache
    // would parse every cacheable response for nothing. A look without the
    // lock is enough here (a reload that switches the cache on just now
    // costs one object or one lookup); the check under the lock below
    // decides.
    char* stored = nullptr;
    HEADER* parsed = nullptr;
    if (enabled_copy.load(std::memory_order_relaxed) == 0)
        return nullptr;
    // What the followers of the copy may hold of it in memory, should it
    // stop being kept (let_go.cpp): the filling request's download buffer,
    // read before the lock (the general section's).
    uint64_t follow_capacity = 0;
    int follow_timeout = 0;
    if (writing) {
        follow_capacity = relay_buffer_limit(connection, SIDE_SERVER);
        follow_timeout = net_io_timeout(connection);
        // No memory for what it would keep: this object is not stored.
        stored = stored_header_text(header_text);
        if (stored == nullptr)
            return nullptr;
        parsed = http_header_parse_response(stored);
    }

    CACHEMAP* result = nullptr;
    CACHEMAP* object = nullptr;
    mutex_lock();
    if (*enabled == 0 || (writing && (connection->flags & CONN_CARP))) {
        unlock();
        free(stored);
        http_header_free(parsed);
        return nullptr;
    }
    unsigned chain = cache_chain(url);
    object = find_object_unlocked(chain, url);

    if (object != nullptr) {
        if (object->flags & CACHE_INVALID) {
            putlog(LOG_DEBUG, "cache: object is invalid");
            goto tail;
        }
        if ((object->flags & CACHE_PREFETCHED) && now - object->mtime > *prefetch_window)
            object->flags &= ~CACHE_PREFETCHED;
        if (writing) {
            if (object->refcount > 0 || (object->flags & CACHE_PREFETCHED)) {
                if (object->flags & CACHE_PREFETCHED)
                    putlog(LOG_CACHE, "debug: attempted to recreate cached file within prefetch window");
                goto tail;
            }
            putlog(LOG_CACHE, "debug: recreating file");
            invalidate_unlocked(object);
            object = nullptr;
        } else {
            if ((object->flags & CACHE_WRITING) && (object->flags & CACHE_BUFFERWAIT)) {
                // The repeated request of a client that got the "downloading"
                // page receives the unfinished object as it stands.
                object->refcount++;
                result = object;
                goto tail;
            }
            if (!(object->flags & CACHE_MEM)) {
                if (object->store == nullptr || !disk_map(object)) {
                    putlog(LOG_ERROR, "cache: failed to open cache file: %s", object->key);
                    invalidate_unlocked(object);
                    goto tail;
                }
            }
            if (!md5_check(object)) {
                invalidate_unlocked(object);
                goto tail;
            }
            object->refcount++;
        }
    } else if (!writing) {
        goto tail;
    }

    if (object == nullptr) {
        object = cachemap_new(true);
        char* key = object != nullptr ? xstrdup(url) : nullptr;
        if (key == nullptr) {
            // No memory for the record: this object is not stored.
            if (object != nullptr)
                pthread_cond_destroy(&object->cond);
            free(object);
            object = nullptr;
            goto tail;
        }
        select_refresh(connection, object);
        object->key = key;
        object->flags |= static_cast<unsigned>(flags);
        object->mtime = now;
        object->refcount = 1;
        table_append(chain, object);
    }

    if (object->flags & CACHE_INVALID) {
        putlog(LOG_CACHE, "debug: refresh: uncachable: %s", object->key);
        invalidate_unlocked(object);
        object = nullptr;
        goto done;
    }
    if ((object->flags & CACHE_DISCARD) && now > object->mtime + CACHE_DISCARD_SECONDS) {
        invalidate_unlocked(object);
        object = nullptr;
        goto done;
    }
    object->atime = now;
    lru_touch(object);
    if (writing) {
        object->follow_capacity = follow_capacity;
        object->follow_timeout = follow_timeout;
        select_store(connection, object);
        object->header = parsed;
        parsed = nullptr;
        object->start = strlen(stored);
        HEADER* header = object->header;
        if (header != nullptr && (header->flags & HEADER_HAS_LENGTH) && *max_size != 0 &&
            header->content_length > *max_size && !(object->flags & CACHE_FORCE)) {
            putlog(LOG_DEBUG, "cache: file size: %zu exceeds maxsize: %u", header->content_length,
                   *max_size);
            invalidate_unlocked(object);
            object = nullptr;
            goto done;
        }
        if (header != nullptr) {
            // Its age from now on, before its first journal line says it.
            object->response_ms = arrived_ms;
            object->initial_age_ms = corrected_initial_age(header, request_ms, arrived_ms);
            freshness_read(header, object);
        }
        // No room or memory for it: the answer is relayed without a copy.
        if (!add_unlocked(object, stored, object->start)) {
            invalidate_unlocked(object);
            object = nullptr;
            goto done;
        }
        putlog(LOG_DEBUG, "cache header offset: %zu", object->start);
    } else if (object->header == nullptr) {
        object->start = static_cast<size_t>(
            header_length(object->addr, object->size > UINT32_MAX ? UINT32_MAX
                                                                  : static_cast<unsigned>(object->size)));
        if (object->start == 0) {
            putlog(LOG_ERROR, "cache: corrupt object: %s", url);
            invalidate_unlocked(object);
            object = nullptr;
            goto done;
        }
        // A freshened header stays the copy's whatever its mapping begins with.
        char* text = object->header_text != nullptr ? object->header_text
                                                    : xstrndup(object->addr, object->start);
        object->header = text != nullptr ? http_header_parse_response(text) : nullptr;
        if (text != object->header_text)
            free(text);
        if (object->header != nullptr) {
            whole_copy_header_unlocked(object);
            freshness_read(object->header, object);
        }
    }
    if (object->start == 0 || object->header == nullptr || !cacheable(object->header)) {
        putlog(LOG_ERROR, "cache: corrupt object: %s", url);
        invalidate_unlocked(object);
        object = nullptr;
        goto done;
    }
    if (!writing)
        check_header(object);
    if (!(flags & CACHE_OFFLINE) && (object->flags & CACHE_VIOLATION) && *serve_violations == 0) {
        close_unlocked(object, false);
        goto tail;
    }
    result = object;

tail:
    clean_trigger(result, now);
done:
    unlock();
    free(stored);
    http_header_free(parsed);
    return result;
}

void CacheSection::whole_copy_header_unlocked(CACHEMAP* object) {
    HEADER* header = object->header;
    header->content_length = object->size > object->start ? object->size - object->start : 0;
    header->flags |= HEADER_HAS_LENGTH;
    header->chunked = 0;
}

// ---- Accessors ---------------------------------------------------------------------

int CacheSection::flag_get(CACHEMAP* object) {
    mutex_lock();
    int flags = static_cast<int>(object->flags);
    unlock();
    return flags;
}

int CacheSection::flag_set(CACHEMAP* object, int bits) {
    mutex_lock();
    object->flags |= static_cast<unsigned>(bits);
    int flags = static_cast<int>(object->flags);
    unlock();
    return flags;
}

int CacheSection::flag_unset(CACHEMAP* object, int bits) {
    mutex_lock();
    object->flags &= ~static_cast<unsigned>(bits);
    int flags = static_cast<int>(object->flags);
    unlock();
    return flags;
}

char* CacheSection::flag_string(CACHEMAP* object) {
    static const struct {
        unsigned bit;
        const char* name;
    } names[] = {
        {CACHE_WRITING, "CACHE_WRITING"},     {CACHE_INVALID, "CACHE_INVALID"},
        {CACHE_EXPIRED, "CACHE_EXPIRED"},     {CACHE_VALIDATE, "CACHE_VALIDATE"},
        {CACHE_PREFETCHED, "CACHE_PREFETCHED"}, {CACHE_VIOLATION, "CACHE_VIOLATION"},
        {CACHE_OFFLINE, "CACHE_OFFLINE"},     {CACHE_DISK, "CACHE_DISK"},
        {CACHE_MEM, "CACHE_MEM"},             {CACHE_CLEAN, "CACHE_CLEAN"},
        {CACHE_BUFFERWAIT, "CACHE_BUFFERWAIT"}, {CACHE_DISCARD, "CACHE_DISCARD"},
        {CACHE_FORCE, "CACHE_FORCE"},
    };
    std::string text;
    for (const auto& name : names) {
        if (!(object->flags & name.bit))
            continue;
        if (!text.empty())
            text += ", ";
        text += name.name;
    }
    char* copy = xstrdup(text.c_str());
    if (copy == nullptr)
        FATAL_ALLOC(SOURCE, text.size() + 1);
    return copy;
}

int CacheSection::refcount(CACHEMAP* object) {
    mutex_lock();
    int count = object->refcount;
    if (count == 1)
        object->flags |= CACHE_INVALID;
    unlock();
    return count;
}

int CacheSection::exists(const char* url) {
    if (url == nullptr)
        return 0;
    unsigned chain = cache_chain(url);
    mutex_lock();
    bool found = find_object_unlocked(chain, url) != nullptr;
    unlock();
    return found ? 1 : 0;
}

void CacheSection::validated(CACHEMAP* object) {
    mutex_lock();
    object->flags &= ~CACHE_VALIDATE;
    aged_from_now(object, 0);
    touch_unlocked(object, true);
    unlock();
}

time_t CacheSection::get_mtime(CACHEMAP* object) {
    if (object == nullptr)
        return 0;
    mutex_lock();
    time_t mtime = object->mtime;
    unlock();
    return mtime;
}

time_t CacheSection::get_lmtime(CACHEMAP* object) {
    if (object == nullptr)
        return 0;
    mutex_lock();
    time_t lastmod = object->lastmod;
    unlock();
    return lastmod;
}

char* CacheSection::cachemap_headers(CACHEMAP* object) {
    if (object == nullptr)
        return nullptr;
    mutex_lock();
    char* text = nullptr;
    // NULL also when there is no memory for the copy: the request fails,
    // the process goes on.
    if (object->header_text != nullptr)
        text = xstrdup(object->header_text);
    else if (object->addr != nullptr && object->start != 0 && object->start <= object->size)
        text = xstrndup(object->addr, object->start);
    unlock();
    return text;
}

bool CacheSection::whole_body_length(CACHEMAP* object, uint64_t* length) {
    if (object == nullptr)
        return false;
    mutex_lock();
    // A copy let go while followed still holds its whole body for a holder
    // that has not read yet (its window holds from the first byte then).
    bool held = object->addr != nullptr;
    if (object->window != nullptr) {
        object->window->lock();
        held = object->window->low() == 0;
        object->window->unlock();
    }
    held = held && object->start != 0;
    bool whole = !(object->flags & CACHE_WRITING) && body_whole_unlocked(object) && held &&
                 object->size >= object->start;
    *length = whole ? object->size - object->start : 0;
    unlock();
    return whole;
}

uint64_t CacheSection::get_cachemap_size(CACHEMAP* object) {
    if (object == nullptr)
        return 0;
    mutex_lock();
    uint64_t size = 0;
    if ((object->addr != nullptr || object->window != nullptr) && object->start != 0)
        size = body_stored_unlocked(object);
    unlock();
    return size;
}
