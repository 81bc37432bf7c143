/*
 * Keeps idle client connections between requests and hands each back to a worker when its next
 * request arrives. Add queues a connection in pending under pending_mutex and arms a one-shot
 * epoll watch on its socket, while a connection with no request yet goes straight to process_new.
 * The pool thread's Cycle waits on the event set, moves pending into pool under mutex, hands
 * connections with input to process_new, and closes those with errors, hang-ups or an expired idle
 * limit. next_look, shared with Add, holds the earliest idle limit, so Cycle wakes no later than
 * it, and the wake-up pipe can cut a wait short. Clean and load_shedding close entries from other
 * threads by retiring them, and Cycle frees retired entries only after its events are handled.
 */
#include "net/clientpool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <limits>
#include <new>

#include "config/general.h"
#include "core/compat.h"
#include "core/daemon.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "core/log.h"
#include "core/misc_time.h"
#include "core/mem.h"
#include "core/threads.h"
#include "iface/performance.h"
#include "net/connection.h"
#include "net/socket.h"
#include "net/workers.h"

// Entries watched since the last Cycle; guarded by pending_mutex and reset there.
int wakepipe_calls = 0;
// Connections Add handed to a worker before their first request since the last Cycle, which
// reports them as connections handled; guarded by pending_mutex.
int new_client = 0;

// A watched descriptor reports input (a request, or the end of the stream)
// once per stay; errors and hang-ups are always reported.
static const uint32_t WATCH_EVENTS = EPOLLIN | EPOLLONESHOT;
static const int DEFAULT_TIMEOUT = 60;

// Whole seconds: entry ages, idle limits and next_look all use this clock.
static time_t pool_clock() {
    return static_cast<time_t>(monotonic_seconds());
}

// A connection that has served a request waits up to its keep-alive time for the next; one that
// has served none gets its plain time-out.
static int idle_limit(const CONNECTION_T* connection) {
    return connection->requests > 0 ? connection->keepalive_timeout : connection->timeout;
}

static void pool_setup_failed(const char* call, const char* what) {
    // errno is saved first because putlog may change it.
    int error = errno;
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, client pool %s unavailable", call, error,
           strerror(error), "ClientPool", what);
    FATAL("src/clientpool");
}

ClientPool::ClientPool()
    : epoll_fd(-1), next_look(std::numeric_limits<time_t>::max()), last_sweep(-1) {
    if (pipe2(wakepipe, O_NONBLOCK | O_CLOEXEC) == -1)
        pool_setup_failed("pipe", "wake-up pipe");
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd == -1)
        pool_setup_failed("epoll_create1", "event set");
    // The pipe stays level-triggered: its entry carries no pool entry.
    struct epoll_event pipe_event = {};
    pipe_event.events = EPOLLIN;
    // A null pointer marks the pipe's events in Cycle; every pool entry's event carries a non-null
    // pointer.
    pipe_event.data.ptr = nullptr;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wakepipe[0], &pipe_event) == -1)
        pool_setup_failed("epoll_ctl", "wake-up pipe");
    pthread_mutex_init(&mutex, nullptr);
    pthread_mutex_init(&pending_mutex, nullptr);
}

ClientPool::~ClientPool() {
    for (std::list<clientpool_t*>* entries : {&pool, &pending, &retired})
        for (clientpool_t* entry : *entries)
            free(entry);
    close(epoll_fd);
    close(wakepipe[0]);
    close(wakepipe[1]);
    pthread_mutex_destroy(&mutex);
    pthread_mutex_destroy(&pending_mutex);
}

// Any byte on the pipe makes epoll_wait in Cycle return; when the non-blocking pipe is full the
// write fails, but unread bytes already keep it readable.
int ClientPool::Wakeup() {
    char byte = 0;
    return static_cast<int>(write(wakepipe[1], &byte, 1));
}

