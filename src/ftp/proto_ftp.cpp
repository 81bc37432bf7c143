#include "ftp/proto_ftp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "core/compat.h"
#include "core/log.h"
#include "core/misc_time.h"
#include "ftp/ftp_list.h"
#include "http/http_text.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Copies a line of `length` bytes up to its first CR or LF, cut to the
// buffer; a NUL in it is kept, and `kept_length` tells where it ends.
void keep_line(char* kept, int* kept_length, const char* line, size_t length) {
    size_t end = 0;
    while (end < length && line[end] != '\r' && line[end] != '\n')
        end++;
    if (end >= static_cast<size_t>(FTP_LINE_MAX))
        end = FTP_LINE_MAX - 1;
    memcpy(kept, line, end);
    kept[end] = '\0';
    *kept_length = static_cast<int>(end);
}

// 1xx replies only announce that more is coming (a transfer starting); a
// plain-text line (code 0) ends a reply like any final code.
bool is_final(int code) {
    return code < 100 || code > 199;
}

// Bytes that would end an FTP command early.
bool holds_line_break(const char* text, size_t length) {
    for (size_t i = 0; i < length; i++)
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0')
            return true;
    return false;
}

// Sends one command and waits for its final reply. The reply code, -1 when
// none came, -2 when the command was refused (nothing sent).
int command_reply(FtpControl* control, int timeout, const char* verb, const std::string& argument,
                  ftp_reply_t* reply) {
    int sent = ftp_command_send(control, verb, argument);
    if (sent == -2)
        return -2;
    if (sent == -1)
        return -1;
    return ftp_final_reply_read(control, timeout, reply);
}

// The time-out in milliseconds; 0 (no wait) for none or less.
int64_t timeout_ms(int timeout) {
    return timeout > 0 ? static_cast<int64_t>(timeout) * 1000 : 0;
}

// Reads one reply whose first byte must come by `begin_by` (monotonic
// milliseconds), and then all of it within the time-out of that byte, and
// by `whole_by` at the latest. Its code, or -1.
int reply_read_by(FtpControl* control, int timeout, int64_t begin_by, ftp_reply_t* reply,
                  int64_t whole_by = INT64_MAX) {
    ftp_reply_start(reply);
    int waited = control->WaitInput(begin_by - monotonic_milliseconds());
    if (waited != 1) {
        reply->timed_out = waited == -1 && monotonic_milliseconds() >= begin_by;
        return -1;
    }
    // Past `begin_by` a reply can only begin with bytes that came with the
    // replies before it, and must be whole with them: nothing more is read
    // for it, or a server that pours out preliminary replies would earn a
    // new time-out with each.
    int64_t began = monotonic_milliseconds();
    int64_t end_by = began < begin_by ? began + timeout_ms(timeout) : begin_by;
    if (end_by > whole_by)
        end_by = whole_by;
    char line[FTP_LINE_MAX];
    for (;;) {
        int got = control->GetLineWithin(line, sizeof line, end_by - monotonic_milliseconds());
        if (got <= 0) {
            reply->timed_out = monotonic_milliseconds() >= end_by;
            return -1;
        }
        // A line that filled the buffer lost its last byte to the NUL.
        size_t length = got < static_cast<int>(sizeof line) ? static_cast<size_t>(got)
                                                            : sizeof line - 1;
        if (ftp_reply_feed(reply, line, length))
            return reply->code;
    }
}

// The control connection's peer or local address; false when it has none.
bool socket_address(int fd, bool peer, struct sockaddr_storage* address) {
    memset(address, 0, sizeof *address);
    socklen_t length = sizeof *address;
    int result = peer ? getpeername(fd, reinterpret_cast<struct sockaddr*>(address), &length)
                      : getsockname(fd, reinterpret_cast<struct sockaddr*>(address), &length);
    if (result == -1) {
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, no address of the FTP control connection",
               peer ? "getpeername" : "getsockname", errno, strerror(errno), __func__);
        return false;
    }
    return true;
}

// Sends the data command and waits for its preliminary reply. A final
// reply in its place (the server refused the command) sets *refused.
bool command_started(FtpControl* control, int timeout, const char* verb,
                     const std::string& argument, ftp_reply_t* reply, bool* refused,
                     const char** failed_at) {
    *failed_at = verb;
    // What the reply before said is no answer to this command.
    ftp_reply_start(reply);
    if (ftp_command_send(control, verb, argument) != 0)
        return false;
    int code = ftp_code_wait(control, timeout, 150, 125, reply);
    *refused = code == FTP_UNEXPECTED;
    if (code != 150 && code != 125)
        return false;
    *failed_at = NULL;
    return true;
}

