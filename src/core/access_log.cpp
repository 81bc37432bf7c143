#include "core/access_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/compat.h"
#include "core/line_combiner.h"
#include "core/daemon.h"
#include "core/log.h"
#include "core/log_append.h"
#include "core/log_trouble.h"
#include "core/loggable.h"
#include "core/misc_time.h"

int slogfd = -1;
int elogfd = -1;
int64_t slogsize = 0;
int64_t elogsize = 0;
pthread_mutex_t slogfile_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t elogfile_lock = PTHREAD_MUTEX_INITIALIZER;

const char* const access_legend =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
const char* const apache_legend =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\"\n";

namespace {

// Room for the fixed parts and the numbers of a record beyond its texts.
constexpr size_t RECORD_SLACK = 1023;

const char* const CACHE_WORDS[] = {
    "UNSPECIFIED", "TCP_HIT", "TCP_MISS", "TCP_REFRESH_HIT", "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT", "TCP_IMS_MISS", "TCP_DENIED",
    "UDP_HIT", "UDP_MISS", "UDP_HIT_OBJ", "UDP_DENIED", "UDP_INVALID",
};

const char* const PEER_WORDS[] = {
    "NONE", "DIRECT", "FIREWALL_IP_DIRECT", "FIRST_PARENT_MISS", "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT", "SIBLING_HIT", "NO_DIRECT_FAIL", "NO_PARENT_DIRECT", "PARENT_HIT",
    "SINGLE_PARENT", "SOURCE_FASTEST", "PARENT_UDP_HIT_OBJ", "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT", "SSL_PARENT_MISS", "DEFAULT_PARENT", "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS", "CLOEST_DIRECT",
};

const char* word_of(const char* const* words, size_t count, uint32_t code) {
    return code < count ? words[code] : words[0];
}

// What ends a field: the native record's words end at a blank, the
// extended record's quoted texts at a quote, its bare words at either.
const char* const NATIVE_WORD = " ";
const char* const QUOTED_TEXT = "\"";
const char* const BARE_WORD = " \"";

// Whether a field holds a URL, whose password no record shows.
enum FieldKind { PLAIN_TEXT, URL_TEXT };

// A field's text as the record shows it: the text itself, or (only when it
// holds a character to escape, core/loggable.h, or one that would end the
// field early, or is a URL with a password) a copy: the password as "***"
// (url_password_span), the characters escaped.
class FieldText {
public:
    FieldText(const std::string& text, const char* enders, FieldKind kind = PLAIN_TEXT)
        : text_(&text) {
        size_t at = 0, size = 0;
        if (kind == URL_TEXT && url_password_span(text.data(), text.size(), &at, &size)) {
            hidden_ = text;
            hidden_.replace(at, size, "***");
            text_ = &hidden_;
        }
        const std::string& shown = *text_;
        if (loggable_clean_length(shown.data(), shown.size(), enders) != shown.size()) {
            escaped_.reserve(shown.size() + 16);
            loggable_append(escaped_, shown.data(), shown.size(), enders);
            text_ = &escaped_;
        }
    }
    const char* c_str() const { return text_->c_str(); }
    size_t size() const { return text_->size(); }

private:
    const std::string* text_;
    std::string hidden_;
    std::string escaped_;
};

// A record put together piece by piece, as printf would have written it
// from its format: a few dozen appends instead of a format to interpret for
// every request. Cut, when it is done, to fit an area of `area` bytes.
class Record {
public:
    Record(std::string& out, size_t area) : out_(out), area_(area) {
        out_.clear();
        out_.reserve(area);
    }
    Record& operator<<(const char* text) {
        out_.append(text);
        return *this;
    }
    Record& operator<<(char c) {
        out_ += c;
        return *this;
    }
    Record& operator<<(const FieldText& field) {
        out_.append(field.c_str(), field.size());
        return *this;
    }
    Record& operator<<(long long number) { return decimal(number < 0, magnitude(number), 1); }
    Record& operator<<(int number) { return *this << static_cast<long long>(number); }
    Record& operator<<(unsigned number) { return decimal(false, number, 1); }
    // "%.3d": at least three digits.
    Record& milliseconds(int number) {
        return decimal(number < 0, magnitude(number), 3);
    }
    // printf's cut: the record fits the area with its terminating NUL;
    // then the line end, which a cut record keeps too.
    void finish() {
        if (area_ > 0 && out_.size() > area_ - 1)
            out_.resize(area_ - 1);
        out_ += '\n';
    }

private:
    static unsigned long long magnitude(long long number) {
        return number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                          : static_cast<unsigned long long>(number);
    }
    Record& decimal(bool negative, unsigned long long value, int min_digits) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count < min_digits)
            digits[count++] = '0';
        if (negative)
            out_ += '-';
        while (count > 0)
            out_ += digits[--count];
        return *this;
    }

    std::string& out_;
    size_t area_;
};

