// The shape every content scanner shares (the antivirus daemon clients and
// the image-filter plug-in): rules scoped by name lists, the section that
// holds them, the buffer decision, the block action, the connection to a
// scanner daemon and the conversation with it, and the temporary copy of a
// body for daemons (and external programs) that read files.
//
// Contract:
// - A scanner joins the response road at two processor stages. At
//   PROCESSOR_BUFFCHECK its callback returns check_match(): 1 when a rule
//   applies, so the body is collected whole (only a whole body can be
//   scanned). At PROCESSOR_RESPCHECK it scans the collected body and returns
//   SCAN_PASS, or SCAN_BLOCKED after it has answered the client with the
//   block page and filled the access-log record (scan_virus_block, the
//   filters' block action). The road then
//   skips the body-modification stage; after a pass it marks the cache
//   object CACHE_CLEAN.
// - A scanner that cannot be reached, does not answer in time or answers
//   nothing usable lets the body pass: the failure is logged, never
//   reported as clean, and calls scan_incomplete() so that the cache object
//   is not marked CACHE_CLEAN. There is no retry.
// - Rules are scoped as the filters' are (filter/rules.h: RuleScope, the
//   bypass bit, block_page_choose, block_send). They live in
//   ScannerSection<Rule>::rules, rebuilt by update() under the section's
//   write lock. find() runs under the read lock, held by the
//   caller; a scan copies what it needs from the rule and the section under
//   the read lock and talks to its daemon with no lock held.
// - Every read from and write to a scanner has a time limit (scan_connect,
//   ScanChannel); a silent daemon costs one request a bounded wait, and an
//   answer is never read past its limit.
// - A body goes to a daemon that reads files as a temporary file
//   (ScanTempFile), removed on every path; a daemon of another user gets
//   it in a private folder its group may read (create_shared).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <list>
#include <string>
#include <vector>

#include "config/config_lists.h"
#include "config/section.h"
#include "core/log.h"
#include "filter/rules.h"
#include "net/connection.h"

class Filebuf;
class Socket;

// Results of a response check.
enum {
    SCAN_PASS = 0,    // nothing blocked: clean, no rule, or the scanner failed
    SCAN_BLOCKED = 1, // the block page has been sent and the record filled
};

// The page a scanner block sends when neither rule nor section names one.
constexpr const char* SCAN_VIRUS_TEMPLATE = "virus";

// The head of every scanner rule, read by entry position: field 0 enabled,
// field 1 comment, then (for rules with user groups) field 2 groups, then
// profiles and the rule's block template name. Scoping is the filters'
// (RuleScope::applies). Rules of a client with more fields derive from it
// and read theirs from `next_field` on.
class ScanRule : public RuleScope {
public:
    enum Scoping { PROFILES_ONLY = 0, GROUPS_AND_PROFILES = 1 };

    ScanRule(const Item& item, Scoping scoping);

    std::string template_name; // empty: the section's
    size_t next_field;         // position of the first field after the head
};

// True when the connection serves a cached copy that already passed the
// response processors: it is not storing a new copy, has a cache object,
// and that object is marked CACHE_CLEAN.
bool scan_cached_clean(CONNECTION_T* connection);

// Notes that a scanner could not give a verdict on the body being served,
// so the road does not mark its cache object clean.
void scan_incomplete(CONNECTION_T* connection);

// The clean mark of a cached copy (CACHE_CLEAN) lets later clients of any
// profile skip the antivirus scanners, so it may only say what was checked
// for this very body. Every antivirus section holds a verdict bit
// (scan_verdict_register, at construction on the start-up thread); a
// section that scanned the body and found it clean sets its bit on the
// connection (scan_verdict_clean). scan_clean_for_everyone is true only
// when at least one antivirus section is on, every section that is on set
// its bit, no scanner failed (scan_incomplete), the body was the decoded
// one (CONNECTION_T::body_unexamined NULL) and the connection bypasses
// nothing. Otherwise the copy stays unmarked and the next client's rules
// decide.
unsigned scan_verdict_register(const Section* section, int* enabled);
void scan_verdict_unregister(unsigned bit);
void scan_verdict_clean(CONNECTION_T* connection, unsigned bit);
bool scan_clean_for_everyone(const CONNECTION_T* connection);

