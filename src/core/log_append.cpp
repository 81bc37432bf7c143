#include "core/log_append.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Takes the last `cut` bytes the file got back out of it. Only when the
// file ends where our write left it: a file emptied or written under the
// log meanwhile (logrotate's copytruncate) must not lose what is not ours.
bool take_back(int fd, size_t cut) {
    off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat status;
    if (end < static_cast<off_t>(cut) || fstat(fd, &status) != 0 || status.st_size != end)
        return false;
    int rc;
    do
        rc = ftruncate(fd, end - static_cast<off_t>(cut));
    while (rc == -1 && errno == EINTR);
    return rc == 0;
}

bool out_of_room(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// The length of the longest start of text[0, length), made of whole lines,
// that the file system has room for: the room is claimed at the file's end
// (fallocate, the file's size unchanged), so the write that follows cannot
// run out of it half-way, and a reader never meets a line cut for a
// moment. A disk without room for the whole text gets the lines that fit,
// found by halving. `length` when room cannot be claimed here (a pipe, a
// file system without fallocate): the write alone tells. *refused gets
// the reason when less than `length` fits.
size_t claim_room(int fd, const char* text, size_t length, int* refused) {
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0)
        return length;
    size_t wanted = length;
    for (;;) {
        if (fallocate(fd, FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(wanted)) == 0)
            return wanted;
        if (errno == EINTR)
            continue;
        if (!out_of_room(errno))
            return length;
        *refused = errno;
        // The longest start of whole lines within the first half, or the
        // first line alone.
        size_t half = wanted / 2;
        while (half > 0 && text[half - 1] != '\n')
            half--;
        if (half == 0) {
            const char* first_end = static_cast<const char*>(memchr(text, '\n', wanted));
            if (first_end == nullptr || static_cast<size_t>(first_end - text) + 1 >= wanted)
                return 0;
            half = static_cast<size_t>(first_end - text) + 1;
        }
        wanted = half;
    }
}

} // namespace

LogAppend log_append_lines(int fd, const char* text, size_t length, size_t owed) {
    LogAppend result = {0, 0, 0};
    int refused = 0;
    size_t room = claim_room(fd, text, length, &refused);
    while (result.written < room) {
        ssize_t written = write(fd, text + result.written, room - result.written);
        if (written > 0) {
            result.written += static_cast<size_t>(written);
        } else if (written == 0) {
            result.error = EIO; // a file that takes nothing would loop for ever
            break;
        } else if (errno != EINTR) {
            result.error = errno;
            break;
        }
    }
    if (result.error == 0 && room < length)
        result.error = refused;
    if (result.error == 0)
        return result;
    size_t whole = result.written;
    while (whole > 0 && text[whole - 1] != '\n')
        whole--;
    size_t cut = result.written - whole;
    if (cut > 0) {
        if (take_back(fd, cut)) {
            result.written = whole;
        } else {
            // The file keeps the start of the line: the rest completes it.
            const char* rest = text + result.written;
            const char* end = static_cast<const char*>(memchr(rest, '\n', length - result.written));
            result.owed = end != nullptr ? static_cast<size_t>(end - rest) + 1
                                         : length - result.written;
        }
    }
    // What was owed before and is not written yet still is.
    if (owed > result.written)
        result.owed = std::max(result.owed, owed - result.written);
    return result;
}

size_t log_lines_in(const char* text, size_t length) {
    return static_cast<size_t>(std::count(text, text + length, '\n'));
}
