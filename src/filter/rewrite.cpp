// The rewrite rules; see rewrite.h.
#include "filter/rewrite.h"

#include <string.h>

#include <string>
#include <vector>

#include "auth/profiles.h"
#include "core/extensions.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/regexp.h"
#include "http/header.h"
#include "net/connection.h"
#include "scan/unexamined.h"

RewriteSection* rewrite_section = nullptr;

namespace {

enum { W_ENABLED, W_COMMENT, W_PROFILES, W_MIME_TYPE, W_PATTERN, W_REPLACEMENT, W_TARGETS };

const char* target_word(int type) {
    switch (type) {
    case REWRITE_CLIENT_HEADER: return "client header";
    case REWRITE_SERVER_HEADER: return "server header";
    case REWRITE_BODY: return "body";
    default: return "post body";
    }
}

bool header_target(int type) {
    return type == REWRITE_CLIENT_HEADER || type == REWRITE_SERVER_HEADER;
}

// The request-target of the request line that begins a request header
// text: the client header is rewritten before the request is parsed, so
// this is the URL its line can name. "-" when the line has none.
std::string request_target(const Filebuf* text) {
    const char* data = text->data != nullptr ? text->data : "";
    size_t size = text->size;
    size_t line_end = 0;
    while (line_end < size && data[line_end] != '\r' && data[line_end] != '\n' &&
           data[line_end] != '\0')
        line_end++;
    const char* first = static_cast<const char*>(memchr(data, ' ', line_end));
    if (first == nullptr)
        return "-";
    size_t start = static_cast<size_t>(first - data) + 1;
    size_t end = start;
    while (end < line_end && data[end] != ' ')
        end++;
    return end > start ? std::string(data + start, end - start) : std::string("-");
}

} // namespace

Rewrite::Rewrite(const Item& entry)
    : enabled(entry.fields.at(W_ENABLED).value),
      comment(entry.fields.at(W_COMMENT).text),
      profiles(entry.fields.at(W_PROFILES).list),
      mime_type(entry, W_MIME_TYPE),
      pattern(entry, W_PATTERN),
      replacement(entry.fields.at(W_REPLACEMENT).text),
      targets(entry.fields.at(W_TARGETS).value) {}

bool Rewrite::applies(const CONNECTION_T* connection, int type, bool& gave_up) const {
    if (enabled == 0 || (targets & type) == 0)
        return false;
    if (!profiles.empty() && !profile_find(connection->profiles, profiles))
        return false;
    // The request header has been taken apart for the header stage: no
    // content type is known then.
    if (connection->request == nullptr || !mime_type.present())
        return true;
    // A body rule asked before any response came (may a Range request's
    // body be wanted whole?): every content type may yet come.
    if (type == REWRITE_BODY && connection->response == nullptr)
        return true;
    const char* content_type = "";
    if (type == REWRITE_BODY && connection->response->content_type != nullptr)
        content_type = connection->response->content_type;
    reg_result_t found = mime_type.search(content_type);
    if (found == REG_GAVE_UP)
        gave_up = true;
    return found == REG_MATCH;
}

RewriteSection::RewriteSection() : Section("rewrite", SECTION_RWLOCK) {
    enabled = &global_field(0, FIELD_BOOL).value;
    subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING, FIELD_STRING,
                      FIELD_STRING, FIELD_STRING_SELECT_MANY});
    processors.Add(rewrite_reqmod, PROCESSOR_REQMOD);
    processors.Add(rewrite_respmod, PROCESSOR_RESPMOD);
    processors.Add(rewrite_buffcheck, PROCESSOR_BUFFCHECK, "rewrite");
    processors.Add(rewrite_reqheader, PROCESSOR_REQHEADER);
    processors.Add(rewrite_respheader, PROCESSOR_RESPHEADER);
}

void RewriteSection::update() {
    std::list<Rewrite> rebuilt;
    for (const Item& item : subsections.at(0).items)
        rebuilt.emplace_back(item);
    rules.swap(rebuilt);
}

