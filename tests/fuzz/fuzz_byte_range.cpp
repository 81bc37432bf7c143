// Fuzz target of the Range reader and of If-Range: whatever a value reads
// as, the answer over a body of any size stays inside the body, is the part
// the first range names, is unsatisfiable only where nothing of it lies in
// the body, and is the whole body for a value not read or several ranges; a
// range read once reads the same written in its plain form, with its unit in
// another case, or with an empty list element after it; and a validator
// matches only a strong entity-tag equal to it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <cctype>
#include <string>

#include "fuzz_check.h"
#include "http/byte_range.h"

namespace {

bool same(const byte_range_t& a, const byte_range_t& b)
{
    return a.count == b.count && a.suffix == b.suffix && a.first == b.first && a.last == b.last;
}

void check_answer(const byte_range_t& range, uint64_t size)
{
    range_answer_t answer = byte_range_answer(range, size);
    if (range.count != 1 || size == 0) {
        FUZZ_CHECK(answer.kind == RANGE_WHOLE);
        return;
    }
    if (answer.kind == RANGE_UNSATISFIABLE) {
        FUZZ_CHECK(range.suffix ? range.first == 0 : range.first >= size);
        return;
    }
    FUZZ_CHECK(answer.kind == RANGE_PART);
    FUZZ_CHECK(answer.length >= 1 && answer.first < size && answer.length <= size - answer.first);
    uint64_t last = answer.first + answer.length - 1;
    if (range.suffix) {
        FUZZ_CHECK(last == size - 1);
        FUZZ_CHECK(answer.length == (range.first < size ? range.first : size));
    } else {
        FUZZ_CHECK(answer.first == range.first);
        FUZZ_CHECK(last == (range.last < size - 1 ? range.last : size - 1));
    }
}

byte_range_t parse(const std::string& text)
{
    return byte_range_parse(text.data(), text.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    byte_range_t range = parse(text);
    FUZZ_CHECK(range.count > 0 || same(range, byte_range_t()));

    uint64_t sizes[] = {0, 1, 29, 40, 1000000, UINT64_MAX, 0};
    for (size_t i = 0; i < size && i < 8; i++)
        sizes[6] = sizes[6] << 8 | data[i];
    for (uint64_t body : sizes)
        check_answer(range, body);

    if (range.count > 0) {
        // The first range alone, in its plain form.
        char plain[64];
        if (range.suffix)
            snprintf(plain, sizeof plain, "bytes=-%llu", (unsigned long long)range.first);
        else if (range.last == UINT64_MAX)
            snprintf(plain, sizeof plain, "bytes=%llu-", (unsigned long long)range.first);
        else
            snprintf(plain, sizeof plain, "bytes=%llu-%llu", (unsigned long long)range.first,
                     (unsigned long long)range.last);
        byte_range_t alone = parse(plain);
        FUZZ_CHECK(alone.count == 1 && alone.suffix == range.suffix &&
                   alone.first == range.first && alone.last == range.last);
        // The unit in other letters, and an empty element after the list.
        std::string other = text;
        for (size_t i = 0; i < 5; i++)
            other[i] = (char)(isupper((unsigned char)other[i]) ? tolower((unsigned char)other[i])
                                                               : toupper((unsigned char)other[i]));
        FUZZ_CHECK(same(parse(other), range));
        FUZZ_CHECK(same(parse(text + " ,"), range));
    }

    // The input as an If-Range value against itself and fixed validators.
    std::string value(text.c_str());
    if (if_range_matches(value.c_str(), value.c_str(), nullptr, nullptr))
        FUZZ_CHECK(value.size() >= 2 && value[0] == '"' && value[value.size() - 1] == '"');
    FUZZ_CHECK(!if_range_matches(value.c_str(), nullptr, nullptr, nullptr));
    if (value.compare(0, 2, "W/") == 0)
        FUZZ_CHECK(!if_range_matches(value.c_str(), value.c_str(),
                                     "Tue, 01 Sep 2020 10:00:00 GMT",
                                     "Wed, 02 Sep 2020 10:00:00 GMT"));
    return 0;
}
