// The object cache: whole responses kept by the URL of the request that
// fetched them, opened for lookup or creation, shared by reference,
// followed by other requests while still being written, invalidated and
// revalidated. It is the configuration section "cache".
//
// An object (CACHEMAP) is one byte image, the stored response-header text
// followed by the body, in one memory mapping: an anonymous mapping for an
// object that lives in memory only, or a shared mapping of its file in a
// disk store (store.h). A 304 that confirms a copy freshens its header
// (freshen.h): a copy in memory only keeps the new text beside its mapping
// (CACHEMAP::header_text); a copy on disk gets its file written anew, and
// a new object of the same key takes that file, while the old one stays
// with those who hold it, out of the table. The table has CACHE_TABLE_SIZE
// chains chosen by cache_chain; keys are compared byte for byte and never
// held twice.
//
// Contract:
// - One mutex, the section mutex, guards the table and every object field.
//   Operations take it themselves unless their name ends in _unlocked (the
//   caller holds it). No socket is written and no HTML parser is fed while it
//   is held: followers copy a range under the mutex and write it after
//   releasing it; a finished object is written straight from its mapping,
//   which the caller's reference keeps in place. A disk copy's file written
//   anew after a 304 is written and synced without it too, from the
//   mapping the revalidating request's reference keeps in place.
// - References: cache_open returns an object with one reference for the
//   caller (a created object starts at 1); every holder gives it back exactly
//   once, by cache_close or by invalidate (which consumes it). An object is
//   freed only when nobody holds it: invalidated with no other holder, the
//   last reference of an invalid object given back, or by cleaning, which
//   touches only objects without references.
// - The writer of an object (cache_open with CACHE_WRITING) stores the
//   header text at creation, appends the body with add and ends with
//   cache_close(object, true) after a whole transfer or invalidate after a
//   failed one. Readers follow it with send or read_filebuf; nobody but
//   the writer ends the writing of an object that others follow (a reader
//   whose copy proved stale, or an unsafe method, withdraws it).
// - A failed mapping, a size beyond the limits or a huge announced length
//   fails that object only (it becomes invalid); nothing here is fatal but
//   broken invariants.
// - The memory cache holds to memory_size at every moment
//   (memory_room.cpp): a copy in memory only takes its room when it starts
//   (its whole announced length) or as it grows, dropping the least
//   recently used copies nobody holds; with no room it is not kept. Copies
//   on disk are mapped whatever memory holds and leave memory once nobody
//   holds them: their pages are the system's file cache, and neither the
//   memory cache's room nor its figures (the cleaning's lines and verdict,
//   the cache page) count them. Room that returns (the copies that held it
//   freed or let go) is said once no copy was refused for
//   MEMORY_ROOM_QUIET_SECONDS, by the journal thread when that moment
//   comes after the room returned.
// - A copy that stops being kept while others follow it (too large, its
//   store or the memory cache without room for it, withdrawn, replaced)
//   leaves the table, its mapping and its file at once, and its followers
//   get the rest of the body through a window that holds only what the
//   slowest of them has not taken: in memory up to the filling request's
//   download buffer, the older part in a spill file (follow_window.h,
//   let_go.cpp). Its filler waits for none of them: each follower goes at
//   its own pace, bounded by the origin's. Only a spill file that cannot
//   be made or written makes the fill wait, within memory, for the
//   followers that pace it, each for as long as its own client is given
//   (net/peer_progress.h): a follower holding the fill is writing to its
//   client, and only that wait gives it up, never the proxy's want of
//   room. A window has a lock of its own (taken after the section
//   mutex): its followers take bytes from it under that lock alone, and
//   the section mutex is free for the other requests meanwhile. A
//   follower's step costs the same whatever the number of followers
//   (follower_set.h).
// - The cache clock (CacheSection::clock, utc_time unless a test injects
//   another) gives every stored time, in UTC seconds; its twin to the
//   millisecond (CacheSection::clock_ms, utc_milliseconds) gives a copy's
//   age and the moments it is judged by, so that a copy is stale from the
//   moment its age reaches its lifetime, not up to a second later.
// - Lock order: the prefetch section's mutex before this one; this one
//   before the unlink queue's mutex.
// - The global fields are read under the mutex, which a load or a web
//   action holds while it writes them; what is read without it (whether
//   the cache is on, the ICP port and wait) comes from atomic copies that
//   update() sets after every change.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "config/config_lists.h"
#include "config/section.h"

struct CONNECTION_T;
struct HEADER;
class Filebuf;
class HTMLStream;
class Item;
class Socket;
class Store;
class FollowWindow;
struct FollowCursor;
struct JournalLine;
struct CopyValidators;
struct CopyRewrite;

// For a request: a proxy-form GET (methods are case-sensitive: "get" or
// "Get" is another method, unknown to the cache) without Authorization,
// without Range, whose URL names no user or the user "anonymous". For a
// response: status 200, no Cache-Control "private" or "no-store" (such a
// response is for one client only and is never stored), and no Vary naming
// anything but Accept-Encoding: objects are kept by URL alone, so a
// response chosen by the client's cookies, language or anything else ("*")
// would be handed to clients it was not made for. Accept-Encoding is left
// to the coding handling, which serves or refetches a stored coding per
// client. Nothing else is cacheable.
bool cacheable(const HEADER* header);

// Bits of CACHEMAP::flags; the same bits are the flags of cache_open.
enum {
    CACHE_WRITING = 0x1,     // open: create; object: a writer is filling it
    CACHE_INVALID = 0x2,     // dead: never returned by a lookup
    CACHE_EXPIRED = 0x4,     // stale by its own headers and Refresh numbers
    CACHE_VALIDATE = 0x8,    // must be revalidated with the origin before use
    CACHE_PREFETCHED = 0x10, // stored by prefetching: kept for the prefetch window
    CACHE_VIOLATION = 0x20,  // stored although the response said no-cache
    CACHE_OFFLINE = 0x40,    // open only: the lookup also returns violation objects
    CACHE_DISK = 0x80,       // the object has a file in its store
    CACHE_MEM = 0x100,       // the object is mapped
    CACHE_CONDVAR = 0x200,   // CACHEMAP::cond is initialised
    CACHE_CLEAN = 0x400,     // the body passed the response processors
    CACHE_BUFFERWAIT = 0x800, // the client got the "downloading" page
    CACHE_DISCARD = 0x1000,  // temporary: gone 60 s after it was stored
    CACHE_FORCE = 0x2000,    // exempt from the maximum size and a non-cacheable rule
};

