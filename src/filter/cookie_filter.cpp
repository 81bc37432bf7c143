// The cookie header and the cookie filter; see cookie_filter.h.
#include "filter/cookie_filter.h"

#include <strings.h>
#include <time.h>

#include <vector>

#include "core/log.h"
#include "net/connection.h"

// The global instance through which the cookie filter is reached; it starts out null.
CookieSection* cookie_section = nullptr;

namespace {

// Positions in a rule entry that this file reads. They index the fourteen field types the
// constructor registers; positions 0 to 3 are not read here.
enum {
    C_YEAR = 4,
    C_MONTH = 5,
    C_DAY = 6,
    C_WEEKDAY = 7,
    C_HOUR = 8,
    C_MINUTE = 9,
    C_DOMAIN = 10,
    C_PATH = 11,
    C_DIRECTION = 12,
    C_TIME_MODE = 13,
};

// Copies one optional time part of the entry into the window's bounds;
// true when it is switched on. `offset` turns the entry's value into the
// struct tm's (1900 for years).
bool window_part(const Item& entry, size_t position, int offset, int& start_set, int& start,
                 int& end_set, int& end) {
    // at() throws std::out_of_range when the entry has fewer fields than the position asked for.
    const Field& field = entry.fields.at(position);
    // Both set flags follow the active flag, so an inactive part is marked unset at each end and
    // its bounds stay at their zero start.
    start_set = end_set = field.active ? 1 : 0;
    if (!field.active)
        return false;
    // value is the low bound and value2 the high bound; a year range 2020 to 2030 becomes tm_year
    // 120 to 130.
    start = field.value - offset;
    end = field.value2 - offset;
    return true;
}

} // namespace

Cookie::Cookie(const Item& entry)
    : RuleScope(entry),
      domain(entry, C_DOMAIN),
      path(entry, C_PATH),
      direction(entry.fields.at(C_DIRECTION).value),
      time_mode(entry.fields.at(C_TIME_MODE).value) {
    // All six calls run to fill every set flag, so the results are gathered first and only then
    // folded into has_window.
    bool parts[] = {
        window_part(entry, C_YEAR, 1900, start.year_set, start.year, end.year_set, end.year),
        window_part(entry, C_MONTH, 0, start.mon_set, start.mon, end.mon_set, end.mon),
        window_part(entry, C_DAY, 0, start.mday_set, start.mday, end.mday_set, end.mday),
        window_part(entry, C_WEEKDAY, 0, start.wday_set, start.wday, end.wday_set, end.wday),
        window_part(entry, C_HOUR, 0, start.hour_set, start.hour, end.hour_set, end.hour),
        window_part(entry, C_MINUTE, 0, start.min_set, start.min, end.min_set, end.min),
    };
    for (bool part : parts)
        has_window = has_window || part;
}

// Tests in order: direction, then an immediate pass for outgoing cookies, then the expiry window,
// domain and path. The && means the path is searched only when the domain held, so gave_up can
// come from either search.
bool Cookie::fits(int way, const CookieHeader& cookie, rule_list_t list, bool& gave_up) const {
    if (direction != COOKIE_BOTH && direction != way)
        return false;
    if (way != COOKIE_INCOMING)
        return true;
    if (has_window) {
        // A session cookie has no expiry to lie in the window.
        if (!cookie.has_expiry)
            return false;
        // In span mode start..end is one continuous period. Otherwise each part that is set must
        // lie within its own bounds. Both functions return nonzero when the expiry is inside.
        int inside = time_mode == TIME_RANGE_SPAN ? in_absolutetimerange(cookie.expiry, start, end)
                                                  : in_alltimerange(cookie.expiry, start, end);
        if (!inside)
            return false;
    }
    return rule_pattern_holds(domain.search(cookie.domain.c_str()), list, gave_up) &&
           rule_pattern_holds(path.search(cookie.path.c_str()), list, gave_up);
}

CookieSection::CookieSection() : RuleSection<Cookie>("cookies-filtering", BYPASS_COOKIE_FILTER) {
    // One layout serves both rule subsections, in the positions the Cookie constructor reads: 4 to
    // 9 the time parts, 10 and 11 the patterns, 12 and 13 the two selects.
    const std::vector<int> rule_fields = {
        FIELD_BOOL,      FIELD_STRING,       FIELD_STRING_LIST,       FIELD_STRING_LIST,
        FIELD_INT_RANGE, FIELD_STRING_RANGE, FIELD_INT_RANGE,         FIELD_STRING_RANGE,
        FIELD_INT_RANGE, FIELD_INT_RANGE,    FIELD_STRING,            FIELD_STRING,
        FIELD_STRING_SELECT_ONE, FIELD_STRING_SELECT_ONE};
    subsection_at(0, rule_fields);
    subsection_at(1, rule_fields);
}

