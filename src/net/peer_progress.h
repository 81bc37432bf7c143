// PeerProgress: whether a peer that bytes were written to is still taking
// them, for every wait of the proxy on a peer to take what it was sent (a
// blocking send, a TLS write, a drain of a socket's queue, a client served
// from a copy).
//
// Contract:
// - Progress is what the peer took: bytes its system acknowledged, or room
//   it made by reading (on TCP, the end of the window it advertised: the
//   connection's count of acknowledged bytes plus the room beyond them,
//   TCP_INFO, which also holds over TLS; elsewhere what was handed to the
//   system less what it still holds, SIOCOUTQ), or nothing left for it to
//   take. Whether the descriptor shows writable says nothing: it does so
//   only once a large part of the send buffer is free, which a slow reader
//   may take far longer than the time-out to free.
// - A wait gives up once the peer made no progress for the time-out, with
//   one exception. A client (a Socket with closed_window_waited) whose
//   receive window is closed (it advertises no room for a segment, and
//   bytes wait for it) shows what its application reads only when its
//   system frees room, and a Linux system frees it only once the
//   application has read about all it held. A client reading 512 bytes
//   every quarter of a second through a 64 KiB buffer, whose system took
//   126 KiB at once, shows its first progress after some 65 seconds, then
//   93 KiB every 48; a reader that takes its bytes in bursts and sleeps
//   for its average between them (curl --limit-rate, at 4 to 32 KiB a
//   second; at 2, every 200) shows progress about every 100 seconds.
//   While its window is closed, a client is given up only once it could
//   have freed, at PEER_STEADY_RATE, the most room it was seen to make at
//   once (remembered by its Socket): all it had taken when its window was
//   first seen closed (its first fill: what its system held at the start,
//   and what an application that reads in bursts took in its first; it
//   shows more only once the application has read about as much), or
//   what it freed at once after a pause with its window closed (within a
//   wait, or between two that follow each other), and at least
//   PEER_ROOM_FLOOR; never sooner than the time-out, never later than
//   PEER_CLOSED_WINDOW_MOST_SECONDS (unless the time-out is longer).
//   A peer whose system takes nothing although its window is open (one
//   gone from the network) is given up after the time-out.
// - The time without progress is the peer's, not one wait's: a body goes
//   out in many waits (sends, pieces, drains), and a wait that begins just
//   after the last one (PEER_WAITS_APART_MS) while the peer took nothing
//   since goes on with its clock (kept by its Socket). What the proxy's
//   own system took from it (a send buffer that grew, a queue handed over
//   whole) is not progress.
// - A look costs one system call; no look waits.
// - Not shared between threads: one wait, one owner, who also owns the
//   Socket.
#pragma once

#include <stdint.h>

class Socket;

// Milliseconds between two looks at a peer that is slow to take its bytes.
constexpr int PEER_LOOK_MS = 1000;

// The slowest a reader whose window is closed is taken to free it (bytes
// a second): half of 2 KiB a second, so that a reader taking 2 KiB a
// second, which shows nothing until it has read all its system took at
// once, is held with room to spare on a busy host.
constexpr uint64_t PEER_STEADY_RATE = 1024;
// The least room a peer is taken to make at once, however small its
// buffer (a client whose window closed is given 32 seconds at the least).
constexpr uint64_t PEER_ROOM_FLOOR = 32 * 1024;
// Looks in a row that must find a peer's window closed, without progress,
// before the room it then makes counts as made at once.
constexpr int PEER_PAUSE_LOOKS = 2;
// The most time between the last look of one wait for a peer and the start
// of the next for the next to go on with its clock: waits of one body
// follow each other at once; a wait after a longer gap (the proxy waited
// for its origin, or the peer for its next answer) starts afresh.
constexpr int64_t PEER_WAITS_APART_MS = 2 * PEER_LOOK_MS;
// The longest a peer whose window is closed is waited for (unless the
// time-out is longer): half as long again as a reader that sleeps for its
// average between bursts takes to show progress (about 100 seconds); a
// client that stops reading after a burst looks the same, and holds its
// connection this long.
constexpr int PEER_CLOSED_WINDOW_MOST_SECONDS = 150;

class PeerProgress {
public:
    // Starts a wait for the peer of `sock`: counting from now, or from its
    // last progress when it took nothing since the last wait for it.
    // timeout: seconds.
    PeerProgress(Socket* sock, int timeout);
    // The same, `handed` being every byte handed to the system for the
    // peer so far (a send under way has handed some not yet counted by the
    // Socket).
    PeerProgress(Socket* sock, uint64_t handed, int timeout);

    // Looks at the peer now, `handed` being every byte handed to the system
    // for it so far, `queued` bytes waiting besides (outside the system):
    // false once it made no progress for its allowance (see the contract).
    bool alive(uint64_t handed, uint64_t queued);
    // The same with the Socket's own counts.
    bool alive();
    // The system took more bytes for the peer than it held: room the peer
    // made, where its counts cannot tell (a local stream, whose queue the
    // system counts in its own memory, not in bytes). On TCP the counts
    // tell, and the system may take more without the peer taking a byte
    // (its send buffer grows): nothing then.
    void moved();
    // How long a wait may last before the next look: PEER_LOOK_MS, or less
    // when the allowance ends sooner.
    int wait_ms() const;
    // Milliseconds the peer is given up after, as of the last look: the
    // time-out, or more while its window was closed.
    int64_t allowance_ms() const { return allowance_ms_; }

private:
    Socket* sock_;
    int64_t timeout_ms_;
    int64_t allowance_ms_;
    uint64_t taken_;      // the farthest the peer was seen to have taken
    int64_t since_ms_;    // monotonic time of its last progress
    int closed_looks_;    // looks in a row that found the window closed
    bool by_tcp_;         // the peer's counts come from TCP_INFO

    // What the peer has taken and whether its window holds the rest back.
    struct Look {
        uint64_t taken;
        bool nothing_held; // the system holds nothing more for it
        bool window_closed;
        bool by_tcp;       // TCP_INFO told it
    };
    Look look(uint64_t handed) const;
    // The first look that finds the peer's window closed counts all it
    // had taken by then as room made at once (see the contract).
    void count_first_fill(const Look& seen) const;
    // Room the peer made since the last look, which found its window
    // closed `closed_looks` looks in a row: made at once after a pause
    // when they were PEER_PAUSE_LOOKS or more.
    void count_step(uint64_t room, int closed_looks) const;
    // The allowance while the window is closed (see the contract).
    int64_t closed_window_allowance_ms() const;
    // Leaves the peer's progress, as looked at `now`, with its Socket for
    // the next wait.
    void remember(int64_t now) const;
};
