// The wait for the first byte of an FTP transfer, with the control
// connection watched beside the data connection.
//
// Contract:
// - The data connection is looked at in every round of the wait, before
//   anything the control connection holds or brings: a server that pours
//   out preliminary replies (or anything else) on the control connection
//   never keeps the data from being seen. Data that is there is taken,
//   whatever the control connection does.
// - The control connection is read without waiting and only while the time
//   lasts: a reply is taken once it is whole in the control socket's
//   buffer, and the bytes of one not yet whole stay there for the next
//   reader. So no read of a reply holds the wait past its deadline (a reply
//   that began within the wait has had at least the time-out from its first
//   byte when the wait ends), and a reply is never taken in part. An
//   unfinished reply that outgrows FTP_PENDING_REPLY_MAX bytes is not read
//   further: it ends the wait as a reply that cannot be read.
// - Preliminary (1xx) replies are passed over and never lengthen the wait:
//   the time-out runs from the call, in milliseconds, to its full length.
//   Past it, only the data is looked at once more, and nothing more is read
//   from the control connection.
// - A final reply of success (226, 250) before the data is kept for the
//   caller, and the control connection is no longer watched: the data (or
//   its end) may still come within the time-out. Any other final reply
//   (425, 426, 451, 550, a line without number) ends the wait.
#pragma once

#include <stdint.h>

#include "ftp/proto_ftp.h"

class Socket;

// The most bytes of a reply not yet whole the wait keeps in the control
// socket's buffer.
constexpr unsigned FTP_PENDING_REPLY_MAX = 65536;

// What the wait came to.
enum ftp_transfer_start_t {
    FTP_START_DATA,         // bytes wait in the data socket's read buffer, or its end came
    FTP_START_FAILED_REPLY, // a final reply other than 226 or 250 came first (in `reply`)
    FTP_START_NO_REPLY,     // a reply outgrew FTP_PENDING_REPLY_MAX without ending
    FTP_START_TIMED_OUT,    // neither data nor its end within the time-out
    FTP_START_DATA_LOST,    // reading the data connection failed
    FTP_START_CONTROL_LOST, // the control connection ended or failed
    FTP_START_WAIT_FAILED,  // poll failed (errno tells why; the caller logs it)
};

// The first reply that is whole in `bytes` (`length` of them, lines ending
// in LF, cut to FTP_LINE_MAX as ftp_reply_feed keeps them): the count of
// bytes it spans, with the reply in `reply`; 0 when no reply is whole yet.
unsigned ftp_reply_whole(const char* bytes, unsigned length, ftp_reply_t* reply);

// Waits up to `timeout_ms` milliseconds until the data socket holds the
// transfer's first bytes in its read buffer, or its end came, watching the
// control socket meanwhile (see the contract). `final_code` is 0 while the
// transfer's final reply has not been read (the control socket is then
// watched), or the code of one read before; it receives 226 or 250 when
// such a reply comes first. `reply` receives the last reply read.
ftp_transfer_start_t ftp_transfer_start_wait(Socket* control, Socket* data, int64_t timeout_ms,
                                             int* final_code, ftp_reply_t* reply);