// The extended record's "[%d/%b/%Y:%H:%M:%S]" in local time, made once a
// second per thread: localtime_r takes the C library's time-zone lock,
// which every record of every worker would otherwise queue for.
const char* local_date_of(time_t seconds) {
    static thread_local time_t made_for = -1;
    static thread_local char date[64];
    if (seconds != made_for) {
        struct tm local;
        if (localtime_r(&seconds, &local) == NULL ||
            strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &local) == 0)
            date[0] = '\0';
        made_for = seconds;
    }
    return date;
}

void now(struct timeval* when) {
    gettimeofday(when, NULL);
}

// What an access log holds back while it cannot be written, guarded by the
// log's mutex.
struct Backlog {
    // Must reach the file before any record: the rest of a record the file
    // holds in part, or what a file just opened lacks (its legend, the line
    // end of its last line). Never dropped.
    std::string owed;
    // Whole records not in the file yet, oldest first; at most
    // ACCESS_LOG_BACKLOG_BYTES.
    std::string records;
    LogTrouble trouble;  // said once when the log fails, once when written again
    bool closed = false; // the process ends: nothing more reaches the file
};

Backlog native_backlog;
Backlog extended_backlog;

// Set while either log holds records back: the writer thread then tries
// again every ACCESS_LOG_RETRY_MS.
std::atomic<bool> backlog_waiting{false};

// One access log: its path, descriptor, byte count, mutex and legend.
struct AccessLogFile {
    const char* path;
    int* fd;
    int64_t* size;
    pthread_mutex_t* lock;
    const char* legend;
    bool extended;
    Backlog* held;
};

const AccessLogFile NATIVE_LOG = {slogfile, &slogfd, &slogsize, &slogfile_lock, access_legend,
                                  false, &native_backlog};
const AccessLogFile EXTENDED_LOG = {elogfile, &elogfd, &elogsize, &elogfile_lock, apache_legend,
                                    true, &extended_backlog};

const char* writer_name(const AccessLogFile& log) {
    return log.extended ? "apache_Write" : "Write";
}

// The caller holds the log's mutex. Opens the log for appending; what the
// file lacks before its next record (the legend of a new file) is owed.
bool open_locked(const AccessLogFile& log) {
    int fd = s_open64(log.path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd == -1) {
        if (log.extended)
            putlog(LOG_ERROR, "[system: s_open64:%d:%s], in %s, unable to open file %s", errno,
                   strerror(errno), "apache_Write", log.path);
        else
            putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, unable to open logfile %s", errno,
                   strerror(errno), "Write", log.path);
        return false;
    }
    // Whatever a closed file was owed is no concern of the new one.
    log.held->owed = log_file_missing(fd, log.legend, log.size);
    *log.fd = fd;
    return true;
}

