// Freshness and cacheability: which exchanges may be stored, when a stored
// response is stale, and when a request demands that the origin confirm it.
#include "cache/freshness.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <utility>

#include "cache/cache.h"
#include "core/log.h"
#include "core/http_date.h"
#include "http/header.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The end of the quoted string that begins at p (its closing quote, or the
// end of the text when it has none); a backslash escapes the next character.
const char* quoted_end(const char* p) {
    for (p++; *p != '\0' && *p != '"'; p++)
        if (*p == '\\' && p[1] != '\0')
            p++;
    return p;
}

// The element between begin and end (blanks around it already removed).
ListElement list_element(const char* begin, const char* end) {
    ListElement element{begin, static_cast<size_t>(end - begin), static_cast<size_t>(end - begin),
                        nullptr, 0, false};
    const char* p = begin;
    while (p < end && *p != '=') {
        if (*p == '"')
            p = quoted_end(p);
        if (p < end)
            p++;
    }
    if (p >= end)
        return element;
    element.name_length = static_cast<size_t>(p - begin);
    element.has_value = true;
    const char* value = p + 1;
    const char* value_end = end;
    if (value < end && *value == '"') {
        const char* closing = quoted_end(value);
        value++;
        value_end = closing < end ? closing : end;
    }
    element.value = value;
    element.value_length = static_cast<size_t>(value_end - value);
    return element;
}

// What a response's Cache-Control says about storing it.
void note_private(const ListElement& directive, void* argument) {
    if (directive_is(directive, "no-store") || directive_is(directive, "private"))
        *static_cast<bool*>(argument) = true;
}

// A lifetime directive that is there but unreadable makes the copy stale
// at once, as the most cautious reading of what the origin meant.
int64_t lifetime_seconds(const ListElement& directive, const char* name) {
    int64_t seconds = directive_seconds(directive, name);
    return seconds == DIRECTIVE_UNREADABLE ? 0 : seconds;
}

// A lifetime directive: the first one counts; a second marks the copy
// (CACHE_CC_MAXAGE_TWICE, CACHE_CC_SMAXAGE_TWICE).
void note_lifetime(int64_t seconds, int64_t* lifetime, unsigned twice, CACHEMAP* object) {
    if (*lifetime >= 0)
        object->cc |= twice;
    else
        *lifetime = seconds;
}

void note_stored(const ListElement& directive, void* argument) {
    CACHEMAP* object = static_cast<CACHEMAP*>(argument);
    int64_t seconds = lifetime_seconds(directive, "max-age");
    if (seconds >= 0) {
        note_lifetime(seconds, &object->hdr_maxage, CACHE_CC_MAXAGE_TWICE, object);
    } else if ((seconds = lifetime_seconds(directive, "s-maxage")) >= 0) {
        // Meant for shared caches such as this one: it replaces max-age and
        // forbids serving the copy stale.
        note_lifetime(seconds, &object->hdr_smaxage, CACHE_CC_SMAXAGE_TWICE, object);
        object->cc |= CACHE_CC_MUST_REVALIDATE;
    } else if (directive_is(directive, "must-revalidate") ||
               directive_is(directive, "proxy-revalidate")) {
        object->cc |= CACHE_CC_MUST_REVALIDATE;
    } else if (directive_is(directive, "no-cache") || directive_is(directive, "no-store")) {
        // A no-cache naming fields is taken whole: which fields of the copy
        // could go out without the origin's word is not worth the risk.
        object->cc |= CACHE_CC_NO_CACHE;
    }
}

// A Vary element other than Accept-Encoding: the response was chosen by
// something of the request that the URL key does not hold.
void note_variant(const ListElement& element, void* argument) {
    if (!directive_is(element, "Accept-Encoding"))
        *static_cast<bool*>(argument) = true;
}

// True when any Vary line of the header names more than Accept-Encoding
// ("*" included).
bool varies_beyond_coding(const HEADER* header) {
    bool varies = false;
    field_each(header, "Vary", note_variant, &varies);
    return varies;
}

// The request's demands, applied in order by CacheSection::check.
struct RequestDemand {
    enum { NO_CACHE, MAX_AGE, MIN_FRESH, MAX_STALE } kind;
    int64_t seconds;
};

