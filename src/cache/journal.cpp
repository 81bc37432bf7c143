// The journal of each store: appending a line per state change, rewriting
// the whole journal, and reading it back into the object table.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "cache/cache.h"
#include "cache/freshness.h"
#include "cache/journal.h"
#include "cache/store.h"
#include "core/compat.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc_time.h"

namespace {

// Bytes the rewrite collects before each write while it holds the mutex.
const size_t REWRITE_BUFFER = 256 * 1024;
// Chains of the table walked per hold of the mutex by a rewrite that lets
// other threads in (a few thousand objects in a large cache, well under a
// millisecond of formatting).
const unsigned REWRITE_CHAINS_PER_HOLD = 2048;
// Lines journalled during such a rewrite that it writes without the mutex
// before it appends the rest, and swaps the journals, under it.
const size_t REWRITE_TAIL_UNDER_MUTEX = 64 * 1024;
// Rounds of writing those lines without the mutex before the rest is
// written under it whatever its size.
const int REWRITE_TAIL_ROUNDS = 4;

void journal_path(const Store* store, const char* name, char* path, size_t size) {
    snprintf(path, size, "%s/%s", store->path->c_str(), name);
}

// Writes the whole range to the descriptor; false (errno set) on a failed
// or short write.
bool write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written == -1 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The rewritten journal, collected in a buffer and written in large pieces;
// the first failure is kept, for the rewrite to report under the mutex,
// and everything after it is dropped.
class JournalFile {
public:
    JournalFile(int fd, const char* path) : fd_(fd), path_(path) { buffer_.reserve(REWRITE_BUFFER); }

    void line(const JournalLine& line) {
        if (failed_)
            return;
        // Formatted in place at the end of the buffer: a line is as long as
        // its key, up to JOURNAL_LINE_MAX.
        size_t at = buffer_.size();
        size_t room = journal_line_room(line);
        buffer_.resize(at + room + 1);
        size_t length = journal_format(line, &buffer_[at], room);
        if (length == 0) {
            buffer_.resize(at); // no key of a store is this long
            return;
        }
        buffer_[at + length] = '\n';
        buffer_.resize(at + length + 1);
    }
    // Lines already formatted, each with its line end.
    void text(const std::string& lines) {
        if (!failed_)
            buffer_ += lines;
    }
    size_t buffered() const { return buffer_.size(); }
    bool flush() {
        if (failed_ || buffer_.empty())
            return !failed_;
        if (!write_all(fd_, buffer_.data(), buffer_.size()))
            fail("write");
        buffer_.clear();
        return !failed_;
    }
    bool sync() {
        if (failed_ || fsync(fd_) == 0)
            return !failed_;
        fail("fsync");
        return false;
    }
    int error() const { return error_; }
    const char* call() const { return call_; }
    // The failure in the shape of its call.
    void log_failure() const {
        if (strcmp(call_, "write") == 0)
            putlog(LOG_ERROR, "[system: write:%d:%s], cache: [%s], failed to write to [%d] %s",
                   error_, strerror(error_), "journal_write", fd_, path_);
        else
            putlog(LOG_ERROR, "[system: fsync:%d:%s], in %s, unable to write in journal", error_,
                   strerror(error_), "journal_write");
    }

private:
    void fail(const char* call) {
        failed_ = true;
        error_ = errno;
        call_ = call;
    }

    int fd_;
    const char* path_;
    std::string buffer_;
    bool failed_ = false;
    int error_ = 0;
    const char* call_ = "";
};

} // namespace

void CacheSection::journal_close(Store* store) {
    if (store->journal_fd == -1)
        return;
    fsync(store->journal_fd);
    close(store->journal_fd);
    store->journal_fd = -1;
}

void CacheSection::journal_missed(Store* store) {
    if (store->journal_behind)
        return;
    store->journal_behind = true;
    journals_behind.insert(*store->path);
}

bool CacheSection::journal_append(Store* store, const char* line, size_t length) {
    char path[1024];
    journal_path(store, "journal", path, sizeof path);
    if (store->journal_fd == -1) {
        store->journal_fd = s_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        store->journal_lines = 0;
        if (store->journal_fd == -1) {
            int error = errno;
            if (!store_write_failed(store, error, "open", "journal_add"))
                putlog(LOG_ERROR, "[system: open:%d:%s], in %s, unable to open file %s", error,
                       strerror(error), "journal_add", path);
            return false;
        }
        putlog(LOG_CACHE, "opened new %s", path);
    }
    if (write_all(store->journal_fd, line, length))
        return true;
    int error = errno;
    if (!store_write_failed(store, error, "write", "journal_add"))
        putlog(LOG_ERROR, "[system: write:%d:%s], cache: [%s], failed to write to [%d] %s", error,
               strerror(error), "journal_add", store->journal_fd, path);
    return false;
}

