// The one HTTP date reader: the three forms of RFC 9110 5.6.7 to the letter,
// and every near miss refused; the writer's IMF-fixdate read back.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "core/http_date.h"

namespace {

const time_t NOV_1994 = 784111777;   // Sun, 06 Nov 1994 08:49:37 GMT
const time_t AUG_2050 = 2544400878;  // Thu, 18 Aug 2050 02:01:18 GMT
const time_t AUG_1976 = 209181678;   // Wed, 18 Aug 1976 02:01:18 GMT
const time_t AUG_2075 = 3333319278;  // Sun, 18 Aug 2075 02:01:18 GMT
const time_t NOW = 1764547200;       // Mon, 01 Dec 2025 00:00:00 GMT

TEST(HttpDate, ValidSpellingsOfTheThreeForms) {
    struct Case {
        const char* text;
        time_t expected;
    } cases[] = {
        // IMF-fixdate
        {"Sun, 06 Nov 1994 08:49:37 GMT", NOV_1994},
        {"Thu, 18 Aug 2050 02:01:18 GMT", AUG_2050},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        // The weekday is not checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", NOV_1994},
        // A leap second is the next minute's first second.
        {"Sun, 06 Nov 1994 08:49:60 GMT", NOV_1994 + 23},
        // Blanks around the value are the field's, not the date's.
        {"  Sun, 06 Nov 1994 08:49:37 GMT\t", NOV_1994},
        // Before 1970: a date, in the past of every clock.
        {"Mon, 01 Jan 1900 00:00:00 GMT", 0},
        // RFC 850, the two-digit year within 50 years ahead and 49 behind.
        {"Sunday, 06-Nov-94 08:49:37 GMT", NOV_1994},
        {"Thursday, 18-Aug-50 02:01:18 GMT", AUG_2050},
        {"Wednesday, 18-Aug-76 02:01:18 GMT", AUG_1976},
        {"Sunday, 18-Aug-75 02:01:18 GMT", AUG_2075},
        // asctime, the day as a blank and a digit or as two digits.
        {"Sun Nov  6 08:49:37 1994", NOV_1994},
        {"Sun Nov 06 08:49:37 1994", NOV_1994},
        {"Thu Aug 18 02:01:18 2050", AUG_2050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http_date_parse(c.text, NOW), c.expected);
    }
}

TEST(HttpDate, EverythingElseIsNoDate) {
    const char* cases[] = {
        "",
        "   ",
        "0",
        "yesterday",
        // One-digit fields.
        "Thu, 18 Aug 2050 2:01:18 GMT",
        "Thu, 8 Aug 2050 02:01:18 GMT",
        "Thu, 18 Aug 2050 02:1:18 GMT",
        "Thu, 18 Aug 2050 02:01:8 GMT",
        "Thursday, 18-Aug-5 02:01:18 GMT",
        "Thu Aug 8 02:01:18 2050",
        // A year of the wrong length.
        "Thu, 18 Aug 50 02:01:18 GMT",
        "Thu, 18 Aug 02050 02:01:18 GMT",
        "Thursday, 18-Aug-2050 02:01:18 GMT",
        "Thu Aug 18 02:01:18 50",
        // Extra or missing blanks inside.
        "Thu,  18 Aug 2050 02:01:18 GMT",
        "Thu, 18  Aug 2050 02:01:18 GMT",
        "Thu, 18 Aug 2050  02:01:18 GMT",
        "Thu, 18 Aug 2050 02:01:18  GMT",
        "Thu,18 Aug 2050 02:01:18 GMT",
        "Thu, 18 Aug 2050 02:01:18GMT",
        "Thu\t18 Aug 2050 02:01:18 GMT",
        "Thu  Aug 18 02:01:18 2050",
        "Thu Aug   8 02:01:18 2050",
        // Bad names: other cases, other spellings, the other form's names.
        "thu, 18 Aug 2050 02:01:18 GMT",
        "Thu, 18 aug 2050 02:01:18 GMT",
        "Thu, 18 AUG 2050 02:01:18 GMT",
        "Thu, 18 Aug 2050 02:01:18 gmt",
        "Thu, 18 Aug 2050 02:01:18 UTC",
        "Thu, 18 Aug 2050 02:01:18 +0000",
        "Thu, 18 Aug 2050 02:01:18",
        "Thx, 18 Aug 2050 02:01:18 GMT",
        "Thursday, 18 Aug 2050 02:01:18 GMT",
        "Thu, 18-Aug-50 02:01:18 GMT",
        "thursday, 18-Aug-50 02:01:18 GMT",
        "Thurs, 18-Aug-50 02:01:18 GMT",
        "Thu, 18 August 2050 02:01:18 GMT",
        "Thu Aug 18 02:01:18 2050 GMT",
        // Out-of-range values.
        "Thu, 00 Aug 2050 02:01:18 GMT",
        "Thu, 32 Aug 2050 02:01:18 GMT",
        "Thu, 31 Sep 2050 02:01:18 GMT",
        "Mon, 29 Feb 2100 00:00:00 GMT",
        "Thu, 30 Feb 2024 00:00:00 GMT",
        "Thu, 18 Aug 2050 24:00:00 GMT",
        "Thu, 18 Aug 2050 02:60:18 GMT",
        "Thu, 18 Aug 2050 02:01:61 GMT",
        "Thu Aug  0 02:01:18 2050",
        // Trailing and leading text.
        "Thu, 18 Aug 2050 02:01:18 GMT x",
        "Thu, 18 Aug 2050 02:01:18 GMT,",
        "Thu, 18 Aug 2050 02:01:18 GMT, Thu, 18 Aug 2050 02:01:18 GMT",
        "x Thu, 18 Aug 2050 02:01:18 GMT",
        "Thu Aug 18 02:01:18 2050x",
        "Thursday, 18-Aug-50 02:01:18 GMT; x",
        // Signs and other digits.
        "Thu, +8 Aug 2050 02:01:18 GMT",
        "Thu, 18 Aug -050 02:01:18 GMT",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(http_date_parse(text, NOW), -1);
    }
    EXPECT_EQ(http_date_parse(nullptr, NOW), -1);
    // A NUL ends the text the reader is given.
    const char with_nul[] = "Thu, 18 Aug 2050 02:01:18 GMT\0 trailing";
    EXPECT_EQ(http_date_parse(with_nul, NOW), AUG_2050);
}

// A two-digit year lands within 50 years ahead of the clock's year and 49
// behind it, whatever century the clock stands in.
TEST(HttpDate, TwoDigitYearsFollowTheClock) {
    struct Case {
        time_t now;
        const char* text;
        int year;
    } cases[] = {
        {NOW, "Sunday, 01-Jan-00 00:00:00 GMT", 2000},
        {NOW, "Friday, 01-Jan-76 00:00:00 GMT", 1976},
        {NOW, "Tuesday, 01-Jan-75 00:00:00 GMT", 2075},
        {4102444800, "Thursday, 01-Jan-99 00:00:00 GMT", 2099}, // clock in 2100
        {4102444800, "Thursday, 01-Jan-50 00:00:00 GMT", 2150},
        {4102444800, "Saturday, 01-Jan-51 00:00:00 GMT", 2051},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        time_t parsed = http_date_parse(c.text, c.now);
        ASSERT_NE(parsed, -1);
        struct tm broken;
        gmtime_r(&parsed, &broken);
        EXPECT_EQ(broken.tm_year + 1900, c.year);
    }
}

TEST(HttpDate, WrittenAsImfFixdateAndReadBack) {
    struct Case {
        time_t when;
        const char* text;
    } cases[] = {
        {NOV_1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {AUG_2050, "Thu, 18 Aug 2050 02:01:18 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-5, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {253402300800 + 86400, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    // English names whatever the zone: the writer takes nothing of it.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    for (const Case& c : cases) {
        char text[HTTP_DATE_SIZE];
        http_date_format(c.when, text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(http_date_parse(text), c.when < 0 ? 0 : http_date_parse(c.text));
    }
    for (time_t when = 0; when < 4102444800; when += 86400 * 37 + 3671) {
        char text[HTTP_DATE_SIZE];
        http_date_format(when, text);
        ASSERT_EQ(http_date_parse(text), when) << text;
    }
    unsetenv("TZ");
    tzset();
}

} // namespace
