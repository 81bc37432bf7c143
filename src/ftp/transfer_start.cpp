#include "ftp/transfer_start.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

#include "core/misc_time.h"
#include "net/socket.h"

namespace {

// take_replies found nothing that ends the wait.
constexpr int GO_ON = -1;

int64_t now_us() {
    return static_cast<int64_t>(monotonic_microseconds());
}

bool is_preliminary(int code) {
    return code >= 100 && code <= 199;
}

// Takes the replies whole in the control socket's buffer, passing over
// preliminary ones, until a final one. Their bytes leave the buffer at
// once, not reply by reply: a buffer full of poured-out replies is moved
// once. GO_ON, or what ends the wait.
int take_replies(Socket* control, int* final_code, ftp_reply_t* reply) {
    unsigned taken = 0;
    int result = GO_ON;
    while (*final_code == 0 && taken < control->read_pending) {
        ftp_reply_t next;
        unsigned used =
            ftp_reply_whole(control->read_buffer + taken, control->read_pending - taken, &next);
        if (used == 0)
            break;
        taken += used;
        *reply = next;
        if (is_preliminary(next.code))
            continue;
        if (next.code == 226 || next.code == 250)
            *final_code = next.code;
        else
            result = FTP_START_FAILED_REPLY;
        break;
    }
    if (taken > 0)
        control->TakeBuffered(taken);
    if (result == GO_ON && *final_code == 0 && control->read_pending >= FTP_PENDING_REPLY_MAX)
        result = FTP_START_NO_REPLY;
    return result;
}

// One read without waiting into the socket's buffer, after poll said it
// has something. False when the connection ended or failed; a read that
// found nothing after all is not a failure.
bool read_now(Socket* socket) {
    errno = 0;
    int got = socket->Read(nullptr, -1, 0);
    if (got > 0)
        return true;
    if (got == 0 || socket->input_ended)
        return false;
    return errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

} // namespace

unsigned ftp_reply_whole(const char* bytes, unsigned length, ftp_reply_t* reply) {
    ftp_reply_start(reply);
    unsigned at = 0;
    while (at < length) {
        const char* feed = static_cast<const char*>(memchr(bytes + at, '\n', length - at));
        if (feed == nullptr)
            break;
        unsigned line_length = static_cast<unsigned>(feed - (bytes + at)) + 1;
        char line[FTP_LINE_MAX];
        unsigned kept = line_length < static_cast<unsigned>(FTP_LINE_MAX)
                            ? line_length
                            : static_cast<unsigned>(FTP_LINE_MAX) - 1;
        memcpy(line, bytes + at, kept);
        line[kept] = '\0';
        at += line_length;
        if (ftp_reply_feed(reply, line, kept))
            return at;
    }
    ftp_reply_start(reply);
    return 0;
}

ftp_transfer_start_t ftp_transfer_start_wait(Socket* control, Socket* data, int64_t timeout_ms,
                                             int* final_code, ftp_reply_t* reply) {
    ftp_reply_start(reply);
    // In microseconds, and each wait rounded up: the time-out is never cut
    // short by the clock's granularity.
    const int64_t deadline = now_us() + (timeout_ms > 0 ? timeout_ms * 1000 : 0);
    for (;;) {
        if (data->read_pending > 0 || data->input_ended)
            return FTP_START_DATA;
        // A reply already whole in the control socket's buffer (it came with
        // the one before) would end the wait before the data's descriptor is
        // looked at: that is looked at first, without waiting.
        if (*final_code == 0 && control->read_pending > 0) {
            struct pollfd entry = {data->fd, POLLIN, 0};
            if (poll(&entry, 1, 0) == 1) {
                if (!read_now(data) && !data->input_ended)
                    return FTP_START_DATA_LOST;
                if (data->read_pending > 0 || data->input_ended)
                    return FTP_START_DATA;
            }
        }
        int taken = take_replies(control, final_code, reply);
        if (taken != GO_ON)
            return static_cast<ftp_transfer_start_t>(taken);
        int64_t left = deadline - now_us();
        // Past the deadline the control connection is not read: what comes
        // now came too late, and a server pouring replies out would keep
        // the wait going for ever.
        bool watching = *final_code == 0 && left > 0;
        struct pollfd entries[2] = {{data->fd, POLLIN, 0},
                                    {watching ? control->fd : -1, POLLIN, 0}};
        int ready = poll(entries, 2, poll_wait_ms_until(deadline));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1)
            return FTP_START_WAIT_FAILED;
        // The data first, whatever the control connection holds: the next
        // round ends the wait with it.
        if (entries[0].revents != 0 && !read_now(data) && !data->input_ended)
            return FTP_START_DATA_LOST;
        if (data->read_pending > 0 || data->input_ended)
            return FTP_START_DATA;
        if (left <= 0)
            return FTP_START_TIMED_OUT;
        if (entries[1].revents != 0 && !read_now(control))
            return FTP_START_CONTROL_LOST;
    }
}
