#include "net/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <memory>

#include "core/block_growth.h"
#include "core/daemon.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/misc_time.h"
#include "iface/performance.h"
#include "net/network.h"
#include "net/peer_progress.h"

// ---- LimitGroup -------------------------------------------------------------

static struct timeval monotonic_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timeval tv;
    tv.tv_sec = now.tv_sec;
    tv.tv_usec = now.tv_nsec / 1000;
    return tv;
}

LimitGroup::LimitGroup(unsigned rate) : rate(rate), used(0), quota(rate / 10) {
    window_start = monotonic_now();
    pthread_mutex_init(&mutex, nullptr);
}

LimitGroup::~LimitGroup() { pthread_mutex_destroy(&mutex); }

int64_t LimitGroup::Incr(int64_t n) {
    Lock();
    used += n;
    int64_t now_used = used;
    Unlock();
    return now_used;
}

// ---- The shared TLS context -------------------------------------------------

static pthread_mutex_t tls_context_lock = PTHREAD_MUTEX_INITIALIZER;
static SSL_CTX* tls_context = nullptr;

// The one client context of the process, made on first use: certificates
// are checked against the system's CA store, writes may be partial and may
// be retried from a buffer that moved, and a close without close_notify ends
// the data. A context that cannot be made is logged and tried again on the
// next use. Returns a new reference (the caller frees it) or NULL.
static SSL_CTX* shared_tls_context() {
    pthread_mutex_lock(&tls_context_lock);
    if (tls_context == nullptr) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        if (context == nullptr) {
            putlog(LOG_ERROR, "socket: cannot create the TLS context: %s",
                   ERR_reason_error_string(ERR_get_error()));
        } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
            putlog(LOG_ERROR, "socket: cannot load the system's CA certificates: %s",
                   ERR_reason_error_string(ERR_get_error()));
            SSL_CTX_free(context);
        } else {
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
            SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                          SSL_MODE_AUTO_RETRY);
            SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
            tls_context = context;
        }
        ERR_clear_error();
    }
    SSL_CTX* context = tls_context;
    if (context != nullptr)
        SSL_CTX_up_ref(context);
    pthread_mutex_unlock(&tls_context_lock);
    return context;
}

// ---- Construction and destruction -------------------------------------------

void Socket::Init(int descriptor) {
    ssl = 0;
    next_callback_id = 0;
    read_capacity = write_capacity = 0;
    read_buffer = write_buffer = nullptr;
    ssl_handle = nullptr;
    ssl_context = nullptr;
    timeout = CLIENT_POOL_TIMEOUT;
    gettimeofday(&start, nullptr);
    read_rate = write_rate = nullptr;
    fd = descriptor;
    read_pending = write_pending = 0;
    bytes_read = bytes_written = 0;
    frozen = false;
    hung_up = false;
    send_failed = false;
    send_error = 0;
    input_ended = false;
    peer_room_step = 0;
    peer_window_closed_seen = false;
    peer_taken_seen = 0;
    peer_progress_ms = 0;
    peer_closed_looks = 0;
    peer_looked_ms = 0;
    closed_window_waited = false;
    overhead_counting = false;
    overhead_held = false;
    overhead_look_ms = 1;
    mode_blocking = -1;
    mode_applied = MODE_UNDECIDED;
    nodelay_on = false;
    quickack_on = false;
    tls_retry = 0;
    armed_wait_us = 0;
    send_limit = SOCKET_SEND_LIMIT_DEFAULT;
    armed_send_look = false;
}

Socket::Socket() { Init(-1); }

Socket::Socket(int descriptor) { Init(descriptor); }

static void network_stat_add(const char* name, uint64_t amount) {
    if (global != nullptr && amount > 0)
        global->stats.Increment("network", name, amount);
}

void Socket::ReleaseTls() {
    if (ssl_handle != nullptr)
        SSL_free(ssl_handle);
    if (ssl_context != nullptr)
        SSL_CTX_free(ssl_context);
    ssl_handle = nullptr;
    ssl_context = nullptr;
    ssl = 0;
}

Socket::~Socket() {
    Flush();
    if (ssl) {
        // Our close_notify goes out; waiting for the peer's would let a
        // silent server hold this thread, and the descriptor closes anyway.
        SSL_shutdown(ssl_handle);
        ERR_clear_error();
        ReleaseTls();
    }
    if (fd != -1)
        close(fd);
    free(read_buffer);
    free(write_buffer);
    read_buffer = write_buffer = nullptr;
    SetRate(nullptr, nullptr);
    if (performance_log != nullptr) {
        performance_log->set_bytes_in(bytes_read);
        performance_log->set_bytes_out(bytes_written);
    }
    network_stat_add("bytes out", bytes_written);
    network_stat_add("bytes in", bytes_read);
    callbacks.clear();
}

// ---- Buffers ----------------------------------------------------------------

void Socket::Clear(int side) {
    Pending(side) = 0;
    if (Capacity(side) > SOCKET_BUFFER_STEP) {
        free(Buffer(side));
        Buffer(side) = nullptr;
        Capacity(side) = 0;
    }
    if (side == 1)
        tls_retry = 0;
}

