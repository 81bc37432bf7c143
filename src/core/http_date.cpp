// HTTP dates read and written; see http_date.h.
#include "core/http_date.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "core/trim.h"

namespace {

// Index 0 is Sunday, so a weekday number that counts from Sunday picks its name directly;
// http_date_format relies on this ordering.
const char* const SHORT_DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const LONG_DAYS[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const int64_t SECONDS_PER_DAY = 86400;

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar
// (month 1-12); negative before it. Worked out here rather than by timegm,
// which depends on the C library's range and normalises what it is given.
int64_t days_from_civil(int64_t year, int month, int day) {
    // Treats March as the first month, so a leap day falls at the end of its year; January and
    // February count toward the year before (January 2000 is month 11 of 1999).
    year -= month <= 2 ? 1 : 0;
    // Floor division for negative years, so that year -1 lands in era -1 and not era 0.
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t of_era = year - era * 400;
    // Gives the day of the year counted from March 1. For example, April gives (153*1+2)/5 = 31,
    // the length of March.
    int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t days = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
    // An era of 400 years holds 146097 days, and 719468 moves the count to 1970. Tracing
    // 1970-01-01: the year becomes 1969, era 4, of_era 369, of_year 306, days 135080, and 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + days - 719468;
}

struct CivilDate {
    int64_t year;
    int month; // 1-12
    int day;
};

// The inverse of days_from_civil. Day 0 gives 1970-01-01 and day -1 gives 1969-12-31.
CivilDate civil_from_days(int64_t days) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t of_era = days - era * 146097;
    // Removes the leap days within the era before dividing by 365, so the last day of a 400-year
    // era still falls in year 399.
    int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t shifted_month = (5 * of_year + 2) / 153;
    CivilDate date;
    date.day = static_cast<int>(of_year - (153 * shifted_month + 2) / 5 + 1);
    date.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    date.year = year_of_era + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

int64_t floor_days(int64_t seconds) {
    // Rounds toward minus infinity where plain division would round toward zero. -1 second gives
    // day -1, and -86400 gives exactly -1.
    return seconds >= 0 ? seconds / SECONDS_PER_DAY : -((-seconds + SECONDS_PER_DAY - 1) / SECONDS_PER_DAY);
}

bool leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Reads the text of a date part by part; every step must match exactly.
class DateReader {
public:
    explicit DateReader(std::string_view text) : text_(text) {}

    bool done() const { return at_ == text_.size(); }

    bool literal(const char* expected) {
        size_t length = strlen(expected);
        // The subtraction cannot wrap, because at_ only advances past text that has matched. A
        // failed match leaves at_ unchanged.
        if (text_.size() - at_ < length || text_.compare(at_, length, expected) != 0)
            return false;
        at_ += length;
        return true;
    }

    // Exactly `count` digits.
    bool digits(int count, int* out) {
        int value = 0;
        for (int i = 0; i < count; i++) {
            // At most four digits are read, so value never overflows an int.
            if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9')
                return false;
            value = value * 10 + (text_[at_++] - '0');
        }
        *out = value;
        return true;
    }

    // One of the names (the whole name, case-sensitive); its index in *out.
    template <size_t N> bool name(const char* const (&names)[N], int* out) {
        for (size_t i = 0; i < N; i++) {
            // A failed literal moves nothing, so each name is tried from the same place. None of
            // the names is a prefix of another, so the first match is the only one.
            if (literal(names[i])) {
                *out = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

    // hour ":" minute ":" second
    bool time_of_day(int* hour, int* minute, int* second) {
        return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") &&
               digits(2, second);
    }

private:
    std::string_view text_;
    size_t at_ = 0;
};

struct DateParts {
    int64_t year;
    int month; // 0-11
    int day;
    int hour;
    int minute;
    int second;
};

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
bool read_imf_fixdate(std::string_view text, DateParts* date) {
    DateReader in(text);
    int weekday = 0, year = 0;
    // Fields already read are left in *date even when the match fails. The next reader that
    // succeeds overwrites every field.
    bool read = in.name(SHORT_DAYS, &weekday) && in.literal(", ") && in.digits(2, &date->day) &&
                in.literal(" ") && in.name(MONTHS, &date->month) && in.literal(" ") &&
                in.digits(4, &year) && in.literal(" ") &&
                in.time_of_day(&date->hour, &date->minute, &date->second) && in.literal(" GMT") &&
                in.done();
    date->year = year;
    return read;
}

// RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT", the year placed near `now`'s.
bool read_rfc850_date(std::string_view text, time_t now, DateParts* date) {
    DateReader in(text);
    int weekday = 0, year = 0;
    if (!(in.name(LONG_DAYS, &weekday) && in.literal(", ") && in.digits(2, &date->day) &&
          in.literal("-") && in.name(MONTHS, &date->month) && in.literal("-") &&
          in.digits(2, &year) && in.literal(" ") &&
          in.time_of_day(&date->hour, &date->minute, &date->second) && in.literal(" GMT") &&
          in.done()))
        return false;
    int64_t current = civil_from_days(floor_days(now)).year;
    // Puts the two digits into the current century and then moves it at most one century. With now
    // in 2024, 94 gives 2094, which is more than 2074, so 1994; 74 stays 2074. With now in 2080,
    // 20 gives 2020, which is at most 2030, so 2120.
    int64_t candidate = current - current % 100 + year;
    if (candidate > current + 50)
        candidate -= 100;
    else if (candidate <= current - 50)
        candidate += 100;
    date->year = candidate;
    return true;
}

// asctime: "Sun Nov  6 08:49:37 1994", the day as two digits or as a blank
// and one digit.
bool read_asctime_date(std::string_view text, DateParts* date) {
    DateReader in(text);
    int weekday = 0, year = 0;
    if (!(in.name(SHORT_DAYS, &weekday) && in.literal(" ") && in.name(MONTHS, &date->month) &&
          in.literal(" ")))
        return false;
    // A second blank after the month means a one-digit day follows ("Nov  6"). Otherwise two
    // digits are required ("Nov 06").
    if (!(in.literal(" ") ? in.digits(1, &date->day) : in.digits(2, &date->day)))
        return false;
    bool read = in.literal(" ") && in.time_of_day(&date->hour, &date->minute, &date->second) &&
                in.literal(" ") && in.digits(4, &year) && in.done();
    date->year = year;
    return read;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// The two-digit RFC 850 year is placed relative to the clock at the time of the call.
time_t http_date_parse(const char* text) { return http_date_parse(text, time(nullptr)); }

time_t http_date_parse(const char* text, time_t now) {
    if (text == nullptr)
        return -1;
    std::string_view value = trimmed_by(text, is_blank);
    DateParts date{};
    if (!read_imf_fixdate(value, &date) && !read_rfc850_date(value, now, &date) &&
        !read_asctime_date(value, &date))
        return -1;
    int month = date.month + 1;
    // Digits cannot be negative, so only upper bounds need checking. A second of 60 is accepted
    // and adds one more second, landing on the next minute's first.
    if (date.day < 1 || date.day > days_in_month(date.year, month) || date.hour > 23 ||
        date.minute > 59 || date.second > 60)
        return -1;
    int64_t seconds = days_from_civil(date.year, month, date.day) * SECONDS_PER_DAY +
                      date.hour * 3600 + date.minute * 60 + date.second;
    // 1970-01-01 00:00:00 and every earlier date give 0, which keeps -1 free for "not a date".
    return seconds > 0 ? static_cast<time_t>(seconds) : 0;
}

void http_date_format(time_t when, char (&out)[HTTP_DATE_SIZE]) {
    // Capping at the last second of 9999 keeps the year at four digits. The text is then 29
    // characters plus its terminator, which fits HTTP_DATE_SIZE.
    const int64_t last = days_from_civil(9999, 12, 31) * SECONDS_PER_DAY + SECONDS_PER_DAY - 1;
    int64_t seconds = when < 0 ? 0 : static_cast<int64_t>(when) > last ? last : when;
    // seconds is never negative at this point, so plain division and remainder give the day and
    // the time of day.
    int64_t days = seconds / SECONDS_PER_DAY;
    int64_t of_day = seconds % SECONDS_PER_DAY;
    CivilDate date = civil_from_days(days);
    // 1970-01-01 was a Thursday.
    const char* weekday = SHORT_DAYS[(days + 4) % 7];
    snprintf(out, HTTP_DATE_SIZE, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekday, date.day,
             MONTHS[date.month - 1], static_cast<int>(date.year), static_cast<int>(of_day / 3600),
             static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
}
