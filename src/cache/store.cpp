// The disk stores: the store list and the choice of a store, object files
// (names, creation, mapping, times, deletion), MD5 texts and the store half
// of cleaning. See store.h.
#include "cache/store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "auth/md5.h"
#include "auth/profiles.h"
#include "cache/cache.h"
#include "cache/journal.h"
#include "config/section.h"
#include "core/compat.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/misc_time.h"
#include "iface/performance.h"
#include "net/connection.h"

namespace {

// Subdirectories of a store: the files are spread over 256 of them.
const unsigned STORE_DIRECTORIES = 256;

// Percent of the limit used, as the cleaning lines print it.
unsigned store_percent(const Store* store) {
    if (store->bytes == 0 || *store->limit == 0)
        return 0;
    return static_cast<unsigned>(static_cast<float>(store->bytes) * 100.0f /
                                 static_cast<float>(*store->limit));
}

} // namespace

bool store_md5_text(const char* head, size_t head_length, const char* rest, size_t rest_length,
                    char out[MD5_TEXT_SIZE]) {
    md5_context context;
    unsigned char digest[MD5_DIGEST_BYTES];
    if (md5_starts(&context) != 0 || md5_update(&context, head, head_length) != 0 ||
        (rest_length > 0 && md5_update(&context, rest, rest_length) != 0) ||
        md5_finish(&context, digest) != 0)
        return false;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < MD5_DIGEST_BYTES; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xf];
    }
    out[2 * MD5_DIGEST_BYTES] = '\0';
    return true;
}

namespace {

// A text recorded by md5_again: 32 lowercase hex digits. Anything else
// ("0", nothing, damage) means no digest was recorded.
bool md5_recorded(const char* text) {
    return strlen(text) == 2 * MD5_DIGEST_BYTES &&
           strspn(text, "0123456789abcdef") == 2 * MD5_DIGEST_BYTES;
}

} // namespace

Store::Store(Item& item)
    : enabled(&item.fields[0].value),
      comment(&item.fields[1].text),
      profiles(&item.fields[2].list),
      path(&item.fields[3].text),
      limit(&item.fields[4].lvalue),
      free_extra(&item.fields[5].uvalue),
      md5(&item.fields[6].value),
      journal_fd(-1),
      journal_lines(0),
      entries(0),
      bytes(0),
      diskfull(false),
      disk_refused(false),
      write_refused(0),
      room_probe_at(0),
      copies_not_kept(0),
      journal_behind(false),
      room_probe_due(false),
      probing(false),
      last_rewrite(0),
      rewrite_due(false),
      rewriting(false),
      clean_target(0),
      clean_start(0),
      clean_start_entries(0),
      position(0) {}

unsigned store_file_path(const Store* store, const char* key, char* path, size_t size) {
    unsigned directory = hash_key(STORE_DIRECTORIES, key);
    char name[MD5_TEXT_SIZE];
    md5_string(key, name);
    snprintf(path, size, "%s/%.2x/%s", store->path->c_str(), directory, name);
    return directory;
}

bool store_holds_path(const Store* store, const char* path) {
    const std::string& directory = *store->path;
    return strncmp(path, directory.c_str(), directory.size()) == 0 &&
           path[directory.size()] == '/' &&
           strlen(path + directory.size()) == 1 + 2 + 1 + 2 * MD5_DIGEST_BYTES;
}

void store_sync_directory(const char* directory, const char* caller) {
    int fd = s_open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd == -1 || fsync(fd) == -1) {
        int error = errno;
        putlog(LOG_ERROR, "[system: fsync:%d:%s], in %s, unable to sync directory %s", error,
               strerror(error), caller, directory);
    }
    if (fd != -1)
        close(fd);
}

unsigned CacheSection::filename(const CACHEMAP* object, char* path, size_t size) const {
    return store_file_path(object->store, object->key, path, size);
}

// ---- The store list -------------------------------------------------------------

