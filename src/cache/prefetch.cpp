// Prefetching of linked objects; see prefetch.h.
#include "cache/prefetch.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <vector>

#include "auth/profiles.h"
#include "cache/cache.h"
#include "cache/hstream.h"
#include "cache/url_reference.h"
#include "core/compat.h"
#include "core/extensions.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/threads.h"
#include "filter/filter.h"
#include "ftp/proto_ftp.h"
#include "http/forward.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/upstream.h"
#include "http/url.h"
#include "net/answer_count.h"
#include "net/connection.h"
#include "net/network.h"

// Set elsewhere; prefetch_callback reads it and does nothing while it is null.
PrefetchSection* prefetch_section = nullptr;

namespace {

// Names this code in the fatal report when copy_text cannot allocate.
const char* const SOURCE = "src/prefetch";
// The agent prefetch_request sends when the queued record carries no User-Agent line of the
// client.
const char* const DEFAULT_USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// Indexes into a rule item's fields, in the order of the field types the constructor gives
// subsection_at: F_ENABLED is the bool at 0, F_MAX_DEPTH the int at 7.
enum { F_ENABLED, F_COMMENT, F_PROFILES, F_TAG, F_ATTRIBUTE, F_PATTERN, F_MAX_SIZE, F_MAX_DEPTH };

// A null text is copied as the empty string, and a failed allocation is fatal, so the result is
// never null and the caller frees it.
char* copy_text(const char* text) {
    char* copy = xstrdup(text != nullptr ? text : "");
    if (copy == nullptr)
        FATAL_ALLOC(SOURCE, static_cast<unsigned>(strlen(text != nullptr ? text : "") + 1));
    return copy;
}

// Lines a prefetch request never carries: they would fetch one user's
// personal page into the cache that every user shares.
bool secret_line_name(const std::string& name) {
    // Matched case-insensitively, so "cookie" or "AUTHORIZATION" are left out as well.
    static const char* const names[] = {"Cookie", "Cookie2", "Authorization",
                                        "Proxy-Authorization"};
    for (const char* secret : names)
        if (strcasecmp(name.c_str(), secret) == 0)
            return true;
    return false;
}

// What of a client's header lines a prefetch request takes: the lines the
// serialiser writes as they came, and the User-Agent, never a secret.
HeaderLines* lines_copy(const HeaderLines& lines) {
    // The caller owns the copy: queue_add keeps it in the record, and prefetch_queue_free deletes
    // it.
    auto* copy = new HeaderLines();
    for (const HTTP_HEADER& line : lines) {
        if (secret_line_name(line.name))
            continue;
        // The User-Agent is kept even when not written through, because prefetch_request takes it
        // apart as the request's agent.
        if (line.passthrough == 1 || strcasecmp(line.name.c_str(), "User-Agent") == 0)
            copy->push_back(line);
    }
    return copy;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The value without blanks around it and with "&amp;" read as '&' (an
// attribute value as the browser reads it, as far as links go).
std::string link_text(const char* value) {
    // The blanks are cut from both ends before decoding, e.g. "  a.html?x=1&amp;y=2 " becomes
    // "a.html?x=1&y=2".
    const char* begin = value;
    const char* end = value + strlen(value);
    while (begin < end && is_blank(*begin))
        begin++;
    while (end > begin && is_blank(end[-1]))
        end--;
    std::string text;
    text.reserve(static_cast<size_t>(end - begin));
    for (const char* c = begin; c < end; c++) {
        // The length test keeps the comparison inside the value; "&AMP;" also matches, and c += 4
        // together with the loop's step passes all five characters.
        if (*c == '&' && end - c >= 5 && strncasecmp(c, "&amp;", 5) == 0) {
            text += '&';
            c += 4;
        } else {
            text += *c;
        }
    }
    return text;
}

// Only the schemes exchange knows how to fetch; a null scheme is not fetchable.
bool fetchable_scheme(const char* scheme) {
    return scheme != nullptr && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "ftp") == 0);
}

// Gives the IPv4 address in host byte order so it can be masked against the table; anything
// inet_pton does not read as IPv4, IPv6 text included, sets *valid false and yields 0.
uint32_t host_order(const char* address, bool* valid) {
    struct in_addr parsed;
    *valid = address != nullptr && inet_pton(AF_INET, address, &parsed) == 1;
    return *valid ? ntohl(parsed.s_addr) : 0;
}

} // namespace

// ---- Rules ----------------------------------------------------------------------