// CacheSection::clean_state.
enum {
    CLEAN_STATE_DONE = 0,       // the last cleaning brought memory below its target
    CLEAN_STATE_DEFERRED = 1,   // a cleaning was asked for within the interval
    CLEAN_STATE_UNDERSIZED = 2, // the last cleaning left memory above its target
    CLEAN_STATE_PRESSURE = 3,   // a lookup saw memory above its target within the interval
};

constexpr unsigned CACHE_TABLE_SIZE = 104729;
// Mapped objects at which a growing object triggers cleaning.
constexpr int max_mementries = 2000;
// Seconds a CACHE_DISCARD object lives after it was stored.
constexpr time_t CACHE_DISCARD_SECONDS = 60;
// Mappings without an announced length grow in steps of this many bytes.
constexpr size_t CACHE_MAP_STEP = 65536;
// Seconds without an answer relayed for want of room after which a copy
// that finds room says that the memory cache has room again.
constexpr time_t MEMORY_ROOM_QUIET_SECONDS = 5;

// Cache-Control directives of a stored response, read once when its header
// is parsed (CACHEMAP::cc).
enum {
    // must-revalidate, proxy-revalidate or s-maxage: once stale, the copy
    // is never served without the origin's confirmation, whatever a
    // request's max-stale allows.
    CACHE_CC_MUST_REVALIDATE = 0x1,
    CACHE_CC_NO_CACHE = 0x2, // no-cache or no-store
    // Freshness information given more than once, which makes the copy
    // stale where it counts (RFC 9111 4.2.1 leaves the first occurrence or
    // staleness to choose; a cache cannot tell which one the origin meant,
    // and the next party, reading the last, would see another lifetime):
    // s-maxage twice or max-age twice, in one Cache-Control line or over
    // several, when that directive gives the lifetime; Expires on two lines
    // when Expires gives it; Date on two lines always, since the copy's age
    // then is not known.
    CACHE_CC_MAXAGE_TWICE = 0x4,
    CACHE_CC_SMAXAGE_TWICE = 0x8,
    CACHE_CC_EXPIRES_TWICE = 0x10,
    CACHE_CC_DATE_TWICE = 0x20,
    // An Expires that is no date: expired when the response arrived (a
    // valid date in the past is expired since that date).
    CACHE_CC_EXPIRES_INVALID = 0x40,
};

// One cached object. Every field is read and written under the section
// mutex, except that the mapping of a finished object (addr, start, size)
// stays in place while the reader holds its reference.
struct CACHEMAP {
    pthread_cond_t cond; // followers wait here (CACHE_CONDVAR)
    int fd;              // store file descriptor while writing, else -1
    char* key;           // owned copy of the URL key
    char* addr;          // base of the mapping; NULL when unmapped
    int refcount;        // references of the writer and the readers
    size_t size;         // bytes stored: header text plus body
    size_t maplen;       // length of the mapping, never below size
    size_t start;        // length of the header text: offset of the body
    unsigned flags;      // CACHE_*
    HEADER* header;      // the stored header parsed; owned; NULL while unmapped
    Store* store;        // the store holding the file; NULL: memory only
    char md5[33];        // MD5 text of the stored bytes, "0" when none is kept
    time_t atime;        // last access
    time_t mtime;        // stored or last revalidated
    // The moments (UTC milliseconds) the copy goes stale: by the lifetime
    // its response gives (expires_ms) and by the share of Last-Modified
    // (lmexpires_ms); 0 = none. Fresh before, stale from then on.
    int64_t expires_ms;
    int64_t lmexpires_ms;
    time_t lastmod;      // Last-Modified of the stored response, 0 = none
    int minage;          // seconds, from the Refresh rule
    int maxage;          // seconds, from the Refresh rule
    int maxnoexp;        // seconds, from the Refresh rule
    unsigned lmfactor;   // percent, from the Refresh rule

    // The stored response's freshness headers, read once when `header` is
    // parsed so that a lookup only does arithmetic under the mutex.
    time_t hdr_expires;  // Expires (1 for one that is not a date, or before
                         // 1970), 0 = none
    time_t hdr_lastmod;  // Last-Modified, 0 = none or not a date
    time_t hdr_date;     // Date, 0 = none or not a date
    int64_t hdr_maxage;  // max-age, -1 = none
    int64_t hdr_smaxage; // s-maxage, -1 = none; this shared cache takes it
                         // in place of max-age
    unsigned cc;         // CACHE_CC_*
    // The copy's age as RFC 9111 4.2.3 counts it, in milliseconds: its
    // corrected initial age, the age it had when it arrived (or when a 304
    // last confirmed it) - the larger of the time since its Date and its
    // Age plus the delay of the request that fetched it - and that moment,
    // response_ms (UTC milliseconds). Its current age is the one plus the
    // time since the other. Both are known when the response is stored or
    // confirmed and are kept in the store's journal (in whole seconds,
    // rounded so that the copy is never younger for it); a copy of a
    // journal that did not keep them has initial_age_ms -1 until its
    // header is first parsed, when its stored Date and Age give it,
    // without a delay, counted from mtime.
    int64_t initial_age_ms;
    int64_t response_ms; // 0 = not known: mtime stands in
    // The copy's header text when it is no longer the one its mapping
    // begins with (a 304 freshened a copy in memory only, or one whose
    // file is being written anew); owned; NULL otherwise. The body still
    // begins at `start` of the mapping.
    char* header_text;
    // Its file is being written anew with a freshened header (without the
    // mutex): a 304 for it meanwhile changes nothing but what narrows.
    bool freshening;
    // Out of the table: a new object of its key took its file. Its holders
    // keep it (CACHE_INVALID) until the last lets go.
    bool detached;