struct RequestDemands {
    RequestDemand list[16];
    int count = 0;
    bool cache_control = false; // the request has a Cache-Control at all
};

void note_request(const ListElement& directive, void* argument) {
    RequestDemands* demands = static_cast<RequestDemands*>(argument);
    demands->cache_control = true;
    if (demands->count == static_cast<int>(sizeof demands->list / sizeof demands->list[0]))
        return;
    RequestDemand demand;
    if (directive_is(directive, "no-cache") || directive_is(directive, "no-store")) {
        demand = {RequestDemand::NO_CACHE, 0};
    } else if ((demand.seconds = directive_seconds(directive, "max-age")) != DIRECTIVE_OTHER) {
        // An unreadable limit is taken as the strictest.
        demand.kind = RequestDemand::MAX_AGE;
        if (demand.seconds < 0)
            demand.seconds = 0;
    } else if ((demand.seconds = directive_seconds(directive, "min-fresh")) != DIRECTIVE_OTHER) {
        if (demand.seconds < 0)
            return;
        demand.kind = RequestDemand::MIN_FRESH;
    } else if ((demand.seconds = directive_seconds(directive, "max-stale")) != DIRECTIVE_OTHER) {
        // Without a value the client takes a copy however stale.
        if (demand.seconds < 0 && directive.has_value)
            return;
        demand.kind = RequestDemand::MAX_STALE;
        if (demand.seconds < 0)
            demand.seconds = INT64_MAX;
    } else {
        return;
    }
    demands->list[demands->count++] = demand;
}

// HTTP/1.0 clients ask with "Pragma: no-cache" what Cache-Control says with
// no-cache; it counts only where the request has no Cache-Control.
void note_pragma(const ListElement& element, void* argument) {
    if (directive_is(element, "no-cache"))
        *static_cast<bool*>(argument) = true;
}

void note_directive(const ListElement& directive, void* argument) {
    auto* wanted = static_cast<std::pair<const char*, bool>*>(argument);
    if (directive_is(directive, wanted->first))
        wanted->second = true;
}

bool request_says(const HEADER* request, const char* name) {
    std::pair<const char*, bool> wanted{name, false};
    cache_control_each(request, note_directive, &wanted);
    return wanted.second;
}

// delta-seconds: digits alone; DIRECTIVE_UNREADABLE for anything else.
int64_t delta_seconds(const char* text, size_t length) {
    if (length == 0)
        return DIRECTIVE_UNREADABLE;
    int64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c < '0' || c > '9')
            return DIRECTIVE_UNREADABLE;
        value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (c - '0');
    }
    return value;
}

// The first member of an Age value, read once.
struct AgeReading {
    bool seen = false;
    int64_t seconds = DIRECTIVE_UNREADABLE;
};

void note_age(const ListElement& element, void* argument) {
    AgeReading* reading = static_cast<AgeReading*>(argument);
    if (reading->seen)
        return;
    reading->seen = true;
    reading->seconds = delta_seconds(element.text, element.length);
}

// A date the response carries: its time, 0 when absent, `unreadable` when
// it is there but not a date.
time_t header_date(const char* text, time_t unreadable) {
    if (text == nullptr)
        return 0;
    time_t parsed = http_date_parse(text);
    if (parsed == -1)
        return unreadable;
    return parsed > 0 ? parsed : 1;
}

// Ages and the moments they are judged at are counted in milliseconds:
// whole seconds would round a copy 5.9 s old down to 5.
constexpr int64_t MS = 1000;

// Seconds (not negative) as milliseconds, held at the largest value.
int64_t ms_of(int64_t seconds) { return seconds > INT64_MAX / MS ? INT64_MAX : seconds * MS; }

// a + b for a non-negative b, held at the largest value.
int64_t time_plus(int64_t a, int64_t b) { return b > INT64_MAX - a ? INT64_MAX : a + b; }

// The moment a copy born at `born` (not negative) goes stale after
// `lifetime` milliseconds, which are negative for one that was stale before
// it was made: never before 1970's first millisecond, so that it still
// reads as a moment set, and as long past.
int64_t stale_at(int64_t born, int64_t lifetime) {
    if (lifetime >= 0)
        return time_plus(born, lifetime);
    return lifetime > 1 - born ? born + lifetime : 1;
}