Prefetch::Prefetch(const Item& item)
    : enabled(item.fields.at(F_ENABLED).value),
      comment(item.fields.at(F_COMMENT).text),
      profiles(item.fields.at(F_PROFILES).list),
      tag(item.fields.at(F_TAG).text),
      attribute(item.fields.at(F_ATTRIBUTE).text),
      pattern(item, F_PATTERN),
      max_size(item.fields.at(F_MAX_SIZE).uvalue),
      max_depth(item.fields.at(F_MAX_DEPTH).value) {}

// The rule applies when it is on and profile_find reports the connection's profiles among the
// rule's list.
bool Prefetch::applies(const CONNECTION_T* connection) const {
    return enabled != 0 && profile_find(connection->profiles, profiles) != 0;
}

// Frees the URL and the header copy with the record; a null record is ignored.
void prefetch_queue_free(PREFETCH_QUEUE* record) {
    if (record == nullptr)
        return;
    url_free(record->url);
    delete record->headers;
    delete record;
}

// ---- The section ----------------------------------------------------------------

PrefetchSection::PrefetchSection()
    : Section("prefetch", SECTION_MUTEX),
      enabled(&global_field(0, FIELD_BOOL).value),
      threads(&global_field(1, FIELD_INT).value),
      queuesize(&global_field(2, FIELD_INT).value),
      hostlimit(&global_field(3, FIELD_INT).value),
      parse_limit(&global_field(4, FIELD_FILE_SIZE).uvalue),
      enabled_copy(*enabled),
      queued(0),
      queue(nullptr),
      tail(nullptr) {
    // Counts: a negative one means nothing to honour.
    for (int count : {1, 2, 3})
        globals[count].condition = &FIELD_NOT_NEGATIVE;
    subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING, FIELD_STRING,
                      FIELD_STRING, FIELD_FILE_SIZE, FIELD_INT})
        .fields[F_MAX_DEPTH]
        .condition = &FIELD_NOT_NEGATIVE;
    // The threads wait for a span of time; a clock set back must not stretch it.
    p_cond_init_monotonic(&queue_cond);
}

// Frees every record still waiting in the queue before the rules and the condition go.
PrefetchSection::~PrefetchSection() {
    while (queue != nullptr) {
        PREFETCH_QUEUE* next = queue->next;
        prefetch_queue_free(queue);
        queue = next;
    }
    rules.clear();
    pthread_cond_destroy(&queue_cond);
}

// The lock-free copy of enabled is refreshed first; the rules are built into a local list and
// swapped in, so the old list is released when rebuilt goes out of scope.
void PrefetchSection::update() {
    enabled_copy.store(*enabled, std::memory_order_relaxed);
    std::list<Prefetch> rebuilt;
    for (const Item& item : subsections.at(0).items)
        rebuilt.emplace_back(item);
    rules.swap(rebuilt);
}

// The count is read under the mutex; the first thread that fails to start ends the loop, e.g.
// "started 2 of 5".
void PrefetchSection::init_threads() {
    mutex_lock();
    int count = *threads;
    unlock();
    for (int i = 0; i < count; i++)
        if (thread_create(prefetch_thread, this) == -1) {
            putlog(LOG_ERROR, "prefetch: started %d of %d prefetch threads", i, count);
            break;
        }
}

// Attaches a tag callback for each rule that can still queue links from this page; pages are
// recognised by their response, not their URL.
void PrefetchSection::setup_callbacks(CONNECTION_T* connection) {
    // Read without the mutex first: most responses are no pages, and the
    // mutex is shared by every request.
    if (enabled_copy.load(std::memory_order_relaxed) == 0)
        return;
    HEADER* response = connection->response;
    // Nine characters are compared, so "text/html; charset=utf-8" counts as a page too.
    if (response == nullptr || response->content_type == nullptr ||
        strncasecmp(response->content_type, "text/html", 9) != 0 ||
        (connection->flags & CONN_SSL_UPSTREAM))
        return;
    mutex_lock();
    // A parse limit of 0 means the stream's default limit.
    uint64_t limit = *parse_limit != 0 ? *parse_limit : HTMLSTREAM_DEFAULT_LIMIT;
    if (*enabled != 0) {
        for (const Prefetch& rule : rules) {
            // A rule whose depth this page has reached would find nothing to
            // queue: a prefetched page at the last level is not parsed.
            if (!rule.watches() || profile_find(connection->profiles, rule.profiles) == 0 ||
                (rule.max_depth != 0 && rule.max_depth <= connection->prefetch_depth))
                continue;
            // One stream serves every matching rule, and it is made only when some rule matches,
            // so a page no rule watches is never parsed.
            if (connection->htmlstream == nullptr)
                connection->htmlstream = new HTMLStream(limit);
            connection->htmlstream->Callback(rule.tag.c_str(), prefetch_callback, connection);
        }
    }
    unlock();
}

