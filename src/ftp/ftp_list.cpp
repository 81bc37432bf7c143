#include "ftp/ftp_list.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/regexp.h"
#include "http/http_text.h"

namespace {

const char SOURCE[] = "src/ftp_list";

// Longest name kept from a listing line; longer names are cut.
constexpr size_t NAME_MAX_LENGTH = 2559;

// Columns before the name: mode, links, owner, [group,] size, three date words.
constexpr int COLUMNS_WITHOUT_GROUP = 8;
constexpr int COLUMNS_WITH_GROUP = 9;

char* copy_checked(const char* text, size_t length) {
    char* copy = xstrndup(text, length);
    if (copy == NULL)
        FATAL_ALLOC(SOURCE, length + 1);
    return copy;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The words of one line, as offsets into it: the first `limit` words are
// recorded, all are counted (up to a word that is exactly "->" when asked).
struct Words {
    static constexpr int MAX = COLUMNS_WITH_GROUP;
    const char* start[MAX];
    size_t length[MAX];
    int count; // every word, or the words before "->" with stop_at_arrow
};

void split_words(const char* line, bool stop_at_arrow, Words* words) {
    words->count = 0;
    const char* p = line;
    for (;;) {
        while (is_blank(*p))
            p++;
        if (*p == '\0')
            return;
        const char* word = p;
        while (*p != '\0' && !is_blank(*p))
            p++;
        size_t length = static_cast<size_t>(p - word);
        if (stop_at_arrow && length == 2 && word[0] == '-' && word[1] == '>')
            return;
        if (words->count < Words::MAX) {
            words->start[words->count] = word;
            words->length[words->count] = length;
        }
        words->count++;
    }
}

// Permission bits of the mode column, read from the word alone: the text
// after a short mode word must not be taken for its missing letters.
unsigned permission_bits(const char* mode, size_t length) {
    char word[11];
    size_t kept = length < 10 ? length : 10;
    memcpy(word, mode, kept);
    word[kept] = '\0';
    return mode_parse(word);
}

// Reads a size column: decimal digits only, 64-bit. False for anything else.
bool read_size(const char* text, size_t length, uint64_t* size) {
    if (length == 0 || length > 20)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *size = value;
    return true;
}

// The date columns "Mon dd hh:mm" or "Mon dd yyyy" (midnight). The first
// form gives no year: servers write it for dates of the last months, so
// the year is this one (local time), or the last one when this year's date
// would lie ahead (December's files listed in January). A day's grace
// covers the server's time zone. Fields that cannot be read stay 0.
struct tm read_date(const Words& words, int first) {
    char text[128];
    snprintf(text, sizeof text, "%.*s %.*s %.*s", static_cast<int>(words.length[first]),
             words.start[first], static_cast<int>(words.length[first + 1]),
             words.start[first + 1], static_cast<int>(words.length[first + 2]),
             words.start[first + 2]);
    struct tm date;
    memset(&date, 0, sizeof date);
    bool has_time = memchr(words.start[first + 2], ':', words.length[first + 2]) != NULL;
    if (has_time) {
        strptime(text, "%b %d %H:%M", &date);
        time_t now = time(NULL);
        struct tm local;
        if (localtime_r(&now, &local) != NULL) {
            date.tm_year = local.tm_year;
            struct tm dated = date;
            if (timegm(&dated) > now + 86400)
                date.tm_year--;
        }
    } else {
        strptime(text, "%b %d %Y", &date);
    }
    return date;
}

// The columns of one listing line read with the listing's layout, as
// offsets into the line: nothing is copied until the entry is kept.
struct LineFields {
    Words words;
    int columns;
    uint64_t size;
    const char* name;
    size_t name_length;
    bool is_dir;
    bool is_link;
};

// Reads one listing line (without its line end) with the listing's layout.
// False when the line does not fit the layout, or when its name is longer
// than NAME_MAX_LENGTH: a name cut short would stand for another name.
bool read_fields(const char* line, int columns, LineFields* fields) {
    split_words(line, false, &fields->words);
    const Words& words = fields->words;
    if (columns < COLUMNS_WITHOUT_GROUP || words.count < columns)
        return false;
    fields->columns = columns;
    int size_column = columns == COLUMNS_WITHOUT_GROUP ? 3 : 4;
    if (!read_size(words.start[size_column], words.length[size_column], &fields->size))
        return false;

    // The name is the rest of the line after the one blank that follows the
    // date, blanks kept: a name that begins with a blank is not the shorter
    // name after it.
    const char* name = words.start[columns - 2] + words.length[columns - 2] + 1;
    size_t name_length = strlen(name);
    if (words.start[0][0] == 'l') {
        const char* arrow = strstr(name, " ->");
        if (arrow != NULL && arrow > name)
            name_length = static_cast<size_t>(arrow - name);
    }
    if (name_length > NAME_MAX_LENGTH)
        return false;
    fields->name = name;
    fields->name_length = name_length;
    fields->is_dir = words.start[0][0] == 'd';
    fields->is_link = words.start[0][0] == 'l';
    return true;
}

// Whether the entry of these fields is named `wanted` (a directory's name
// as the list writes it, with its final "/").
bool fields_named(const LineFields& fields, const std::string& wanted) {
    size_t length = fields.name_length;
    bool slash = fields.is_dir && (length == 0 || fields.name[length - 1] != '/');
    if (wanted.size() != length + (slash ? 1 : 0) || memcmp(wanted.data(), fields.name, length) != 0)
        return false;
    return !slash || wanted[length] == '/';
}

// A new entry of the fields, appended after `last`.
dir_t* append_entry(const LineFields& fields, dir_t* last) {
    const Words& words = fields.words;
    int size_column = fields.columns == COLUMNS_WITHOUT_GROUP ? 3 : 4;
    char* owner = copy_checked(words.start[2], words.length[2]);
    char* group = fields.columns == COLUMNS_WITHOUT_GROUP
                      ? copy_checked("unknown", 7)
                      : copy_checked(words.start[3], words.length[3]);
    char* name = copy_checked(fields.name, fields.name_length);
    struct tm date = read_date(words, size_column + 1);
    dir_t* entry = dir_list_add(last, fields.is_dir ? 1 : 0,
                                permission_bits(words.start[0], words.length[0]), owner, group,
                                fields.size, date, name);
    entry->is_link = fields.is_link ? 1 : 0;
    free(owner);
    free(group);
    free(name);
    return entry;
}

// True when pair (a, b) stands in the wrong order for the sort.
bool out_of_order(const dir_t* a, const dir_t* b, int order, int field) {
    bool ascending = order == DIR_SORT_ASCENDING;
    switch (field) {
    case DIR_SORT_NAME: {
        int compared = strcasecmp(a->name, b->name);
        return ascending ? compared > 0 : compared < 0;
    }
    case DIR_SORT_SIZE:
        if (a->is_dir != b->is_dir)
            return ascending ? b->is_dir != 0 : a->is_dir != 0;
        return ascending ? b->size < a->size : a->size < b->size;
    case DIR_SORT_DATE:
        return ascending ? b->time < a->time : a->time < b->time;
    default:
        return false;
    }
}

// Stable merge of two sorted, NULL-terminated chains linked by `next` only.
dir_t* merge(dir_t* left, dir_t* right, int order, int field) {
    dir_t head;
    head.next = NULL;
    dir_t* tail = &head;
    while (left != NULL && right != NULL) {
        if (out_of_order(left, right, order, field)) {
            tail->next = right;
            right = right->next;
        } else {
            tail->next = left;
            left = left->next;
        }
        tail = tail->next;
    }
    tail->next = left != NULL ? left : right;
    return head.next;
}

// Bottom-up merge sort of a chain linked by `next`: no recursion, so a huge
// listing cannot exhaust a worker's stack.
dir_t* merge_sort(dir_t* list, int order, int field) {
    // runs[k] holds a sorted chain of 2^k entries, or NULL.
    dir_t* runs[64] = {};
    while (list != NULL) {
        dir_t* run = list;
        list = list->next;
        run->next = NULL;
        int k = 0;
        for (; runs[k] != NULL; k++) {
            run = merge(runs[k], run, order, field);
            runs[k] = NULL;
        }
        runs[k] = run;
    }
    dir_t* sorted = NULL;
    for (dir_t* run : runs)
        if (run != NULL)
            sorted = sorted == NULL ? run : merge(run, sorted, order, field);
    return sorted;
}

void entry_free(dir_t* entry) {
    if (entry->owner == NULL || entry->group == NULL || entry->name == NULL)
        FATAL(SOURCE);
    free(entry->owner);
    free(entry->group);
    free(entry->name);
    free(entry);
}

} // namespace

DirListReader::DirListReader(const char* wanted)
    : wanted_(wanted != NULL ? wanted : ""), has_wanted_(wanted != NULL) {}

DirListReader::~DirListReader() {
    dir_list_free(first_);
}

void DirListReader::Feed(const char* data, size_t length) {
    while (length > 0) {
        if (done()) // the entry asked for is in: the rest is passed over
            return;
        const char* newline = static_cast<const char*>(memchr(data, '\n', length));
        size_t piece = newline != NULL ? static_cast<size_t>(newline - data) : length;
        if (!overlong_) {
            if (partial_.size() + piece > DIR_LINE_MAX) {
                // Kept only as far as the log shows it.
                partial_.append(data, DIR_LINE_MAX - partial_.size());
                overlong_ = true;
            } else {
                partial_.append(data, piece);
            }
        }
        if (newline == NULL)
            return;
        data += piece + 1;
        length -= piece + 1;
        LineEnded();
    }
}

void DirListReader::End(bool whole) {
    if (whole && (!partial_.empty() || overlong_))
        LineEnded();
    partial_.clear();
    overlong_ = false;
}

dir_t* DirListReader::Take() {
    dir_t* first = first_;
    first_ = NULL;
    last_ = NULL;
    return first;
}

void DirListReader::LineEnded() {
    // The buffer is kept for the next line: no allocation per line.
    ReadLine(partial_, overlong_);
    partial_.clear();
    overlong_ = false;
}

void DirListReader::ReadLine(std::string& line, bool overlong) {
    // The CR of a CR LF line end; any other CR belongs to the name, which
    // must not pass for the shorter name before it.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const char* text = line.c_str();
    const char* start = text;
    while (is_blank(*start))
        start++;
    // A NUL would end the name early, and no name holds one.
    bool holds_nul = memchr(text, '\0', line.size()) != NULL;
    if (*start == '\0' && !overlong && !holds_nul)
        return; // an empty line
    if (strncasecmp(start, "total", 5) == 0)
        return;
    if (overlong || holds_nul) {
        putlog(LOG_ERROR, "FTP: unparsable ftp dir entry: %s%s", text, overlong ? "..." : "");
        return;
    }
    // Until a line has been read the layout is open: a line the proxy
    // cannot read (a server's message, a line of another format) must not
    // fix it for the lines after it.
    int layout = columns_;
    if (layout == 0) {
        Words words;
        split_words(text, true, &words);
        layout = words.count < COLUMNS_WITH_GROUP ? words.count : COLUMNS_WITH_GROUP;
    }
    LineFields fields;
    if (!read_fields(text, layout, &fields)) {
        putlog(LOG_ERROR, "FTP: unparsable ftp dir entry: %s", text);
        return;
    }
    columns_ = layout;
    if (has_wanted_ && !fields_named(fields, wanted_))
        return;
    last_ = append_entry(fields, last_);
    if (first_ == NULL)
        first_ = last_;
}

dir_t* dir_list_parse(const Filebuf* listing) {
    if (listing == NULL)
        return NULL;
    DirListReader reader;
    if (listing->size > 0)
        reader.Feed(listing->data, listing->size);
    reader.End(true);
    return reader.Take();
}

dir_t* dir_list_add(dir_t* list, int is_dir, unsigned mode, const char* owner, const char* group,
                    uint64_t size, struct tm date, const char* name) {
    if (owner == NULL || group == NULL || name == NULL)
        FATAL(SOURCE);
    dir_t* entry = static_cast<dir_t*>(xmalloc(sizeof *entry));
    if (entry == NULL)
        FATAL_ALLOC(SOURCE, sizeof *entry);
    entry->is_dir = is_dir;
    entry->is_link = 0;
    entry->mode = mode;
    entry->owner = copy_checked(owner, strlen(owner));
    entry->group = copy_checked(group, strlen(group));
    size_t name_length = strlen(name);
    bool add_slash = is_dir && (name_length == 0 || name[name_length - 1] != '/');
    entry->name = static_cast<char*>(xmalloc(name_length + 2));
    if (entry->name == NULL)
        FATAL_ALLOC(SOURCE, name_length + 2);
    memcpy(entry->name, name, name_length);
    if (add_slash)
        entry->name[name_length] = '/';
    entry->size = size;
    entry->tm = date;
    struct tm converted = date;
    entry->time = timegm(&converted);

    if (list != NULL) {
        while (list->next != NULL)
            list = list->next;
        list->next = entry;
        entry->prev = list;
    }
    return entry;
}

dir_t* dir_list_filter(dir_t* list, const char* pattern) {
    if (list == NULL || pattern == NULL)
        return list;
    reg_pattern_t* compiled = reg_compile(pattern, REGEXP_ICASE);
    if (compiled == NULL)
        return list; // already logged
    dir_t* first = list;
    dir_t* entry = list;
    while (entry != NULL) {
        dir_t* next = entry->next;
        if (reg_exec(compiled, entry->name) == 0) {
            if (entry->prev != NULL)
                entry->prev->next = next;
            else
                first = next;
            if (next != NULL)
                next->prev = entry->prev;
            entry_free(entry);
        }
        entry = next;
    }
    reg_free(compiled);
    return first;
}

dir_t* dir_list_sort(dir_t* list, int order, int field) {
    if (list == NULL)
        return NULL;
    while (list->prev != NULL)
        list = list->prev;
    if (field != DIR_SORT_NAME && field != DIR_SORT_SIZE && field != DIR_SORT_DATE)
        return list;
    dir_t* first = merge_sort(list, order, field);
    dir_t* prev = NULL;
    for (dir_t* entry = first; entry != NULL; entry = entry->next) {
        entry->prev = prev;
        prev = entry;
    }
    return first;
}

dir_t* dir_list_find(dir_t* list, const char* name) {
    if (name == NULL)
        return NULL;
    for (dir_t* entry = list; entry != NULL; entry = entry->next)
        if (strcmp(entry->name, name) == 0)
            return entry;
    return NULL;
}

void dir_list_free(dir_t* entry) {
    if (entry == NULL)
        return;
    while (entry->prev != NULL)
        entry = entry->prev;
    while (entry != NULL) {
        dir_t* next = entry->next;
        entry_free(entry);
        entry = next;
    }
}