    CACHEMAP* chain_prev; // neighbours in the table chain
    CACHEMAP* chain_next;
    // The bytes of an object kept in memory only are a heap block, not a
    // mapping of their own: making and dropping a mapping cost a system call
    // each (with the section's mutex held) and a page per small object.
    bool on_heap;

    // Bytes it counts in CacheSection::mem_bytes while mapped: what its
    // mapping takes of the memory cache (memory_room.cpp).
    size_t charged;
    // A copy kept in memory only: its charge counts in the memory cache's
    // own figures too (CacheSection::memory_cache_bytes).
    bool in_memory_cache;
    // Neighbours in the order of last use of the mapped objects (oldest
    // first), from which room is made.
    CACHEMAP* lru_prev;
    CACHEMAP* lru_next;
    // The window the requests following it while it is filled take its
    // bytes from (follow_window.h): made by the first of them, gone with
    // the last once the writing is over (or when its writer finds nobody
    // following). `window` is the same window once the copy stopped being
    // kept while they followed it: then the window holds the rest of its
    // body for them, and the copy has no mapping and no file, and is out
    // of the table. Both are set under the mutex; `window` is read by
    // followers also without it (atomically), and stays until none of them
    // is left.
    FollowWindow* follow;
    FollowWindow* window;
    // For a window: the download buffer of the request filling the copy,
    // read when it was created: the most its window holds in memory; and
    // that request's I/O time-out.
    uint64_t follow_capacity;
    int follow_timeout;
};

// One freshness rule (subsection "refresh"), copied from its entry.
class Refresh {
public:
    explicit Refresh(const Item& item);

    bool enabled;
    StringList profiles;
    bool cacheable;
    unsigned min_age;
    unsigned max_age;
    unsigned max_age_no_expiry;
    unsigned lm_factor;
};

class CacheSection : public Section {
public:
    CacheSection();
    ~CacheSection() override;
    // Rebuilds the Refresh rules, then the stores (store.cpp).
    void update() override;

    // ---- Objects (cache.cpp) ----
    // Looks up, maps or creates the object of `url`. flags: CACHE_WRITING
    // creates (with `header_text` as the stored header text; NULL
    // otherwise) or replaces an unreferenced object; CACHE_OFFLINE also
    // returns violation objects; further bits are stored on a new object.
    // connection may be NULL except when writing. `request_ms`: when the
    // request whose response is stored went upstream (UTC milliseconds, 0:
    // not known), for the copy's age. NULL: nothing to use.
    CACHEMAP* cache_open(CONNECTION_T* connection, const char* url, const char* header_text,
                         int flags, int64_t request_ms = 0);
    // Marks the object dead and consumes the caller's reference. For the
    // writer of an object being filled this ends the writing: its
    // followers get what was stored and learn that the body ended short.
    void invalidate(CACHEMAP* object);
    void invalidate_unlocked(CACHEMAP* object);
    // The caller's copy must not be served again (the origin answered its
    // revalidation with another response, or an unsafe method changed it):
    // no later lookup finds it, and the caller's reference goes. A copy
    // being filled while others follow it is not cut: its writer goes on
    // filling it for them, each gets the whole body, and it is freed with
    // its last holder. Without followers its writing ends at once. Never
    // called by the object's writer.
    void withdraw(CACHEMAP* object);
    void withdraw_unlocked(CACHEMAP* object);
    int flag_get(CACHEMAP* object);
    // Set or clear bits; both return the new flag word.
    int flag_set(CACHEMAP* object, int bits);
    int flag_unset(CACHEMAP* object, int bits);
    // New text naming the set bits ("CACHE_WRITING, CACHE_MEM"); the caller
    // holds the mutex and frees the text.
    char* flag_string(CACHEMAP* object);
    // Number of references; exactly 1 also marks the object CACHE_INVALID, so
    // that a writer left alone drops it when it lets go.
    int refcount(CACHEMAP* object);
    // 1 when an object (valid or not) is stored under the key, else 0.
    int exists(const char* url);
    // The origin confirmed the object: CACHE_VALIDATE cleared, stored and
    // access times now, its age 0 from now, journalled.
    void validated(CACHEMAP* object);
    // The origin confirmed the object, held by the caller, with a 304 whose
    // header is `answer` (its received text, HEADER::raw), asked at
    // `request_ms` (UTC milliseconds; 0: not known, the age then counts no
    // delay). The copy
    // answers the caller's request either way, with the header *served
    // receives (when not NULL; a new text the caller frees, NULL without
    // memory or stored header): the copy's freshened by the 304, with the
    // 304's Set-Cookie lines (freshen.h). For later requests:
    // - A 304 that makes the copy one client's (private, no-store, a Vary
    //   beyond the coding) drops the object: found by no later lookup,
    //   freed with its last reference.
    // - A 304 whose fields would make either header longer than a header
    //   block may be (http/header_io.h header_block_max; logged) drops the
    //   object too, and *served receives NULL: the caller asks again.
    // - Otherwise the freshened header is the copy's from now on, its
    //   freshness read from it and its age counting from the 304's (its
    //   Date, its Age and the delay of the revalidation): in
    //   memory beside the mapping for a copy in memory only; for a copy on
    //   disk, in memory at once and in a file written anew without the
    //   mutex (written, synced, renamed over the old one, the directory
    //   synced), which a new object of the key takes; the caller's object
    //   leaves the table and is freed with its last reference. A file that
    //   cannot be written drops the copy.
    // - A copy still being written is not changed under its writer, nor one
    //   whose file another 304 is being written into: a 304 that narrows
    //   what the copy says (answer_narrows_copy, freshness.h) marks one
    //   being written CACHE_VALIDATE, so every later request asks the origin
    //   until a 304 finds it finished, and drops the other; any other 304
    //   confirms it as it stands (the first) or leaves it to that writing.
    // True when the copy stays for later requests.
    bool revalidated(CACHEMAP* object, const HEADER* answer, char** served = nullptr,
                     int64_t request_ms = 0);
    // CACHEMAP::mtime and CACHEMAP::lastmod; 0 for NULL.
    time_t get_mtime(CACHEMAP* object);
    time_t get_lmtime(CACHEMAP* object);
    // New copy of the stored header text (CACHEMAP::header_text when a 304
    // freshened it); NULL without mapping or header.
    char* cachemap_headers(CACHEMAP* object);
    // Body length (size minus start), 0 without mapping or header text.
    uint64_t get_cachemap_size(CACHEMAP* object);
    // True, with the body's length in *length, when the object holds its
    // whole body and its writing is over. False while it is being written,
    // and for one whose writing ended short (its writer failed): what it
    // will hold is not known, and a hit on it is sent as a follower's is,
    // with the stored header's own framing. One look under the mutex, so
    // that the length told is the length sent.
    bool whole_body_length(CACHEMAP* object, uint64_t* length);
    // Copies the first matching Refresh rule into the object; the caller
    // holds the mutex. Without a connection only rules without profiles.
    void select_refresh(CONNECTION_T* connection, CACHEMAP* object);