// Precondition: the caller holds pending_mutex and has just pushed this connection's entry onto
// pending.
bool ClientPool::Watch(CONNECTION_T* connection) {
    int fd = connection->client->fd;
    struct epoll_event event = {};
    event.events = WATCH_EVENTS;
    // Found again through the connection's entry: the queue's last.
    event.data.ptr = pending.back();
    // A descriptor that stayed before is still in the set, disarmed; one
    // closed meanwhile (and perhaps a new one with its number) is not.
    int first = connection->pool_watched_fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = epoll_ctl(epoll_fd, first, fd, &event);
    // pool_watched_fd can be stale either way, so the other operation is tried once: MOD on a
    // descriptor not in the set gives ENOENT, ADD on one already there gives EEXIST.
    if (rc == -1 && (errno == ENOENT || errno == EEXIST))
        rc = epoll_ctl(epoll_fd, first == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
    if (rc == -1) {
        int error = errno;
        putlog(LOG_ERROR, "[system: epoll_ctl:%d:%s], in %s, client pool cannot watch a connection",
               error, strerror(error), "Add");
        // -1 makes the next Watch try ADD first and makes Unwatch leave the set alone.
        connection->pool_watched_fd = -1;
        return false;
    }
    connection->pool_watched_fd = fd;
    return true;
}

void ClientPool::Unwatch(CONNECTION_T* connection) {
    Socket* client = connection->client;
    // Only a descriptor this connection put in the set is removed.
    if (client != nullptr && client->fd >= 0 && connection->pool_watched_fd == client->fd)
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, client->fd, nullptr);
    connection->pool_watched_fd = -1;
}

void ClientPool::Add(CONNECTION_T* connection) {
    if (general_section != nullptr) {
        general_section->timeout_get(connection);
        general_section->keeptimeout_get(connection);
    } else {
        connection->timeout = connection->keepalive_timeout = DEFAULT_TIMEOUT;
    }

    // A connection with no request yet is never pooled: it goes straight to a worker and is closed
    // if process_new returns a negative slot.
    if (connection->requests == 0) {
        pthread_mutex_lock(&pending_mutex);
        new_client++;
        pthread_mutex_unlock(&pending_mutex);
        thread_set_clientid(connection->client_id);
        int slot = process_new(connection);
        putlog(LOG_DEBUG, "network: new connection thread: %d", slot);
        if (slot < 0)
            net_close(connection);
        return;
    }

    // Nothing to wait for without a client socket.
    Socket* client = connection->client;
    if (client == nullptr || client->fd < 0) {
        net_close(connection);
        return;
    }
    // An idle connection keeps no buffer memory while it waits.
    if (client->read_pending == 0)
        client->XfertoFilebuf(nullptr, 0);
    if (client->write_pending == 0)
        client->XfertoFilebuf(nullptr, 1);

    // Entries are raw malloc'd memory built in place, and every path releases them with free.
    clientpool_t* entry = static_cast<clientpool_t*>(xmalloc(sizeof(clientpool_t)));
    if (entry == nullptr)
        FATAL_ALLOC("src/clientpool", sizeof(clientpool_t));
    new (entry) clientpool_t{connection, pool_clock(), {}};
    pthread_mutex_lock(&pending_mutex);
    pending.push_back(entry);
    // The iterator stays valid when Cycle splices pending into pool, so Cycle can erase the entry
    // from pool in constant time.
    entry->position = std::prev(pending.end());
    bool watched = Watch(connection);
    if (watched)
        wakepipe_calls++;
    else
        pending.pop_back();
    // The pool thread looks at idle limits on its own schedule; a limit
    // that ends before that brings the look forward and wakes it.
    bool early = false;
    if (watched) {
        time_t ends = entry->added + idle_limit(connection);
        time_t look = next_look.load();
        // Only ever lowers next_look, retrying if another Add changed it meanwhile. Example:
        // next_look 130, added 100, keep-alive 15: 115 is stored and the pool thread is woken so
        // its wait is recomputed.
        while (ends < look && !next_look.compare_exchange_weak(look, ends))
            ;
        early = ends < look;
    }
    pthread_mutex_unlock(&pending_mutex);
    if (!watched) {
        free(entry);
        net_close(connection);
        return;
    }
    if (early)
        Wakeup();
}

