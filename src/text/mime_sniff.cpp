// The type of a body of unknown type, sniffed; see mime_sniff.h.
#include "text/mime_sniff.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string_view>

namespace {

// Takes tab, LF, FF, CR and space; vertical tab (0x0B) is left out here and added only by
// chromium_whitespace.
bool whitespace_byte(unsigned char c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Matches control bytes other than tab, LF, FF, CR and ESC (0x1B), so a body using escape
// sequences is not counted as binary for that byte alone.
bool binary_data_byte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool tag_terminating_byte(unsigned char c) {
    return c == 0x20 || c == 0x3E;
}

// One row of a pattern table. `mask` NULL: every byte counts whole.
struct pattern_t {
    const char* bytes;
    // Comes from PATTERN as sizeof minus one, so embedded zero bytes count, where strlen would
    // stop at the first one.
    size_t length;
    // When not NULL, it is as long as `bytes`; the pattern bytes are already masked, so a masked
    // input byte must equal them exactly.
    const char* mask;
    bool skip_whitespace;
    const char* type;
};

// Needs a string literal for `bytes`; sizeof on a pointer would give the wrong length.
#define PATTERN(bytes, mask, skip, type) {bytes, sizeof(bytes) - 1, mask, skip, type}

// The pattern matching algorithm: leading whitespace bytes skipped when the
// row says so, then every byte of the pattern against the input's, masked.
bool pattern_matches(const unsigned char* input, size_t length, const pattern_t& pattern) {
    if (length < pattern.length)
        return false;
    size_t s = 0;
    if (pattern.skip_whitespace)
        while (s < length && whitespace_byte(input[s]))
            s++;
    // Checked again after skipping: for "  <?xml", 7 bytes, s is 2 and 5 remain, just enough for
    // "<?xml".
    if (length - s < pattern.length)
        return false;
    for (size_t p = 0; p < pattern.length; p++) {
        unsigned char mask = pattern.mask != nullptr ? static_cast<unsigned char>(pattern.mask[p]) : 0xFF;
        if ((input[s + p] & mask) != static_cast<unsigned char>(pattern.bytes[p]))
            return false;
    }
    return true;
}

// Rows are tried in table order and the first match wins, so the order within each table decides
// between overlapping rows.
const char* first_match(const unsigned char* input, size_t length, const pattern_t* rows,
                        size_t count) {
    for (size_t i = 0; i < count; i++)
        if (pattern_matches(input, length, rows[i]))
            return rows[i].type;
    return nullptr;
}

// The HTML rows: "<" and a name, in any case, then a tag-terminating byte,
// after leading whitespace.
const char* const HTML_NAMES[] = {
    "!DOCTYPE HTML", "HTML", "HEAD", "SCRIPT", "IFRAME", "H1", "DIV", "FONT", "TABLE",
    "A",             "STYLE", "TITLE", "B",    "BODY",  "BR", "P",  "!--",
};

bool html_row_matches(const unsigned char* input, size_t length, const char* name) {
    size_t name_length = strlen(name);
    // Counts '<', the name and one terminating byte; "<b>" against "B" is 3 bytes.
    size_t pattern_length = 1 + name_length + 1;
    if (length < pattern_length)
        return false;
    size_t s = 0;
    while (s < length && whitespace_byte(input[s]))
        s++;
    if (length - s < pattern_length || input[s] != '<')
        return false;
    for (size_t i = 0; i < name_length; i++) {
        unsigned char c = input[s + 1 + i];
        unsigned char wanted = static_cast<unsigned char>(name[i]);
        // The mask 0xDF takes a letter in either case; other bytes whole.
        bool letter = wanted >= 'A' && wanted <= 'Z';
        // 'b' & 0xDF gives 'B'; '!', '-' and the space inside "!DOCTYPE HTML" must match exactly.
        // "<br>" fails the "B" row ('r' does not end a tag) and then matches the "BR" row.
        if ((letter ? (c & 0xDF) : c) != wanted)
            return false;
    }
    // The check at the '<' guarantees this index is inside the input.
    return tag_terminating_byte(input[s + 1 + name_length]);
}

// Bytes Chromium looks through for HTML, and the bytes it skips first
// (vertical tab among them).
const size_t CHROMIUM_HTML_WINDOW = 512;

bool chromium_whitespace(unsigned char c) {
    return whitespace_byte(c) || c == 0x0B;
}

// The tags Chromium takes a body for HTML by: any of them at the start,
// in any case, followed by anything (<pre>, <p/>, <!--x--> and <a1 too).
const char* const CHROMIUM_HTML_PREFIXES[] = {
    "<!DOCTYPE HTML", "<SCRIPT", "<HTML", "<!--", "<HEAD",  "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",      "<STYLE", "<TITLE", "<B", "<BODY",   "<BR",   "<P",
};

// Whether Chromium renders a body of unknown type as HTML where the
// standard's rows do not: after its whitespace, within its first
// CHROMIUM_HTML_WINDOW bytes, a body that begins with one of its tags.
bool chromium_html_prefix(const unsigned char* input, size_t length) {
    // The window also bounds the prefix, so a tag that starts inside the window but runs past it
    // is not matched.
    if (length > CHROMIUM_HTML_WINDOW)
        length = CHROMIUM_HTML_WINDOW;
    size_t s = 0;
    while (s < length && chromium_whitespace(input[s]))
        s++;
    for (const char* prefix : CHROMIUM_HTML_PREFIXES) {
        size_t prefix_length = strlen(prefix);
        // No terminating byte is required, so "<A" matches "<abbr" and "<P" matches "<pre>"; a NUL
        // byte in the input differs from every prefix byte and fails the compare.
        if (length - s >= prefix_length &&
            strncasecmp(reinterpret_cast<const char*>(input + s), prefix, prefix_length) == 0)
            return true;
    }
    return false;
}

// Consulted only when the caller passes `scriptable`, after both HTML checks.
const pattern_t SCRIPTABLE_ROWS[] = {
    PATTERN("<?xml", nullptr, true, "text/xml"),
    PATTERN("%PDF-", nullptr, false, "application/pdf"),
};

// The masked rows need four bytes in the input even though the last one or two may hold any value.
const pattern_t TEXT_ROWS[] = {
    PATTERN("%!PS-Adobe-", nullptr, false, "application/postscript"),
    PATTERN("\xFE\xFF\x00\x00", "\xFF\xFF\x00\x00", false, "text/plain"),
    PATTERN("\xFF\xFE\x00\x00", "\xFF\xFF\x00\x00", false, "text/plain"),
    PATTERN("\xEF\xBB\xBF\x00", "\xFF\xFF\xFF\x00", false, "text/plain"),
};

const pattern_t IMAGE_ROWS[] = {
    PATTERN("\x00\x00\x01\x00", nullptr, false, "image/x-icon"),
    PATTERN("\x00\x00\x02\x00", nullptr, false, "image/x-icon"),
    PATTERN("BM", nullptr, false, "image/bmp"),
    PATTERN("GIF87a", nullptr, false, "image/gif"),
    PATTERN("GIF89a", nullptr, false, "image/gif"),
    PATTERN("RIFF\x00\x00\x00\x00WEBPVP", "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF",
            false, "image/webp"),
    PATTERN("\x89PNG\x0D\x0A\x1A\x0A", nullptr, false, "image/png"),
    PATTERN("\xFF\xD8\xFF", nullptr, false, "image/jpeg"),
};

// Each literal is split before "AIFF" and "AVI " because a hex escape takes every hex digit that
// follows: "\x00AIFF" would read as a single escape. Each RIFF and FORM row masks the four size
// bytes.
const pattern_t AUDIO_VIDEO_ROWS[] = {
    PATTERN("FORM\x00\x00\x00\x00" "AIFF", "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF",
            false, "audio/aiff"),
    PATTERN("ID3", nullptr, false, "audio/mpeg"),
    PATTERN("OggS\x00", nullptr, false, "application/ogg"),
    PATTERN("MThd\x00\x00\x00\x06", nullptr, false, "audio/midi"),
    PATTERN("RIFF\x00\x00\x00\x00" "AVI ", "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF",
            false, "video/avi"),
    PATTERN("RIFF\x00\x00\x00\x00WAVE", "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", false,
            "audio/wave"),
};

// Archives are tried only after every image, audio and video signature has failed.
const pattern_t ARCHIVE_ROWS[] = {
    PATTERN("\x1F\x8B\x08", nullptr, false, "application/x-gzip"),
    PATTERN("PK\x03\x04", nullptr, false, "application/zip"),
    PATTERN("Rar \x1A\x07\x00", nullptr, false, "application/x-rar-compressed"),
};

#undef PATTERN

// Takes the row count from the array type, so a table can grow without a separate count to keep in
// step.
template <size_t N>
const char* first_match(const unsigned char* input, size_t length, const pattern_t (&rows)[N]) {
    return first_match(input, length, rows, N);
}

// The signature for MP4: an "ftyp" box whose brands name "mp4".
bool mp4_signature(const unsigned char* sequence, size_t length) {
    if (length < 12)
        return false;
    // Reads the box size as a big-endian 32-bit value from the first four bytes.
    uint32_t box_size = static_cast<uint32_t>(sequence[0]) << 24 |
                        static_cast<uint32_t>(sequence[1]) << 16 |
                        static_cast<uint32_t>(sequence[2]) << 8 | sequence[3];
    // Keeps the whole box inside the input; with the size a multiple of 4, every 3-byte read in
    // the loop below stays inside it.
    if (length < box_size || box_size % 4 != 0)
        return false;
    if (memcmp(sequence + 4, "ftyp", 4) != 0)
        return false;
    if (memcmp(sequence + 8, "mp4", 3) == 0)
        return true;
    // Starts at 16, skipping the four bytes after the major brand, then steps one brand at a time:
    // a 24-byte box is checked at 16 and 20.
    for (size_t read = 16; read < box_size; read += 4)
        if (memcmp(sequence + read, "mp4", 3) == 0)
            return true;
    return false;
}

// The bytes of an EBML variable-length number at `at`.
size_t vint_size(const unsigned char* sequence, size_t length, size_t at) {
    // Counts leading zero bits of the one byte at `at`: 0x81 gives 1, 0x20 gives 3, and 0x00 stops
    // at 8.
    unsigned mask = 128;
    size_t number_size = 1;
    while (number_size < 8 && number_size < length) {
        if ((sequence[at] & mask) != 0)
            break;
        mask >>= 1;
        number_size++;
    }
    return number_size;
}

// "webm" after any zero bytes, from `at` on, before `end`.
bool padded_webm(const unsigned char* sequence, size_t at, size_t end) {
    while (at < end && sequence[at] == 0x00)
        at++;
    // Checks the length first, so memcmp never reads past `end`.
    return end - at >= 4 && memcmp(sequence + at, "webm", 4) == 0;
}

// The signature for WebM: an EBML header whose DocType is "webm".
bool webm_signature(const unsigned char* sequence, size_t length) {
    if (length < 4 || memcmp(sequence, "\x1A\x45\xDF\xA3", 4) != 0)
        return false;
    // Only offsets 4 to 37 are searched for the DocType element ID 0x42 0x82.
    for (size_t iter = 4; iter < length && iter < 38; iter++) {
        if (iter + 1 < length && sequence[iter] == 0x42 && sequence[iter + 1] == 0x82) {
            iter += 2;
            if (iter >= length)
                break;
            // Skips the element's size, a variable-length number.
            iter += vint_size(sequence, length, iter);
            if (iter + 4 >= length)
                break;
            // Returns at the first DocType found, whether or not it names "webm".
            return padded_webm(sequence, iter, length);
        }
    }
    return false;
}

// Indices 0 and 15 hold 0; index 15 is rejected by mp3_header, and index 0 makes the frame size 0
// or 1, which the check after it rejects.
const unsigned MP3_RATES[16] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
const unsigned MP25_RATES[16] = {0,     8000,  16000, 24000,  32000,  40000,  48000,  56000,
                                 64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
// Three entries suffice because mp3_header rejects sample-rate index 3.
const unsigned SAMPLE_RATES[3] = {44100, 48000, 32000};

// An MPEG audio frame header at `s` (frame sync, a layer, a usable bit rate
// and sample rate, and layer III).
bool mp3_header(const unsigned char* sequence, size_t length, size_t s) {
    // Tests `length < 4` first so that `length - 4` cannot wrap around.
    if (length < 4 || s > length - 4)
        return false;
    if (sequence[s] != 0xFF || (sequence[s + 1] & 0xE0) != 0xE0)
        return false;
    unsigned layer = (sequence[s + 1] & 0x06) >> 1;
    if (layer == 0)
        return false;
    unsigned bit_rate = (sequence[s + 2] & 0xF0) >> 4;
    if (bit_rate == 15)
        return false;
    unsigned sample_rate = (sequence[s + 2] & 0x0C) >> 2;
    if (sample_rate == 3)
        return false;
    // A layer field of 1 gives 4 - 1 = 3; only that value passes.
    unsigned final_layer = 4 - layer;
    return final_layer == 3;
}

// The signature for MP3 without ID3: two frame headers, the second where
// the first frame's size puts it.
bool mp3_without_id3_signature(const unsigned char* sequence, size_t length) {
    size_t s = 0;
    if (!mp3_header(sequence, length, s))
        return false;
    unsigned version = (sequence[s + 1] & 0x18) >> 3;
    unsigned bitrate_index = (sequence[s + 2] & 0xF0) >> 4;
    // Versions with the low bit set (1 and 3) read MP25_RATES, versions 0 and 2 read MP3_RATES.
    unsigned bitrate = (version & 0x01) != 0 ? MP25_RATES[bitrate_index] : MP3_RATES[bitrate_index];
    unsigned samplerate = SAMPLE_RATES[(sequence[s + 2] & 0x0C) >> 2];
    unsigned pad = (sequence[s + 2] & 0x02) >> 1;
    unsigned scale = version == 1 ? 72 : 144;
    // For FF FB 90 00: version 3, bit-rate index 9 gives 80000, sample index 0 gives 44100, no pad
    // and scale 144, so 80000*144/44100 = 261 bytes to the second header.
    size_t skipped = static_cast<size_t>(bitrate) * scale / samplerate + (pad != 0 ? 1 : 0);
    // Under 4 bytes the second header would overlap the first; past the input it cannot be read.
    if (skipped < 4 || skipped > length - s)
        return false;
    return mp3_header(sequence, length, s + skipped);
}

bool holds_binary_data(const unsigned char* header, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (binary_data_byte(header[i]))
            return true;
    return false;
}

// Needs a '/' that is not the first byte, so "text" and "/plain" fail while "text/" passes.
bool names_a_slash(std::string_view essence) {
    size_t slash = essence.find('/');
    return slash != std::string_view::npos && slash > 0;
}

bool essence_is(std::string_view essence, const char* type) {
    size_t length = strlen(type);
    return essence.size() == length && strncasecmp(essence.data(), type, length) == 0;
}

} // namespace

// For " text/html; charset=x" this gives "text/html", and NULL gives "". The view points into
// `content_type`, which mime_sniffed_content_type relies on.
std::string_view mime_type_essence(const char* content_type) {
    std::string_view value = content_type != nullptr ? content_type : "";
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    return value.substr(0, value.find_first_of(" \t;("));
}

bool mime_type_unknown(const char* content_type) {
    std::string_view essence = mime_type_essence(content_type);
    // The placeholders compare without regard to case, so "Unknown/Unknown" counts too.
    return !names_a_slash(essence) || essence_is(essence, "unknown/unknown") ||
           essence_is(essence, "application/unknown") || essence_is(essence, "*/*");
}

// Order of checks: HTML rows, Chromium's prefixes and the XML and PDF rows (only when scriptable),
// then text marks, images, audio and video rows, MP4, WebM, MP3 frames, archives, and finally a
// scan of the capped header for binary bytes. An empty body fails every signature and is
// "text/plain".
const char* mime_sniff_unknown(const unsigned char* header, size_t length, bool scriptable) {
    if (length > MIME_SNIFF_HEADER_MAX)
        length = MIME_SNIFF_HEADER_MAX;
    if (scriptable) {
        for (const char* name : HTML_NAMES)
            if (html_row_matches(header, length, name))
                return "text/html";
        if (chromium_html_prefix(header, length))
            return "text/html";
        if (const char* type = first_match(header, length, SCRIPTABLE_ROWS))
            return type;
    }
    if (const char* type = first_match(header, length, TEXT_ROWS))
        return type;
    if (const char* type = first_match(header, length, IMAGE_ROWS))
        return type;
    if (const char* type = first_match(header, length, AUDIO_VIDEO_ROWS))
        return type;
    if (mp4_signature(header, length))
        return "video/mp4";
    if (webm_signature(header, length))
        return "video/webm";
    if (mp3_without_id3_signature(header, length))
        return "audio/mpeg";
    if (const char* type = first_match(header, length, ARCHIVE_ROWS))
        return type;
    return holds_binary_data(header, length) ? "application/octet-stream" : "text/plain";
}

std::string mime_sniffed_content_type(const char* content_type, const char* sniffed) {
    std::string judged = sniffed;
    std::string_view essence = mime_type_essence(content_type);
    // Also covers a NULL Content-Type, whose essence is "", before `content_type` is read below.
    if (!names_a_slash(essence))
        return judged;
    std::string_view value = content_type;
    // Searches for ';' only after the essence, at its offset in `content_type`, so a '(' or blank
    // that ended the essence is passed over.
    size_t parameters = value.find(';', static_cast<size_t>(essence.data() - content_type) +
                                             essence.size());
    if (parameters != std::string_view::npos) {
        // For "foo/bar ; charset=x" sniffed as text/plain this gives "text/plain; charset=x";
        // blanks at the end of the parameters are kept.
        judged += "; ";
        std::string_view rest = value.substr(parameters + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        judged += rest;
    }
    return judged;
}