    // ---- Freshness (freshness.cpp) ----
    // Response side: recomputes the expiry fields and CACHE_EXPIRED, sets
    // CACHE_VIOLATION for a no-cache response; the caller holds the mutex.
    // A copy is fresh while its lifetime is greater than its age (RFC 9111
    // 4.2), both to the millisecond: stale from the moment its age reaches
    // the lifetime its response gives (s-maxage, else max-age, else Expires
    // less Date), else the share of Last-Modified, or the Refresh rule's
    // max_age, or, without a lifetime, its max_age_no_expiry; and while its
    // Last-Modified is younger than the rule's min_age.
    void check_header(CACHEMAP* object);
    // Request side: true when this request must have the origin confirm
    // the object of its URL before it is served: the object is stale (by
    // its current age), carries CACHE_VALIDATE, or the request's
    // Cache-Control (or, without one, "Pragma: no-cache") demands it:
    // no-cache, no-store, max-age=N for an age above N seconds (max-age=0
    // always), min-fresh=N for a copy fresh for less than N seconds more;
    // max-stale=N (without a value: any staleness) spares a copy stale for
    // N seconds at most, unless its response forbids serving it stale or
    // without the origin's word (no-cache). What one request demands is its
    // own: nothing of it is marked on the shared object. A prefetched
    // object within its window is spared all but the revalidation its
    // response demands (no-cache, and once stale must-revalidate,
    // proxy-revalidate, s-maxage).
    bool check(HEADER* request);
    // The Age a hit is sent with, in whole seconds: the copy's current age,
    // its corrected initial age plus the time since its response time,
    // rounded down. A copy judged fresh (not CACHE_EXPIRED) is told younger
    // than its lifetime, even where that ended between the judgement and
    // now: Age: 5 with max-age=5 would be stale to the next cache.
    int64_t current_age(CACHEMAP* object);
    // When the copy's response arrived (or a 304 last confirmed it), in
    // seconds: the time a Date it lacks stands for.
    time_t received_time(CACHEMAP* object);

    // ---- Validators (validators.cpp) ----
    // The stored copy's validators (validators.h); false for an object
    // without parsed header.
    bool copy_validators(CACHEMAP* object, CopyValidators* out);
    // A HEAD (the method as written, case and all) answered 200 by the
    // origin describes what a GET of its URL would get now (RFC 9111
    // 4.3.5): when the ETag, Last-Modified or Content-Length it carries
    // differs from the stored copy's, or names a validator the copy lacks,
    // the copy is no longer current and is dropped (its holders keep it).
    // Only a HEAD answer in the copy's own coding speaks of it: another
    // coding is another representation, with a length and tag of its own.
    // True when a copy was dropped.
    bool head_outdates_copy(const HEADER* request, const HEADER* response);

    // ---- Invalidation by unsafe methods (invalidation.cpp) ----
    // Withdraws the object stored under the key, whoever holds it (its
    // holders keep their reference, a copy being filled is still filled for
    // its followers; no later lookup finds it). 1 when there was one, else
    // 0.
    int invalidate_key(const char* url);
    // A response of status 200 to 399 to an unsafe method (anything but
    // GET, HEAD, OPTIONS and TRACE) changed what the origin holds: the
    // copies of the request URL and of the response's Location and
    // Content-Location, when these name the request's own origin, are
    // invalidated.
    void invalidate_after_unsafe(const HEADER* request, const HEADER* response);

