/*
 * Resolves host names through a cache of IPv4 answers and a short memory of names whose lookups
 * timed out, both in the process record under one mutex. net_dns turns the name into a key and
 * answers IPv4 literals directly. Otherwise it uses a fresh cached address or a remembered
 * time-out under the lock. Only failing both does it call dnscache_resolver, with the lock
 * released, then store the outcome under the lock again. dnsfailures_count is adjusted at each
 * insert and removal here so that it tracks the failure table's size.
 */
#include "net/dnscache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "core/compat.h"
#include "core/global.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/misc.h"
#include "iface/performance.h"

// Called only on a miss, with the whole name rather than the key; a failure is remembered only
// when it leaves h_errno at TRY_AGAIN.
HOSTENT* (*dnscache_resolver)(const char* name) = p_gethostbyname;

// A new HOSTENT holding one IPv4 address (network order).
static HOSTENT* hostent_make(struct in_addr address) {
    HOSTENT* host = static_cast<HOSTENT*>(xmalloc(sizeof(HOSTENT)));
    if (host == NULL)
        FATAL_ALLOC("src/dnscache", sizeof(HOSTENT));
    host->addr = static_cast<char*>(xmalloc(sizeof address));
    if (host->addr == NULL)
        FATAL_ALLOC("src/dnscache", sizeof address);
    memcpy(host->addr, &address, sizeof address);
    host->length = sizeof address;
    return host;
}

// The cache key of a name: cut to DNS_CACHE_KEY_MAX characters, lower case.
static void make_key(char (&key)[DNS_CACHE_KEY_MAX + 1], const char* name) {
    // A name longer than DNS_CACHE_KEY_MAX shares its key with any name having the same first 511
    // characters, case aside.
    s_strncpy(key, name, sizeof key);
    string_tolower(key);
}

static bool cache_present() { return global != NULL && global->dnscache != NULL; }

static bool failures_present() { return global != NULL && global->dnsfailures != NULL; }

// Whether the key's lookup timed out less than DNS_FAILURE_TTL seconds ago;
// an older memory is dropped. DNS lock held.
static bool failure_remembered(const char* key, time_t now) {
    if (!failures_present())
        return false;
    HASH_ENTRY* entry = hash_search(global->dnsfailures, key);
    if (entry == NULL)
        return false;
    // With DNS_FAILURE_TTL 60, a stamp of 1000 is remembered for now 1000 through 1059 and dropped
    // at 1060; a stamp later than now is dropped too.
    if (now >= entry->stamp && now - entry->stamp < DNS_FAILURE_TTL)
        return true;
    hash_purge(global->dnsfailures, key);
    global->dnsfailures_count--;
    return false;
}

// Remembers that the key's lookup timed out at `now`. Names are bounded: a
// full memory first sweeps out what expired, and a new name finding it still
// full is not remembered. DNS lock held.
static void failure_remember(const char* key, time_t now) {
    if (!failures_present())
        return;
    HASH_ENTRY* entry = hash_search(global->dnsfailures, key);
    // Only a new name triggers the sweep; if no remembered name has expired, the memory stays full
    // and the new name is not remembered.
    if (entry == NULL && global->dnsfailures_count >= DNS_FAILURES_MAX)
        global->dnsfailures_count -=
            hash_expire_at(global->dnsfailures, static_cast<unsigned>(DNS_FAILURE_TTL), now);
    if (entry == NULL && global->dnsfailures_count < DNS_FAILURES_MAX) {
        char* value = xstrdup("");
        if (value == NULL)
            FATAL_ALLOC("src/dnscache", 1);
        entry = hash_insert(global->dnsfailures, key, value);
        global->dnsfailures_count++;
    }
    // A name already present is only re-stamped, so its interval restarts from this time-out.
    if (entry != NULL)
        entry->stamp = now;
}

static HOSTENT* failed(const char* key) {
    if (performance_log != NULL)
        performance_log->set_dns_fail(1);
    putlog(LOG_ERROR, "DNS: failed: %s", key);
    return NULL;
}