void ClientPool::CloseConnection(clientpool_t* entry) {
    thread_set_clientid(entry->conn->client_id);
    Unwatch(entry->conn);
    net_close(entry->conn);
    entry->conn = nullptr;
}

void ClientPool::CloseEntry(clientpool_t* entry) {
    CloseConnection(entry);
    free(entry);
}

void ClientPool::Retire(clientpool_t* entry) {
    CloseConnection(entry);
    retired.push_back(entry);
}

time_t ClientPool::Sweep(time_t now) {
    // Starting at CLIENT_POOL_TIMEOUT, an empty pool or only long limits give the longest wait.
    time_t nearest = CLIENT_POOL_TIMEOUT;
    for (auto it = pool.begin(); it != pool.end();) {
        clientpool_t* entry = *it;
        // Example: limit 15, added at 100, now 112: 3 seconds remain and may become the nearest;
        // at 115 the entry is closed.
        time_t remaining = idle_limit(entry->conn) - (now - entry->added);
        if (remaining > 0) {
            if (remaining < nearest)
                nearest = remaining;
            ++it;
            continue;
        }
        it = pool.erase(it);
        CloseEntry(entry);
    }
    return nearest;
}

void ClientPool::Cycle() {
    // A next_look already passed gives a wait below 1, raised to one second; next_look still at
    // its initial maximum is cut to CLIENT_POOL_TIMEOUT.
    time_t wait = next_look.load() - pool_clock();
    if (wait > CLIENT_POOL_TIMEOUT)
        wait = CLIENT_POOL_TIMEOUT;
    if (wait < 1)
        wait = 1;

    int ready = epoll_wait(epoll_fd, events, EVENT_BATCH, static_cast<int>(wait) * 1000);
    if (ready == -1) {
        if (errno != EINTR) {
            int error = errno;
            putlog(LOG_ERROR,
                   "[system: epoll_wait:%d:%s], in %s, client pool poll failed, socket unavailable",
                   error, strerror(error), "Poll");
            fd_failure();
            return;
        }
        // An interrupted wait handles no events but still sweeps below.
        ready = 0;
    }

    int threading_errors = 0;
    unsigned own_id = thread_get_clientid();
    // Holding mutex through the events keeps Clean and load_shedding from retiring entries while
    // they are handled; pending_mutex is taken inside it only briefly.
    pthread_mutex_lock(&mutex);
    pthread_mutex_lock(&pending_mutex);
    pool.splice(pool.end(), pending);
    int handled = new_client;
    wakepipe_calls = 0;
    new_client = 0;
    pthread_mutex_unlock(&pending_mutex);

    for (int i = 0; i < ready; i++) {
        clientpool_t* entry = static_cast<clientpool_t*>(events[i].data.ptr);
        if (entry == nullptr) {
            char bytes[256];
            ssize_t got = read(wakepipe[0], bytes, sizeof bytes);
            if (got == -1 && errno != EAGAIN) {
                int error = errno;
                putlog(LOG_ERROR,
                       "[system: read:%d:%s], in %s, client pool failed to read from wakepipe", error,
                       strerror(error), "Poll");
                putlog(LOG_ADVICE, "system unstable, please restart the service");
            } else {
                putlog(LOG_DEBUG, "client pool: size:%d poll received wakeup %d signals",
                       static_cast<int>(pool.size()), static_cast<int>(got > 0 ? got : 0));
            }
            continue;
        }
        // Closed by Clean or load_shedding after this event was taken.
        if (entry->conn == nullptr)
            continue;
        CONNECTION_T* connection = entry->conn;
        pool.erase(entry->position);
        if (events[i].events & EPOLLIN) {
            // The descriptor stays in the set, disarmed by EPOLLONESHOT, and pool_watched_fd is
            // kept, so the next Watch modifies it.
            free(entry);
            thread_set_clientid(connection->client_id);
            if (process_new(connection) < 0) {
                net_close(connection);
                threading_errors++;
            }
        } else {
            CloseEntry(entry); // error or hang-up
        }
    }

    time_t now = pool_clock();
    if (now != last_sweep) {
        // Entries queued meanwhile are looked at too, and no Add can bring
        // the next look forward between the look and the store.
        last_sweep = now;
        pthread_mutex_lock(&pending_mutex);
        pool.splice(pool.end(), pending);
        next_look.store(now + Sweep(now));
        pthread_mutex_unlock(&pending_mutex);
    }
    // Retired entries are freed only here, after every event taken this cycle has been checked,
    // since one of those events could still point at them.
    for (clientpool_t* entry : retired)
        free(entry);
    retired.clear();
    size_t pooled = pool.size();
    pthread_mutex_unlock(&mutex);
    thread_set_clientid(own_id);

    // The pool size was read under the lock and is reported after releasing it.
    if (performance_log != nullptr) {
        performance_log->set_clients_in_pool(pooled);
        if (handled >= 1)
            performance_log->set_connections_handled(static_cast<uint64_t>(handled));
        if (threading_errors > 0)
            performance_log->set_threading_error(static_cast<uint64_t>(threading_errors));
    }
}

