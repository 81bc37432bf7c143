/*
 * Reads a client's Range into a byte_range_t, answers it against a body's size, reads the complete
 * length out of a Content-Range and tests an If-Range against a response's validators.
 * byte_range_parse walks the list with read_spec, which reads its numbers with read_number;
 * content_range_complete_length uses read_number as well. byte_range_answer needs only the parsed
 * count and first spec, so a set of several ranges loses everything after its first spec.
 * if_range_matches compares entity-tags with strong_entity_tag and dates with http_date_parse.
 */
#include "http/byte_range.h"

#include <string.h>
#include <strings.h>
#include <time.h>

#include "core/http_date.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// One or more digits at `at`, their value saturating at UINT64_MAX. False
// when there is no digit there.
bool read_number(const char* text, size_t length, size_t& at, uint64_t& value) {
    if (at >= length || !is_digit(text[at]))
        return false;
    value = 0;
    for (; at < length && is_digit(text[at]); at++) {
        uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // value * 10 + digit would pass UINT64_MAX exactly when value exceeds (UINT64_MAX - digit)
        // / 10; once saturated the value stays there, so "99999999999999999999" reads as
        // UINT64_MAX.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return true;
}

// One range-spec at `at`; false when it breaks the grammar.
bool read_spec(const char* text, size_t length, size_t& at, byte_range_t& spec) {
    // The caller has already checked that at < length. A suffix "-500" sets first to 500 and
    // leaves last at its default.
    if (text[at] == '-') {
        at++;
        spec.suffix = true;
        return read_number(text, length, at, spec.first);
    }
    if (!read_number(text, length, at, spec.first) || at >= length || text[at] != '-')
        return false;
    at++;
    // In "a-", last stays UINT64_MAX, which byte_range_answer cuts to the end of the body.
    spec.last = UINT64_MAX;
    if (at < length && is_digit(text[at])) {
        read_number(text, length, at, spec.last);
        // "5-3" breaks the grammar, while "5-5" names one byte.
        if (spec.last < spec.first)
            return false;
    }
    return true;
}

// An entity-tag in its strong form: '"', tag characters, '"', nothing after.
bool strong_entity_tag(const char* text) {
    size_t length = strlen(text);
    if (length < 2 || text[0] != '"' || text[length - 1] != '"')
        return false;
    for (size_t at = 1; at + 1 < length; at++) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x21 || c == '"' || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace

byte_range_t byte_range_parse(const char* value, size_t length) {
    static const char UNIT[] = "bytes=";
    const size_t unit_length = sizeof UNIT - 1;
    byte_range_t none;
    // Every read is bounded by length, so the value needs no terminating NUL.
    if (value == nullptr || length < unit_length || strncasecmp(value, UNIT, unit_length) != 0 ||
        memchr(value, '\0', unit_length) != nullptr)
        return none;
    byte_range_t range;
    size_t at = unit_length;
    for (;;) {
        while (at < length && is_blank(value[at]))
            at++;
        if (at == length)
            break;
        // Empty list elements are skipped, but "bytes=," ends with count 0 and is therefore not
        // read.
        if (value[at] == ',') {
            at++;
            continue;
        }
        byte_range_t spec;
        if (!read_spec(value, length, at, spec))
            return none;
        // Only the first spec is kept; the rest are only counted, and the count stops at
        // UINT32_MAX.
        if (range.count == 0) {
            range.suffix = spec.suffix;
            range.first = spec.first;
            range.last = spec.last;
        }
        if (range.count < UINT32_MAX)
            range.count++;
        while (at < length && is_blank(value[at]))
            at++;
        // After a spec only blanks and then a comma may follow, so "bytes=0-5 x" is refused.
        if (at < length && value[at] != ',')
            return none;
    }
    return range.count > 0 ? range : none;
}

range_answer_t byte_range_answer(const byte_range_t& range, uint64_t size) {
    range_answer_t answer;
    if (range.count != 1 || size == 0)
        return answer;
    if (range.suffix) {
        if (range.first == 0) {
            answer.kind = RANGE_UNSATISFIABLE;
            return answer;
        }
        // With "-500", a 1000-byte body gives first 500 and length 500; a 300-byte body gives
        // first 0 and length 300.
        uint64_t taken = range.first < size ? range.first : size;
        answer.kind = RANGE_PART;
        answer.first = size - taken;
        answer.length = taken;
        return answer;
    }
    if (range.first >= size) {
        answer.kind = RANGE_UNSATISFIABLE;
        return answer;
    }
    // size is at least 1 here, so size - 1 cannot wrap. "0-999" over 100 bytes gives last 99 and
    // length 100.
    uint64_t last = range.last < size - 1 ? range.last : size - 1;
    answer.kind = RANGE_PART;
    answer.first = range.first;
    answer.length = last - range.first + 1;
    return answer;
}

int64_t content_range_complete_length(const char* value) {
    static const char UNIT[] = "bytes ";
    const size_t unit_length = sizeof UNIT - 1;
    if (value == nullptr || strncasecmp(value, UNIT, unit_length) != 0)
        return -1;
    // The complete length is what follows the first '/'. A "*" there fails read_number, and any
    // text after the digits fails the at != length test; both give -1.
    const char* slash = strchr(value + unit_length, '/');
    if (slash == nullptr)
        return -1;
    size_t length = strlen(slash + 1);
    size_t at = 0;
    uint64_t complete = 0;
    if (!read_number(slash + 1, length, at, complete) || at != length ||
        complete > static_cast<uint64_t>(INT64_MAX))
        return -1;
    return static_cast<int64_t>(complete);
}

bool if_range_matches(const char* if_range, const char* etag, const char* last_modified,
                      const char* date) {
    if (if_range == nullptr)
        return true;
    // The comparison is byte for byte, and both sides must be strong, so W/"x" never matches even
    // its own tag.
    if (if_range[0] == '"')
        return strong_entity_tag(if_range) && etag != nullptr && strong_entity_tag(etag) &&
               strcmp(if_range, etag) == 0;
    // A weak entity-tag never matches (strong comparison); anything else
    // must be a date.
    time_t asked = http_date_parse(if_range);
    time_t modified = http_date_parse(last_modified);
    time_t sent = http_date_parse(date);
    // An If-Range, Last-Modified or Date that does not parse as a date (or is absent) means no
    // match.
    if (asked == -1 || modified == -1 || sent == -1)
        return false;
    // A Last-Modified as recent as the response is no strong validator: the
    // body may have changed again within that second.
    return asked == modified && modified < sent;
}
