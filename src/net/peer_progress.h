// PeerProgress: whether a peer that bytes were written to is still taking
// them, for every wait of the proxy on a peer to take what it was sent (a
// blocking send, a drain of a socket's queue, a client served from a copy).
//
// Contract:
// - Progress is what the peer took: bytes its system acknowledged, or room
//   it made by reading (on TCP, the end of the window it advertised: the
//   connection's count of acknowledged bytes plus the room beyond them,
//   TCP_INFO, which also holds over TLS; elsewhere what was handed to the
//   system less what it still holds, SIOCOUTQ), or nothing left for it to
//   take. Whether the
//   descriptor shows writable says nothing: it does so only once a large
//   part of the send buffer is free, which a slow reader may take far
//   longer than the time-out to free.
// - A wait gives up once the peer made no progress for the time-out, with
//   one exception. A peer whose receive window is closed (everything sent
//   was acknowledged, and the rest waits for it to make room) shows what
//   its application reads only when its system frees room, which it does
//   in steps of a good part of its receive buffer: a client reading a few
//   kilobytes a second may show nothing for many seconds while it reads
//   steadily. While its window is closed, it is given up only after
//   PEER_CLOSED_WINDOW_TIMEOUTS time-outs without progress. A peer whose
//   system takes nothing although its window is open (a peer gone from the
//   network) is given up after the time-out.
// - A look costs one system call; no look waits.
// - Not shared between threads: one wait, one owner.
#pragma once

#include <stdint.h>

class Socket;

// Milliseconds between two looks at a peer that is slow to take its bytes.
constexpr int PEER_LOOK_MS = 1000;

// Time-outs a peer with a closed receive window may show no progress for
// (see the contract). A Linux client frees room only once it has read the
// whole of what its system merged into one buffer, often all it held: one
// with the default receive buffer that reads 32 KiB every 3.5 seconds
// shows progress about every 14 seconds (nearly three time-outs of 5
// seconds), and one reading 64 KiB every 7 seconds, whose system grew its
// buffer meanwhile, was seen silent for 34 seconds (3.4 time-outs of 10).
constexpr int PEER_CLOSED_WINDOW_TIMEOUTS = 6;

class PeerProgress {
public:
    // Starts counting now: the peer of descriptor `fd` has made progress.
    // `handed` is every byte handed to the system for it so far (used where
    // the system cannot tell what the peer acknowledged). timeout: seconds.
    PeerProgress(int fd, uint64_t handed, int timeout);
    // The same for a Socket, its handed bytes being those it wrote.
    PeerProgress(const Socket* sock, int timeout);

    // Looks at the peer now, `handed` being every byte handed to the system
    // for it so far, `queued` bytes waiting besides (outside the system):
    // false once it made no progress for its allowance (see the contract).
    bool alive(uint64_t handed, uint64_t queued);
    // The same for the Socket it was made for.
    bool alive();
    // The system took more bytes for the peer than it held: room the peer
    // made, progress whatever the counts say.
    void moved();
    // How long a wait may last before the next look: PEER_LOOK_MS, or less
    // when the allowance ends sooner.
    int wait_ms() const;
    // Seconds the peer has been given up after, at the last look: the
    // time-out, or its multiple while the peer's window was closed.
    int allowance_seconds() const;

private:
    const Socket* sock_; // NULL when made for a descriptor
    int fd_;
    int64_t timeout_ms_;
    int64_t allowance_ms_; // timeout_ms_, or more while the window is closed
    uint64_t taken_;       // the farthest the peer was seen to have taken
    int64_t since_ms_;     // monotonic time of its last progress

    // What the peer has taken and whether its window holds the rest back.
    struct Look {
        uint64_t taken;
        bool nothing_held; // the system holds nothing more for it
        bool window_closed;
    };
    Look look(uint64_t handed) const;
};