// Takes ownership of url: it is freed on every refusal and kept in the record otherwise; lines are
// only copied. Returns 1 when queued and 0 when not.
int PrefetchSection::queue_add(URL* url, HeaderLines* lines, int64_t size_limit, int depth,
                               PrefetchRefusals* refusals) {
    if (url == nullptr)
        return 0;
    // Typed in or taken from a request: a URL without a host names nothing
    // to fetch.
    if (url->host == nullptr || url->host[0] == '\0') {
        url_free(url);
        return 0;
    }
    // The text is built before the lock and serves only the cache lookup.
    char* text = url_create(url);
    mutex_lock();
    int limit = *queuesize;
    // A queuesize of 0 refuses every URL.
    if (queued >= limit) {
        unlock();
        url_free(url);
        free(text);
        // With a refusal record the refusal is counted, so prefetch_page_done logs one line per
        // page rather than one per link.
        if (refusals != nullptr) {
            refusals->queue_full++;
            refusals->queuesize = limit;
            return 0;
        }
        putlog(LOG_ADVICE,
               "prefetch: max quesize: %d cannot add this request into prefetch queue, consider "
               "increasing the queuesize",
               limit);
        return 0;
    }
    if (cache_section != nullptr && cache_section->exists(text)) {
        unlock();
        url_free(url);
        free(text);
        putlog(LOG_DEBUG, "prefetch: url already cached");
        return 0;
    }
    free(text);
    int per_host = *hostlimit;
    int same_host = 0;
    for (PREFETCH_QUEUE* waiting = queue; waiting != nullptr; waiting = waiting->next) {
        // A URL already waiting is dropped without a word.
        if (urlcmp(waiting->url, url)) {
            unlock();
            url_free(url);
            return 0;
        }
        // A hostlimit of 0 sets no bound. With hostlimit 2: one waiting URL of the host leaves
        // same_host at 1 and the new one is queued; a second waiting one brings it to 2 and the
        // new one is refused, so at most 2 of a host wait.
        if (per_host != 0 && strcasecmp(waiting->url->host, url->host) == 0 &&
            ++same_host >= per_host) {
            unlock();
            url_free(url);
            if (refusals != nullptr) {
                refusals->host_full++;
                refusals->hostlimit = per_host;
                return 0;
            }
            putlog(LOG_ADVICE,
                   "prefetch: max hostlimit: %d cannot add this request into prefetch queue, "
                   "consider increasing the hostlimit",
                   per_host);
            return 0;
        }
    }
    auto* record = new PREFETCH_QUEUE();
    record->next = nullptr;
    // The requesting thread's client id; prefetch_thread restores it before the fetch.
    record->client_id = thread_get_clientid();
    record->depth = depth;
    // Every negative limit becomes -1; it ends up as the connection's down_allowance.
    record->size_limit = size_limit < 0 ? -1 : size_limit;
    record->url = url;
    record->headers = lines != nullptr ? lines_copy(*lines) : nullptr;
    if (tail != nullptr)
        tail->next = record;
    else
        queue = record;
    tail = record;
    queued++;
    // Wakes one thread waiting in queue_take.
    pthread_cond_signal(&queue_cond);
    unlock();
    putlog(LOG_PREFETCH, "url added to queue");
    return 1;
}

// Waits at most wait_seconds for a record and returns null when none came; the deadline is on the
// monotonic clock the condition was set up with.
PREFETCH_QUEUE* PrefetchSection::queue_take(int wait_seconds) {
    mutex_lock();
    if (queue == nullptr) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += wait_seconds;
        // Waiting again after each wake-up, since another thread may have taken the record or the
        // wake-up came with no record at all.
        while (queue == nullptr && cond_timedwait(&queue_cond, &deadline) != ETIMEDOUT) {
        }
    }
    PREFETCH_QUEUE* record = queue;
    if (record != nullptr) {
        queue = record->next;
        if (queue == nullptr)
            tail = nullptr;
        record->next = nullptr;
        queued--;
    }
    unlock();
    return record;
}

