// FTP directory listings: the reply of a LIST command (the Unix long format
// of "ls -l") parsed into a doubly linked list of dir_t entries, filtered by
// a pattern and sorted by name, size or date for the listing page.
//
// A listing is read line by line as it comes (DirListReader), so that a
// listing of any size can be searched for one entry in little memory; a
// line ends at its line feed, and only the CR of a CR LF line end is taken
// off: a CR inside a name is part of it, never the end of a shorter name.
// A line holding a NUL, a line longer than DIR_LINE_MAX and a name longer
// than 2559 bytes are unreadable: a name cut short would stand for another.
//
// Parsing accepts lines of eight columns (mode, links, owner, size, three
// date words, name; the group is then "unknown") or nine and more (mode,
// links, owner, group, size, three date words, name). The name is all
// that follows the one blank after the date, blanks kept (a leading blank
// too: " a" is not "a"). The first line read decides which of the two
// layouts the whole listing has; lines before it
// that cannot be read (too few columns, a size that is not a decimal
// number: a server's message, a DOS-style line of date, time, size or
// "<DIR>" and name) decide nothing. Empty lines and "total" lines are
// skipped; a line that does not fit the layout is logged as
// "FTP: unparsable ftp dir entry: %s" and skipped, never half read, and the
// lines after it are still read.
//
// Ownership: every entry and its strings are allocated by the checked
// allocator (failure is fatal) and owned by the list; a list is handed around
// by its first entry and released as a whole with dir_list_free. Nothing here
// keeps state or locks; a list belongs to one thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

class Filebuf;

struct dir_t {
    dir_t* next;  // following entry, NULL at the end
    dir_t* prev;  // preceding entry, NULL at the start
    int is_dir;   // 1 when the mode column begins with "d"
    int is_link;  // 1 when it begins with "l": the size and date are the
                  // link's own, not those of the file it leads to
    unsigned mode; // permission bits of the mode column
    char* owner;
    char* group;  // "unknown" for listings without a group column
    uint64_t size; // size column, decimal
    struct tm tm; // date column, broken down; fields not given are 0; a
                  // date given without a year ("Mon dd hh:mm") is of the
                  // last twelve months, never more than a day ahead
    time_t time;  // tm by timegm: the date sort key, and the time the cache
                  // compares with the Last-Modified it stored (written from tm
                  // as a GMT date), so both are on one scale in any time zone
    char* name;   // a link's target is cut off; a directory's name ends in "/"
};

// Sort orders and keys of dir_list_sort.
enum {
    DIR_SORT_ASCENDING = 0,
    DIR_SORT_DESCENDING = 1,
};
enum {
    DIR_SORT_NONE = 0,
    DIR_SORT_NAME = 1,
    DIR_SORT_SIZE = 2,
    DIR_SORT_DATE = 3,
};

// Longest listing line read; a longer one is logged and skipped.
constexpr size_t DIR_LINE_MAX = 16384;

// Reads a LIST reply fed in pieces of any size. With a wanted name only the
// first entry of exactly that name is kept (a directory's with its final
// "/"), and once it is in the rest is passed over unread; without one every
// entry is kept. Memory stays within one line and the entries kept.
class DirListReader {
public:
    explicit DirListReader(const char* wanted = NULL);
    ~DirListReader(); // frees the entries not taken
    DirListReader(const DirListReader&) = delete;
    DirListReader& operator=(const DirListReader&) = delete;

    // Parses the lines the bytes end; an unended rest waits for more.
    void Feed(const char* data, size_t length);
    // The listing ended. `whole`: a last line without its line feed is a
    // line; otherwise it may have been cut inside its name and is dropped.
    void End(bool whole);
    // Hands the entries read (their first, NULL for none) to the caller.
    dir_t* Take();
    // True once the wanted entry is in: nothing more need be fed.
    bool done() const { return has_wanted_ && first_ != NULL; }

private:
    void LineEnded();
    void ReadLine(std::string& line, bool overlong);

    std::string wanted_;
    bool has_wanted_;
    std::string partial_;  // the line being received
    bool overlong_ = false; // it outgrew DIR_LINE_MAX: kept only in part
    int columns_ = 0;       // the layout, fixed by the first line read
    dir_t* first_ = NULL;
    dir_t* last_ = NULL;
};

// The first entry of the list parsed from a LIST reply; NULL when no line
// could be parsed (or for NULL).
dir_t* dir_list_parse(const Filebuf* listing);

// Appends a new entry after the last entry of `list` (NULL starts a list)
// and returns the new entry. The strings are copied; `time` is set from
// `date`; a directory's name gets a final "/" when it lacks one. A NULL
// owner, group or name is an impossible state (fatal).
dir_t* dir_list_add(dir_t* list, int is_dir, unsigned mode, const char* owner, const char* group,
                    uint64_t size, struct tm date, const char* name);

// Removes and frees every entry whose name matches the pattern (case
// insensitive, anywhere in the name); the others keep their order. A
// pattern that does not compile is logged and leaves the list unchanged.
// Returns the new first entry (NULL when every entry matched).
dir_t* dir_list_filter(dir_t* list, const char* pattern);

// Sorts the list in place and returns its new first entry. `order` 0
// ascending, 1 descending; `field` DIR_SORT_NAME (without case),
// DIR_SORT_SIZE (ascending puts directories first, descending files first)
// or DIR_SORT_DATE; any other field leaves the list as it is. Equal entries
// keep their order. O(n log n).
dir_t* dir_list_sort(dir_t* list, int order, int field);

// The first entry whose name equals `name` exactly, or NULL.
dir_t* dir_list_find(dir_t* list, const char* name);

// Frees the whole list `entry` belongs to (any entry of it will do); NULL is
// allowed.
void dir_list_free(dir_t* entry);
