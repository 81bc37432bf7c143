// Time windows and clock helpers; see misc_time.h.
#include "core/misc_time.h"

#include <climits>
#include <cstdio>

#include "core/mem.h"

namespace {

// One component of a window as the tests walk them.
struct component {
    // A set flag copied from the tm_partial; only when it is nonzero are bound and now compared,
    // as plain ints of the same struct tm meaning.
    int set;
    int bound;
    int now;
};

// The first four entries of the component array; in_alltimerange checks each of them against its
// own bounds and treats hour with minute as one time of day.
const int DATE_COMPONENTS = 4; // year, month, day of month, weekday

// Fills the components in the order year, month, day of month, weekday,
// hour, minute; the minute is last.
void components_of(const struct tm& now, const tm_partial& bound, component out[6])
{
    // Both window tests index by this order: c[4] is always the hour and c[5] the minute.
    out[0] = {bound.year_set, bound.year, now.tm_year};
    out[1] = {bound.mon_set, bound.mon, now.tm_mon};
    out[2] = {bound.mday_set, bound.mday, now.tm_mday};
    out[3] = {bound.wday_set, bound.wday, now.tm_wday};
    out[4] = {bound.hour_set, bound.hour, now.tm_hour};
    out[5] = {bound.min_set, bound.min, now.tm_min};
}

const int64_t MICROSECONDS = 1000000;

int64_t total_microseconds(const struct timeval* value)
{
    // tv_sec is widened before the multiply, so a 32-bit time_t cannot overflow the product.
    return (int64_t)value->tv_sec * MICROSECONDS + (int64_t)value->tv_usec;
}

} // namespace

int in_absolutetimerange(const struct tm& now, const tm_partial& start, const tm_partial& end)
{
    component c[6];

    // Start: the first set component that differs decides; the minute only
    // matters when every component before it was equal.
    components_of(now, start, c);
    // Once a set component exceeds the start, the lower ones no longer matter: start day 1 hour 8
    // with now day 3 hour 5 passes the start, because the loop stops before the hour.
    bool start_passed = false;
    for (int i = 0; i < 5 && !start_passed; i++) {
        if (!c[i].set)
            continue;
        if (c[i].now < c[i].bound)
            return 0;
        if (c[i].now > c[i].bound)
            start_passed = true;
    }
    if (!start_passed && c[5].set && c[5].now < c[5].bound)
        return 0;

    // End: the same walk from the other side.
    components_of(now, end, c);
    // The first set component below its end bound accepts at once: end day 15 hour 17 with now day
    // 10 hour 20 gives 1.
    for (int i = 0; i < 5; i++) {
        if (!c[i].set)
            continue;
        if (c[i].now > c[i].bound)
            return 0;
        if (c[i].now < c[i].bound)
            return 1;
    }
    // Reached only when every set component from year to hour equals its end bound; the minute
    // then decides.
    return (!c[5].set || c[5].now <= c[5].bound) ? 1 : 0;
}

int in_alltimerange(const struct tm& now, const tm_partial& start, const tm_partial& end)
{
    component c[6];

    components_of(now, start, c);
    for (int i = 0; i < DATE_COMPONENTS; i++)
        if (c[i].set && c[i].now < c[i].bound)
            return 0;
    const component& start_hour = c[4];
    const component& start_min = c[5];
    // The start minute counts only when the hour equals its bound, or when no hour is set: start
    // 8:30 rejects 8:15 but accepts 9:15.
    if (start_hour.set) {
        if (start_hour.now < start_hour.bound)
            return 0;
        if (start_hour.now == start_hour.bound && start_min.set && start_min.now < start_min.bound)
            return 0;
    } else if (start_min.set && start_min.now < start_min.bound) {
        return 0;
    }

    components_of(now, end, c);
    for (int i = 0; i < DATE_COMPONENTS; i++)
        if (c[i].set && c[i].now > c[i].bound)
            return 0;
    const component& end_hour = c[4];
    const component& end_min = c[5];
    if (end_hour.set) {
        if (end_hour.now > end_hour.bound)
            return 0;
        // The date components were already checked against both bounds, so an hour below the end
        // is enough.
        if (end_hour.now < end_hour.bound)
            return 1;
    }
    return (!end_min.set || end_min.now <= end_min.bound) ? 1 : 0;
}