// a + b for non-negative numbers, held at the largest value.
int64_t sum_held(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

// The copy's corrected initial age in milliseconds, 0 when it is not known.
int64_t initial_ms(const CACHEMAP* object) {
    return object->initial_age_ms > 0 ? object->initial_age_ms : 0;
}

// When the copy's response arrived (milliseconds): its response time, else
// its stored time.
int64_t received_at(const CACHEMAP* object) {
    return object->response_ms != 0 ? object->response_ms : ms_of(object->mtime);
}

// The moment the copy was 0 s old: its response time less its corrected
// initial age. Every lifetime counts from it.
int64_t born_at(const CACHEMAP* object) {
    int64_t initial = initial_ms(object);
    int64_t received = received_at(object);
    return received - (initial > received ? received : initial);
}

// The copy's current age at `now` (milliseconds): its corrected initial age
// plus the time since its response time (none while the clock stands
// before that). The caller holds the section mutex.
int64_t age_at(const CACHEMAP* object, int64_t now) {
    int64_t received = received_at(object);
    return sum_held(initial_ms(object), now > received ? now - received : 0);
}

// The moment the copy stops being fresh by its fields (check_header keeps
// them): its own lifetime, else the share of Last-Modified, else at once;
// and the Refresh rule's max_age, or without a lifetime its
// max_age_no_expiry, whichever comes first. The caller holds the mutex.
int64_t fresh_until(const CACHEMAP* object) {
    int64_t born = born_at(object);
    int64_t expires = object->expires_ms;
    int64_t until = expires != 0 ? expires : object->lmexpires_ms;
    if (until == 0)
        return born;
    until = std::min(until, time_plus(born, ms_of(object->maxage > 0 ? object->maxage : 0)));
    if (expires == 0)
        until = std::min(until,
                         time_plus(born, ms_of(object->maxnoexp > 0 ? object->maxnoexp : 0)));
    return until;
}

// Lines of the header named `name` (ignoring case).
int lines_named(const HEADER* header, const char* name) {
    int count = 0;
    for (const HTTP_HEADER& line : header->lines)
        if (strcasecmp(line.name.c_str(), name) == 0)
            count++;
    return count;
}

} // namespace

void list_each(const char* value, void (*visit)(const ListElement&, void*), void* argument) {
    const char* p = value;
    while (p != nullptr && *p != '\0') {
        while (*p == ',' || is_blank(*p))
            p++;
        const char* begin = p;
        while (*p != '\0' && *p != ',') {
            if (*p == '"')
                p = quoted_end(p);
            if (*p != '\0')
                p++;
        }
        const char* end = p;
        while (end > begin && is_blank(end[-1]))
            end--;
        if (end > begin)
            visit(list_element(begin, end), argument);
    }
}

void field_each(const HEADER* header, const char* name,
                void (*visit)(const ListElement&, void*), void* argument) {
    if (header == nullptr)
        return;
    for (const HTTP_HEADER& line : header->lines)
        if (strcasecmp(line.name.c_str(), name) == 0)
            list_each(line.value.c_str(), visit, argument);
}

const std::string* field_first_value(const HEADER* header, const char* name) {
    for (const HTTP_HEADER& line : header->lines)
        if (strcasecmp(line.name.c_str(), name) == 0)
            return &line.value;
    return nullptr;
}

void cache_control_each(const HEADER* header, void (*visit)(const ListElement&, void*),
                        void* argument) {
    if (header == nullptr)
        return;
    bool seen = false;
    for (const HTTP_HEADER& line : header->lines) {
        if (strcasecmp(line.name.c_str(), "Cache-Control") != 0)
            continue;
        seen = true;
        list_each(line.value.c_str(), visit, argument);
    }
    if (!seen && header->cache_control != nullptr)
        list_each(header->cache_control, visit, argument);
}

bool directive_is(const ListElement& directive, const char* name) {
    return strlen(name) == directive.name_length &&
           strncasecmp(directive.text, name, directive.name_length) == 0;
}

int64_t directive_seconds(const ListElement& directive, const char* name) {
    if (!directive_is(directive, name))
        return DIRECTIVE_OTHER;
    if (!directive.has_value)
        return DIRECTIVE_UNREADABLE;
    return delta_seconds(directive.value, directive.value_length);
}