// Passive mode: the data connection goes to the control peer, whatever
// address the 227 reply names.
Socket* passive_open(FtpControl* control, int control_fd, int timeout, const char* verb,
                     const std::string& argument, ftp_reply_t* reply, bool* refused,
                     const char** failed_at) {
    *failed_at = "PASV";
    if (ftp_command_send(control, "PASV", "") != 0 ||
        ftp_code_wait(control, timeout, 227, 227, reply) != 227)
        return NULL;
    int port = ftp_pasv_port(strchr(reply->last, '(') != NULL ? reply->last : reply->first);
    struct sockaddr_storage peer, target;
    if (port == -1 || !socket_address(control_fd, true, &peer) ||
        !ftp_pasv_target(&peer, port, &target) || target.ss_family != AF_INET) {
        std::string line = ftp_reply_last(*reply);
        putlog_tail(LOG_ERROR, line.data(), line.size(), "ftp: unusable passive mode reply: ");
        return NULL;
    }
    *failed_at = NULL;
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&target)->sin_addr, host,
              sizeof host);
    int fd = net_connect(host, port, timeout);
    if (fd < 0)
        return NULL;
    Socket* data = new Socket(fd);
    data->SetSendLimit(timeout);
    if (!command_started(control, timeout, verb, argument, reply, refused, failed_at)) {
        delete data;
        return NULL;
    }
    return data;
}

// Waits up to the time-out for the server's data connection from `peer`;
// connections from anywhere else are closed. A final reply on the control
// connection meanwhile (a 425: the server will not connect) ends the wait;
// it is left in `reply`, and `failed_at` becomes `verb`, as it does when
// the control connection ends meanwhile. The listener is looked at in
// every round, before a reply is read, so a server that pours out
// preliminary replies does not keep its connection from being taken; a
// reply must be whole by the end of the wait, which it never holds open.
// No connection in time sets the reply's `timed_out`. The descriptor, or
// -1.
int accept_from(int listener, const struct sockaddr_storage* peer, int timeout,
                FtpControl* control, int control_fd, ftp_reply_t* reply, const char* verb,
                const char** failed_at) {
    // In microseconds, each wait rounded up: the time-out is never cut
    // short by the clock's granularity.
    const int64_t deadline_us =
        static_cast<int64_t>(monotonic_microseconds()) + timeout_ms(timeout) * 1000;
    const int64_t deadline = (deadline_us + 999) / 1000; // for the reply, in milliseconds
    for (;;) {
        int64_t left_us = deadline_us - static_cast<int64_t>(monotonic_microseconds());
        // Past the deadline the listener is looked at once more; nothing
        // more is read from the control connection.
        bool in_time = left_us > 0;
        bool spoke = in_time && control->LineWaiting();
        struct pollfd wait[2] = {{listener, POLLIN, 0}, {in_time ? control_fd : -1, POLLIN, 0}};
        int ready = poll(wait, 2, !in_time || spoke ? 0 : poll_wait_ms_until(deadline_us));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1)
            return -1;
        if (!(wait[0].revents & POLLIN)) {
            if (!in_time) {
                reply->timed_out = 1;
                return -1;
            }
            // The server spoke before it connected (a server that sends the
            // data has connected before its reply): a preliminary reply is
            // passed over, a final one ends the transfer.
            if (!spoke && wait[1].revents == 0)
                continue;
            int code = reply_read_by(control, timeout, deadline, reply, deadline);
            // A reply the deadline cut: the round past it still takes a
            // connection that came meanwhile.
            if (code == -1 && static_cast<int64_t>(monotonic_microseconds()) >= deadline_us)
                continue;
            if (code == -1 || is_final(code)) {
                *failed_at = verb;
                return -1;
            }
            continue;
        }
        struct sockaddr_storage from;
        socklen_t length = sizeof from;
        int fd = s_accept(listener, reinterpret_cast<struct sockaddr*>(&from), &length);
        if (fd == -1)
            return -1;
        if (ftp_data_peer_allowed(peer, &from))
            return fd;
        char text[INET6_ADDRSTRLEN] = "";
        if (from.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&from)->sin_addr, text,
                      sizeof text);
        putlog(LOG_SECURITY, "ftp: refused a data connection from %s: not the FTP server", text);
        close(fd);
    }
}