bool local_time_of_second(time_t now, struct tm* out)
{
    // Per thread, so no lock is taken; the C library is asked again only when the second changes.
    thread_local time_t cached_at = -1;
    thread_local struct tm cached;
    if (now != cached_at) {
        if (localtime_r(&now, &cached) == NULL) {
            // Cleared so that the next call breaks its second down afresh rather than returning
            // what the failed call left in cached.
            cached_at = -1;
            return false;
        }
        cached_at = now;
    }
    *out = cached;
    return true;
}

time_t utc_time(time_t* out)
{
    time_t now = time(NULL) + gmtoffset;
    if (out != NULL)
        *out = now;
    return now;
}

int64_t utc_milliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Truncates to whole milliseconds: a tv_nsec of 999999999 adds 999.
    return (static_cast<int64_t>(now.tv_sec) + gmtoffset) * 1000 + now.tv_nsec / 1000000;
}

time_t local_mktime(struct tm* broken_down)
{
    return mktime(broken_down) - gmtoffset;
}

int64_t timeval_diff_ms(const struct timeval* a, const struct timeval* b)
{
    // Integer division truncates toward zero, for negative intervals too.
    return (total_microseconds(b) - total_microseconds(a)) / 1000;
}

int timeval_cmp(const struct timeval* a, const struct timeval* b)
{
    if (a->tv_sec != b->tv_sec) {
        // Subtracted in 64 bits and then held within int, so a large gap between seconds gives
        // INT_MAX or INT_MIN rather than a wrapped sign.
        int64_t difference = (int64_t)a->tv_sec - (int64_t)b->tv_sec;
        if (difference > INT_MAX)
            return INT_MAX;
        if (difference < INT_MIN)
            return INT_MIN;
        return (int)difference;
    }
    // The seconds are equal here, so each tv_usec is under a million and their difference fits an
    // int.
    return (int)(a->tv_usec - b->tv_usec);
}

char* timeval_to_string(const struct timeval* duration)
{
    int64_t total = total_microseconds(duration);
    const char* sign = "";
    // The fields are worked out on the magnitude: -3723450000 microseconds gives 3723 seconds and
    // 45 hundredths, so the text is "-01:02:03.45".
    if (total < 0) {
        sign = "-";
        total = -total;
    }
    int64_t seconds = total / MICROSECONDS;
    int64_t hundredths = (total % MICROSECONDS) / 10000;

    // A sign, up to 19 hour digits and ":MM:SS.hh" fit in 32 bytes.
    char text[32];
    snprintf(text, sizeof(text), "%s%.2lld:%.2d:%.2d.%.2d", sign, (long long)(seconds / 3600),
             (int)(seconds % 3600 / 60), (int)(seconds % 60), (int)hundredths);
    // The caller owns the copy; an allocation failure ends in the fatal-error sequence.
    char* copy = xstrdup(text);
    if (copy == NULL)
        FATAL_ALLOC("src/misc", sizeof(text));
    return copy;
}

const char* month_name(int month)
{
    static const char* const names[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};
    return (month >= 1 && month <= 12) ? names[month - 1] : "Invalid";
}

const char* weekday_name(int weekday)
{
    static const char* const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    return (weekday >= 1 && weekday <= 7) ? names[weekday - 1] : "Invalid";
}

static struct timespec monotonic_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

int64_t monotonic_seconds() {
    return static_cast<int64_t>(monotonic_now().tv_sec);
}

int64_t monotonic_milliseconds() {
    struct timespec now = monotonic_now();
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct timespec monotonic_deadline_ms(int64_t milliseconds) {
    struct timespec when = monotonic_now();
    when.tv_sec += static_cast<time_t>(milliseconds / 1000);
    // With milliseconds of 0 or more, at most one carry is needed: 900000000 ns plus 250 ms gives
    // 1150000000, which becomes one more second and 150000000 ns.
    when.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (when.tv_nsec >= 1000000000L) {
        when.tv_sec++;
        when.tv_nsec -= 1000000000L;
    }
    return when;
}

uint64_t monotonic_microseconds() {
    struct timespec now = monotonic_now();
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

int poll_wait_ms_until(int64_t deadline_us) {
    int64_t left_us = deadline_us - static_cast<int64_t>(monotonic_microseconds());
    if (left_us <= 0)
        return 0;
    // Rounded up so that a poll never wakes early: 1001 microseconds left gives 2 ms.
    int64_t left_ms = (left_us + 999) / 1000;
    return left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
}