void Socket::Resize(unsigned size, int side) {
    unsigned capacity = Capacity(side);
    // The largest block whose capacity an unsigned holds.
    const uint64_t most = 0xFFFFFFFFu / SOCKET_BUFFER_STEP * SOCKET_BUFFER_STEP;
    if (Buffer(side) != nullptr && block_kept(capacity, size, SOCKET_BUFFER_STEP, most)) {
        Pending(side) = size;
        return;
    }
    if (size == 0) {
        Clear(side);
        return;
    }
    uint64_t rounded =
        block_capacity_for(Buffer(side) != nullptr ? capacity : 0, size, SOCKET_BUFFER_STEP, most);
    if (rounded > 0xFFFFFFFFu)
        FATAL_ALLOC("src/socket", static_cast<size_t>(rounded));
    // Not cleared: only the pending bytes are ever read, and clearing
    // 64 KiB made every page of every connection's buffers resident where
    // reads of a few KiB touch one or two.
    char* grown =
        static_cast<char*>(xrealloc_uncleared(Buffer(side), static_cast<size_t>(rounded)));
    if (grown == nullptr)
        FATAL_ALLOC("src/socket", static_cast<size_t>(rounded));
    Buffer(side) = grown;
    Capacity(side) = static_cast<unsigned>(rounded);
    Pending(side) = size;
}

void Socket::Append(int side, const char* data, unsigned len) {
    if (len == 0)
        return;
    unsigned old = Pending(side);
    Resize(old + len, side);
    memcpy(Buffer(side) + old, data, len);
}

void Socket::Consume(int side, unsigned len) {
    unsigned pending = Pending(side);
    if (len >= pending) {
        Clear(side);
        return;
    }
    memmove(Buffer(side), Buffer(side) + len, pending - len);
    Resize(pending - len, side);
}

void Socket::Hold(const char* data, unsigned len) {
    MarkOverhead(len);
    // A header waiting for its body is kept in a buffer of its own size: a
    // step of SOCKET_BUFFER_STEP would stay with every kept-alive
    // connection, and with it memory the relays could have used again.
    if (write_pending == 0 && write_capacity < SOCKET_BUFFER_STEP && len <= SOCKET_BUFFER_STEP) {
        if (write_capacity < len) {
            char* grown = static_cast<char*>(xrealloc_uncleared(write_buffer, len));
            if (grown == nullptr)
                FATAL_ALLOC("src/socket", len);
            write_buffer = grown;
            write_capacity = len;
        }
        memcpy(write_buffer, data, len);
        write_pending = len;
        return;
    }
    Append(1, data, len);
}

int Socket::PushFront(const char* data, unsigned len) {
    unsigned earlier = read_pending;
    if (len == 0)
        return static_cast<int>(earlier);
    Resize(earlier + len, 0);
    memmove(read_buffer + len, read_buffer, earlier);
    memcpy(read_buffer, data, len);
    return static_cast<int>(earlier);
}

int Socket::XfertoFilebuf(Filebuf* fb, int side) {
    unsigned pending = Pending(side);
    if (fb != nullptr && pending > 0)
        fb->Add(Buffer(side), pending);
    free(Buffer(side));
    Buffer(side) = nullptr;
    Capacity(side) = 0;
    Pending(side) = 0;
    if (side == 1)
        tls_retry = 0;
    return static_cast<int>(pending);
}

// ---- Descriptor modes -------------------------------------------------------

// True for a descriptor that is a stream socket: send and recv take
// MSG_DONTWAIT there.
static bool is_stream_socket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

static int set_descriptor_blocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return -1;
    if (((flags & O_NONBLOCK) == 0) == on)
        return 0;
    return fcntl(fd, F_SETFL, on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

int Socket::PerCallFlags() const {
    return mode_applied == MODE_PER_CALL && mode_blocking == 0 ? MSG_DONTWAIT : 0;
}

int Socket::Blocking(bool on) {
    if (fd == -1)
        return -1;
    if (mode_applied == MODE_UNDECIDED) {
        bool per_call = !ssl && is_stream_socket(fd) && set_descriptor_blocking(fd, true) == 0;
        mode_applied = per_call ? MODE_PER_CALL : MODE_DESCRIPTOR;
        if (per_call) {
            mode_blocking = on ? 1 : 0;
            return 0;
        }
        mode_blocking = -1;
    }
    if (mode_applied == MODE_PER_CALL && !ssl) {
        mode_blocking = on ? 1 : 0;
        return 0;
    }
    if (mode_blocking == (on ? 1 : 0))
        return 0;
    int result = set_descriptor_blocking(fd, on);
    mode_blocking = result == -1 ? -1 : (on ? 1 : 0);
    return result;
}

bool Socket::SetBlockingMode(bool blocking) {
    if (fd == -1)
        return false;
    if (mode_blocking == (blocking ? 1 : 0))
        return true;
    return Blocking(blocking) != -1;
}

// TCP_NODELAY stays on once set, so one call per socket is enough (a
// descriptor that refuses it is not asked again).
void Socket::NoDelayOnce() {
    if (nodelay_on || fd <= 0)
        return;
    set_nodelay(fd, true);
    nodelay_on = true;
}

// Quick acknowledgements are asked for once per socket: with TCP_NODELAY on
// our side, renewing them before every write would only cost a system call
// per write.
void Socket::QuickAckOnce() {
    if (quickack_on || fd < 0)
        return;
    SetACK(fd, true);
    quickack_on = true;
}

// ---- Rate groups ------------------------------------------------------------

void Socket::SetRate(LimitGroup* read, LimitGroup* write) {
    LimitGroup* old_read = read_rate;
    LimitGroup* old_write = write_rate;
    // The new holds come first: a group passed in again must not be
    // destroyed by dropping the old hold on it.
    if (read != nullptr)
        read->New();
    if (write != nullptr)
        write->New();
    read_rate = read;
    write_rate = write;
    atom_release(old_read);
    atom_release(old_write);
}

unsigned Socket::Throttle(int direction) {
    LimitGroup* group = direction == 1 ? write_rate : read_rate;
    if (group == nullptr)
        return 0;
    group->Lock();
    struct timeval now = monotonic_now();
    if (group->used == 0) {
        group->window_start = now;
        group->Unlock();
        return group->quota;
    }
    int64_t elapsed = timeval_diff_ms(&group->window_start, &now);
    if (elapsed >= 100 || elapsed < 0) {
        group->used = 0;
        group->window_start = now;
        group->Unlock();
        sched_yield();
        return group->quota;
    }
    if (group->used < static_cast<int64_t>(group->quota)) {
        unsigned allowance = group->quota - static_cast<unsigned>(group->used);
        group->Unlock();
        sched_yield();
        return allowance;
    }
    // The window's budget is spent: sleep out the window while holding the
    // group, so the other sockets of the group wait their turn as well.
    usleep(static_cast<useconds_t>((100 - elapsed) * 1000));
    group->used = 0;
    group->window_start = monotonic_now();
    group->Unlock();
    sched_yield();
    return group->quota;
}

void Socket::CountWritten(long n) {
    bytes_written += static_cast<uint64_t>(n);
    if (write_rate != nullptr)
        write_rate->Incr(n);
}

void Socket::CountRead(long n) {
    bytes_read += static_cast<uint64_t>(n);
    if (read_rate != nullptr)
        read_rate->Incr(n);
}

// ---- Transfers --------------------------------------------------------------

// One send of at most len bytes. -1 with errno EAGAIN when nothing could be
// sent now (the caller keeps the bytes); -1 with another errno on failure.
long Socket::SendSome(const char* data, unsigned len) {
    if (ssl)
        return SendTls(data, len);
    return SendPair(data, len, nullptr, 0);
}

long Socket::SendTls(const char* data, unsigned len) {
    // Made at the first wait: a write that goes through costs no look.
    std::unique_ptr<PeerProgress> progress;
    for (;;) {
        unsigned offer = len < tls_retry ? tls_retry : len;
        int sent = SSL_write(ssl_handle, data, static_cast<int>(offer));
        if (sent > 0) {
            tls_retry = 0;
            return sent;
        }
        int error = SSL_get_error(ssl_handle, sent);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            tls_retry = offer;
            if (!SendWaits() || !armed_send_look) {
                errno = EAGAIN;
                return -1;
            }
            // The descriptor's send waited one look (SO_SNDTIMEO) and the
            // system took too little to go on: the peer is looked at, and
            // the write offered again while it makes progress.
            if (!progress)
                progress.reset(new PeerProgress(this, send_limit));
            if (progress->alive(bytes_written, offer))
                continue;
            errno = ETIMEDOUT;
            return SendFailed(-1);
        }
        if (error != SSL_ERROR_SYSCALL || errno == 0)
            errno = EPROTO;
        return SendFailed(-1);
    }
}