    // ---- Filling and following (cache_fill.cpp) ----
    // Appends body bytes: 0, or -1 when the object is or became invalid
    // (nothing is stored then).
    int add(CACHEMAP* object, const void* data, unsigned length);
    bool add_unlocked(CACHEMAP* object, const void* data, size_t length);
    // Gives a reference back; complete = true finishes the writer's object.
    // An object without key is left alone.
    void cache_close(CACHEMAP* object, bool complete);
    void close_unlocked(CACHEMAP* object, bool complete);
    // Writes the body to the connection's client socket (side 1: server
    // socket), following an object still being written; a follower that
    // sees no new byte for the connection's I/O time-out gives up. Returns
    // the body bytes written. A client that fails or leaves ends only this
    // send (the connection is not kept alive); the object stays. A body
    // that ends short (its writer failed, or went silent) is reported:
    // CONN_TRANSFER_FAILED, and the connection is not kept alive, so that
    // the answer never ends like a whole one. `head` (the response header
    // text, or NULL) goes out first: in the same write as a small finished
    // body, which the call may append to it.
    int64_t send(CACHEMAP* object, CONNECTION_T* connection, int side, Filebuf* head = nullptr);
    // A new buffer holding the body once the writer has finished; NULL when
    // the object ended without its whole body (the writer failed, or wrote
    // nothing for `stall_seconds`).
    Filebuf* read_filebuf(CACHEMAP* object, int stall_seconds = 60);
    // The first `most` bytes of the stored body (fewer when it is shorter),
    // for a look at them (a type sniffed): waits for a copy being written
    // until it holds that many, is finished, or its writer added nothing for
    // `stall_seconds`.
    std::string read_start(CACHEMAP* object, size_t most, int stall_seconds = 60);
    // Answers the client with the page "downloading" (template variables
    // "TRANSFERRED", "MTIME", "SIZE").
    void send_status(CONNECTION_T* connection, CACHEMAP* object);
    // True while other requests follow the object as its writer fills it:
    // it is being written and held by more than its writer, so every byte
    // the writer adds is kept for them (also when it was withdrawn).
    bool followed(CACHEMAP* object);
    // Registers (and ends) a follower that takes the body through
    // copy_body (the filler's own client served from the copy): from where
    // it stands, the copy's bytes are held for it should the copy stop
    // being kept (follow_window.h). Send and read_filebuf register their
    // own.
    void follow_begin(CACHEMAP* object, FollowCursor* cursor);
    void follow_end(CACHEMAP* object, FollowCursor* cursor);
    // For the writer of a let-go copy whose spill file failed: how far its
    // own client, served from the copy, may fall behind the fill before the
    // relay waits for it; 0 (no limit) while the window holds whatever it
    // has not taken.
    uint64_t window_lag_limit(CACHEMAP* object);
    // The writer waits for its own client meanwhile (true until false): the
    // followers waiting for its next bytes do not take that for its
    // origin's silence.
    void window_fill_waits(CACHEMAP* object, bool waiting);
    // One more reference for the caller, given back as any other.
    void hold(CACHEMAP* object);
    // Copies up to `most` bytes of the stored body from body offset `from`
    // into `to`, under the mutex (so a writer may grow the object
    // meanwhile); returns the count, 0 past what is stored. With `cursor`
    // (registered by follow_begin), the follower has taken what was copied.
    size_t copy_body(CACHEMAP* object, uint64_t from, char* to, size_t most,
                     FollowCursor* cursor = nullptr);
    // Feeds the stored body of a finished object to the parser (not
    // flushed), without the mutex and holding a reference of its own for
    // the time, so the bytes stay mapped whatever the callbacks do. false
    // (nothing fed) while the object is still being written.
    bool feed_html(CACHEMAP* object, HTMLStream* stream);
    // The Content-Encoding of the stored response; empty when it has none.
    std::string get_content_encoding(CACHEMAP* object);

    // ---- Cleaning (cache_clean.cpp) ----
    // Frees unreferenced objects, oldest access first, until memory (and
    // the stores) are within their targets; at most once per clean
    // interval. The caller holds the mutex.
    void clean();
    // Takes every object nobody holds out of memory and the table (a
    // debugging aid; their files and the store counts stay as they are).
    // Takes the mutex itself.
    void force_clean();

    // ---- Stores (store.cpp), journals (journal.cpp), deletion (unlink.cpp) ----
    // All of them but unlink_thread and graceful_exit run under the mutex.
    // Closes the journals, rebuilds CacheSection::stores from subsection 0,
    // lets go of the objects of the old stores (freed, or kept in memory
    // only while somebody holds them) and reads and rewrites the journal of
    // every enabled store with a directory.
    void stores_update();
    // Gives a new object the store chosen by the store policy among the
    // enabled stores with a directory and a limit whose profiles match;
    // none (memory only) for a key no journal line can hold.
    void select_store(CONNECTION_T* connection, CACHEMAP* object);
    // The object's file path in its store; returns its subdirectory number.
    unsigned filename(const CACHEMAP* object, char* path, size_t size) const;
    // First write of an object with a store: creates its file (fd,
    // CACHE_DISK, a journal line). false when a full disk failed it: the
    // object is invalid then, its store marked full and cleaned. Any other
    // failure leaves the object in memory only (true).
    bool disk_create(CACHEMAP* object);
    // Maps the file of an object on disk only, for reading. false when it
    // cannot be opened or mapped, or its size is not the journalled one
    // (logged); the caller then frees the object.
    bool disk_map(CACHEMAP* object);
    // The object leaves its store: descriptor closed, file queued for
    // deletion, store counts lowered, CACHE_DISK cleared.
    void disk_delete(CACHEMAP* object);
    // The object gives up its store for another copy (journal reading):
    // unmapped, taken off its store (disk_delete), no store.
    void store_forget(CACHEMAP* object);
    // A write into the store failed with `error` (an errno) in the system
    // call `call`, made by `caller`. A full disk (disk_full_error) makes the
    // store one that cannot be written (store.h), said once, and marks it
    // full for the cleaning: true. Any other error changes nothing here:
    // false, and the caller logs it in its own shape.
    bool store_write_failed(Store* store, int error, const char* call, const char* caller);
    // The copy could not be written further into its store (its file, its
    // blocks) because the store's disk is full: it counts once among the
    // copies the store did not keep, while it is still a valid copy. True
    // then, and the caller has the store cleaned.
    bool store_refused_copy(CACHEMAP* object, int error);
    // Each store that cannot be written looks for room, at most once per
    // STORE_ROOM_PROBE_GAP seconds (store_probe_room: by the journal thread
    // where it runs, else here). True when one still has none: a cleaning
    // is due.
    bool stores_look_for_room(time_t now);
    // n more stored bytes in the object's store; a store over its limit is
    // marked full.
    void store_grow(CACHEMAP* object, size_t length);
    // The object's store holds more than its limit (marked full then).
    bool store_over_limit(CACHEMAP* object);
    // Appends the object's line to its store's journal, rewriting the
    // journal at the threshold: 1, or -1 when the line did not reach the
    // journal (it cannot be opened or written, or the store's disk is full:
    // the journal is behind then); 1 without store.
    int journal_add(CACHEMAP* object);
    // Rewrites the store's journal from the table (at most once per
    // JOURNAL_REWRITE_GAP seconds, never twice at once); a failure keeps
    // the old journal. journal_write holds the mutex throughout (start-up,
    // reload, shutdown, and the line threshold while no journal thread
    // runs). journal_rewrite with letting_in releases it for the disk work
    // and between slices of the table walk, and holds it again on return:
    // lines journalled meanwhile go to the old journal and to the end of
    // the new one, and the new one replaces the old under the mutex.
    void journal_write(Store* store);
    void journal_rewrite(Store* store, bool letting_in);
    // Waits (the mutex released meanwhile) until no journal rewrite, and no
    // look for room, is under way, before the stores may change.
    void wait_for_rewrites();
    // The journal thread: rewrites the journals that passed their line
    // threshold, and looks for room on the disks of stores that cannot be
    // written (having them cleaned while there is none), so that no request
    // waits for the disk; and says that the memory cache has room again
    // when that is due. Takes the mutex.
    void journal_thread();
    // For the journal thread (mutex held): says that the memory cache has
    // room again when that is due and the room is still there. Seconds
    // until the next moment it is due, or -1 when nothing is.
    time_t memory_room_wait();
    // Reads the store's journal back into the table: the number of lines
    // taken, -1 when the store has no journal.
    long journal_read(Store* store);
    // The first time this process reads a store directory (start-up, or a
    // store added later): deletes the object files of the store that no
    // journal line names, which nothing else would ever delete, and logs
    // how many and their bytes, after a line for a journal that named no
    // object (`journal_lines` as journal_read returned it) while files were
    // there. Files waiting in the unlink queue are left to it.
    void sweep_unnamed_files(Store* store, long journal_lines);
    // Syncs and closes the store's appending journal.
    void journal_close(Store* store);
    // Access time (and with also_mtime the stored time) now, the file's
    // times set to them, a journal line.
    void touch_unlocked(CACHEMAP* object, bool also_mtime);
    // The MD5 text of a finished object in a store that keeps them ("0"
    // otherwise), and its check at a reading lookup: 0 on a mismatch (the
    // caller frees the object), 1 otherwise.
    void md5_again(CACHEMAP* object);
    int md5_check(CACHEMAP* object);
    // The store half of cleaning: the warnings of a cleaning asked for too
    // early, the targets and report lines of a cleaning (a store down to its
    // target loses its full mark), and whether a disk object is freed
    // because its store is above its target.
    void stores_warn_over_limit();
    void stores_clean_begin();
    bool store_sheds(CACHEMAP* object);
    void stores_clean_end();
    // The unlink queue (its own mutex, taken after the section mutex):
    // queue a file of a freed object (its key, when known, lets a journal
    // rewrite keep the pending deletion), withdraw every queued deletion of
    // a path before a new object of the same key creates it again.
    void unlink_list_add(const char* path, const char* key = nullptr);
    void unlink_list_zap(const char* path);
    // Deletes the first queued file, waiting for one when `wait`; false
    // when nothing was queued and not waiting.
    bool unlink_one(bool wait);
    // The unlink thread: one file at a time, at most one per 10 ms, for ever.
    void unlink_thread();
    // Shutdown and SIGHUP: deletes the queued files and rewrites the open
    // journals. Takes the section mutex and the unlink mutex itself, waiting
    // a bounded time (a fatal state may have ended a thread inside them);
    // when the cache stays busy the journals are left as they are (complete
    // lines, read back whole at the next start).
    void graceful_exit();

