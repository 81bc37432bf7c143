// The brotli and zstd content codings in Filebuf: alone and stacked with
// gzip and deflate, whole, cut at every length, damaged, followed by other
// bytes, and over the decoded-size limit, against the libraries' own
// encoders and the command-line tools.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/filebuf.h"
#include "core/output_hold.h"
#include "support/filebuf_test_support.h"
#include "support/net_test_support.h"
#include "core/log.h"

namespace {

using namespace filebuftest;

std::string brotli(const std::string& data, int quality = 5) {
    size_t length = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(length, '\0');
    EXPECT_EQ(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    (const uint8_t*)data.data(), &length, (uint8_t*)&out[0]),
              BROTLI_TRUE);
    out.resize(length);
    return out;
}

// A zstd frame; `window_log` > 0 streams it without a stated size, so that
// the frame names that window instead of fitting one to the content.
std::string zstd(const std::string& data, int window_log = 0, bool checksum = false) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    if (checksum)
        ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    if (window_log > 0)
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    else
        ZSTD_CCtx_setPledgedSrcSize(context, data.size());
    std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
    ZSTD_inBuffer input = {data.data(), data.size(), 0};
    ZSTD_outBuffer output = {&out[0], out.size(), 0};
    size_t left = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    EXPECT_EQ(left, 0u) << ZSTD_getErrorName(left);
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

std::string zlib_coded(const std::string& data, int mode) {
    Filebuf buffer;
    fill(buffer, data);
    EXPECT_EQ(buffer.Compress(mode), 1);
    return contents(buffer);
}

// One coding applied to the data, by its Content-Encoding word.
std::string coded(const std::string& word, const std::string& data) {
    if (word == "br")
        return brotli(data);
    if (word == "zstd")
        return zstd(data);
    if (word == "gzip")
        return zlib_coded(data, FILEBUF_GZIP);
    EXPECT_EQ(word, "deflate");
    return zlib_coded(data, FILEBUF_DEFLATE);
}

std::vector<std::string> words_of(const std::string& list) {
    std::vector<std::string> words;
    std::stringstream stream(list);
    std::string word;
    while (std::getline(stream, word, ',')) {
        word.erase(0, word.find_first_not_of(' '));
        words.push_back(word);
    }
    return words;
}

// The codings of a Content-Encoding value applied in their order.
std::string stacked(const std::string& list, const std::string& data) {
    std::string body = data;
    for (const std::string& word : words_of(list))
        body = coded(word, body);
    return body;
}

using StreamDecodeLog = EchoedLogTest;

TEST(StreamDecode, BrotliAndZstdRoundTrip) {
    for (int mode : {FILEBUF_BROTLI, FILEBUF_ZSTD}) {
        for (const auto& sample : coding_samples()) {
            Filebuf buffer;
            fill(buffer, mode == FILEBUF_BROTLI ? brotli(sample.second) : zstd(sample.second));
            ASSERT_EQ(buffer.Uncompress(mode), 1) << sample.first << " mode " << mode;
            EXPECT_TRUE(contents(buffer) == sample.second) << sample.first << " mode " << mode;
            if (sample.second.empty()) {
                EXPECT_EQ(buffer.data, nullptr) << "an empty body keeps no block";
            }
        }
    }
}

// The tools a server's build uses: their streams, at their extreme levels,
// zstd frames that follow one another (and a skippable frame), with or
// without a checksum.
TEST_F(StreamDecodeLog, ReadsWhatTheToolsWrite) {
    std::string text = compressible_text(300000);
    std::string other = random_bytes(70000, 3);
    write_file(path("a"), text);
    write_file(path("b"), other);
    struct Case {
        const char* what;
        const char* command; // writes out.coded from a and b
        const char* coding;
        std::string expected;
    } cases[] = {
        {"brotli fastest", "brotli -q 0 -c a > out.coded", "br", text},
        {"brotli best, large window", "brotli -q 11 -w 24 -c a > out.coded", "br", text},
        {"zstd fastest", "zstd -q -1 -c a > out.coded", "zstd", text},
        {"zstd 19 with checksum", "zstd -q -19 -C -c a > out.coded", "zstd", text},
        {"zstd without checksum", "zstd -q --no-check -c a > out.coded", "zstd", text},
        {"two zstd frames", "zstd -q -c a > out.coded && zstd -q -c b >> out.coded", "zstd",
         text + other},
        {"a skippable frame first",
         "printf '\\120\\052\\115\\030\\003\\000\\000\\000abc' > out.coded && "
         "zstd -q -c b >> out.coded",
         "zstd", other},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run("cd '" + dir + "' && " + c.command), 0) << c.what;
        Filebuf buffer;
        ASSERT_GT(buffer.Read(path("out.coded").c_str()), 0) << c.what;
        EXPECT_EQ(buffer.DecodeContent(c.coding), 1) << c.what;
        EXPECT_TRUE(contents(buffer) == c.expected) << c.what;
    }
    std::string lines = log();
    EXPECT_NE(lines.find("debug: decompressed br encoded file"), std::string::npos) << lines;
    EXPECT_NE(lines.find("debug: decompressed zstd encoded file"), std::string::npos) << lines;
}

