// The performance log: its legend, the record, the file and the writer
// thread (see performance.h).
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "core/compat.h"
#include "core/daemon.h"
#include "core/log.h"
#include "core/log_append.h"
#include "core/log_trouble.h"
#include "core/threads.h"
#include "iface/performance.h"

// Writes one comma-separated line of server, system and process figures to the performance log
// from its own thread. performance_check loops forever, calling PerformanceLog::Write and then
// sleeping performance_log_write_invl seconds. Write calls Build, which samples counters, thread
// states, memory, load and CPU time, and turns them into changes against the baselines kept in prv
// and the prev_ times, moving those baselines on each call. Write keeps the file open in plogfd
// between intervals, adds the legend when the file lacks it and appends each record whole. A
// failed write closes the file so that the next interval opens it again.
int performance_log_write_invl = 2;
// Descriptor of the open log, or -1 while it is closed; Write opens it on demand, and write_failed
// closes it and sets it back to -1.
int plogfd = -1;

// Column names in the order Build writes its fields. The columns are positional, so a field added
// to Build or moved within it needs the same change here. Write appends whatever log_file_missing
// reports missing of this text when it opens the file.
const char performance_legend[] =
    "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , Client "
    "Connections Closed , Client Transactions Handled , Client Connections in Pool , Spare "
    "Client Threads , Client Threads in Use , Client Threads in Waiting , Threads Starting up , "
    "Threads Reserved for Prefetching , Threading Errors , Outbound Connections created , "
    "Outbound Connections Failed , Outbound Connection Pool Reused , Outbound Connections in "
    "Pool , Bytes in (KBytes) , Bytes Out (KBytes) , Caching Objects Created in Memory , "
    "Caching Objects Removed from Memory , DNS Queries Reused , New DNS Queries , DNS Query "
    "failures , Total System Memory (KBytes) , Free System Memory (KBytes) , Kestrivan Virtual "
    "Memory (KBytes) , Kestrivan Resident Memory (KBytes) , Kestrivan Shared Memory (KBytes) , "
    "Kestrivan Code Memory (KBytes) , Kestrivan Data Memory (KBytes) , Kestrivan Library "
    "Memory (KBytes) , Connections Handled Delta , Connections Closed Delta , Transactions "
    "Handled Delta , Client Pool Delta , Spare Threads Delta , Active Threads Delta , Threads "
    "Waiting Delta , Threads Starting up Delta , Threads Prefetching Delta , Threading Errors "
    "Delta , Outbound Connections created Delta , Outbound Connections Failed Delta , Outbound "
    "Connection Pool Reused Delta , Outbound Connections in Pool Delta , Bytes in (KBytes) "
    "Delta , Bytes Out (KBytes) Delta , Caching Objects Created in Memory Delta , Caching "
    "Objects Removed from Memory Delta , DNS Queries Reused Delta , New DNS Queries Delta , DNS "
    "Query failures Delta, load avg.(1 min), load avg.(5 min), load avg.(15 min), Running "
    "Processes, Waiting Processes, User Time, System Time, Total (user + system) Time , User "
    "Time Delta , System Time Delta , Total Time Delta\n";

namespace {

// Physical memory in KB, from `pages` pages.
uint64_t pages_kb(long pages) {
    // Counts of zero or below, such as the -1 that sysconf returns on error, give 0. Otherwise the
    // product is taken in 64 bits: 2,000,000 pages of 4096 bytes give 8,000,000 KB.
    return pages > 0 ? static_cast<uint64_t>(pages) * system_pagesize() / 1024 : 0;
}

// A fixed record buffer filled field by field, each within the space left.
class Record {
public:
    // Formats at used_, and vsnprintf gets only the room left, so the buffer stays NUL-terminated
    // within its 1024 bytes. Once used_ reaches 1023, each further call does nothing.
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
        if (used_ >= sizeof text_ - 1)
            return;
        va_list arguments;
        va_start(arguments, format);
        int n = vsnprintf(text_ + used_, sizeof text_ - used_, format, arguments);
        va_end(arguments);
        // vsnprintf returns the length the text would have had, so a field that does not fit is
        // cut and used_ stops at 1023. Example: with used_ at 1000 and a 30-character field, 24
        // bytes are left, 23 characters go in and used_ becomes 1023.
        if (n > 0)
            used_ += static_cast<size_t>(n) < sizeof text_ - used_ ? static_cast<size_t>(n)
                                                                    : sizeof text_ - 1 - used_;
    }
    // Only the used_ bytes, without the terminating NUL.
    std::string text() const { return std::string(text_, used_); }

private:
    // Room for 1023 characters of record plus the NUL.
    char text_[1024] = {};
    size_t used_ = 0;
};

// A counter and its change since the previous record; the previous value
// becomes the current one.
int64_t delta(uint64_t now, uint64_t& previous) {
    // Unsigned subtraction wraps, and the cast turns the wrap into a negative change: a gauge that
    // falls from 5 to 3 gives -2, not a huge number.
    int64_t change = static_cast<int64_t>(now - previous);
    previous = now;
    return change;
}

