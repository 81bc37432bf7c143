// Socket: the one buffered TCP socket through which the proxy talks to every
// peer (browsers, origin servers, parent proxies, SOCKS and ICAP servers,
// scanner daemons), and LimitGroup, a byte-rate budget shared by sockets.
//
// Contract:
// - A Socket owns its descriptor (closed by the destructor, -1 = none), a
//   read buffer (bytes received and not yet consumed: line reading and
//   push-back need it) and a write buffer (bytes accepted by Write that could
//   not be sent yet, or that wait while the socket is frozen). No byte that
//   Write accepted (result 0 or more) is ever dropped: what is not sent now
//   goes out with a later Write or Flush.
// - Both buffers are whole steps of SOCKET_BUFFER_STEP bytes and grow
//   geometrically (core/block_growth.h): to at least twice what they were,
//   so that bytes piling up cost a number of reallocations logarithmic in
//   their count; a buffer shrinks once it is more than four times its
//   pending count rounded up to the step, to that rounded count. An
//   emptied buffer of at most one step is kept for reuse, a larger one
//   freed.
// - A Socket has no lock: only the thread that owns it at the moment (the
//   worker of its connection, or the server pool while parked) uses it.
// - LimitGroups are shared between sockets of many threads: their holder
//   count is atomic (core/atom.h), their window changes only under their
//   own mutex.
// - Client-side TLS (Encrypt) verifies the server's certificate chain
//   against the system's CA store and its name against the host the caller
//   connected to, and sends that name as SNI. All sessions share one
//   SSL_CTX. A peer that closes without close_notify ends the data like a
//   clean close.
// - Change the descriptor's blocking mode only through Blocking() (or
//   Flush), so the socket knows which mode it is in and can skip fcntl calls
//   that would change nothing.
// - No send waits for a peer without bound. A send in blocking mode (a
//   Write, a Flush, the destructor's flush) waits while the peer takes
//   bytes and gives up once it took none for the send limit (SetSendLimit:
//   the owner's I/O time-out; SOCKET_SEND_LIMIT_DEFAULT until it is set).
//   The time counts from the peer's last progress, not from the start, and
//   progress is what the peer acknowledged (net/peer_progress.h), never
//   whether the descriptor shows writable: a slow but steady reader is never
//   cut. A plain stream socket never blocks in the kernel for this: every
//   send is made non-blocking, and only one that cannot go on at once
//   waits (poll, and a look at the peer each SOCKET_SEND_LOOK_MS), so a
//   send that goes through costs no more system calls than before. A TLS
//   session, whose writes OpenSSL makes itself, has a look's time-out armed
//   on its descriptor (SO_SNDTIMEO), after which the peer is looked at and
//   the write offered again.
//   A send that gave up is a failure like a reset: send_failed is set, with
//   send_error ETIMEDOUT, and from then on Write and Flush fail at once
//   without a system call; what is queued never leaves.
// - Byte counters are 64-bit; the destructor adds them to the statistics
//   group "network" and the performance log.
// - Bytes that are no body's: while counting is on (CountOverhead), what
//   is written as framing - a header, an interim answer, a chunk's size
//   line and line end - is noted with where it lies in the stream of bytes
//   offered to the socket (Offered, net/framing_notes.h), so that the body
//   bytes among the first n of them can be told exactly (OverheadBefore)
//   for every n the peer may still acknowledge: the access log counts the
//   body a client received, also of an answer cut short
//   (net/answer_count.h). What the peer has acknowledged is no longer
//   noted. The notes of the bytes handed to the system and not yet
//   acknowledged are bounded (SOCKET_OVERHEAD_RUNS; a body in pieces of
//   one size takes a note or two however many they are): beyond them the
//   socket hands the system nothing more, and keeps it queued, until the
//   peer acknowledges earlier bytes (AwaitsAcknowledgement). Noting costs
//   no system call; the socket asks how far the peer acknowledged
//   (SIOCOUTQ) only when the bound holds bytes back.
#pragma once

