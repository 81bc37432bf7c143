// The header filter; see header_filter.h.
#include "filter/header_filter.h"

#include <string.h>

#include <vector>

#include "core/log.h"
#include "http/header.h"
#include "http/header_io.h"
#include "net/connection.h"

HeaderSection* header_section = nullptr;

namespace {

// Positions of a rule entry's fields: the name and value texts or patterns, and the direction
// mask, read as the field's integer value.
enum { H_NAME = 4, H_VALUE = 5, H_DIRECTION = 6 };

const char* side_word(int side) {
    // Any side but HEADER_RULE_CLIENT is named "server", as filter() takes the response header for
    // any other side.
    return side == HEADER_RULE_CLIENT ? "client" : "server";
}

// The value as a log line may show it.
const char* value_for_log(const std::string& name, const std::string& value) {
    // The returned pointer is into the caller's string, so it holds only while that string lives,
    // here for the one putlog call.
    return header_secret_name(name.data(), name.size()) ? "***" : value.c_str();
}

} // namespace

// Allow and deny rules read fields 4 and 5 as patterns and insert rules as plain texts; the other
// pair stays default-constructed and unused.
Header::Header(const Item& entry, kind_t kind)
    : RuleScope(entry), direction(entry.fields.at(H_DIRECTION).value) {
    if (kind == PATTERNS) {
        name = RulePattern(entry, H_NAME);
        value = RulePattern(entry, H_VALUE);
    } else {
        line_name = entry.fields.at(H_NAME).text;
        line_value = entry.fields.at(H_VALUE).text;
    }
}

bool Header::applies_to(const CONNECTION_T* connection, int side) const {
    return (direction & side) != 0 && RuleScope::applies(connection);
}

bool Header::matches(const CONNECTION_T* connection, int side, const HTTP_HEADER& line,
                     rule_list_t list, bool& gave_up) const {
    // The value pattern is searched only when the name pattern held; `list` lets
    // rule_pattern_holds read a search that gave up as a match in a deny rule and as none in an
    // allow rule.
    return applies_to(connection, side) &&
           rule_pattern_holds(name.search(line.name.c_str()), list, gave_up) &&
           rule_pattern_holds(value.search(line.value.c_str()), list, gave_up);
}

HeaderSection::HeaderSection() : RuleSection<Header>("header-filtering", BYPASS_HEADER_FILTER) {
    const std::vector<int> rule_fields = {FIELD_BOOL,        FIELD_STRING, FIELD_STRING_LIST,
                                          FIELD_STRING_LIST, FIELD_STRING, FIELD_STRING,
                                          FIELD_STRING_SELECT_MANY};
    // Three subsections with one layout: 0 allow, 1 deny, 2 insert, the last field a select-many
    // read as the direction mask.
    for (size_t position = 0; position < 3; ++position)
        subsection_at(position, rule_fields);
}

void HeaderSection::update() {
    // The insert rules first: they cannot fail, and the allow and deny
    // lists stay as they were when one of their patterns is refused.
    std::list<Header> new_insert;
    for (const Item& item : subsections.at(2).items)
        new_insert.emplace_back(item, Header::LINE);
    // rules_rebuild throws when a pattern does not compile; swapping only after it returns keeps
    // the old insert list in force too.
    rules_rebuild();
    insert.swap(new_insert);
}

void HeaderSection::filter(CONNECTION_T* connection, int side) {
    HEADER* header = side == HEADER_RULE_CLIENT ? connection->request : connection->response;
    if (header == nullptr)
        return;
    read_lock();
    // A connection the section takes no part in leaves the header untouched, without
    // HEADER_FILTERED.
    if (!takes_part(connection)) {
        unlock();
        return;
    }
    // The decision of every line first: a header no rule changes is left
    // as it is, without a copy. One per worker, so that it stays grown.
    thread_local std::vector<char> kept;
    // kept holds one entry per line, in the order of header->lines, and must be cleared because
    // the thread_local keeps the previous call's contents.
    kept.clear();
    bool changed = false;
    bool gave_up = false;
    for (const HTTP_HEADER& line : header->lines) {
        // gave_up is shared by every line's decision, so a call logs at most once however many
        // lines gave up.
        RuleVerdict<Header> verdict = decide([&](const Header& rule, rule_list_t list) {
            return rule.matches(connection, side, line, list, gave_up) ? RULE_MATCH
                                                                       : RULE_NO_MATCH;
        });
        kept.push_back(!verdict.refused);
        if (verdict.refused) {
            changed = true;
            putlog(LOG_HEADER, "removed: from %s: %s: %s", side_word(side), line.name.c_str(),
                   value_for_log(line.name, line.value));
        }
    }
    // An insert rule that would add a line is a change even when nothing was removed; the test is
    // the same as in the adding loop below, so both agree.
    for (const Header& rule : insert)
        if (rule.applies_to(connection, side) && !rule.line_name.empty() &&
            !rule.line_value.empty())
            changed = true;
    if (!changed) {
        unlock();
        if (gave_up)
            rule_gave_up_log(connection, "header filter");
        return;
    }
    // Cleared first, so a second call on the same header replaces the list rather than appending
    // to it.
    header->filtered_lines.clear();
    size_t position = 0;
    // position walks kept in step with the first loop; lines {A, B, C} with B removed give kept
    // {1, 0, 1}, so A and C are copied, then the insert lines follow.
    for (const HTTP_HEADER& line : header->lines)
        if (kept[position++])
            header->filtered_lines.push_back(line);
    for (const Header& rule : insert) {
        if (!rule.applies_to(connection, side) || rule.line_name.empty() ||
            rule.line_value.empty())
            continue;
        header->filtered_lines.push_back(HTTP_HEADER{1, rule.line_name, rule.line_value});
        putlog(LOG_HEADER, "added: to %s: %s: %s", side_word(side), rule.line_name.c_str(),
               value_for_log(rule.line_name, rule.line_value));
    }
    // The flag is set only here, so the serialiser switches to filtered_lines only when a line was
    // removed or added.
    header->flags |= HEADER_FILTERED;
    unlock();
    // The gave-up line is written after unlocking, keeping log I/O out from under the lock.
    if (gave_up)
        rule_gave_up_log(connection, "header filter");
}