long Socket::SendFailed(long sent) {
    if (sent == -1 && errno != EAGAIN) {
        send_failed = true;
        send_error = errno;
    }
    return sent;
}

void Socket::SendGaveUp(int error) {
    send_failed = true;
    send_error = error;
    errno = error;
}

void Socket::SetSendLimit(int seconds) {
    send_limit = seconds > 0 ? seconds : SOCKET_SEND_LIMIT_DEFAULT;
}

bool Socket::ArmSendLook() {
    struct timeval look = {SOCKET_SEND_LOOK_MS / 1000, (SOCKET_SEND_LOOK_MS % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &look, sizeof look) == -1) {
        int error = errno;
        putlog(LOG_ERROR, "[system: setsockopt:%d:%s], in %s, send time-out not set", error,
               strerror(error), "ArmSendLook");
        armed_send_look = false;
        errno = error;
        return false;
    }
    armed_send_look = true;
    return true;
}

long Socket::SendWaiting(struct msghdr* message, size_t total, size_t sent) {
    PeerProgress progress(this, bytes_written + sent, send_limit);
    for (;;) {
        // The pieces still to go: what went is stepped over.
        size_t skip = sent;
        struct iovec rest[2];
        int count = 0;
        for (size_t i = 0; i < message->msg_iovlen; i++) {
            struct iovec piece = message->msg_iov[i];
            if (skip >= piece.iov_len) {
                skip -= piece.iov_len;
                continue;
            }
            rest[count].iov_base = static_cast<char*>(piece.iov_base) + skip;
            rest[count].iov_len = piece.iov_len - skip;
            skip = 0;
            count++;
        }
        if (!progress.alive(bytes_written + sent, total - sent))
            break;
        // Woken when the system takes more, or to look at the peer: a slow
        // reader frees too little of a large buffer to wake the wait.
        struct pollfd entry = {fd, POLLOUT, 0};
        if (poll(&entry, 1, progress.wait_ms()) == -1 && errno != EINTR) {
            SendGaveUp(errno);
            return sent > 0 ? static_cast<long>(sent) : -1;
        }
        struct msghdr next = {};
        next.msg_iov = rest;
        next.msg_iovlen = count;
        ssize_t more = sendmsg(fd, &next, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (more > 0) {
            sent += static_cast<size_t>(more);
            if (sent >= total)
                return static_cast<long>(sent);
            progress.moved();
            continue;
        }
        if (more == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            SendGaveUp(errno);
            return sent > 0 ? static_cast<long>(sent) : -1;
        }
    }
    // The peer took nothing for the send limit.
    SendGaveUp(ETIMEDOUT);
    return sent > 0 ? static_cast<long>(sent) : -1;
}

// One send of two pieces (the second may be empty), plain sockets only: the
// bytes sent (first's before second's), or -1 as SendSome.
long Socket::SendPair(const char* first, unsigned first_len, const char* second,
                      unsigned second_len) {
    struct iovec pieces[2] = {{const_cast<char*>(first), first_len},
                              {const_cast<char*>(second), second_len}};
    int count = second_len > 0 ? 2 : 1;
    struct msghdr message = {};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    size_t total = static_cast<size_t>(first_len) + second_len;
    for (;;) {
        // Never a wait in the kernel, which would last for as long as the
        // peer takes nothing: a send that must wait waits in SendWaiting.
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == -1 && errno == ENOTSOCK) {
            sent = writev(fd, pieces, count);
            if (sent == -1 && errno == EINTR)
                continue;
            return SendFailed(static_cast<long>(sent));
        }
        if (sent == -1 && errno == EINTR)
            continue;
        if (sent == -1 && errno == EWOULDBLOCK)
            errno = EAGAIN;
        bool short_of_total = sent >= 0 ? static_cast<size_t>(sent) < total : errno == EAGAIN;
        if (short_of_total && SendWaits())
            return SendWaiting(&message, total, sent > 0 ? static_cast<size_t>(sent) : 0);
        return SendFailed(static_cast<long>(sent));
    }
}

