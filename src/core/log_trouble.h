// A log file that cannot be written (a full disk, a failing device) is
// said once, when its writing fails, and once more when it is written
// again, with how many records or lines it lost meanwhile, however often
// its writer tries in between: a log written at every batch or interval
// would otherwise repeat its failure in the error log at every try. The
// error log, the access logs and the performance log each keep one
// LogTrouble, guarded as their file is.
//
// The two lines, both at LOG_ERROR:
//   "[system: write:<errno>:<text>], in <writer>, <failed> <path>: <meanwhile>"
//   "logfile <path> written again, <n> <units> lost"
#pragma once

#include <stdint.h>

struct LogTrouble {
    int failure = 0;   // errno of the failure said; 0 while the log is written
    uint64_t lost = 0; // records or lines lost since the failure began

    // A write failed with `error` (not 0): true when the log was written
    // until now, so that the failure is to be said.
    bool fails(int error);
    // `count` more records or lines lost, counted until the log resumes.
    void loses(uint64_t count);
    // The log was written: true when it had failed, so that its being
    // written again is to be said; *lost gets what it lost meanwhile, and
    // the trouble is over.
    bool resumes(uint64_t* lost);
};

// The failure line (see above). errno is kept.
void log_trouble_say_failure(int error, const char* writer, const char* failed, const char* path,
                             const char* meanwhile);

// The line of a log written again (see above). errno is kept.
void log_trouble_say_resumed(const char* path, uint64_t lost, const char* units);
