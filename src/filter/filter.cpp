// The URL filter; see filter.h.
#include "filter/filter.h"

#include <arpa/inet.h>

#include "core/extensions.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/header.h"
#include "http/url_canonical.h"
#include "net/connection.h"
#include "net/dnscache.h"

// filter_reqcheck checks this for null before use.
FilterSection* filter_section = nullptr;

namespace {

enum { F_HOST = 4, F_PATH = 5, F_ADDRESSES = 6, F_TEMPLATE = 7 };
enum { G_TEMPLATE = 2 };

const char* or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// The address test of one rule (see filter.h).
rule_test_t address_test(const Filter& rule, const CONNECTION_T* connection,
                         const DestinationAddress& address, rule_list_t list) {
    // Rules without an address list, and offline connections, match without any DNS lookup.
    if (rule.addresses.empty() || (connection->flags & CONN_OFFLINE))
        return RULE_MATCH;
    switch (address.state) {
    case DestinationAddress::UNKNOWN:
        // RULE_PENDING makes check() report that an address is needed; the caller then resolves
        // the host and decides again.
        return RULE_PENDING;
    case DestinationAddress::FAILED:
        // An unresolvable host matches a deny rule that has addresses but never such an allow
        // rule.
        return list == RULE_LIST_DENY ? RULE_MATCH : RULE_NO_MATCH;
    default:
        return rule.addresses.has(address.text) ? RULE_MATCH : RULE_NO_MATCH;
    }
}

} // namespace

// item is kept so check_show can name the entry that decided.
Filter::Filter(const Item& entry)
    : RuleScope(entry),
      item(&entry),
      host(entry, F_HOST),
      path(entry, F_PATH),
      addresses(entry.fields.at(F_ADDRESSES).text),
      template_name(entry.fields.at(F_TEMPLATE).text) {}

void DestinationAddress::resolve(const char* host) {
    HOSTENT* found = host != nullptr ? net_dns(host) : nullptr;
    // FAILED is set before the lookup, so every failing path (null host, no answer, inet_ntop
    // failure) leaves FAILED. The state is never UNKNOWN after resolve().
    state = FAILED;
    if (found == nullptr)
        return;
    if (inet_ntop(AF_INET, found->addr, text, sizeof text) != nullptr)
        state = RESOLVED;
    hostent_free(found);
}

FilterSection::FilterSection() : RuleSection<Filter>("url-filtering", BYPASS_URL_FILTER) {
    template_name = &global_field(G_TEMPLATE, FIELD_STRING).text;
    const std::vector<int> rule_fields = {FIELD_BOOL,        FIELD_STRING, FIELD_STRING_LIST,
                                          FIELD_STRING_LIST, FIELD_STRING, FIELD_STRING,
                                          FIELD_IP_RANGE_LIST, FIELD_STRING};
    subsection_at(0, rule_fields);
    subsection_at(1, rule_fields);
    processors.Add(filter_reqcheck, PROCESSOR_REQCHECK);
}

void FilterSection::update() {
    rules_rebuild();
    host_patterns.clear();
    path_patterns.clear();
    // Patterns from both lists are added first and built once at the end; the scans in check()
    // fill the candidate sets that search() reads.
    for (std::list<Filter>* list : {&allow, &deny})
        for (Filter& rule : *list) {
            host_patterns.add(rule.host);
            path_patterns.add(rule.path);
        }
    host_patterns.build();
    path_patterns.build();
}