int64_t header_age(const HEADER* response) {
    AgeReading reading;
    field_each(response, "Age", note_age, &reading);
    return reading.seconds >= 0 ? reading.seconds : 0;
}

int64_t corrected_initial_age(const HEADER* response, int64_t request_ms, int64_t response_ms) {
    const std::string* date = field_first_value(response, "Date");
    time_t dated = date != nullptr ? http_date_parse(date->c_str()) : -1;
    int64_t dated_ms = dated != -1 ? ms_of(dated) : 0;
    int64_t apparent = dated != -1 && response_ms > dated_ms ? response_ms - dated_ms : 0;
    int64_t delay = request_ms > 0 && response_ms > request_ms ? response_ms - request_ms : 0;
    int64_t corrected = sum_held(ms_of(header_age(response)), delay);
    return apparent > corrected ? apparent : corrected;
}

void freshness_read(const HEADER* response, CACHEMAP* object) {
    // An Expires that is not a date lies in the past.
    object->hdr_expires = header_date(response->expires, 1);
    bool expires_invalid = object->hdr_expires == 1 && http_date_parse(response->expires) == -1;
    object->hdr_lastmod = header_date(response->last_modified, 0);
    const std::string* date = field_first_value(response, "Date");
    object->hdr_date = header_date(date != nullptr ? date->c_str() : nullptr, 0);
    object->hdr_maxage = -1;
    object->hdr_smaxage = -1;
    object->cc = 0;
    cache_control_each(response, note_stored, object);
    if (expires_invalid)
        object->cc |= CACHE_CC_EXPIRES_INVALID;
    if (lines_named(response, "Expires") > 1)
        object->cc |= CACHE_CC_EXPIRES_TWICE;
    if (lines_named(response, "Date") > 1)
        object->cc |= CACHE_CC_DATE_TWICE;
    if (object->initial_age_ms < 0)
        object->initial_age_ms = corrected_initial_age(response, 0, received_at(object));
}

bool request_forbids_storing(const HEADER* request) { return request_says(request, "no-store"); }

bool request_only_if_cached(const HEADER* request) {
    return request_says(request, "only-if-cached");
}

namespace {

void note_any(const ListElement&, void* argument) { *static_cast<bool*>(argument) = true; }

// The lifetime a shared cache takes from the fields: s-maxage, else
// max-age; -1 for none.
int64_t shared_lifetime(const CACHEMAP* fields) {
    return fields->hdr_smaxage >= 0 ? fields->hdr_smaxage : fields->hdr_maxage;
}

} // namespace

bool answer_narrows_copy(const HEADER* answer, const CACHEMAP* stored) {
    bool for_one_client = false;
    cache_control_each(answer, note_private, &for_one_client);
    if (for_one_client || varies_beyond_coding(answer))
        return true;
    CACHEMAP told = {};
    freshness_read(answer, &told);
    int64_t stored_lifetime = shared_lifetime(stored);
    int64_t lifetime = stored_lifetime;
    bool has_cache_control = false;
    cache_control_each(answer, note_any, &has_cache_control);
    if (has_cache_control) {
        // Its Cache-Control takes the place of the stored one. (An Expires
        // that is no date counts below, where Expires does.)
        if (told.cc & ~stored->cc & ~CACHE_CC_EXPIRES_INVALID)
            return true;
        lifetime = shared_lifetime(&told);
        if (lifetime >= 0 ? stored_lifetime < 0 || lifetime < stored_lifetime
                          : stored_lifetime >= 0)
            return true;
    }
    // Expires counts only where no lifetime does.
    return lifetime < 0 && answer->expires != nullptr &&
           (stored->hdr_expires == 0 || told.hdr_expires < stored->hdr_expires);
}

bool cacheable(const HEADER* header) {
    if (header == nullptr)
        return false;
    if (header->type == RESPONSE_HTTP) {
        if (header->status != 200)
            return false;
        bool for_one_client = false;
        cache_control_each(header, note_private, &for_one_client);
        return !for_one_client && !varies_beyond_coding(header);
    }
    if (header->type != REQUEST_PROXY)
        return false;
    // Methods are case-sensitive: "get" is a method of its own, unknown.
    return header->method != nullptr && strcmp(header->method, "GET") == 0 &&
           header->authorization == nullptr && header->range == nullptr &&
           (header->user == nullptr || strcasecmp(header->user, "anonymous") == 0);
}

