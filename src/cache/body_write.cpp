#include "cache/body_write.h"

#include <stdio.h>

#include "net/relay.h"
#include "net/socket.h"

namespace {

// A body is written in pieces of this size.
const size_t WRITE_PIECE = 256 * 1024;

} // namespace

// The header was flushed before the body, which set TCP_NODELAY.
uint64_t write_from_memory(Socket* socket, const char* data, uint64_t length, int timeout) {
    uint64_t done = 0;
    socket->Blocking(false);
    while (done < length) {
        uint64_t left = length - done;
        size_t piece = left < WRITE_PIECE ? static_cast<size_t>(left) : WRITE_PIECE;
        if (socket->Write(data + done, static_cast<int>(piece)) == -1)
            break;
        if (socket->write_pending > 0) {
            // A slow client: what it has not taken yet is delivered (or
            // given up) before the next piece is offered.
            if (!net_drain(socket, timeout))
                break;
            socket->Blocking(false);
        }
        done += piece;
    }
    socket->Blocking(true);
    return done;
}

uint64_t write_body(Socket* socket, const char* data, uint64_t length, int timeout, bool chunk) {
    if (!chunk || length == 0)
        return write_from_memory(socket, data, length, timeout);
    char size_line[24];
    int size = snprintf(size_line, sizeof size_line, "%llx\r\n",
                        static_cast<unsigned long long>(length));
    socket->Hold(size_line, static_cast<unsigned>(size));
    uint64_t written = write_from_memory(socket, data, length, timeout);
    if (written == length)
        socket->Hold("\r\n", 2);
    return written;
}