    // The ICP server's UDP port (0: no ICP server) and the milliseconds the
    // ICP client waits for replies, read without the mutex (their copies
    // below).
    int icpport_get();
    int icptimeout_get();

    // The cache clock, and the same to the millisecond.
    time_t (*clock)(time_t* out);
    int64_t (*clock_ms)();

    // Values of the global fields 0 to 11.
    int* enabled;
    int* serve_violations;
    uint64_t* memory_size;
    unsigned* memory_free_extra;
    unsigned* min_size;
    unsigned* max_size;
    int* prefetch_window;
    int* icp_port;
    int* icp_timeout;
    int* store_policy;
    unsigned* journal_threshold;
    unsigned* clean_interval;

    // Copies of the global values that are read without the mutex: whether
    // the cache is on, which every request looks at before it queues for
    // the mutex, and the ICP port and wait. A load or a web action writes
    // the fields themselves with plain stores while it holds the mutex, and
    // then calls update(), which sets these from them.
    std::atomic<int> enabled_copy;
    std::atomic<int> icp_port_copy;
    std::atomic<int> icp_timeout_copy;

    // A file waiting for deletion, and the key of its object when known.
    struct UnlinkEntry {
        std::string path;
        std::string key;
    };
    // Wakes the journal thread (a journal is due) and the waiters for the
    // end of a rewrite; both with the section mutex.
    pthread_cond_t journal_cond;
    pthread_cond_t rewrite_done_cond;
    bool journal_thread_running;
    pthread_mutex_t unlink_mutex;
    pthread_cond_t unlink_cond;
    std::list<UnlinkEntry> unlink_queue;
    int unlink_count;

    unsigned table_size;
    // Sum of CACHEMAP::charged over the mapped objects (copies on disk
    // too, which are mapped whatever memory holds), and their number.
    uint64_t mem_bytes;
    int mem_objects;    // mapped objects
    // The memory cache's own figures: the copies kept in memory only and
    // the sum of their charges, never above memory_size (memory_room.cpp).
    // What the cleaning judges and reports for memory.
    uint64_t memory_cache_bytes;
    int memory_cache_objects;
    // The mapped objects in the order of their last use, oldest first.
    CACHEMAP* lru_oldest;
    CACHEMAP* lru_newest;
    // The memory cache had no room for an answer's copy since it last had:
    // said once; answers relayed without a copy meanwhile, the last of them
    // when (cache clock).
    bool memory_full_said;
    uint64_t memory_full_missed;
    time_t memory_full_last;
    // The most room a refused copy asked for meanwhile (at most
    // memory_size): room has returned once that much is there.
    uint64_t memory_full_need;
    // When the return of room is to be said (cache clock): room returned
    // within the quiet period, the journal thread says it then; 0: nothing
    // due.
    time_t memory_room_due;
    time_t last_clean;
    int clean_state;    // CLEAN_STATE_*
    bool cleaning;
    std::list<Store*> stores;
    unsigned stores_generation; // counts rebuilds of `stores`
    std::set<std::string> swept_directories; // store directories swept once
    // Directories of stores whose journal missed state changes (a full
    // disk) since it was last rewritten: reading one back, each copy is
    // checked against its file.
    std::set<std::string> journals_behind;
    std::list<Refresh> refreshes;
    CACHEMAP** table;