void CookieSection::update() {
    rules_rebuild();
}

int CookieSection::check(int direction, CONNECTION_T* connection, CookieHeader& cookie) {
    read_lock();
    // The early return must release the read lock too; a cookie is then let through without
    // looking at any rule.
    if (!takes_part(connection)) {
        unlock();
        return 1;
    }
    bool gave_up = false;
    // Scoping (applies) is tested before fits, so patterns are searched only for rules that
    // concern this connection.
    RuleVerdict<Cookie> verdict = decide([&](const Cookie& rule, rule_list_t list) {
        return rule.applies(connection) && rule.fits(direction, cookie, list, gave_up)
                   ? RULE_MATCH
                   : RULE_NO_MATCH;
    });
    unlock();
    // The gave-up message is logged only after unlock(), so no logging happens under the section
    // lock.
    if (gave_up)
        rule_gave_up_log(connection, "cookie filter");
    return verdict.refused ? 0 : 1;
}

namespace {

// Strips spaces and tabs at both ends only: "  a b\t" gives "a b", and an all-blank text gives "".
std::string trimmed(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// Layouts of a cookie's expires date, tried in this order; the last is the
// HTTP date of RFC 1123.
const char* const EXPIRY_LAYOUTS[] = {
    "%a, %d-%b-%Y %H:%M:%S GMT",
    "%a, %d-%b-%y %H:%M:%S GMT",
    "%a, %d %b %Y %T GMT",
};

const char EXPIRY_BUILD_LAYOUT[] = "%a, %d-%b-%Y %H:%M:%S GMT";

bool parse_expiry(const std::string& text, struct tm* out)
{
    for (const char* layout : EXPIRY_LAYOUTS) {
        // A fresh zeroed tm for each layout, so fields filled by a layout that failed part-way do
        // not carry over.
        struct tm broken = {};
        if (strptime(text.c_str(), layout, &broken) == NULL)
            continue;
        // A two-digit year read by the first layout is a year of this era
        // (70-99 the 1900s, 00-69 the 2000s), not of the first century.
        int year = broken.tm_year + 1900;
        // A year read as 95 becomes tm_year 95 (1995), and 05 becomes 105 (2005).
        if (year >= 0 && year < 100)
            broken.tm_year = year < 70 ? year + 100 : year;
        *out = broken;
        return true;
    }
    return false;
}

} // namespace

CookieHeader::CookieHeader(std::string value)
{
    Parse(std::move(value));
}

void CookieHeader::Parse(std::string value)
{
    version.clear();
    has_version = false;
    has_expiry = false;
    flags.clear();
    size_t start = 0;
    // Each round takes the text up to the next ';'. For "id=5; Path=/; Secure" this gives the pair
    // (id, 5), path "/" and the flag "Secure".
    while (start < value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos)
            end = value.size();
        std::string item = trimmed(value.substr(start, end - start));
        start = end + 1;
        // Request cookies write their attributes as "$Path", "$Version".
        size_t name_start = item.find_first_not_of(" \t$");
        if (name_start == std::string::npos)
            continue;
        item.erase(0, name_start);
        size_t equals = item.find('=');
        if (equals == std::string::npos) {
            flags.push_back(item);
            continue;
        }
        std::string name = trimmed(item.substr(0, equals));
        std::string content = trimmed(item.substr(equals + 1));
        if (strcasecmp(name.c_str(), "domain") == 0) {
            domain = content;
            has_domain = true;
        } else if (strcasecmp(name.c_str(), "path") == 0) {
            path = content;
            has_path = true;
        } else if (strcasecmp(name.c_str(), "version") == 0) {
            version = content;
            has_version = true;
        } else if (strcasecmp(name.c_str(), "expires") == 0 && parse_expiry(content, &expiry)) {
            has_expiry = true;
        } else {
            if (strcasecmp(name.c_str(), "expires") == 0)
                putlog(LOG_WARNING, "failed to parse cookie expiry time: %s", content.c_str());
            pairs.emplace_back(name, content);
        }
    }
}

std::string CookieHeader::Build() const
{
    std::string text;
    for (const auto& pair : pairs) {
        if (!text.empty())
            text += "; ";
        text += pair.first + "=" + pair.second;
    }
    // Attributes are never written without at least one pair.
    if (text.empty())
        return text;
    if (has_domain)
        text += "; domain=" + domain;
    if (has_path)
        text += "; path=" + path;
    if (has_expiry) {
        char date[64];
        // strftime returns 0 when the date does not fit in 64 bytes; the expires attribute is then
        // left out.
        if (strftime(date, sizeof date, EXPIRY_BUILD_LAYOUT, &expiry) > 0)
            text += std::string("; expires=") + date;
    }
    if (has_version)
        text += "; version=" + version;
    for (const std::string& flag : flags)
        text += "; " + flag;
    return text;
}