// ---- Harvesting -----------------------------------------------------------------

URL* prefetch_link_url(const HEADER* page, const char* value) {
    if (value == nullptr)
        return nullptr;
    std::string link = link_text(value);
    // The link is resolved against the page's scheme, host, port and path; with no page it is
    // resolved with no base.
    URL* url = page != nullptr
                   ? url_reference_resolve(page->scheme, page->host, page->port, page->path, link)
                   : url_reference_resolve(nullptr, nullptr, 0, nullptr, link);
    if (url == nullptr)
        return nullptr;
    // The caller owns the returned URL; a link to a scheme other than http or ftp, or without a
    // host, yields null.
    if (!fetchable_scheme(url->scheme) || url->host == nullptr || url->host[0] == '\0') {
        url_free(url);
        return nullptr;
    }
    return url;
}

// Called for each tag the stream reports. The first rule that yields a URL wins, and within it the
// first matching attribute, so at most one link per tag is queued. Always returns 0.
int prefetch_callback(HTMLStream*, htmlstream_node* node, void* data) {
    auto* connection = static_cast<CONNECTION_T*>(data);
    PrefetchSection* section = prefetch_section;
    if (section == nullptr || node == nullptr || node->tag == nullptr || connection == nullptr)
        return 0;
    const char* tag = node->tag->name;
    URL* url = nullptr;
    unsigned size = 0;
    // The rules are read under the section's mutex; queue_add takes that mutex itself, so it is
    // called only after unlock.
    section->mutex_lock();
    for (const Prefetch& rule : section->rules) {
        if (!rule.watches() || !rule.applies(connection) ||
            strcasecmp(rule.tag.c_str(), tag) != 0 ||
            (rule.max_depth != 0 && rule.max_depth <= connection->prefetch_depth))
            continue;
        for (htmlstream_attr* attr = node->tag->attr; attr != nullptr; attr = attr->next) {
            if (strcasecmp(attr->name, rule.attribute.c_str()) != 0)
                continue;
            url = prefetch_link_url(connection->request, attr->value);
            // A link the rule's pattern does not match is freed and the next attribute is tried.
            if (url != nullptr && rule.pattern.present()) {
                char* text = url_create(url);
                bool matched = rule.pattern.matches(text);
                free(text);
                if (!matched) {
                    url_free(url);
                    url = nullptr;
                    continue;
                }
            }
            // A max_size of 0 is passed on as -1, no limit.
            size = rule.max_size;
            break;
        }
        if (url != nullptr)
            break;
    }
    section->unlock();
    if (url != nullptr)
        section->queue_add(url, nullptr, size != 0 ? static_cast<int64_t>(size) : -1,
                           connection->prefetch_depth + 1, &connection->prefetch_refusals);
    return 0;
}

// Logs one summary per kind of refusal counted while the page was parsed; nothing is logged when
// none was refused.
void prefetch_page_done(CONNECTION_T* connection) {
    PrefetchRefusals& refused = connection->prefetch_refusals;
    if (refused.queue_full == 0 && refused.host_full == 0)
        return;
    const char* page = connection->request != nullptr && connection->request->url != nullptr
                           ? connection->request->url
                           : "";
    if (refused.queue_full != 0)
        putlog(LOG_ADVICE,
               "prefetch: max quesize: %d cannot add %llu requests of %s into prefetch queue, "
               "consider increasing the queuesize",
               refused.queuesize, static_cast<unsigned long long>(refused.queue_full), page);
    if (refused.host_full != 0)
        putlog(LOG_ADVICE,
               "prefetch: max hostlimit: %d cannot add %llu requests of %s into prefetch queue, "
               "consider increasing the hostlimit",
               refused.hostlimit, static_cast<unsigned long long>(refused.host_full), page);
    // Cleared so the connection's next page counts from zero.
    refused = PrefetchRefusals();
}

// ---- Fetching -------------------------------------------------------------------

bool prefetch_internal_address(const char* address) {
    // Each entry is a network in host byte order with its prefix length.
    static const struct {
        uint32_t network;
        int bits;
    } internal[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
        {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0A80000, 16}, {0xE0000000, 3},
    };
    bool valid;
    uint32_t ip = host_order(address, &valid);
    // Text that is not an IPv4 address counts as internal, so it is refused unless a filter rule
    // allows it.
    if (!valid)
        return true;
    for (const auto& range : internal) {
        // The mask keeps the prefix bits: for 12 bits it is 0xFFFFFFFF << 20, that is 0xFFF00000.
        // A length of 0 is handled apart because shifting a 32-bit value by 32 is undefined.
        uint32_t mask = range.bits == 0 ? 0 : 0xFFFFFFFFu << (32 - range.bits);
        if ((ip & mask) == range.network)
            return true;
    }
    return false;
}