// One read of at most len bytes into data; on a plain socket the bytes
// beyond len that fit into `spare` arrive in the same call. 0 at the end of
// the stream (a TLS peer closing without close_notify included), -1 on
// failure (errno EAGAIN when nothing is there yet).
long Socket::ReceiveSome(char* data, unsigned len, char* spare, unsigned spare_len,
                         bool now_only, int64_t wait_us) {
    if (ssl) {
        int got = SSL_read(ssl_handle, data, static_cast<int>(len));
        if (got > 0)
            return got;
        int error = SSL_get_error(ssl_handle, got);
        ERR_clear_error();
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            errno = EAGAIN;
            return -1;
        }
        if (error == SSL_ERROR_SYSCALL && errno == 0)
            return 0;
        if (error != SSL_ERROR_SYSCALL)
            errno = EPROTO;
        return -1;
    }
    int64_t deadline_us =
        wait_us > 0 ? static_cast<int64_t>(monotonic_microseconds()) + wait_us : 0;
    for (;;) {
        ssize_t got;
        if (mode_applied == MODE_PER_CALL) {
            struct iovec pieces[2] = {{data, len}, {spare, spare_len}};
            struct msghdr message = {};
            message.msg_iov = pieces;
            message.msg_iovlen = spare_len > 0 ? 2 : 1;
            // A waiting receive blocks, whatever the socket's mode, for at
            // most the armed time-out.
            int flags = now_only ? MSG_DONTWAIT : wait_us > 0 ? 0 : PerCallFlags();
            got = recvmsg(fd, &message, flags);
            if (got == -1 && errno == EINTR && wait_us > 0) {
                // Not restarted: what is left of the wait is armed anew.
                wait_us = deadline_us - static_cast<int64_t>(monotonic_microseconds());
                if (wait_us <= 0 || !ArmReceiveWait(wait_us, wait_us)) {
                    errno = EAGAIN;
                    return -1;
                }
                continue;
            }
            if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK) && flags == 0 &&
                wait_us <= 0 && armed_wait_us != 0) {
                // A read without a time limit met the one an earlier read
                // armed: it goes on waiting, as asked.
                if (DisarmReceiveWait())
                    continue;
            }
            if (got == -1 && errno == EWOULDBLOCK)
                errno = EAGAIN;
        } else if (spare_len > 0) {
            struct iovec pieces[2] = {{data, len}, {spare, spare_len}};
            got = readv(fd, pieces, 2);
        } else {
            got = read(fd, data, len);
        }
        if (got == -1 && errno == EINTR)
            continue;
        return static_cast<long>(got);
    }
}

// Moves the plaintext OpenSSL already decrypted into the read buffer, so
// that every byte waiting on this socket shows in read_pending and no wait
// on the descriptor can miss it.
void Socket::DrainTls() {
    while (ssl && SSL_pending(ssl_handle) > 0) {
        unsigned want = static_cast<unsigned>(SSL_pending(ssl_handle));
        unsigned old = read_pending;
        Resize(old + want, 0);
        read_pending = old;
        int got = SSL_read(ssl_handle, read_buffer + old, static_cast<int>(want));
        if (got <= 0) {
            ERR_clear_error();
            break;
        }
        read_pending = old + static_cast<unsigned>(got);
        CountRead(got);
    }
}

// Waits up to `seconds` for input; true when the descriptor is ready.
static bool wait_readable(int fd, int seconds) {
    struct timeval begin = monotonic_now();
    int64_t total_ms = static_cast<int64_t>(seconds) * 1000;
    for (;;) {
        struct timeval now = monotonic_now();
        int64_t left = total_ms - timeval_diff_ms(&begin, &now);
        if (left < 0)
            left = 0;
        struct pollfd entry = {fd, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready == -1 && errno == EINTR)
            continue;
        return ready == 1;
    }
}

// The descriptor's events now, without waiting; -1 when it cannot be asked.
static int events_now(int fd) {
    if (fd < 0)
        return -1;
    struct pollfd entry = {fd, POLLIN | POLLRDHUP, 0};
    int ready;
    do
        ready = poll(&entry, 1, 0);
    while (ready == -1 && errno == EINTR);
    if (ready == -1)
        return -1;
    return ready == 0 ? 0 : entry.revents;
}

bool Socket::BufferedInput() const {
    return read_pending > 0 || (ssl && ssl_handle != nullptr && SSL_pending(ssl_handle) > 0);
}

bool Socket::InputPending() {
    return BufferedInput() || events_now(fd) != 0;
}