// The same as above for thread counts, in int.
int delta(unsigned now, unsigned& previous) {
    int change = static_cast<int>(now - previous);
    previous = now;
    return change;
}

// Appends whole lines or nothing (core/log_append.h): on a full disk a
// record is lost whole, never cut, so the next one written once there is
// room starts a line of its own. The errno of the failure; 0 when written.
int append_whole(int fd, const std::string& text) {
    // Empty text writes nothing and counts as success.
    if (text.empty())
        return 0;
    return log_append_lines(fd, text.data(), text.size(), 0).error;
}

// The log while it cannot be written (a full disk); the writer thread's
// alone.
LogTrouble trouble;

// The record is lost; the next interval opens the file again. Said once
// until a record is written again.
void write_failed(int error) {
    if (trouble.fails(error))
        log_trouble_say_failure(error, "PerformanceLog::Write", "failed to write into", plogfile,
                                "its records are lost until it can be written");
    // The lost record is counted, so the later resumed message can give a number.
    trouble.loses(1);
    // Closing the file and setting plogfd back to -1 makes the next Write open it again and check
    // for the legend before it writes.
    close(plogfd);
    plogfd = -1;
}

// A record went in whole: a log that failed says it is written again.
void written() {
    uint64_t lost;
    if (trouble.resumes(&lost))
        log_trouble_say_resumed(plogfile, lost, "records");
}

} // namespace

bool PerformanceLog::read_memory_usage(statm_t* figures) {
    // The factor passed is KB per page (4 for 4096-byte pages), which matches the KBytes columns
    // of the legend.
    return statm_load(figures, system_pagesize() / 1024, false);
}

bool PerformanceLog::set_read_load_avg() {
    // Expects the /proc/loadavg layout: three averages, then running/total. Example: "0.52 0.58
    // 0.59 3/467 12345" gives load 0.52, 0.58 and 0.59, running 3 and entities 467. On any failure
    // it returns false and leaves the members as they were, so Build writes the previous figures.
    FILE* file = s_fopen("/proc/loadavg", "r");
    if (file == nullptr)
        return false;
    char line[1024];
    bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    if (!read)
        return false;
    float averages[3];
    unsigned now_running, all;
    if (sscanf(line, "%f %f %f %u/%u", &averages[0], &averages[1], &averages[2], &now_running,
               &all) != 5)
        return false;
    // The members change only after all five fields have parsed, so a short line cannot leave them
    // half updated.
    memcpy(load, averages, sizeof load);
    running = now_running;
    entities = all;
    return true;
}

bool PerformanceLog::set_my_rusage() {
    struct rusage usage;
    // On failure the times keep their old values, so Build writes them again with deltas of 0.
    if (getrusage(RUSAGE_SELF, &usage) == -1)
        return false;
    // Seconds plus microseconds as a double: 12 s and 250000 µs give 12.25.
    user_time = static_cast<double>(usage.ru_utime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec) / 1000000;
    system_time = static_cast<double>(usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_stime.tv_usec) / 1000000;
    total_time = user_time + system_time;
    return true;
}