void CacheSection::stores_update() {
    // A rewrite under way uses its store record, which goes below.
    wait_for_rewrites();
    for (Store* store : stores)
        journal_close(store);
    std::list<Store*> old = std::move(stores);
    stores.clear();
    for (Item& item : subsections[0].items) {
        Store* store = new Store(item);
        store->position = stores.size();
        stores.push_back(store);
    }
    stores_generation++;

    // The old records go. Objects nobody holds are freed (the journals
    // bring those of the stores back); held ones stay in memory only.
    for (unsigned chain = 0; chain < table_size; chain++) {
        CACHEMAP* next;
        for (CACHEMAP* object = table[chain]; object != nullptr; object = next) {
            next = object->chain_next;
            if (object->store == nullptr)
                continue;
            if (object->refcount == 0) {
                forget_unlocked(object);
            } else {
                object->flags &= ~CACHE_DISK;
                object->store = nullptr;
            }
        }
    }
    for (Store* store : old)
        delete store;

    // Every journal is read before any is rewritten: an object found in two
    // stores settles in one of them before either journal is written.
    for (Store* store : stores) {
        if (!store->has_directory() || *store->enabled == 0)
            continue;
        // The store's own directory is made when missing; its
        // subdirectories come with their first files.
        if (access(store->path->c_str(), F_OK) != 0)
            create_recursive_directory(store->path->c_str());
        store->entries = 0;
        store->bytes = 0;
        long lines = journal_read(store);
        if (swept_directories.insert(*store->path).second)
            sweep_unnamed_files(store, lines);
    }
    for (Store* store : stores)
        if (store->has_directory() && *store->enabled != 0)
            journal_write(store);
}