bool Socket::PeerClosed() {
    if (BufferedInput())
        return false;
    int events = events_now(fd);
    return events == -1 || (events & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool Socket::ArmReceiveWait(int64_t least_us, int64_t most_us) {
    if (armed_wait_us >= least_us && armed_wait_us <= most_us && armed_wait_us > 0)
        return true;
    // The middle of the range (on a ratio scale), so that waits that wander
    // either way from this one keep it as long as they can.
    int64_t wait_us = least_us == most_us
                          ? most_us
                          : static_cast<int64_t>(sqrt(static_cast<double>(least_us) * most_us));
    if (wait_us < least_us || wait_us > most_us)
        wait_us = most_us;
    struct timeval limit = {static_cast<time_t>(wait_us / 1000000),
                            static_cast<suseconds_t>(wait_us % 1000000)};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == -1) {
        int error = errno;
        putlog(LOG_ERROR, "[system: setsockopt:%d:%s], in %s, receive time-out not set", error,
               strerror(error), "ArmReceiveWait");
        armed_wait_us = -1;
        errno = error;
        return false;
    }
    armed_wait_us = wait_us;
    return true;
}

bool Socket::DisarmReceiveWait() {
    struct timeval none = {0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) == -1) {
        armed_wait_us = -1;
        return false;
    }
    armed_wait_us = 0;
    return true;
}

bool Socket::WaitsInReceive() const {
    return !ssl && fd >= 0 && mode_applied == MODE_PER_CALL && armed_wait_us != -1;
}

int Socket::ReadWithin(int64_t least_us, int64_t most_us) {
    if (most_us <= 0) {
        // Past a deadline: what arrives now came too late, even when it is
        // there at once.
        errno = EAGAIN;
        return -1;
    }
    if (least_us <= 0 || least_us > most_us)
        least_us = most_us;
    if (WaitsInReceive() && ArmReceiveWait(least_us, most_us))
        return ReceiveIntoBuffer(false, armed_wait_us);
    if (!BufferedInputTls()) {
        // A wait a signal handler interrupts goes on for what is left of
        // it, not for the whole of it again.
        int64_t deadline_us = static_cast<int64_t>(monotonic_microseconds()) + most_us;
        int64_t wait_us = most_us;
        int ready;
        for (;;) {
            struct pollfd entry = {fd, POLLIN, 0};
            struct timespec span = {static_cast<time_t>(wait_us / 1000000),
                                    static_cast<long>(wait_us % 1000000) * 1000};
            ready = ppoll(&entry, 1, &span, nullptr);
            if (ready != -1 || errno != EINTR)
                break;
            wait_us = deadline_us - static_cast<int64_t>(monotonic_microseconds());
            if (wait_us < 0)
                wait_us = 0;
        }
        if (ready != 1) {
            errno = ready == 0 ? EAGAIN : errno;
            return -1;
        }
    }
    return Read(nullptr, -1);
}

bool Socket::BufferedInputTls() const {
    // OpenSSL may already hold what the descriptor will not show again:
    // records it read ahead, or the peer's close_notify.
    return ssl && (SSL_has_pending(ssl_handle) ||
                   (SSL_get_shutdown(ssl_handle) & SSL_RECEIVED_SHUTDOWN) != 0);
}

int Socket::ReceiveIntoBuffer(bool now_only, int64_t wait_us) {
    unsigned allowance = Throttle(0);
    unsigned cap = BLOCKSIZE > 0 ? BLOCKSIZE : 1;
    if (allowance != 0 && allowance < cap)
        cap = allowance;
    unsigned old = read_pending;
    if (read_capacity - old == 0) {
        Resize(old + (cap < SOCKET_BUFFER_STEP ? cap : SOCKET_BUFFER_STEP), 0);
        read_pending = old;
    }
    unsigned room = read_capacity - old;
    long got =
        ReceiveSome(read_buffer + old, room < cap ? room : cap, nullptr, 0, now_only, wait_us);
    if (got > 0) {
        CountRead(got);
        read_pending = old + static_cast<unsigned>(got);
        DrainTls();
    } else if (got == 0) {
        input_ended = true;
    }
    return static_cast<int>(got);
}

int Socket::Read(char* buf, int len, int wait_seconds) {
    bool buffer_mode = len == -1;
    bool wants_input = buffer_mode || read_pending < static_cast<unsigned>(len);
    // A zero wait on a plain stream socket is the receive itself, made
    // non-blocking: one system call instead of a poll and a receive, with
    // the same answer (-1 when nothing waits, 0 when the peer closed).
    bool now_only = wait_seconds == 0 && !ssl && mode_applied == MODE_PER_CALL;
    // A longer wait there is the receive too, made to wait in the kernel at
    // most that long: read first, and wait only when nothing is there yet.
    int64_t kernel_wait_us = 0;
    // The result of a receive already made into the buffer while waiting;
    // 1: none made.
    long waited = 1;
    if (wait_seconds > 0 && wants_input && WaitsInReceive() &&
        ArmReceiveWait(static_cast<int64_t>(wait_seconds) * 1000000,
                       static_cast<int64_t>(wait_seconds) * 1000000)) {
        kernel_wait_us = static_cast<int64_t>(wait_seconds) * 1000000;
        if (buffer_mode)
            return ReceiveIntoBuffer(false, kernel_wait_us);
        if (read_pending > 0) {
            // The buffered bytes stay where they are until the wait has
            // brought more: a time-out takes none of them.
            waited = ReceiveIntoBuffer(false, kernel_wait_us);
            if (waited == -1 && errno == EAGAIN)
                return -1;
            kernel_wait_us = 0;
        }
    } else if (wait_seconds != -1 && !now_only && wants_input) {
        if (!BufferedInputTls() && !wait_readable(fd, wait_seconds))
            return -1;
    }

    unsigned served = 0;
    if (!buffer_mode && read_pending > 0) {
        unsigned take = read_pending < static_cast<unsigned>(len) ? read_pending
                                                                  : static_cast<unsigned>(len);
        memcpy(buf, read_buffer, take);
        Consume(0, take);
        if (take == static_cast<unsigned>(len))
            return CallBackEvent(SOCKET_EVENT_READ, len, buf) == -1 ? -1 : len;
        served = take;
    }
    // The one receive of this call was made while waiting; what it brought
    // was served with the buffered bytes.
    if (waited != 1)
        return Delivered(buf, served, waited == -1);

    if (buffer_mode)
        return ReceiveIntoBuffer(now_only, 0);

    unsigned allowance = Throttle(0);
    unsigned cap = BLOCKSIZE > 0 ? BLOCKSIZE : 1;
    if (allowance != 0 && allowance < cap)
        cap = allowance;

    unsigned want = static_cast<unsigned>(len) - served;
    unsigned direct = want < cap ? want : cap;
    // Bytes beyond the request that arrive with it wait in the read buffer
    // (empty at this point), as far as its kept memory reaches.
    unsigned spare = 0;
    if (!ssl && direct < cap && read_capacity > 0)
        spare = cap - direct < read_capacity ? cap - direct : read_capacity;
    long got = ReceiveSome(buf + served, direct, read_buffer, spare, now_only, kernel_wait_us);
    if (got > 0) {
        CountRead(got);
        if (static_cast<unsigned long>(got) > direct) {
            read_pending = static_cast<unsigned>(got) - direct;
            served += direct;
        } else {
            served += static_cast<unsigned>(got);
        }
        DrainTls();
    } else if (got == 0) {
        input_ended = true;
    }
    if (served == 0)
        return static_cast<int>(got);
    return Delivered(buf, served, got == -1);
}