// The block of an antivirus client (through block_send, never with a
// section lock held): "FILTER" = "Antivirus", "REASON" and "VIRUSNAME" = the
// virus name, "AVSCANNER" = the scanner's label; the page sent with status
// 200 unless its template entry names one (nothing goes out when the client
// is gone); the record: filter name, the virus name as reason, TCP_DENIED,
// DIRECT, "kestrivan", 403. The caller has logged the detection. Returns
// SCAN_BLOCKED.
int scan_virus_block(CONNECTION_T* connection, const std::string& page, const char* scanner,
                     const char* filter_name, const std::string& virus_name);

// Opens a stream connection to a scanner daemon: an address beginning with
// "/" is the path of a unix-domain socket (port ignored), any other is a
// host name or dotted address reached on TCP `port`. The connection waits
// at most `timeout` seconds, and so does every later send and receive on
// the descriptor (a blocked send then returns with EAGAIN). TCP descriptors
// come with TCP_NODELAY on: scanner exchanges are request and answer.
// Returns the descriptor, or -1 (empty address, a socket path too long for
// a unix-domain address, a port below 1), -2 (socket or connect failure,
// time-out), -3 (host name does not resolve). Failures are not logged here:
// the client knows what to advise.
int scan_connect(const char* address, int port, int timeout);

// Seconds a scan may wait on its daemon for this connection: the General
// read time-out (60 when no General entry applies).
int scan_timeout(CONNECTION_T* connection);

// A daemon's text fit for one log line or page: control characters become
// '?'.
std::string scan_printable(const char* text, size_t length);

// Outcome of one step of an exchange with a scanner daemon.
enum scan_io_t {
    SCAN_IO_DONE = 0,  // sent whole, or read up to what was awaited
    SCAN_IO_CLOSED,    // the daemon closed first (what came is kept)
    SCAN_IO_TIMED_OUT, // no progress (send) or no answer (read) in time
    SCAN_IO_TOO_LONG,  // more than the limit came without what was awaited
    SCAN_IO_FAILED,    // the send or receive failed; error() tells why
};

// The conversation with one scanner daemon over a descriptor from
// scan_connect, which it owns and closes once (destructor). A `timeout` of
// 0 or less is taken as 60 seconds.
// - send() waits at most `timeout` seconds each time the daemon takes
//   nothing; what could not be sent is dropped, never sent later. Sends
//   never copy more than 64 KiB of the caller's bytes.
// - The daemon has `timeout` seconds, counted from the end of the last
//   complete send (or from the start), for everything the client reads
//   before its next send: a daemon that trickles bytes cannot hold the
//   worker longer.
// - Reads never take more than their limit: a longer answer is
//   SCAN_IO_TOO_LONG. Bytes that came after what a read awaited wait for
//   the next read.
class ScanChannel {
public:
    ScanChannel(int fd, int timeout);
    ~ScanChannel();
    ScanChannel(const ScanChannel&) = delete;
    ScanChannel& operator=(const ScanChannel&) = delete;

    scan_io_t send(const char* data, size_t length);
    scan_io_t send(const std::string& text) { return send(text.data(), text.size()); }

    // Reads up to the first `terminator`: *text gets the bytes before it
    // (at most `limit`; the terminator is consumed). On SCAN_IO_CLOSED,
    // SCAN_IO_TIMED_OUT and SCAN_IO_FAILED *text holds what came before.
    scan_io_t read_until(char terminator, size_t limit, std::string* text);
    // Appends what one read brings (after waiting for it) to *text, which
    // may hold at most `limit` bytes: SCAN_IO_DONE when bytes came,
    // SCAN_IO_TOO_LONG when *text is full. For answers framed otherwise.
    scan_io_t read_some(size_t limit, std::string* text);

    // errno of the last SCAN_IO_FAILED (ECONNRESET, EPIPE: the daemon reset
    // the connection).
    int error() const { return error_; }
    int timeout() const { return timeout_; }

private:
    scan_io_t receive(std::string* into, size_t room);

    Socket* socket_;
    int timeout_;
    int64_t deadline_ms_; // monotonic; reads give up there
    int error_ = 0;
    std::string pending_; // read, not yet consumed
};

