// Fuzz target of the journal: the reader hands over exactly the lines a
// split at line ends gives, less those holding a NUL byte or too long for a
// line this cache writes; a line that is taken formats back into a line that
// parses to the same fields; keys never hold a line end or TAB.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "cache/journal.h"
#include "fuzz_check.h"

namespace {

bool same_text(const char* a, const char* b) {
    return (a == nullptr) == (b == nullptr) && (a == nullptr || strcmp(a, b) == 0);
}

// The whole input as a journal file, read back line by line.
void check_reader(const uint8_t* data, size_t size) {
    int fd = memfd_create("journal", MFD_CLOEXEC);
    if (fd == -1)
        return;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return;
    }
    lseek(fd, 0, SEEK_SET);
    JournalReader reader(fd);
    const char* text = reinterpret_cast<const char*>(data);
    size_t begin = 0;
    while (begin < size) {
        const char* end = static_cast<const char*>(memchr(text + begin, '\n', size - begin));
        size_t length = (end != nullptr ? static_cast<size_t>(end - text) : size) - begin;
        if (length < JOURNAL_LINE_MAX && memchr(text + begin, '\0', length) == nullptr) {
            const char* line = reader.next();
            FUZZ_CHECK(line != nullptr && strlen(line) == length &&
                       memcmp(line, text + begin, length) == 0);
        }
        begin += length + 1;
    }
    FUZZ_CHECK(reader.next() == nullptr && !reader.read_failed());
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check_reader(data, size);
    if (size >= JOURNAL_LINE_MAX)
        return 0; // the reader never hands a longer line over
    std::string text((const char*)data, size);
    JournalLine line;
    if (!journal_parse(&text[0], &line))
        return 0;
    FUZZ_CHECK(line.key[0] != '\0' && strpbrk(line.key, "\t\r\n") == nullptr);
    FUZZ_CHECK(line.md5 == nullptr || strpbrk(line.md5, "\t\r\n") == nullptr);

    char formatted[JOURNAL_LINE_MAX];
    size_t length = journal_format(line, formatted, sizeof formatted);
    if (length == 0)
        return 0;
    FUZZ_CHECK(length == strlen(formatted));
    JournalLine again;
    FUZZ_CHECK(journal_parse(formatted, &again));
    FUZZ_CHECK(same_text(line.key, again.key) && same_text(line.md5, again.md5));
    FUZZ_CHECK(line.flags == again.flags && line.size == again.size &&
               line.mtime == again.mtime && line.atime == again.atime);
    FUZZ_CHECK(line.has_freshness == again.has_freshness && line.minage == again.minage &&
               line.maxage == again.maxage && line.maxnoexp == again.maxnoexp &&
               line.lmfactor == again.lmfactor);
    FUZZ_CHECK(line.has_age == again.has_age && line.response_time == again.response_time &&
               line.initial_age == again.initial_age);
    return 0;
}
