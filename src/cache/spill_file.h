// The followers' spill file: where the bytes of a copy let go while followed
// (follow_window.h) wait for the followers behind the others, once more of
// them are held than memory may hold. One unlinked temporary file per
// window, in the general section's temporary directory; bytes go at their
// body offsets (the file is sparse below the first), and the blocks of
// bytes every follower has taken are given back to the system.
//
// Contract:
// - spill_open makes the file already unlinked (nobody else can open it,
//   and it is gone with its descriptor, whatever becomes of the process);
//   -1 with the errno in *error when it cannot.
// - spill_write writes all of it or fails: 0, or the errno (ENOSPC for a
//   full file system, EIO, ...). spill_read reads all of it or fails: the
//   count, or -1 (errno set). A short file is an error (EIO).
// - spill_punch gives back the blocks of a range; a failure costs only
//   room, and is ignored.
// - None of them logs: the caller says what the failure means.
// - They touch the disk: never called with the cache's lock held.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// The directory spill files go to: the general section's temporary
// directory ("/tmp" without one). Takes the general section's lock.
std::string spill_directory();
int spill_open(const std::string& directory, int* error);
int spill_write(int fd, const char* data, size_t length, uint64_t at);
long spill_read(int fd, char* to, size_t length, uint64_t at);
void spill_punch(int fd, uint64_t from, uint64_t to);
