// Keyword scoring; see keyword.h.
#include "filter/keyword.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include "core/extensions.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "text/keyword_text.h"
#include "http/body_sniff.h"
#include "http/header.h"
#include "http/url_commands.h"
#include "iface/command_pages.h"
#include "net/connection.h"
#include "scan/unexamined.h"

KeywordSection* keyword_section = nullptr;

namespace {

enum { K_MIME_TYPE = 4, K_KEYWORD = 5, K_SCORE = 6 };
enum { G_ENABLED = 0, G_THRESHOLD = 1, G_TEMPLATE = 2 };

const char* content_type_of(const CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    const char* type = response != nullptr ? response_judged_type(response) : nullptr;
    return type != nullptr ? type : "";
}

int saturated(int64_t sum) {
    if (sum > INT_MAX)
        return INT_MAX;
    if (sum < INT_MIN)
        return INT_MIN;
    return static_cast<int>(sum);
}

} // namespace

Keyword::Keyword(const Item& item)
    : RuleScope(item),
      mime_type(item, K_MIME_TYPE),
      keyword(item, K_KEYWORD),
      score(item.fields.at(K_SCORE).value) {}

KeywordSection::KeywordSection() : Section("keywords-filtering", SECTION_RWLOCK) {
    enabled = &global_field(G_ENABLED, FIELD_BOOL).value;
    threshold = &global_field(G_THRESHOLD, FIELD_INT).value;
    template_name = &global_field(G_TEMPLATE, FIELD_STRING).text;
    subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING_LIST, FIELD_STRING,
                      FIELD_STRING, FIELD_INT});
    processors.Add(keyword_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(keyword_buffcheck, PROCESSOR_BUFFCHECK, "keyword filter");
    hooks.Add(keyword_prerespmod, HOOK_PRERESPMOD);
}

KeywordSection::~KeywordSection() {
    rules.clear();
}

void KeywordSection::update() {
    // Built aside first: a rule that cannot be built throws and the rules in
    // force stay as they were.
    std::list<Keyword> rebuilt;
    for (const Item& item : subsections.at(0).items)
        rebuilt.emplace_back(item);
    rules.swap(rebuilt);
    keyword_patterns.clear();
    for (Keyword& rule : rules)
        keyword_patterns.add(rule.keyword);
    keyword_patterns.build();
}

bool KeywordSection::takes_part(const CONNECTION_T* connection) const {
    return rule_section_takes_part(*enabled, connection, BYPASS_KEYWORD_FILTER);
}

bool KeywordSection::check_match(CONNECTION_T* connection) {
    read_lock();
    bool wanted = false;
    if (takes_part(connection)) {
        const char* content_type = content_type_of(connection);
        // A Content-Type its pattern gave up on still has the body buffered,
        // for the other rules to score and the line to be written. Asked
        // before any response came (may a Range request's body be wanted
        // whole?), every content type may yet come.
        bool type_known = connection->response != nullptr;
        for (const Keyword& rule : rules)
            if (rule.keyword.present() && rule.applies(connection) &&
                (!type_known || rule.mime_type.search(content_type) != REG_NO_MATCH)) {
                wanted = true;
                break;
            }
    }
    unlock();
    return wanted;
}

int KeywordSection::score_locked(CONNECTION_T* connection, const Filebuf* body,
                                 ScoreNotes& notes) const {
    if (!takes_part(connection))
        return 0;
    const char* content_type = content_type_of(connection);
    // One of each per worker, so that scoring allocates nothing once they
    // have grown.
    thread_local SlotSet candidates[KEYWORD_TEXTS_MAX];
    thread_local keyword_scratch_t scratch;
    // Read (decoded, scanned) when the first rule needs the body's text.
    keyword_texts_t texts = {};
    auto text_of_body = [&]() {
        if (texts.count > 0)
            return;
        texts = keyword_texts(content_type, body->data != nullptr ? body->data : "", body->size,
                              scratch);
        if (texts.problem != nullptr)
            notes.charset_problem = texts.problem;
        notes.refusal = texts.refusal;
        for (size_t i = 0; i < texts.count; i++)
            keyword_patterns.scan(texts.text[i].data, texts.text[i].length, candidates[i]);
    };
    int64_t sum = 0;
    for (const Keyword& rule : rules) {
        if (!rule.applies(connection))
            continue;
        // A search that gave up scores nothing: the rule counts as not
        // matching, and the other rules go on. A pattern counts once when
        // it is found in any text of the body.
        reg_result_t found = rule.mime_type.search(content_type);
        if (found == REG_MATCH && body != nullptr && rule.keyword.present()) {
            text_of_body();
            found = REG_NO_MATCH;
            for (size_t i = 0; i < texts.count && found != REG_MATCH; i++) {
                reg_result_t in_text =
                    rule.keyword.search(texts.text[i].data, texts.text[i].length, candidates[i]);
                if (in_text != REG_NO_MATCH)
                    found = in_text;
            }
        }
        if (found == REG_GAVE_UP)
            notes.gave_up = true;
        if (found != REG_MATCH)
            continue;
        sum += rule.score;
    }
    keyword_scratch_release_large(scratch);
    return saturated(sum);
}

