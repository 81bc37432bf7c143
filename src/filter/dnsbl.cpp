/*
 * Refuses a request when its host's domain, looked up under the configured DNS block list zone,
 * answers with an address from the configured list. update() copies the global fields into an
 * immutable DnsblSettings snapshot. check_and_block takes that snapshot under a brief read lock
 * and does the lookup and sends the block page with no section lock held. Names that failed to
 * resolve are stamped in a hash table guarded by its own mutex. The table is consulted before each
 * lookup and filled after a failure, so such a name is not asked again until its stamp grows
 * stale.
 */
#include "filter/dnsbl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/extensions.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/mem.h"
#include "filter/rules.h"
#include "http/header.h"
#include "http/url_canonical.h"
#include "net/connection.h"
#include "net/dnscache.h"

DnsblSection* dnsbl_section = nullptr;

time_t (*dnsbl_clock)(time_t*) = time;

namespace {

// Size of a query name's buffer; a longer name is no DNS name and is not
// asked.
const size_t QUERY_NAME_SIZE = 1023;
// Chains of the failure memory.
const int FAILURE_CHAINS = 1021;

} // namespace

const char* dnsbl_domain(const char* host, size_t* length) {
    size_t end = strlen(host);
    // "www.example.com." names the same host as "www.example.com".
    if (end > 1 && host[end - 1] == '.')
        end--;
    int dots = 0;
    for (size_t i = end; i-- > 1;) {
        if (host[i] == '.' && ++dots == 2) {
            *length = end - i - 1;
            return host + i + 1;
        }
    }
    *length = end;
    return host;
}

DnsblSection::DnsblSection()
    : Section("dnsbl", SECTION_RWLOCK), failures_(hash_create(FAILURE_CHAINS)), failures_count_(0) {
    // The pointers track the live field values; update() copies them into a snapshot.
    enabled = &global_field(0, FIELD_BOOL).value;
    template_name = &global_field(1, FIELD_STRING).text;
    zone = &global_field(2, FIELD_STRING).text;
    addresses = &global_field(3, FIELD_IP_RANGE_LIST).iplist;
    pthread_mutex_init(&failures_lock_, nullptr);
    // Called here so settings_ is never null when the first check runs.
    update();
    processors.Add(dnsbl_reqcheck, PROCESSOR_REQCHECK);
}

void DnsblSection::update() {
    auto fresh = std::make_shared<DnsblSettings>();
    fresh->active = *enabled == 1 && !zone->empty() && !addresses->empty();
    fresh->template_name = *template_name;
    fresh->zone = *zone;
    fresh->addresses = *addresses;
    // Replacing the shared pointer publishes the new snapshot; a check still holding the old one
    // keeps it alive until it finishes.
    settings_ = fresh;
}

bool DnsblSection::failure_remembered(const char* name, time_t now) const {
    pthread_mutex_lock(&failures_lock_);
    HASH_ENTRY* entry = hash_search(failures_, name);
    // A stamp older than the TTL, or one in the future (a clock set back), counts as stale. The
    // entry is purged and the name is asked again.
    bool fresh = entry != nullptr && now >= entry->stamp && now - entry->stamp < DNSBL_FAILURE_TTL;
    if (entry != nullptr && !fresh) {
        hash_purge(failures_, name);
        failures_count_--;
    }
    pthread_mutex_unlock(&failures_lock_);
    return fresh;
}

void DnsblSection::failure_remember(const char* name, time_t now) const {
    pthread_mutex_lock(&failures_lock_);
    HASH_ENTRY* entry = hash_search(failures_, name);
    // At the cap, expired entries are dropped first; if the table is still full, the new name is
    // not remembered.
    if (entry == nullptr && failures_count_ >= DNSBL_FAILURES_MAX)
        failures_count_ -= hash_expire_at(failures_, static_cast<unsigned>(DNSBL_FAILURE_TTL), now);
    if (entry == nullptr && failures_count_ < DNSBL_FAILURES_MAX) {
        // Only the stamp matters, so each entry stores an empty string.
        char* value = xstrdup("");
        if (value == nullptr)
            FATAL_ALLOC("src/dnsbl", 1);
        entry = hash_insert(failures_, name, value);
        failures_count_++;
    }
    if (entry != nullptr)
        entry->stamp = now;
    pthread_mutex_unlock(&failures_lock_);
}

int DnsblSection::check_and_block(CONNECTION_T* connection) const {
    const HEADER* request = connection->request;
    if (request == nullptr || request->host == nullptr || request->host[0] == '\0')
        return 0;
    read_lock();
    std::shared_ptr<const DnsblSettings> settings = settings_;
    unlock();
    if (!rule_section_takes_part(settings->active, connection, BYPASS_DNSBL))
        return 0;

    // The name as every rule reads it: an address in any notation is asked
    // for in one spelling.
    std::string host_scratch;
    size_t length;
    const char* domain = dnsbl_domain(url_host_canonical(request->host, host_scratch), &length);
    char query[QUERY_NAME_SIZE];
    // Room is needed for the domain, a '.', the zone and its NUL: 11 + 1 + 12 bytes is 24, well
    // under 1023.
    if (length + 1 + settings->zone.size() >= sizeof query)
        return 0;
    memcpy(query, domain, length);
    query[length] = '.';
    memcpy(query + length + 1, settings->zone.c_str(), settings->zone.size() + 1);

    time_t now = dnsbl_clock(nullptr);
    if (failure_remembered(query, now))
        return 0;
    // The resolver wait happens here, with neither the section lock nor the failure mutex held.
    HOSTENT* answer = net_dns(query);
    if (answer == nullptr) {
        failure_remember(query, now);
        return 0;
    }
    char address[INET_ADDRSTRLEN];
    // Only the first IPv4 address is used, in dotted text form, for the range-list test.
    bool written = inet_ntop(AF_INET, answer->addr, address, sizeof address) != nullptr;
    hostent_free(answer);
    if (!written || !settings->addresses.has(address))
        return 0;

    BlockNotice notice;
    notice.label = "DNS BlackList";
    notice.variables.emplace_back("DNSBL_IP", address);
    // With no rule-specific template, the section's template is used, else "blocked".
    notice.page = block_page_choose("", settings->template_name, "blocked");
    notice.filter_name = "DNSBL";
    notice.log_reason = address;
    block_send(connection, notice);
    putlog(LOG_DNSBL, "domain %s is blacklisted", request->host);
    return 1;
}

int dnsbl_reqcheck(CONNECTION_T* connection, Filebuf*) {
    return dnsbl_section->check_and_block(connection);
}