void CacheSection::sweep_unnamed_files(Store* store, long journal_lines) {
    std::set<std::string> named;
    char path[1024];
    for (unsigned chain = 0; chain < table_size; chain++)
        for (CACHEMAP* object = table[chain]; object != nullptr; object = object->chain_next)
            if (object->store == store && (object->flags & CACHE_DISK)) {
                filename(object, path, sizeof path);
                named.insert(path);
            }
    named.merge(queued_deletions());

    uint64_t files = 0;
    uint64_t bytes = 0;
    for (unsigned number = 0; number < STORE_DIRECTORIES; number++) {
        char directory[1024];
        snprintf(directory, sizeof directory, "%s/%.2x", store->path->c_str(), number);
        DIR* listing = s_opendir(directory);
        if (listing == nullptr)
            continue; // made with its first file
        while (struct dirent* entry = readdir(listing)) {
            // Only names this cache gives its files; anything else there is
            // somebody else's. A file written anew that a stop left under
            // its own name was never an object's.
            int length = snprintf(path, sizeof path, "%s/%s", directory, entry->d_name);
            if (length < 0 || static_cast<size_t>(length) >= sizeof path)
                continue;
            bool rewrite_left = strspn(entry->d_name, "0123456789abcdef") == 2 * MD5_DIGEST_BYTES &&
                                strcmp(entry->d_name + 2 * MD5_DIGEST_BYTES,
                                       STORE_REWRITE_SUFFIX) == 0;
            if (!rewrite_left &&
                (!store_holds_path(store, path) ||
                 strspn(entry->d_name, "0123456789abcdef") != 2 * MD5_DIGEST_BYTES ||
                 named.count(path) != 0))
                continue;
            struct stat status;
            if (fstatat(dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == -1 ||
                !S_ISREG(status.st_mode))
                continue;
            if (unlinkat(dirfd(listing), entry->d_name, 0) == -1) {
                int error = errno;
                putlog(LOG_ERROR, "[system: unlink:%d:%s], in %s, unable to delete %s", error,
                       strerror(error), "sweep_unnamed_files", path);
                continue;
            }
            files++;
            bytes += static_cast<uint64_t>(status.st_size);
        }
        closedir(listing);
    }
    if (files == 0)
        return;
    if (journal_lines == 0)
        putlog(LOG_WARNING, "cache:  store: %s journal empty, all cached objects have been lost",
               store->path->c_str());
    putlog(LOG_WARNING, "cache: store: %s: removed %llu files (%llu bytes) that no journal line names",
           store->path->c_str(), static_cast<unsigned long long>(files),
           static_cast<unsigned long long>(bytes));
}

std::set<std::string> CacheSection::queued_deletions() {
    std::set<std::string> paths;
    pthread_mutex_lock(&unlink_mutex);
    for (const UnlinkEntry& entry : unlink_queue)
        paths.insert(entry.path);
    pthread_mutex_unlock(&unlink_mutex);
    return paths;
}

void CacheSection::select_store(CONNECTION_T* connection, CACHEMAP* object) {
    if (connection == nullptr)
        FATAL("src/cache");
    object->store = nullptr;
    if (!journal_key_storable(object->key)) {
        size_t length = strlen(object->key);
        if (length > JOURNAL_KEY_MAX && !stores.empty())
            putlog(LOG_CACHE, "key of %zu characters longer than %zu, kept in memory only",
                   length, JOURNAL_KEY_MAX);
        return;
    }
    // The policy's choice among every candidate, and among those that can
    // be written. A copy whose choice is a store on a full disk goes to the
    // best store that can be written, where it outlives a restart as the
    // administrator meant stores for this client to; without one it is
    // kept in memory only, as a copy for which no store is configured. The
    // full store counts it among the copies it did not keep.
    Store* chosen = nullptr;
    double best = 0;
    double best_writable = 0;
    for (Store* store : stores) {
        if (*store->enabled == 0 || !store->has_directory() || *store->limit == 0)
            continue;
        if (store->over_limit())
            store->diskfull = true;
        if (!profile_find(connection->profiles, *store->profiles))
            continue;
        double value;
        if (*store_policy == 0)
            value = static_cast<double>(store->bytes);
        else if (*store_policy == 1)
            value = static_cast<double>(static_cast<uint64_t>(
                static_cast<double>(store->bytes) / static_cast<double>(*store->limit) * 100.0));
        else
            continue;
        if (chosen == nullptr || value < best) {
            chosen = store;
            best = value;
        }
        if (store->writable() && (object->store == nullptr || value < best_writable)) {
            object->store = store;
            best_writable = value;
        }
    }
    if (chosen != nullptr && !chosen->writable())
        chosen->copies_not_kept++;
}

// ---- Files ---------------------------------------------------------------------------

bool CacheSection::disk_create(CACHEMAP* object) {
    Store* store = object->store;
    char path[1024];
    unsigned number = filename(object, path, sizeof path);
    char directory[1024];
    snprintf(directory, sizeof directory, "%s/%.2x", store->path->c_str(), number);
    bool full = false;
    if (mkdir(directory, 0755) == -1 && errno != EEXIST) {
        int error = errno;
        full = store_write_failed(store, error, "mkdir", "disk_create");
        if (!full) {
            putlog(LOG_ERROR, "cache: %s [%d:%s]", directory, error, strerror(error));
            putlog(LOG_ERROR, "cache: failed to create cache directory structure in store: %s",
                   store->path->c_str());
        }
    }
    // A replaced object's file is about to be this object's: its pending
    // deletion is withdrawn first.
    unlink_list_zap(path);
    int fd = -1;
    if (!full) {
        fd = s_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd == -1) {
            int error = errno;
            full = store_write_failed(store, error, "open", "disk_create");
            if (!full)
                putlog(LOG_ERROR, "cache: %s [%d:%s]", store->path->c_str(), error,
                       strerror(error));
        }
    }
    if (fd == -1) {
        if (!full) {
            object->store = nullptr; // goes on in memory only
            return true;
        }
        store_refused_copy(object, store->write_refused);
        object->refcount++;
        invalidate_unlocked(object);
        clean();
        return false;
    }
    object->fd = fd;
    store->entries++;
    object->flags |= CACHE_DISK;
    journal_add(object);
    return true;
}

