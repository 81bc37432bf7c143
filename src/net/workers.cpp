#include "net/workers.h"

#include <stdint.h>
#include <string.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <atomic>

#include "core/daemon.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc_time.h"
#include "core/threads.h"
#include "filter/limits_section.h"
#include "http/protocol.h"
#include "http/upstream.h"
#include "iface/performance.h"
#include "net/clientpool.h"
#include "net/connection.h"
#include "net/network.h"
#include "net/socket.h"

// The client socket of the request each worker is serving, by slot, plus
// one (0: no request; -1: a request without a client socket), from the
// moment its header has come (request_begins) until its record is handed
// to the access logs and its answer sent: what the stop waits for, and
// cuts once its grace is over. A connection whose client has not sent a
// request (a browser's spare connection) is nothing in flight: the stop
// neither waits for it nor cuts it; it ends with the process.
static std::atomic<int> serving_client[THREAD_TABLE_SIZE];
// The mark while the stop cuts the slot's socket: its worker waits before
// it gives the mark up, and so before it closes the descriptor, whose
// number another socket could otherwise take while the cut is under way.
static const int SERVING_BEING_CUT = -2;

// The slot's mark changed by its worker (`value`), once no cut is under
// way. A cut is one system call: the wait is short and rare.
static void serving_mark_set(int slot, int value) {
    int seen = serving_client[slot].load();
    for (;;) {
        if (seen == SERVING_BEING_CUT) {
            sched_yield();
            seen = serving_client[slot].load();
        } else if (serving_client[slot].compare_exchange_weak(seen, value)) {
            return;
        }
    }
}

static int serving_mark(const CONNECTION_T* connection) {
    return connection->client != nullptr && connection->client->fd >= 0
               ? connection->client->fd + 1
               : -1;
}
// Set by the stop: no request is taken any more.
static std::atomic<bool> requests_stopped{false};
// By slot: the stop cut the request its worker serves.
static std::atomic<bool> serving_cut[THREAD_TABLE_SIZE];
// By slot: the bytes the system still held unsent for the client when the
// stop cut it (-1: it could not tell). Once the connection is reset the
// system no longer tells what its peer took (net/answer_count.h).
static std::atomic<int64_t> serving_cut_unsent[THREAD_TABLE_SIZE];

// Idle workers, the latest to go idle on top (under threadlistlock). The
// worker that waited least is handed the next connection: its stack and
// data are still in the CPU's caches, and the others end after
// THREAD_TIMEOUT when the load falls, instead of all staying warm by
// turns. A hand-over takes the top at once instead of walking the table.
static int idle_stack[THREAD_TABLE_SIZE];
static int idle_count = 0;
// Where each slot stands in the stack, plus one (0: not in it).
static int idle_place[THREAD_TABLE_SIZE];

static void idle_push_locked(int slot) {
    if (idle_place[slot] != 0)
        return;
    idle_stack[idle_count] = slot;
    idle_place[slot] = ++idle_count;
}

static void idle_remove_locked(int slot) {
    int place = idle_place[slot];
    if (place == 0)
        return;
    int top = idle_stack[--idle_count];
    idle_stack[place - 1] = top;
    idle_place[top] = place;
    idle_place[slot] = 0;
}

// The idle worker to hand a connection to, taken off the stack, or -1.
static int idle_pop_locked() {
    while (idle_count > 0) {
        int slot = idle_stack[idle_count - 1];
        idle_remove_locked(slot);
        if (threads[slot].state == THREAD_IDLE && threads[slot].conn == nullptr)
            return slot;
    }
    return -1;
}

int process_new(CONNECTION_T* connection) {
    pthread_mutex_lock(&threadlistlock);
    int slot = idle_pop_locked();
    if (slot != -1) {
        connection->thread_slot = slot;
        threads[slot].conn = connection;
        threads[slot].state = THREAD_STARTING;
        pthread_mutex_unlock(&threadlistlock);
        // Signalled after the unlock, so the woken worker does not at once
        // block on the lock still held here. The worker tests `conn` under
        // the lock, so the signal cannot be missed, and the condition
        // belongs to the static table, so it outlives any hand-over.
        pthread_cond_signal(&threads[slot].cond);
        return slot;
    }
    pthread_mutex_unlock(&threadlistlock);
    return thread_create(process_entry, connection);
}

// (T - s) * budget / (T + s * F), F taken as 1 when below 1.
static unsigned shrink_with_slot(int slot, int max_threads, unsigned budget, int overload) {
    uint64_t others = static_cast<uint64_t>(static_cast<unsigned>(max_threads - slot));
    uint64_t factor = overload >= 1 ? static_cast<uint64_t>(overload) : 1;
    uint64_t divisor = static_cast<uint64_t>(static_cast<unsigned>(max_threads)) +
                       static_cast<uint64_t>(static_cast<unsigned>(slot)) * factor;
    if (divisor == 0)
        return 0;
    return static_cast<unsigned>(others * budget / divisor);
}