// Cut at any length, a stream is refused and left as it came; what it
// yields before the cut is the start of the text, never anything else.
TEST(StreamDecode, ABodyCutAtAnyLengthIsRefusedAndYieldsAStartOfTheText) {
    std::string text = compressible_text(20000);
    for (const char* coding : {"br", "zstd"}) {
        int mode = strcmp(coding, "br") == 0 ? FILEBUF_BROTLI : FILEBUF_ZSTD;
        std::string whole = coded(coding, text);
        for (size_t length = 0; length < whole.size(); length++) {
            std::string cut = whole.substr(0, length);
            Filebuf buffer;
            fill(buffer, cut);
            ASSERT_EQ(buffer.Uncompress(mode), 0) << coding << " cut at " << length;
            ASSERT_TRUE(contents(buffer) == cut) << coding << " cut at " << length;
            int leading = buffer.DecodeLeading(coding);
            std::string seen = contents(buffer);
            if (leading == 0) {
                ASSERT_TRUE(seen == cut) << coding << " cut at " << length;
            } else {
                ASSERT_TRUE(seen.size() < text.size() && text.compare(0, seen.size(), seen) == 0)
                    << coding << " cut at " << length;
            }
        }
        // Cut near its end, a stream has shown most of the text (zstd
        // yields whole blocks of up to 128 KiB, so the text spans several).
        std::string long_text = compressible_text(600000);
        std::string long_whole = coded(coding, long_text);
        Filebuf buffer;
        fill(buffer, long_whole.substr(0, long_whole.size() - 4));
        ASSERT_EQ(buffer.DecodeLeading(coding), 1) << coding;
        EXPECT_GT(buffer.size, long_text.size() / 2) << coding;
        EXPECT_TRUE(long_text.compare(0, buffer.size, contents(buffer)) == 0) << coding;
    }
}

TEST_F(StreamDecodeLog, DamagedOrOverlongBodiesAreRefusedAndLeftAlone) {
    std::string text = compressible_text(50000);
    std::string br = brotli(text, 9);
    std::string checked = zstd(text, 0, true);
    std::string big_window = zstd(std::string(12 << 20, 'a') + text, 25);
    auto flipped = [](std::string bytes, size_t at) {
        bytes[at] = (char)(bytes[at] ^ 0x55);
        return bytes;
    };
    struct Case {
        const char* what;
        int mode;
        std::string sent;
        const char* line; // its log line begins so
    } cases[] = {
        {"brotli, a byte of its data damaged", FILEBUF_BROTLI, flipped(br, br.size() / 2), "brotli: "},
        {"brotli, its last byte damaged", FILEBUF_BROTLI, flipped(br, br.size() - 1), "brotli: "},
        {"brotli, bytes after its end", FILEBUF_BROTLI, br + "\r\n",
         "brotli: data after the end of the stream"},
        {"brotli, cut short", FILEBUF_BROTLI, br.substr(0, br.size() - 1), "brotli: stream cut short"},
        {"not brotli at all", FILEBUF_BROTLI, "plain text, not brotli", "brotli: "},
        {"empty brotli", FILEBUF_BROTLI, "", "brotli: stream cut short"},
        {"zstd, its checksum damaged", FILEBUF_ZSTD, flipped(checked, checked.size() - 1),
         "zstd: Restored data doesn't match checksum"},
        {"zstd, its magic damaged", FILEBUF_ZSTD, flipped(checked, 0), "zstd: Unknown frame descriptor"},
        {"zstd, a byte of its data damaged", FILEBUF_ZSTD, flipped(checked, checked.size() / 2), "zstd: "},
        {"zstd, bytes after its frame", FILEBUF_ZSTD, checked + "\r\n", "zstd: "},
        {"zstd, cut short", FILEBUF_ZSTD, checked.substr(0, checked.size() - 1), "zstd: stream cut short"},
        {"empty zstd", FILEBUF_ZSTD, "", "zstd: stream cut short"},
        {"zstd asking for a 32 MiB window", FILEBUF_ZSTD, big_window,
         "zstd: Frame requires too much memory for decoding"},
    };
    for (const Case& c : cases) {
        Filebuf buffer;
        fill(buffer, c.sent);
        EXPECT_EQ(buffer.Uncompress(c.mode), 0) << c.what;
        EXPECT_TRUE(contents(buffer) == c.sent) << c.what;
    }
    std::string lines = log();
    size_t from = 0;
    for (const Case& c : cases) {
        size_t at = lines.find(std::string("error: ") + c.line, from);
        EXPECT_NE(at, std::string::npos) << c.what << ": " << c.line << " in order, in\n" << lines;
        if (at != std::string::npos)
            from = lines.find('\n', at);
    }
}