namespace {

// The thread's slot shows the fetch (state, "0.0.0.0", URL, "PREFETCH") or,
// with url NULL, that it is done.
void slot_show(int slot, CONNECTION_T* connection, const char* url) {
    // A negative slot means thread_find gave none; nothing is shown.
    if (slot < 0)
        return;
    pthread_mutex_lock(&threadlistlock);
    thread_t& thread = threads[slot];
    thread_slot_forget_request_locked(thread);
    if (url != nullptr) {
        thread.state = THREAD_PREFETCHING;
        thread.ip = xstrdup("0.0.0.0");
        thread.url = xstrdup(url);
        thread.method = xstrdup("PREFETCH");
        thread.requests++;
        thread.conn = connection;
    } else {
        thread.state = THREAD_STARTING;
        thread.conn = nullptr;
    }
    pthread_mutex_unlock(&threadlistlock);
}

// Builds a GET proxy request from the queued URL and header copy; the caller owns it through the
// connection.
HEADER* prefetch_request(const PREFETCH_QUEUE* record) {
    const URL* url = record->url;
    HEADER* request = header_new();
    request->type = REQUEST_PROXY;
    request->version = HTTP_VERSION_11;
    request->method = copy_text("GET");
    request->scheme = copy_text(url->scheme);
    request->host = copy_text(url->host);
    request->path = copy_text(url->path);
    request->port = url->port;
    // The default-port flag is set when the port is the scheme's own.
    if (url->port == protocol_port(url->scheme))
        request->flags |= HEADER_DEFAULT_PORT;
    header_complete(request);
    // The referer is the request's own URL, read once header_complete has run.
    request->referer = copy_text(request->url);
    request->accept_encoding = copy_text("gzip, deflate");
    // agent points into the record's lines until copy_text copies it, so the record must outlive
    // this call.
    const char* agent = DEFAULT_USER_AGENT;
    if (record->headers != nullptr) {
        for (const HTTP_HEADER& line : *record->headers) {
            if (line.passthrough == 1)
                request->lines.push_back(line);
            else if (strcasecmp(line.name.c_str(), "User-Agent") == 0)
                agent = line.value.c_str();
        }
    }
    request->user_agent = copy_text(agent);
    // Credentials written in the URL become the request's user and password.
    if (url->user != nullptr) {
        request->user = copy_text(url->user);
        request->password = copy_text(url->password);
    }
    return request;
}

// A connection with no client behind it, logged as a miss under the client name "prefetch"; the
// record's size limit becomes its download allowance.
CONNECTION_T* prefetch_connection(const PREFETCH_QUEUE* record, int slot) {
    CONNECTION_T* connection = connection_new();
    connection->flags = CONN_PREFETCH | CONN_NO_CLIENT;
    connection->thread_slot = slot;
    connection->client_id = record->client_id;
    connection->prefetch_depth = record->depth;
    connection->client_ip = copy_text("127.0.0.1");
    connection->interface_ip = copy_text("127.0.0.1");
    connection->down_allowance = record->size_limit;
    connection->request = prefetch_request(record);
    LogEntry& log = connection->log;
    log.client = "prefetch";
    log.client_id = record->client_id;
    log.method = "GET";
    log.url = connection->request->url;
    log.set_cachecode(CACHECODE_TCP_MISS);
    return connection;
}

// The destination may be reached: it is no internal address, or an allow
// rule of the URL filter names it. A name that does not resolve here is
// refused on a direct route (it could resolve to anything at connect time)
// and left to a parent, which resolves it itself.
bool destination_allowed(CONNECTION_T* connection) {
    const char* host = connection->request->host;
    DestinationAddress address;
    address.resolve(host);
    if (address.state != DestinationAddress::RESOLVED) {
        // A parent resolves the name itself, so only a direct route needs the address here.
        if (connection->forward_mode != FORWARD_DIRECT)
            return true;
        putlog(LOG_SECURITY, "prefetch: refused %s: host does not resolve",
               connection->request->url);
        return false;
    }
    // Allowed when the address is not internal, or when the URL filter allows that address for
    // this connection.
    if (!prefetch_internal_address(address.text) ||
        (filter_section != nullptr && filter_section->allows_address(connection, address.text)))
        return true;
    putlog(LOG_SECURITY, "prefetch: refused %s: internal address %s", connection->request->url,
           address.text);
    return false;
}

// The request-check processors pass the request; a refusal is written to
// the access logs.
bool request_checked(CONNECTION_T* connection) {
    // Execute returning 1 means a processor refused the request; anything else lets it pass.
    if (processors.Execute(PROCESSOR_REQCHECK, connection, nullptr) != 1)
        return true;
    connection->log.set_cachecode(CACHECODE_TCP_DENIED);
    access_record_write(connection);
    return false;
}

// A refused destination, written to the access logs.
void refuse_destination(CONNECTION_T* connection, const char* reason) {
    BlockNotice notice;
    notice.label = "Prefetch";
    notice.has_reason = true;
    notice.reason = reason;
    notice.page = "blocked";
    notice.filter_name = "prefetch";
    notice.log_reason = reason;
    block_send(connection, notice);
    access_record_write(connection);
}

// The route is chosen and the destination allowed; a refusal is written to
// the access logs.
bool route_allowed(CONNECTION_T* connection) {
    // Direct unless forward_do picks another route; the destination is judged afterwards because
    // destination_allowed depends on the chosen mode.
    connection->forward_mode = FORWARD_DIRECT;
    if (forward_section != nullptr)
        forward_section->forward_do(connection);
    if (destination_allowed(connection))
        return true;
    refuse_destination(connection, "internal address");
    return false;
}

void exchange(CONNECTION_T* connection) {
    const char* scheme = connection->request->scheme;
    int opened = protocol_start(connection);
    if (opened == NET_CONNECT_REFUSED) // one of this proxy's own listeners (logged)
        refuse_destination(connection, "own listener");
    if (opened < 0)
        return;
    // A parent is always spoken to over HTTP, so an ftp URL through a parent goes to protocol_http
    // too.
    if (connection->forward_mode == FORWARD_HTTP_PARENT || strcasecmp(scheme, "http") == 0)
        protocol_http(connection);
    else if (strcasecmp(scheme, "ftp") == 0)
        protocol_ftp(connection);
}

} // namespace