// Active mode: a listener on the control connection's local address.
Socket* active_open(FtpControl* control, int control_fd, int timeout, const char* verb,
                    const std::string& argument, ftp_reply_t* reply, bool* refused,
                    const char** failed_at) {
    struct sockaddr_storage local, peer;
    if (!socket_address(control_fd, false, &local) || !socket_address(control_fd, true, &peer) ||
        local.ss_family != AF_INET)
        return NULL;
    auto* address = reinterpret_cast<struct sockaddr_in*>(&local);
    address->sin_port = 0;
    int listener = s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener == -1) {
        putlog(LOG_ERROR, "[system: socket:%d:%s], in %s, no socket for an FTP data connection",
               errno, strerror(errno), __func__);
        return NULL;
    }
    socklen_t length = sizeof *address;
    const char* failed = NULL;
    if (bind(listener, reinterpret_cast<struct sockaddr*>(address), sizeof *address) == -1)
        failed = "bind";
    else if (listen(listener, 1) == -1)
        failed = "listen";
    else if (getsockname(listener, reinterpret_cast<struct sockaddr*>(address), &length) == -1)
        failed = "getsockname";
    if (failed != NULL) {
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, no listener for an FTP data connection",
               failed, errno, strerror(errno), __func__);
        close(listener);
        return NULL;
    }
    char* port_argument = ftpport_create(address);
    std::string port_text = port_argument;
    free(port_argument);
    int fd = -1;
    *failed_at = "PORT";
    if (ftp_command_send(control, "PORT", port_text) == 0 &&
        ftp_code_wait(control, timeout, 200, 0, reply) >= 0 &&
        command_started(control, timeout, verb, argument, reply, refused, failed_at))
        fd = accept_from(listener, &peer, timeout, control, control_fd, reply, verb, failed_at);
    close(listener);
    if (fd == -1)
        return NULL;
    Socket* data = new Socket(fd);
    data->SetSendLimit(timeout);
    return data;
}

} // namespace

Socket* ftp_data_open(FtpControl* control, int control_fd, int passive, int timeout,
                      const char* verb, const std::string& argument, ftp_reply_t* reply,
                      bool* refused, const char** failed_at) {
    ftp_reply_t own;
    if (reply == NULL)
        reply = &own;
    bool own_refused;
    if (refused == NULL)
        refused = &own_refused;
    const char* own_failed_at;
    if (failed_at == NULL)
        failed_at = &own_failed_at;
    *refused = false;
    *failed_at = NULL;
    ftp_reply_start(reply);
    std::string command;
    if (!ftp_command_build(&command, verb, argument))
        return NULL;
    if (passive == 1)
        return passive_open(control, control_fd, timeout, verb, argument, reply, refused,
                            failed_at);
    return active_open(control, control_fd, timeout, verb, argument, reply, refused, failed_at);
}

int FtpSocketControl::WaitInput(int64_t wait_ms) {
    if (socket_->BufferedInput())
        return 1;
    int64_t wait_us = wait_ms > 0 ? wait_ms * 1000 : 0;
    int got = socket_->ReadWithin(wait_us, wait_us);
    return got > 0 ? 1 : got;
}

int FtpSocketControl::GetLineWithin(char* dst, int max, int64_t wait_ms) {
    return socket_->GetLineWithin(dst, max, wait_ms);
}

bool FtpSocketControl::LineWaiting() {
    return socket_->read_pending > 0;
}

int FtpSocketControl::Write(const char* data, int length) {
    if (socket_->Write(data, length) == -1 || socket_->Flush() == -1)
        return -1;
    return length;
}

int ftp_line_code(const char* line) {
    int code = 0;
    for (int i = 0; i < 9 && is_digit(line[i]); i++)
        code = code * 10 + (line[i] - '0');
    return code;
}

void ftp_reply_start(ftp_reply_t* reply) {
    memset(reply, 0, sizeof *reply);
}

int ftp_reply_feed(ftp_reply_t* reply, const char* line, size_t length) {
    if (reply->complete)
        ftp_reply_start(reply);
    keep_line(reply->last, &reply->last_length, line, length);
    // The line is NUL-terminated after its bytes: reading up to its fourth
    // byte, or its NUL, stays inside it.
    bool three_digits = length >= 3 && is_digit(line[0]) && is_digit(line[1]) &&
                        is_digit(line[2]);
    char fourth = length > 3 ? line[3] : '\0';
    if (!reply->multiline) {
        keep_line(reply->first, &reply->first_length, line, length);
        reply->code = ftp_line_code(line);
        if (three_digits && fourth == '-') {
            reply->multiline = 1;
            return 0;
        }
        reply->complete = 1;
        return 1;
    }
    // Inside a multi-line reply only "ddd " (or "ddd" alone) with the
    // reply's own code ends it; every other line is text.
    if (three_digits && ftp_line_code(line) == reply->code &&
        strchr(" \r\n", fourth) != NULL) {
        reply->multiline = 0;
        reply->complete = 1;
        return 1;
    }
    return 0;
}

