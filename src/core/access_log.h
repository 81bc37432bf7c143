// The access-log record of one request (LogEntry) and the two access logs it
// is written to: the native log (option -a, slogfile) and the extended log
// (option -e, elogfile).
//
// Every connection carries one LogEntry. The request road, the filters, the
// scanners and the parent selection set its public fields while a request is
// served; at the end the road calls Write and apache_Write (also for blocked
// and failed requests) and StartRequest at the start of the next one. A
// LogEntry belongs to the thread serving its connection and is not locked.
//
// Log files: opened on first use (read-write, append, create, mode 0640),
// kept open, and rotated by size exactly like the error log (LOG_SIZE_LIMIT,
// PROCESS_OLD_LOGS, time_stamped_rename, add_to_ziplist of log.h); a log that
// cannot be moved aside is kept under its name. A new file starts with its
// legend line; each record ends with its newline, so a reader that follows
// the file (tail -f, a log analyser) sees every record whole as soon as it is
// written. A file whose last line lacks its newline (written by an earlier
// version, whose records began with one) gets it before the first record.
// Each log has its own mutex, held for open, write and rotation
// (ziplist_lock is taken inside it); the two never hold each other's.
// Records written by several threads at once leave in one write by one of
// them (core/line_combiner.h): Write may return while the thread writing at
// that moment is about to write its record; a thread alone on the log
// writes its record before Write returns. Once the writer thread runs
// (access_log_writer, a service thread of the daemon), records wait instead
// for ACCESS_LOG_DELAY_MS, or until ACCESS_LOG_BATCH_BYTES of them are
// queued, and leave together: a busy daemon then writes each log a few
// times a second rather than once per request. SIGHUP calls
// access_logs_flush; the ends of the process (every orderly stop, the
// fatal-error and fatal-signal paths) call access_logs_close; a crash that
// skips them loses at most the records of that delay.
//
// A log that cannot be written (a full disk) holds whole lines only
// (core/log_append.h): the records that do not fit wait, whole and in
// order, up to ACCESS_LOG_BACKLOG_BYTES, and go in before any newer one
// once there is room (the next batch, or the writer thread's retry); the
// error log says once "[system: write:<errno>:<text>], in Write (or
// apache_Write), unable to write logfile <path>: its records wait until it
// can be written", and once "logfile <path> written again, <n> records
// lost" (those beyond the bound, or lost to a log that could not be
// reopened meanwhile); what still waits at the end is counted in "...:
// <n> records lost at exit".
//
// Texts are written as they are, except that what could break a line or
// drive a terminal (core/loggable.h: a CR or LF in a user name, a C1
// control, U+2028, say), the backslash that begins an escape, and the
// characters that would end the field early (a blank in a native record's
// field or a bare word of the extended record, a quote in the extended
// record) are written as \xHH, so that no field can forge a record or a
// field of its own, and each field reads back as its text.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <string>

enum {
    CACHECODE_TCP_HIT = 1,
    CACHECODE_TCP_MISS = 2,
    CACHECODE_TCP_REFRESH_HIT = 3,
    CACHECODE_TCP_REF_FAIL_HIT = 4,
    CACHECODE_TCP_REFRESH_MISS = 5,
    CACHECODE_TCP_CLIENT_REFRESH = 6,
    CACHECODE_TCP_IMS_HIT = 7,
    CACHECODE_TCP_IMS_MISS = 8,
    CACHECODE_TCP_DENIED = 9,
    CACHECODE_UDP_HIT = 10,
    CACHECODE_UDP_MISS = 11,
    CACHECODE_UDP_HIT_OBJ = 12,
    CACHECODE_UDP_DENIED = 13,
    CACHECODE_UDP_INVALID = 14,
    CACHECODE_UNSPECIFIED = 16,
};

enum {
    PEERCODE_DIRECT = 1,
    PEERCODE_FIREWALL_IP_DIRECT = 2,
    PEERCODE_FIRST_PARENT_MISS = 3,
    PEERCODE_FIRST_UP_PARENT = 4,
    PEERCODE_LOCAL_IP_DIRECT = 5,
    PEERCODE_SIBLING_HIT = 6,
    PEERCODE_NO_DIRECT_FAIL = 7,
    PEERCODE_NO_PARENT_DIRECT = 8,
    PEERCODE_PARENT_HIT = 9,
    PEERCODE_SINGLE_PARENT = 10,
    PEERCODE_SOURCE_FASTEST = 11,
    PEERCODE_PARENT_UDP_HIT_OBJ = 12,
    PEERCODE_SIBLING_UDP_HIT_OBJ = 13,
    PEERCODE_PASSTHROUGH_PARENT = 14,
    PEERCODE_SSL_PARENT_MISS = 15,
    PEERCODE_DEFAULT_PARENT = 16,
    PEERCODE_ROUNDROBIN_PARENT = 17,
    PEERCODE_CLOSEST_PARENT_MISS = 18,
    PEERCODE_CLOSEST_DIRECT = 19,
    PEERCODE_NONE = 20,
};