int Socket::Delivered(char* buf, unsigned served, bool failed) {
    int result = static_cast<int>(served);
    if (CallBackEvent(SOCKET_EVENT_READ, result, buf) == -1)
        result = -1;
    if (failed)
        CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
    return result;
}

int Socket::GetLine(char* dst, int max, int wait_seconds) {
    return LineRead(dst, max, wait_seconds, -1);
}

int Socket::GetLineWithin(char* dst, int max, int64_t wait_ms) {
    int64_t now_us = static_cast<int64_t>(monotonic_microseconds());
    return LineRead(dst, max, -1, wait_ms > 0 ? now_us + wait_ms * 1000 : now_us);
}

int Socket::LineAhead(unsigned limit, int wait_seconds, int64_t deadline_us, int* last) {
    unsigned searched = 0;
    *last = 0;
    for (;;) {
        if (read_pending > searched) {
            const char* line_feed = static_cast<const char*>(
                memchr(read_buffer + searched, '\n', read_pending - searched));
            if (line_feed != nullptr)
                return static_cast<int>(line_feed - read_buffer) + 1;
        }
        searched = read_pending;
        if (searched >= limit) {
            putlog(LOG_WARNING, "socket: line without end after %u bytes refused", searched);
            errno = EMSGSIZE;
            return -1;
        }
        if (deadline_us < 0) {
            *last = Read(nullptr, -1, wait_seconds);
        } else {
            int64_t left_us = deadline_us - static_cast<int64_t>(monotonic_microseconds());
            *last = ReadWithin(left_us, left_us);
        }
        if (*last < 1)
            return *last;
    }
}

int Socket::PeekLine(int wait_seconds) {
    int last = 0;
    return LineAhead(SOCKET_LINE_LIMIT, wait_seconds, -1, &last);
}

int Socket::LineRead(char* dst, int max, int wait_seconds, int64_t deadline_us) {
    unsigned limit = SOCKET_LINE_LIMIT;
    if (max > 0 && static_cast<unsigned>(max) > limit)
        limit = static_cast<unsigned>(max);
    int last = 0;
    int found = LineAhead(limit, wait_seconds, deadline_us, &last);
    if (found < 1)
        return found;
    unsigned line_length = static_cast<unsigned>(found);
    int result;
    if (max == -1) {
        result = last;
    } else if (max <= 0) {
        result = 0;
    } else {
        result = static_cast<int>(CopyLine(dst, static_cast<unsigned>(max), read_buffer, line_length));
    }
    Consume(0, line_length);
    return result;
}

unsigned Socket::CopyLine(char* dst, unsigned max, const char* line, unsigned line_length) {
    unsigned copied = line_length < max ? line_length : max;
    memcpy(dst, line, copied);
    dst[copied == max ? max - 1 : copied] = '\0';
    return copied;
}

int Socket::Write(const char* buf, int len) {
    if (send_failed) {
        // Nothing more reaches this peer: no system call to learn it again.
        CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
        errno = send_error;
        return -1;
    }
    QuickAckOnce();

    long drained = 0;
    if (write_pending > 0 && !frozen && len > 0 && !ssl && write_rate == nullptr &&
        static_cast<uint64_t>(write_pending) + static_cast<unsigned>(len) <= UINT32_MAX) {
        // Queued bytes and the new ones leave in one system call (and, on a
        // small answer, one segment): the header held back for the body.
        unsigned queued = write_pending;
        unsigned amount = NotesAllowance(queued + static_cast<unsigned>(len));
        long sent = 0;
        if (amount > queued)
            sent = SendPair(write_buffer, queued, buf, amount - queued);
        else if (amount > 0)
            sent = SendPair(write_buffer, amount, nullptr, 0);
        return SettleWrite(sent, queued, buf, len);
    }
    if (write_pending > 0 && !frozen) {
        unsigned allowance = Throttle(1);
        unsigned amount = allowance != 0 && allowance < write_pending ? allowance : write_pending;
        amount = NotesAllowance(amount);
        if (amount > 0)
            drained = SendSome(write_buffer, amount);
        if (drained > 0) {
            CountWritten(drained);
            Consume(1, static_cast<unsigned>(drained));
        } else if (drained == -1 && errno == EAGAIN) {
            drained = 0; // still queued, nothing lost
        }
        if (send_failed)
            return WriteFailed(send_error);
    }

    if (len == -1) {
        if (drained == -1) {
            CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
            return -1;
        }
        CallBackEvent(SOCKET_EVENT_WRITE, -1, const_cast<char*>(buf));
        return static_cast<int>(drained);
    }

    if (write_pending > 0 || frozen) {
        Append(1, buf, static_cast<unsigned>(len));
        CallBackEvent(SOCKET_EVENT_WRITE, len, const_cast<char*>(buf));
        return 0;
    }

    if (len == 0) {
        CallBackEvent(SOCKET_EVENT_WRITE, 0, const_cast<char*>(buf));
        return 0;
    }

    unsigned allowance = Throttle(1);
    unsigned amount = allowance != 0 && allowance < static_cast<unsigned>(len)
                          ? allowance
                          : static_cast<unsigned>(len);
    amount = NotesAllowance(amount);
    return SettleWrite(amount > 0 ? SendSome(buf, amount) : 0, 0, buf, len);
}