#include <openssl/ssl.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <list>

#include "core/atom.h"
#include "net/framing_notes.h"

class Filebuf;

// Event codes, each also a mask bit of SocketCallBack::mask.
enum {
    SOCKET_EVENT_READ = 1,  // bytes delivered to a reader
    SOCKET_EVENT_WRITE = 2, // a write request
    SOCKET_EVENT_ERROR = 4, // a read or write failure
};

// Buffer sizes are multiples of this many bytes.
constexpr unsigned SOCKET_BUFFER_STEP = 65536;

// GetLine gives up on a line that holds no line feed after this many bytes
// (or after its `max`, when that is larger): one client sending an endless
// line cannot make the read buffer grow without bound.
constexpr unsigned SOCKET_LINE_LIMIT = 65536;

// Notes of framing (see the contract) among the bytes handed to the system
// and not yet acknowledged by the peer: beyond them the socket waits for
// acknowledgements before it hands over more. Enough for chunks of a few
// kilobytes, each of another size, to fill the system's buffers for a
// client; a note takes 32 bytes.
constexpr unsigned SOCKET_OVERHEAD_RUNS = 1024;

// The longest pause between two looks at the peer's acknowledgements while
// bytes wait for them (the pause doubles from 1 ms while nothing more is
// acknowledged).
constexpr int SOCKET_ACK_LOOK_MAX_MS = 1000;

// Seconds Encrypt waits for the TLS handshake when the caller names none.
constexpr int SOCKET_TLS_HANDSHAKE_TIMEOUT = 60;

// Seconds a send waits for a peer that takes nothing, until the owner sets
// its own limit (SetSendLimit): the I/O time-out a connection has when its
// settings name none.
constexpr int SOCKET_SEND_LIMIT_DEFAULT = 60;

// The longest pause between two looks at a peer that is slow to take the
// bytes of a waiting send: readiness to send comes only once the system has
// a good part of its buffer free again, which a slow reader may take longer
// than the limit to free. Also the longest a TLS write waits in the kernel.
constexpr int SOCKET_SEND_LOOK_MS = 1000;

typedef int (*socket_callback_t)(void* argument, unsigned length, char* data);

struct SocketCallBack {
    socket_callback_t function;
    int id;
    int mask;
    void* argument;

    SocketCallBack(socket_callback_t function, void* argument)
        : function(function), id(0), mask(0), argument(argument) {}
    int Call(unsigned length, char* data) { return function(argument, length, data); }
};

// A shared byte-rate budget: `rate` bytes per second, handed out as `quota`
// (= rate / 10) bytes per 100 ms window. The holder count starts at 1 (the
// creator); sockets take further holds through Socket::SetRate, and the
// holder whose Delete returns true destroys the group.
class LimitGroup : public Atom {
public:
    unsigned rate;
    int64_t used;                // bytes counted in the current window
    unsigned quota;              // bytes per 100 ms window
    struct timeval window_start; // monotonic clock
    pthread_mutex_t mutex;

    explicit LimitGroup(unsigned rate);
    ~LimitGroup();
    LimitGroup(const LimitGroup&) = delete;
    LimitGroup& operator=(const LimitGroup&) = delete;

    void Lock() { pthread_mutex_lock(&mutex); }
    void Unlock() { pthread_mutex_unlock(&mutex); }
    // Adds n bytes to the window's count under the mutex; returns the count.
    int64_t Incr(int64_t n);
};

