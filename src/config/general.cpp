/*
 * Turns the "general" configuration section into values the proxy reads at run time. The section
 * constructor binds pointers to six global fields and declares the entry layout with its
 * conditions. update() then hands the header-size limit to the header reader and rebuilds one
 * General record per entry, each compiling its own MIME pattern. Per-connection getters go through
 * entry_value, which takes the read lock, picks the first enabled entry matching the connection's
 * groups and profiles, and reads one member from it or returns a default. The two-argument
 * string_to_html also lives here, because it needs the line length.
 */
#include "config/general.h"

#include "auth/profiles.h"
#include "core/misc.h"
#include "http/header_io.h"
#include "net/connection.h"

// Stays null until something assigns it; string_to_html checks for that and falls back to a line
// length of 0.
GeneralSection* general_section = nullptr;

namespace {

// Field positions of a General entry.
enum {
    // Each constant indexes item.fields, so this order must match the type list given to
    // subsection_at in the section constructor: G_ENABLED is field 0 (FIELD_BOOL) and G_VIA is
    // field 15 (FIELD_BOOL).
    G_ENABLED, G_COMMENT, G_GROUPS, G_PROFILES, G_CONNECT_TIMEOUT, G_TIMEOUT,
    G_KEEPALIVE_TIMEOUT, G_MAX_DOWNLOAD_BUFFER, G_MAX_UPLOAD_BUFFER, G_BUFFER_WAIT,
    G_CONNECT_PORTS, G_COMPRESS_MIME, G_COMPRESS_OUT, G_COMPRESS_IN, G_X_FORWARDED_FOR, G_VIA,
};

// Time-outs without a matching entry, in seconds.
const int DEFAULT_TIMEOUT = 60;

bool header_size_in_range(int64_t size) {
    // Both bounds are inclusive, so a size equal to either limit is accepted.
    return size >= HEADER_BLOCK_MAX_LEAST && size <= HEADER_BLOCK_MAX_MOST;
}

// Below the least, the longest request line would not fit; above the most,
// one client sending a header slowly could hold more than its share.
const FieldCondition HEADER_SIZE_RANGE = {"a size from 16K to 1M", header_size_in_range};

} // namespace

// Every field is read by its enum position from the field's parsed members (value, uvalue, list,
// portlist, text), so the item must have the layout the section constructor declared.
// compress_mime_regex starts as NULL, so an empty pattern leaves it unset.
General::General(const Item& item)
    : enabled(item.fields[G_ENABLED].value),
      comment(item.fields[G_COMMENT].text),
      groups(item.fields[G_GROUPS].list),
      profiles(item.fields[G_PROFILES].list),
      connect_timeout(item.fields[G_CONNECT_TIMEOUT].value),
      timeout(item.fields[G_TIMEOUT].value),
      keepalive_timeout(item.fields[G_KEEPALIVE_TIMEOUT].value),
      max_download_buffer(item.fields[G_MAX_DOWNLOAD_BUFFER].uvalue),
      max_upload_buffer(item.fields[G_MAX_UPLOAD_BUFFER].uvalue),
      buffer_wait(item.fields[G_BUFFER_WAIT].value),
      connect_ports(item.fields[G_CONNECT_PORTS].portlist),
      compress_mime(item.fields[G_COMPRESS_MIME].text),
      compress_mime_regex(NULL),
      compress_out(item.fields[G_COMPRESS_OUT].value),
      compress_in(item.fields[G_COMPRESS_IN].value),
      x_forwarded_for(item.fields[G_X_FORWARDED_FOR].value),
      via(item.fields[G_VIA].value) {
    compile();
}

// The pattern pointer is not copied. The copy compiles compress_mime again, so each record frees
// only its own pattern in its destructor and no pattern is freed twice.
General::General(const General& other)
    : enabled(other.enabled), comment(other.comment), groups(other.groups),
      profiles(other.profiles), connect_timeout(other.connect_timeout), timeout(other.timeout),
      keepalive_timeout(other.keepalive_timeout), max_download_buffer(other.max_download_buffer),
      max_upload_buffer(other.max_upload_buffer), buffer_wait(other.buffer_wait),
      connect_ports(other.connect_ports), compress_mime(other.compress_mime),
      compress_mime_regex(NULL), compress_out(other.compress_out),
      compress_in(other.compress_in), x_forwarded_for(other.x_forwarded_for), via(other.via) {
    compile();
}

