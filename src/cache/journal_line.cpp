// Formatting and parsing one journal line (journal.h).
#include "cache/journal.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include "cache/cache.h"

namespace {

const int FIELDS = 13;
// Closes the age fields (journal.h).
const char AGE_END[] = ".";
// Bytes the reader takes from the file at a time; a whole line always fits.
const size_t READ_BUFFER = 256 * 1024;
static_assert(READ_BUFFER > JOURNAL_LINE_MAX, "a line fits the reader's buffer");

// Appends text to the line being built; false when it does not fit.
class LineBuilder {
public:
    LineBuilder(char* buffer, size_t size) : at_(buffer), end_(buffer + size) {}

    bool text(const char* value) {
        size_t length = strlen(value);
        if (length >= static_cast<size_t>(end_ - at_))
            return false;
        memcpy(at_, value, length);
        at_ += length;
        return true;
    }
    template <typename Number> bool number(Number value) {
        std::to_chars_result result = std::to_chars(at_, end_, value);
        if (result.ec != std::errc() || result.ptr == end_)
            return false;
        at_ = result.ptr;
        return true;
    }
    bool tab() {
        if (end_ - at_ < 2)
            return false;
        *at_++ = '\t';
        return true;
    }
    char* at() const { return at_; }

private:
    char* at_;
    char* end_;
};

// A whole field of decimal digits within the range of `Number`.
template <typename Number> bool parse_number(const char* text, Number* out) {
    if (*text == '\0')
        return false;
    const char* end = text + strlen(text);
    std::from_chars_result result = std::from_chars(text, end, *out);
    return result.ec == std::errc() && result.ptr == end && *text != '-' && *text != '+';
}

} // namespace

bool journal_key_storable(const char* key) {
    if (key == nullptr || key[0] == '\0')
        return false;
    size_t length = strcspn(key, "\t\r\n");
    return key[length] == '\0' && length <= JOURNAL_KEY_MAX;
}

JournalLine journal_line_of(const CACHEMAP* object) {
    JournalLine line;
    line.flags = object->flags;
    line.key = object->key;
    line.size = object->size;
    line.mtime = static_cast<uint64_t>(object->mtime);
    line.atime = static_cast<uint64_t>(object->atime);
    line.has_freshness = true;
    // The Refresh numbers are never negative (select_refresh caps them).
    line.minage = static_cast<uint64_t>(object->minage < 0 ? 0 : object->minage);
    line.maxage = static_cast<uint64_t>(object->maxage < 0 ? 0 : object->maxage);
    line.maxnoexp = static_cast<uint64_t>(object->maxnoexp < 0 ? 0 : object->maxnoexp);
    line.lmfactor = object->lmfactor;
    line.md5 = object->md5;
    line.has_age = object->initial_age_ms >= 0;
    int64_t received_ms = object->response_ms > 0 ? object->response_ms : 0;
    int64_t initial_ms = object->initial_age_ms > 0 ? object->initial_age_ms : 0;
    // The copy was 0 s old at received_ms - initial_ms; whole seconds that
    // keep that moment or put it earlier (journal.h).
    int64_t after_second = received_ms % 1000;
    int64_t left_ms = initial_ms > after_second ? initial_ms - after_second : 0;
    line.response_time = static_cast<uint64_t>(received_ms / 1000);
    line.initial_age = static_cast<uint64_t>(left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0));
    return line;
}

size_t journal_line_room(const JournalLine& line) {
    // Thirteen fields, none of the eleven numbers longer than 20 digits.
    return strlen(line.key) + (line.md5 != nullptr ? strlen(line.md5) : 0) + 13 * 22;
}

size_t journal_format(const JournalLine& line, char* buffer, size_t size) {
    if (size == 0)
        return 0;
    LineBuilder out(buffer, size);
    bool fits = out.number(line.flags) && out.tab() && out.text(line.key) && out.tab() &&
                out.number(line.size) && out.tab() && out.number(line.mtime) && out.tab() &&
                out.number(line.atime);
    if (fits && line.has_freshness)
        fits = out.tab() && out.number(line.minage) && out.tab() && out.number(line.maxage) &&
               out.tab() && out.number(line.maxnoexp) && out.tab() && out.number(line.lmfactor);
    if (fits && line.has_freshness && line.md5 != nullptr)
        fits = out.tab() && out.text(line.md5[0] != '\0' ? line.md5 : "0");
    if (fits && line.has_freshness && line.md5 != nullptr && line.has_age)
        fits = out.tab() && out.number(line.response_time) && out.tab() &&
               out.number(line.initial_age) && out.tab() && out.text(AGE_END);
    if (!fits) {
        buffer[0] = '\0';
        return 0;
    }
    *out.at() = '\0';
    return static_cast<size_t>(out.at() - buffer);
}