class Socket {
public:
    int ssl;              // 1 while the TLS session is on
    int next_callback_id; // id the next CallBackAdd hands out
    unsigned read_capacity;
    unsigned write_capacity;
    char* read_buffer;  // NULL while read_capacity is 0
    char* write_buffer; // NULL while write_capacity is 0
    std::list<SocketCallBack> callbacks;
    SSL* ssl_handle;
    SSL_CTX* ssl_context; // the shared context; this socket holds a reference
    struct timeval start; // construction or last Set_start
    LimitGroup* read_rate;  // caps reads; NULL = unlimited
    LimitGroup* write_rate; // caps writes; NULL = unlimited
    int fd;
    unsigned read_pending;
    unsigned write_pending;
    uint64_t bytes_read;    // from the peer (TLS plaintext while ssl is on)
    uint64_t bytes_written; // handed to the descriptor or the TLS session
    bool frozen;  // while set, Write only appends to write_buffer
    bool hung_up; // the peer is gone: Flush works in non-blocking mode
    // A send failed (the peer reset or went away, or took nothing for the
    // send limit): what is queued never leaves, and later sends fail at once.
    bool send_failed;
    // The errno of that failure (ETIMEDOUT: the peer took nothing in time).
    int send_error;
    // The peer ended its sending: a read met the end of its stream. It may
    // still read (a half-close), so this says nothing of writing to it.
    bool input_ended;
    // The most room the peer was seen to make at once (0: none seen): all
    // it had taken when its receive window was first seen closed (its first
    // fill), or what it freed at once after a pause with its window closed.
    // How long a wait for it may last while its window is closed
    // (net/peer_progress.h).
    uint64_t peer_room_step;
    // Its window has been seen closed: its first fill is counted.
    bool peer_window_closed_seen;
    // The peer's progress as the last wait for it left it
    // (net/peer_progress.h): the farthest it was seen to have taken, when
    // it last took something (monotonic milliseconds, 0: no wait yet), the
    // looks in a row since that found its window closed, and when it was
    // last looked at. A body goes
    // out in many waits (a send, a piece, a drain); the next one goes on
    // from here while the peer took nothing in between, so a peer that
    // takes nothing is given up after its allowance, not after one per wait.
    uint64_t peer_taken_seen;
    int64_t peer_progress_ms;
    int peer_closed_looks;
    int64_t peer_looked_ms;
    // A wait for this peer, once its receive window is closed, lasts as
    // long as it may take to free it (net/peer_progress.h): set for a
    // client, whose application may read at a person's pace. Other peers
    // (servers, scanners) read what they are sent, and get the time-out.
    bool closed_window_waited;

    Socket();
    explicit Socket(int fd);
    // Flushes, shuts TLS down, closes the descriptor, drops the rate groups
    // and reports the byte counts.
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // One read. len -1 is buffer mode: the bytes read are appended to the
    // read buffer and the read's own result is returned (bytes appended, 0
    // at end of stream, -1 on failure), without an event. The end of the
    // stream sets input_ended. Otherwise buffered
    // bytes are served first, then at most one read from the descriptor;
    // the result is the number of bytes placed in buf (SOCKET_EVENT_READ
    // fires for them), or the read's own result when nothing was placed.
    // timeout: seconds to wait for input when the buffer cannot satisfy the
    // request; -1 = no wait. A time-out or failed wait returns -1 before any
    // buffered byte is taken. A read never loops to fill len: callers loop.
    // On a plain stream socket a wait is the receive itself, with the
    // kernel's receive time-out armed to it (one system call, whether the
    // bytes are there or not; the time-out is set again only when the wait
    // changes, and a later read without a wait that meets it waits on).
    int Read(char* buf, int len, int timeout);
    int Read(char* buf, int len) { return Read(buf, len, -1); }
    // Buffer mode with a finer wait: one read into the read buffer, waiting
    // for bytes at least about least_us and at most most_us microseconds
    // (a time-out armed already that falls between the two is kept, so
    // that a wait that changes from call to call seldom costs a system call
    // to set). Returns the bytes appended, 0 at the end of the stream, -1
    // when nothing came in time (errno EAGAIN) or on failure. most_us 0 or
    // less: the time is up, and nothing is read (-1, EAGAIN), however many
    // bytes wait: a caller that counts down to a deadline takes no byte
    // that came after it, so a peer that floods is cut where one that
    // pauses is.
    int ReadWithin(int64_t least_us, int64_t most_us);

