// DNS cache: every host name the proxy connects to is resolved through
// net_dns, which keeps the system resolver's answers for DNS_CACHE_TIMEOUT
// seconds in GLOBAL::dnscache (a HASH_TABLE made by start-up) under
// GLOBAL::dnscache_lock.
//
// Contract:
// - Keys are the host names lower-cased and cut to DNS_CACHE_KEY_MAX
//   characters; values are the dotted IPv4 text of the first address the
//   resolver returned; the stamp is the time the lookup began.
// - Successful lookups are stored. A lookup that failed because no name
//   server answered in time (or one answered a server failure: the
//   resolver's TRY_AGAIN) is remembered DNS_FAILURE_TTL seconds in
//   GLOBAL::dnsfailures, for at most DNS_FAILURES_MAX names at once: a hung
//   name server then costs each name one wait per interval, not one per
//   request. Other failures (no such name, no IPv4 address) are not
//   remembered: the next request asks again. IPv4 literals are converted
//   directly and never stored or counted.
// - The lock is held for table work only, never during the resolver call,
//   so a slow lookup does not stall the other threads.
// - Every result is a new HOSTENT owned by the caller (hostent_free).
// - Without the process record or its table (tools, early start-up) names
//   are resolved without caching.
#pragma once

#include "core/mem.h"

// Seconds an entry is used after the lookup that made it began.
constexpr int DNS_CACHE_TIMEOUT = 600;

// Longest key; longer names are cut for the key (the resolver still gets the
// whole name).
constexpr int DNS_CACHE_KEY_MAX = 511;

// Seconds a name whose lookup timed out is answered "failed" without asking.
constexpr int DNS_FAILURE_TTL = 60;
// Most such names remembered at once; past that, expired ones are swept and,
// while none has expired, a new failure is not remembered.
constexpr int DNS_FAILURES_MAX = 10000;
// Chains of GLOBAL::dnsfailures.
constexpr int DNS_FAILURE_CHAINS = 1021;

// Resolves a host name or IPv4 literal through the cache; NULL when the name
// is NULL, empty, does not resolve or timed out a short while ago (logged
// "DNS: failed: %s" at LOG_ERROR and counted as a DNS failure each time).
HOSTENT* net_dns(const char* name);

// Removes the cached entry of a name whose server could not be reached, and
// a remembered failure of it (logged "purged dns: %s" at LOG_NETWORK). NULL,
// empty names and IPv4 literals: nothing, not even the log line.
void net_dns_purge(const char* name);

// Timer job (every 60 s, argument ignored): removes every entry whose stamp
// is at or before now - DNS_CACHE_TIMEOUT, and every remembered failure at
// or before now - DNS_FAILURE_TTL.
void dnscache_clean(void*);

// The resolver net_dns asks on a miss: p_gethostbyname. Tests replace it to
// count and steer lookups. A NULL answer with h_errno TRY_AGAIN is a
// time-out; net_dns clears h_errno before each call.
extern HOSTENT* (*dnscache_resolver)(const char* name);
