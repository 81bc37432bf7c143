// Invalidation by unsafe methods: a request that may have changed what the
// origin holds takes the stored copies of what it changed out of the cache.
#include <string.h>

#include <string>

#include "cache/cache.h"
#include "cache/freshness.h"
#include "core/log.h"
#include "http/header.h"
#include "http/url.h"

namespace {

// GET, HEAD, OPTIONS and TRACE change nothing; every other method,
// unknown ones included, may.
bool method_is_safe(const char* method) {
    static const char* const safe[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    if (method == nullptr)
        return true;
    for (const char* name : safe)
        if (strcmp(method, name) == 0)
            return true;
    return false;
}

// The path without its "." and ".." segments, as a client resolving a
// reference requests it (RFC 3986, 5.2.4); the query keeps its bytes.
std::string without_dot_segments(const std::string& path) {
    size_t query = path.find('?');
    std::string input = path.substr(0, query);
    std::string output;
    while (!input.empty()) {
        if (input.compare(0, 3, "../") == 0) {
            input.erase(0, 3);
        } else if (input.compare(0, 2, "./") == 0) {
            input.erase(0, 2);
        } else if (input.compare(0, 3, "/./") == 0) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.compare(0, 4, "/../") == 0 || input == "/..") {
            input = input.size() == 3 ? "/" : input.substr(3);
            size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            size_t next = input.find('/', 1);
            output += input.substr(0, next);
            input.erase(0, next == std::string::npos ? input.size() : next);
        }
    }
    if (query != std::string::npos)
        output += path.substr(query);
    return output;
}

bool has_scheme(const std::string& reference) {
    size_t colon = reference.find(':');
    return colon != std::string::npos && colon > 0 &&
           reference.find_first_of("/?#") > colon;
}

// The cache key of a URL reference (a Location or Content-Location of the
// answer to a request for `base`) when it names the same origin as base:
// the same scheme, host and port. Empty otherwise, and for a reference to
// base itself (a fragment).
std::string same_origin_key(const URL& base, const std::string& reference) {
    if (reference.empty() || reference[0] == '#')
        return "";
    std::string origin =
        std::string(base.scheme) + "://" + base.host + ":" + std::to_string(base.port);
    std::string base_path = base.path;
    std::string absolute;
    if (has_scheme(reference)) {
        absolute = reference;
    } else if (reference.compare(0, 2, "//") == 0) {
        absolute = std::string(base.scheme) + ":" + reference;
    } else if (reference[0] == '/') {
        absolute = origin + reference;
    } else if (reference[0] == '?') {
        absolute = origin + base_path.substr(0, base_path.find('?')) + reference;
    } else {
        std::string directory = base_path.substr(0, base_path.find('?'));
        directory.erase(directory.rfind('/') + 1);
        absolute = origin + directory + reference;
    }
    URL* url = url_parse(absolute.c_str());
    if (url == nullptr)
        return "";
    std::string key;
    if (strcmp(url->scheme, base.scheme) == 0 && strcmp(url->host, base.host) == 0 &&
        url->port == base.port)
        key = origin + without_dot_segments(url->path);
    url_free(url);
    return key;
}

} // namespace

int CacheSection::invalidate_key(const char* url) {
    if (url == nullptr)
        return 0;
    unsigned chain = cache_chain(url);
    mutex_lock();
    CACHEMAP* object = find_object_unlocked(chain, url);
    if (object != nullptr && !(object->flags & CACHE_INVALID)) {
        // A reference of its own, which the invalidation consumes: an
        // object nobody holds is freed, a held one goes with its last holder.
        object->refcount++;
        invalidate_unlocked(object);
    }
    unlock();
    return object != nullptr ? 1 : 0;
}

void CacheSection::invalidate_after_unsafe(const HEADER* request, const HEADER* response) {
    if (request == nullptr || response == nullptr || request->url == nullptr ||
        method_is_safe(request->method) || response->status < 200 || response->status >= 400)
        return;
    invalidate_key(request->url);
    URL* base = url_parse(request->url);
    if (base == nullptr)
        return;
    const std::string* content_location = field_first_value(response, "Content-Location");
    const std::string references[] = {response->location != nullptr ? response->location : "",
                                       content_location != nullptr ? *content_location : ""};
    for (const std::string& reference : references) {
        std::string key = same_origin_key(*base, reference);
        if (!key.empty() && key != request->url)
            invalidate_key(key.c_str());
    }
    url_free(base);
}