bool CacheSection::disk_map(CACHEMAP* object) {
    if (!(object->flags & CACHE_DISK) || object->addr != nullptr || object->fd != -1 ||
        object->refcount != 0)
        FATAL("src/cache");
    char path[1024];
    filename(object, path, sizeof path);
    int fd = s_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd == -1)
        return false;
    struct stat status;
    if (fstat(fd, &status) == -1) {
        int error = errno;
        putlog(LOG_ERROR, "[system: fstat:%d:%s], in %s, unable to return information about %s",
               error, strerror(error), "cache_open", path);
        close(fd);
        return false;
    }
    // A file that is not the journalled object (cut short, emptied,
    // grown) is never served: what it holds cannot be told complete.
    if (status.st_size <= 0 || static_cast<uint64_t>(status.st_size) != object->size) {
        putlog(LOG_ERROR, "cache: file meta information didn't match journaled data");
        close(fd);
        return false;
    }
    size_t size = static_cast<size_t>(status.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        int error = errno;
        putlog(LOG_ERROR, "[system: mmap:%d:%s], in %s, cache: unable to create memory map", error,
               strerror(error), "cache_open");
        memory_line();
        close(fd);
        return false;
    }
    close(fd);
    object->mtime = status.st_mtime + gmtoffset;
    object->atime = status.st_atime + gmtoffset;
    object->addr = static_cast<char*>(mapped);
    object->maplen = size;
    object->flags |= CACHE_MEM;
    // Mapped whatever memory holds: its pages are the file's (memory_room.cpp).
    object->charged = size;
    mem_bytes += size;
    mem_objects++;
    lru_add(object);
    if (performance_log != nullptr)
        performance_log->set_cache_mmaps_created(1);
    if (madvise(mapped, size, MADV_WILLNEED) == -1) {
        int error = errno;
        putlog(LOG_ERROR, "[system: madvise:%d:%s], in %s, cache: unable to create memory map", error,
               strerror(error), "cache_open");
        memory_line();
    }
    return true;
}

void CacheSection::disk_delete(CACHEMAP* object) {
    Store* store = object->store;
    if (!(object->flags & CACHE_DISK) || object->addr != nullptr || store == nullptr)
        FATAL("src/cache");
    putlog(LOG_CACHE, "debug: unlinking: %s", object->key);
    if (object->fd != -1) {
        close(object->fd);
        object->fd = -1;
    }
    if (store->has_directory()) {
        char path[1024];
        filename(object, path, sizeof path);
        unlink_list_add(path, object->key);
    }
    store->bytes = store->bytes > object->size ? store->bytes - object->size : 0;
    if (store->entries > 0)
        store->entries--;
    object->flags &= ~CACHE_DISK;
}

void CacheSection::store_forget(CACHEMAP* object) {
    if (object->flags & CACHE_MEM)
        mem_delete(object);
    if (object->flags & CACHE_DISK)
        disk_delete(object);
    object->store = nullptr;
}

// ---- A full disk ----------------------------------------------------------------------

namespace {

// Looks for room on the store's disk: reserves it in a file of its own in
// the store directory (STORE_ROOM_PROBE_FILE), then gives it back and
// deletes the file. A reservation rather than a look at the free count, so
// that a quota is met as a write meets it. 0 when the room is there;
// otherwise the errno, and in *call the call that failed.
int store_room_probe(const std::string& directory, const char** call) {
    std::string path = directory + "/" + STORE_ROOM_PROBE_FILE;
    int fd = s_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        *call = "open";
        return errno;
    }
    int error = 0;
    struct statvfs disk;
    if (fstatvfs(fd, &disk) == -1) {
        *call = "fstatvfs";
        error = errno;
    } else {
        uint64_t size = static_cast<uint64_t>(disk.f_blocks) * disk.f_frsize;
        uint64_t wanted = std::min(DISK_FULL_FREE_MIN, size / DISK_FULL_FREE_SHARE);
        error = wanted > 0 ? posix_fallocate(fd, 0, static_cast<off_t>(wanted)) : 0;
        if (error != 0)
            *call = "posix_fallocate";
        // The room goes back at once, even where the name would stay.
        if (ftruncate(fd, 0) == -1 && error == 0) {
            *call = "ftruncate";
            error = errno;
        }
    }
    close(fd);
    if (unlink(path.c_str()) == -1 && error == 0) {
        *call = "unlink";
        error = errno;
    }
    return error;
}

} // namespace

bool CacheSection::store_write_failed(Store* store, int error, const char* call,
                                      const char* caller) {
    if (store == nullptr || !disk_full_error(error))
        return false;
    store->diskfull = true;
    store->disk_refused = true;
    if (!store->writable())
        return true;
    store->write_refused = error;
    store->room_probe_at = clock(nullptr) + STORE_ROOM_PROBE_GAP;
    store->copies_not_kept = 0;
    putlog(LOG_ERROR,
           "[system: %s:%d:%s], in %s, cache: disk store %s cannot be written: no copy is stored "
           "there until it has room again",
           call, error, strerror(error), caller, store->path->c_str());
    return true;
}