int CacheSection::journal_add(CACHEMAP* object) {
    Store* store = object->store;
    if (store == nullptr || !store->has_directory())
        return 1;
    // Not tried at every state change while its disk is full: the journal
    // is rewritten whole once the store can be written again. Only a
    // rewrite under way takes the line, into the end of the new journal.
    if (!store->writable() && !store->rewriting) {
        journal_missed(store);
        return -1;
    }
    // An appended line starts with its line end, so that a line torn by a
    // crash stays a line of its own, which the reader skips. Its area is as
    // long as its key: an area of the longest line on the stack would stay
    // resident in every worker that ever stored an object.
    JournalLine fields = journal_line_of(object);
    std::string text(journal_line_room(fields) + 1, '\n');
    char* line = &text[0];
    size_t length = journal_format(fields, line + 1, text.size() - 1);
    bool written = store->writable() && length > 0 && journal_append(store, line, length + 1);
    if (!written)
        journal_missed(store);
    int result = written ? 1 : -1;
    // A rewrite under way has its snapshot: the line goes to the end of
    // the new journal as well, where it supersedes the snapshot's.
    if (store->rewriting && length > 0)
        store->rewrite_tail.append(line + 1, length).push_back('\n');
    if (!store->writable())
        return result;
    store->journal_lines++;
    unsigned threshold = *journal_threshold != 0 ? *journal_threshold : JOURNAL_DEFAULT_THRESHOLD;
    if (store->journal_lines < threshold || store->rewriting || store->rewrite_due)
        return result;
    if (!journal_thread_running) {
        journal_write(store);
    } else if (store->last_rewrite == 0 ||
               clock(nullptr) >= store->last_rewrite + JOURNAL_REWRITE_GAP) {
        // The journal thread rewrites it, without holding up this request.
        store->rewrite_due = true;
        pthread_cond_signal(&journal_cond);
    }
    return result;
}

void CacheSection::journal_write(Store* store) { journal_rewrite(store, false); }

void CacheSection::journal_rewrite(Store* store, bool letting_in) {
    time_t now = clock(nullptr);
    if (store->rewriting)
        return;
    if (store->last_rewrite != 0 && now < store->last_rewrite + JOURNAL_REWRITE_GAP)
        return;
    // A rewrite that fails waits its turn like one that succeeds, instead
    // of walking the table again at every appended line.
    store->last_rewrite = now;
    char path[1024];
    char fresh[1024];
    journal_path(store, "journal", path, sizeof path);
    journal_path(store, "journal.new", fresh, sizeof fresh);
    int fd = s_open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        if (!store_write_failed(store, errno, "open", "journal_write"))
            putlog(LOG_ERROR, "cache: failed to open new journal: %s", fresh);
        return;
    }
    putlog(LOG_CACHE, "writing new journal for %s", store->path->c_str());
    // A store whose journal missed state changes is no longer behind once
    // this one is in place: the table knows them all.
    std::string directory = *store->path;
    store->rewriting = true;
    store->rewrite_tail.clear();

    JournalFile out(fd, fresh);
    // Files whose deletion is pending come first, as dead objects, so that
    // a restart deletes them even though their objects are gone from the
    // table; a later line of a live object of the same key supersedes them.
    pthread_mutex_lock(&unlink_mutex);
    for (const UnlinkEntry& entry : unlink_queue) {
        if (entry.key.empty() || !store_holds_path(store, entry.path.c_str()))
            continue;
        JournalLine line = {};
        line.flags = CACHE_INVALID | CACHE_DISK;
        line.key = entry.key.c_str();
        out.line(line);
    }
    pthread_mutex_unlock(&unlink_mutex);
    // Letting other threads in between the slices, each line is the state
    // of its object when its slice was walked; whatever changes after the
    // rewrite began is also journalled into the store's rewrite tail, which
    // ends the new journal, so the last line of every key is its state.
    for (unsigned first = 0; first < table_size; first += REWRITE_CHAINS_PER_HOLD) {
        unsigned last = std::min(first + REWRITE_CHAINS_PER_HOLD, table_size);
        for (unsigned chain = first; chain < last; chain++)
            for (CACHEMAP* object = table[chain]; object != nullptr; object = object->chain_next)
                if (object->store == store)
                    out.line(journal_line_of(object));
        if (letting_in) {
            unlock();
            out.flush();
            mutex_lock();
        } else if (out.buffered() >= REWRITE_BUFFER) {
            out.flush();
        }
    }
    // The snapshot is synced without the mutex, and so are the lines that
    // came meanwhile while there are many; the last few are appended under
    // the mutex, where no further line can come before the swap. Like any
    // appended line they are not synced.
    bool synced = false;
    for (int round = 0; letting_in && round < REWRITE_TAIL_ROUNDS; round++) {
        if (synced && store->rewrite_tail.size() < REWRITE_TAIL_UNDER_MUTEX)
            break;
        out.text(store->rewrite_tail);
        store->rewrite_tail.clear();
        unlock();
        out.flush();
        if (!synced)
            synced = out.sync();
        mutex_lock();
    }
    out.text(store->rewrite_tail);
    store->rewrite_tail.clear();
    store->rewrite_tail.shrink_to_fit();
    bool written = out.flush() && (synced || out.sync());
    if (!written && !store_write_failed(store, out.error(), out.call(), "journal_write"))
        out.log_failure();
    if (close(fd) == -1) {
        int error = errno;
        if (!store_write_failed(store, error, "close", "journal_write"))
            putlog(LOG_ERROR, "[system: close:%d:%s], in %s, unable to close the file pointer",
                   error, strerror(error), "journal_write");
        written = false;
    }
    if (written && rename(fresh, path) == -1) {
        int error = errno;
        if (!store_write_failed(store, error, "rename", "journal_write"))
            putlog(LOG_ERROR, "[system: rename:%d:%s], in %s, unable to change the name of file",
                   error, strerror(error), "journal_write");
        unlink(fresh);
        written = false;
    } else if (!written) {
        unlink(fresh);
        putlog(LOG_ERROR, "cache: journal of %s not rewritten, the old one stays in use",
               store->path->c_str());
    }
    store->rewriting = false;
    pthread_cond_broadcast(&rewrite_done_cond);
    if (!written)
        return;
    store->journal_behind = false;
    journals_behind.erase(directory);
    // Every line of the old journal is in the new one: its appends end here,
    // and the next append opens the new one. Closing the old one frees its
    // blocks (it is no longer named), which takes a while for a long one.
    int old_journal = store->journal_fd;
    store->journal_fd = -1;
    store->journal_lines = 0;
    if (letting_in)
        unlock();
    if (old_journal != -1)
        close(old_journal);
    store_sync_directory(directory.c_str(), "journal_write");
    if (letting_in)
        mutex_lock();
}

