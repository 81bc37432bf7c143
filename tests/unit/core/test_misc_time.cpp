// Time windows and clock helpers, on fixed broken-down times and fixed
// time values: nothing here waits, and what reads the clock is judged
// against readings taken around it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/misc_time.h"

namespace {

// Broken-down time for 2024: month counted from 1 here for readability,
// weekday as in struct tm (0 = Sunday).
struct tm at(int month, int mday, int wday, int hour, int min)
{
    // Zeroing first leaves every field at() does not take (seconds, day of year, summer-time flag)
    // at 0, so a probe differs from another only in what the test names.
    struct tm t = {};
    // tm_year counts from 1900, so 124 puts every probe in 2024 unless a test overrides it.
    t.tm_year = 124;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

// Builds the start and end of a window from the components both ends set.
struct Window {
    // Both ends start with every *_set flag at 0, so a component no builder call names stays unset
    // and is not checked; an empty Window matches any time.
    tm_partial start = {};
    tm_partial end = {};
    // Each builder returns the same Window so calls chain, as in Window().mon(2, 2).mday(10, 20).
    Window& year(int from, int to) { return set(&tm_partial::year_set, &tm_partial::year, from, to); }
    Window& mon(int from, int to) { return set(&tm_partial::mon_set, &tm_partial::mon, from, to); }
    Window& mday(int from, int to) { return set(&tm_partial::mday_set, &tm_partial::mday, from, to); }
    Window& wday(int from, int to) { return set(&tm_partial::wday_set, &tm_partial::wday, from, to); }
    Window& hour(int from, int to) { return set(&tm_partial::hour_set, &tm_partial::hour, from, to); }
    Window& min(int from, int to) { return set(&tm_partial::min_set, &tm_partial::min, from, to); }

private:
    // Pointers to members let one body serve all six components: hour(8, 17) sets hour_set to 1 on
    // both ends, start.hour to 8 and end.hour to 17.
    Window& set(int tm_partial::*flag, int tm_partial::*value, int from, int to)
    {
        start.*flag = end.*flag = 1;
        start.*value = from;
        end.*value = to;
        return *this;
    }
};

// Expected is 1 for inside the window and 0 for outside; what labels the probe in a failure
// message.
struct Probe {
    struct tm now;
    int expected;
    const char* what;
};

// Runs each probe through in_absolutetimerange, where the set components form one continuous span
// from start to end.
void expect_absolute(const Window& w, std::initializer_list<Probe> probes)
{
    for (const Probe& p : probes)
        EXPECT_EQ(in_absolutetimerange(p.now, w.start, w.end), p.expected) << p.what;
}

// Runs each probe through in_alltimerange, the recurring check, on the same window ends.
void expect_recurring(const Window& w, std::initializer_list<Probe> probes)
{
    for (const Probe& p : probes)
        EXPECT_EQ(in_alltimerange(p.now, w.start, w.end), p.expected) << p.what;
}

struct timeval tv(time_t sec, suseconds_t usec)
{
    struct timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

// Copies the heap string a helper returns and frees it, so comparisons leak nothing; text must be
// non-null and come from the malloc family.
std::string take(char* text)
{
    std::string copy = text;
    free(text);
    return copy;
}

// ---- Absolute windows -----------------------------------------------------------

TEST(AbsoluteWindow, DaysOfOneMonthRunContinuously)
{
    // Window components use struct tm counting, months from 0, so mon(2, 2) is March while at()
    // takes 3 for it.
    Window w = Window().mon(2, 2).mday(10, 20); // 10 to 20 March
    // The probes straddle both ends: the last minute before 10 March, the first of it, the last
    // minute of the 20th and the first of the 21st.
    expect_absolute(w, {
                           {at(3, 9, 6, 23, 59), 0, "9 March 23:59"},
                           {at(3, 10, 0, 0, 0), 1, "10 March 00:00"},
                           {at(3, 15, 5, 12, 0), 1, "15 March"},
                           {at(3, 20, 3, 23, 59), 1, "20 March 23:59"},
                           {at(3, 21, 4, 0, 0), 0, "21 March 00:00"},
                           {at(2, 15, 4, 12, 0), 0, "15 February"},
                           {at(4, 15, 1, 12, 0), 0, "15 April"},
                       });
}

TEST(AbsoluteWindow, DaysWithHoursSpanFromFirstStartToLastEnd)
{
    // Days and hours join into one span from the 1st at 08:00 to the 15th at 17:59, so 02:00 on
    // the 7th is inside although 2 lies outside 8 to 17.
    Window w = Window().mday(1, 15).hour(8, 17);
    expect_absolute(w, {
                           {at(5, 1, 3, 7, 59), 0, "1st 07:59"},
                           {at(5, 1, 3, 8, 0), 1, "1st 08:00"},
                           {at(5, 7, 2, 2, 0), 1, "7th 02:00 (inside the span)"},
                           {at(5, 15, 3, 17, 59), 1, "15th 17:59"},
                           {at(5, 15, 3, 18, 0), 0, "15th 18:00"},
                       });
}

TEST(AbsoluteWindow, MinutesArePartOfOneTimeLine)
{
    // One time line from 08:30 to 17:15: 12:50 is inside although minute 50 lies outside 30 to 15.
    Window w = Window().hour(8, 17).min(30, 15);
    expect_absolute(w, {
                           {at(1, 1, 1, 8, 29), 0, "08:29"},
                           {at(1, 1, 1, 8, 30), 1, "08:30"},
                           {at(1, 1, 1, 12, 0), 1, "12:00"},
                           {at(1, 1, 1, 12, 50), 1, "12:50"},
                           {at(1, 1, 1, 17, 15), 1, "17:15"},
                           {at(1, 1, 1, 17, 16), 0, "17:16"},
                           {at(1, 1, 1, 7, 45), 0, "07:45"},
                       });
}

TEST(AbsoluteWindow, StartAfterEndNeverMatches)
{
    // With start later than end the span is empty, so none of the 24 hours matches.
    Window w = Window().hour(22, 6);
    for (int hour = 0; hour < 24; hour++)
        EXPECT_EQ(in_absolutetimerange(at(1, 1, 1, hour, 0), w.start, w.end), 0) << hour;
}

TEST(AbsoluteWindow, YearsBoundTheSpan)
{
    // Years are tm_year values too, so 124 is 2024, and mon 11 is December.
    Window w = Window().year(124, 124).mon(11, 11); // December 2024
    // at() always sets 2024, so the 2025 probe overrides tm_year afterwards.
    struct tm december_2025 = at(12, 5, 5, 10, 0);
    december_2025.tm_year = 125;
    expect_absolute(w, {
                           {at(12, 5, 4, 10, 0), 1, "December 2024"},
                           {december_2025, 0, "December 2025"},
                       });
}

// ---- Recurring windows -----------------------------------------------------------

TEST(RecurringWindow, WorkingHoursOnWorkingDays)
{
    // Each component is checked against its own range: wday 1 to 5 is Monday to Friday, whatever
    // the date.
    Window w = Window().wday(1, 5).hour(8, 17).min(0, 30); // Mon-Fri 08:00-17:30
    expect_recurring(w, {
                            {at(6, 3, 1, 8, 0), 1, "Monday 08:00"},
                            {at(6, 3, 1, 7, 59), 0, "Monday 07:59"},
                            {at(6, 5, 3, 12, 45), 1, "Wednesday 12:45 (hour inside)"},
                            {at(6, 7, 5, 17, 30), 1, "Friday 17:30"},
                            {at(6, 7, 5, 17, 31), 0, "Friday 17:31"},
                            {at(6, 8, 6, 12, 0), 0, "Saturday"},
                            {at(6, 9, 0, 12, 0), 0, "Sunday"},
                        });
}

TEST(RecurringWindow, HourStrictlyInsideIgnoresMinutes)
{
    // Minutes count only at the end hours: 08:29 fails because hour 8 is the start and 29 is below
    // 30; 17:16 fails because hour 17 is the end and 16 is above 15.
    Window w = Window().hour(8, 17).min(30, 15);
    expect_recurring(w, {
                            {at(1, 1, 1, 8, 29), 0, "08:29"},
                            {at(1, 1, 1, 8, 30), 1, "08:30"},
                            {at(1, 1, 1, 12, 0), 1, "12:00"},
                            {at(1, 1, 1, 17, 15), 1, "17:15"},
                            {at(1, 1, 1, 17, 16), 0, "17:16"},
                        });
}

TEST(RecurringWindow, MinutesAloneRecurEveryHour)
{
    // With only minutes set, minutes 0 to 15 match in every hour.
    Window w = Window().min(0, 15);
    for (int hour : {0, 9, 23}) {
        expect_recurring(w, {
                                {at(1, 1, 1, hour, 0), 1, "minute 0"},
                                {at(1, 1, 1, hour, 15), 1, "minute 15"},
                                {at(1, 1, 1, hour, 16), 0, "minute 16"},
                                {at(1, 1, 1, hour, 59), 0, "minute 59"},
                            });
    }
}

TEST(RecurringWindow, EachDateComponentOnItsOwn)
{
    // Days 10 to 20 of every month from March to May: unlike the absolute
    // window, 25 April is outside.
    Window w = Window().mon(2, 4).mday(10, 20);
    // Recurring, the day range applies within each month, so the 25th falls outside even in April.
    expect_recurring(w, {
                            {at(4, 15, 1, 12, 0), 1, "15 April"},
                            {at(4, 25, 4, 12, 0), 0, "25 April"},
                            {at(6, 15, 6, 12, 0), 0, "15 June"},
                        });
    // The same window read absolutely runs from 10 March to 20 May, which takes in 25 April.
    expect_absolute(w, {{at(4, 25, 4, 12, 0), 1, "25 April, absolute"}});
}

TEST(RecurringWindow, NeverWrapsAround)
{
    // Friday to Monday is not read as wrapping over the weekend: no weekday matches.
    Window days = Window().wday(5, 1);
    for (int wday = 0; wday < 7; wday++)
        EXPECT_EQ(in_alltimerange(at(1, 1, wday, 12, 0), days.start, days.end), 0) << wday;
    Window night = Window().hour(22, 6);
    for (int hour = 0; hour < 24; hour++)
        EXPECT_EQ(in_alltimerange(at(1, 1, 1, hour, 0), night.start, night.end), 0) << hour;
}

TEST(Windows, NoComponentSetAlwaysMatches)
{
    // No component set: both checks return 1 for any time.
    Window w;
    struct tm odd = at(7, 31, 3, 23, 59);
    EXPECT_EQ(in_absolutetimerange(odd, w.start, w.end), 1);
    EXPECT_EQ(in_alltimerange(odd, w.start, w.end), 1);
}

// ---- Clock arithmetic --------------------------------------------------------------

TEST(Clock, DiffInMilliseconds)
{
    // Each case expects b minus a in whole milliseconds.
    struct Case {
        struct timeval a, b;
        int64_t expected;
    } cases[] = {
        {tv(100, 0), tv(101, 1000), 1001},
        {tv(101, 1000), tv(100, 0), -1001},
        {tv(100, 999999), tv(101, 0), 0},      // 1 microsecond
        {tv(100, 500000), tv(101, 499999), 999}, // truncated, not rounded
        {tv(101, 0), tv(100, 999000), -1},
        {tv(101, 0), tv(100, 999999), 0}, // truncated toward zero
        // Beyond 2147 seconds the microsecond product needs 64 bits.
        {tv(0, 0), tv(3000, 0), 3000000},
        {tv(1700000000, 0), tv(1700086400, 250000), 86400250},
        {tv(0, 0), tv(40L * 365 * 86400, 0), 40LL * 365 * 86400 * 1000},
    };
    // From (100 s, 0 µs) to (101 s, 1000 µs) is 1,001,000 µs, which gives 1001 ms; swapping the
    // arguments gives -1001.
    for (const Case& c : cases)
        EXPECT_EQ(timeval_diff_ms(&c.a, &c.b), c.expected)
            << c.a.tv_sec << "." << c.a.tv_usec << " -> " << c.b.tv_sec << "." << c.b.tv_usec;
}

TEST(Clock, CompareOrdersBySecondsThenMicroseconds)
{
    // Early has more microseconds than late, yet the seconds decide the order.
    struct timeval early = tv(100, 900000), late = tv(101, 0), same = tv(101, 0);
    EXPECT_LT(timeval_cmp(&early, &late), 0);
    EXPECT_GT(timeval_cmp(&late, &early), 0);
    EXPECT_EQ(timeval_cmp(&late, &same), 0);
    struct timeval a = tv(5, 10), b = tv(5, 20);
    // With equal seconds the result is the microsecond difference itself: 10 - 20 = -10.
    EXPECT_EQ(timeval_cmp(&a, &b), -10);
    // Second differences that do not fit an int keep their sign.
    struct timeval far = tv((time_t)1 << 40, 0), zero = tv(0, 0);
    EXPECT_GT(timeval_cmp(&far, &zero), 0);
    EXPECT_LT(timeval_cmp(&zero, &far), 0);
}

TEST(Clock, DurationText)
{
    // Hundredths are truncated: 500000 µs shows .50, 9999 µs shows .00; 3725 s is 1 h, 2 min and 5
    // s, and hours take as many digits as they need.
    struct Case {
        struct timeval duration;
        const char* expected;
    } cases[] = {
        {tv(3725, 500000), "01:02:05.50"},
        {tv(0, 0), "00:00:00.00"},
        {tv(59, 999999), "00:00:59.99"}, // truncated, never "60"
        {tv(0, 90000), "00:00:00.09"},
        {tv(0, 9999), "00:00:00.00"},
        {tv(360000, 0), "100:00:00.00"},
        {tv(86399, 10000), "23:59:59.01"},
        {tv(10LL * 1000 * 1000 * 3600, 0), "10000000:00:00.00"},
        {tv(-3725, -500000), "-01:02:05.50"},
    };
    // take frees each returned string after copying it.
    for (const Case& c : cases)
        EXPECT_EQ(take(timeval_to_string(&c.duration)), c.expected) << c.duration.tv_sec;
}

TEST(Clock, DurationTextLeavesItsArgument)
{
    struct timeval duration = tv(3725, 500000);
    // The returned text is freed at once; only the argument is checked afterwards.
    free(timeval_to_string(&duration));
    EXPECT_EQ(duration.tv_sec, 3725);
    EXPECT_EQ(duration.tv_usec, 500000);
}

TEST(Clock, UtcTimeAddsTheOffset)
{
    // gmtoffset is a global read by utc_time, so it is saved and put back before the checks.
    int saved = gmtoffset;
    gmtoffset = 3600;
    // The readings before and after bracket the call, since the clock may tick during it; the
    // result must lie between them, each shifted by 3600.
    time_t before = time(NULL);
    time_t stored = 0;
    time_t result = utc_time(&stored);
    time_t after = time(NULL);
    gmtoffset = saved;
    EXPECT_EQ(result, stored);
    EXPECT_GE(result, before + 3600);
    EXPECT_LE(result, after + 3600);
    // A null pointer is accepted: the time is only returned.
    EXPECT_GT(utc_time(nullptr), 0);
}

TEST(Clock, LocalMktimeSubtractsTheOffset)
{
    // A POSIX rule needs no zone database on the host.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // tzset makes the new TZ take effect for the time conversions that follow.
    tzset();
    int saved = gmtoffset;
    gmtoffset = 7200;
    struct tm noon = {};
    noon.tm_year = 124;
    noon.tm_mon = 6; // July: summer time, UTC+2
    noon.tm_mday = 1;
    noon.tm_hour = 12;
    // tm_isdst -1 lets the conversion decide whether summer time applies to the date.
    noon.tm_isdst = -1;
    // Expected is the UTC value of Berlin noon minus gmtoffset, 7200 here.
    time_t result = local_mktime(&noon);
    gmtoffset = saved;
    // 2024-07-01 12:00 in Berlin is 10:00 UTC = 1719828000.
    EXPECT_EQ(result, (time_t)1719828000 - 7200);
    // Restoring TZ and calling tzset again keeps later tests off this zone.
    unsetenv("TZ");
    tzset();
}

// The per-second local time a thread keeps must follow every change of
// second, back and forth, and across a summer-time change.
TEST(Clock, LocalTimeOfSecondFollowsEachSecond)
{
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    // 2024-03-31 00:59:59 UTC is the last second of winter time in Berlin.
    const time_t change = 1711846799;
    // The seconds go forward, back, forward again, a day on and then to 0, so a value kept for the
    // previous second must be dropped in both directions.
    const time_t seconds[] = {change, change + 1, change, change + 1, change + 86400, 0};
    for (time_t second : seconds) {
        struct tm expected = {};
        struct tm got = {};
        // localtime_r on the same second is the reference each result is compared with.
        ASSERT_NE(localtime_r(&second, &expected), nullptr);
        ASSERT_TRUE(local_time_of_second(second, &got));
        EXPECT_EQ(got.tm_hour, expected.tm_hour) << second;
        EXPECT_EQ(got.tm_min, expected.tm_min) << second;
        EXPECT_EQ(got.tm_mday, expected.tm_mday) << second;
        EXPECT_EQ(got.tm_isdst, expected.tm_isdst) << second;
    }
    struct tm summer = {};
    ASSERT_TRUE(local_time_of_second(change + 1, &summer));
    // change + 1 is 01:00 UTC, and summer time is UTC+2, so the hour is 3.
    EXPECT_EQ(summer.tm_hour, 3); // 01:00 UTC is 03:00 summer time
    unsetenv("TZ");
    tzset();
}

// A deadline is the clock read once plus the span: its nanoseconds stay
// below a second whatever the span's milliseconds add (a wait on a
// condition refuses any other), and it lies the span after the reading.
TEST(Clock, MonotonicDeadlinesAreNormalisedAndLieTheSpanAhead)
{
    // 999, 1000, 1001 and 1999 ms push the nanoseconds across a second; 86400001 is a day and one
    // millisecond.
    for (int64_t span : {0, 1, 999, 1000, 1001, 1999, 60000, 86400001}) {
        int64_t before = monotonic_milliseconds();
        struct timespec deadline = monotonic_deadline_ms(span);
        int64_t after = monotonic_milliseconds();
        EXPECT_GE(deadline.tv_nsec, 0) << span;
        EXPECT_LT(deadline.tv_nsec, 1000000000L) << span;
        // The deadline in milliseconds, nanoseconds truncated, must lie between the readings taken
        // before and after, each plus the span.
        int64_t at = static_cast<int64_t>(deadline.tv_sec) * 1000 + deadline.tv_nsec / 1000000;
        EXPECT_GE(at, before + span) << span;
        EXPECT_LE(at, after + span) << span;
    }
}

TEST(Names, MonthsAndWeekdaysCountFromOne)
{
    // Month numbers count from 1: 1 is January, 12 is December.
    EXPECT_STREQ(month_name(1), "January");
    EXPECT_STREQ(month_name(9), "September");
    EXPECT_STREQ(month_name(12), "December");
    EXPECT_STREQ(weekday_name(1), "Sunday");
    EXPECT_STREQ(weekday_name(7), "Saturday");
    // Any number outside 1 to 12 gives "Invalid"; weekdays outside 1 to 7 likewise.
    for (int bad : {0, 13, -1, 1000})
        EXPECT_STREQ(month_name(bad), "Invalid") << bad;
    for (int bad : {0, 8, -1})
        EXPECT_STREQ(weekday_name(bad), "Invalid") << bad;
}

} // namespace

TEST(PollWait, NeverEndsBeforeTheDeadlineNorWaitsOnceItPassed) {
    // The deadlines below are absolute, in microseconds on the clock monotonic_microseconds reads.
    int64_t now = static_cast<int64_t>(monotonic_microseconds());
    // Passed, or due now: no wait.
    EXPECT_EQ(poll_wait_ms_until(now - 1000000), 0);
    // A part of a millisecond ahead is a whole one: the wait reaches it.
    EXPECT_GE(poll_wait_ms_until(now + 1000000 + 1), 1000);
    // A deadline 1000 ms and 1 µs ahead rounds up to 1001 ms; time passed since now was read may
    // bring it down to 1000.
    EXPECT_LE(poll_wait_ms_until(now + 1000000 + 1), 1001);
    // Further than an int of milliseconds: the longest wait poll takes.
    EXPECT_EQ(poll_wait_ms_until(now + int64_t(INT_MAX) * 1000 * 4), INT_MAX);
}