    // Reads one line (up to and including its line feed). With max not -1
    // the line is copied into dst, cut to max-1 characters plus a NUL when
    // it is longer (its tail is lost), and the copied count is returned;
    // with max -1 nothing is copied and the result is 0 when the line was
    // already buffered, else the count of the last read. Either way the
    // whole line leaves the read buffer. A read result below 1 is returned
    // as it is; a line with no line feed within SOCKET_LINE_LIMIT (or max)
    // bytes gives -1 with errno EMSGSIZE and is left in the buffer.
    int GetLine(char* dst, int max, int timeout);
    int GetLine(char* dst, int max) { return GetLine(dst, max, -1); }
    // GetLine with one wait for the whole line: it must have come within
    // wait_ms milliseconds of the call however its bytes trickle in
    // (GetLine's wait starts again with every read), else -1 with errno
    // EAGAIN and what came left in the buffer. Nothing is read from the
    // peer once the time is up: 0 or less gives only a line already whole
    // in the read buffer (it came in time), however much more waits.
    int GetLineWithin(char* dst, int max, int64_t wait_ms);
    // GetLine without the copy: waits as it does until the read buffer
    // holds a whole line, and returns its length (line feed included),
    // leaving it at the front of read_buffer for the caller to read in
    // place and take with TakeBuffered. A read result below 1 is returned
    // as it is; a line with no line feed within SOCKET_LINE_LIMIT bytes
    // gives -1 with errno EMSGSIZE.
    int PeekLine(int timeout);
    // Copies one line of line_length bytes into dst (max >= 1) as GetLine
    // does: cut to max-1 characters plus a NUL when it does not fit in max,
    // else followed by a NUL; returns the count copied (at most max).
    static unsigned CopyLine(char* dst, unsigned max, const char* line, unsigned line_length);
    // Removes the first len bytes of the read buffer (all of them when len
    // is more), for a caller that read several lines of it in place: the
    // rest moves to the front once, not once per line.
    void TakeBuffered(unsigned len) { Consume(0, len); }