int ftp_reply_feed(ftp_reply_t* reply, const char* line) {
    return ftp_reply_feed(reply, line, strlen(line));
}

std::string ftp_reply_last(const ftp_reply_t& reply) {
    return std::string(reply.last, static_cast<size_t>(reply.last_length));
}

std::string ftp_reply_first(const ftp_reply_t& reply) {
    return std::string(reply.first, static_cast<size_t>(reply.first_length));
}

int ftp_reply_read(FtpControl* control, int timeout, ftp_reply_t* reply) {
    return reply_read_by(control, timeout, monotonic_milliseconds() + timeout_ms(timeout), reply);
}

int ftp_final_reply_read(FtpControl* control, int timeout, ftp_reply_t* reply) {
    // One moment for all: a preliminary reply does not restart the wait.
    int64_t begin_by = monotonic_milliseconds() + timeout_ms(timeout);
    int code;
    do
        code = reply_read_by(control, timeout, begin_by, reply);
    while (code != -1 && !is_final(code));
    return code;
}

int ftp_code_wait(FtpControl* control, int timeout, int code, int other, ftp_reply_t* reply) {
    ftp_reply_t own;
    if (reply == NULL)
        reply = &own;
    int64_t begin_by = monotonic_milliseconds() + timeout_ms(timeout);
    for (;;) {
        int got = reply_read_by(control, timeout, begin_by, reply);
        if (got == -1)
            return FTP_NO_REPLY;
        if (got == code || got == other)
            return got;
        if (is_final(got))
            return FTP_UNEXPECTED;
    }
}

bool ftp_command_build(std::string* command, const char* verb, const std::string& argument) {
    if (holds_line_break(argument.data(), argument.size()))
        return false;
    std::string built;
    if (verb != NULL) {
        if (holds_line_break(verb, strlen(verb)))
            return false;
        built = verb;
        if (!argument.empty())
            built += ' ';
    }
    built += argument;
    if (built.empty())
        return false;
    built += "\r\n";
    command->swap(built);
    return true;
}

int ftp_command_send(FtpControl* control, const char* verb, const std::string& argument) {
    std::string command;
    if (!ftp_command_build(&command, verb, argument))
        return -2;
    return control->Write(command.data(), static_cast<int>(command.size())) == -1 ? -1 : 0;
}

int ftp_login(FtpControl* control, int timeout, const std::string& user,
              const std::string& password, ftp_reply_t* reply) {
    ftp_reply_t own;
    if (reply == NULL)
        reply = &own;
    ftp_reply_start(reply);
    std::string ignored;
    if (!ftp_command_build(&ignored, "USER", user) || !ftp_command_build(&ignored, "PASS", password))
        return FTP_LOGIN_BAD_INPUT;

    int code = command_reply(control, timeout, "USER", user, reply);
    if (code == -1)
        return FTP_LOGIN_NO_REPLY;
    if (code >= 500 && code <= 599)
        return FTP_LOGIN_BAD_USER;
    if (code == 331) {
        code = command_reply(control, timeout, "PASS", password, reply);
        if (code >= 500 && code <= 599)
            return FTP_LOGIN_BAD_PASSWORD;
        if (code < 200 || code > 299)
            return FTP_LOGIN_PASS_NO_REPLY;
    } else if (code != 230) {
        return FTP_LOGIN_NO_REPLY;
    }
    code = command_reply(control, timeout, "TYPE", "I", reply);
    return code == 200 || code == 0 ? FTP_LOGIN_OK : FTP_LOGIN_NO_TYPE;
}

int ftp_action_run(FtpControl* control, int timeout, const std::string& action,
                   const std::string& argument, const std::string& filename, ftp_reply_t* reply) {
    ftp_reply_t own;
    if (reply == NULL)
        reply = &own;
    ftp_reply_start(reply);

    const char* verb = NULL;
    const std::string* operand = NULL;
    if (action == "mkdir") {
        verb = "MKD";
        operand = &argument;
    } else if (action == "raw") {
        operand = &argument;
    } else if (action == "delete") {
        verb = "DELE";
        operand = &filename;
    } else if (action == "rmdir") {
        verb = "RMD";
        operand = &filename;
    } else if (action == "rename") {
        if (argument.empty() || filename.empty())
            return 1;
        std::string ignored;
        if (!ftp_command_build(&ignored, "RNTO", argument))
            return -2;
        int code = command_reply(control, timeout, "RNFR", filename, reply);
        if (code < 0)
            return code;
        if (code != 350)
            return 0;
        operand = &argument;
        verb = "RNTO";
    } else {
        return 1;
    }
    if (operand->empty())
        return 1;
    int code = command_reply(control, timeout, verb, *operand, reply);
    if (code < 0)
        return code;
    return code >= 200 && code <= 299 ? 1 : 0;
}

