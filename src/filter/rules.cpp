// The rule pattern the filter sections share; see rules.h.
#include "filter/rules.h"

#include <stdlib.h>
#include <string.h>

#include "auth/profiles.h"
#include "core/access_log.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/regexp.h"
#include "http/header.h"
#include "iface/interface.h"
#include "iface/templates.h"
#include "net/connection.h"

namespace {

// Field positions shared by every filter entry; RuleScope(const Item&) reads them with fields.at,
// so an entry with fewer than four fields throws instead of building a rule.
enum { R_ENABLED, R_COMMENT, R_GROUPS, R_PROFILES };

// Appends the text HTML-escaped (Addf would cut a long path).
void add_escaped(Filebuf* page, const char* text) {
    // string_to_html returns a heap string that this function owns, so it is freed once appended;
    // a NULL host or path adds nothing.
    char* escaped = string_to_html(text == nullptr ? "" : text, 0, 0);
    page->Add(escaped, static_cast<unsigned>(strlen(escaped)));
    free(escaped);
}

} // namespace

// With both name lists empty and enabled set, applies() returns true for every connection, which
// suits the built-in default rule.
RuleScope::RuleScope() : enabled(1) {}

RuleScope::RuleScope(const Item& item)
    : enabled(item.fields.at(R_ENABLED).value),
      comment(item.fields.at(R_COMMENT).text),
      groups(item.fields.at(R_GROUPS).list),
      profiles(item.fields.at(R_PROFILES).list) {}

// Disabled rules fail before any lookup; otherwise groups are checked with directory_names_find
// against user_groups and profiles with profile_find against profiles, and both must return true.
bool RuleScope::applies(const CONNECTION_T* connection) const {
    // Most rules name no one: every connection, without a call per rule.
    if (groups.empty() && profiles.empty())
        return enabled != 0;
    return enabled != 0 && directory_names_find(connection->user_groups, groups) &&
           profile_find(connection->profiles, profiles);
}

RulePattern::RulePattern(const Item& item, size_t position) : text_(item.fields.at(position).text) {
    if (text_.empty())
        return;
    // pattern_check runs before reg_compile, so an invalid pattern is refused here and compiled_
    // is only set for text that passed it.
    item.pattern_check(position);
    reg_pattern_t* compiled = reg_compile(text_.c_str(), REGEXP_ICASE);
    // It compiled a moment ago; only memory could fail, and that is fatal.
    if (compiled != nullptr)
        compiled_.reset(compiled, [](const reg_pattern_t* pattern) {
            // The deleter lets every copy of a rule share one compiled pattern, freed when the
            // last copy is destroyed; const_cast is needed because reg_free takes a non-const
            // pointer.
            reg_free(const_cast<reg_pattern_t*>(pattern));
        });
}

reg_result_t RulePattern::search(const char* text) const {
    if (compiled_ == nullptr)
        return REG_MATCH;
    const char* subject = text == nullptr ? "" : text;
    // The length comes from strlen, so this form stops at the first NUL byte; the length overload
    // below searches past it.
    return reg_search(compiled_.get(), subject, strlen(subject));
}

reg_result_t RulePattern::search(const char* text, const SlotSet& candidates) const {
    // compiled_ is tested first so an absent pattern still answers REG_MATCH; a pattern with slot
    // 3 whose bit is missing from candidates returns REG_NO_MATCH without a search, and slot -1 is
    // always searched.
    if (compiled_ != nullptr && slot_ >= 0 && !candidates.has(static_cast<size_t>(slot_)))
        return REG_NO_MATCH;
    return search(text);
}

reg_result_t RulePattern::search(const char* text, size_t length,
                                 const SlotSet& candidates) const {
    if (compiled_ == nullptr)
        return REG_MATCH;
    if (slot_ >= 0 && !candidates.has(static_cast<size_t>(slot_)))
        return REG_NO_MATCH;
    return reg_search(compiled_.get(), text, length);
}

bool RulePattern::matches(const char* text) const {
    // REG_GAVE_UP and REG_NO_MATCH both give false here; callers needing the difference use
    // search() with rule_pattern_holds.
    return search(text) == REG_MATCH;
}

bool RulePattern::matches(const char* text, const SlotSet& candidates) const {
    return search(text, candidates) == REG_MATCH;
}

bool RulePattern::matches(const char* text, size_t length, const SlotSet& candidates) const {
    return search(text, length, candidates) == REG_MATCH;
}

SubstitutionPattern::SubstitutionPattern(const Item& item, size_t position, int options)
    : text_(item.fields.at(position).text) {
    if (text_.empty())
        return;
    // The same options go to the check and to the compile, so a pattern accepted by the check is
    // compiled the same way.
    item.substitution_check(position, options);
    regex_sub_t* compiled = reg_sub_compile(text_.c_str(), options);
    if (compiled != nullptr)
        compiled_.reset(compiled, [](const regex_sub_t* pattern) {
            reg_sub_free(const_cast<regex_sub_t*>(pattern));
        });
}

void RulePatternSet::clear() {
    // Slots already given to patterns are not reset here, so every pattern must be added again
    // after a clear.
    index_ = LiteralIndex();
    count_ = 0;
}

void RulePatternSet::add(RulePattern& pattern) {
    // Reset first so a pattern re-added without a required literal does not keep a slot from an
    // earlier set.
    pattern.slot_ = -1;
    if (!pattern.present())
        return;
    std::string literal = required_literal(pattern.text_);
    if (literal.empty())
        return;
    // The slot is the count before the increment: the first two patterns with literals get 0 and
    // 1, and count_ becomes 2.
    pattern.slot_ = static_cast<long>(count_);
    index_.add(literal, count_++);
}