int Socket::WriteFailed(int error) {
    putlog(LOG_ERROR, "[socket write.2:%d] %s", error, strerror(error));
    CallBackEvent(SOCKET_EVENT_ERROR, -1, nullptr);
    errno = error;
    return -1;
}

int Socket::SettleWrite(long sent, unsigned queued, const char* buf, int len) {
    if (sent == -1 && errno != EAGAIN)
        return WriteFailed(errno);
    if (sent < 0)
        sent = 0; // would block: everything is queued
    if (sent > 0)
        CountWritten(sent);
    unsigned from_queue = static_cast<unsigned long>(sent) < queued ? static_cast<unsigned>(sent)
                                                                    : queued;
    if (from_queue > 0)
        Consume(1, from_queue);
    // The peer failed, or took nothing in time, after part of it went: the
    // rest never leaves, so it is not queued either.
    if (send_failed)
        return WriteFailed(send_error);
    unsigned from_buf = static_cast<unsigned>(sent) - from_queue;
    if (from_buf < static_cast<unsigned>(len))
        Append(1, buf + from_buf, static_cast<unsigned>(len) - from_buf);
    CallBackEvent(SOCKET_EVENT_WRITE, len, const_cast<char*>(buf));
    return static_cast<int>(from_buf);
}

int Socket::WriteOverhead(const char* data, int len) {
    uint64_t at = Offered();
    int result = Write(data, len);
    if (result != -1 && len > 0 && overhead_counting)
        overhead_notes.Add(at, static_cast<unsigned>(len));
    return result;
}

int Socket::PutSock(const char* format, ...) {
    char text[8192];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0)
        return -1;
    if (length > static_cast<int>(sizeof text) - 1)
        length = static_cast<int>(sizeof text) - 1;
    return Write(text, length);
}

int Socket::Flush() {
    frozen = false;
    if (!send_failed) {
        SetBlockingMode(!hung_up);
        NoDelayOnce();
    }
    while (write_pending > 0 && !send_failed) {
        // Blocking sends make progress, fail or give up on the peer (see
        // the contract); in non-blocking mode a send that moves nothing
        // ends the attempt (the bytes stay queued).
        if (Write(nullptr, -1) <= 0)
            break;
    }
    if (send_failed) {
        errno = send_error;
        return -1;
    }
    return 0;
}

int Socket::WriteFilebuf(const Filebuf* buffer) {
    QuickAckOnce();
    NoDelayOnce();
    int result = Write(buffer->data, static_cast<int>(buffer->size));
    if (Flush() == -1)
        return -1;
    return result;
}

// ---- Framing and body ---------------------------------------------------------

void Socket::CountOverhead(bool on) {
    overhead_counting = on;
    overhead_held = false;
    overhead_look_ms = 1;
    // The notes of a long answer go with it; a few stay for the next
    // answer's header.
    overhead_notes.Clear(true);
}

void Socket::MarkOverhead(unsigned len) {
    if (overhead_counting && len > 0)
        overhead_notes.Add(Offered(), len);
}

unsigned Socket::NotesAllowance(unsigned wanted) {
    if (!overhead_counting || overhead_notes.Kept() <= SOCKET_OVERHEAD_RUNS) {
        overhead_held = false;
        return wanted;
    }
    // No byte from the start of the note beyond the bound goes to the
    // system before the peer has acknowledged enough to forget older ones:
    // the notes of what it may still acknowledge stay within the bound.
    uint64_t wanted_end = bytes_written + wanted;
    if (overhead_notes.StartOf(SOCKET_OVERHEAD_RUNS) >= wanted_end) {
        overhead_held = false;
        return wanted;
    }
    if (overhead_notes.ForgetBefore(Acknowledged()))
        overhead_look_ms = 1;
    uint64_t held_from = overhead_notes.Kept() > SOCKET_OVERHEAD_RUNS
                             ? overhead_notes.StartOf(SOCKET_OVERHEAD_RUNS)
                             : wanted_end;
    if (held_from >= wanted_end) {
        overhead_held = false;
        return wanted;
    }
    overhead_held = true;
    return held_from > bytes_written ? static_cast<unsigned>(held_from - bytes_written) : 0;
}

short Socket::OutputEvents() const { return AwaitsAcknowledgement() ? 0 : POLLOUT; }

int Socket::OutputWaitMs(int most_ms) {
    if (!AwaitsAcknowledgement())
        return most_ms;
    int pause = overhead_look_ms < most_ms ? overhead_look_ms : most_ms;
    if (overhead_look_ms < SOCKET_ACK_LOOK_MAX_MS)
        overhead_look_ms *= 2;
    return pause;
}

uint64_t Socket::Acknowledged() const {
    uint64_t held = ssl ? 0 : SystemHolds();
    return bytes_written > held ? bytes_written - held : 0;
}