// Every coding and stack of them: whole, cut in the outer or the inner
// coding, the limit met exactly or passed by one byte at either stage. The
// text spans several zstd blocks, so that a cut stream has yielded some.
TEST(StreamDecode, StacksComeOffInReverseWithinTheLimit) {
    std::string text = compressible_text(400000);
    const char* stacks[] = {"br",        "zstd",       "gzip, br",   "br, gzip", "zstd, gzip",
                            "gzip, zstd", "br, zstd",  "zstd, br",   "deflate, br",
                            "br, deflate", "br, br",   "x-gzip, BR", "Zstd, GZIP"};
    for (const char* list : stacks) {
        std::string normal;
        for (const std::string& word : words_of(list)) {
            std::string lower = word;
            for (char& c : lower)
                c = (char)tolower((unsigned char)c);
            if (lower == "identity")
                continue;
            normal += (normal.empty() ? "" : ", ") + (lower == "x-gzip" ? std::string("gzip") : lower);
        }
        std::string whole = stacked(normal, text);
        std::vector<std::string> words = words_of(normal);
        std::string inner_cut = words.size() < 2 ? std::string() : [&] {
            std::string under = stacked(words[0], text);
            std::string body = under.substr(0, under.size() * 3 / 4);
            for (size_t i = 1; i < words.size(); i++)
                body = coded(words[i], body);
            return body;
        }();
        struct Case {
            const char* what;
            std::string sent;
            uint64_t limit;
            int result;
            bool leading_is_text_start; // DecodeLeading gives a start of the text
        } cases[] = {
            {"whole", whole, INT_MAX, 1, false},
            {"exactly at the limit", whole, text.size(), 1, false},
            {"one byte over the limit", whole, text.size() - 1, -1, true},
            {"outer coding cut", whole.substr(0, whole.size() * 3 / 4), INT_MAX, 0, true},
            {"inner coding cut", inner_cut, INT_MAX, 0, true},
        };
        for (const Case& c : cases) {
            if (c.sent.empty())
                continue; // one coding has no inner one
            Filebuf buffer;
            fill(buffer, c.sent);
            ASSERT_EQ(buffer.DecodeContent(list, c.limit), c.result) << list << ": " << c.what;
            if (c.result == 1) {
                EXPECT_TRUE(contents(buffer) == text) << list << ": " << c.what;
                continue;
            }
            EXPECT_TRUE(contents(buffer) == c.sent) << list << ": " << c.what;
            ASSERT_EQ(buffer.DecodeLeading(list, c.limit), 1) << list << ": " << c.what;
            std::string seen = contents(buffer);
            EXPECT_LE(seen.size(), c.limit) << list << ": " << c.what;
            EXPECT_GT(seen.size(), 1000u) << list << ": " << c.what;
            EXPECT_TRUE(text.compare(0, seen.size(), seen) == 0) << list << ": " << c.what;
        }
    }
}