// Fetches one queued URL on the calling thread. Returns 0 when it is already cached and 1
// otherwise, including for a refused or failed fetch.
int protocol_prefetch(PREFETCH_QUEUE* record) {
    if (record == nullptr || record->url == nullptr)
        return 1;
    // The slot shows the URL while the cache is checked, before any connection exists.
    int slot = thread_find();
    char* text = url_create(record->url);
    slot_show(slot, nullptr, text);
    // Checked again because the object may have been cached since it was queued.
    bool cached = cache_section != nullptr && cache_section->exists(text);
    free(text);
    if (cached || !fetchable_scheme(record->url->scheme)) {
        slot_show(slot, nullptr, nullptr);
        return cached ? 0 : 1;
    }
    CONNECTION_T* connection = prefetch_connection(record, slot);
    slot_show(slot, connection, connection->request->url);
    // The route is looked at only when the request checks passed, and the exchange only when both
    // allow it.
    if (request_checked(connection) && route_allowed(connection))
        exchange(connection);
    // The reset finishes the stored object, or drops it after a transfer
    // that ended short, and parks or closes the upstream socket.
    connection_reset(connection);
    slot_show(slot, nullptr, nullptr);
    connection_free(connection);
    return 1;
}

// Each prefetch thread takes records in queue order forever, under the client id of the page that
// queued them.
void* prefetch_thread(void* argument) {
    auto* section = static_cast<PrefetchSection*>(argument);
    int slot = thread_find();
    if (slot >= 0) {
        // The slot's connection field held the section pointer: nobody may
        // take it for a connection.
        pthread_mutex_lock(&threadlistlock);
        threads[slot].conn = nullptr;
        pthread_mutex_unlock(&threadlistlock);
    }
    for (;;) {
        // Waits an hour at a time; a timeout just waits again.
        PREFETCH_QUEUE* record = section->queue_take(3600);
        if (record == nullptr)
            continue;
        thread_set_clientid(record->client_id);
        protocol_prefetch(record);
        // The record is freed only after the fetch, because prefetch_request reads the agent from
        // its header copy.
        prefetch_queue_free(record);
    }
    return nullptr;
}