int ftp_pasv_port(const char* line) {
    const char* p = line == NULL ? NULL : strchr(line, '(');
    if (p == NULL)
        return -1;
    p++;
    int numbers[6];
    int found = 0;
    while (found < 6) {
        while (*p == ' ' || *p == ',')
            p++;
        if (!is_digit(*p))
            return -1;
        int value = 0;
        int digits = 0;
        while (is_digit(*p)) {
            value = value * 10 + (*p++ - '0');
            if (++digits > 3)
                return -1;
        }
        if (value > 255)
            return -1;
        numbers[found++] = value;
        while (*p == ' ')
            p++;
        if (found < 6 && *p != ',')
            return -1;
    }
    // The sixth number must not run on into more numbers.
    if (*p == ',') {
        const char* rest = p;
        while (*rest == ',' || *rest == ' ')
            rest++;
        if (is_digit(*rest))
            return -1;
    }
    return numbers[4] * 256 + numbers[5];
}

bool ftp_pasv_target(const struct sockaddr_storage* control_peer, int port,
                     struct sockaddr_storage* target) {
    if (port < 1 || port > 65535)
        return false;
    if (control_peer->ss_family == AF_INET) {
        *target = *control_peer;
        reinterpret_cast<struct sockaddr_in*>(target)->sin_port = htons(static_cast<uint16_t>(port));
        return true;
    }
    if (control_peer->ss_family == AF_INET6) {
        *target = *control_peer;
        reinterpret_cast<struct sockaddr_in6*>(target)->sin6_port =
            htons(static_cast<uint16_t>(port));
        return true;
    }
    return false;
}

bool ftp_data_peer_allowed(const struct sockaddr_storage* control_peer,
                           const struct sockaddr_storage* data_peer) {
    if (control_peer->ss_family != data_peer->ss_family)
        return false;
    if (control_peer->ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const struct sockaddr_in*>(control_peer);
        const auto* b = reinterpret_cast<const struct sockaddr_in*>(data_peer);
        return a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (control_peer->ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const struct sockaddr_in6*>(control_peer);
        const auto* b = reinterpret_cast<const struct sockaddr_in6*>(data_peer);
        return memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    return false;
}

int64_t ftp_announced_size(const char* line) {
    for (const char* open = strchr(line, '('); open != NULL; open = strchr(open + 1, '(')) {
        const char* p = open + 1;
        int64_t size = 0;
        int digits = 0;
        for (; is_digit(*p) && digits <= 18; p++, digits++)
            size = size * 10 + (*p - '0');
        if (digits == 0 || digits > 18)
            continue;
        if (*p == ' ')
            p++;
        if (strncasecmp(p, "bytes)", 6) == 0)
            return size;
    }
    return -1;
}

void ftp_path_split(const std::string& path, std::string* directory, std::string* file) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        *directory = "/";
        *file = path;
        return;
    }
    *directory = path.substr(0, slash + 1);
    *file = path.substr(slash + 1);
}

int ftp_sort_choice(const std::string& order, const std::string& field, int default_order,
                    int default_field, int* sort_order, int* sort_field) {
    static const char* const ORDERS[] = {"ascending", "descending"};
    static const char* const FIELDS[] = {NULL, "name", "size", "date"};
    int chosen_order = -1;
    int chosen_field = -1;
    for (int i = 0; i < 2; i++)
        if (order == ORDERS[i])
            chosen_order = i;
    for (int i = DIR_SORT_NAME; i <= DIR_SORT_DATE; i++)
        if (field == FIELDS[i])
            chosen_field = i;
    if (chosen_order == -1 || chosen_field == -1) {
        chosen_order = default_order == 0 ? DIR_SORT_ASCENDING : DIR_SORT_DESCENDING;
        chosen_field = default_field;
    }
    if (chosen_field < DIR_SORT_NAME || chosen_field > DIR_SORT_DATE)
        return 0;
    *sort_order = chosen_order;
    *sort_field = chosen_field;
    return 1;
}
