// ServerPool: idle upstream connections (to origin servers, parent proxies,
// SOCKS routes, ICAP servers) kept open after a request, so that a later
// request to the same place reuses them without a new TCP or TLS handshake.
// One pool, made at start-up, reached through GLOBAL::serverpool; the
// service thread serverpool_clean ages it every 10 seconds.
//
// Contract:
// - A parked socket is keyed by protocol, host, port, the upstream session's
//   user and password, the tunnel id and the route. Protocol and host compare
//   ignoring case; user and password compare exactly; port, tunnel id and
//   route exactly. The route text says how the socket reaches the host (the
//   forward mode and its parent or SOCKS server, the local address it is
//   bound to, TLS; see upstream_route in upstream.h); "" is a plain direct
//   connection from the default local address. A socket opened for one route
//   therefore never serves another.
// - A socket with tunnel id other than TUNNEL_ID_NONE belongs to one client
//   connection (an origin demanded connection-bound authentication on it):
//   only a Find with that id gets it, cleaning never drops it, and
//   CloseMyTunnel drops it when its client connection ends.
// - While parked the socket belongs to the pool; Find hands it back to the
//   caller, who owns it again. Dropping deletes the socket (its destructor
//   flushes, shuts TLS down and closes).
// - Locking: every request parks and takes sockets, so the mutex covers
//   list manipulation only. Entries and their copies are made and freed,
//   limits read (general-section locks), sockets polled (InputPending) and
//   dropped sockets deleted with the mutex released. An entry is unlinked
//   before anything is done with it, so no two threads ever hold the same
//   socket. The mutex is a BriefLock: when a holder is preempted, the
//   threads that queued behind it are woken together rather than one after
//   another.
// - A parked socket that receives anything (bytes no request asked for, its
//   server's close) can serve no request, and is dropped by the next Clean
//   at the latest, tunnel-bound or not: holding it to the pool time-out
//   would keep the descriptor and the server's session for nothing. Clean
//   asks every parked socket's descriptor at once, with the mutex released,
//   and drops only entries that stayed parked meanwhile (entry serials).
// - Limits are read from the general section at every use: poolsize_get
//   (most sockets kept) and pooltimeout_get (idle seconds).
// - Passwords never reach the error log: lines print "*" in their place.
// - A NULL protocol or host is an impossible state (fatal-error sequence,
//   source "src/serverpool").
#pragma once

#include <stdint.h>
#include <time.h>

#include <list>

#include "core/brief_lock.h"

class Socket;

// The texts are copies kept in the entry's own block, behind it: freeing the
// entry frees them.
struct serverpool_t {
    Socket* sock;    // owned by the pool while parked
    time_t added;    // when parked
    char* protocol;  // "http", "ftp", "icap", ...
    char* host;      // origin or parent host
    char* user;      // or NULL
    char* password;  // or NULL; wiped before the entry is freed
    int port;
    unsigned tunnel_id; // TUNNEL_ID_NONE for ordinary sockets
    char* route;        // "" for plain direct
    // Unique to this parking: an entry Clean saw may have been taken and
    // another parked at the same address meanwhile.
    uint64_t serial;
};

class ServerPool {
public:
    BriefLock mutex;
    std::list<serverpool_t*> pool; // front = parked longest ago

    ServerPool();
    ~ServerPool(); // Clean(1), then drops the tunnel-bound sockets as well
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    // Parks the socket (the pool owns it from now on). A socket with
    // anything left to read (Socket::InputPending) is closed instead. A full
    // pool first drops its oldest entry and warns once per distinct size
    // until the next clean. Returns 0.
    int Add(Socket* sock, const char* protocol, const char* host, int port, const char* user,
            const char* password, unsigned tunnel_id, const char* route = "");

    // Removes and returns the oldest socket parked under the same key, or
    // NULL; parked sockets of the key that received anything meanwhile are
    // closed on the way. Counts a hit or a miss in the statistics group "connection pool"
    // (and hits in the performance log). user and password may be NULL.
    Socket* Find(const char* protocol, const char* host, int port, const char* user,
                 const char* password, unsigned tunnel_id, const char* route = "");

    // Reads the limits, runs CleanUnlocked under the mutex, then drops the
    // sockets that received anything while parked (see the contract), and
    // deletes the dropped sockets after releasing the mutex; returns the
    // number dropped.
    int Clean(int all);
    // Moves into `doomed` every ordinary entry that is idle for `timeout`
    // seconds or longer, lies beyond `size_limit`, or (all != 0) any
    // ordinary entry. The caller holds the mutex, and after releasing it
    // hands `doomed` to ReleaseEntries. Returns the number moved.
    int CleanUnlocked(int all, int size_limit, int timeout, std::list<serverpool_t*>& doomed);

    // Deletes the sockets of unlinked entries and frees the entries; called
    // without the mutex. `function` names the caller in a fatal error.
    static void ReleaseEntries(std::list<serverpool_t*>& doomed, const char* function);

    // Drops every socket bound to the client connection with this tunnel id;
    // TUNNEL_ID_NONE does nothing. Returns how many.
    int CloseMyTunnel(unsigned tunnel_id);

private:
    // The pool size for which the last size warning was written; 0 after
    // every clean.
    int warn_level;
};

// Whether a socket parked under the first key (protocol, host, port, user,
// password, tunnel id, route: `parked_*`) may serve a request for the
// second, by the rules of the contract above.
bool serverpool_key_matches(const char* parked_protocol, const char* parked_host, int parked_port,
                            const char* parked_user, const char* parked_password,
                            unsigned parked_tunnel_id, const char* parked_route,
                            const char* protocol, const char* host, int port, const char* user,
                            const char* password, unsigned tunnel_id, const char* route);

// Counts a reuse of an idle upstream socket as Find does (the performance
// log's pool hits, "hit" in the statistics group "connection pool", the
// debug line); for a socket reused without the pool.
void serverpool_count_hit(const char* protocol, const char* user, const char* host, int port);

// Service thread: for ever, every 10 seconds, Clean(0) on GLOBAL::serverpool:
// a parked socket that received anything is dropped within 10 seconds.
void* serverpool_clean(void*);
