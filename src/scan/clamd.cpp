/*
 * Scans one body through clamd. clamd_scan connects, streams the body with send_stream, reads one
 * NUL-terminated answer and turns clamd_reply_parse's result into clean, infected or failed. Every
 * failing path returns through failed(), so each one ends with the same closing log line. The why
 * pointer starts as scanner down and only advise_stream_limit changes it.
 */
#include "scan/clamd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "core/filebuf.h"
#include "core/log.h"
#include "scan/scanner.h"
#include "scan/unexamined.h"

// Example: "stream: Eicar-Test FOUND" has its last blank at 18, giving the word FOUND; ": " at 6
// gives start 8, so the name is the 10 bytes "Eicar-Test".
int clamd_reply_parse(const char* reply, size_t length, std::string* virus_name) {
    const char* nul = static_cast<const char*>(memchr(reply, '\0', length));
    size_t end = nul != NULL ? static_cast<size_t>(nul - reply) : length;
    while (end > 0 && (reply[end - 1] == '\n' || reply[end - 1] == '\r' || reply[end - 1] == ' '))
        end--;
    // An empty answer, or one made only of CR, LF and blanks, is not understood.
    if (end == 0)
        return CLAMD_REPLY_UNKNOWN;
    std::string text = scan_printable(reply, end);
    size_t blank = text.rfind(' ');
    // With no blank the whole text is the word, so a bare "OK" counts.
    std::string word = blank == std::string::npos ? text : text.substr(blank + 1);
    if (word == "OK")
        return CLAMD_REPLY_OK;
    if (word == "ERROR")
        return CLAMD_REPLY_ERROR;
    if (word != "FOUND")
        return CLAMD_REPLY_UNKNOWN;
    std::string name;
    if (blank != std::string::npos) {
        size_t colon = text.find(": ");
        // The colon is used only when it comes before the last blank; otherwise the name starts at
        // 0.
        size_t start = colon != std::string::npos && colon < blank ? colon + 2 : 0;
        name = text.substr(start, blank - start);
        size_t first = name.find_first_not_of(' ');
        name = first == std::string::npos ? std::string() : name.substr(first);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
    }
    if (virus_name != NULL)
        *virus_name = name.empty() ? "unknown" : name;
    return CLAMD_REPLY_FOUND;
}

namespace {

// Log form of the daemon: a socket path alone, else host:port.
std::string where(const char* address, int port) {
    if (address[0] == '/')
        return address;
    return std::string(address) + ":" + std::to_string(port);
}

// The command, the body in chunks and the zero-length chunk that ends it.
scan_io_t send_stream(ScanChannel& channel, const Filebuf* body) {
    static const char command[] = "zINSTREAM";
    scan_io_t outcome = channel.send(command, sizeof command); // with its NUL
    // A null body sends only the command and the terminator.
    unsigned size = body != NULL ? body->size : 0;
    for (unsigned done = 0; outcome == SCAN_IO_DONE && done < size;) {
        // Example: a 150000-byte body goes as chunks of 65536, 65536 and 18928.
        unsigned piece = size - done < CLAMD_CHUNK ? size - done : CLAMD_CHUNK;
        uint32_t length = htonl(piece);
        outcome = channel.send(reinterpret_cast<const char*>(&length), sizeof length);
        // The first send that is not done stops the loop, and its result is what is returned.
        if (outcome == SCAN_IO_DONE)
            outcome = channel.send(body->data + done, piece);
        done += piece;
    }
    // The zero-length terminator goes only after every chunk went whole.
    if (outcome == SCAN_IO_DONE) {
        uint32_t end = 0;
        outcome = channel.send(reinterpret_cast<const char*>(&end), sizeof end);
    }
    return outcome;
}

int failed() {
    putlog(LOG_ANTIVIRUS, "error: ClamAV: failed to check file for viruses");
    return CLAMD_FAILED;
}

void advise_stream_limit(const char** why) {
    if (why != NULL)
        *why = UNEXAMINED_STREAM_LIMIT;
    putlog(LOG_ADVICE, "ClamAV: clamd refuses bodies over its StreamMaxLength; such bodies pass "
                       "unscanned unless StreamMaxLength is at least the download buffer limit");
}

} // namespace

