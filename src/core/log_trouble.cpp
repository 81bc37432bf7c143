#include "core/log_trouble.h"

#include <string.h>

#include "core/log.h"

bool LogTrouble::fails(int error) {
    if (failure != 0)
        return false;
    failure = error;
    return true;
}

void LogTrouble::loses(uint64_t count) {
    lost += count;
}

bool LogTrouble::resumes(uint64_t* lost_meanwhile) {
    if (failure == 0)
        return false;
    *lost_meanwhile = lost;
    failure = 0;
    lost = 0;
    return true;
}

void log_trouble_say_failure(int error, const char* writer, const char* failed, const char* path,
                             const char* meanwhile) {
    putlog(LOG_ERROR, "[system: write:%d:%s], in %s, %s %s: %s", error, strerror(error), writer,
           failed, path, meanwhile);
}

void log_trouble_say_resumed(const char* path, uint64_t lost, const char* units) {
    putlog(LOG_ERROR, "logfile %s written again, %llu %s lost", path,
           static_cast<unsigned long long>(lost), units);
}