// The caller holds the log's mutex and the log is open. The full log is
// deleted (PROCESS_OLD_LOGS 0) or moved aside and, with 1, queued for
// compression. A log that cannot be moved stays under its name: nothing that
// is to be kept is ever deleted. The caller closes the result once it has
// released the mutex.
RetiredLog rotate_locked(const AccessLogFile& log) {
    int fd = *log.fd;
    *log.fd = -1;
    return retire_full_log(fd, log.path);
}

// How much of `records` (each ends with its line feed) to write before the
// log reaches `limit` with `size` bytes in it: up to and with the record
// that reaches it, as when records came one by one.
size_t records_before_rotation(const char* records, size_t length, int64_t size, int64_t limit) {
    if (limit <= 0 || size + static_cast<int64_t>(length) < limit)
        return length;
    size_t room = size < limit ? static_cast<size_t>(limit - size) : 1;
    const char* end = static_cast<const char*>(memchr(records + room - 1, '\n', length - (room - 1)));
    return end != NULL ? static_cast<size_t>(end - records) + 1 : length;
}

// What write_through did with the records it was given.
struct Passed {
    size_t taken;   // bytes of the records written, owed, or lost to a log that cannot be opened
    int error;      // errno of a failed write; 0 when nothing failed
    size_t dropped; // records lost to a log that cannot be opened (reported by the open)
};

// The caller holds the log's mutex. Writes what is owed, then whole
// records, opening and rotating the log as needed; stops at the first
// failed write (log_append_lines: the file keeps whole records only).
Passed write_through(const AccessLogFile& log, const char* records, size_t length,
                     RetiredLog* retired) {
    Backlog& held = *log.held;
    size_t at = 0;
    for (;;) {
        if (at == length && held.owed.empty())
            return Passed{at, 0, 0};
        if (*log.fd == -1 && !open_locked(log)) // reported; the next record tries again
            return Passed{length, 0, log_lines_in(records + at, length - at)};
        if (!held.owed.empty()) {
            LogAppend put = log_append_lines(*log.fd, held.owed.data(), held.owed.size(),
                                             held.owed.size());
            *log.size += static_cast<int64_t>(put.written);
            held.owed.erase(0, put.written);
            if (put.error != 0)
                return Passed{at, put.error, 0};
            if (at == length)
                continue;
        }
        size_t taken = records_before_rotation(records + at, length - at, *log.size,
                                               LOG_SIZE_LIMIT);
        LogAppend put = log_append_lines(*log.fd, records + at, taken, 0);
        *log.size += static_cast<int64_t>(put.written);
        at += put.written;
        held.owed.assign(records + at, put.owed);
        at += put.owed;
        if (put.error != 0)
            return Passed{at, put.error, 0};
        if (log_file_full(*log.fd, log.size)) {
            close_retired_log(*retired); // a batch larger than the limit
            *retired = rotate_locked(log);
        }
    }
}

// Keeps whole records for a later write, as many as the bound allows; the
// others are counted as lost.
void hold_back(Backlog& held, const char* records, size_t length) {
    size_t room = ACCESS_LOG_BACKLOG_BYTES > held.records.size()
                      ? ACCESS_LOG_BACKLOG_BYTES - held.records.size()
                      : 0;
    size_t kept = length;
    if (kept > room) {
        kept = room;
        while (kept > 0 && records[kept - 1] != '\n')
            kept--;
        held.trouble.loses(log_lines_in(records + kept, length - kept));
    }
    held.records.append(records, kept);
}