HOSTENT* net_dns(const char* name) {
    if (name == NULL || name[0] == '\0')
        return NULL;
    char key[DNS_CACHE_KEY_MAX + 1];
    make_key(key, name);

    if (isip(key)) {
        struct in_addr address;
        if (inet_aton(key, &address) == 0)
            return NULL;
        return hostent_make(address);
    }

    // Taken before the resolver runs, so a stored entry's stamp is when its lookup began.
    time_t now = time(NULL);
    if (cache_present()) {
        pthread_mutex_lock(&global->dnscache_lock);
        HASH_ENTRY* entry = hash_search(global->dnscache, key);
        // With DNS_CACHE_TIMEOUT 600, an entry stamped 1000 is served through now 1600.
        if (entry != NULL && entry->stamp + DNS_CACHE_TIMEOUT >= now) {
            const char* text = static_cast<const char*>(entry->value);
            struct in_addr address;
            if (inet_aton(text, &address) != 0) {
                if (performance_log != NULL)
                    performance_log->set_dns_hit(1);
                global->stats.Increment("DNS cache", "hit");
                putlog(LOG_DEBUG, "DNS: cache: hit: %s -> %s", key, text);
                // Built before unlocking because another thread may purge the entry, and its text,
                // once the lock is released.
                HOSTENT* host = hostent_make(address);
                pthread_mutex_unlock(&global->dnscache_lock);
                return host;
            }
        }
        if (entry != NULL)
            hash_purge(global->dnscache, key);
        bool remembered = failure_remembered(key, now);
        pthread_mutex_unlock(&global->dnscache_lock);
        if (remembered) {
            putlog(LOG_DEBUG, "DNS: cache: timed out lately: %s", key);
            return failed(key);
        }
    }

    // A resolver that leaves h_errno alone must not pass for a time-out
    // because an earlier call on this thread had one.
    h_errno = 0;
    HOSTENT* resolved = dnscache_resolver(name);
    if (resolved == NULL) {
        if (h_errno == TRY_AGAIN && cache_present()) {
            // Stamped when the resolver gave up, so the wait it cost does not shorten the
            // remembered interval.
            time_t ended = time(NULL);
            pthread_mutex_lock(&global->dnscache_lock);
            failure_remember(key, ended);
            pthread_mutex_unlock(&global->dnscache_lock);
        }
        return failed(key);
    }
    if (!cache_present())
        return resolved;

    char text[INET_ADDRSTRLEN];
    // Only the first address is cached; if it cannot be written as text, the answer is returned
    // without being stored.
    if (inet_ntop(AF_INET, resolved->addr, text, sizeof text) == NULL)
        return resolved;
    char* value = xstrdup(text);
    if (value == NULL)
        FATAL_ALLOC("src/dnscache", strlen(text) + 1);
    pthread_mutex_lock(&global->dnscache_lock);
    // Another thread may have inserted the name meanwhile: its entry is kept
    // and only re-stamped.
    HASH_ENTRY* entry = hash_insert(global->dnscache, key, value);
    if (entry != NULL)
        entry->stamp = now;
    if (performance_log != NULL)
        performance_log->set_dns_miss(1);
    global->stats.Increment("DNS cache", "miss");
    putlog(LOG_DEBUG, "DNS: cache: insert: %s -> %s", key, text);
    pthread_mutex_unlock(&global->dnscache_lock);
    return resolved;
}

void net_dns_purge(const char* name) {
    if (name == NULL || name[0] == '\0' || isip(name))
        return;
    char key[DNS_CACHE_KEY_MAX + 1];
    make_key(key, name);
    putlog(LOG_NETWORK, "purged dns: %s", key);
    if (!cache_present())
        return;
    pthread_mutex_lock(&global->dnscache_lock);
    hash_purge(global->dnscache, key);
    // The count drops only when a remembered failure was really removed.
    if (failures_present() && hash_search(global->dnsfailures, key) != NULL) {
        hash_purge(global->dnsfailures, key);
        global->dnsfailures_count--;
    }
    pthread_mutex_unlock(&global->dnscache_lock);
}

void dnscache_clean(void*) {
    if (!cache_present())
        return;
    pthread_mutex_lock(&global->dnscache_lock);
    hash_expire(global->dnscache, DNS_CACHE_TIMEOUT);
    if (failures_present())
        global->dnsfailures_count -= hash_expire(global->dnsfailures, DNS_FAILURE_TTL);
    pthread_mutex_unlock(&global->dnscache_lock);
}