std::string PerformanceLog::Build() {
    statm_t memory = {};
    // A failed read puts 0 in all six memory columns.
    if (!read_memory_usage(&memory))
        memory = {};
    // Their results are ignored; each of these calls leaves its members unchanged when it fails.
    set_read_load_avg();
    set_my_rusage();
    thread_repo_t threads_now;
    thread_report(&threads_now);
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    struct tm local;
    char stamp[32] = "";
    // If localtime_r fails, the stamp stays empty and the record starts with a bare comma.
    if (localtime_r(&seconds, &local) != nullptr)
        strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);

    const uint64_t handled = get_connections_handled(), closed = get_connections_closed(),
                   completed = get_requests_completed(), in_pool = get_clients_in_pool();
    const unsigned unused = static_cast<unsigned>(threads_now.free),
                   client = static_cast<unsigned>(threads_now.serving),
                   waiting = static_cast<unsigned>(threads_now.idle),
                   special = static_cast<unsigned>(threads_now.starting),
                   prefetch = static_cast<unsigned>(threads_now.prefetching);
    // Byte counters are cut to whole KB before their deltas are taken, so a delta is a change in
    // whole KB: 1023 new bytes show as 0 or 1.
    const uint64_t errors = get_threading_error(), created = get_new_connection(),
                   failed = get_connection_fail(), pool_hit = get_connection_pool_hit(),
                   pool_size = get_connection_pool_size(), kb_in = get_bytes_in() / 1024,
                   kb_out = get_bytes_out() / 1024, mapped = get_cache_mmaps_created(),
                   unmapped = get_cache_mmaps_deleted(), hit = get_dns_hit(),
                   miss = get_dns_miss(), dns_failed = get_dns_fail();
    // Elapsed since start-up in every record, also the first after the
    // log was (re)opened.
    const uint64_t elapsed =
        now.tv_sec > start.tv_sec ? static_cast<uint64_t>(now.tv_sec - start.tv_sec) : 0;

    // Fields go in the legend's order. Each add ends with a comma except the last CPU time, and
    // the newline is added once at the end.
    Record record;
    record.add("%s,%" PRIu64 ",", stamp, elapsed);
    for (uint64_t value : {handled, closed, completed, in_pool})
        record.add("%" PRIu64 ",", value);
    for (unsigned value : {unused, client, waiting, special, prefetch})
        record.add("%u,", value);
    for (uint64_t value : {errors, created, failed, pool_hit, pool_size, kb_in, kb_out, mapped,
                           unmapped, hit, miss, dns_failed})
        record.add("%" PRIu64 ",", value);
    // Whole-machine memory from sysconf, in KB; where sysconf returns -1, pages_kb writes 0.
    record.add("%" PRIu64 ",%" PRIu64 ",", pages_kb(sysconf(_SC_PHYS_PAGES)),
               pages_kb(sysconf(_SC_AVPHYS_PAGES)));
    // Data memory is the sixth number of statm, library memory the fifth.
    for (uint64_t value :
         {memory.size, memory.resident, memory.share, memory.text, memory.data, memory.lib})
        record.add("%" PRIu64 ",", value);
    // Each delta also stores the current value in prv, so the next record measures from this one.
    for (auto pair : {std::make_pair(handled, &prv.connections_handled),
                      std::make_pair(closed, &prv.connections_closed),
                      std::make_pair(completed, &prv.requests_completed),
                      std::make_pair(in_pool, &prv.clients_in_pool)})
        record.add("%" PRId64 ",", delta(pair.first, *pair.second));
    for (auto pair : {std::make_pair(unused, &prv.thread_unused),
                      std::make_pair(client, &prv.thread_client),
                      std::make_pair(waiting, &prv.thread_waiting),
                      std::make_pair(special, &prv.thread_special),
                      std::make_pair(prefetch, &prv.thread_prefetch)})
        record.add("%d,", delta(pair.first, *pair.second));
    for (auto pair : {std::make_pair(errors, &prv.threading_error),
                      std::make_pair(created, &prv.new_connection),
                      std::make_pair(failed, &prv.connection_fail),
                      std::make_pair(pool_hit, &prv.connection_pool_hit),
                      std::make_pair(pool_size, &prv.connection_pool_size),
                      std::make_pair(kb_in, &prv.bytes_in),
                      std::make_pair(kb_out, &prv.bytes_out),
                      std::make_pair(mapped, &prv.cache_mmaps_created),
                      std::make_pair(unmapped, &prv.cache_mmaps_deleted),
                      std::make_pair(hit, &prv.dns_hit), std::make_pair(miss, &prv.dns_miss),
                      std::make_pair(dns_failed, &prv.dns_fail)})
        record.add("%" PRId64 ",", delta(pair.first, *pair.second));
    prv.clients_active = get_clients_active();
    // Load and process counts as last read by set_read_load_avg.
    record.add("%.2f,%.2f,%.2f,%u,%u,", load[0], load[1], load[2], running, entities);
    // Six decimals keep microsecond CPU times; each delta is taken against the times of the
    // previous Build.
    record.add("%.6f,%.6f,%.6f,%.6f,%.6f,%.6f", user_time, system_time, total_time,
               user_time - prev_user_time, system_time - prev_system_time,
               total_time - prev_total_time);
    // These are updated only after formatting, because the deltas above need the old values.
    prev_user_time = user_time;
    prev_system_time = system_time;
    prev_total_time = total_time;
    // The line end comes last, so a reader following the file sees each
    // record whole once written; a record cut to its area keeps it.
    return record.text() + "\n";
}

void PerformanceLog::Write() {
    // Build runs before the file-name check, so the baselines move every interval even when no
    // record is written.
    std::string record = Build();
    if (plogfile[0] == '\0')
        return;
    // The file is opened once and kept. O_APPEND puts every write at the end, O_CLOEXEC keeps the
    // descriptor out of started programs, and a new file gets mode 0640.
    if (plogfd == -1) {
        int fd = s_open64(plogfile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        // An open failure is logged every interval it happens and drops that record, without
        // LogTrouble bookkeeping.
        if (fd == -1) {
            putlog(LOG_ERROR, "[system: s_open64:%d:%s], in %s, failed to open %s", errno,
                   strerror(errno), "PerformanceLog::Write", plogfile);
            return;
        }
        plogfd = fd;
        int64_t size;
        // Whatever of the legend the file still lacks goes in before the first record.
        const char* missing = log_file_missing(plogfd, performance_legend, &size);
        if (int error = append_whole(plogfd, missing)) {
            write_failed(error);
            return;
        }
    }
    if (int error = append_whole(plogfd, record))
        write_failed(error);
    else
        written();
}

void* performance_check(void*) {
    // The interval is read on each pass, so a changed setting takes effect at the next sleep. Each
    // period is the interval plus the time Write takes.
    for (;;) {
        // With no log object, the thread just keeps sleeping.
        if (performance_log != nullptr)
            performance_log->Write();
        sleep(static_cast<unsigned>(performance_log_write_invl));
    }
    return nullptr;
}
