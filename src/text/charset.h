// The character encodings browsers read web pages in, by the labels they
// take for them, and a decoder of each into UTF-8.
//
// Contract:
// - charset_for_label: a label names an encoding when, with ASCII
//   whitespace around it removed and ASCII letters compared ignoring case,
//   it is one of the labels browsers take (the table in charset.cpp, kept as
//   data: "latin1", "ascii" and "iso-8859-1" are windows-1252, "unicode",
//   "ucs-2" and "utf-16" are UTF-16LE, "x-sjis" is Shift_JIS, ...). Any
//   other label ("utf-32", "utf-7", "") names none, and a browser then reads
//   the page as if no label had been given.
// - charset_decode appends the UTF-8 text a browser reads from the bytes:
//   UTF-16 in its byte order (an unpaired surrogate is U+FFFD, a trailing
//   odd byte dropped); "replacement" as one U+FFFD for any bytes at all;
//   x-user-defined byte by byte (0x80 to 0xFF as U+F780 to U+F7FF); every
//   other encoding through iconv. A byte sequence the encoding does not
//   define reads as U+FFFD and decoding goes on after its first byte, as
//   browsers do; but an undefined byte 0x80 to 0x9F of a single-byte
//   encoding reads as the C1 control of that number, which is how browsers
//   read the holes of the windows code pages. UTF-8 is taken as it is.
// - The result says whether every byte was read (CHARSET_DECODED), some read
//   as U+FFFD (CHARSET_INVALID_BYTES), or the host's iconv has no converter
//   for the encoding (CHARSET_NO_DECODER: nothing is appended).
// - No lock. The iconv converters are opened once per thread and encoding
//   and kept for the thread's life.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

enum charset_kind_t {
    CHARSET_UTF8,
    CHARSET_UTF16LE,
    CHARSET_UTF16BE,
    CHARSET_REPLACEMENT,
    CHARSET_USER_DEFINED,
    CHARSET_ICONV,
};

struct charset_t {
    const char* name;       // the encoding's name, as browsers print it
    charset_kind_t kind;
    const char* iconv_name; // the converter's name, for CHARSET_ICONV
    bool single_byte;
    // Every byte 0x00 to 0x7F stands for its ASCII character wherever it
    // is: a text of such bytes alone reads as itself.
    bool ascii_compatible;
};

enum charset_result_t {
    CHARSET_DECODED,
    CHARSET_INVALID_BYTES,
    CHARSET_NO_DECODER,
};

// The encoding a label names, NULL when it names none.
const charset_t* charset_for_label(std::string_view label);

// The encodings the byte order marks and the defaults name.
const charset_t& charset_utf8();
const charset_t& charset_utf16le();
const charset_t& charset_utf16be();
const charset_t& charset_windows1252();

// Appends the UTF-8 text of [data, data+length) read in `charset` to out.
charset_result_t charset_decode(const charset_t& charset, const char* data, size_t length,
                                std::string& out);
