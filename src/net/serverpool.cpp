#include "net/serverpool.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <unordered_set>
#include <vector>

#include "config/general.h"
#include "core/compat.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "iface/performance.h"
#include "net/connection.h"
#include "net/socket.h"

static const char* const SOURCE = "src/serverpool";

// The bytes a copy of text takes in an entry's block (none for NULL).
static size_t copy_size(const char* text) {
    return text != NULL ? strlen(text) + 1 : 0;
}

// Copies text to *area and moves *area past the copy; NULL stays NULL.
static char* copy_into(char** area, const char* text) {
    if (text == NULL)
        return NULL;
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(memcpy(*area, text, size));
    *area += size;
    return copy;
}

static bool same_text(const char* a, const char* b) {
    return a != NULL && b != NULL && strcmp(a, b) == 0;
}

static const char* shown(const char* text) { return text != NULL ? text : ""; }

static int pool_size_limit() { return general_section != NULL ? general_section->poolsize_get() : 0; }

static int pool_timeout() { return general_section != NULL ? general_section->pooltimeout_get() : 0; }

// Serials of parkings, never repeated (serverpool_t::serial).
static std::atomic<uint64_t> next_serial{1};

ServerPool::ServerPool() : warn_level(0) {}

ServerPool::~ServerPool() {
    Clean(1);
    std::list<serverpool_t*> doomed;
    mutex.lock();
    doomed.splice(doomed.end(), pool);
    mutex.unlock();
    ReleaseEntries(doomed, "~ServerPool");
}

// A new entry with its own copies of the key; allocation failure is fatal.
static serverpool_t* entry_new(Socket* sock, const char* protocol, const char* host, int port,
                               const char* user, const char* password, unsigned tunnel_id,
                               const char* route) {
    if (route == NULL)
        route = "";
    // One block for the entry and its copies: a socket is parked after
    // every request, and six allocations to park it showed in the profile.
    size_t size = sizeof(serverpool_t) + copy_size(protocol) + copy_size(host) +
                  copy_size(user) + copy_size(password) + copy_size(route);
    serverpool_t* entry = static_cast<serverpool_t*>(xmalloc(size));
    if (entry == NULL)
        FATAL_ALLOC(SOURCE, size);
    char* area = reinterpret_cast<char*>(entry + 1);
    entry->sock = sock;
    entry->added = time(NULL);
    entry->protocol = copy_into(&area, protocol);
    entry->host = copy_into(&area, host);
    entry->user = copy_into(&area, user);
    entry->password = copy_into(&area, password);
    entry->port = port;
    entry->tunnel_id = tunnel_id;
    entry->route = copy_into(&area, route);
    entry->serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    return entry;
}

// Frees an unlinked entry and its copies, the password wiped first; the
// socket is left to the caller.
static void entry_free(serverpool_t* entry, const char* function) {
    if (entry->protocol == NULL || entry->host == NULL)
        fatal_error(SOURCE, __LINE__, function, 0);
    if (entry->password != NULL)
        explicit_bzero(entry->password, strlen(entry->password));
    free(entry);
}

void ServerPool::ReleaseEntries(std::list<serverpool_t*>& doomed, const char* function) {
    for (serverpool_t* entry : doomed) {
        delete entry->sock;
        entry_free(entry, function);
    }
    doomed.clear();
}

