// What the statistics hold: the groups of the global object and of every
// access rule's object, and the feeds the request road calls.
#include <string>

#include "core/global.h"
#include "http/body_sniff.h"
#include "http/header.h"
#include "iface/process_figures.h"
#include "iface/stats.h"
#include "net/connection.h"

// Defines the statistics groups and counters and the feeds that count into them. globalstats_init
// fills the global object with system, request, network, hit/miss and named groups, and
// userstats_init builds a smaller object for an access rule. Each feed counts into the global
// object and, when the connection has one, into its user_stats, so a rule's object only gets
// counts for the groups it defines. Named groups gain one counter per new name through
// IncrementOrAdd, and Limit caps them, dropping the oldest when a group is full.
void globalstats_init() {
    Stats& stats = global->stats;
    stats.AddGroup("system", STAT_PLAIN);
    // The system counters are given a function as their source; the other counters move only
    // through Increment and Decrement.
    stats.AddCounter("system", "user time", stat_usertime, STAT_STRING);
    stats.AddCounter("system", "system time", stat_systime, STAT_STRING);
    stats.AddCounter("system", "memory resident", stat_resident, STAT_SIZE);
    stats.AddCounter("system", "memory size", stat_size, STAT_SIZE);
    stats.AddCounter("system", "memory shared", stat_share, STAT_SIZE);
    stats.AddCounter("system", "minor pagefaults", stat_minflt, STAT_COUNT);
    stats.AddCounter("system", "major pagefaults", stat_majflt, STAT_COUNT);
    stats.AddGroup("requests", STAT_PLAIN);
    stats.AddCounter("requests", "HTTP requests", STAT_COUNT);
    stats.AddCounter("requests", "FTP requests", STAT_COUNT);
    stats.AddCounter("requests", "CONNECT requests", STAT_COUNT);
    stats.AddGroup("network", STAT_PLAIN);
    stats.AddCounter("network", "successful connections", STAT_COUNT);
    stats.AddCounter("network", "failed connections", STAT_COUNT);
    stats.AddCounter("network", "DNS failures", STAT_COUNT);
    stats.AddCounter("network", "bytes in", STAT_SIZE);
    stats.AddCounter("network", "bytes out", STAT_SIZE);
    // Each percent group holds a hit and a miss counter. DNS cache and connection pool exist only
    // in the global object.
    for (const char* group : {"DNS cache", "cache", "cache refresh", "connection pool"}) {
        stats.AddGroup(group, STAT_PERCENT);
        stats.AddCounter(group, "hit", STAT_COUNT);
        stats.AddCounter(group, "miss", STAT_COUNT);
    }
    // These groups start with no counters: names arrive with requests, up to STAT_LIMIT per group,
    // and the oldest is pruned first.
    for (const char* group : {"hosts", "mimes", "users", "ip addresses"}) {
        stats.AddGroup(group, STAT_PERCENT);
        stats.Limit(group, STAT_LIMIT, STAT_PRUNE_OLDEST);
    }
}

// Returns a new object that the caller owns. It has no system, network, DNS cache, connection
// pool, users or ip addresses groups, so counts for those reach only the global object.
Stats* userstats_init() {
    Stats* stats = new Stats();
    stats->AddGroup("requests", STAT_PLAIN);
    stats->AddCounter("requests", "HTTP requests", STAT_COUNT);
    stats->AddCounter("requests", "FTP requests", STAT_COUNT);
    stats->AddCounter("requests", "CONNECT requests", STAT_COUNT);
    for (const char* group : {"cache", "cache refresh"}) {
        stats->AddGroup(group, STAT_PERCENT);
        stats->AddCounter(group, "hit", STAT_COUNT);
        stats->AddCounter(group, "miss", STAT_COUNT);
    }
    for (const char* group : {"hosts", "mimes"}) {
        stats->AddGroup(group, STAT_PERCENT);
        stats->Limit(group, STAT_LIMIT, STAT_PRUNE_OLDEST);
    }
    return stats;
}

namespace {

// One unit into the global object, then into the connection's rule object.
void count(CONNECTION_T* connection, const char* group, const char* name) {
    // Either target may be missing; with no global object or no user_stats, the other one is still
    // counted.
    if (global != nullptr)
        global->stats.Increment(group, name);
    if (connection != nullptr && connection->user_stats != nullptr)
        connection->user_stats->Increment(group, name);
}

void uncount(CONNECTION_T* connection, const char* group, const char* name) {
    // Takes back one count, as statdecr_cachehit does for a cache hit.
    if (global != nullptr)
        global->stats.Decrement(group, name);
    if (connection != nullptr && connection->user_stats != nullptr)
        connection->user_stats->Decrement(group, name);
}

// A counter named by request data: added when new (pruning a full group),
// then counted.
void count_named(Stats* stats, const char* group, const char* name) {
    // An absent or empty name adds no counter, so a request without a host is not counted under
    // hosts.
    if (stats == nullptr || name == nullptr || name[0] == '\0')
        return;
    stats->IncrementOrAdd(group, name);
}

void count_named(CONNECTION_T* connection, const char* group, const char* name) {
    count_named(global != nullptr ? &global->stats : nullptr, group, name);
    if (connection != nullptr)
        count_named(connection->user_stats, group, name);
}

} // namespace

void statincr_httprequests(CONNECTION_T* connection) { count(connection, "requests", "HTTP requests"); }
void statincr_ftprequests(CONNECTION_T* connection) { count(connection, "requests", "FTP requests"); }
void statincr_connectrequests(CONNECTION_T* connection) {
    count(connection, "requests", "CONNECT requests");
}
void statincr_cachehit(CONNECTION_T* connection) { count(connection, "cache", "hit"); }
void statincr_cachemiss(CONNECTION_T* connection) { count(connection, "cache", "miss"); }
void statdecr_cachehit(CONNECTION_T* connection) { uncount(connection, "cache", "hit"); }
void statincr_cacherefreshhit(CONNECTION_T* connection) { count(connection, "cache refresh", "hit"); }
void statincr_cacherefreshmiss(CONNECTION_T* connection) {
    count(connection, "cache refresh", "miss");
}

void statincr_hosts(CONNECTION_T* connection) {
    if (connection != nullptr && connection->request != nullptr)
        count_named(connection, "hosts", connection->request->host);
}

void statincr_mimes(CONNECTION_T* connection) {
    // Uses the type that response_judged_mime_type gives for the response; a connection without a
    // response is not counted.
    if (connection != nullptr && connection->response != nullptr)
        count_named(connection, "mimes", response_judged_mime_type(connection->response));
}

void statincr_ipaddresses(CONNECTION_T* connection) {
    // Counted only in the global object, since a rule's object has no ip addresses group.
    if (connection != nullptr && global != nullptr)
        count_named(&global->stats, "ip addresses", connection->client_ip);
}
