// The MIME filter; see mime.h.
#include "filter/mime.h"

#include "core/log.h"
#include "http/body_sniff.h"
#include "http/header.h"
#include "http/url_canonical.h"
#include "net/connection.h"

// Set once a MimeSection exists.
MimeSection* mime_section = nullptr;

namespace {

// Positions in a rule entry: the four field types listed first in rule_fields come before these,
// so the host pattern is field 4 and the template field 7.
enum { M_HOST = 4, M_PATH = 5, M_MIME_TYPE = 6, M_TEMPLATE = 7 };
enum { G_TEMPLATE = 2 };

// Keeps a missing host, path or client address from reaching a %s in the log lines below.
const char* or_empty(const char* text) {
    return text != nullptr ? text : "";
}

} // namespace

Mime::Mime(const Item& entry)
    : RuleScope(entry),
      item(&entry),
      host(entry, M_HOST),
      path(entry, M_PATH),
      mime_type(entry, M_MIME_TYPE),
      template_name(entry.fields.at(M_TEMPLATE).text) {}

MimeSection::MimeSection() : RuleSection<Mime>("mime-filtering", BYPASS_MIME_FILTER) {
    template_name = &global_field(G_TEMPLATE, FIELD_STRING).text;
    // Subsections 0 and 1 share this layout, so the same Mime constructor builds a rule from
    // either list.
    const std::vector<int> rule_fields = {FIELD_BOOL,   FIELD_STRING, FIELD_STRING_LIST,
                                          FIELD_STRING_LIST, FIELD_STRING, FIELD_STRING,
                                          FIELD_STRING, FIELD_STRING};
    subsection_at(0, rule_fields);
    subsection_at(1, rule_fields);
}

void MimeSection::update() {
    rules_rebuild();
}

const Mime* MimeSection::check(CONNECTION_T* connection, bool* gave_up) const {
    const HEADER* request = connection->request;
    if (!takes_part(connection) || request == nullptr)
        return nullptr;
    const HEADER* response = connection->response;
    const char* content_type = response != nullptr ? response_judged_type(response) : nullptr;
    // Declared at this scope so that whatever the canonical host keeps in it stays valid while
    // decide() runs the rules.
    std::string host_scratch;
    const char* host = url_host_canonical(request->host, host_scratch);
    PathReadings paths(request->scheme, request->path);
    bool pattern_gave_up = false;
    // Runs once per rule that decide() tries; `list` says which list the rule is from, and
    // rule_pattern_holds uses it to read a pattern that gave up as matching only for deny rules.
    RuleVerdict<Mime> verdict = decide([&](const Mime& rule, rule_list_t list) {
        if (!rule.applies(connection) ||
            !rule_pattern_holds(rule.host.search(host), list, pattern_gave_up) ||
            !rule_readings_hold(paths.size(), list, [&](size_t i) {
                return rule_pattern_holds(rule.path.search(paths[i]), list, pattern_gave_up);
            }))
            return RULE_NO_MATCH;
        // A rule with a MIME pattern never matches a response without a Content-Type; an empty
        // pattern goes on to the search and matches.
        if (rule.mime_type.present() && content_type == nullptr)
            return RULE_NO_MATCH;
        return rule_pattern_holds(rule.mime_type.search(content_type), list, pattern_gave_up)
                   ? RULE_MATCH
                   : RULE_NO_MATCH;
    });
    if (gave_up != nullptr && pattern_gave_up)
        *gave_up = true;
    if (!verdict.refused)
        return nullptr;
    // A refusal with no deciding rule comes from the built-in default, whose item is NULL and
    // whose empty template falls back to the section's.
    return verdict.rule != nullptr ? verdict.rule : &default_rule;
}

int MimeSection::check_and_block(CONNECTION_T* connection) {
    BlockNotice notice;
    bool gave_up = false;
    read_lock();
    const Mime* rule = check(connection, &gave_up);
    // Chosen under the read lock, since the rule and the section's template live in the rule lists
    // that update() rebuilds; after unlock only the rule's nullness is used.
    if (rule != nullptr)
        notice.page = block_page_choose(rule->template_name, *template_name, "blocked");
    unlock();
    if (gave_up)
        rule_gave_up_log(connection, "MIME filter");
    if (rule == nullptr)
        return 1;
    const HEADER* request = connection->request;
    const HEADER* response = connection->response;
    // Read again from the response after unlocking; it is the same value check() judged.
    const char* content_type = response != nullptr ? response_judged_type(response) : nullptr;
    const char* type = content_type != nullptr ? content_type : "(none)";
    putlog(LOG_MIMEFILTER, "blocked: mime-type %s from %s%s", type, or_empty(request->host),
           or_empty(request->path));
    putlog(LOG_MIMEFILTER, "blocked: [IP: %s] %s", or_empty(connection->client_ip), type);
    notice.label = "MiMe Filter";
    notice.has_reason = true;
    notice.reason = type;
    // MIME shows "(UNKNOWN)" for a missing type while REASON shows "(none)".
    notice.variables.emplace_back("MIME", content_type != nullptr ? content_type : "(UNKNOWN)");
    notice.filter_name = "mime-filter";
    notice.log_reason = type;
    block_send(connection, notice);
    return 0;
}

int MimeSection::check_show(CONNECTION_T* connection) {
    VerdictPage page(connection, "MIME filter");
    bool gave_up = false;
    read_lock();
    const Mime* rule = check(connection, &gave_up);
    // The entry pointer is passed while the lock still holds the rules in place.
    page.verdict(rule != nullptr, rule != nullptr ? rule->item : nullptr);
    unlock();
    if (gave_up)
        rule_gave_up_log(connection, "MIME filter");
    page.send();
    return 0;
}