General::~General() {
    // NULL when the pattern was empty or did not compile, and then there is nothing to free.
    if (compress_mime_regex != NULL)
        reg_free(compress_mime_regex);
}

// A pattern that does not compile is logged by reg_compile and leaves the
// entry without one, so it never allows compression.
void General::compile() {
    if (!compress_mime.empty())
        compress_mime_regex = reg_compile(compress_mime.c_str(), REGEXP_ICASE);
}

// The positions passed to global_field are the indexes the conditions below use: globals[2] is the
// line length and globals[5] is the header block size.
GeneralSection::GeneralSection()
    : Section("general", SECTION_RWLOCK),
      hostname(&global_field(0, FIELD_STRING).text),
      tempdir(&global_field(1, FIELD_STRING).text),
      linelength(&global_field(2, FIELD_INT).value),
      poolsize(&global_field(3, FIELD_INT).value),
      pooltimeout(&global_field(4, FIELD_INT).value),
      maxheadersize(&global_field(5, FIELD_FILE_SIZE).uvalue) {
    // A negative line length, number of idle connections or seconds means
    // nothing that could be honoured.
    globals[2].condition = &FIELD_NOT_NEGATIVE;
    globals[3].condition = &FIELD_NOT_NEGATIVE;
    globals[4].condition = &FIELD_NOT_NEGATIVE;
    globals[5].condition = &HEADER_SIZE_RANGE;
    // These sixteen types are the entry layout in G_ order. A change here must be matched in the
    // enum, or General's constructor reads the wrong fields.
    FieldVector& entry = subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST,
                                           FIELD_STRING_LIST, FIELD_INT, FIELD_INT, FIELD_INT,
                                           FIELD_FILE_SIZE, FIELD_FILE_SIZE, FIELD_INT,
                                           FIELD_PORT_RANGE_LIST, FIELD_STRING, FIELD_BOOL,
                                           FIELD_BOOL, FIELD_BOOL, FIELD_BOOL})
                             .fields;
    // A time-out of 0 or less would let a stalled client or server hold
    // its connection for ever; a buffer wait of 0 is no limit, as it says.
    entry[G_CONNECT_TIMEOUT].condition = &FIELD_POSITIVE;
    entry[G_TIMEOUT].condition = &FIELD_POSITIVE;
    entry[G_KEEPALIVE_TIMEOUT].condition = &FIELD_POSITIVE;
    entry[G_BUFFER_WAIT].condition = &FIELD_NOT_NEGATIVE;
}

GeneralSection::~GeneralSection() {
    // Clearing the records frees each compiled MIME pattern through ~General.
    generals.clear();
}

// The header limit is handed over first, and then the records are rebuilt from scratch. This way
// an entry that was removed or reordered never survives from an earlier load. Any pointer returned
// by find() into the old list is invalid after this.
void GeneralSection::update() {
    header_block_max_set(*maxheadersize);
    generals.clear();
    for (const Item& item : subsections[0].items)
        generals.emplace_back(item);
}

// Read with atomic_read instead of the section lock, unlike the string globals below.
int GeneralSection::linelength_get() {
    return atomic_read(linelength);
}

int GeneralSection::poolsize_get() {
    return atomic_read(poolsize);
}

int GeneralSection::pooltimeout_get() {
    return atomic_read(pooltimeout);
}

// The string is copied while the read lock is held, so the caller keeps a stable value even if a
// reload later replaces the field text.
std::string GeneralSection::hostname_get() {
    read_lock();
    std::string copy = *hostname;
    unlock();
    return copy;
}

std::string GeneralSection::tempdir_get() {
    read_lock();
    std::string copy = *tempdir;
    unlock();
    return copy;
}