int RewriteSection::rewrite_do(CONNECTION_T* connection, Filebuf* text, int type) {
    read_lock();
    if (!rule_section_takes_part(*enabled, connection, BYPASS_REWRITE)) {
        unlock();
        return 0;
    }
    // A header comes with the NUL that ends it for the parser: it is no
    // part of the text the rules see, and goes back after them.
    bool terminated = header_target(type) && text->size > 0 && text->data[text->size - 1] == '\0';
    bool applied = false;
    bool gave_up = false;
    for (const Rewrite& rule : rules) {
        if (!rule.pattern.present() || !rule.applies(connection, type, gave_up))
            continue;
        if (!applied && terminated)
            text->Resize(static_cast<int>(text->size) - 1);
        applied = true;
        // A search that gives up leaves the rest of the text to the next
        // rule as it was.
        bool stopped = false;
        int matches = reg_replace(text, rule.pattern.get(), rule.replacement.c_str(),
                                  connection->variables, &stopped);
        gave_up = gave_up || stopped;
        if (matches > 0)
            putlog(LOG_REWRITE, "%s matched %d times in %s", rule.pattern.text().c_str(), matches,
                   target_word(type));
    }
    // The client header is not parsed yet: its request line names the URL.
    std::string url;
    if (gave_up && type == REWRITE_CLIENT_HEADER)
        url = request_target(text);
    if (applied && terminated)
        text->Add("", 1);
    unlock();
    if (gave_up) {
        if (header_target(type))
            log_unexamined_text(connection, "rewrite", target_word(type),
                                UNEXAMINED_PATTERN_GAVE_UP, url.empty() ? nullptr : url.c_str());
        else
            log_unexamined(connection, "rewrite", UNEXAMINED_PATTERN_GAVE_UP);
    }
    return applied ? 1 : 0;
}

int RewriteSection::check_match(CONNECTION_T* connection, int type) {
    read_lock();
    int found = 0;
    if (rule_section_takes_part(*enabled, connection, BYPASS_REWRITE))
        for (const Rewrite& rule : rules) {
            // A content type its pattern gave up on counts: the body is then
            // buffered, so that the other rules rewrite it and rewrite_do
            // writes its line.
            bool gave_up = false;
            if (rule.pattern.present() && (rule.applies(connection, type, gave_up) || gave_up)) {
                found = 1;
                break;
            }
        }
    unlock();
    return found;
}

int rewrite_reqmod(CONNECTION_T* connection, Filebuf* body) {
    // A body too large to buffer goes upstream as it comes, unrewritten.
    if (rewrite_section != nullptr && (connection->flags & CONN_BODY_STREAMED) &&
        rewrite_section->check_match(connection, REWRITE_POST_BODY))
        log_unexamined(connection, "rewrite", UNEXAMINED_TOO_LARGE);
    if (rewrite_section != nullptr && body != nullptr && body->size > 0)
        rewrite_section->rewrite_do(connection, body, REWRITE_POST_BODY);
    return 0;
}

int rewrite_respmod(CONNECTION_T* connection, Filebuf* body) {
    if (rewrite_section == nullptr || body == nullptr)
        return 1;
    if (connection->body_unexamined != nullptr) {
        // A body the proxy could not decode goes on as the origin sent it:
        // rules written for text would break coded bytes.
        if (rewrite_section->check_match(connection, REWRITE_BODY))
            log_if_body_unexamined(connection, "rewrite");
        return 1;
    }
    rewrite_section->rewrite_do(connection, body, REWRITE_BODY);
    return 1;
}

int rewrite_buffcheck(CONNECTION_T* connection, Filebuf*) {
    return rewrite_section != nullptr ? rewrite_section->check_match(connection, REWRITE_BODY) : 0;
}

int rewrite_reqheader(CONNECTION_T* connection, Filebuf* text) {
    if (rewrite_section != nullptr && text != nullptr)
        rewrite_section->rewrite_do(connection, text, REWRITE_CLIENT_HEADER);
    return 1;
}

int rewrite_respheader(CONNECTION_T* connection, Filebuf* text) {
    if (rewrite_section != nullptr && text != nullptr)
        rewrite_section->rewrite_do(connection, text, REWRITE_SERVER_HEADER);
    return 1;
}