void CacheSection::wait_for_rewrites() {
    for (;;) {
        bool busy = false;
        for (Store* store : stores)
            busy = busy || store->rewriting || store->probing;
        if (!busy)
            return;
        cond_wait(&rewrite_done_cond);
    }
}

void CacheSection::journal_thread() {
    mutex_lock();
    journal_thread_running = true;
    for (;;) {
        // Room the memory cache got back within its quiet period is said
        // when that ends: the only time this thread wakes without a call.
        time_t room_wait = memory_room_wait();
        Store* due = nullptr;
        for (Store* store : stores)
            if ((store->rewrite_due || store->room_probe_due) && due == nullptr)
                due = store;
        if (due == nullptr) {
            if (room_wait < 0) {
                cond_wait(&journal_cond);
            } else {
                struct timespec deadline = monotonic_deadline_ms(int64_t(room_wait) * 1000);
                cond_timedwait(&journal_cond, &deadline);
            }
            continue;
        }
        if (due->room_probe_due) {
            due->room_probe_due = false;
            if (!due->writable() && store_probe_room(due, true))
                clean();
            continue;
        }
        due->rewrite_due = false;
        // Not while its disk is full: it is rewritten once it has room.
        if (due->writable())
            journal_rewrite(due, true);
    }
}

void* journal_thread(void*) {
    if (cache_section != nullptr)
        cache_section->journal_thread();
    return nullptr;
}