const Filter* FilterSection::check(CONNECTION_T* connection, const DestinationAddress& address,
                                   bool& address_needed, bool* gave_up) const {
    address_needed = false;
    const HEADER* request = connection->request;
    if (!takes_part(connection) || request == nullptr)
        return nullptr;
    // Copied only when a spelling differs from the form rules match.
    std::string host_scratch;
    const char* host = url_host_canonical(request->host, host_scratch);
    PathReadings paths(request->scheme, request->path);
    // One per worker, so that a request allocates nothing once they have grown.
    thread_local SlotSet host_candidates, path_candidates[2];
    host_patterns.scan(host, host_candidates);
    for (size_t i = 0; i < paths.size(); i++)
        path_patterns.scan(paths[i], path_candidates[i]);
    bool pattern_gave_up = false;
    RuleVerdict<Filter> verdict = decide([&](const Filter& rule, rule_list_t list) {
        if (!rule.applies(connection) ||
            !rule_pattern_holds(rule.host.search(host, host_candidates), list,
                                pattern_gave_up) ||
            !rule_readings_hold(paths.size(), list, [&](size_t i) {
                return rule_pattern_holds(rule.path.search(paths[i], path_candidates[i]), list,
                                          pattern_gave_up);
            }))
            return RULE_NO_MATCH;
        return address_test(rule, connection, address, list);
    });
    // The flag is only ever set to true, so it accumulates across with_verdict's rounds.
    if (gave_up != nullptr && pattern_gave_up)
        *gave_up = true;
    if (verdict.pending) {
        address_needed = true;
        return nullptr;
    }
    if (!verdict.refused)
        return nullptr;
    // A refusal with no deciding rule falls back to default_rule, the deny-by-default outcome.
    return verdict.rule != nullptr ? verdict.rule : &default_rule;
}

template <class Decided>
void FilterSection::with_verdict(CONNECTION_T* connection, Decided&& decided) {
    DestinationAddress address;
    bool gave_up = false;
    // At most two rounds: after resolve() the address is RESOLVED or FAILED, so it is never
    // pending again. decided() runs under the read lock, so the rule pointer stays valid while it
    // is used.
    for (;;) {
        bool address_needed;
        read_lock();
        const Filter* rule = check(connection, address, address_needed, &gave_up);
        if (!address_needed) {
            decided(rule);
            unlock();
            if (gave_up)
                rule_gave_up_log(connection, "URL filter");
            return;
        }
        // The lock is released before the DNS lookup so that update() is not held up by the
        // resolver.
        unlock();
        // Resolved or failed from now on, so the next round decides.
        std::string scratch;
        // request is non-null here, because check() sets address_needed only after it has returned
        // early on a null request.
        address.resolve(url_host_canonical(connection->request->host, scratch));
    }
}

int FilterSection::check_and_block(CONNECTION_T* connection) {
    bool refused = false;
    BlockNotice notice;
    with_verdict(connection, [&](const Filter* rule) {
        if (rule == nullptr)
            return;
        refused = true;
        // The page is chosen while the rule is still valid under the lock; the rule's template is
        // used first, then the section's, then "blocked".
        notice.page = block_page_choose(rule->template_name, *template_name, "blocked");
    });
    if (!refused)
        return 0;
    const HEADER* request = connection->request;
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", or_empty(connection->client_ip),
           or_empty(request->host), or_empty(request->path));
    notice.label = "URL Filter";
    notice.filter_name = "url-filter";
    block_send(connection, notice);
    return 1;
}

int FilterSection::check_show(CONNECTION_T* connection) {
    // The verdict page is sent whatever the outcome, and the request is never blocked: the method
    // always returns 0.
    VerdictPage page(connection, "URL filter");
    with_verdict(connection, [&](const Filter* rule) {
        page.verdict(rule != nullptr, rule != nullptr ? rule->item : nullptr);
    });
    page.send();
    return 0;
}

// Only allow rules that have an address list can grant a pass. matches() needs no candidate sets,
// so no scan is done. A null request or address, or a section that does not take part, gives
// false.
bool FilterSection::allows_address(CONNECTION_T* connection, const char* address) {
    const HEADER* request = connection->request;
    if (request == nullptr || address == nullptr)
        return false;
    std::string host_scratch;
    const char* host = url_host_canonical(request->host, host_scratch);
    PathReadings paths(request->scheme, request->path);
    bool allowed = false;
    read_lock();
    if (takes_part(connection)) {
        for (const Filter& rule : allow) {
            if (!rule.addresses.empty() && rule.applies(connection) &&
                rule.host.matches(host) &&
                rule_readings_hold(paths.size(), RULE_LIST_ALLOW,
                                   [&](size_t i) { return rule.path.matches(paths[i]); }) &&
                rule.addresses.has(address)) {
                allowed = true;
                break;
            }
        }
    }
    unlock();
    return allowed;
}

int filter_reqcheck(CONNECTION_T* connection, Filebuf*) {
    return filter_section != nullptr ? filter_section->check_and_block(connection) : 0;
}