// A temporary copy of a body for daemons and external programs that read
// files: the general section's temporary directory, "/", the prefix and six
// random characters (mkostemp, mode 0600, not inherited by programs the
// daemon starts). The destructor removes the file.
class ScanTempFile {
public:
    ScanTempFile() = default;
    ~ScanTempFile();
    ScanTempFile(const ScanTempFile&) = delete;
    ScanTempFile& operator=(const ScanTempFile&) = delete;

    // Creates the file and writes the whole body into it. false (logged)
    // when the file cannot be made or written; nothing is left behind then.
    bool create(const Filebuf* body, const char* prefix);
    // The same for a daemon that runs as another user: the file (named
    // prefix + "body") lies in a directory of its own, prefix + six random
    // characters, that only this process's user may change and only it and
    // `group` may read (directory 0750, file 0640). A group that cannot be
    // given (the proxy's user is not a member) is logged and the process's
    // own group kept. The destructor removes the file and the directory.
    bool create_shared(const Filebuf* body, const char* prefix, gid_t group);
    const std::string& path() const { return file_path; }

private:
    bool write_body(int fd, const Filebuf* body); // closes fd
    void remove();

    std::string file_path;      // empty while there is no file
    std::string directory_path; // the private directory of create_shared
};

// The section of one scanner client, holding rules of type Rule (a class
// with `Rule(const Item&)` and `applies()`, normally derived from
// ScanRule), built from subsection 0. The derived constructor binds its own
// further fields and registers its processors.
template <class Rule>
class ScannerSection : public Section {
public:
    // Rebuilds the rules from subsection 0, one per entry, in order,
    // disabled ones included.
    void update() override {
        rules.clear();
        for (const Item& item : subsections[0].items)
            rules.emplace_back(item);
    }

    // The rule that applies to the connection, or NULL: none while the
    // section is off or the connection bypasses the antivirus scanners;
    // else the first enabled rule whose lists match. The caller holds the
    // read lock.
    const Rule* find(const CONNECTION_T* connection) const {
        if (!rule_section_takes_part(*enabled, connection, BYPASS_ANTIVIRUS))
            return NULL;
        for (const Rule& rule : rules)
            if (rule.applies(connection))
                return &rule;
        return NULL;
    }

    // The buffer decision: 1 when a rule applies and the body is not a
    // cached copy that already passed the scanners, else 0. Takes the read
    // lock itself.
    int check_match(CONNECTION_T* connection) const {
        read_lock();
        bool applies = find(connection) != NULL;
        unlock();
        if (!applies)
            return 0;
        if (scan_cached_clean(connection)) {
            putlog(skip_category, "%scached file already checked for viruses", skip_prefix);
            return 0;
        }
        return 1;
    }

    // The block template for a rule: the rule's, else the section's, else
    // "virus" (block_page_choose); the caller holds the read lock.
    std::string template_for(const Rule& rule) const {
        return block_page_choose(rule.template_name, *template_name, SCAN_VIRUS_TEMPLATE);
    }

    // The body this connection serves was scanned and found clean.
    void found_clean(CONNECTION_T* connection) const { scan_verdict_clean(connection, verdict_bit); }

    std::list<Rule> rules;

protected:
    // Binds global field `enabled_position` (BOOL) and `template_position`
    // (STRING); checks that subsection 0 begins with `rule_types`. The skip
    // of a clean cached copy is logged as `skip_prefix` + "cached file
    // already checked for viruses" in `skip_category`.
    ScannerSection(const char* section_name, size_t enabled_position, size_t template_position,
                   const std::vector<int>& rule_types, int skip_category, const char* skip_prefix)
        : Section(section_name, SECTION_RWLOCK),
          enabled(&global_field(enabled_position, FIELD_BOOL).value),
          template_name(&global_field(template_position, FIELD_STRING).text),
          skip_category(skip_category),
          skip_prefix(skip_prefix) {
        subsection_at(0, rule_types);
        verdict_bit = scan_verdict_register(this, enabled);
    }
    ~ScannerSection() override {
        scan_verdict_unregister(verdict_bit);
        rules.clear();
    }


    int* enabled;               // global "enabled"; 0 = client off
    std::string* template_name; // the section's block template; empty = none

private:
    int skip_category;
    const char* skip_prefix;
    unsigned verdict_bit; // scan_verdict_register
};