int ServerPool::Add(Socket* sock, const char* protocol, const char* host, int port,
                    const char* user, const char* password, unsigned tunnel_id,
                    const char* route) {
    if (protocol == NULL || host == NULL)
        FATAL(SOURCE);
    // Anything left to read (bytes past the end of the last answer, or the
    // peer's close) would be taken for the answer to the next request sent
    // on the socket, perhaps another client's. Bytes already read are seen
    // here and such a socket is closed; the descriptor itself is asked by
    // Find, right before a request would be sent (asking it here as well
    // cost every request one more system call).
    if (sock == NULL || sock->BufferedInput()) {
        putlog(LOG_DEBUG, "Connection Pool: not kept, bytes left over: %s:%d", host, port);
        delete sock;
        return 0;
    }
    if (tunnel_id != TUNNEL_ID_NONE)
        putlog(LOG_ADVICE, "debug: added secured socket [%d] to pool: %s:%d",
               static_cast<int>(tunnel_id), host, port);

    // The entry, its copies and its list node are made before locking, so
    // that under the mutex the node is only linked in (splice allocates
    // nothing); the oldest entry of a full pool is unlinked the same way and
    // its socket closed after unlocking.
    int size_limit = pool_size_limit();
    std::list<serverpool_t*> added(1, entry_new(sock, protocol, host, port, user, password,
                                                tunnel_id, route));
    std::list<serverpool_t*> dropped;
    bool warn = false;
    mutex.lock();
    int n = static_cast<int>(pool.size());
    if (n >= size_limit && !pool.empty()) {
        dropped.splice(dropped.end(), pool, pool.begin());
        if (n != warn_level) {
            warn_level = n;
            warn = true;
        }
    }
    pool.splice(pool.end(), added);
    mutex.unlock();
    ReleaseEntries(dropped, "Add");
    if (warn)
        putlog(LOG_ADVICE,
               "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could "
               "report problems, consider increasing this, else reduce Connection Pool Timeout",
               n, protocol, shown(user), "*", host, port);
    return 0;
}

bool serverpool_key_matches(const char* parked_protocol, const char* parked_host, int parked_port,
                            const char* parked_user, const char* parked_password,
                            unsigned parked_tunnel_id, const char* parked_route,
                            const char* protocol, const char* host, int port, const char* user,
                            const char* password, unsigned tunnel_id, const char* route) {
    if (parked_tunnel_id != tunnel_id)
        return false;
    if (user != NULL ? !same_text(parked_user, user) : parked_user != NULL)
        return false;
    if (password != NULL && parked_password != NULL) {
        if (strcmp(password, parked_password) != 0)
            return false;
    } else if (user != NULL || parked_user != NULL) {
        return false;
    }
    return strcasecmp(parked_protocol, protocol) == 0 && strcasecmp(parked_host, host) == 0 &&
           parked_port == port && strcmp(parked_route, route) == 0;
}

// Does a parked entry answer the key of a Find?
static bool entry_matches(const serverpool_t* entry, const char* protocol, const char* host,
                          int port, const char* user, const char* password, unsigned tunnel_id,
                          const char* route) {
    return serverpool_key_matches(entry->protocol, entry->host, entry->port, entry->user,
                                  entry->password, entry->tunnel_id, entry->route, protocol, host,
                                  port, user, password, tunnel_id, route);
}

void serverpool_count_hit(const char* protocol, const char* user, const char* host, int port) {
    if (performance_log != NULL)
        performance_log->set_connection_pool_hit(1);
    if (global != NULL)
        global->stats.Increment("connection pool", "hit");
    putlog(LOG_DEBUG, "Connection Pool: hit: %s://%s:*@%s:%d ", protocol, shown(user), host, port);
}

Socket* ServerPool::Find(const char* protocol, const char* host, int port, const char* user,
                         const char* password, unsigned tunnel_id, const char* route) {
    if (protocol == NULL || host == NULL)
        return NULL;
    if (route == NULL)
        route = "";
    Socket* found = NULL;
    // The oldest matching entry is unlinked under the mutex and checked
    // after releasing it (InputPending is a system call). A socket that
    // received something while parked (the server closed it, or sent bytes
    // nobody asked for) serves no request: it is closed, and the next
    // oldest of the key is tried.
    std::list<serverpool_t*> taken;
    for (;;) {
        mutex.lock();
        for (auto position = pool.begin(); position != pool.end(); ++position) {
            if (entry_matches(*position, protocol, host, port, user, password, tunnel_id,
                              route)) {
                taken.splice(taken.end(), pool, position);
                break;
            }
        }
        mutex.unlock();
        if (taken.empty())
            break;
        serverpool_t* entry = taken.front();
        Socket* candidate = entry->sock;
        entry_free(entry, "Find");
        taken.clear();
        if (!candidate->InputPending()) {
            found = candidate;
            break;
        }
        delete candidate;
    }

    if (found != NULL) {
        serverpool_count_hit(protocol, user, host, port);
    } else {
        if (global != NULL)
            global->stats.Increment("connection pool", "miss");
        putlog(LOG_DEBUG, "Connection Pool: miss: %s://%s:*@%s:%d ", protocol, shown(user), host,
               port);
    }
    return found;
}

