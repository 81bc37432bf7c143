// Browser encodings by label, and their decoders; see charset.h.
#include "text/charset.h"

#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "core/misc.h"

namespace {

// Each row pairs an encoding with its labels. The address of the row's charset member is what
// charset_for_label hands out, and what Converters::get looks up again by comparing addresses.
struct charset_entry_t {
    charset_t charset;
    const char* labels; // every label browsers take for it, blank-separated
};

// The encodings of the web and their labels, as browsers take them. The
// converters are glibc's names for the same tables: GBK is read by the
// gb18030 decoder (its superset), Big5 with the HKSCS additions, Shift_JIS
// as Windows code page 932, EUC-KR as code page 949, and ISO-2022-JP with
// the half-width katakana set browsers also take.
const charset_entry_t ENCODINGS[] = {
    {{"UTF-8", CHARSET_UTF8, nullptr, false, true},
     "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {{"IBM866", CHARSET_ICONV, "IBM866", true, true}, "866 cp866 csibm866 ibm866"},
    {{"ISO-8859-2", CHARSET_ICONV, "ISO-8859-2", true, true},
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {{"ISO-8859-3", CHARSET_ICONV, "ISO-8859-3", true, true},
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {{"ISO-8859-4", CHARSET_ICONV, "ISO-8859-4", true, true},
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {{"ISO-8859-5", CHARSET_ICONV, "ISO-8859-5", true, true},
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988"},
    {{"ISO-8859-6", CHARSET_ICONV, "ISO-8859-6", true, true},
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {{"ISO-8859-7", CHARSET_ICONV, "ISO-8859-7", true, true},
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {{"ISO-8859-8", CHARSET_ICONV, "ISO-8859-8", true, true},
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    {{"ISO-8859-8-I", CHARSET_ICONV, "ISO-8859-8", true, true},
     "csiso88598i iso-8859-8-i logical"},
    {{"ISO-8859-10", CHARSET_ICONV, "ISO-8859-10", true, true},
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {{"ISO-8859-13", CHARSET_ICONV, "ISO-8859-13", true, true},
     "iso-8859-13 iso8859-13 iso885913"},
    {{"ISO-8859-14", CHARSET_ICONV, "ISO-8859-14", true, true},
     "iso-8859-14 iso8859-14 iso885914"},
    {{"ISO-8859-15", CHARSET_ICONV, "ISO-8859-15", true, true},
     "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {{"ISO-8859-16", CHARSET_ICONV, "ISO-8859-16", true, true}, "iso-8859-16"},
    {{"KOI8-R", CHARSET_ICONV, "KOI8-R", true, true}, "cskoi8r koi koi8 koi8-r koi8_r"},
    {{"KOI8-U", CHARSET_ICONV, "KOI8-U", true, true}, "koi8-ru koi8-u"},
    {{"macintosh", CHARSET_ICONV, "MACINTOSH", true, true}, "csmacintosh mac macintosh x-mac-roman"},
    {{"windows-874", CHARSET_ICONV, "CP874", true, true},
     "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {{"windows-1250", CHARSET_ICONV, "CP1250", true, true}, "cp1250 windows-1250 x-cp1250"},
    {{"windows-1251", CHARSET_ICONV, "CP1251", true, true}, "cp1251 windows-1251 x-cp1251"},
    {{"windows-1252", CHARSET_ICONV, "CP1252", true, true},
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {{"windows-1253", CHARSET_ICONV, "CP1253", true, true}, "cp1253 windows-1253 x-cp1253"},
    {{"windows-1254", CHARSET_ICONV, "CP1254", true, true},
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {{"windows-1255", CHARSET_ICONV, "CP1255", true, true}, "cp1255 windows-1255 x-cp1255"},
    {{"windows-1256", CHARSET_ICONV, "CP1256", true, true}, "cp1256 windows-1256 x-cp1256"},
    {{"windows-1257", CHARSET_ICONV, "CP1257", true, true}, "cp1257 windows-1257 x-cp1257"},
    {{"windows-1258", CHARSET_ICONV, "CP1258", true, true}, "cp1258 windows-1258 x-cp1258"},
    {{"x-mac-cyrillic", CHARSET_ICONV, "MAC-UK", true, true}, "x-mac-cyrillic x-mac-ukrainian"},
    {{"GBK", CHARSET_ICONV, "GB18030", false, true},
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {{"gb18030", CHARSET_ICONV, "GB18030", false, true}, "gb18030"},
    {{"Big5", CHARSET_ICONV, "BIG5-HKSCS", false, true}, "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {{"EUC-JP", CHARSET_ICONV, "EUC-JP", false, true}, "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {{"ISO-2022-JP", CHARSET_ICONV, "ISO-2022-JP-3", false, false}, "csiso2022jp iso-2022-jp"},
    {{"Shift_JIS", CHARSET_ICONV, "CP932", false, true},
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {{"EUC-KR", CHARSET_ICONV, "CP949", false, true},
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949"},
    {{"replacement", CHARSET_REPLACEMENT, nullptr, false, false},
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {{"UTF-16BE", CHARSET_UTF16BE, nullptr, false, false}, "unicodefffe utf-16be"},
    {{"UTF-16LE", CHARSET_UTF16LE, nullptr, false, false},
     "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {{"x-user-defined", CHARSET_USER_DEFINED, nullptr, true, true}, "x-user-defined"},
};

// The number of rows. Converters keeps one slot per row, and row i's converter sits in slot i.
constexpr size_t ENCODING_COUNT = sizeof ENCODINGS / sizeof ENCODINGS[0];

const uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Looks up a row by its browser name (not by a label), with a linear strcmp walk. It aborts when
// no row has that name. Only the static accessors below call it, once each.
const charset_t& named(const char* name) {
    for (const charset_entry_t& entry : ENCODINGS)
        if (strcmp(entry.charset.name, name) == 0)
            return entry.charset;
    abort(); // a name of the table above
}

// The five ASCII whitespace bytes that labels are trimmed of. Vertical tab is not among them.
bool ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Every label, lower-case, to its encoding; built once.
const std::unordered_map<std::string_view, const charset_t*>& label_index() {
    // Built once, under the language's guarantee for function-local statics, and never freed. Its
    // keys are views into the string literals of ENCODINGS, so they stay valid for the program's
    // life. A label listed in two rows would map to the later row, because operator[] overwrites.
    static const auto* index = [] {
        auto* built = new std::unordered_map<std::string_view, const charset_t*>();
        for (const charset_entry_t& entry : ENCODINGS) {
            std::string_view labels = entry.labels;
            while (!labels.empty()) {
                // For the last label find gives npos, and substr(0, npos) then takes the rest.
                // With "l2 latin2": blank is 2, so the key is "l2" and labels becomes "latin2";
                // next, blank is npos, so the key is "latin2" and labels becomes empty.
                size_t blank = labels.find(' ');
                (*built)[labels.substr(0, blank)] = &entry.charset;
                labels = blank == std::string_view::npos ? "" : labels.substr(blank + 1);
            }
        }
        return built;
    }();
    return *index;
}

// Reads two bytes at a time while both exist, so a trailing odd byte is dropped.
void utf16_decode(const unsigned char* data, size_t length, bool big_endian, std::string& out) {
    auto unit_at = [&](size_t i) -> uint32_t {
        // Little-endian bytes 0x3D 0xD8 give the unit 0xD83D; big-endian gives 0x3DD8.
        return big_endian ? (data[i] << 8 | data[i + 1]) : (data[i + 1] << 8 | data[i]);
    };
    size_t i = 0;
    while (i + 1 < length) {
        uint32_t unit = unit_at(i);
        i += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // With fewer than two bytes left, low is 0, which is no low surrogate, so the lone
            // high surrogate reads as U+FFFD. A following unit that is not a low surrogate is not
            // consumed here; the next pass decodes it on its own.
            uint32_t low = i + 1 < length ? unit_at(i) : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 2;
                // D83D DE00 gives 0x10000 + (0x3D << 10) + (0xDE00 - 0xDC00) = 0x10000 + 0xF400 +
                // 0x200 = U+1F600.
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            } else {
                append_utf8(out, REPLACEMENT_CHARACTER);
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate with no high one before it.
            append_utf8(out, REPLACEMENT_CHARACTER);
        } else {
            append_utf8(out, unit);
        }
    }
}

// The thread's converters to UTF-8, one per encoding, opened when first
// needed; (iconv_t)-1 where the host has none.
class Converters {
public:
    // Slots start as unopened (null). A failed iconv_open stores missing(), so a converter the
    // host lacks is asked for only once per thread.
    Converters() {
        for (iconv_t& converter : converters_)
            converter = unopened();
    }
    // Closes only the converters that actually opened.
    ~Converters() {
        for (iconv_t converter : converters_)
            if (converter != unopened() && converter != missing())
                iconv_close(converter);
    }
    // Not copyable, so no two objects ever close the same descriptor.
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;

    // The converter for the encoding, in its initial state; missing() when
    // there is none.
    iconv_t get(const charset_t& charset) {
        // Finds the row by address. A charset_t that is not one of the table's own rows, even one
        // with equal fields, yields missing().
        size_t index = 0;
        while (index < ENCODING_COUNT && &ENCODINGS[index].charset != &charset)
            index++;
        if (index == ENCODING_COUNT)
            return missing(); // not one of the table's
        iconv_t& converter = converters_[index];
        if (converter == unopened())
            converter = iconv_open("UTF-8", charset.iconv_name);
        if (converter != missing())
            iconv(converter, nullptr, nullptr, nullptr, nullptr);
        return converter;
    }

    // iconv_open's failure value, (iconv_t)-1.
    static iconv_t missing() { return reinterpret_cast<iconv_t>(-1); }

private:
    static iconv_t unopened() { return nullptr; }
    iconv_t converters_[ENCODING_COUNT];
};

charset_result_t iconv_decode(const charset_t& charset, const char* data, size_t length,
                              std::string& out) {
    // One set of converters per thread, because an iconv_t carries conversion state. The thread's
    // exit destroys the set and closes them.
    thread_local Converters converters;
    iconv_t converter = converters.get(charset);
    if (converter == Converters::missing())
        return CHARSET_NO_DECODER;
    charset_result_t result = CHARSET_DECODED;
    char* in = const_cast<char*>(data);
    size_t left = length;
    // Output is produced in chunks of this size. E2BIG only means the chunk filled up: it is
    // appended and conversion goes on.
    char buffer[8192];
    while (left > 0) {
        char* written = buffer;
        size_t room = sizeof buffer;
        size_t converted = iconv(converter, &in, &left, &written, &room);
        // errno is saved before out.append, which may change it.
        int error = errno;
        // Even on error, the bytes converted before the bad sequence are already in buffer and are
        // kept.
        out.append(buffer, static_cast<size_t>(written - buffer));
        if (converted != static_cast<size_t>(-1) || error == E2BIG)
            continue;
        // EILSEQ (a sequence the encoding lacks) or EINVAL (one cut off by
        // the end): a browser reads its first byte as U+FFFD and goes on.
        unsigned char byte = static_cast<unsigned char>(*in);
        // Take windows-1252 byte 0x81, which its converter lacks. It is appended as U+0081, and
        // the result is not marked invalid.
        if (error == EILSEQ && charset.single_byte && byte >= 0x80 && byte <= 0x9F) {
            append_utf8(out, byte);
        } else {
            append_utf8(out, REPLACEMENT_CHARACTER);
            result = CHARSET_INVALID_BYTES;
        }
        // Only EILSEQ goes on. EINVAL (a sequence cut off at the end) or any other error stops
        // after its one U+FFFD, leaving the rest of the input unread.
        if (error != EILSEQ)
            break;
        // Exactly one byte is skipped. A lead byte followed by ASCII thus costs one U+FFFD, and
        // the ASCII byte is read again on its own.
        in++;
        left--;
    }
    // Some converters hold a last character back for a combining mark that
    // may follow (windows-1255, windows-1258): the end lets it out.
    char* written = buffer;
    size_t room = sizeof buffer;
    // A null input with a real output flushes the held-back character. If this flush fails, its
    // output is dropped without changing the result.
    if (iconv(converter, nullptr, nullptr, &written, &room) != static_cast<size_t>(-1))
        out.append(buffer, static_cast<size_t>(written - buffer));
    return result;
}

} // namespace

// Trims ASCII whitespace from both ends and lower-cases ASCII letters only. Other bytes are copied
// unchanged, so a label holding them matches no key.
const charset_t* charset_for_label(std::string_view label) {
    while (!label.empty() && ascii_whitespace(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && ascii_whitespace(label.back()))
        label.remove_suffix(1);
    // The longest label has 19 characters.
    char lowered[32];
    // An empty label, or one of 32 bytes or more after trimming, names nothing. The bound also
    // keeps the copy inside lowered.
    if (label.empty() || label.size() >= sizeof lowered)
        return nullptr;
    for (size_t i = 0; i < label.size(); i++) {
        char c = label[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const auto& index = label_index();
    // The key views lowered, which is used only for this find, so the view never outlives it.
    auto found = index.find(std::string_view(lowered, label.size()));
    return found != index.end() ? found->second : nullptr;
}

const charset_t& charset_utf8() {
    // The reference is resolved on the first call and kept. named aborts at that point if the
    // table lacks the name.
    static const charset_t& charset = named("UTF-8");
    return charset;
}

const charset_t& charset_utf16le() {
    static const charset_t& charset = named("UTF-16LE");
    return charset;
}

const charset_t& charset_utf16be() {
    static const charset_t& charset = named("UTF-16BE");
    return charset;
}

const charset_t& charset_windows1252() {
    static const charset_t& charset = named("windows-1252");
    return charset;
}

charset_result_t charset_decode(const charset_t& charset, const char* data, size_t length,
                                std::string& out) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    switch (charset.kind) {
    case CHARSET_UTF8:
        // UTF-8 is appended unchecked, so its result is always CHARSET_DECODED, even for malformed
        // bytes.
        out.append(data, length);
        return CHARSET_DECODED;
    case CHARSET_UTF16LE:
    case CHARSET_UTF16BE:
        utf16_decode(bytes, length, charset.kind == CHARSET_UTF16BE, out);
        return CHARSET_DECODED;
    case CHARSET_REPLACEMENT:
        // Any nonempty input gives exactly one U+FFFD; empty input appends nothing.
        if (length > 0)
            append_utf8(out, REPLACEMENT_CHARACTER);
        return CHARSET_DECODED;
    case CHARSET_USER_DEFINED:
        for (size_t i = 0; i < length; i++)
            append_utf8(out, bytes[i] < 0x80 ? bytes[i] : 0xF780 + bytes[i] - 0x80);
        return CHARSET_DECODED;
    case CHARSET_ICONV:
        break;
    }
    // Only CHARSET_ICONV reaches here; every other kind returned in the switch.
    return iconv_decode(charset, data, length, out);
}