void CacheSection::check_header(CACHEMAP* object) {
    int64_t now = clock_ms();
    object->lmexpires_ms = 0;
    object->expires_ms = 0;
    object->lastmod = 0;
    object->flags &= ~CACHE_EXPIRED;
    HEADER* header = object->header;
    if (header != nullptr) {
        // The stored body is whole, whatever framing it arrived in.
        header->chunked = 0;
        if (header->expires != nullptr)
            putlog(LOG_DEBUG, "cache: file expires header: %s", header->expires);
        if (header->last_modified != nullptr)
            putlog(LOG_DEBUG, "cache: file last-modified header: %s", header->last_modified);
        if (header->cache_control != nullptr)
            putlog(LOG_DEBUG, "cache: file cache-control header: %s", header->cache_control);
    }
    // Ages count from when the response was made, not from when it reached
    // this cache: `born` is the moment the copy was 0 s old, its response
    // time less its corrected initial age, and every expiry counts from it.
    int64_t initial = initial_ms(object);
    int64_t received = received_at(object);
    int64_t born = born_at(object);
    // Expires is a date of the origin's clock: its lifetime is the time from
    // the response's Date (or, without one, from when it arrived).
    int64_t dated = object->hdr_date != 0 ? ms_of(object->hdr_date) : received;
    object->lastmod = object->hdr_lastmod;
    // The lifetime the response gives (RFC 9111 4.2.1), if any: negative
    // for an Expires before its Date, which was stale before it was sent
    // and is as stale as that says.
    bool explicit_lifetime = true;
    int64_t lifetime = 0;
    unsigned twice = 0;
    if (object->hdr_smaxage >= 0) {
        lifetime = ms_of(object->hdr_smaxage);
        twice = CACHE_CC_SMAXAGE_TWICE;
    } else if (object->hdr_maxage >= 0) {
        lifetime = ms_of(object->hdr_maxage);
        twice = CACHE_CC_MAXAGE_TWICE;
    } else if (object->hdr_expires != 0) {
        if (!(object->cc & CACHE_CC_EXPIRES_INVALID))
            lifetime = ms_of(object->hdr_expires) - dated;
        twice = CACHE_CC_EXPIRES_TWICE;
    } else {
        explicit_lifetime = false;
    }
    // Freshness information given twice where it counts, or a Date given
    // twice, leaves the copy stale (cache.h, CACHE_CC_MAXAGE_TWICE).
    if ((object->cc & twice) || (object->cc & CACHE_CC_DATE_TWICE)) {
        explicit_lifetime = true;
        lifetime = lifetime < 0 ? lifetime : 0;
    }
    if (explicit_lifetime)
        object->expires_ms = stale_at(born, lifetime);
    // Fresh only while the lifetime is greater than the age (RFC 9111 4.2):
    // a lifetime the copy had used up when it came (0 included) is stale
    // from the moment it is stored, even with a clock that stands still.
    if (explicit_lifetime && lifetime <= initial)
        object->flags |= CACHE_EXPIRED;
    // must-revalidate and proxy-revalidate say nothing about a fresh copy;
    // once stale, check() holds on to the revalidation.
    if (object->cc & CACHE_CC_NO_CACHE)
        object->flags |= CACHE_EXPIRED | CACHE_VIOLATION;

    // The heuristic lifetime: a share of the time the resource had stayed
    // unchanged when the response was made.
    int64_t lastmod = ms_of(object->lastmod);
    if (object->lastmod != 0 && lastmod < dated) {
        __int128 share = static_cast<__int128>(dated - lastmod) * object->lmfactor / 100;
        int64_t added = share > INT64_MAX ? INT64_MAX : static_cast<int64_t>(share);
        object->lmexpires_ms = time_plus(born, added);
        putlog(LOG_DEBUG, "cache: lmtime factor: %lld", static_cast<long long>(added / MS));
    }

    if ((object->expires_ms == 0 && object->lmexpires_ms == 0) || now >= fresh_until(object) ||
        (object->lastmod != 0 && now < time_plus(lastmod, ms_of(object->minage > 0 ? object->minage
                                                                                   : 0))))
        object->flags |= CACHE_EXPIRED;
}