void RulePatternSet::build() {
    index_.build();
}

void RulePatternSet::scan(const char* text, SlotSet& candidates) const {
    // With no slotted pattern, candidates stay untouched, and no pattern consults them.
    if (count_ == 0)
        return; // no pattern has a slot to look up
    index_.scan(text == nullptr ? "" : text, candidates);
}

void RulePatternSet::scan(const char* text, size_t length, SlotSet& candidates) const {
    if (count_ == 0)
        return;
    index_.scan(text, length, candidates);
}

bool rule_pattern_holds(reg_result_t found, rule_list_t list, bool& gave_up) {
    // A decided search leaves gave_up as it was; REG_GAVE_UP holds only for RULE_LIST_DENY, and
    // sets gave_up in both lists.
    if (found != REG_GAVE_UP)
        return found == REG_MATCH;
    gave_up = true;
    return list == RULE_LIST_DENY;
}

void rule_gave_up_log(const CONNECTION_T* connection, const char* filter) {
    const HEADER* request = connection != nullptr ? connection->request : nullptr;
    // Null connection, request or URL all log "-".
    const char* url = request != nullptr && request->url != nullptr ? request->url : "-";
    putlog(LOG_WARNING, "%s: pattern gave up (read as refusing): %s", filter, url);
}

bool rule_section_takes_part(int enabled, const CONNECTION_T* connection, unsigned bypass_bit) {
    // bypass_bit is a mask: any set bit it shares with connection->bypass excludes the section.
    return enabled != 0 && (connection->bypass & bypass_bit) == 0;
}

std::string block_page_choose(const std::string& rule_page, const std::string& section_page,
                              const char* builtin) {
    // An empty name counts as unset, so precedence falls through to the next choice.
    if (!rule_page.empty())
        return rule_page;
    if (!section_page.empty())
        return section_page;
    return builtin;
}

bool block_send(CONNECTION_T* connection, const BlockNotice& notice, int status) {
    template_variables& variables = connection->variables;
    // Earlier values are erased first so that a REASON or section variable from a previous notice
    // on the same connection does not survive when this notice lacks it.
    variables.erase("FILTER");
    variables.erase("REASON");
    for (const auto& variable : notice.variables)
        variables.erase(variable.first);
    variables["FILTER"] = notice.label;
    if (notice.has_reason)
        variables["REASON"] = notice.reason;
    for (const auto& variable : notice.variables)
        variables[variable.first] = variable.second;
    // A refusal is answered with the status its record shows: a success
    // status would tell a client that the page is the resource it asked for
    // (and a CONNECT client that its tunnel is open, so that it would take
    // the page for the server's bytes and never show it). A template entry
    // may still name a status of its own.
    if (status >= 200 && status < 300)
        status = 403;
    bool sent = template_section != nullptr &&
                template_section->send(notice.page.c_str(), connection, status) == 1;
    // After the send, whose own record of a direct answer these replace; the
    // status stays the one the page went out with.
    LogEntry& record = connection->log;
    record.filter_name = notice.filter_name;
    record.filtering_reason = notice.log_reason;
    record.set_cachecode(CACHECODE_TCP_DENIED)->set_peercode(PEERCODE_DIRECT);
    record.peer = "kestrivan";
    // Only a failed send forces 403; a sent page keeps the status set during send.
    if (!sent)
        record.status = 403;
    return sent;
}

VerdictPage::VerdictPage(CONNECTION_T* connection, const char* what)
    : connection_(connection), page_(new Filebuf()) {
    const HEADER* request = connection->request;
    const char* host = request != nullptr ? request->host : nullptr;
    const char* path = request != nullptr ? request->path : nullptr;
    page_->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page_->Addf("<html><head><title>%s match for ", what);
    add_escaped(page_, host);
    add_escaped(page_, path);
    page_->Addf("</title></head><body>\n");
    // The stylesheet goes in only when a template section exists; the page is built either way.
    if (template_section != nullptr)
        interface_stylesheet(connection, page_);
    // Addf formats its text, so "%%" writes a single percent sign.
    page_->Addf("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%%\">"
                "<tr><td align=\"center\">\n");
    page_->Addf("<table class=\"dialog\">\n");
    page_->Addf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">%s match for ", what);
    add_escaped(page_, host);
    add_escaped(page_, path);
    page_->Addf("</td></tr>\n");
}

VerdictPage::~VerdictPage() {
    // Copying is deleted, so this object is the only owner of page_.
    delete page_;
}

void VerdictPage::verdict(bool refused, const Item* item) {
    // Three rows: a pass shows "None", a refusing rule shows its entry, and a refusal with no
    // entry names the built-in default rule.
    if (!refused)
        page_->Addf("<tr><td align=\"center\" colspan=\"2\">None</td></tr>\n");
    else if (item != nullptr)
        item->display(page_, 0);
    else
        page_->Addf("<tr><td align=\"center\" colspan=\"2\">Built-in default rule: no allow rule "
                    "matched</td></tr>\n");
}

void VerdictPage::send() {
    // Closes both tables opened in the constructor; verdict() must have added its row first.
    page_->Addf("</table></td></tr></table></body></html>\n");
    interface_send_response(connection_, page_);
}