unsigned keepalive_wait(int slot, int max_threads, int pool_timeout, int overload) {
    return shrink_with_slot(slot, max_threads, static_cast<unsigned>(pool_timeout), overload);
}

unsigned keepalive_linger_us(int slot, int max_threads, int overload) {
    return shrink_with_slot(slot, max_threads, KEEPALIVE_LINGER_MAX_US, overload);
}

// True when the client's next request is there or arrives within
// `linger_us`: what it sent is then read into the socket's buffer, as Read
// with no destination does. Without a linger a plain connection is not
// asked at all: the client pool's watch reports bytes already waiting at
// once, and a client that is not lingered for seldom has any. A TLS client
// (its library may hold bytes the descriptor does not show) is asked
// without waiting. The wait and the read are one receive (ReadWithin),
// which answers at once when bytes are waiting.
static bool request_within(Socket* client, unsigned linger_us, unsigned budget_us) {
    if (client->ssl || client->fd < 0)
        return client->Read(nullptr, -1, 0) > 0;
    if (linger_us == 0)
        return false;
    // A longer wait does as well, up to eight times the linger within the
    // slot's budget: the linger follows the client's pace and changes from
    // one answer to the next, and the time-out armed for an earlier one is
    // then kept. Waiting longer costs the worker only its idle time; a
    // shorter wait would send a client that was about to speak through the
    // client pool.
    int64_t most = std::min<int64_t>(8 * static_cast<int64_t>(linger_us), budget_us);
    if (most < linger_us)
        most = linger_us;
    return client->ReadWithin(linger_us, most) > 0;
}

unsigned linger_for(uint64_t last_gap_us, unsigned budget_us) {
    if (last_gap_us == 0)
        return std::min(budget_us, KEEPALIVE_LINGER_FIRST_US);
    if (last_gap_us > budget_us)
        return 0;
    uint64_t paced = 2 * last_gap_us + 2000;
    return paced < budget_us ? static_cast<unsigned>(paced) : budget_us;
}

// Serves requests on the connection until it is closed or given to the
// client pool.
static void serve_connection(CONNECTION_T* connection, int slot, int pool_timeout) {
    connection->thread_slot = slot;
    for (;;) {
        // A request that comes once the stop has begun is not taken; one
        // whose header comes meanwhile is refused by request_begins.
        if (requests_stopped.load()) {
            net_close(connection);
            return;
        }
        if (connection->idle_since_us != 0) {
            // At least 1: 0 stands for a pace not known yet.
            connection->last_gap_us = std::max<uint64_t>(1, monotonic_microseconds() - connection->idle_since_us);
            connection->idle_since_us = 0;
        }
        thread_set_clientid(connection->client_id);
        handle_request(connection);
        if (performance_log != nullptr)
            performance_log->set_requests_completed(1);
        if (connection->flags & CONN_DOWNLOAD_LIMIT)
            putlog(LOG_LIMITS,
                   "[IP:%s] process: transfer prematurely terminated due to transfer limit "
                   "restrictions",
                   connection->client_ip);
        if (limit_section != nullptr)
            limit_section->update(connection);
        connection_reset(connection);
        serving_mark_set(slot, 0);

        // A client that half-closed has had its answer and sends no more.
        // A client whose socket failed (it went, or took nothing for the
        // I/O time-out) is served no more, whatever its answer said.
        if ((connection->flags & CONN_NO_CLIENT) || connection->client_keepalive != 1 ||
            connection->client == nullptr || connection->client->send_failed ||
            (connection->client->input_ended && connection->client->read_pending == 0)) {
            net_close(connection);
            return;
        }
        connection->client_keepalive = 0;
        connection->idle_since_us = monotonic_microseconds();
        int wait = static_cast<int>(keepalive_wait(slot, MAXTHREADS, pool_timeout, overload_factor));
        Socket* client = connection->client;
        if (client->read_pending > 0)
            continue;
        unsigned budget = keepalive_linger_us(slot, MAXTHREADS, overload_factor);
        unsigned linger = linger_for(connection->last_gap_us, budget);
        if (wait > 0 ? client->Read(nullptr, -1, wait) > 0 : request_within(client, linger, budget))
            continue;
        // An idle connection keeps no spare memory, nor an upstream socket
        // another client could use meanwhile.
        connection->variables.ReleaseSpare();
        upstream_release_kept(connection, false);
        global->clientpool->Add(connection);
        return;
    }
}