// Entries are tried in configuration order, and the first enabled one whose group list and profile
// list both match wins. A broad entry placed early therefore hides later, narrower ones, and a
// disabled entry is skipped even if it matches.
const General* GeneralSection::find(const CONNECTION_T* connection) const {
    for (const General& entry : generals) {
        if (entry.enabled != 0 && directory_names_find(connection->user_groups, entry.groups) &&
            profile_find(connection->profiles, entry.profiles))
            return &entry;
    }
    return NULL;
}

// The read callback runs while the lock is held, and its result is copied before unlock, so no
// pointer into generals escapes the lock. For example, with no matching entry ctimeout_get gets
// the fallback of 60.
template <typename Result, typename Read>
Result GeneralSection::entry_value(const CONNECTION_T* connection, Result fallback, Read read) {
    read_lock();
    const General* entry = find(connection);
    Result result = entry != NULL ? read(*entry) : fallback;
    unlock();
    return result;
}

int GeneralSection::ctimeout_get(CONNECTION_T* connection) {
    return entry_value(connection, DEFAULT_TIMEOUT,
                       [](const General& entry) { return entry.connect_timeout; });
}

// The result is also written to connection->timeout, and that includes the default of 60 when no
// entry matches.
int GeneralSection::timeout_get(CONNECTION_T* connection) {
    connection->timeout =
        entry_value(connection, DEFAULT_TIMEOUT, [](const General& entry) { return entry.timeout; });
    return connection->timeout;
}

int GeneralSection::keeptimeout_get(CONNECTION_T* connection) {
    connection->keepalive_timeout = entry_value(
        connection, DEFAULT_TIMEOUT, [](const General& entry) { return entry.keepalive_timeout; });
    return connection->keepalive_timeout;
}

unsigned GeneralSection::maxdbuffer_get(CONNECTION_T* connection) {
    // With no matching entry the limit is 0.
    return entry_value(connection, 0u,
                       [](const General& entry) { return unsigned{entry.max_download_buffer}; });
}

unsigned GeneralSection::maxubuffer_get(CONNECTION_T* connection) {
    return entry_value(connection, 0u,
                       [](const General& entry) { return unsigned{entry.max_upload_buffer}; });
}

int GeneralSection::bufferwait_get(CONNECTION_T* connection) {
    return entry_value(connection, 0, [](const General& entry) { return entry.buffer_wait; });
}

int GeneralSection::cportrange_check(CONNECTION_T* connection, int port) {
    // The fallback is 1, so when no entry matches a CONNECT to any port is allowed. A matching
    // entry allows only the ports in its range list.
    return entry_value(connection, 1,
                       [port](const General& entry) { return entry.connect_ports.has(port); });
}

int GeneralSection::encodemime_check(CONNECTION_T* connection, const char* mime) {
    // Yields 0 when the entry's pattern is empty or failed to compile, or when no MIME type is
    // given. A reg_exec result of 0 counts as a match.
    return entry_value(connection, 0, [mime](const General& entry) {
        return entry.compress_mime_regex != NULL && mime != NULL &&
                       reg_exec(entry.compress_mime_regex, mime) == 0
                   ? 1
                   : 0;
    });
}

int GeneralSection::compressout_get(CONNECTION_T* connection) {
    return entry_value(connection, 0, [](const General& entry) { return entry.compress_out; });
}

int GeneralSection::compressin_get(CONNECTION_T* connection) {
    return entry_value(connection, 0, [](const General& entry) { return entry.compress_in; });
}

int GeneralSection::xforwardedfor_get(CONNECTION_T* connection) {
    return entry_value(connection, 0, [](const General& entry) { return entry.x_forwarded_for; });
}

int GeneralSection::via_get(CONNECTION_T* connection) {
    return entry_value(connection, 0, [](const General& entry) { return entry.via; });
}

// Declared with the three-argument form in core/misc.h; defined here, where
// the line length is kept.
char* string_to_html(const char* text, int flags) {
    // Before the section exists the line length is 0, and that value is passed through to the
    // three-argument form.
    int line_length = general_section != NULL ? general_section->linelength_get() : 0;
    return string_to_html(text, flags, line_length);
}