// A few hundred coded bytes that would decode to a gigabyte: given up as
// soon as the output passes the limit, in far less memory than the gigabyte
// (the address space is held to what the process has and 200 MiB more).
TEST(StreamDecode, ABombStopsAtTheLimitWithoutTheMemory) {
    const size_t expanded = (size_t)1 << 30;
    std::string zeros(1 << 20, '\0');
    std::string br_bomb, zstd_bomb;
    {
        BrotliEncoderState* encoder = BrotliEncoderCreateInstance(NULL, NULL, NULL);
        BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 1);
        std::vector<uint8_t> piece(1 << 16);
        for (size_t fed = 0; fed <= expanded; fed += zeros.size()) {
            bool last = fed == expanded;
            size_t avail_in = last ? 0 : zeros.size();
            const uint8_t* next_in = (const uint8_t*)zeros.data();
            do {
                size_t avail_out = piece.size();
                uint8_t* next_out = piece.data();
                ASSERT_TRUE(BrotliEncoderCompressStream(encoder,
                                                        last ? BROTLI_OPERATION_FINISH
                                                             : BROTLI_OPERATION_PROCESS,
                                                        &avail_in, &next_in, &avail_out, &next_out,
                                                        NULL));
                br_bomb.append((const char*)piece.data(), piece.size() - avail_out);
            } while (avail_in > 0 || BrotliEncoderHasMoreOutput(encoder) ||
                     (last && !BrotliEncoderIsFinished(encoder)));
        }
        BrotliEncoderDestroyInstance(encoder);

        ZSTD_CCtx* context = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
        ZSTD_CCtx_setPledgedSrcSize(context, expanded);
        std::vector<char> piece2(1 << 16);
        for (size_t fed = 0; fed <= expanded; fed += zeros.size()) {
            bool last = fed == expanded;
            ZSTD_inBuffer input = {zeros.data(), last ? 0 : zeros.size(), 0};
            size_t left;
            do {
                ZSTD_outBuffer output = {piece2.data(), piece2.size(), 0};
                left = ZSTD_compressStream2(context, &output, &input,
                                            last ? ZSTD_e_end : ZSTD_e_continue);
                ASSERT_FALSE(ZSTD_isError(left));
                zstd_bomb.append(piece2.data(), output.pos);
            } while (input.pos < input.size || (last && left != 0));
        }
        ZSTD_freeCCtx(context);
    }
    ASSERT_LT(br_bomb.size(), 1u << 20);
    ASSERT_LT(zstd_bomb.size(), 1u << 20);

    int decoded[2], leading[2];
    unsigned leading_size[2];
    bool left_alone[2];
    {
        // Results are judged once the cap is lifted: a failed expectation
        // allocates.
        AddressSpaceCap cap(200 * 1024);
        ASSERT_TRUE(cap.ok);
        for (int i = 0; i < 2; i++) {
            const std::string& bomb = i == 0 ? br_bomb : zstd_bomb;
            const char* coding = i == 0 ? "br" : "zstd";
            Filebuf buffer;
            fill(buffer, bomb);
            decoded[i] = buffer.DecodeContent(coding, 4 << 20);
            left_alone[i] = contents(buffer) == bomb;
            leading[i] = buffer.DecodeLeading(coding, 4 << 20);
            leading_size[i] = buffer.size;
        }
    }
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(decoded[i], -1) << i;
        EXPECT_TRUE(left_alone[i]) << i;
        EXPECT_EQ(leading[i], 1) << i;
        EXPECT_EQ(leading_size[i], 4u << 20) << i;
    }
}