// The caller holds the log's mutex. Writes what the log holds back and
// then `records`, keeping back what cannot be written; says once when the
// log fails and once when it is written again.
void write_locked(const AccessLogFile& log, const char* records, size_t length,
                  RetiredLog* retired) {
    Backlog& held = *log.held;
    if (held.closed)
        return;
    Passed passed = {0, 0, 0};
    size_t dropped = 0;
    if (!held.records.empty()) {
        passed = write_through(log, held.records.data(), held.records.size(), retired);
        dropped += passed.dropped;
        held.records.erase(0, passed.taken);
        if (held.records.empty())
            std::string().swap(held.records); // the memory of a burst goes back
    }
    if (held.records.empty() && passed.error == 0) {
        passed = write_through(log, records, length, retired);
        dropped += passed.dropped;
        if (passed.taken < length)
            hold_back(held, records + passed.taken, length - passed.taken);
    } else {
        hold_back(held, records, length);
    }
    // Records lost to a log that cannot be opened are said by the open,
    // until the log fails to be written.
    if (held.trouble.failure != 0)
        held.trouble.loses(dropped);
    bool waiting = !held.records.empty() || !held.owed.empty();
    if (waiting)
        backlog_waiting.store(true);
    uint64_t lost;
    if (passed.error != 0) {
        if (held.trouble.fails(passed.error))
            log_trouble_say_failure(passed.error, writer_name(log), "unable to write logfile",
                                    log.path, "its records wait until it can be written");
    } else if (dropped == 0 && !waiting && held.trouble.resumes(&lost)) {
        log_trouble_say_resumed(log.path, lost, "records");
    }
}

// The batch writer of a log's line queue: records handed over by any thread.
void write_records(void* context, const char* records, size_t length) {
    const AccessLogFile& log = *static_cast<const AccessLogFile*>(context);
    RetiredLog retired = {-1, false};
    pthread_mutex_lock(log.lock);
    write_locked(log, records, length, &retired);
    pthread_mutex_unlock(log.lock);
    close_retired_log(retired);
}

// Tries again to write what the log holds back.
void retry_log(const AccessLogFile& log) {
    RetiredLog retired = {-1, false};
    pthread_mutex_lock(log.lock);
    write_locked(log, "", 0, &retired);
    pthread_mutex_unlock(log.lock);
    close_retired_log(retired);
}

// The last write of a log as the process ends: what it still holds back is
// lost, and said so; nothing reaches the file afterwards.
void close_log(const AccessLogFile& log) {
    RetiredLog retired = {-1, false};
    pthread_mutex_lock(log.lock);
    Backlog& held = *log.held;
    write_locked(log, "", 0, &retired);
    const LogTrouble& trouble = held.trouble;
    uint64_t lost = trouble.lost + log_lines_in(held.records.data(), held.records.size());
    if (!held.closed && (!held.records.empty() || !held.owed.empty() || trouble.failure != 0))
        putlog(LOG_ERROR,
               "[system: write:%d:%s], in %s, unable to write logfile %s: %llu records lost at "
               "exit",
               trouble.failure, strerror(trouble.failure), writer_name(log), log.path,
               static_cast<unsigned long long>(lost));
    held.closed = true;
    pthread_mutex_unlock(log.lock);
    close_retired_log(retired);
}

// Never destroyed: threads may still log while the process ends.
LineCombiner& records_of(const AccessLogFile& log) {
    static LineCombiner* native = new LineCombiner(write_records, const_cast<AccessLogFile*>(&NATIVE_LOG));
    static LineCombiner* extended =
        new LineCombiner(write_records, const_cast<AccessLogFile*>(&EXTENDED_LOG));
    return log.extended ? *extended : *native;
}

// The writer thread's wake-up: set when a record is left waiting as the
// first of its batch, under writer_lock.
pthread_mutex_t writer_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t writer_wake = PTHREAD_COND_INITIALIZER;
bool writer_due = false;

void append(const AccessLogFile& log, const std::string& record) {
    if (records_of(log).Add(record.data(), record.size()))
        log_writer_due();
}

} // namespace

void log_writer_due() {
    pthread_mutex_lock(&writer_lock);
    writer_due = true;
    pthread_cond_signal(&writer_wake);
    pthread_mutex_unlock(&writer_lock);
}