bool journal_parse(char* text, JournalLine* line) {
    char* fields[FIELDS];
    int count = 0;
    text[strcspn(text, "\r\n")] = '\0';
    for (char* at = text; *at != '\0' && count < FIELDS;) {
        while (*at == '\t')
            at++;
        if (*at == '\0')
            break;
        fields[count++] = at;
        at += strcspn(at, "\t");
        if (*at == '\t')
            *at++ = '\0';
    }
    if (count < 5)
        return false;
    line->key = fields[1];
    if (!parse_number(fields[0], &line->flags) || !parse_number(fields[2], &line->size) ||
        !parse_number(fields[3], &line->mtime) || !parse_number(fields[4], &line->atime))
        return false;
    // Times beyond what time_t holds are damage, not dates.
    const uint64_t time_max = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
    if (line->mtime > time_max || line->atime > time_max)
        return false;
    line->has_freshness = count >= 9;
    line->minage = line->maxage = line->maxnoexp = 0;
    line->lmfactor = 0;
    if (line->has_freshness &&
        (!parse_number(fields[5], &line->minage) || !parse_number(fields[6], &line->maxage) ||
         !parse_number(fields[7], &line->maxnoexp) || !parse_number(fields[8], &line->lmfactor)))
        return false;
    line->md5 = count >= 10 ? fields[9] : nullptr;
    line->response_time = line->initial_age = 0;
    if ((count >= 11 &&
         (!parse_number(fields[10], &line->response_time) || line->response_time > time_max)) ||
        (count >= 12 && (!parse_number(fields[11], &line->initial_age) ||
                         line->initial_age > static_cast<uint64_t>(INT64_MAX))))
        return false;
    line->has_age = count >= 13 && strcmp(fields[12], AGE_END) == 0;
    if (!line->has_age)
        line->response_time = line->initial_age = 0;
    return true;
}

JournalReader::JournalReader(int fd) : fd_(fd), buffer_(new char[READ_BUFFER + 1]) {}

JournalReader::~JournalReader() { delete[] buffer_; }

// Moves the unread bytes to the front and reads more behind them; false
// when nothing more came (end of file or error).
bool JournalReader::fill() {
    if (at_end_)
        return false;
    if (begin_ > 0) {
        memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    for (;;) {
        ssize_t got = read(fd_, buffer_ + end_, READ_BUFFER - end_);
        if (got == -1 && errno == EINTR)
            continue;
        if (got <= 0) {
            at_end_ = true;
            failed_ = got == -1;
            return false;
        }
        end_ += static_cast<size_t>(got);
        return true;
    }
}

char* JournalReader::next() {
    for (;;) {
        char* line = buffer_ + begin_;
        size_t length = end_ - begin_;
        char* line_end = static_cast<char*>(memchr(line, '\n', length));
        if (line_end == nullptr) {
            if (skipping_ || length >= JOURNAL_LINE_MAX) {
                // An overlong line: its bytes go until its end shows up.
                skipping_ = true;
                begin_ = end_ = 0;
                if (!fill())
                    return nullptr;
                continue;
            }
            if (fill())
                continue;
            if (length == 0)
                return nullptr;
            line = buffer_ + begin_; // fill may have moved it to the front
            line_end = line + length; // the last line, without its end
        }
        size_t taken = static_cast<size_t>(line_end - line);
        begin_ += taken + (begin_ + taken < end_ ? 1 : 0);
        if (skipping_) {
            skipping_ = false;
            continue;
        }
        if (taken >= JOURNAL_LINE_MAX || memchr(line, '\0', taken) != nullptr)
            continue;
        *line_end = '\0'; // the buffer has a byte beyond READ_BUFFER for this
        return line;
    }
}