void ClientPool::Poll() {
    for (;;)
        Cycle();
}

int ClientPool::Clean() {
    putlog(LOG_DEBUG, "client pool: load shedding");
    unsigned own_id = thread_get_clientid();
    pthread_mutex_lock(&mutex);
    int closed = 0;
    // Every pooled entry is closed; entries still in pending are left alone.
    for (clientpool_t* entry : pool) {
        Retire(entry);
        closed++;
    }
    pool.clear();
    pthread_mutex_unlock(&mutex);
    thread_set_clientid(own_id);
    // Wakes the pool thread so that its cycle soon frees the retired entries.
    Wakeup();
    return closed;
}

void shed_client_pool() {
    if (global != NULL && global->clientpool != NULL)
        global->clientpool->Clean();
}

int ClientPool::load_shedding() {
    putlog(LOG_DEBUG, "client pool: load shedding");
    unsigned own_id = thread_get_clientid();
    pthread_mutex_lock(&mutex);
    int closed = 0;
    int count = static_cast<int>(pool.size());
    // Retires the oldest entries until MAXTHREADS/(count+1), in integer division, reaches
    // overload_factor. Were MAXTHREADS 100 and overload_factor 4 with 30 pooled, 100/31 is 3, so
    // entries are retired until 24 remain, where 100/25 is 4.
    while (!pool.empty() && MAXTHREADS / (count + 1) < overload_factor) {
        Retire(pool.front());
        pool.pop_front();
        count--;
        closed++;
    }
    pthread_mutex_unlock(&mutex);
    thread_set_clientid(own_id);
    return closed;
}

int ClientPool::show_connections(Filebuf* page) {
    time_t now = pool_clock();
    page->Addf("<table class=\"list\">\n");
    page->Addf("<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n");
    page->Addf("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
    // mutex keeps entries from being closed or freed while they are listed; entries in pending are
    // not shown.
    pthread_mutex_lock(&mutex);
    bool even = true;
    for (clientpool_t* entry : pool) {
        page->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                   even ? "listeven" : "listodd", entry->conn->client_id, entry->conn->client_ip,
                   entry->conn->requests, static_cast<int>(now - entry->added));
        even = !even;
    }
    pthread_mutex_unlock(&mutex);
    page->Addf("</table>\n");
    return 1;
}

void* clientpool_thread(void*) {
    // Poll loops forever, so this thread runs only the pool.
    global->clientpool->Poll();
}
