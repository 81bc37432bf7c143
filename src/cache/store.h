// Disk stores of the object cache: one directory per store holding a file
// per object and a journal of the store's objects, so that the cache
// survives a restart.
//
// Files. An object's file is "<store>/<xx>/<md5>": xx the two lowercase hex
// digits of hash_key(256, key), md5 the 32 lowercase hex digits of the MD5
// of the key, so one URL always lands in the same file of a store. It holds
// exactly the object's bytes (stored header text, then body) once the
// object is finished; while it is written the file is extended, with its
// blocks reserved (a full disk fails that object, it never faults a
// mapping), ahead of the data and cut back at the writer's completing close.
// A 304 that freshens a copy's header has the file written anew beside it
// and renamed over it (freshen.h): the format stays the same, and the
// journal line of the new object (its new size) supersedes the old one's.
// Its access and modification times are the object's atime and mtime.
//
// Journal. "<store>/journal" lists state changes, one line each of ten TAB
// separated fields: flags, key, size, mtime, atime, minage, maxage,
// maxnoexp, lmfactor, md5 (journal.h). Every state change of an object with
// a store appends a line; the last line of a key is the object's state. A
// rewrite writes "journal.new" with one line per object of the store, syncs
// it and renames it over "journal", then syncs the directory: whenever the
// process stops, one whole journal is in place. At every configuration
// update each store's journal is read back into the table (objects that
// ended unfinished, invalid or temporary are dropped and their files
// deleted) and rewritten. A key that cannot be written into a journal line
// (TAB, CR or LF in it, or longer than JOURNAL_KEY_MAX) never goes to a
// store: such an object lives in memory only.
//
// A full disk. A write into a store that its disk refuses for want of room
// (ENOSPC, or EDQUOT for a quota: creating a file or a directory, reserving a
// copy's blocks, appending to or rewriting the journal, a sync) makes the
// store one that cannot be written, said once with its directory and the
// system's error however many requests meet it. Until room returns, nothing
// is tried there at every turn: no new copy is given the store, a copy being
// written that needs more of its disk fails as the refused one did, and its
// journal lines are not written (the journal is marked behind). Every
// STORE_ROOM_PROBE_GAP seconds at most, a lookup has room looked for there
// (by the journal thread, without the mutex: a trial reservation in a file of
// the store's own); a look that finds none marks the store for the cleaning
// and has it run, one that finds room says so once, with how many copies it
// did not keep meanwhile (those that failed there, and new ones that did not
// go there), and has a journal that is behind rewritten whole from the table,
// which knows every deletion it missed, before the next start could trust it
// (the shutdown writes it too, open or not; read back at a reload while it is
// behind, it gives back no copy whose file is gone, is not its size or waits
// for deletion). A copy whose blocks are reserved is finished, stays and is
// served; a 304 leaves its header as it stands; nothing is stored short.
//
// Every store operation of CacheSection (declared in cache.h, defined in
// store.cpp, journal.cpp and unlink.cpp) runs under the section mutex, but
// unlink_thread, which takes only the unlink queue's mutex, and
// graceful_exit, which takes both itself with a bounded wait.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "config/config_lists.h"

class Item;

// One store (an entry of subsection 0 of "cache"). The pointers point into
// the entry's fields, which stay in place until the next update() rebuilds
// the stores.
class Store {
public:
    explicit Store(Item& item);

    int* enabled;
    std::string* comment;
    StringList* profiles;
    std::string* path;     // the store directory; empty: inert
    uint64_t* limit;       // bytes the store may hold; 0: never chosen
    unsigned* free_extra;  // bytes cleaning frees below usage when over or full
    int* md5;              // 1: keep and verify MD5 texts
    int journal_fd;        // the journal open for appending, -1 when closed
    unsigned journal_lines; // lines appended since it was opened or rewritten
    int entries;           // objects of the store on disk
    uint64_t bytes;        // their bytes (sum of CACHEMAP::size)
    bool diskfull;         // over its limit, or its disk refused a write
    bool disk_refused;     // its disk refused a write (full) since the last
                           // cleaning that brought it down
    int write_refused;     // the errno with which its disk refused a write
                           // (ENOSPC, EDQUOT); 0 while it can be written
    time_t room_probe_at;  // when it looks for room next, while it cannot be
                           // written
    uint64_t copies_not_kept; // new copies it did not get since then
    bool journal_behind;   // state changes it did not journal: its journal is
                           // rewritten whole once it can be written again
    bool room_probe_due;   // for the journal thread: look for room on its disk
    bool probing;          // room is being looked for (without the mutex)
    time_t last_rewrite;   // when the journal was last rewritten; 0: never
    bool rewrite_due;      // past its line threshold: for the journal thread
    bool rewriting;        // a rewrite of its journal is under way
    std::string rewrite_tail; // lines journalled since that rewrite began
    uint64_t clean_target; // the level a cleaning brings the store down to
    uint64_t clean_start;  // its bytes when that cleaning began
    int clean_start_entries;
    size_t position;       // place in CacheSection::stores

    // A store with a directory: it keeps files and a journal.
    bool has_directory() const { return !path->empty(); }
    // Strictly more bytes than its limit.
    bool over_limit() const { return bytes > *limit; }
    // Its disk has not refused a write since room was last found on it.
    bool writable() const { return write_refused == 0; }
};

// Writes the path of the key's file in the store ("<store>/<xx>/<md5>");
// returns the subdirectory number xx.
unsigned store_file_path(const Store* store, const char* key, char* path, size_t size);
// True when the path names an object file of the store.
bool store_holds_path(const Store* store, const char* path);

// An object's file written anew with a freshened header (freshen.h) is
// written under its path with this suffix, then renamed over it. Only one
// is written per key at a time; one that a stop left behind is deleted by
// the first sweep of its store.
constexpr const char* STORE_REWRITE_SUFFIX = ".new";

// Syncs the directory, so that a rename in it survives a crash of the
// system; a failure is logged naming `caller`.
void store_sync_directory(const char* directory, const char* caller);

// The MD5 of `head` followed by `rest` as 32 lowercase hex digits; false
// when it could not be computed.
bool store_md5_text(const char* head, size_t head_length, const char* rest, size_t rest_length,
                    char out[]);

// A cleaning of a store whose disk is full frees at least this many bytes,
// or a tenth of the bytes in use when that is more, whatever its free
// extra: the disk lies below the store's limit, so a target taken from the
// limit or the usage alone (free extra 0) would free nothing.
constexpr uint64_t DISK_FULL_FREE_MIN = 10000000;
constexpr uint64_t DISK_FULL_FREE_SHARE = 10; // a tenth

// A store whose disk is full looks for room again at most this often.
constexpr time_t STORE_ROOM_PROBE_GAP = 5;
// The trial reservation that looks for room: a file of this name in the
// store directory, deleted at once. Room is there again when it gets as
// much as a cleaning of a full store frees at least (DISK_FULL_FREE_MIN),
// or a tenth of the file system where that is less (a small disk).
constexpr const char* STORE_ROOM_PROBE_FILE = "room-probe";

// A disk that refuses a write for want of room (a quota counts): the errors
// that make a store one that cannot be written.
inline bool disk_full_error(int error) { return error == ENOSPC || error == EDQUOT; }

// Rewrites of one journal are at least this many seconds apart.
constexpr time_t JOURNAL_REWRITE_GAP = 30;
// Journal lines after which a journal is rewritten when the configured
// threshold is 0.
constexpr unsigned JOURNAL_DEFAULT_THRESHOLD = 128000;