int clamd_scan(const char* address, int port, const Filebuf* body, int timeout,
               std::string* virus_name, const char** why) {
    // Preset so that every failure before a stream-limit diagnosis reports the scanner as down.
    if (why != NULL)
        *why = UNEXAMINED_SCANNER_DOWN;
    int fd = scan_connect(address, port, timeout);
    if (fd < 0) {
        if (address[0] == '/')
            putlog(LOG_ADVICE, "ClamAV: Please Verify that ClamAV is listening on %s", address);
        else
            putlog(LOG_ADVICE, "ClamAV: Please Verify that ClamAV is listening on %s:%d", address,
                   port);
        return failed();
    }
    ScanChannel channel(fd, timeout);
    scan_io_t sent = send_stream(channel, body);
    // Only a timed-out send gives up at once; a failed send still reads, since clamd may have said
    // why it stopped.
    if (sent == SCAN_IO_TIMED_OUT) {
        putlog(LOG_ANTIVIRUS, "error: ClamAV: clamd at %s took no data for %d seconds",
               where(address, port).c_str(), channel.timeout());
        return failed();
    }

    // After a broken send clamd may still have said why it stopped reading.
    std::string reply;
    scan_io_t got = channel.read_until('\0', CLAMD_REPLY_LIMIT, &reply);
    // An empty reply is told apart by the read result: a timeout, a read error other than reset or
    // broken pipe, or a closed connection.
    if (reply.empty()) {
        if (got == SCAN_IO_TIMED_OUT) {
            putlog(LOG_ANTIVIRUS, "error: ClamAV: no answer from clamd at %s within %d seconds",
                   where(address, port).c_str(), channel.timeout());
            return failed();
        }
        if (got == SCAN_IO_FAILED && channel.error() != ECONNRESET && channel.error() != EPIPE) {
            int error = channel.error();
            putlog(LOG_ADVICE, "ClamAV: Please Verify the Socket Read Permissions");
            putlog(LOG_ANTIVIRUS,
                   "[system: read:%d:%s], in %s, failed to read the answer of clamd at %s", error,
                   strerror(error), __func__, where(address, port).c_str());
            return failed();
        }
        // clamd drops the connection without reading on when a body grows
        // over its StreamMaxLength; the reset may take its answer with it.
        putlog(LOG_ANTIVIRUS, "error: ClamAV: clamd at %s closed the connection without an answer",
               where(address, port).c_str());
        // The stream-limit advice is given only when a send or the read broke, the sign of clamd
        // dropping an oversized body.
        if (sent == SCAN_IO_FAILED || got == SCAN_IO_FAILED)
            advise_stream_limit(why);
        return failed();
    }

    // A printable copy of the answer, used only in the log lines below.
    std::string text = scan_printable(reply.data(), reply.size());
    switch (clamd_reply_parse(reply.data(), reply.size(), virus_name)) {
    case CLAMD_REPLY_FOUND:
        return CLAMD_INFECTED;
    case CLAMD_REPLY_OK:
        if (sent == SCAN_IO_DONE)
            return CLAMD_CLEAN;
        // A verdict on less than the whole body says nothing about it.
        putlog(LOG_ANTIVIRUS, "error: ClamAV: clamd at %s answered \"%s\" to a body it did not "
                              "receive whole", where(address, port).c_str(), text.c_str());
        return failed();
    case CLAMD_REPLY_ERROR:
        putlog(LOG_ANTIVIRUS, "error: ClamAV: clamd at %s could not scan the body: %s",
               where(address, port).c_str(), text.c_str());
        // A failed send or a "size limit" text marks the refusal as clamd's StreamMaxLength.
        if (sent == SCAN_IO_FAILED || text.find("size limit") != std::string::npos)
            advise_stream_limit(why);
        return failed();
    // CLAMD_REPLY_UNKNOWN: the answer did not end in OK, FOUND or ERROR.
    default:
        putlog(LOG_ANTIVIRUS, "error: ClamAV: unexpected answer from clamd at %s: %s",
               where(address, port).c_str(), text.c_str());
        return failed();
    }
}
