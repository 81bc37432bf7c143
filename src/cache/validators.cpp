// Conditional requests around a stored copy: the client's conditions
// answered from the copy, the cache's own revalidation asked with the
// copy's validators; see validators.h.
#include "cache/validators.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "cache/cache.h"
#include "cache/freshness.h"
#include "core/filebuf.h"
#include "core/http_date.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/header.h"

namespace {

bool is_named(const HTTP_HEADER& line, const char* name) {
    return strcasecmp(line.name.c_str(), name) == 0;
}

// An entity tag without its weakness mark.
std::string_view opaque_tag(std::string_view tag) {
    if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/')
        tag.remove_prefix(2);
    return tag;
}

// The weak comparison: the tags aside from their weakness marks. The copy's
// tag `mine` must be there; an empty one matches nothing.
bool tags_match(std::string_view mine, std::string_view theirs) {
    return !mine.empty() && opaque_tag(mine) == opaque_tag(theirs);
}

bool is_weak(std::string_view tag) { return tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/'; }

// What an If-None-Match list says of one strong tag: listed as it is, or
// in its weak form.
struct WeakFormSearch {
    std::string_view tag;
    bool strong;
    bool weak;
};

void note_weak_form(const ListElement& element, void* argument) {
    WeakFormSearch* search = static_cast<WeakFormSearch*>(argument);
    std::string_view listed(element.text, element.length);
    if (listed == search->tag)
        search->strong = true;
    else if (is_weak(listed) && opaque_tag(listed) == search->tag)
        search->weak = true;
}

struct TagSearch {
    const std::string* etag;
    bool found;
};

void note_tag(const ListElement& element, void* argument) {
    TagSearch* search = static_cast<TagSearch*>(argument);
    std::string_view listed(element.text, element.length);
    if (listed == "*" || tags_match(*search->etag, listed))
        search->found = true;
}

void forget_if_modified_since(HEADER* request) {
    free(request->if_modified_since);
    request->if_modified_since = nullptr;
}

// (An If-Modified-Since line is the client's only where it was repeated:
// otherwise the record holds it.)
const char* const CLIENT_CONDITIONS[] = {"If-None-Match", "If-Match", "If-Unmodified-Since",
                                         "If-Range", "If-Modified-Since"};

} // namespace

bool request_is_conditional(const HEADER* request) {
    if (request->if_modified_since != nullptr)
        return true;
    for (const HTTP_HEADER& line : request->lines)
        if (line.passthrough == 1 && is_named(line, "If-None-Match"))
            return true;
    return false;
}

bool client_holds_copy(const HEADER* request, const CopyValidators& copy) {
    bool asked_by_tag = false;
    TagSearch search{&copy.etag, false};
    for (const HTTP_HEADER& line : request->lines) {
        if (line.passthrough != 1 || !is_named(line, "If-None-Match"))
            continue;
        asked_by_tag = true;
        list_each(line.value.c_str(), note_tag, &search);
    }
    if (asked_by_tag)
        return search.found;
    if (request->if_modified_since == nullptr)
        return false;
    time_t since = http_date_parse(request->if_modified_since);
    return since != -1 && copy.modified <= since;
}

bool request_needs_origin(const HEADER* request) {
    for (const HTTP_HEADER& line : request->lines)
        if (line.passthrough == 1 &&
            (is_named(line, "If-Match") || is_named(line, "If-Unmodified-Since")))
            return true;
    return false;
}

void ask_with_copy_validators(HEADER* request, const CopyValidators& copy) {
    HeaderLines& lines = header_written_lines(request);
    for (const char* name : CLIENT_CONDITIONS)
        header_lines_withhold(lines, name);
    if (!copy.etag.empty())
        lines.push_back(HTTP_HEADER{1, "If-None-Match", copy.etag});
    forget_if_modified_since(request);
    if (!copy.last_modified.empty()) {
        // The date as the origin wrote it: some compare it as text.
        request->if_modified_since = xstrdup(copy.last_modified.c_str());
        if (request->if_modified_since == nullptr)
            FATAL_ALLOC("src/cache", static_cast<unsigned>(copy.last_modified.size() + 1));
    } else if (copy.etag.empty()) {
        header_set_if_modified_since(request, copy.stored);
    }
}

void ask_without_conditions(HEADER* request) {
    header_lines_withhold(header_written_lines(request), "If-None-Match");
    forget_if_modified_since(request);
}

bool answer_confirms_copy(const HEADER* answer, const CopyValidators& copy) {
    const std::string* etag = field_first_value(answer, "ETag");
    if (etag != nullptr && !copy.etag.empty() &&
        (is_weak(*etag) ? !tags_match(copy.etag, *etag) : copy.etag != *etag))
        return false;
    if (answer->last_modified != nullptr) {
        time_t modified = http_date_parse(answer->last_modified);
        if (modified != -1 && modified != copy.last_modified_time)
            return false;
    }
    return true;
}

bool client_holds_tag_weak(const HEADER* request, const std::string& tag) {
    if (request == nullptr || tag.empty() || tag[0] != '"')
        return false;
    WeakFormSearch search{tag, false, false};
    for (const HTTP_HEADER& line : request->lines)
        if (line.passthrough == 1 && is_named(line, "If-None-Match"))
            list_each(line.value.c_str(), note_weak_form, &search);
    return search.weak && !search.strong;
}

bool CacheSection::copy_validators(CACHEMAP* object, CopyValidators* out) {
    mutex_lock();
    const HEADER* header = object->header;
    if (header == nullptr) {
        unlock();
        return false;
    }
    const std::string* etag = field_first_value(header, "ETag");
    out->etag = etag != nullptr ? *etag : std::string();
    out->last_modified = header->last_modified != nullptr ? header->last_modified : "";
    out->last_modified_time = object->hdr_lastmod;
    out->stored = object->mtime;
    // The response's Date is read only for a copy without Last-Modified.
    out->modified = object->hdr_lastmod;
    if (out->modified == 0) {
        const std::string* date = field_first_value(header, "Date");
        time_t dated = date != nullptr ? http_date_parse(date->c_str()) : -1;
        out->modified = dated != -1 ? dated : object->mtime;
    }
    unlock();
    return true;
}

namespace {

// The same Content-Encoding (none and "identity" alike).
bool same_coding(const char* a, const char* b) {
    bool a_none = a == nullptr || content_coding_none(a);
    bool b_none = b == nullptr || content_coding_none(b);
    if (a_none || b_none)
        return a_none == b_none;
    return strcasecmp(a, b) == 0;
}

// Two Last-Modified values name the same time (as written, when either is
// no date).
bool same_date(const char* a, const char* b) {
    time_t first = http_date_parse(a);
    time_t second = http_date_parse(b);
    if (first == -1 || second == -1)
        return strcmp(a, b) == 0;
    return first == second;
}

// What the HEAD answer carries of ETag, Last-Modified and Content-Length
// and the stored copy does not match. `body` is the copy's body length, -1
// while it is not known (still being written without an announced one).
bool head_differs(const HEADER* head, const HEADER* stored, int64_t body) {
    const std::string* tag = field_first_value(head, "ETag");
    if (tag != nullptr) {
        const std::string* mine = field_first_value(stored, "ETag");
        if (mine == nullptr || *mine != *tag)
            return true;
    }
    if (head->last_modified != nullptr &&
        (stored->last_modified == nullptr || !same_date(head->last_modified, stored->last_modified)))
        return true;
    return (head->flags & HEADER_HAS_LENGTH) && body >= 0 &&
           head->content_length != static_cast<uint64_t>(body);
}

} // namespace

bool CacheSection::head_outdates_copy(const HEADER* request, const HEADER* response) {
    if (request == nullptr || response == nullptr || request->url == nullptr ||
        request->method == nullptr || strcmp(request->method, "HEAD") != 0 ||
        response->status != 200)
        return false;
    // The copy mapped if it lies on disk only, whatever its freshness.
    CACHEMAP* object = cache_open(nullptr, request->url, nullptr, CACHE_OFFLINE);
    if (object == nullptr)
        return false;
    mutex_lock();
    bool outdated = false;
    const HEADER* stored = object->header;
    if (stored != nullptr && same_coding(response->content_encoding, stored->content_encoding)) {
        int64_t body = -1;
        if (!(object->flags & CACHE_WRITING))
            body = static_cast<int64_t>(object->size - object->start);
        else if (stored->flags & HEADER_HAS_LENGTH)
            body = static_cast<int64_t>(stored->content_length);
        outdated = head_differs(response, stored, body);
    }
    unlock();
    if (!outdated) {
        cache_close(object, false);
        return false;
    }
    putlog(LOG_CACHE, "debug: outdated by a HEAD: %s", object->key);
    // Withdrawn, not ended: clients following a copy still being filled
    // get it whole.
    withdraw(object);
    return true;
}