bool CacheSection::store_refused_copy(CACHEMAP* object, int error) {
    Store* store = object->store;
    if (store == nullptr || store->writable() || !disk_full_error(error))
        return false;
    // A copy withdrawn before (and still filled for its followers) was
    // counted or lost already.
    if (!(object->flags & CACHE_INVALID))
        store->copies_not_kept++;
    return true;
}

bool CacheSection::stores_look_for_room(time_t now) {
    bool still_full = false;
    for (Store* store : stores) {
        if (store->writable() || store->probing || now < store->room_probe_at)
            continue;
        store->room_probe_at = now + STORE_ROOM_PROBE_GAP;
        if (journal_thread_running) {
            // The journal thread asks the disk, holding up neither this
            // request nor the cache.
            store->room_probe_due = true;
            pthread_cond_signal(&journal_cond);
        } else if (store_probe_room(store, false)) {
            still_full = true;
        }
    }
    return still_full;
}

bool CacheSection::store_probe_room(Store* store, bool letting_in) {
    std::string directory = *store->path;
    store->probing = true;
    if (letting_in)
        unlock();
    const char* call = "";
    int error = store_room_probe(directory, &call);
    if (letting_in)
        mutex_lock();
    store->probing = false;
    pthread_cond_broadcast(&rewrite_done_cond);
    if (disk_full_error(error)) {
        // Still full: the next cleaning makes room, as after a write the
        // disk refused.
        store->diskfull = store->disk_refused = true;
        return true;
    }
    // Anything else is no full disk: writing resumes, and the writes
    // themselves say what fails.
    if (error != 0)
        putlog(LOG_ERROR,
               "[system: %s:%d:%s], in %s, cache: cannot look for room on the disk of store %s",
               call, error, strerror(error), "store_probe_room", directory.c_str());
    store_writable_again(store, directory);
    return false;
}

void CacheSection::store_writable_again(Store* store, const std::string& directory) {
    putlog(LOG_ERROR, "cache: disk store %s can be written again, %llu copies not kept there "
           "meanwhile",
           directory.c_str(), static_cast<unsigned long long>(store->copies_not_kept));
    store->write_refused = 0;
    store->copies_not_kept = 0;
    store->disk_refused = false;
    store->diskfull = store->over_limit();
    if (!store->journal_behind)
        return;
    // The journal missed deletions and finished copies; the table knows
    // them all. It is rewritten whole now, not after the usual gap.
    store->last_rewrite = 0;
    if (journal_thread_running) {
        store->rewrite_due = true;
        pthread_cond_signal(&journal_cond);
    } else {
        journal_write(store);
    }
}

void CacheSection::store_grow(CACHEMAP* object, size_t length) {
    Store* store = object->store;
    if (store == nullptr)
        return;
    store->bytes += length;
    if (store->over_limit())
        store->diskfull = true;
}

bool CacheSection::store_over_limit(CACHEMAP* object) {
    Store* store = object->store;
    if (store == nullptr || !store->over_limit())
        return false;
    store->diskfull = true;
    return true;
}

void CacheSection::touch_unlocked(CACHEMAP* object, bool also_mtime) {
    object->atime = clock(nullptr);
    lru_touch(object);
    if (also_mtime)
        object->mtime = object->atime;
    if (object->store != nullptr && (object->flags & CACHE_DISK)) {
        struct timespec times[2];
        times[0].tv_sec = object->atime - gmtoffset;
        times[0].tv_nsec = 0;
        times[1].tv_sec = object->mtime - gmtoffset;
        times[1].tv_nsec = 0;
        // The journal holds the same times: a failure here costs nothing.
        if (object->fd != -1) {
            futimens(object->fd, times);
        } else {
            char path[1024];
            filename(object, path, sizeof path);
            utimensat(AT_FDCWD, path, times, 0);
        }
    }
    journal_add(object);
}

// ---- MD5 texts -----------------------------------------------------------------------

