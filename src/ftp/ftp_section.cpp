/*
 * Binds the ftp section's settings to its global fields by index and keeps pointers to their
 * values, so a change to a field is seen on the next read; the numeric ones are handed out through
 * atomic_read, and the timeout alone gets a condition on its value.
 */
#include "ftp/ftp_section.h"

FtpSection* ftp_section = nullptr;

FtpSection::FtpSection()
    : Section("ftp", SECTION_RWLOCK),
      user(&global_field(2, FIELD_STRING).text),
      password(&global_field(3, FIELD_STRING).text),
      passive_(&global_field(0, FIELD_BOOL).value),
      timeout_(&global_field(1, FIELD_INT).value),
      sortorder_(&global_field(4, FIELD_STRING_SELECT_ONE).value),
      sortfield_(&global_field(5, FIELD_STRING_SELECT_ONE).value) {
    // 0 or less would be no wait at all for a server's reply.
    globals[1].condition = &FIELD_POSITIVE;
}

// Read on each call rather than cached, so a setting changed meanwhile takes effect at once.
int FtpSection::passive_get() const {
    return atomic_read(passive_);
}

int FtpSection::timeout_get() const {
    return atomic_read(timeout_);
}

int FtpSection::sortorder_get() const {
    return atomic_read(sortorder_);
}

int FtpSection::sortfield_get() const {
    return atomic_read(sortfield_);
}
