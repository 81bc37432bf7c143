// One line of a store's journal: its TAB-separated fields, formatted and
// parsed. No state, no lock.
//
//   flags  key  size  mtime  atime  minage  maxage  maxnoexp  lmfactor  md5
//   "%d"   "%s" "%zu" "%lu"  "%lu"  "%lu"   "%lu"   "%lu"     "%u"      "%s"
//
// followed, for an object whose age is known, by two more and a mark that
// closes them:
//
//   response_time  initial_age  "."
//   "%lu"          "%lu"
//
// (CACHEMAP::response_ms and CACHEMAP::initial_age_ms in whole seconds:
// the copy's age outlives a restart; the response time is rounded down
// and the initial age up from what that leaves, so that the copy is never
// younger after a restart than before it, and less than a second older).
// A journal of the ten fields alone is read as before, its objects' ages
// taken from their stored headers; a reader that knows ten fields passes
// over the rest. The mark is there because the age
// is a number at the end of the line: a line torn within it would read as
// a younger copy, served fresh when it is stale; without its mark a line
// keeps no age.
//
// Parsing splits at TABs, a run of TABs counting as one separator (so no
// field is empty), and drops the line's CR and LF. A line is taken when it
// has at least 5 fields and every number field present is all decimal
// digits within its range: a line torn by a crash, or damaged, is skipped
// rather than read as wrong sizes or times. Fields 6 to 9 count only when
// all four are present; field 10, the MD5 text, when present; fields 11
// and 12 when the mark follows them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct CACHEMAP;

// Keys longer than this never go to a store. A key is the URL of a request
// whose target may hold 8,192 characters (http/header.h HEADER_TARGET_MAX),
// its path with every byte a request line may not hold percent-encoded
// (three characters for one), and a host and port besides.
constexpr size_t JOURNAL_KEY_MAX = 32768;
// The longest line a journal holds, its key and the other fields; a longer
// one is damage. A version of this cache that read lines of at most 8,191
// characters skips the longer ones as damage: it loads a journal written
// here without the objects of keys longer than about 7,900 characters.
constexpr size_t JOURNAL_LINE_MAX = JOURNAL_KEY_MAX + 1024;

struct JournalLine {
    unsigned flags;
    const char* key;
    uint64_t size;
    uint64_t mtime;
    uint64_t atime;
    bool has_freshness; // the four fields below were present
    uint64_t minage;
    uint64_t maxage;
    uint64_t maxnoexp;
    unsigned lmfactor;
    const char* md5; // NULL when the line has no tenth field
    bool has_age;    // the two fields below were present, and closed
    uint64_t response_time; // seconds
    uint64_t initial_age;   // seconds
};

// A key that a journal line can hold: not empty, no TAB, CR or LF, at most
// JOURNAL_KEY_MAX characters.
bool journal_key_storable(const char* key);

// The object's fields as a journal line.
JournalLine journal_line_of(const CACHEMAP* object);

// Room to format the line in: its key and MD5 text, and the numbers.
size_t journal_line_room(const JournalLine& line);

// Writes the line, without line end, into buffer and terminates it;
// returns its length, or 0 when it does not fit (nothing usable then).
size_t journal_format(const JournalLine& line, char* buffer, size_t size);

// Reads a journal file line by line, each line measured by its length, not
// by its first NUL byte. A line holding a NUL byte (what a crash leaves in a
// zero-filled tail) or longer than any line this cache writes is damage and
// skipped whole, up to its own line end, never into the next line.
class JournalReader {
public:
    // Reads from the descriptor, which stays the caller's.
    explicit JournalReader(int fd);
    ~JournalReader();
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    // The next undamaged line, terminated, without its line end (a last
    // line without one counts); NULL at the end of the file or on a read
    // error (errno kept, read_failed() true). Valid until the next call.
    char* next();
    bool read_failed() const { return failed_; }

private:
    bool fill();

    int fd_;
    char* buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
    bool skipping_ = false; // inside an overlong line
};

// Parses `text` in place (TABs and the line end are overwritten): true and
// the fields in `line` (pointing into text), or false for a line that is
// not taken (see above).
bool journal_parse(char* text, JournalLine* line);
