// The client pool: client connections with no request in progress (kept
// alive after a request, waiting for the next one). One service thread
// waits on all of them together (an epoll set, with a wake-up pipe in it),
// hands a connection that becomes readable to a worker, and closes
// connections whose peer has gone or that stayed idle longer than their
// limit. Brand-new connections do not wait here: Add gives them to a worker
// at once.
//
// A served connection is watched from the moment Add queues it: its
// descriptor joins the epoll set (one-shot, so it reports once per stay)
// without waking the pool thread, which takes the queued entries over
// whenever it wakes for an event or a deadline. So a connection's stay in
// the pool costs the pool thread one wake-up, when its next request comes
// (or it expires), and each wake-up costs work in proportion to the
// connections that are ready, not to all that wait. Idle limits are looked
// at once a second; Add wakes the pool thread only when its new entry's
// limit ends before the pool thread would next look.
//
// Ownership: while a connection is in the pool it belongs to the pool; only
// the pool thread and Clean/load_shedding close it, and they take it out of
// the epoll set first. Entries that Clean or load_shedding close are freed
// by the pool thread, which may hold an event for one of them. Idle
// connections keep no socket buffer memory while they wait.
//
// Idle limit of a pooled connection: its keepalive_timeout once it has
// served a request, else its timeout; Add refreshes both from the general
// section.
//
// Locks: the pool mutex before the pending mutex; the thread table's lock
// (process_new, and the client id of the thread) is taken inside the pool
// mutex. Add takes only the pending mutex, and adds the descriptor to the
// epoll set under it, so that no entry is watched before it is queued.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>
#include <time.h>

#include <atomic>
#include <list>

struct CONNECTION_T;
class Filebuf;

struct clientpool_t {
    CONNECTION_T* conn; // NULL once Clean or load_shedding closed it
    time_t added;       // when it was queued (seconds, monotonic clock)
    // Its place in `pending`, then in `pool` (a splice keeps it valid).
    std::list<clientpool_t*>::iterator position;
};

// Entries queued since the last cycle, and new connections handed to
// workers since then; changed under the pending mutex.
extern int wakepipe_calls;
extern int new_client;

class ClientPool {
public:
    int wakepipe[2]; // [0] polled by the pool thread, [1] written by Wakeup
    pthread_mutex_t mutex;
    std::list<clientpool_t*> pool;
    pthread_mutex_t pending_mutex;
    std::list<clientpool_t*> pending;

    ClientPool();
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Takes a connection: a new one (no request served yet) goes to a
    // worker at once and is closed when none can be had; a served one is
    // queued and watched (closed, logged, when it cannot be watched).
    void Add(CONNECTION_T* connection);
    // Wakes the pool thread; write's result.
    int Wakeup();
    // The pool thread's loop; never returns.
    [[noreturn]] void Poll();
    // One cycle of Poll: waits up to the nearest idle deadline (between 1 s
    // and CLIENT_POOL_TIMEOUT) for watched connections to become readable,
    // takes the queued connections over, hands readable connections to
    // workers, closes the gone ones and, once a second, the expired ones.
    void Cycle();
    // Descriptor shortage: closes every pooled connection (queued ones
    // stay). Returns the number closed.
    int Clean();
    // Overload: closes the longest-waiting connections while
    // MAXTHREADS / (pooled + 1) < overload_factor. Returns the number closed.
    int load_shedding();
    // Appends the HTML table of the pooled connections.
    int show_connections(Filebuf* page);

private:
    static constexpr int EVENT_BATCH = 256; // events taken per wait
    int epoll_fd;
    struct epoll_event events[EVENT_BATCH];
    // When the pool thread looks at the idle limits next (seconds,
    // monotonic clock); Add compares a new entry's limit with it.
    std::atomic<time_t> next_look;
    time_t last_sweep;                  // the second of the last look
    std::list<clientpool_t*> retired;   // closed by Clean/load_shedding

    // Adds the connection's descriptor to the epoll set, or re-arms it;
    // false (logged) when it cannot be watched.
    bool Watch(CONNECTION_T* connection);
    // Takes the descriptor out of the epoll set.
    void Unwatch(CONNECTION_T* connection);
    // Closes an entry's connection with the thread's client id set to its,
    // out of the epoll set first; the entry's conn is then NULL.
    void CloseConnection(clientpool_t* entry);
    // Closes one pooled connection and frees its entry.
    void CloseEntry(clientpool_t* entry);
    // Closes an entry for Clean or load_shedding and leaves it to the pool
    // thread to free.
    void Retire(clientpool_t* entry);
    // Closes the pooled connections past their idle limit; returns the
    // seconds until the nearest limit of those that stay.
    time_t Sweep(time_t now);
};

// Service thread: runs Poll of GLOBAL::clientpool.
void* clientpool_thread(void*);
