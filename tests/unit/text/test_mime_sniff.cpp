/*
 * Unit tests for the MIME sniffer: which declared Content-Types count as unknown, what type the
 * leading bytes of a body are judged to be with scripts allowed and not, how much of the body is
 * read, and how the judged type keeps the declared type's parameters. Each test walks a table of
 * cases and makes one call per case, so the tables act as the specification and a new case is one
 * more row. The sniffed helper adapts a std::string to the unsigned byte pointer the sniffer
 * takes.
 */
#include "text/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MimeSniff, TypesABrowserSniffsAreUnknown) {
    const struct {
        const char* content_type;
        // True when the declared type is to be ignored and the body judged by its bytes.
        bool unknown;
    } cases[] = {
        {nullptr, true},
        {"", true},
        {"unknown/unknown", true},
        {"UNKNOWN/Unknown; charset=utf-8", true},
        {"application/unknown", true},
        {"Application/Unknown", true},
        {"*/*", true},
        {"*/*;charset=utf-8", true},
        {"nonsense", true},
        {"text", true},
        {"/html", true},
        {"  unknown/unknown  ", true},
        {"text/html", false},
        {"text/", false},
        {"text/plain; charset=unknown", false},
        {"application/octet-stream", false},
        {"unknown/unknownx", false},
        {"image/svg+xml", false},
    };
    // A null type is printed as the word NULL, since streaming a null char pointer is undefined.
    for (const auto& c : cases)
        EXPECT_EQ(mime_type_unknown(c.content_type), c.unknown)
            << (c.content_type != nullptr ? c.content_type : "NULL");
}

// scriptable defaults to true, so a bare call gives the first column of the pattern table and
// false gives the without_scripts column.
std::string sniffed(const std::string& body, bool scriptable = true) {
    return mime_sniff_unknown(reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                              scriptable);
}