    // The object stored under the key in its chain (cache_chain of the
    // key), or NULL; the caller holds the mutex.
    CACHEMAP* find_object_unlocked(unsigned chain, const char* key) const;

private:
    // The copy counts from now as `age_ms` milliseconds old: an answer of
    // the origin (a 304, a fill) has just said so. Its initial age and the
    // time of that answer, which current_age counts from.
    void aged_from_now(CACHEMAP* object, int64_t age_ms);
    void table_append(unsigned chain, CACHEMAP* object);
    void table_remove(CACHEMAP* object);
    // Frees an object nobody holds: unmapped, its file queued for deletion,
    // out of the table.
    void release_unlocked(CACHEMAP* object);
    // The same, but its file stays where it is.
    void forget_unlocked(CACHEMAP* object);
    void mem_delete(CACHEMAP* object);
    // The object's bytes leave memory (its mapping or heap block freed,
    // uncharged, out of the order of use); its parsed header and condition
    // stay.
    void mapping_free(CACHEMAP* object);

    // ---- Room in the memory cache (memory_room.cpp) ----
    // The object's mapping joins or leaves the order of use; touched, it is
    // the newest.
    void lru_add(CACHEMAP* object);
    void lru_remove(CACHEMAP* object);
    void lru_touch(CACHEMAP* object);
    // Room for `more` bytes within memory_size, made by dropping the least
    // recently used copies nobody holds (down to the size less its free
    // extra where that much can go); nothing is dropped when that would not
    // make the room. True when there is room.
    bool memory_room(uint64_t more);
    // A copy nobody holds leaves memory: one on disk is unmapped, one in
    // memory only is freed.
    void memory_drop(CACHEMAP* object);
    // While memory is over its size (copies on disk are mapped whatever it
    // holds), the copies on disk nobody holds leave it.
    void memory_settle();
    // Room for `more` bytes in the memory cache, as memory_room would
    // make it, with nothing dropped.
    bool memory_room_there(uint64_t more) const;
    // A copy the memory cache had no room for, asking `need` bytes (said
    // once until room returns, counted), and room found again by a copy
    // being admitted (said, with the count, once no copy was refused for
    // MEMORY_ROOM_QUIET_SECONDS, unless said already).
    void memory_full_note(uint64_t need);
    void memory_room_found();
    // Room was given back (a copy in memory only freed, or let go by its
    // last holder): once the room the refused copies asked for is there,
    // said when no copy was refused for MEMORY_ROOM_QUIET_SECONDS, now or,
    // by the journal thread, when that time comes (memory_room_due).
    void memory_room_given_back();
    void memory_room_say();
    // Dropping copies to make room for one being admitted: no room is
    // given back meanwhile.
    bool making_room;

    // ---- Copies let go while followed (let_go.cpp) ----
    // The copy, being filled, stops being kept while others follow it: out
    // of the table, its mapping and file given up, the rest of its body
    // held for its followers in its window (follow_window.h). False
    // (nothing changed) when nobody follows it or there is no memory for
    // the window. `why` is logged; `passing`: references held only for this
    // call.
    bool let_go_unlocked(CACHEMAP* object, const char* why, int passing = 0);
    // The writer of a copy just let go by its own append hands these bytes
    // to the window. False when there is no memory for them.
    bool window_add_unlocked(CACHEMAP* object, const void* data, size_t length);
    // The writer's append to a let-go copy: the window makes room, takes the
    // bytes and wakes its followers, the section mutex released meanwhile.
    // 0, or -1 when nothing is kept any more (every follower gone, or no
    // memory: the writing ends).
    int window_fill(CACHEMAP* object, const void* data, size_t length);
    // The writer of a let-go copy, before it appends `incoming` more bytes
    // (0: none more now): what memory would hold beyond the window's
    // capacity moves to its spill file; once the file failed, the writer
    // waits for room instead (incoming bytes only). Called with the mutex,
    // which it releases meanwhile.
    void window_settle(CACHEMAP* object, uint64_t incoming);
    // The writer appended `length` bytes at body offset `offset` to a copy
    // still kept: its followers' window takes them too and wakes them (the
    // mutex released meanwhile), or goes when nobody follows any more.
    void follow_fill(CACHEMAP* object, uint64_t offset, const void* data, size_t length);
    // The writing of the copy ended (finished, failed, or nothing more
    // kept): its followers learn it, and whether the body is whole.
    void window_ended_unlocked(CACHEMAP* object);
    // Holders of the copy that have not begun to read it (no cursor yet):
    // a let-go window holds everything from its start for them. Takes the
    // mutex.
    bool holders_unread(CACHEMAP* object);
    // Up to `most` body bytes from body offset `from`, from the mapping of a
    // copy still kept; 0 past the end, or once it is let go.
    size_t body_copy_unlocked(const CACHEMAP* object, uint64_t from, char* to, size_t most) const;
    // The same, or from the window of a let-go copy, for a reader that
    // holds a reference of its own (a holder that has not read yet keeps
    // everything from the window's start): bytes in the window's spill
    // file too, read with the lock released meanwhile. 0 when they are no
    // longer held.
    size_t body_take_unlocked(CACHEMAP* object, uint64_t from, char* to, size_t most);
    // Body bytes stored so far (size less start).
    uint64_t body_stored_unlocked(const CACHEMAP* object) const;
    // A follower starts following the copy being filled: its cursor
    // registered with the copy's followers' window (made by the first). The
    // caller holds the mutex.
    void follow_join_unlocked(CACHEMAP* object, FollowCursor* cursor);
    // A follower ends following: its cursor withdrawn under the window's
    // lock alone, without the mutex, which the caller does not hold: a
    // thousand followers ending together leave it to other requests. Only
    // the last follower of a kept copy takes it: the window goes with it
    // once the writing is over, decided where followers join.
    void follow_leave(CACHEMAP* object, FollowCursor* cursor);