// The open access logs (-1 while closed) and their byte counts, each pair
// guarded by its mutex. The paths are slogfile and elogfile (daemon.h).
extern int slogfd;
extern int elogfd;
extern int64_t slogsize;
extern int64_t elogsize;
extern pthread_mutex_t slogfile_lock;
extern pthread_mutex_t elogfile_lock;

// Waits at most timeout_ms (for each log) until every record handed over so
// far is written, the native log's first; false when it gave up.
bool access_logs_flush(int timeout_ms);

// The end of the process: writes what each log still has to write (waiting
// at most timeout_ms for each), says how many records are lost when a log
// cannot take them, and lets nothing reach the files afterwards. The
// extended log closes before the native one writes its last records, so
// that every request in the extended log is in the native one.
void access_logs_close(int timeout_ms);

// How long a record waits for the others of its batch, and the size of a
// batch that goes at once.
constexpr long ACCESS_LOG_DELAY_MS = 200;
constexpr size_t ACCESS_LOG_BATCH_BYTES = 65536;

// A log that cannot be written (a full disk) holds at most this much of the
// records it could not write back, whole, oldest first, and the writer
// thread tries it again every ACCESS_LOG_RETRY_MS; records beyond the bound
// are lost, whole, and counted.
constexpr size_t ACCESS_LOG_BACKLOG_BYTES = 4 << 20;
constexpr long ACCESS_LOG_RETRY_MS = 1000;

// The writer thread's body: from its start, records wait for their batch;
// it writes each batch ACCESS_LOG_DELAY_MS after its first record. Never
// returns.
// It also writes the error log's routine lines (log_defer_routine_lines)
// with each batch.
void* access_log_writer(void*);

// Wakes the writer thread for a line of another log left waiting as the
// first of its batch.
void log_writer_due();

// The first line of each new log file.
extern const char* const access_legend;
extern const char* const apache_legend;

class LogEntry {
public:
    uint32_t cache_code;          // CACHECODE_*; 0 after Reset
    uint32_t peer_code;           // PEERCODE_*; 0 after Reset
    std::string client;           // client name or address; kept by Reset, not by StartRequest
    struct timeval start_time;    // start of the request; now at Reset
    struct timeval end_time;      // set to now by Build and apache_Build
    int status;                   // HTTP status sent to the client
    int64_t size;                 // bytes of the response: for a client's request
                                  // its body as received (net/answer_count.h)
    std::string method;           // kept by Reset, not by StartRequest
    std::string url;              // "-" after Reset
    std::string username;         // kept by Reset, not by StartRequest
    std::string peer;             // upstream peer, or "kestrivan"; "-" after Reset
    std::string mime;             // "-" after Reset
    std::string useragent;        // kept by Reset, not by StartRequest
    std::string referer;          // kept by Reset, not by StartRequest
    std::string filter_name;      // "-" after Reset
    std::string filtering_reason; // "-" after Reset
    std::string profiles;         // comma-separated; "-" after Reset
    std::string interface_ip;     // local address that accepted; kept by Reset
    std::string interface_port;   // local port that accepted; kept by Reset
    uint32_t client_id;           // set by the connection code; kept by Reset

    // client, username, useragent and referer "-", method and the interface
    // texts empty, client id 0, end time unset, then Reset.
    LogEntry();

    // Start time now; cache code, peer code, status and size 0; url, peer,
    // mime, filter name, filtering reason and profiles "-".
    void Reset();
    // The record of a new request on the connection: Reset, `client` as
    // its client, and what an earlier request named (method, user,
    // User-Agent, Referer) back to a fresh record's, so that a request that
    // names none of them - a header refused before it is read, a request
    // without credentials - is never recorded with another's. The
    // connection's own fields (interface, client id) stay.
    void StartRequest(const std::string& client);

    LogEntry* set_cachecode(uint32_t code);
    LogEntry* set_peercode(uint32_t code);
    // The word of the code; "UNSPECIFIED" and "NONE" for any unknown value.
    std::string cachecode() const;
    std::string peercode() const;

    // End time now; the record in the native or the extended format.
    std::string Build();
    std::string apache_Build();

    // Appends the record to the native or the extended log; nothing (but the
    // end time) when its path is empty. A log that cannot be opened is
    // reported at LOG_ERROR and the record dropped; the next one tries again.
    void Write();
    void apache_Write();

private:
    // Build and apache_Build into a string the caller keeps.
    void BuildInto(std::string& out);
    void apache_BuildInto(std::string& out);
};