// Every body is judged twice. Without scripts, HTML, XML and PDF fall back to text/plain, while a
// body that leads with a vertical tab becomes application/octet-stream, because that byte is
// judged binary. Formats that cannot run scripts, such as images, media and archives, give the
// same type in both columns.
TEST(MimeSniff, UnknownTypesAreSniffedByThePatternTables) {
    using namespace std::string_literals;
    // The 512-byte window is shown by the "<pre>" rows. After 508 spaces, "<pre" fills bytes 508
    // to 511 and is HTML. After 511 spaces, only the '<' lies inside the window, and the body is
    // plain text.
    const struct {
        std::string body;
        const char* type;            // sniffed with scripts allowed
        // This column is the sniffer's answer when the body may not be treated as scriptable.
        const char* without_scripts; // with nosniff
    } cases[] = {
        // HTML: a tag or comment after whitespace, any case, then a space
        // or '>'.
        {"<html><body><p>c&#97;sino</p></body></html>", "text/html", "text/plain"},
        {"  \n\t<!DOCTYPE html><p>x", "text/html", "text/plain"},
        {"<!doctype HTML>", "text/html", "text/plain"},
        {"<HeAd>", "text/html", "text/plain"},
        {"<script>alert(1)</script>", "text/html", "text/plain"},
        {"<iframe src=x>", "text/html", "text/plain"},
        {"<h1>title", "text/html", "text/plain"},
        {"<div class=x>", "text/html", "text/plain"},
        {"<font size=2>", "text/html", "text/plain"},
        {"<table>", "text/html", "text/plain"},
        {"<a href=x>", "text/html", "text/plain"},
        {"<style>", "text/html", "text/plain"},
        {"<title>", "text/html", "text/plain"},
        {"<b>bold", "text/html", "text/plain"},
        {"<body>", "text/html", "text/plain"},
        {"<br>", "text/html", "text/plain"},
        {"<p>casino</p>", "text/html", "text/plain"},
        {"<!-- comment -->", "text/html", "text/plain"},
        // Without a tag-terminating byte Chromium still takes a tag (or a
        // longer name it begins) for HTML, after its whitespace, vertical
        // tab included, within its first 512 bytes; not first, no HTML.
        {"<pre>text</pre>", "text/html", "text/plain"},
        {"<!--comment-->", "text/html", "text/plain"},
        {"<html", "text/html", "text/plain"},
        {"<p/>c&#97;sino", "text/html", "text/plain"},
        {"<p\tclass=x>", "text/html", "text/plain"},
        {"<P\n>", "text/html", "text/plain"},
        {"<aside>", "text/html", "text/plain"},
        {"\v<p>c&#97;sino", "text/html", "application/octet-stream"},
        {" \v\f<bdi>", "text/html", "application/octet-stream"},
        {std::string(511, ' ') + "<pre>", "text/plain", "text/plain"},
        {std::string(508, ' ') + "<pre>", "text/html", "text/plain"},
        {std::string(600, ' ') + "<p>", "text/html", "text/plain"},
        {"<!DOCTYPE  html>", "text/plain", "text/plain"},
        {"<!DOCTYPEhtml>", "text/plain", "text/plain"},
        {"text <html>", "text/plain", "text/plain"},
        {"<ht\x00ml>"s, "application/octet-stream", "application/octet-stream"},
        // XML, PDF, PostScript.
        {" <?xml version='1.0'?><doc/>", "text/xml", "text/plain"},
        {"<!DOCTYPE doc [<!ENTITY w 'ca'>]><doc>&w;sino</doc>", "text/plain", "text/plain"},
        {"<svg xmlns='http://www.w3.org/2000/svg'></svg>", "text/plain", "text/plain"},
        {"%PDF-1.4\n", "application/pdf", "text/plain"},
        {" %PDF-1.4", "text/plain", "text/plain"},
        {"%!PS-Adobe-3.0", "application/postscript", "application/postscript"},
        // Byte order marks: four bytes, however many of them count.
        {"\xFE\xFF\x00h"s, "text/plain", "text/plain"},
        {"\xFF\xFE<\x00"s, "text/plain", "text/plain"},
        {"\xEF\xBB\xBF<html>", "text/plain", "text/plain"},
        {"\xFF\xFE"s, "text/plain", "text/plain"},
        // Images.
        {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon", "image/x-icon"},
        {"\x00\x00\x02\x00"s, "image/x-icon", "image/x-icon"},
        {"BM\x36\x00"s, "image/bmp", "image/bmp"},
        {"GIF87a..", "image/gif", "image/gif"},
        {"GIF89a\x01\x00"s, "image/gif", "image/gif"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp", "image/webp"},
        {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png", "image/png"},
        {"\xFF\xD8\xFF\xE0"s, "image/jpeg", "image/jpeg"},
        // Audio and video.
        {"FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff", "audio/aiff"},
        {"ID3\x03\x00"s, "audio/mpeg", "audio/mpeg"},
        {"OggS\x00\x02"s, "application/ogg", "application/ogg"},
        {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi", "audio/midi"},
        {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi", "video/avi"},
        {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave", "audio/wave"},
        {"\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isommp41"s, "video/mp4", "video/mp4"},
        {"\x00\x00\x00\x10" "ftypmp42\x00\x00\x00\x00"s, "video/mp4", "video/mp4"},
        {"\x00\x00\x00\x14" "ftypisom\x00\x00\x02\x00" "avc1"s, "application/octet-stream",
         "application/octet-stream"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm", "video/webm"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, "application/octet-stream",
         "application/octet-stream"},
        // Two MPEG layer III frame headers, the second where the first
        // frame's size by the standard's tables puts it (bit-rate index 9 of
        // its "mp2.5" table, 80 kbit/s at 44.1 kHz: 261 bytes).
        {"\xFF\xFB\x90\x00"s + std::string(257, '\x01') + "\xFF\xFB\x90\x00"s, "audio/mpeg",
         "audio/mpeg"},
        {"\xFF\xFB\x90\x00"s + std::string(413, '\x01') + "\xFF\xFB\x90\x00"s,
         "application/octet-stream", "application/octet-stream"},
        // Archives.
        {"\x1F\x8B\x08\x00"s, "application/x-gzip", "application/x-gzip"},
        {"PK\x03\x04\x14\x00"s, "application/zip", "application/zip"},
        {"Rar \x1A\x07\x00\xCF"s, "application/x-rar-compressed", "application/x-rar-compressed"},
        // Text or binary.
        {"plain c&#97;sino text", "text/plain", "text/plain"},
        {"caf\xC3\xA9 \x1B(B", "text/plain", "text/plain"},
        {"", "text/plain", "text/plain"},
        {"text\x00with a NUL"s, "application/octet-stream", "application/octet-stream"},
        {"form\x0C" "feed and \r\n", "text/plain", "text/plain"},
        {"escape \x1B ok, unit separator \x1F not", "application/octet-stream",
         "application/octet-stream"},
    };
    for (const auto& c : cases) {
        // EXPECT_STREQ compares the text of the strings, not their addresses, since the expected
        // type is a const char*.
        EXPECT_STREQ(sniffed(c.body).c_str(), c.type) << c.body;
        EXPECT_STREQ(sniffed(c.body, false).c_str(), c.without_scripts) << c.body;
    }
}

// The header is the first MIME_SNIFF_HEADER_MAX bytes. Bytes past it do not decide the type.
TEST(MimeSniff, OnlyTheResourceHeaderIsRead) {
    // A binary byte past the first 1445 does not make the body binary.
    std::string body(MIME_SNIFF_HEADER_MAX, 'a');
    // The NUL sits at index MAX, one past the header, so the body stays text.
    body += '\0';
    EXPECT_EQ(sniffed(body), "text/plain");
    // Moving a NUL onto the last header byte, index MAX-1, is enough to make the body binary.
    body[MIME_SNIFF_HEADER_MAX - 1] = '\0';
    EXPECT_EQ(sniffed(body), "application/octet-stream");
    // Whitespace that fills the header leaves no room for a tag.
    std::string late(MIME_SNIFF_HEADER_MAX - 2, ' ');
    // Here '<' is at MAX-2 and 'p' at MAX-1, which puts the '>' at index MAX, outside the header.
    // This far past the first 512 bytes a tag needs its terminator, so none is seen.
    EXPECT_EQ(sniffed(late + "<p>"), "text/plain");
    // With one space fewer, '>' lands on the last header byte and the tag counts.
    EXPECT_EQ(sniffed(late.substr(1) + "<p>"), "text/html");
}

// An unknown declared type is replaced by the judged one. Its parameters are kept only when the
// declared type parses as type/subtype, which is why "nonsense; charset=utf-8" loses its charset.
// Null and empty give the bare judged type.
TEST(MimeSniff, TheJudgedTypeKeepsTheParametersOfAType) {
    const struct {
        const char* content_type;
        const char* judged;
    } cases[] = {
        {nullptr, "text/html"},
        {"", "text/html"},
        {"unknown/unknown", "text/html"},
        {"unknown/unknown; charset=windows-1251", "text/html; charset=windows-1251"},
        {"*/*;charset=utf-8", "text/html; charset=utf-8"},
        {"Application/Unknown ; charset=\"koi8-r\"", "text/html; charset=\"koi8-r\""},
        {"nonsense; charset=utf-8", "text/html"},
    };
    // The second argument is the type the body was judged to be. It is passed literally here, so
    // these cases test only how parameters are carried over.
    for (const auto& c : cases)
        EXPECT_EQ(mime_sniffed_content_type(c.content_type, "text/html"), c.judged)
            << (c.content_type != nullptr ? c.content_type : "NULL");
}

} // namespace