// The idle worker's wait for its next connection. Returns the connection
// handed to it, or NULL when THREAD_TIMEOUT passed without one; the slot
// is then free and the thread must end.
static CONNECTION_T* await_connection(int slot) {
    pthread_mutex_lock(&threadlistlock);
    thread_t& me = threads[slot];
    thread_slot_forget_request_locked(me);
    me.state = THREAD_IDLE;
    me.conn = nullptr;
    me.requests = 0;
    idle_push_locked(slot);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += THREAD_TIMEOUT;
    int rc = 0;
    while (me.conn == nullptr && rc == 0)
        rc = pthread_cond_timedwait(&me.cond, &threadlistlock, &deadline);
    // A connection handed over just as the wait timed out is served all the
    // same: the client pool already let go of it.
    idle_remove_locked(slot);
    CONNECTION_T* handed = me.conn;
    if (handed != nullptr) {
        me.conn = nullptr;
        me.state = THREAD_SERVING;
        pthread_mutex_unlock(&threadlistlock);
        return handed;
    }
    rusage_update();
    thread_slot_release_locked(slot);
    pthread_mutex_unlock(&threadlistlock);
    return nullptr;
}

bool request_begins(CONNECTION_T* connection) {
    int slot = connection->thread_slot;
    bool known = slot >= 0 && slot < THREAD_TABLE_SIZE;
    // Marked before the stop is looked at, which sets its flag before it
    // looks at the marks: a request is either taken and waited for, or not
    // taken at all.
    if (known)
        serving_mark_set(slot, serving_mark(connection));
    if (!requests_stopped.load())
        return true;
    if (known)
        serving_mark_set(slot, 0);
    return false;
}

bool request_cut(const CONNECTION_T* connection) {
    int slot = connection->thread_slot;
    return slot >= 0 && slot < THREAD_TABLE_SIZE && serving_cut[slot].load();
}

int64_t request_cut_unsent(const CONNECTION_T* connection) {
    if (!request_cut(connection))
        return -1;
    return serving_cut_unsent[connection->thread_slot].load();
}

void request_client_gone(CONNECTION_T* connection) {
    int slot = connection->thread_slot;
    if (slot >= 0 && slot < THREAD_TABLE_SIZE && serving_client[slot].load() != 0)
        serving_mark_set(slot, -1);
}

static bool requests_served() {
    for (int slot = 0; slot < MAXTHREADS && slot < THREAD_TABLE_SIZE; slot++)
        if (serving_client[slot].load() != 0)
            return false;
    return true;
}

// Waits at most `ms` until no request is being served.
static bool requests_end_within(long ms) {
    int64_t deadline = monotonic_milliseconds() + ms;
    while (!requests_served()) {
        if (monotonic_milliseconds() >= deadline)
            return false;
        struct timespec pause = {0, 2000000L};
        nanosleep(&pause, nullptr);
    }
    return true;
}

bool requests_stop(long grace_ms) {
    net_listen_closeall();
    requests_stopped.store(true);
    if (requests_end_within(grace_ms))
        return true;
    // What is still being served is cut: the connection is reset, and not
    // one more byte reaches its client, so no answer completes after the
    // logs are written for the last time. The socket is disconnected, not
    // closed: the worker still owns the descriptor. A request that lets its
    // client go early says so first (request_client_gone), so its number,
    // free for another socket, is never cut; nor is the number of one that
    // ends meanwhile: the slot is held while it is cut (SERVING_BEING_CUT).
    int cut = 0;
    for (int slot = 0; slot < MAXTHREADS && slot < THREAD_TABLE_SIZE; slot++) {
        int mark = serving_client[slot].load();
        if (mark <= 0 || !serving_client[slot].compare_exchange_strong(mark, SERVING_BEING_CUT))
            continue;
        struct sockaddr none;
        memset(&none, 0, sizeof none);
        none.sa_family = AF_UNSPEC;
        // What had gone out to the client is what it can have: asked
        // just before the reset, which ends the sending.
        int unsent = 0;
        serving_cut_unsent[slot].store(
            ioctl(mark - 1, SIOCOUTQNSD, &unsent) == 0 && unsent >= 0 ? unsent : -1);
        // The system call itself: the thread sanitizer's connect takes
        // every connect for the making of a descriptor, and the worker's
        // own sends on it meanwhile for races with that. The kernel orders
        // the two.
        serving_cut[slot].store(true);
        if (syscall(SYS_connect, mark - 1, &none, sizeof none) == 0)
            cut++;
        serving_client[slot].store(mark);
    }
    putlog(LOG_ADVICE, "stop: %d requests still served after %ld ms were cut", cut, grace_ms);
    return requests_end_within(REQUESTS_CUT_WAIT_MS);
}

void* process_entry(void* arg) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(arg);
    int pool_timeout = CLIENT_POOL_TIMEOUT;
    int slot = thread_find();
    if (slot == -1)
        FATAL("src/main");
    while (connection != nullptr) {
        serve_connection(connection, slot, pool_timeout);
        connection = await_connection(slot);
    }
    return nullptr;
}