int64_t CacheSection::current_age(CACHEMAP* object) {
    int64_t now = clock_ms();
    mutex_lock();
    int64_t age = age_at(object, now);
    if (!(object->flags & CACHE_EXPIRED)) {
        // Judged fresh: younger than its lifetime, though the boundary may
        // have passed since the judgement.
        int64_t lifetime = fresh_until(object) - born_at(object);
        if (lifetime > 0 && age >= lifetime)
            age = lifetime - 1;
    }
    unlock();
    return age / MS;
}

time_t CacheSection::received_time(CACHEMAP* object) {
    mutex_lock();
    int64_t received = received_at(object);
    unlock();
    return static_cast<time_t>(received / MS);
}

bool CacheSection::check(HEADER* request) {
    if (request == nullptr || request->url == nullptr)
        return false;
    // The request's directives are read before the lock is taken.
    RequestDemands demands;
    cache_control_each(request, note_request, &demands);
    bool pragma_no_cache = false;
    if (!demands.cache_control)
        field_each(request, "Pragma", note_pragma, &pragma_no_cache);
    int64_t now = clock_ms();

    // The request's own object was just looked up by the road, which holds
    // it: found by its key and judged again under one lock, instead of a
    // second lookup with its own reference.
    unsigned chain = cache_chain(request->url);
    bool validate = false;
    mutex_lock();
    CACHEMAP* object = find_object_unlocked(chain, request->url);
    if (object != nullptr && object->header != nullptr && !(object->flags & CACHE_INVALID) &&
        (object->flags & CACHE_PREFETCHED)) {
        // A prefetched object within its window is served as stored, but
        // for what its response demands of a shared cache once stale
        // (must-revalidate, proxy-revalidate, s-maxage) or always
        // (no-cache): that holds for a prefetched copy as for any other.
        check_header(object);
        validate = (object->flags & CACHE_VALIDATE) ||
                   ((object->flags & CACHE_EXPIRED) &&
                    (object->cc & (CACHE_CC_MUST_REVALIDATE | CACHE_CC_NO_CACHE)));
    } else if (object != nullptr && object->header != nullptr &&
               !(object->flags & CACHE_INVALID)) {
        check_header(object);
        validate = (object->flags & CACHE_EXPIRED) != 0 || pragma_no_cache;
        if (request->cache_control != nullptr)
            putlog(LOG_DEBUG, "cache: request cache-control header: %s", request->cache_control);
        int64_t expires = object->expires_ms;
        int64_t lmexpires = object->lmexpires_ms;
        int64_t age = age_at(object, now);
        // Later directives may undo earlier ones ("max-stale" after "no-cache").
        for (int i = 0; i < demands.count; i++) {
            const RequestDemand& demand = demands.list[i];
            switch (demand.kind) {
            case RequestDemand::NO_CACHE:
                validate = true;
                break;
            case RequestDemand::MAX_AGE:
                // An age of at most N seconds will do (RFC 9111 5.2.1.1);
                // max-age=0 asks always, whatever a clock that has not
                // moved since the copy arrived would say.
                if (demand.seconds == 0 || age > ms_of(demand.seconds))
                    validate = true;
                break;
            case RequestDemand::MIN_FRESH: {
                // Fresh for at least N seconds more.
                int64_t horizon = time_plus(now, ms_of(demand.seconds));
                if ((expires != 0 && expires < horizon) ||
                    (expires == 0 && lmexpires != 0 && lmexpires < horizon))
                    validate = true;
                break;
            }
            case RequestDemand::MAX_STALE: {
                // A stale copy the response forbids serving stale, or
                // serving at all without the origin's word (no-cache), is
                // revalidated, whatever the client would accept.
                if (object->cc & (CACHE_CC_MUST_REVALIDATE | CACHE_CC_NO_CACHE))
                    break;
                // Stale by N seconds at most.
                int64_t limit = ms_of(demand.seconds);
                if ((expires != 0 && limit >= now - expires) ||
                    (expires == 0 && lmexpires != 0 && limit >= now - lmexpires))
                    validate = false;
                break;
            }
            }
        }
        // A demand the origin left on the object holds whatever the client
        // would accept.
        if (object->flags & CACHE_VALIDATE)
            validate = true;
    }
    unlock();
    return validate;
}
