// The reading of a directory listing from the data connection of its LIST,
// bounded as a header block is: in size, and in time from its first byte.
//
// Contract:
// - The listing must begin within `timeout_ms` of the call and come whole
//   (the server closes the data connection) within `timeout_ms` of its
//   first byte, however it comes: a server that trickles it, pauses or
//   pours it out without end holds the reader no longer than that. Past
//   the deadline nothing more is read.
// - At most `most` bytes are taken: a byte beyond them ends the reading,
//   and the rest is left unread on the data connection.
// - The client is watched meanwhile as the relays watch it (net/relay.h,
//   net_client_watch): what it sends waits in its read buffer, one that
//   half-closed after its request still waits for its answer, and one that
//   resets or fails is gone: the reading stops at once, as nobody waits for
//   the listing any more.
// - Each piece goes to the sink as it comes, so a caller that keeps only a
//   part of the listing (a file's own entry) never holds the rest.
// - No lock is held; the data socket is read in buffer mode and left with
//   nothing buffered.
#pragma once

#include <stdint.h>

class Socket;

// Takes the pieces of a listing as they come.
class FtpListingSink {
public:
    virtual ~FtpListingSink() {}
    virtual void Take(const char* bytes, unsigned length) = 0;
};

// How the reading ended.
enum ftp_listing_end_t {
    FTP_LISTING_WHOLE,       // the server closed the data connection: it all came
    FTP_LISTING_TOO_LARGE,   // more than `most` bytes: the first `most` were taken
    FTP_LISTING_TOO_SLOW,    // it did not begin, or not come whole, in time
    FTP_LISTING_BROKEN,      // the data connection failed (a reset)
    FTP_LISTING_CLIENT_GONE, // the client reset or failed meanwhile
    FTP_LISTING_WAIT_FAILED, // poll failed (errno tells why)
};

// Reads the listing from `data` into `sink` (see the contract). `client`
// may be NULL: nobody is watched then.
ftp_listing_end_t ftp_listing_read(Socket* data, Socket* client, int64_t timeout_ms,
                                   uint64_t most, FtpListingSink* sink);
