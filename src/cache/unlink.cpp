// Deleting store files: the unlink queue, the thread that works it off one
// file at a time, and the shutdown step that empties it and rewrites the
// journals.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cache/cache.h"
#include "cache/store.h"
#include "core/compat.h"
#include "core/log.h"

namespace {

// Pause after each deletion: deleting files is slow for the disk, and the
// cache's own I/O comes first.
const useconds_t UNLINK_PAUSE_US = 10000;
// Seconds graceful_exit waits for each of the two locks.
const int GRACEFUL_EXIT_WAIT = 3;

struct timespec monotonic_in(int seconds) {
    struct timespec when;
    clock_gettime(CLOCK_MONOTONIC, &when);
    when.tv_sec += seconds;
    return when;
}

} // namespace

void CacheSection::unlink_list_add(const char* path, const char* key) {
    pthread_mutex_lock(&unlink_mutex);
    unlink_count++;
    unlink_queue.push_back(UnlinkEntry{path, key != nullptr ? key : ""});
    pthread_cond_signal(&unlink_cond);
    pthread_mutex_unlock(&unlink_mutex);
}

void CacheSection::unlink_list_zap(const char* path) {
    pthread_mutex_lock(&unlink_mutex);
    // Every deletion of the path goes: one copy's file can be queued more
    // than once (a reload drops again the copies the journal shows dropped,
    // whose files still wait), and any left behind would delete the new
    // copy's file under it.
    for (auto entry = unlink_queue.begin(); entry != unlink_queue.end();) {
        if (entry->path != path) {
            ++entry;
            continue;
        }
        entry = unlink_queue.erase(entry);
        if (unlink_count > 0)
            unlink_count--;
    }
    pthread_mutex_unlock(&unlink_mutex);
}

bool CacheSection::unlink_one(bool wait) {
    pthread_mutex_lock(&unlink_mutex);
    while (unlink_queue.empty()) {
        if (!wait) {
            pthread_mutex_unlock(&unlink_mutex);
            return false;
        }
        pthread_cond_wait(&unlink_cond, &unlink_mutex);
    }
    // Deleted under the queue's mutex: a new object of the same key that
    // withdraws the path waits for this deletion instead of racing it.
    std::string path = std::move(unlink_queue.front().path);
    // A file already gone is what was wanted.
    bool failed = unlink(path.c_str()) == -1 && errno != ENOENT;
    unlink_queue.pop_front();
    int count = unlink_count;
    if (unlink_count > 0)
        unlink_count--;
    pthread_mutex_unlock(&unlink_mutex);
    if (failed)
        putlog(LOG_ERROR, "cache: failed to delete file (1 of %d) %s", count, path.c_str());
    return true;
}

void CacheSection::unlink_thread() {
    for (;;) {
        unlink_one(true);
        usleep(UNLINK_PAUSE_US);
    }
}

void* unlink_thread(void*) {
    if (cache_section != nullptr)
        cache_section->unlink_thread();
    return nullptr;
}

void CacheSection::graceful_exit() {
    putlog(LOG_ADVICE, "cache: starting graceful exit");
    struct timespec deadline = monotonic_in(GRACEFUL_EXIT_WAIT);
    if (p_mutex_lock_until(&mutex, &deadline) != 0) {
        putlog(LOG_ERROR, "cache: graceful exit: the cache stayed busy, the journals are left as "
                          "they are");
        return;
    }
    // The rewrite takes the queue's mutex as well: without it, nothing is
    // written.
    deadline = monotonic_in(GRACEFUL_EXIT_WAIT);
    if (p_mutex_lock_until(&unlink_mutex, &deadline) != 0) {
        unlock();
        putlog(LOG_ERROR, "cache: graceful exit: the unlink queue stayed busy, the journals are "
                          "left as they are");
        return;
    }
    for (const UnlinkEntry& entry : unlink_queue)
        unlink(entry.path.c_str());
    unlink_queue.clear();
    unlink_count = 0;
    pthread_mutex_unlock(&unlink_mutex);
    // A rewrite of the journal thread under way finishes first; one that
    // does not in time leaves its store's old journal, which holds every
    // line, as it is.
    deadline = monotonic_in(GRACEFUL_EXIT_WAIT);
    for (bool busy = true; busy;) {
        busy = false;
        for (Store* store : stores)
            busy = busy || store->rewriting;
        if (busy && pthread_cond_clockwait(&rewrite_done_cond, &mutex, CLOCK_MONOTONIC,
                                           &deadline) == ETIMEDOUT)
            break;
    }
    // A journal that missed state changes (a full disk) is written too,
    // open or not: this may be the last chance before the next start.
    for (Store* store : stores) {
        if ((store->journal_fd == -1 && !store->journal_behind) || !store->has_directory() ||
            store->rewriting)
            continue;
        store->last_rewrite = 0;
        journal_write(store);
    }
    unlock();
    putlog(LOG_ADVICE, "cache: graceful exit done");
}
