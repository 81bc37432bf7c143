#include "ftp/listing_read.h"

#include <errno.h>
#include <poll.h>

#include "core/misc_time.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

int64_t now_us() {
    return static_cast<int64_t>(monotonic_microseconds());
}

// What waits in the data socket's buffer goes to the sink, up to `most`
// in all. False when it held more than that.
bool hand_over(Socket* data, uint64_t most, uint64_t* taken, FtpListingSink* sink) {
    unsigned length = data->read_pending;
    bool fits = length <= most - *taken;
    if (!fits)
        length = static_cast<unsigned>(most - *taken);
    if (length > 0)
        sink->Take(data->read_buffer, length);
    *taken += length;
    data->TakeBuffered(data->read_pending);
    return fits;
}

} // namespace

ftp_listing_end_t ftp_listing_read(Socket* data, Socket* client, int64_t timeout_ms,
                                   uint64_t most, FtpListingSink* sink) {
    const int64_t span_us = timeout_ms > 0 ? timeout_ms * 1000 : 0;
    // For its first byte, then for all of it from that byte on.
    int64_t deadline = now_us() + span_us;
    bool began = false;
    uint64_t taken = 0;
    for (;;) {
        if (data->read_pending > 0) {
            if (!began) {
                began = true;
                deadline = now_us() + span_us;
            }
            if (!hand_over(data, most, &taken, sink))
                return FTP_LISTING_TOO_LARGE;
        }
        if (data->input_ended)
            return FTP_LISTING_WHOLE;
        if (deadline - now_us() <= 0)
            return FTP_LISTING_TOO_SLOW;
        // A client that has half-closed is watched for its failure alone
        // (no events asked: poll reports errors all the same).
        struct pollfd entries[2] = {
            {data->fd, POLLIN, 0},
            {client != nullptr ? client->fd : -1,
             client != nullptr ? net_client_watch_events(client) : static_cast<short>(0), 0}};
        int ready = poll(entries, 2, poll_wait_ms_until(deadline));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1)
            return FTP_LISTING_WAIT_FAILED;
        if (entries[1].revents != 0 && net_client_watch(client, entries[1].revents) == CLIENT_GONE)
            return FTP_LISTING_CLIENT_GONE;
        if (entries[0].revents == 0)
            continue;
        errno = 0;
        int got = data->Read(nullptr, -1, 0);
        if (got < 0 && !data->input_ended && errno != EAGAIN && errno != EWOULDBLOCK &&
            errno != EINTR)
            return FTP_LISTING_BROKEN;
    }
}