    // ---- Following a copy being filled (follow.cpp) ----
    // A registered follower takes the rest of the body from the copy's
    // window under the window's lock alone, never the section's, which the
    // caller does not hold (its cursor keeps the window): from memory
    // without a copy, from the spill file of a let-go copy, or from a kept
    // copy itself (under the section mutex, into a buffer of its own) when
    // it is further behind than the window holds. The writer silent for
    // `timeout` seconds is its origin's failure; the time it waits for its
    // followers or its own client is never counted in that silence.
    // To `socket` (NULL: to nobody): the body bytes written; *cut says why
    // the answer ended before the body's end (empty when it did not).
    uint64_t follow_send(CACHEMAP* object, FollowCursor* cursor, Socket* socket, int timeout,
                         bool chunks, std::string* cut);
    // Into `buffer`, to the end of the body: true when it came whole (and
    // no larger than a buffer holds).
    bool follow_read(CACHEMAP* object, FollowCursor* cursor, Filebuf* buffer, int stall_seconds);
    // Up to `most` bytes from body offset `from` (the cursor's place), as
    // copy_body gives them, without waiting: 0 when none are there yet or
    // they are no longer held for it.
    size_t follow_copy(CACHEMAP* object, FollowCursor* cursor, uint64_t from, char* to,
                       size_t most);
    // One step of a follower (the window's lock held, released while it
    // reads the spill file or a kept copy into *file_buffer, made on first
    // use): its next bytes, up to `most`, or why there are none.
    struct FollowTake;
    FollowTake follow_take(CACHEMAP* object, FollowWindow* window, FollowCursor* cursor,
                           size_t most, int stall_seconds, std::unique_ptr<char[]>* file_buffer);
    // From a copy still kept, under the section mutex; 0 and *let_go when it
    // was let go meanwhile (its window holds the bytes then).
    size_t kept_copy_read(CACHEMAP* object, uint64_t from, char* to, size_t most, bool* let_go);
    // For a holder of a let-go copy that has not read yet: waits until the
    // window holds the body's first `most` bytes, the writing ended, or the
    // writer added nothing for `stall_seconds` (its own waits apart).
    void window_wait(FollowWindow* window, uint64_t most, int stall_seconds);

    // Grows the mapping (and the file, its blocks reserved) for `length`
    // more bytes, or shrinks both to the stored bytes for length 0. false
    // (logged, errno-like code in *error) when that failed.
    bool resize(CACHEMAP* object, size_t length, int* error = nullptr);
    void clean_if_needed(CACHEMAP* object);
    // Memory holds more than its size less the free extra (compared signed:
    // a free extra above the size makes any use too much).
    bool memory_above_target() const;
    template <typename Visit> bool walk_in_slices(Visit visit);
    void journal_take(Store* store, const JournalLine& line);
    void journal_apply(Store* store, CACHEMAP* object, const JournalLine& line);
    void finish_unlocked(CACHEMAP* object, bool finishing);
    // The header just parsed for a finished copy (its own, or one a 304
    // freshened) says the length of the body the mapping holds, which is
    // whole, whatever framing the copy arrived in: a copy whose origin sent
    // it chunked is as whole as any other once it is withdrawn while held.
    void whole_copy_header_unlocked(CACHEMAP* object);
    // Revalidation (freshen.cpp). The freshened text and its parse become
    // the object's header (owned from then on), its freshness fields read
    // from it, its age kept.
    void adopt_header_unlocked(CACHEMAP* object, char* text, HEADER* parsed);
    // The origin's confirmation of the copy as it stands: validated (its
    // age from now counting from `age`, in milliseconds, its corrected
    // initial age by the 304) when the 304 narrows nothing it says, else marked CACHE_VALIDATE
    // while being written, else dropped
    // (the caller's reference kept). True when kept.
    bool confirm_unlocked(CACHEMAP* object, bool narrows, int64_t age);
    // After its file was written anew (or failed to be): a new object of
    // the key takes the file in place of the caller's. True when kept.
    bool install_rewrite_unlocked(CACHEMAP* object, const CopyRewrite& rewrite, bool written,
                                  int64_t age);
    // Syncs the file (its descriptor `fd`) of an object being finished: 0,
    // or the errno of the failure, which sync_failed reports under the
    // mutex.
    int sync_file(int fd);
    void sync_failed(CACHEMAP* object, int error);
    // Looks for room on the disk of a store that cannot be written (with
    // letting_in, without the mutex meanwhile): true when there is none
    // (the store is marked for the cleaning); with room, the store can be
    // written again.
    bool store_probe_room(Store* store, bool letting_in);
    // Found room on the disk of the store (its directory as it was when
    // the look began: a reload may have changed its entry meanwhile).
    void store_writable_again(Store* store, const std::string& directory);
    // A state change of the store's objects did not reach its journal.
    void journal_missed(Store* store);
    // Appends one formatted line (its line end first) to the store's
    // journal, opening it when closed: false when that failed (logged).
    bool journal_append(Store* store, const char* line, size_t length);
    // The paths waiting in the unlink queue.
    std::set<std::string> queued_deletions();
    void clean_trigger(CACHEMAP* result, time_t now);
    bool wait_for_writer(CACHEMAP* object, size_t position, int stall_seconds);
    // The object, its writing over, holds its whole body; the caller holds
    // the mutex.
    bool body_whole_unlocked(const CACHEMAP* object) const;
    void memory_line();
};

extern CacheSection* cache_section;

// A new object: every field 0 or NULL, fd -1, md5 "0", hdr_maxage,
// hdr_smaxage and initial_age_ms -1; with `condvar` an initialised condition
// and CACHE_CONDVAR.
// NULL when there is no memory for it (logged).
CACHEMAP* cachemap_new(bool condvar);

// The chain of the object table that holds the key.
unsigned cache_chain(const char* key);

// Service thread deleting queued cache files one at a time
// (CacheSection::unlink_thread of cache_section).
void* unlink_thread(void*);
// Service thread rewriting the journals of cache_section
// (CacheSection::journal_thread).
void* journal_thread(void*);