TEST(StreamDecode, DecodableCodingLists) {
    const struct {
        const char* value;
        bool decodable;
    } cases[] = {
        {"gzip", true},          {"x-gzip", true},       {"deflate", true},
        {"br", true},            {"BR", true},           {"zstd", true},
        {"gzip, br", true},      {"br,zstd,gzip", true}, {" gzip ,br\t", true},
        // A list Chromium shows as it came.
        {"identity, br", false}, {"br, identity", false}, {"br,", false},
        {"br,,br", false},       {"br br", false},       {"br;q=1", false},
        {"identity", false},     {NULL, false},          {"", false},
        {"compress", false},     {"br, x-unknown", false}, {"bro", false},
        {"gzip, gzip, gzip, gzip, gzip, gzip, gzip, gzip, gzip", true},
        {"br, br, br, br, br, br, br, br, br, br", true},
        {"br, br, br, br, br, br, br, br, br, br, br", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_coding_decodable(c.value), c.decodable) << (c.value ? c.value : "NULL");
}

// Chromium decodes a list of ten codings and refuses eleven, whatever they
// are; "identity" counts for nothing.
TEST(StreamDecode, TooManyCodingsAreMoreThanTen) {
    const struct {
        const char* value;
        bool too_many;
    } cases[] = {
        {NULL, false},
        {"", false},
        {"gzip", false},
        {"gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip", false},
        {"gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,identity,identity", false},
        {"gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip", true},
        {"a,b,c,d,e,f,g,h,i,j,k", true},
        {"br, br, br, br, br, zstd, zstd, zstd, zstd, zstd, deflate", true},
        {"identity, identity, identity, identity, identity, identity, identity, identity, "
         "identity, identity, identity", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_coding_too_many(c.value), c.too_many) << (c.value ? c.value : "NULL");
}

// ---- Decoded output held within its bound (core/output_hold.h) -------------

// Waits until `condition` holds, for at most a minute.
template <typename Condition>
bool eventually(Condition condition) {
    return nettest::wait_until(condition, 60.0);
}

// A decoding charged to a hold gives the same outcome, data and leading
// text as one that is not, and leaves the hold holding exactly what is
// left of its output: the decoded data's block, or the leading text's.
// Every coding, alone and stacked, whole, beyond the limit and cut short.
TEST(OutputHoldDecoding, HoldsExactlyWhatTheOutputKeeps) {
    const std::string text = compressible_text(3 << 20);
    const char* const codings[] = {"gzip", "deflate",  "br",
                                   "zstd", "gzip, br", "deflate, zstd, gzip"};
    const struct {
        const char* what;
        uint64_t limit;
        bool cut;
    } shapes[] = {
        {"whole", 16u << 20, false},
        {"beyond the limit", 1u << 20, false},
        {"cut short", 16u << 20, true},
    };
    ASSERT_EQ(output_hold_in_use(), 0u);
    for (const char* coding : codings) {
        std::string sent_whole = stacked(coding, text);
        for (const auto& shape : shapes) {
            SCOPED_TRACE(testing::Message() << coding << ", " << shape.what);
            std::string sent = shape.cut ? sent_whole.substr(0, sent_whole.size() / 2) : sent_whole;
            Filebuf plain, plain_leading;
            fill(plain, sent);
            int expected = plain.DecodeContent(coding, shape.limit, &plain_leading);

            Filebuf body, leading;
            fill(body, sent);
            OutputHold hold(0);
            EXPECT_EQ(body.DecodeContent(coding, shape.limit, &leading, &hold), expected);
            EXPECT_TRUE(contents(body) == contents(plain));
            EXPECT_TRUE(contents(leading) == contents(plain_leading));
            EXPECT_FALSE(hold.refused());
            EXPECT_FALSE(hold.reserving());
            uint64_t kept = expected == 1 ? body.capacity : leading.capacity;
            EXPECT_EQ(hold.used(), kept);
            EXPECT_EQ(hold.held(), kept);
            EXPECT_EQ(output_hold_in_use(), kept);
            hold.drop(&leading);
            hold.release();
            EXPECT_EQ(output_hold_in_use(), 0u);
        }
    }
    // A list with a coding not known: only its leading text is made, and
    // held.
    Filebuf body, leading;
    fill(body, stacked("gzip", text));
    OutputHold hold(0);
    EXPECT_EQ(body.DecodeContent("gzip, x-unknown", 16u << 20, &leading, &hold), 0);
    EXPECT_TRUE(contents(leading) == text);
    EXPECT_EQ(hold.held(), leading.capacity);
}

// A body whose output finds no room in the bound, and gets none before its
// deadline: not decoded now (-2), the hold refused and holding nothing, the
// body as it came and no leading text. The decoding logs nothing: the
// caller tells the refusal once, with the request.
TEST_F(StreamDecodeLog, ABodyThatFindsNoRoomIsRefusedWholeAndSilently) {
    const std::string text = compressible_text(3 << 20);
    for (const char* coding : {"gzip", "br", "zstd", "deflate, gzip", "gzip, x-unknown"}) {
        SCOPED_TRACE(coding);
        std::string sent = stacked(strcmp(coding, "gzip, x-unknown") == 0 ? "gzip" : coding, text);
        OutputHold other(0);
        ASSERT_TRUE(other.take(OUTPUT_HOLD_BOUND - 64 * 1024));
        Filebuf body, leading;
        fill(body, sent);
        OutputHold hold(0);
        EXPECT_EQ(body.DecodeContent(coding, 16u << 20, &leading, &hold), -2);
        EXPECT_TRUE(hold.refused());
        EXPECT_EQ(hold.held(), 0u);
        EXPECT_TRUE(contents(body) == sent);
        EXPECT_EQ(leading.data, nullptr);
        other.release();
        EXPECT_EQ(output_hold_in_use(), 0u);
    }
    std::string logged = log();
    EXPECT_EQ(logged.find("failed to decompress"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("room"), std::string::npos) << logged;
}

// A body refused room as its output grew is decoded again once room is
// given back, and then holds only what it kept.
TEST(OutputHoldDecoding, ABodyRefusedAsItGrewIsDecodedOnceRoomComes) {
    const std::string text = compressible_text(3 << 20);
    for (const char* coding : {"gzip", "br", "deflate, zstd"}) {
        SCOPED_TRACE(coding);
        std::string sent = stacked(coding, text);
        OutputHold other(0);
        ASSERT_TRUE(other.take(OUTPUT_HOLD_BOUND - (1u << 20)));
        Filebuf body;
        fill(body, sent);
        OutputHold hold(60);
        std::atomic<int> outcome{-100};
        std::thread decoder(
            [&] { outcome = body.DecodeContent(coding, 16u << 20, nullptr, &hold); });
        ASSERT_TRUE(eventually([] { return output_hold_waiting() == 1; }));
        EXPECT_EQ(outcome.load(), -100);
        other.release();
        decoder.join();
        EXPECT_EQ(outcome.load(), 1);
        EXPECT_TRUE(contents(body) == text);
        EXPECT_FALSE(hold.reserving());
        EXPECT_EQ(hold.held(), body.capacity);
        hold.release();
        EXPECT_EQ(output_hold_in_use(), 0u);
    }
}

// A burst of bombs, each decoded and its leading text read while its hold
// lasts: together they never hold more than the bound, none is refused
// given time, and nothing stays held after them. The first holders wait
// for one another, so that several hold at once whatever the host's load.
TEST(OutputHoldDecoding, ABurstOfBombsStaysWithinTheBound) {
    const uint64_t limit = 16u << 20;
    const int clients_count = 24, together = 4;
    std::string gzip_bomb = stacked("gzip", std::string(64u << 20, '\0'));
    std::string br_bomb = stacked("br", std::string(64u << 20, '\0'));
    std::atomic<uint64_t> most{0};
    auto note = [&most] {
        uint64_t now = output_hold_in_use();
        uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    };
    std::atomic<bool> bursting{true};
    std::thread sampler([&] {
        while (bursting) {
            note();
            std::this_thread::yield();
        }
    });
    std::atomic<int> wrong{0}, holding{0}, decoded{0};
    std::atomic<bool> met{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < clients_count; c++)
        clients.emplace_back([&, c] {
            const std::string& bomb = c % 2 == 0 ? gzip_bomb : br_bomb;
            Filebuf body, leading;
            fill(body, bomb);
            OutputHold hold(120);
            int outcome = body.DecodeContent(c % 2 == 0 ? "gzip" : "br", limit, &leading, &hold);
            decoded++;
            int now_holding = ++holding;
            note();
            if (now_holding >= together)
                met = true;
            if (!eventually([&] { return met.load() || decoded.load() == clients_count; }))
                wrong++;
            // Examined while held.
            if (outcome != -1 || leading.size != limit || hold.held() != leading.capacity ||
                memchr(leading.data, 1, leading.size) != nullptr)
                wrong++;
            holding--;
        });
    for (std::thread& client : clients)
        client.join();
    bursting = false;
    sampler.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(met.load());
    EXPECT_GE(most.load(), together * limit);
    EXPECT_LE(most.load(), OUTPUT_HOLD_BOUND);
    EXPECT_EQ(output_hold_in_use(), 0u);
}

} // namespace