LogEntry::LogEntry()
    : cache_code(0), peer_code(0), client("-"), start_time{0, 0}, end_time{0, 0}, status(0),
      size(0), url("-"), username("-"), peer("-"), mime("-"), useragent("-"), referer("-"),
      filter_name("-"), filtering_reason("-"), profiles("-"), client_id(0) {
    Reset();
}

void LogEntry::Reset() {
    now(&start_time);
    cache_code = 0;
    peer_code = 0;
    status = 0;
    size = 0;
    url = "-";
    peer = "-";
    mime = "-";
    filter_name = "-";
    filtering_reason = "-";
    profiles = "-";
}

void LogEntry::StartRequest(const std::string& client_name) {
    Reset();
    client = client_name;
    method.clear();
    username = "-";
    useragent = "-";
    referer = "-";
}

LogEntry* LogEntry::set_cachecode(uint32_t code) {
    cache_code = code;
    return this;
}

LogEntry* LogEntry::set_peercode(uint32_t code) {
    peer_code = code;
    return this;
}

std::string LogEntry::cachecode() const {
    return word_of(CACHE_WORDS, sizeof CACHE_WORDS / sizeof *CACHE_WORDS, cache_code);
}

std::string LogEntry::peercode() const {
    return word_of(PEER_WORDS, sizeof PEER_WORDS / sizeof *PEER_WORDS, peer_code);
}

void LogEntry::BuildInto(std::string& out) {
    now(&end_time);
    const char* cache_word = word_of(CACHE_WORDS, sizeof CACHE_WORDS / sizeof *CACHE_WORDS,
                                     cache_code);
    const char* peer_word = word_of(PEER_WORDS, sizeof PEER_WORDS / sizeof *PEER_WORDS, peer_code);
    FieldText client_text(client, NATIVE_WORD), method_text(method, NATIVE_WORD),
        url_text(url, NATIVE_WORD, URL_TEXT), username_text(username, NATIVE_WORD),
        peer_text(peer, NATIVE_WORD), mime_text(mime, NATIVE_WORD);
    size_t area = url_text.size() + client_text.size() + method_text.size() +
                  username_text.size() + peer_text.size() + mime_text.size() +
                  strlen(cache_word) + strlen(peer_word) + RECORD_SLACK;
    // "%lld.%.3d %lld %s %s/%d %lld %s %s %s %s/%s %s\n"
    Record record(out, area);
    record << static_cast<long long>(start_time.tv_sec) << '.';
    record.milliseconds(static_cast<int>(start_time.tv_usec / 1000));
    record << ' ' << static_cast<long long>(timeval_diff_ms(&start_time, &end_time)) << ' '
           << client_text << ' ' << cache_word << '/' << status << ' '
           << static_cast<long long>(size) << ' ' << method_text << ' ' << url_text << ' '
           << username_text << ' ' << peer_word << '/' << peer_text << ' ' << mime_text;
    record.finish();
}

void LogEntry::apache_BuildInto(std::string& out) {
    now(&end_time);
    const char* date = local_date_of(end_time.tv_sec);
    FieldText client_text(client, BARE_WORD), username_text(username, QUOTED_TEXT),
        method_text(method, BARE_WORD), url_text(url, BARE_WORD, URL_TEXT),
        useragent_text(useragent, QUOTED_TEXT), referer_text(referer, QUOTED_TEXT, URL_TEXT),
        mime_text(mime, BARE_WORD), filter_text(filter_name, QUOTED_TEXT),
        reason_text(filtering_reason, QUOTED_TEXT), profiles_text(profiles, QUOTED_TEXT),
        ip_text(interface_ip, QUOTED_TEXT), port_text(interface_port, QUOTED_TEXT);
    size_t area = client_text.size() + username_text.size() + url_text.size() +
                  useragent_text.size() + referer_text.size() + mime_text.size() +
                  filter_text.size() + reason_text.size() + profiles_text.size() +
                  ip_text.size() + port_text.size() + RECORD_SLACK;
    // "\"%lld.%.3d-%u-%s-%s\" %lld %s \"%s\" \"%u\" %s \"%s %s\" %d %lld \"%s\" \"%s\" %s "
    // "\"%s %s\" \"%s\" \"%s:%s\"\n"
    Record record(out, area);
    record << '"' << static_cast<long long>(start_time.tv_sec) << '.';
    record.milliseconds(static_cast<int>(start_time.tv_usec / 1000));
    record << '-' << client_id << '-' << ip_text << '-' << port_text << "\" "
           << static_cast<long long>(timeval_diff_ms(&start_time, &end_time)) << ' '
           << client_text << " \"" << username_text << "\" \"" << client_id << "\" " << date
           << " \"" << method_text << ' ' << url_text << "\" " << status << ' '
           << static_cast<long long>(size) << " \"" << referer_text << "\" \"" << useragent_text
           << "\" " << mime_text << " \"" << filter_text << ' ' << reason_text << "\" \""
           << profiles_text << "\" \"" << ip_text << ':' << port_text << '"';
    record.finish();
}