void KeywordSection::ScoreNotes::log(CONNECTION_T* connection) const {
    // One line per body: a charset it could not read wholly says more than
    // a pattern that gave up.
    if (!charset_problem.empty())
        log_unexamined(connection, "keyword filter", charset_problem.c_str());
    if (gave_up)
        log_unexamined(connection, "keyword filter", UNEXAMINED_PATTERN_GAVE_UP);
}

int KeywordSection::check(CONNECTION_T* connection, const Filebuf* body) {
    ScoreNotes notes;
    read_lock();
    int score = score_locked(connection, body, notes);
    unlock();
    notes.log(connection);
    return score;
}

bool KeywordSection::check_and_block(CONNECTION_T* connection, const Filebuf* body) {
    ScoreNotes notes;
    read_lock();
    int score = score_locked(connection, body, notes);
    int limit = *threshold;
    BlockNotice notice;
    notice.page = block_page_choose("", *template_name, "blocked");
    unlock();
    notes.log(connection);
    if (notes.refusal != nullptr) {
        // No browser shows the body either: refused whatever it scores.
        putlog(LOG_KEYWORDFILTER, "blocked: [IP: %s] %s: %s",
               connection->client_ip != nullptr ? connection->client_ip : "", notes.refusal,
               connection->request != nullptr && connection->request->url != nullptr
                   ? connection->request->url
                   : "-");
        notice.label = "KeyWord Filter";
        notice.has_reason = true;
        notice.reason = notes.refusal;
        notice.filter_name = "keyword-filter";
        notice.log_reason = notes.refusal;
        block_send(connection, notice);
        return true;
    }
    if (score == 0)
        return false;
    connection->variables["THRESHOLD"] = std::to_string(limit);
    connection->variables["SCORE"] = std::to_string(score);
    if (score < limit)
        return false;

    char reason[128];
    snprintf(reason, sizeof reason, "score: %d exceeded threshold: %d", score, limit);
    putlog(LOG_KEYWORDFILTER, "blocked: [IP: %s] score:%d threshold:%d",
           connection->client_ip != nullptr ? connection->client_ip : "", score, limit);
    notice.label = "KeyWord Filter";
    notice.has_reason = true;
    notice.reason = reason;
    notice.filter_name = "keyword-filter";
    notice.log_reason = std::to_string(score);
    block_send(connection, notice);
    return true;
}

int keyword_buffcheck(CONNECTION_T* connection, Filebuf*) {
    return keyword_section != nullptr && keyword_section->check_match(connection) ? 1 : 0;
}

int keyword_respcheck(CONNECTION_T* connection, Filebuf* body) {
    if (keyword_section == nullptr)
        return 0;
    // A body still in its coding is scored as it came (a plain body under
    // an unknown coding name still scores); the log says the text was not
    // seen decoded.
    if (connection->body_unexamined != nullptr && keyword_section->check_match(connection))
        log_if_body_unexamined(connection, "keyword filter");
    return keyword_section->check_and_block(connection, body) ? 1 : 0;
}

int keyword_prerespmod(void* connection, void* body) {
    CONNECTION_T* served = static_cast<CONNECTION_T*>(connection);
    if (keyword_section == nullptr || url_command_find(served->url_commands, "score") == nullptr)
        return 0;
    score_show(served, keyword_section->check(served, static_cast<Filebuf*>(body)));
    return 1;
}
