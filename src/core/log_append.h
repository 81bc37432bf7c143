// Appending whole lines to a log file opened with O_APPEND, on a disk that
// may fill up (ENOSPC), a file that may reach the size limit (EFBIG) or a
// device that may fail (EIO).
//
// A write that fails part-way leaves the file ending in a cut line, onto
// which the next line written once there is room would be spliced.
// log_append_lines first claims room at the file's end for what it is
// about to write (fallocate, the size unchanged) and writes only the whole
// lines it got room for, so a reader never meets a cut line, not even for
// a moment. Where room cannot be claimed (a file system without fallocate)
// or a write fails all the same (EFBIG, EIO), it takes the cut part back
// out of the file (it truncates the file to the end of the last line
// written whole). Either way the file holds whole lines only, and the lines
// not written can be written later, whole, or be lost whole. Should the
// take-back be impossible (the file changed under the log, or the
// truncation fails), the rest of the cut line is owed: the caller writes
// it before anything else, which completes the line, and never drops it.
//
// Cost: a seek and a fallocate beside each write; the logs write in
// batches.
#pragma once

#include <stddef.h>

struct LogAppend {
    size_t written; // bytes of the text now in the file
    size_t owed;    // bytes after `written` that must be written next, first
    int error;      // errno of the failed write; 0 when every byte went in
};

// Writes text[0, length) to fd: whole lines (each ending in a line feed),
// except that the first `owed` bytes may complete a line the file holds in
// part (the owed bytes of an earlier call, or text the file lacks before
// its next line: a legend, a missing line end).
LogAppend log_append_lines(int fd, const char* text, size_t length, size_t owed);

// The lines of text[0, length): its line feeds.
size_t log_lines_in(const char* text, size_t length);