    // Writes len bytes (len -1: only sends what is pending). Returns the
    // bytes sent now; bytes not sent now (partial write, would-block,
    // frozen socket, earlier bytes still pending) are queued and count as
    // accepted, so 0 means "all queued". In blocking mode the send waits
    // for the peer as the contract says. -1 only on a real failure (a send
    // that gave up included, errno ETIMEDOUT), after which nothing of this
    // request is queued; on a socket whose send failed before, -1 at once
    // with errno send_error.
    int Write(const char* buf, int len);
    // Queues framing without sending it (a header waiting for its body, a
    // chunk's size line or line end): it goes out in front of the next
    // Write, in the same system call on a plain socket, or at the next
    // Flush. The caller makes sure one of the two follows soon. The bytes
    // count as no body's (see the contract).
    void Hold(const char* data, unsigned len);
    // Write of framing: bytes that are no body's (see the contract).
    int WriteOverhead(const char* data, int len);
    // printf-style text (cut to 8191 characters) through Write.
    int PutSock(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Unfreezes and sends every pending byte (blocking mode, or non-blocking
    // when hung_up, where it stops as soon as nothing more can be sent).
    // Bytes that wait for the peer's acknowledgements (see the contract)
    // stay queued: waiting for those is net_drain's, which knows when the
    // peer takes nothing. Returns 0; -1 when the socket's send failed, now
    // or before (errno send_error: ETIMEDOUT when the peer took nothing for
    // the send limit).
    int Flush();
    // Writes the whole buffer with TCP_NODELAY on, then Flush; returns the
    // Write's result, or -1 when the Flush failed.
    int WriteFilebuf(const Filebuf* buffer);

    // The send limit (see the contract), in seconds; 0 or less restores
    // SOCKET_SEND_LIMIT_DEFAULT. No system call.
    void SetSendLimit(int seconds);
    int SendLimit() const { return send_limit; }

    // True when anything waits to be read: bytes in the read buffer or in
    // the TLS session, or data, the peer's close or an error on the
    // descriptor (looked at without waiting). A kept-alive connection is
    // reused only when this is false: a byte left over belongs to no
    // request that may follow.
    bool InputPending();
    // True when bytes already wait on this side of the descriptor: in the
    // read buffer, or decrypted by OpenSSL. No system call.
    bool BufferedInput() const;
    // True when the peer has closed or reset the connection (looked at
    // without waiting) and no byte of it waits in the read buffer.
    bool PeerClosed();

    // Puts bytes back in front of the read buffer; returns the earlier
    // pending count.
    int PushFront(const char* data, unsigned len);
    // Appends the pending bytes of one buffer (0 read, 1 write) to fb (when
    // not NULL), empties that buffer and releases its memory; returns the
    // number of bytes that were pending.
    int XfertoFilebuf(Filebuf* fb, int side);
    // Pending count 0; the memory is released when above one step.
    void Clear(int side);
    // Makes the pending count of one buffer `size` (see the contract).
    void Resize(unsigned size, int side);

    // true: the socket's reads and writes wait; false: they return at once
    // (EAGAIN) when they cannot go on. Returns 0, or -1 when the mode cannot
    // be set. A plain stream socket keeps its descriptor blocking and takes
    // the mode per call (MSG_DONTWAIT), so that the relays, which set the
    // mode before every read and write, cost no system call for it; a TLS
    // socket and any other descriptor get O_NONBLOCK cleared or set
    // (fcntl), and only when the mode changes.
    int Blocking(bool on);
    void Freeze(bool on) { frozen = on; }
    // Turns TCP_NODELAY on; it stays on, so only the first call asks.
    void NoDelayOnce();

    // Starts client-side TLS (mode 1; any other mode returns false and
    // leaves the socket plain) towards `host`, the name (or IPv4 literal)
    // the caller connected to: the server's certificate must chain to the
    // system's CA store and match that name. Waits at most timeout seconds
    // for the handshake (-1: no limit). On failure (logged) the socket
    // stays plain and the result is false.
    bool Encrypt(int mode, const char* host, int timeout = SOCKET_TLS_HANDSHAKE_TIMEOUT);

    // Framing and body (see the contract). CountOverhead(true) starts a
    // count afresh: the notes of an earlier answer are forgotten (their
    // memory too, when it grew), and so is any wait for acknowledgements.
    // Off, nothing is noted.
    void CountOverhead(bool on);
    bool CountingOverhead() const { return overhead_counting; }
    // Every byte handed to the socket so far: sent, or queued to be.
    uint64_t Offered() const { return bytes_written + write_pending; }
    // The next `len` bytes offered are framing (written by the caller
    // itself, in one piece with other bytes, say).
    void MarkOverhead(unsigned len);
    // The framing bytes noted since counting began, up to the stream
    // offset `offset` (0 at the socket's start): exact for any offset from
    // Acknowledged() on (an older one is given the framing noted before
    // what the peer had acknowledged when the socket last looked).
    uint64_t OverheadBefore(uint64_t offset) const { return overhead_notes.Before(offset); }
    // The framing notes kept now (what bounds their memory).
    size_t OverheadNotesKept() const { return overhead_notes.Kept(); }
    // Queued bytes wait for the peer to acknowledge earlier ones (see the
    // contract): the system's readiness to take bytes says nothing of
    // them, so a wait for the socket asks for no event (OutputEvents) and
    // looks again after a pause (OutputWaitMs), doubling from 1 ms up to
    // SOCKET_ACK_LOOK_MAX_MS while the peer acknowledges nothing more.
    bool AwaitsAcknowledgement() const { return overhead_held && write_pending > 0; }
    // The poll events a wait for this socket to take its queue asks for:
    // POLLOUT, or none while it awaits acknowledgements.
    short OutputEvents() const;
    // How long such a wait may last before the next look: most_ms, or the
    // pause (which then doubles) while it awaits acknowledgements.
    int OutputWaitMs(int most_ms);
    // The stream offset up to which the peer has acknowledged the bytes:
    // those handed to the system less what the system still holds for it
    // (SystemHolds; it still answers after a reset). A descriptor that
    // cannot tell, or whose bytes the system does not count as handed
    // (TLS), counts every byte handed to it.
    uint64_t Acknowledged() const;
    // Bytes the system still holds for the peer: sent and not yet
    // acknowledged, or not sent yet (SIOCOUTQ, one system call; on a local
    // stream the memory they take). 0 when it cannot tell.
    uint64_t SystemHolds() const;

    // Replaces both rate groups, dropping the old holds and taking new ones.
    void SetRate(LimitGroup* read, LimitGroup* write);
    // Allowance for the next transfer (0 read, 1 write); 0 = no cap. May
    // sleep until the group's window ends. The caller adds the bytes moved
    // to the same group with Incr.
    unsigned Throttle(int direction);

    void Set_start();
    int Get_delay(); // milliseconds since `start`
    void Set_timeout(int seconds) { timeout = seconds; }
    int Get_timeout() { return timeout; }

    int CallBackAdd(socket_callback_t function, void* argument, int mask);
    int CallBackRemove(int id);
    void CallBackMaskSet(int id, int mask);
    int CallBackMaskGet(int id);
    // Calls every callback whose mask has a bit of event, in registration
    // order; -1 from one stops the walk and is the result; else 0.
    int CallBackEvent(int event, int len, char* data);

private:
    int timeout; // seconds; only through Get_timeout and Set_timeout
    // What this socket last set on its descriptor, so repeated requests
    // cost no system call: -1 unknown, 0 off, 1 on.
    signed char mode_blocking;
    // How the mode is applied: MODE_UNDECIDED until the first Blocking,
    // then MODE_PER_CALL (a plain stream socket, descriptor kept blocking)
    // or MODE_DESCRIPTOR (O_NONBLOCK on the descriptor).
    enum { MODE_UNDECIDED, MODE_PER_CALL, MODE_DESCRIPTOR };
    signed char mode_applied;
    int PerCallFlags() const; // MSG_DONTWAIT when the mode says so
    bool nodelay_on;
    bool quickack_on;
    // Length of a TLS write that must be retried: OpenSSL wants the retry
    // to offer at least as many of the same bytes.
    unsigned tls_retry;

    void Init(int descriptor);
    // GetLine's work: each read waits wait_seconds, or, with a deadline
    // (monotonic microseconds; -1 none), what is left until it.
    int LineRead(char* dst, int max, int wait_seconds, int64_t deadline_us);
    // Reads until the read buffer holds a whole line within `limit` bytes,
    // as LineRead waits: the line's length, or the result of the read that
    // failed (-1 too for a line without end within the limit). *last: the
    // count of the last read, 0 when the line was buffered already.
    int LineAhead(unsigned limit, int wait_seconds, int64_t deadline_us, int* last);
    char*& Buffer(int side) { return side == 0 ? read_buffer : write_buffer; }
    unsigned& Capacity(int side) { return side == 0 ? read_capacity : write_capacity; }
    unsigned& Pending(int side) { return side == 0 ? read_pending : write_pending; }
    void Append(int side, const char* data, unsigned len);
    void Consume(int side, unsigned len);
    bool SetBlockingMode(bool blocking);
    void QuickAckOnce();
    long SendSome(const char* data, unsigned len);
    long SendPair(const char* first, unsigned first_len, const char* second, unsigned second_len);
    // The end of a Write whose send (`sent`, or -1) offered the first
    // `queued` bytes of the write buffer and then buf: counts what left,
    // keeps the rest queued in order, reports. Returns Write's result.
    int SettleWrite(long sent, unsigned queued, const char* buf, int len);
    // A Write that failed with `error`: logged, SOCKET_EVENT_ERROR; -1.
    int WriteFailed(int error);
    // now_only: never wait, whatever the socket's mode (a read whose wait
    // is zero). wait_us > 0 (plain stream sockets, the wait armed): block
    // at most that long, whatever the socket's mode; -1 with EAGAIN when
    // nothing came.
    long ReceiveSome(char* data, unsigned len, char* spare, unsigned spare_len,
                     bool now_only = false, int64_t wait_us = 0);
    // The end of a read that placed `served` bytes (at least one) in buf:
    // SOCKET_EVENT_READ for them, then SOCKET_EVENT_ERROR when its receive
    // failed. Returns served, or -1 when a callback said so.
    int Delivered(char* buf, unsigned served, bool failed);
    // Buffer mode's one read (Read with len -1), with ReceiveSome's
    // now_only and wait_us.
    int ReceiveIntoBuffer(bool now_only, int64_t wait_us);
    // The receive time-out armed on the descriptor (SO_RCVTIMEO), in
    // microseconds: 0 none, -1 unknown (it could not be set: waits poll).
    int64_t armed_wait_us;
    // Unless what is armed lies between least_us and most_us, arms their
    // middle; false when it cannot be set (logged).
    bool ArmReceiveWait(int64_t least_us, int64_t most_us);
    // Seconds a waiting send gives up after without progress (SetSendLimit).
    int send_limit;
    // A look's time-out (SOCKET_SEND_LOOK_MS) is armed on a TLS session's
    // descriptor (SO_SNDTIMEO): a write OpenSSL makes waits no longer.
    bool armed_send_look;
    // Arms it; false when it cannot be set (logged).
    bool ArmSendLook();
    // SendSome over TLS: in blocking mode, waits while the peer makes
    // progress (net/peer_progress.h), looking at it after each look's
    // time-out of the descriptor, and gives up (ETIMEDOUT) once it made
    // none for the send limit.
    long SendTls(const char* data, unsigned len);
    // Whether a send waits for the peer: the socket is in blocking mode
    // (or has not been told a mode, and its descriptor blocks).
    bool SendWaits() const { return mode_blocking != 0; }
    // The rest of a send in blocking mode that could not go whole at once:
    // `sent` of `total` bytes of `message` went already. Sends the rest
    // while the peer takes bytes; the bytes sent in all, or -1. A peer that
    // takes nothing for the send limit, or a failure after some bytes went,
    // sets send_failed (send_error, errno) with the count of what went.
    long SendWaiting(struct msghdr* message, size_t total, size_t sent);
    // No time-out any more; false when it cannot be cleared.
    bool DisarmReceiveWait();
    // Whether a wait can be the receive itself: a plain stream socket whose
    // descriptor stays blocking.
    bool WaitsInReceive() const;
    // Plaintext or a close that OpenSSL holds and the descriptor will not
    // show again.
    bool BufferedInputTls() const;
    void DrainTls();
    void CountWritten(long n);
    void CountRead(long n);
    // A failed send: send_failed (and send_error), unless it would have
    // blocked.
    long SendFailed(long sent);
    // A send that gave up on a peer or failed after some bytes went: marks
    // the socket failed with `error`, which errno keeps.
    void SendGaveUp(int error);

    // The framing noted (see the contract).
    FramingNotes overhead_notes;
    bool overhead_counting;
    // Bytes are queued because the notes' bound held them back.
    bool overhead_held;
    // The pause before the next look while they are (OutputWaitMs).
    int overhead_look_ms;
    // How many of `wanted` bytes from the write offset (bytes_written) the
    // notes' bound lets go to the system now; looks at the peer's
    // acknowledgements (one system call) only when it would hold some back.
    unsigned NotesAllowance(unsigned wanted);
    void ReleaseTls();
};