// Takes the journal line for an object of the table: the object gets the
// line's state and this store.
void CacheSection::journal_apply(Store* store, CACHEMAP* object, const JournalLine& line) {
    object->size = line.size;
    // The mapping and its condition are this process's, not the journal's.
    const unsigned live_bits = CACHE_MEM | CACHE_CONDVAR;
    object->flags = (line.flags & ~live_bits) | (object->flags & live_bits);
    object->atime = static_cast<time_t>(line.atime);
    object->mtime = static_cast<time_t>(line.mtime);
    if (line.has_freshness) {
        object->minage = static_cast<int>(line.minage > INT32_MAX ? INT32_MAX : line.minage);
        object->maxage = static_cast<int>(line.maxage > INT32_MAX ? INT32_MAX : line.maxage);
        object->maxnoexp = static_cast<int>(line.maxnoexp > INT32_MAX ? INT32_MAX : line.maxnoexp);
        object->lmfactor = line.lmfactor;
    } else {
        select_refresh(nullptr, object);
    }
    if (line.md5 != nullptr) {
        strncpy(object->md5, line.md5, sizeof object->md5 - 1);
        object->md5[sizeof object->md5 - 1] = '\0';
    }
    if (line.has_age) {
        // Seconds beyond what milliseconds hold are held at the largest.
        const uint64_t most_seconds = static_cast<uint64_t>(INT64_MAX / 1000);
        object->response_ms = static_cast<int64_t>(
            (line.response_time > most_seconds ? most_seconds : line.response_time) * 1000);
        object->initial_age_ms = line.initial_age > most_seconds
                                     ? INT64_MAX
                                     : static_cast<int64_t>(line.initial_age) * 1000;
    } else {
        // A journal that did not keep the age: the stored Date and Age give
        // it, counted from the stored time, when the header is next read.
        object->response_ms = 0;
        int64_t stored_ms = static_cast<int64_t>(object->mtime) * 1000;
        object->initial_age_ms =
            object->header != nullptr ? corrected_initial_age(object->header, 0, stored_ms) : -1;
    }
    object->store = store;
}

// One line read from the store's journal.
void CacheSection::journal_take(Store* store, const JournalLine& line) {
    unsigned chain = cache_chain(line.key);
    CACHEMAP* object = find_object_unlocked(chain, line.key);
    if (object != nullptr) {
        if (object->refcount > 0)
            return;
        if (object->store != store) {
            // Of two stores, the newer copy wins. A copy kept in memory only
            // gives way to the store's: nobody holds it, and the store's
            // file would otherwise be nobody's.
            if (object->store != nullptr && object->mtime > static_cast<time_t>(line.mtime))
                return;
            store_forget(object);
        }
    } else {
        object = cachemap_new(false);
        char* key = object != nullptr ? xstrdup(line.key) : nullptr;
        if (key == nullptr) {
            free(object); // no memory for it: the object is not restored
            return;
        }
        object->key = key;
        table_append(chain, object);
    }
    journal_apply(store, object, line);
}

long CacheSection::journal_read(Store* store) {
    char path[1024];
    journal_path(store, "journal", path, sizeof path);
    int fd = s_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd == -1) {
        journal_path(store, "journal.new", path, sizeof path);
        fd = s_open(path, O_RDONLY | O_CLOEXEC, 0);
    }
    if (fd == -1) {
        putlog(LOG_WARNING, "cache:  store: %s journal missing, all cached objects have been lost",
               store->path->c_str());
        return -1;
    }
    putlog(LOG_CACHE, "reading journal: %s", path);
    long taken = 0;
    JournalReader reader(fd);
    while (char* text = reader.next()) {
        JournalLine line;
        if (journal_parse(text, &line)) {
            journal_take(store, line);
            taken++;
        }
    }
    if (reader.read_failed()) {
        int error = errno;
        putlog(LOG_ERROR, "[system: read:%d:%s], in %s, unable to read file %s", error,
               strerror(error), "journal_read", path);
    }
    close(fd);

    // The last line of each key decided its object's state: finished
    // objects on disk stay; unfinished, invalid and temporary ones go, with
    // their files.
    const unsigned kept_mask = CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD;
    // A journal that missed state changes while its disk was full (read
    // back at a reload) may name copies deleted meanwhile: one whose file
    // waits for deletion, or is gone or not its size, is not taken back.
    std::set<std::string> deleting = queued_deletions();
    bool behind = journals_behind.count(*store->path) != 0;
    for (unsigned chain = 0; chain < table_size; chain++) {
        CACHEMAP* next;
        for (CACHEMAP* object = table[chain]; object != nullptr; object = next) {
            next = object->chain_next;
            if (object->store != store || object->refcount != 0)
                continue;
            object->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION |
                               CACHE_BUFFERWAIT);
            if (object->flags & CACHE_DISK) {
                store->entries++;
                store->bytes += object->size;
            }
            if ((object->flags & kept_mask) == CACHE_DISK && (behind || !deleting.empty())) {
                char file[1024];
                filename(object, file, sizeof file);
                struct stat status;
                if (deleting.count(file) != 0 ||
                    (behind && (stat(file, &status) != 0 || !S_ISREG(status.st_mode) ||
                                static_cast<uint64_t>(status.st_size) != object->size)))
                    object->flags |= CACHE_INVALID;
            }
            if ((object->flags & kept_mask) == CACHE_DISK)
                continue;
            putlog(LOG_DEBUG, "cache: object %s final state was invalid: %u", object->key,
                   object->flags);
            // Unmapped, its file queued for deletion and its counts taken
            // back, freed.
            release_unlocked(object);
        }
    }
    return taken;
}
