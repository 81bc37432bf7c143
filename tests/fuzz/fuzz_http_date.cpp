// Fuzz target of the HTTP date reader: whatever the text, the answer is a
// date (0 or more) or -1; a date read is one of the three forms' lengths,
// reads the same with blanks around it and with the clock a century on
// for every form but RFC 850's, is no date with a character before or after
// it, and written as an IMF-fixdate reads back as itself.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "core/http_date.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    const time_t now = 1764547200; // 2025-12-01
    time_t read = http_date_parse(text.c_str(), now);
    FUZZ_CHECK(read >= -1);
    FUZZ_CHECK(http_date_parse((" \t" + text + "\t ").c_str(), now) == read);
    if (read == -1)
        return 0;

    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    std::string date = text.substr(first, last - first + 1);
    bool rfc850 = date.find('-') != std::string::npos;
    FUZZ_CHECK(date.size() == 29 || date.size() == 24 || (rfc850 && date.size() >= 30 &&
                                                          date.size() <= 33));
    FUZZ_CHECK(http_date_parse((date + "x").c_str(), now) == -1);
    FUZZ_CHECK(http_date_parse(("x" + date).c_str(), now) == -1);
    time_t century_on = http_date_parse(date.c_str(), now + 3155760000LL);
    FUZZ_CHECK(rfc850 ? century_on != -1 : century_on == read);

    // (A leap second at the end of 9999 reads as the first of 10000, which
    // no IMF-fixdate writes.)
    if (read > 0 && read <= 253402300799) {
        char written[HTTP_DATE_SIZE];
        http_date_format(read, written);
        FUZZ_CHECK(strlen(written) == 29);
        FUZZ_CHECK(http_date_parse(written, now) == read);
    }
    return 0;
}