std::string LogEntry::Build() {
    std::string record;
    BuildInto(record);
    return record;
}

std::string LogEntry::apache_Build() {
    std::string record;
    apache_BuildInto(record);
    return record;
}

bool access_logs_flush(int timeout_ms) {
    bool native = records_of(NATIVE_LOG).Flush(timeout_ms);
    return records_of(EXTENDED_LOG).Flush(timeout_ms) && native;
}

void access_logs_close(int timeout_ms) {
    // Every record the extended file gets was handed to the native log
    // first (Write comes before apache_Write): the extended log closes
    // first, then the native log writes every record handed so far.
    records_of(EXTENDED_LOG).Flush(timeout_ms);
    close_log(EXTENDED_LOG);
    records_of(NATIVE_LOG).Flush(timeout_ms);
    close_log(NATIVE_LOG);
}

void* access_log_writer(void*) {
    records_of(NATIVE_LOG).Defer(ACCESS_LOG_BATCH_BYTES);
    records_of(EXTENDED_LOG).Defer(ACCESS_LOG_BATCH_BYTES);
    log_defer_routine_lines(ACCESS_LOG_BATCH_BYTES);
    for (;;) {
        pthread_mutex_lock(&writer_lock);
        bool due = writer_due;
        if (!due && backlog_waiting.load()) {
            // A log that cannot be written is tried again now and then,
            // so its records go in once there is room, busy or not.
            struct timespec deadline = monotonic_deadline_ms(ACCESS_LOG_RETRY_MS);
            pthread_cond_clockwait(&writer_wake, &writer_lock, CLOCK_MONOTONIC, &deadline);
        } else {
            while (!writer_due)
                pthread_cond_wait(&writer_wake, &writer_lock);
        }
        due = writer_due;
        writer_due = false;
        pthread_mutex_unlock(&writer_lock);
        if (due) {
            // The records of the next ACCESS_LOG_DELAY_MS join the first.
            struct timespec delay = {0, ACCESS_LOG_DELAY_MS * 1000000L};
            while (nanosleep(&delay, &delay) == -1 && errno == EINTR)
                ;
            // The native log first: a reader that finds a request in the
            // extended log finds it in the native one.
            access_logs_flush(0);
            log_flush(0);
        }
        if (backlog_waiting.exchange(false)) {
            // Set again by a log that still holds records back.
            retry_log(NATIVE_LOG);
            retry_log(EXTENDED_LOG);
        }
    }
    return NULL;
}

void LogEntry::Write() {
    if (slogfile[0] == '\0') {
        now(&end_time);
        return;
    }
    static thread_local std::string record;
    BuildInto(record);
    append(NATIVE_LOG, record);
}

void LogEntry::apache_Write() {
    if (elogfile[0] == '\0') {
        now(&end_time);
        return;
    }
    static thread_local std::string record;
    apache_BuildInto(record);
    append(EXTENDED_LOG, record);
}
