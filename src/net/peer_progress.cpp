#include "net/peer_progress.h"

#include <errno.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>

#include "core/misc_time.h"
#include "net/socket.h"

namespace {

// What TCP_INFO tells of the peer, when the system gives it.
struct TcpSeen {
    // How far the peer lets the stream go: the bytes it acknowledged since
    // the start, and the room it last advertised beyond them. It moves on
    // when the peer acknowledges, and when it makes room by reading, before
    // anything more is sent to fill it.
    uint64_t window_end;
    uint32_t in_flight;    // segments sent and not acknowledged
    uint32_t not_sent;     // bytes the system has not sent yet
    bool window_closed;    // the peer has no room for a segment
};

bool tcp_look(int fd, TcpSeen* seen) {
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == -1)
        return false;
    if (length < offsetof(struct tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)
        return false;
    seen->window_end = info.tcpi_bytes_acked;
    seen->in_flight = info.tcpi_unacked;
    seen->not_sent = info.tcpi_notsent_bytes;
    bool waiting = seen->in_flight > 0 || seen->not_sent > 0;
    if (length >= offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
        // The window the peer last advertised: less than a segment is no
        // room (the system sends no smaller segment while it waits).
        seen->window_closed = waiting && info.tcpi_snd_wnd < info.tcpi_snd_mss;
        seen->window_end += info.tcpi_snd_wnd;
    } else {
        // An older system: everything sent was acknowledged and the rest
        // waits.
        seen->window_closed = seen->in_flight == 0 && seen->not_sent > 0;
    }
    return true;
}

} // namespace

PeerProgress::PeerProgress(Socket* sock, uint64_t handed, int timeout)
    : sock_(sock), timeout_ms_(static_cast<int64_t>(timeout) * 1000),
      allowance_ms_(timeout_ms_), since_ms_(0), closed_looks_(0), by_tcp_(false) {
    Look seen = look(handed);
    by_tcp_ = seen.by_tcp;
    count_first_fill(seen);
    int64_t now = monotonic_milliseconds();
    // The last wait for the peer has just ended.
    bool follows_last = sock_->peer_progress_ms > 0 &&
                        now - sock_->peer_looked_ms <= PEER_WAITS_APART_MS;
    if (follows_last && seen.taken <= sock_->peer_taken_seen && !seen.nothing_held) {
        // It took nothing since: its clock runs on from there.
        taken_ = sock_->peer_taken_seen;
        since_ms_ = sock_->peer_progress_ms;
        closed_looks_ = seen.window_closed ? sock_->peer_closed_looks + 1 : 0;
    } else {
        // Room it made since the last look, after a pause with its window
        // closed, is made at once, as within a wait: the last wait often
        // ends just because it made that room (its system took the rest).
        if (follows_last && seen.taken > sock_->peer_taken_seen)
            count_step(seen.taken - sock_->peer_taken_seen, sock_->peer_closed_looks);
        // A wait often begins with the window closed: that counts as a look.
        taken_ = seen.taken;
        since_ms_ = now;
        closed_looks_ = seen.window_closed ? 1 : 0;
    }
    remember(now);
}

PeerProgress::PeerProgress(Socket* sock, int timeout)
    : PeerProgress(sock, sock->bytes_written, timeout) {}

PeerProgress::Look PeerProgress::look(uint64_t handed) const {
    Look seen = {};
    TcpSeen tcp;
    if (tcp_look(sock_->fd, &tcp)) {
        // Over TLS too: these count the connection's own bytes.
        seen.taken = tcp.window_end;
        seen.nothing_held = tcp.in_flight == 0 && tcp.not_sent == 0;
        seen.window_closed = tcp.window_closed;
        seen.by_tcp = true;
        return seen;
    }
    // Not TCP (a local stream): the system holds what the peer has not read.
    uint64_t held = sock_->SystemHolds();
    seen.taken = handed > held ? handed - held : 0;
    seen.nothing_held = held == 0;
    return seen;
}

void PeerProgress::count_first_fill(const Look& seen) const {
    if (!seen.window_closed || sock_->peer_window_closed_seen)
        return;
    // All it took before its window first closed was room made at once,
    // as fast as the bytes came: what its system held at the start, and
    // what an application that reads in bursts took in its first one.
    // Either shows more only once the application has read about as much.
    sock_->peer_window_closed_seen = true;
    if (seen.taken > sock_->peer_room_step)
        sock_->peer_room_step = seen.taken;
}

void PeerProgress::count_step(uint64_t room, int closed_looks) const {
    if (closed_looks >= PEER_PAUSE_LOOKS && room > sock_->peer_room_step)
        sock_->peer_room_step = room;
}

int64_t PeerProgress::closed_window_allowance_ms() const {
    uint64_t room = sock_->peer_room_step > PEER_ROOM_FLOOR ? sock_->peer_room_step
                                                           : PEER_ROOM_FLOOR;
    int64_t freeing_ms = static_cast<int64_t>(room * 1000 / PEER_STEADY_RATE);
    int64_t most_ms = static_cast<int64_t>(PEER_CLOSED_WINDOW_MOST_SECONDS) * 1000;
    if (freeing_ms > most_ms)
        freeing_ms = most_ms;
    return freeing_ms > timeout_ms_ ? freeing_ms : timeout_ms_;
}

bool PeerProgress::alive(uint64_t handed, uint64_t queued) {
    Look seen = look(handed);
    count_first_fill(seen);
    int64_t now = monotonic_milliseconds();
    if (seen.taken > taken_ || (seen.nothing_held && queued == 0)) {
        // Room made at once after a closed window and a pause of looks
        // tells how much the peer frees at a time, and so what its next
        // pause may take. (A reader that keeps taking, however small its
        // window, makes no such pause: what it takes between two looks is
        // its pace, not one step.)
        if (seen.taken > taken_)
            count_step(seen.taken - taken_, closed_looks_);
        closed_looks_ = 0;
        if (seen.taken > taken_)
            taken_ = seen.taken;
        since_ms_ = now;
        allowance_ms_ = timeout_ms_;
        remember(now);
        return true;
    }
    closed_looks_ = seen.window_closed ? closed_looks_ + 1 : 0;
    remember(now);
    allowance_ms_ = seen.window_closed && sock_->closed_window_waited
                        ? closed_window_allowance_ms()
                        : timeout_ms_;
    return now - since_ms_ < allowance_ms_;
}

bool PeerProgress::alive() { return alive(sock_->bytes_written, sock_->write_pending); }

void PeerProgress::moved() {
    if (by_tcp_)
        return;
    since_ms_ = monotonic_milliseconds();
    allowance_ms_ = timeout_ms_;
    remember(since_ms_);
}

void PeerProgress::remember(int64_t now) const {
    sock_->peer_taken_seen = taken_;
    sock_->peer_progress_ms = since_ms_;
    sock_->peer_closed_looks = closed_looks_;
    sock_->peer_looked_ms = now;
}

int PeerProgress::wait_ms() const {
    int64_t left = since_ms_ + allowance_ms_ - monotonic_milliseconds();
    if (left < 0)
        return 0;
    return left < PEER_LOOK_MS ? static_cast<int>(left) : PEER_LOOK_MS;
}