void CacheSection::md5_again(CACHEMAP* object) {
    char text[MD5_TEXT_SIZE];
    if (object->store != nullptr && *object->store->md5 == 1 && object->addr != nullptr &&
        store_md5_text(object->addr, object->size, nullptr, 0, text))
        memcpy(object->md5, text, sizeof object->md5);
    else
        strcpy(object->md5, "0");
}

int CacheSection::md5_check(CACHEMAP* object) {
    if (object->flags & CACHE_WRITING)
        return 1;
    if (object->store == nullptr || *object->store->md5 != 1 || object->addr == nullptr) {
        strcpy(object->md5, "0");
        return 1;
    }
    char text[MD5_TEXT_SIZE];
    if (!store_md5_text(object->addr, object->size, nullptr, 0, text))
        return 1; // nothing to compare with; the bytes are not judged
    if (!md5_recorded(object->md5)) {
        memcpy(object->md5, text, sizeof object->md5);
        return 1;
    }
    if (strcmp(object->md5, text) == 0)
        return 1;
    putlog(LOG_ERROR, "cache: md5 check: mismatch, expected: [%s] got: [%s]", object->md5, text);
    return 0;
}

// ---- The store half of cleaning --------------------------------------------------------

void CacheSection::stores_warn_over_limit() {
    for (Store* store : stores) {
        if (!store->has_directory() || !store->over_limit())
            continue;
        putlog(LOG_ERROR, "cache: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%",
               store->path->c_str(), store->entries, static_cast<unsigned long long>(store->bytes),
               store_percent(store));
        putlog(LOG_ADVICE, "cache: disk store %s is underdimensioned, please consider increasing it",
               store->path->c_str());
    }
}

void CacheSection::stores_clean_begin() {
    for (Store* store : stores) {
        if (!store->has_directory())
            continue;
        putlog(LOG_CACHE,
               "before cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, "
               "diskfull: %d",
               store->path->c_str(), store->entries, static_cast<unsigned long long>(store->bytes),
               store_percent(store), store->diskfull ? 1 : 0);
        store->clean_start = store->bytes;
        store->clean_start_entries = store->entries;
        if (store->diskfull || store->over_limit()) {
            // The free extra below what the store may hold: a store over
            // its limit comes back within it. A full disk gets room below
            // what is in use, at least a share of it.
            uint64_t level = store->bytes < *store->limit ? store->bytes : *store->limit;
            uint64_t reduction = *store->free_extra;
            if (store->disk_refused) {
                uint64_t share = store->bytes / DISK_FULL_FREE_SHARE;
                reduction = std::max({reduction, share, DISK_FULL_FREE_MIN});
            }
            store->clean_target = level > reduction ? level - reduction : 0;
        } else {
            store->clean_target = *store->limit;
        }
    }
}

bool CacheSection::store_sheds(CACHEMAP* object) {
    return object->store->bytes > object->store->clean_target;
}

void CacheSection::stores_clean_end() {
    for (Store* store : stores) {
        if (!store->has_directory())
            continue;
        uint64_t freed = store->clean_start > store->bytes ? store->clean_start - store->bytes : 0;
        int files = store->clean_start_entries - store->entries;
        putlog(LOG_CACHE, "cleaning freed: disk store: %s, entries: %d, bytes: %llu",
               store->path->c_str(), files > 0 ? files : 0, static_cast<unsigned long long>(freed));
        // A store is no longer full once the cleaning actually brought it
        // down to its target: a mark cleared with nothing freed would leave
        // a full disk refusing every new object without cleaning it again.
        // A store only marked for its limit is not full once within it.
        // A store whose disk refused a write stays full until room is found
        // on it.
        bool came_down = freed > 0 && store->bytes <= store->clean_target;
        if (store->diskfull && (came_down || (!store->disk_refused && !store->over_limit()))) {
            store->diskfull = !store->writable();
            store->disk_refused = false;
        } else if (store->disk_refused && freed == 0) {
            putlog(LOG_ERROR, "cache: disk store %s is full and cleaning freed nothing",
                   store->path->c_str());
        }
        putlog(LOG_CACHE,
               "after cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, "
               "diskfull: %d",
               store->path->c_str(), store->entries, static_cast<unsigned long long>(store->bytes),
               store_percent(store), store->diskfull ? 1 : 0);
    }
}
