/*
 * Backs spill files: opens an already unlinked temporary file in the configured temporary
 * directory, then writes and reads exact byte ranges at given offsets and punches holes in ranges
 * no longer needed. Reads and writes loop over partial transfers and retry on EINTR.
 */
#include "cache/spill_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "config/general.h"

std::string spill_directory() {
    std::string directory = general_section != nullptr ? general_section->tempdir_get() : "";
    return directory.empty() ? "/tmp" : directory;
}

int spill_open(const std::string& directory, int* error) {
    int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd != -1)
        return fd;
    // These errno values mean the file system or kernel lacks O_TMPFILE; any other failure is
    // returned as it is.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        *error = errno;
        return -1;
    }
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = directory + "/kestrivan-spill-XXXXXX";
    fd = mkostemp(&path[0], O_CLOEXEC);
    if (fd == -1) {
        *error = errno;
        return -1;
    }
    unlink(path.c_str());
    return fd;
}

int spill_write(int fd, const char* data, size_t length, uint64_t at) {
    while (length > 0) {
        ssize_t written = pwrite(fd, data, length, static_cast<off_t>(at));
        if (written == -1) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A zero-byte write would loop for ever, so it is reported as EIO.
        if (written == 0)
            return EIO;
        data += written;
        length -= static_cast<size_t>(written);
        at += static_cast<uint64_t>(written);
    }
    return 0;
}

long spill_read(int fd, char* to, size_t length, uint64_t at) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, to + done, length - done, static_cast<off_t>(at + done));
        if (got == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // End of file before `length` bytes is the short-file error.
        if (got == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(done);
}

void spill_punch(int fd, uint64_t from, uint64_t to) {
    // An empty or reversed range does nothing; FALLOC_FL_KEEP_SIZE frees blocks without shortening
    // the file.
    if (to > from)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(to - from));
}