// The serials of the parked entries whose descriptor, asked without waiting,
// has anything to report: bytes nobody asked for, the server's close, an
// error. `watched` and `serials` were taken together under the mutex; a
// descriptor may have been closed (its entry taken) since, and what it
// reports then belongs to an entry no longer parked, which the serial
// does not find.
static std::unordered_set<uint64_t> stale_serials(std::vector<struct pollfd>& watched,
                                                  const std::vector<uint64_t>& serials) {
    std::unordered_set<uint64_t> stale;
    if (watched.empty())
        return stale;
    int ready;
    do
        ready = poll(watched.data(), watched.size(), 0);
    while (ready == -1 && errno == EINTR);
    if (ready == -1) {
        int error = errno;
        putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, parked connections not checked", error,
               strerror(error), "ServerPool::Clean");
        return stale;
    }
    for (size_t i = 0; ready > 0 && i < watched.size(); i++)
        if (watched[i].revents != 0)
            stale.insert(serials[i]);
    return stale;
}

int ServerPool::Clean(int all) {
    int size_limit = pool_size_limit();
    int timeout = pool_timeout();
    std::list<serverpool_t*> doomed;
    std::vector<struct pollfd> watched;
    std::vector<uint64_t> serials;
    mutex.lock();
    size_t examined = pool.size();
    int dropped = CleanUnlocked(all, size_limit, timeout, doomed);
    watched.reserve(pool.size());
    serials.reserve(pool.size());
    for (const serverpool_t* entry : pool) {
        watched.push_back({entry->sock->fd, POLLIN | POLLRDHUP, 0});
        serials.push_back(entry->serial);
    }
    mutex.unlock();
    // A socket that received something while parked would be closed by the
    // Find that met it; no request may come for it before the pool
    // time-out, so it goes now.
    std::unordered_set<uint64_t> stale = stale_serials(watched, serials);
    int received = 0;
    if (!stale.empty()) {
        mutex.lock();
        for (auto position = pool.begin(); position != pool.end();) {
            auto next = std::next(position);
            if (stale.count((*position)->serial) != 0) {
                doomed.splice(doomed.end(), pool, position);
                received++;
            }
            position = next;
        }
        mutex.unlock();
    }
    ReleaseEntries(doomed, "CleanUnlocked");
    dropped += received;
    if (received > 0)
        putlog(LOG_DEBUG, "connection pool: %d parked connection(s) closed by their server or "
               "sent bytes nobody asked for", received);
    if (examined > 0)
        putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections", dropped,
               static_cast<int>(examined));
    return dropped;
}

void shed_server_pool() {
    if (global != NULL && global->serverpool != NULL)
        global->serverpool->Clean(1);
}

int ServerPool::CleanUnlocked(int all, int size_limit, int timeout,
                              std::list<serverpool_t*>& doomed) {
    time_t now = time(NULL);
    if (performance_log != NULL)
        performance_log->set_connection_pool_size(pool.size());
    warn_level = 0;
    int examined = 0;
    int dropped = 0;
    for (auto position = pool.begin(); position != pool.end();) {
        serverpool_t* entry = *position;
        auto next = std::next(position);
        int p = examined++;
        if (entry->tunnel_id == TUNNEL_ID_NONE &&
            (now >= entry->added + timeout || p > size_limit || all != 0)) {
            doomed.splice(doomed.end(), pool, position);
            dropped++;
        }
        position = next;
    }
    return dropped;
}

int ServerPool::CloseMyTunnel(unsigned tunnel_id) {
    if (tunnel_id == TUNNEL_ID_NONE)
        return 0;
    std::list<serverpool_t*> doomed;
    mutex.lock();
    for (auto position = pool.begin(); position != pool.end();) {
        auto next = std::next(position);
        if ((*position)->tunnel_id == tunnel_id)
            doomed.splice(doomed.end(), pool, position);
        position = next;
    }
    mutex.unlock();
    int closed = static_cast<int>(doomed.size());
    ReleaseEntries(doomed, "CloseMyTunnel");
    return closed;
}

void* serverpool_clean(void*) {
    for (;;) {
        sleep(10);
        if (global != NULL && global->serverpool != NULL)
            global->serverpool->Clean(0);
    }
    return NULL;
}