uint64_t Socket::SystemHolds() const {
    int queued = 0;
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) == -1 || queued < 0)
        return 0;
    return static_cast<uint64_t>(queued);
}

// ---- TLS --------------------------------------------------------------------

// Drives the client handshake on a non-blocking descriptor, waiting at most
// `seconds` in all (-1: no limit). Returns NULL on success, else the reason.
static const char* tls_handshake(SSL* session, int fd, int seconds) {
    struct timeval begin = monotonic_now();
    for (;;) {
        ERR_clear_error();
        int result = SSL_connect(session);
        if (result == 1)
            return nullptr;
        int error = SSL_get_error(session, result);
        short events;
        if (error == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else {
            long verify = SSL_get_verify_result(session);
            if (verify != X509_V_OK)
                return X509_verify_cert_error_string(verify);
            unsigned long code = ERR_peek_last_error();
            if (code != 0 && ERR_reason_error_string(code) != nullptr)
                return ERR_reason_error_string(code);
            return "connection closed during the handshake";
        }
        int wait_ms = -1;
        if (seconds >= 0) {
            struct timeval now = monotonic_now();
            int64_t left = static_cast<int64_t>(seconds) * 1000 - timeval_diff_ms(&begin, &now);
            if (left <= 0)
                return "handshake timed out";
            wait_ms = static_cast<int>(left);
        }
        struct pollfd entry = {fd, events, 0};
        int ready = poll(&entry, 1, wait_ms);
        if (ready == 0)
            return "handshake timed out";
        if (ready == -1 && errno != EINTR)
            return strerror(errno);
    }
}

bool Socket::Encrypt(int mode, const char* host, int wait_seconds) {
    if (mode != 1 || ssl)
        return false;
    if (host == nullptr || host[0] == '\0') {
        putlog(LOG_ERROR, "socket: TLS refused: no server name to verify");
        return false;
    }
    SSL_CTX* context = shared_tls_context();
    if (context == nullptr)
        return false;
    SSL* session = SSL_new(context);
    if (session == nullptr) {
        putlog(LOG_ERROR, "socket: cannot create a TLS session: %s",
               ERR_reason_error_string(ERR_get_error()));
        ERR_clear_error();
        SSL_CTX_free(context);
        return false;
    }
    SSL_set_connect_state(session);
    SSL_set_fd(session, fd);
    SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool names_set;
    if (isip(host)) {
        // An address is checked against the certificate's IP entries and is
        // never sent as SNI.
        names_set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host) == 1;
    } else {
        names_set = SSL_set_tlsext_host_name(session, host) == 1 && SSL_set1_host(session, host) == 1;
    }

    const char* failure = names_set ? nullptr : "cannot set the server name";
    // OpenSSL's reads of a blocking descriptor wait for as long as it takes:
    // a receive time-out an earlier plain read armed must not cut them.
    if (failure == nullptr && armed_wait_us != 0 && !DisarmReceiveWait())
        failure = "cannot clear the receive time-out";
    int saved_flags = fcntl(fd, F_GETFL);
    if (failure == nullptr && saved_flags == -1)
        failure = strerror(errno);
    if (failure == nullptr) {
        // OpenSSL reads and writes the descriptor itself: from here on the
        // mode lives on the descriptor, as the socket had it so far.
        if (mode_applied == MODE_PER_CALL && mode_blocking == 0)
            saved_flags |= O_NONBLOCK;
        mode_applied = MODE_DESCRIPTOR;
        fcntl(fd, F_SETFL, saved_flags | O_NONBLOCK);
        failure = tls_handshake(session, fd, wait_seconds);
        fcntl(fd, F_SETFL, saved_flags);
        mode_blocking = (saved_flags & O_NONBLOCK) ? 0 : 1;
    }
    if (failure != nullptr) {
        putlog(LOG_ERROR, "socket: TLS connection to %s failed: %s", host, failure);
        ERR_clear_error();
        SSL_free(session);
        SSL_CTX_free(context);
        return false;
    }
    ssl_handle = session;
    ssl_context = context;
    ssl = 1;
    tls_retry = 0;
    // OpenSSL's writes of a blocking descriptor wait in the kernel: a look's
    // time-out is armed there, after which SendTls looks at the peer's
    // progress. Without it they would wait as long as the peer takes
    // nothing (logged).
    ArmSendLook();
    return true;
}

// ---- Timing and callbacks ---------------------------------------------------

void Socket::Set_start() { gettimeofday(&start, nullptr); }

int Socket::Get_delay() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int>(timeval_diff_ms(&start, &now));
}

int Socket::CallBackAdd(socket_callback_t function, void* argument, int mask) {
    callbacks.emplace_back(function, argument);
    callbacks.back().id = next_callback_id++;
    callbacks.back().mask = mask;
    return callbacks.back().id;
}

int Socket::CallBackRemove(int id) {
    for (auto entry = callbacks.begin(); entry != callbacks.end(); ++entry)
        if (entry->id == id) {
            callbacks.erase(entry);
            return 1;
        }
    FATAL("src/socket");
}

int Socket::CallBackMaskGet(int id) {
    for (SocketCallBack& entry : callbacks)
        if (entry.id == id)
            return entry.mask;
    FATAL("src/socket");
}

void Socket::CallBackMaskSet(int id, int mask) {
    for (SocketCallBack& entry : callbacks)
        if (entry.id == id) {
            entry.mask = mask;
            return;
        }
    FATAL("src/socket");
}

int Socket::CallBackEvent(int event, int len, char* data) {
    for (SocketCallBack& entry : callbacks)
        if ((entry.mask & event) != 0 && entry.Call(static_cast<unsigned>(len), data) == -1)
            return -1;
    return 0;
}
