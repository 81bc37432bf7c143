// Invalidation by unsafe methods: a request that may have changed what the
// origin holds takes the stored copies of what it changed out of the cache.
#include <string.h>

#include <string>

#include "cache/cache.h"
#include "cache/freshness.h"
#include "cache/url_reference.h"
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

// The cache key of a URL reference (a Location or Content-Location of the
// answer to a request for `base`) when it names the same origin as base:
// the same scheme, host and port. Empty otherwise, and for a reference to
// base itself (a fragment).
std::string same_origin_key(const URL& base, const std::string& reference) {
    URL* url = url_reference_resolve(base.scheme, base.host, base.port, base.path, reference);
    if (url == nullptr)
        return "";
    std::string key;
    if (strcmp(url->scheme, base.scheme) == 0 && strcmp(url->host, base.host) == 0 &&
        url->port == base.port)
        key = std::string(base.scheme) + "://" + base.host + ":" + std::to_string(base.port) +
              url->path;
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
        // A reference of its own, which the withdrawal consumes: an object
        // nobody holds is freed, a held one goes with its last holder, and
        // one being filled is still filled for those who follow it.
        object->refcount++;
        withdraw_unlocked(object);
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
