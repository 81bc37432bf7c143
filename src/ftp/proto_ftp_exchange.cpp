// The FTP exchange of one request (declared in proto_ftp.h).
#include "ftp/proto_ftp.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "cache/cache.h"
#include "cache/freshness.h"
#include "core/extensions.h"
#include "core/filebuf.h"
#include "core/http_date.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc_time.h"
#include "filter/rules.h"
#include "ftp/dirlist_page.h"
#include "ftp/dirlist_token.h"
#include "ftp/ftp_list.h"
#include "ftp/ftp_section.h"
#include "ftp/gateway_login.h"
#include "ftp/listing_read.h"
#include "ftp/transfer_start.h"
#include "http/answer_body.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/proto_http.h"
#include "http/upstream.h"
#include "http/url.h"
#include "http/url_commands.h"
#include "iface/cgimap.h"
#include "iface/interface.h"
#include "iface/stats.h"
#include "iface/templates.h"
#include "net/answer_count.h"
#include "net/connection.h"
#include "net/relay.h"
#include "net/socket.h"
#include "scan/unexamined.h"

namespace {

const char* client_address(CONNECTION_T* connection) {
    return connection->client_ip != nullptr ? connection->client_ip : "";
}

const char* text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

// What one request works with.
struct ftp_request_t {
    CONNECTION_T* connection;
    std::string raw_path; // the request path without its query, as received
    std::string path;     // raw_path decoded: what the server is asked for
    CGIMap query;
    std::string user;
    std::string password;
    int timeout;
    int passive;
    bool pooling_forbidden; // a raw command ran: the session may be anything now
    bool posted;            // a POST: `query` holds the posted form too
    std::string refused;    // the action the server refused, with its reply
    // The final reply of the transfer in progress when it came before its
    // data ended (0: not read yet).
    int final_reply = 0;
    // The size the file must have, from its listing entry or the transfer's
    // preliminary reply; -1 unknown. Fewer bytes are a cut transfer.
    int64_t expected_size = -1;
    // A command's final reply did not come: a reply arriving later would be
    // taken for the next command's, so no command may follow.
    bool control_lost = false;
    // control_lost because that reply did not come in time (as against the
    // control connection ending).
    bool control_too_late = false;
    // The client reset or failed while the gateway waited on the server:
    // nobody waits for the answer.
    bool client_gone = false;
};

// A cached copy that must not be served again: marked dead and let go. A
// file being stored ends there; a stored copy is withdrawn, which never
// cuts a copy that other requests follow while its writer fills it.
void invalidate_object(CONNECTION_T* connection) {
    if (connection->cachemap == nullptr)
        return;
    if (connection->flags & CONN_CACHE_STORE)
        cache_section->invalidate(connection->cachemap);
    else
        cache_section->withdraw(connection->cachemap);
    connection->cachemap = nullptr;
    connection->flags &= ~CONN_CACHE_STORE;
}

// The end of the request's hold on its cache object: an object being
// written is finished when `complete`, else dropped as incomplete; a copy
// that was read stays for later requests.
void release_object(CONNECTION_T* connection, bool complete) {
    if (connection->cachemap == nullptr)
        return;
    if (!(connection->flags & CONN_CACHE_STORE)) {
        cache_section->cache_close(connection->cachemap, false);
        connection->cachemap = nullptr;
    } else if (complete) {
        cache_section->cache_close(connection->cachemap, true);
        connection->cachemap = nullptr;
        connection->flags &= ~CONN_CACHE_STORE;
    } else {
        invalidate_object(connection);
    }
}

// The session has had the final reply of its last command for this
// request: it goes back to the server pool now, before the client has the
// end of its answer. A client's next request may come the moment it has
// that end, on a new connection as well, and would otherwise race this
// worker to the pool and log in anew. A session that carried a raw command
// or missed a reply is not reused: it ends with the request.
void session_done(ftp_request_t& r) {
    if (r.pooling_forbidden || r.control_lost)
        r.connection->server_keepalive = 0;
    upstream_pool_now(r.connection);
}

// The failure exit: the page, and the record with the same status (unless
// a template entry names its own for the page), no pooling.
int fail(ftp_request_t& r, const char* page, int log_status) {
    CONNECTION_T* connection = r.connection;
    bool sent = page != nullptr && ftp_page_send(connection, page, log_status) == 1;
    http_header_free(connection->response);
    connection->response = nullptr;
    invalidate_object(connection);
    LogEntry& record = connection->log;
    record.set_peercode(PEERCODE_DIRECT);
    if (!sent) // a page sent has put its own status in the record
        record.status = log_status;
    access_record_write(connection);
    connection->server_keepalive = 0;
    return -1;
}

// A reply as the user is shown it: its first line, and its last when it
// has more than one.
std::string reply_text(const ftp_reply_t& reply) {
    std::string text = reply.first;
    if (strcmp(reply.first, reply.last) != 0)
        text += std::string("\n") + reply.last;
    return text;
}

// The failure exit for a server that answered, but not as the request
// needs: 502 with the page "badresponse", which quotes the reply.
int fail_with_reply(ftp_request_t& r, const ftp_reply_t& reply) {
    template_variables& variables = r.connection->variables;
    variables["SERVER_REPLY"] = reply_text(reply);
    int result = fail(r, "badresponse", 502);
    variables.erase("SERVER_REPLY");
    return result;
}

// The failure exit for a reply that did not come in time (ftp_reply_t
// timed_out) to `command`: said as a time-out, and answered as the gateway
// answers any server that did not answer in time, 504 with "noconnect".
int fail_too_late(ftp_request_t& r, const char* command) {
    CONNECTION_T* connection = r.connection;
    HEADER* request = connection->request;
    putlog(LOG_ERROR, "ftp: [IP:%s] no reply to %s within %d seconds: %s %s",
           client_address(connection), command, r.timeout, text_or_empty(request->method),
           text_or_empty(request->url));
    r.control_lost = true;
    return fail(r, "noconnect", 504);
}

// Logs `message` followed by the last line of `reply`, every byte the server
// sent in it: a "%s" argument would end at a NUL and lose the rest.
void log_with_reply(int category, const std::string& message, const ftp_reply_t& reply) {
    std::string line = ftp_reply_last(reply);
    putlog_tail(category, line.data(), line.size(), "%s", message.c_str());
}

std::string client_tag(CONNECTION_T* connection) {
    return std::string("ftp: [IP:") + client_address(connection) + "] ";
}

// Logs what came in place of the reply `command` waited for (`reply`, which
// did not come whole, or came and was not the one asked for): the control
// connection's end, a line that is no reply, or the server's refusal, in
// the server's own bytes. A time-out is said by fail_too_late.
void log_unserved(ftp_request_t& r, const char* command, const ftp_reply_t& reply,
                  int category = LOG_ERROR) {
    std::string tag = client_tag(r.connection);
    if (!reply.complete)
        putlog(category, "%sconnection lost awaiting the reply to %s", tag.c_str(), command);
    else if (reply.code == 0)
        log_with_reply(category, tag + "a line that is no reply came in answer to " + command +
                                     ": ", reply);
    else
        log_with_reply(category, tag + "server refused " + command + ": ", reply);
}

// The failure exit for a command whose reply did not serve the request:
// the server failed, whatever the command. No reply in time is a
// time-out (fail_too_late); the control connection's end is a lost
// connection, 503 "noconnect"; a line that is no reply, or a refusal, is
// a server that failed, 502 "badresponse" quoting what came. Never a
// missing file: only the caller knows the reply that says so.
int fail_unserved(ftp_request_t& r, const char* command, const ftp_reply_t& reply) {
    if (!reply.complete && reply.timed_out)
        return fail_too_late(r, command);
    log_unserved(r, command, reply);
    if (!reply.complete) {
        r.control_lost = true;
        return fail(r, "noconnect", 503);
    }
    return fail_with_reply(r, reply);
}

// Logs that the request failed: "failed to <what>" with its method and URL.
void log_failed_to(ftp_request_t& r, const char* what) {
    HEADER* request = r.connection->request;
    putlog(LOG_ERROR, "ftp: [IP:%s] failed to %s %s %s", client_address(r.connection), what,
           text_or_empty(request->method), text_or_empty(request->url));
}

// The failure exit for a data connection that ftp_data_open could not open
// for `verb` (its `failed_at` and `reply`), logged as failing to do `what`
// unless its reply did not come in time (fail_too_late says that). A refused PASV or PORT, or a
// passive address that cannot be used, leaves no data connection to be
// made: 503 "noconnect", as one that cannot be connected; a server that
// did not connect in time (active mode) is a time-out, 504. Any other
// reply that did not serve is answered as fail_unserved says, naming the
// command it answered.
int fail_data_open(ftp_request_t& r, const char* verb, const char* what, const char* failed_at,
                   const ftp_reply_t& reply) {
    CONNECTION_T* connection = r.connection;
    HEADER* request = connection->request;
    std::string tag = client_tag(connection);
    if (!(failed_at != nullptr && !reply.complete && reply.timed_out))
        log_failed_to(r, what);
    if (failed_at == nullptr) {
        r.control_lost = true;
        if (reply.timed_out) {
            putlog(LOG_ERROR, "%sno data connection for %s within %d seconds: %s %s",
                   tag.c_str(), verb, r.timeout, text_or_empty(request->method),
                   text_or_empty(request->url));
            return fail(r, "noconnect", 504);
        }
        putlog(LOG_ERROR, "%sno data connection could be made for %s: %s %s", tag.c_str(), verb,
               text_or_empty(request->method), text_or_empty(request->url));
        return fail(r, "noconnect", 503);
    }
    if (strcmp(failed_at, verb) != 0 && reply.complete && reply.code != 0) {
        log_with_reply(LOG_ERROR, tag + "server refused " + failed_at + ": ", reply);
        r.control_lost = true;
        return fail(r, "noconnect", 503);
    }
    return fail_unserved(r, failed_at, reply);
}

// Logs in on a fresh connection: the greeting, then USER, PASS and TYPE I.
// 1 logged in, 0 no usable answer (the connection is dead), -1 failed with
// the page sent: a reply that did not come in time is answered as a
// time-out, whatever command it was to answer.
int fresh_login(ftp_request_t& r, FtpControl* control) {
    CONNECTION_T* connection = r.connection;
    ftp_reply_t reply;
    int greeting = ftp_code_wait(control, r.timeout, 220, 220, &reply);
    if (greeting != 220) {
        if (greeting == FTP_UNEXPECTED)
            log_with_reply(LOG_ERROR, client_tag(connection) + "server refused the session: ",
                           reply);
        else if (reply.timed_out)
            return fail_too_late(r, "the greeting");
        return 0;
    }
    switch (ftp_login(control, r.timeout, r.user, r.password, &reply)) {
    case FTP_LOGIN_OK:
        return 1;
    case FTP_LOGIN_NO_REPLY:
        return reply.timed_out ? fail_too_late(r, "USER") : 0;
    case FTP_LOGIN_PASS_NO_REPLY:
        return reply.timed_out ? fail_too_late(r, "PASS") : 0;
    case FTP_LOGIN_NO_TYPE:
        if (reply.timed_out)
            return fail_too_late(r, "TYPE I");
        if (!reply.complete)
            return 0;
        // The server works, but will not send files as they are.
        log_with_reply(LOG_ERROR, client_tag(connection) + "server refused binary transfers: ",
                       reply);
        return fail_with_reply(r, reply);
    case FTP_LOGIN_BAD_USER:
        putlog(LOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s",
               client_address(connection), r.user.c_str());
        return fail(r, "badauth", 401);
    case FTP_LOGIN_BAD_PASSWORD:
        putlog(LOG_ERROR, "ftp: [IP:%s] authentication failed for user: %s, reason: invalid password",
               client_address(connection), r.user.c_str());
        return fail(r, "badauth", 401);
    case FTP_LOGIN_BAD_INPUT:
        putlog(LOG_SECURITY, "ftp: [IP:%s] refused a user name or password holding CR, LF or NUL",
               client_address(connection));
        return fail(r, "badauth", 401);
    default:
        return 0;
    }
}

// Step 3: a logged-in control connection. 1, or -1 with the page sent.
int login(ftp_request_t& r) {
    CONNECTION_T* connection = r.connection;
    HEADER* request = connection->request;
    // Each pass either logs in, fails or trades a dead pooled session for
    // another connection; pooled sessions are few, new ones end the loop.
    for (int attempt = 0; attempt < 3; attempt++) {
        if (connection->server == nullptr)
            break;
        FtpSocketControl control(connection->server);
        if (connection->flags & CONN_UPSTREAM_REUSED) {
            // A pooled session is logged in; TYPE I proves it still answers.
            int code = ftp_command_send(&control, "TYPE", "I") == 0
                           ? ftp_code_wait(&control, r.timeout, 200, 0, nullptr)
                           : FTP_NO_REPLY;
            if (code == 200 || code == 0)
                return 1;
        } else {
            // A new connection that does not answer is not tried again.
            int logged = fresh_login(r, &control);
            if (logged != 0)
                return logged;
            break;
        }
        // A pooled session the server has ended: a new connection.
        if (protocol_reconnect(connection) < 0) {
            putlog(LOG_ERROR, "ftp: [IP:%s] connection failed again to %s %s",
                   client_address(connection), text_or_empty(request->method),
                   text_or_empty(request->url));
            return fail(r, "noconnect", 503);
        }
    }
    putlog(LOG_ERROR, "ftp: [IP:%s] connection failed to %s %s", client_address(connection),
           text_or_empty(request->method), text_or_empty(request->url));
    return fail(r, "noconnect", 503);
}

// Opens the data connection of one command; NULL on failure (the reply in
// `reply`; `refused` and `failed_at` as ftp_data_open gives them).
Socket* data_open(ftp_request_t& r, const char* verb, const std::string& argument,
                  ftp_reply_t* reply, bool* refused = nullptr, const char** failed_at = nullptr) {
    CONNECTION_T* connection = r.connection;
    putlog(LOG_DEBUG, "ftp: [IP:%s] setting up a %s connection mode %s %s",
           client_address(connection), r.passive == 1 ? "PASV" : "PORT",
           text_or_empty(connection->request->method), text_or_empty(connection->request->url));
    FtpSocketControl control(connection->server);
    return ftp_data_open(&control, connection->server->fd, r.passive, r.timeout, verb, argument,
                         reply, refused, failed_at);
}

// The final reply of a transfer. A session whose transfer did not end with
// 226 (or 250) is not reused; false when the server reported a failure or
// gave no final reply (the control connection ended or stayed silent), or
// when the download allowance broke the transfer off: the server has more
// to send and answers only after it, so nothing is awaited then. `failure`
// (when given) receives the failure in words: the server's reply, "no final
// reply" or "download limit reached"; `final` (when given) the reply read,
// complete or not.
bool transfer_finished(ftp_request_t& r, std::string* failure = nullptr,
                       ftp_reply_t* final = nullptr) {
    CONNECTION_T* connection = r.connection;
    int code = r.final_reply;
    r.final_reply = 0;
    if (connection->flags & CONN_DOWNLOAD_LIMIT) {
        connection->server_keepalive = 0;
        if (failure != nullptr)
            *failure = "download limit reached";
        return false;
    }
    FtpSocketControl control(connection->server);
    ftp_reply_t own;
    ftp_reply_t& reply = final != nullptr ? *final : own;
    ftp_reply_start(&reply);
    if (code == 0)
        code = ftp_code_wait(&control, r.timeout, 226, 250, &reply);
    if (code == 226 || code == 250)
        return true;
    connection->server_keepalive = 0;
    if (code == FTP_NO_REPLY) {
        r.control_lost = true;
        r.control_too_late = reply.timed_out != 0;
        putlog(LOG_WARNING, "ftp: [IP:%s] transfer failed: no final reply",
               client_address(connection));
    } else {
        log_with_reply(LOG_WARNING, client_tag(connection) + "transfer failed: ", reply);
    }
    if (failure != nullptr)
        *failure = code == FTP_NO_REPLY ? "no final reply" : reply.last;
    return false;
}

// The failure exit for a file whose transfer the server answered with
// `reply` in place of its data (before any byte of it), `said` when that
// reply is logged already: its "no such file" (550) is a missing file, 404
// "nofile"; anything else a server that failed, as fail_unserved answers
// it. Logged as the file it did not retrieve.
int fail_retrieval(ftp_request_t& r, const ftp_reply_t& reply, bool said) {
    if (!reply.complete && reply.timed_out)
        return fail_too_late(r, "RETR");
    if (!said)
        log_unserved(r, "RETR", reply);
    log_failed_to(r, "retrieve FTP file");
    if (!reply.complete) {
        r.control_lost = true;
        return fail(r, "noconnect", 503);
    }
    if (reply.code == 550)
        return fail(r, "nofile", 404);
    return fail_with_reply(r, reply);
}

// Waits until the data connection of a transfer brings its first byte or
// its end, watching the control connection (ftp/transfer_start.h): a final
// reply other than 226 or 250 before any data means the transfer failed
// before anything of it came (150 then 425, the control connection lost),
// and the client can still get a page in place of the file. A final reply
// that reports success is kept for transfer_finished. 1 when the file
// begins (or was found empty); -1 when the transfer failed or nothing came
// in time, with why logged and the page sent: 404 only for the server's
// "no such file" (fail_retrieval), a time-out 504, a connection lost 503,
// anything else 502.
int transfer_started(ftp_request_t& r, Socket* data) {
    CONNECTION_T* connection = r.connection;
    ftp_reply_t reply;
    int64_t timeout_ms = r.timeout > 0 ? static_cast<int64_t>(r.timeout) * 1000 : 0;
    ftp_transfer_start_t started =
        ftp_transfer_start_wait(connection->server, data, timeout_ms, &r.final_reply, &reply);
    if (started == FTP_START_DATA) {
        // A data connection that ended before its first byte: an empty
        // file, or a transfer that failed; the final reply tells which.
        if (data->read_pending == 0 && r.final_reply == 0) {
            ftp_reply_t final;
            if (!transfer_finished(r, nullptr, &final))
                return fail_retrieval(r, final, true);
            r.final_reply = 226;
        }
        return 1;
    }
    const char* client = client_address(connection);
    connection->server_keepalive = 0;
    r.control_lost = true;
    const char* page = "noconnect";
    int status = 503;
    switch (started) {
    case FTP_START_FAILED_REPLY:
        log_with_reply(LOG_WARNING, client_tag(connection) + "transfer failed: ", reply);
        return fail_retrieval(r, reply, true);
    case FTP_START_NO_REPLY:
        putlog(LOG_WARNING, "ftp: [IP:%s] transfer failed: no final reply", client);
        page = "badresponse";
        status = 502;
        break;
    case FTP_START_TIMED_OUT:
        putlog(LOG_WARNING, "ftp: [IP:%s] transfer failed: no data within %d seconds", client,
               r.timeout);
        status = 504;
        break;
    case FTP_START_DATA_LOST:
        putlog(LOG_WARNING, "ftp: [IP:%s] transfer failed: data connection lost", client);
        break;
    case FTP_START_CONTROL_LOST:
        putlog(LOG_WARNING, "ftp: [IP:%s] transfer failed: control connection lost", client);
        break;
    default: {
        int failure = errno;
        putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, ftp: [IP:%s] transfer failed", failure,
               strerror(failure), "ftp_transfer_start_wait", client);
        break;
    }
    }
    log_failed_to(r, "retrieve FTP file");
    return fail(r, page, status);
}

// Ends a transfer this side broke off by closing its data connection: the
// server answers it with a final reply of its own (426, or 226 when it had
// sent everything already), which is read here, so that it is not taken for
// the reply of a later command. Without one no command may follow. The
// reply's code (its text in `reply`), or -1.
int transfer_abandoned(ftp_request_t& r, ftp_reply_t* reply) {
    CONNECTION_T* connection = r.connection;
    FtpSocketControl control(connection->server);
    int code = ftp_final_reply_read(&control, r.timeout, reply);
    if (code == -1) {
        connection->server_keepalive = 0;
        r.control_lost = true;
        r.control_too_late = reply->timed_out != 0;
        putlog(LOG_WARNING, "ftp: [IP:%s] transfer failed: no final reply",
               client_address(connection));
    }
    return code;
}

// Opens the data connection of LIST. NULL on failure: `refused` then tells
// whether the server refused LIST itself (its reply in `reply`), which a
// server that lists only with MLSD does, rather than the data connection
// failing or the server falling silent (`failed_at` as ftp_data_open
// gives it).
Socket* list_open(ftp_request_t& r, bool* refused, ftp_reply_t* reply, const char** failed_at) {
    *refused = false;
    Socket* data = data_open(r, "LIST", "", reply, refused, failed_at);
    if (data == nullptr && *refused)
        log_unserved(r, "LIST", *reply, LOG_WARNING);
    return data;
}

// Most of a listing a file's lookup reads (file_entry): far beyond any
// directory's page, so that a file of a large directory is still sized and
// dated, yet bounded, as a server may pour out a listing without end.
constexpr uint64_t LOOKUP_LISTING_MAX = 16 << 20;

// A directory's page keeps its listing whole.
class ListingKept : public FtpListingSink {
public:
    explicit ListingKept(Filebuf* listing) : listing_(listing) {}
    void Take(const char* bytes, unsigned length) override { listing_->Add(bytes, length); }

private:
    Filebuf* listing_;
};

// A file's lookup keeps the file's own entry alone.
class EntrySought : public FtpListingSink {
public:
    explicit EntrySought(DirListReader* reader) : reader_(reader) {}
    void Take(const char* bytes, unsigned length) override { reader_->Feed(bytes, length); }

private:
    DirListReader* reader_;
};

// Reads the listing of the LIST whose data connection `data` is, at most
// `most` bytes of it (`most_named`, when not NULL, names that bound in the
// log), into `sink`, and closes the data connection (the bounds:
// ftp/listing_read.h, with the FTP time-out). A listing cut at a bound is
// logged, and `cut` says why (it stays empty otherwise). A client that went
// meanwhile is logged; the session is then given up at once, as nobody
// waits for what it would still say (ftp_request_t client_gone).
ftp_listing_end_t listing_receive(ftp_request_t& r, Socket* data, uint64_t most,
                                  const char* most_named, FtpListingSink* sink,
                                  std::string* cut) {
    CONNECTION_T* connection = r.connection;
    Socket* client = (connection->flags & CONN_NO_CLIENT) ? nullptr : connection->client;
    int64_t timeout_ms = r.timeout > 0 ? static_cast<int64_t>(r.timeout) * 1000 : 0;
    ftp_listing_end_t end = ftp_listing_read(data, client, timeout_ms, most, sink);
    int failure = errno;
    delete data;
    const char* client_ip = client_address(connection);
    const char* url = text_or_empty(connection->request->url);
    cut->clear();
    switch (end) {
    case FTP_LISTING_TOO_LARGE:
        *cut = "listing larger than " + std::to_string(most) + " bytes";
        if (most_named != nullptr)
            putlog(LOG_WARNING, "ftp: [IP:%s] listing cut: larger than %s (%llu bytes) %s",
                   client_ip, most_named, static_cast<unsigned long long>(most), url);
        else
            putlog(LOG_WARNING, "ftp: [IP:%s] listing cut: larger than %llu bytes %s", client_ip,
                   static_cast<unsigned long long>(most), url);
        break;
    case FTP_LISTING_TOO_SLOW:
        *cut = "listing not whole within " + std::to_string(r.timeout) + " seconds";
        putlog(LOG_WARNING, "ftp: [IP:%s] listing cut: not whole within %d seconds %s",
               client_ip, r.timeout, url);
        break;
    case FTP_LISTING_CLIENT_GONE:
        *cut = "client gone";
        putlog(LOG_WARNING, "ftp: [IP:%s] client gone while its listing came %s", client_ip,
               url);
        break;
    case FTP_LISTING_WAIT_FAILED:
        *cut = "transfer failed";
        putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, ftp: [IP:%s] listing failed", failure,
               strerror(failure), "ftp_listing_read", client_ip);
        break;
    default:
        break;
    }
    if (end == FTP_LISTING_CLIENT_GONE || end == FTP_LISTING_WAIT_FAILED) {
        r.client_gone = end == FTP_LISTING_CLIENT_GONE;
        connection->client_keepalive = 0;
        connection->server_keepalive = 0;
        r.control_lost = true;
    }
    return end;
}

// The listing of the current directory for its page, or NULL (see
// list_open for `refused`, `reply` and `failed_at`). A listing is kept up to the
// download buffer's size, and must come whole within the FTP time-out of
// its first byte: beyond either bound the rest is not read (the data
// connection is closed, and the server's reply to that read: at once for
// the size, and after the page has gone - `reply_owed` - for the time, so
// that the client has its answer at the bound). A listing that did not
// arrive whole - cut so, the data connection broke, the server reported a
// failure or gave no final reply - is kept with `cut` saying why ("" when
// whole); its last line, when nothing ends it, may have been cut inside
// its name and is left out. A client gone meanwhile leaves the listing
// "client gone" and the session given up.
Filebuf* list_directory(ftp_request_t& r, std::string* cut, bool* refused, ftp_reply_t* reply,
                        const char** failed_at, bool* reply_owed) {
    CONNECTION_T* connection = r.connection;
    cut->clear();
    *reply_owed = false;
    Socket* data = list_open(r, refused, reply, failed_at);
    if (data == nullptr)
        return nullptr;
    Filebuf* listing = new Filebuf();
    ListingKept sink(listing);
    switch (listing_receive(r, data, relay_buffer_limit(connection, SIDE_SERVER),
                            "the download buffer", &sink, cut)) {
    case FTP_LISTING_WHOLE:
        if (!transfer_finished(r, cut) && cut->empty())
            *cut = "transfer failed";
        break;
    case FTP_LISTING_BROKEN:
        // The page tells of the failure; the request itself goes on.
        connection->server_keepalive = 0;
        if (!transfer_finished(r, cut) && cut->empty())
            *cut = "transfer failed";
        if (cut->empty())
            *cut = "data connection lost";
        break;
    case FTP_LISTING_TOO_LARGE: {
        ftp_reply_t abandoned;
        transfer_abandoned(r, &abandoned);
        break;
    }
    case FTP_LISTING_TOO_SLOW:
        *reply_owed = true;
        break;
    default:
        break;
    }
    if (!cut->empty() && listing->size > 0 && listing->data[listing->size - 1] != '\n') {
        const char* end = static_cast<const char*>(memrchr(listing->data, '\n', listing->size));
        listing->Resize(end != nullptr ? static_cast<int>(end - listing->data + 1) : 0);
    }
    return listing;
}

// Results of file_entry.
enum {
    ENTRY_READ = 1,        // the listing was read: *entry is the file's, or NULL
    ENTRY_NO_LISTING = 0,  // the server refused LIST: no entry
    ENTRY_NO_DATA = -1,    // no data connection (`reply` and `failed_at` tell why)
    ENTRY_NO_FINAL = -2,   // LIST got no final reply (control_too_late tells whether in time)
    ENTRY_CLIENT_GONE = -3, // the client went while the listing came: nobody waits
};

// The listing entry of `file` in the current directory, for its size and
// date. Only that entry is kept of the listing, of which at most
// LOOKUP_LISTING_MAX bytes are read, within the FTP time-out of its first
// byte: so a file of a directory whose listing the page cuts is still
// sized, and a listing without end holds the file no longer than that. A
// listing cut at a bound, or that failed part way, still gives the entry
// when it came, and the file is served without one when not. The final
// reply of LIST is read before anything else is sent.
int file_entry(ftp_request_t& r, const std::string& file, dir_t** entry, ftp_reply_t* reply,
               const char** failed_at) {
    *entry = nullptr;
    bool refused = false;
    Socket* data = list_open(r, &refused, reply, failed_at);
    if (data == nullptr)
        return refused ? ENTRY_NO_LISTING : ENTRY_NO_DATA;
    DirListReader reader(file.c_str());
    EntrySought sink(&reader);
    std::string cut;
    bool whole = false;
    switch (listing_receive(r, data, LOOKUP_LISTING_MAX, nullptr, &sink, &cut)) {
    case FTP_LISTING_WHOLE:
        whole = transfer_finished(r);
        break;
    case FTP_LISTING_BROKEN:
        transfer_finished(r);
        break;
    case FTP_LISTING_TOO_LARGE:
    case FTP_LISTING_TOO_SLOW:
        transfer_abandoned(r, reply);
        break;
    case FTP_LISTING_CLIENT_GONE:
        return ENTRY_CLIENT_GONE;
    default:
        break;
    }
    if (r.control_lost)
        return ENTRY_NO_FINAL;
    reader.End(whole);
    *entry = reader.Take();
    return ENTRY_READ;
}

// Every action but the regexp match changes the server.
bool action_changes_server(const std::string& action) {
    return !action.empty() && action != "rematch";
}

// A changing action comes only from the listing page's own form: posted,
// with the token that page gave out for this directory. A link anywhere on
// the web can make a browser GET "?action=delete", but cannot read the token.
bool action_authorised(ftp_request_t& r) {
    CONNECTION_T* connection = r.connection;
    if (!r.posted)
        return false;
    return dirlist_token_check(r.query["token"], dirlist_token_scope(connection, r.raw_path),
                               dirlist_token_clock());
}

// The refusal of an action that did not come from the listing page: 403
// with the access page, the record of a security refusal; nothing is sent
// to the server.
int refuse_action(ftp_request_t& r, const std::string& action) {
    CONNECTION_T* connection = r.connection;
    putlog(LOG_SECURITY, "ftp: [IP:%s] refused %s: %s without the listing page's token",
           client_address(connection), action.c_str(), r.posted ? "posted" : "not posted");
    BlockNotice notice;
    notice.label = "Security";
    notice.has_reason = true;
    notice.reason = "FTP action without the listing page's token";
    notice.page = "noaccess";
    notice.filter_name = "security";
    notice.log_reason = "ftp action";
    block_send(connection, notice, 403);
    access_record_write(connection);
    return 0;
}

// The action asked for, before the listing. -1: the control connection died
// (page sent); 0: refused (page sent).
int run_action(ftp_request_t& r) {
    CONNECTION_T* connection = r.connection;
    const std::string action = r.query["action"];
    if (!action_changes_server(action))
        return 1;
    if (!action_authorised(r))
        return refuse_action(r, action);
    if (action == "raw")
        r.pooling_forbidden = true;
    FtpSocketControl control(connection->server);
    ftp_reply_t reply;
    int result = ftp_action_run(&control, r.timeout, action, r.query["argument"],
                                r.query["filename"], &reply);
    if (result == -2) {
        putlog(LOG_SECURITY, "ftp: [IP:%s] refused FTP command holding CR, LF or NUL (%s)",
               client_address(connection), action.c_str());
    } else if (result == -1 && reply.timed_out) {
        return fail_too_late(r, action.c_str());
    } else if (result == -1) {
        putlog(LOG_ERROR, "ftp: [IP:%s] no reply to %s", client_address(connection),
               action.c_str());
        return fail(r, "noconnect", 503);
    } else if (result == 0) {
        log_with_reply(LOG_WARNING, client_tag(connection) + action + " refused: ", reply);
    }
    // The user sees the refusal on the page, not a listing that looks as if
    // the action had been done. (A raw command may also end in a 1xx or 3xx
    // reply that refuses nothing.)
    if (result == 0 && (reply.code < 100 || reply.code >= 400))
        r.refused = action + ": " + reply_text(reply);
    return 1;
}

// Step 5 with a final "/": the listing page.
int serve_directory(ftp_request_t& r) {
    CONNECTION_T* connection = r.connection;
    int acted = run_action(r);
    if (acted == -1)
        return -1;
    if (acted == 0)
        return 1;
    std::string cut;
    bool refused = false;
    bool reply_owed = false;
    ftp_reply_t reply;
    const char* failed_at = nullptr;
    Filebuf* listing = list_directory(r, &cut, &refused, &reply, &failed_at, &reply_owed);
    if (listing == nullptr) {
        if (refused) { // said by list_open
            log_failed_to(r, "LIST");
            return fail_with_reply(r, reply);
        }
        return fail_data_open(r, "LIST", "LIST", failed_at, reply);
    }
    if (r.client_gone) {
        delete listing;
        return fail(r, nullptr, 503);
    }
    if (!reply_owed)
        session_done(r);
    if (url_command_find(connection->url_commands, "raw") != nullptr) {
        show_filebuf(connection, listing);
    } else {
        dir_t* list = dir_list_parse(listing);
        const std::string action = r.query["action"];
        const std::string argument = r.query["argument"];
        if (action == "rematch" && !argument.empty())
            list = dir_list_filter(list, argument.c_str());
        int order = 0;
        int field = 0;
        if (ftp_sort_choice(r.query["order"], r.query["field"], ftp_section->sortorder_get(),
                            ftp_section->sortfield_get(), &order, &field))
            list = dir_list_sort(list, order, field);
        show_dirlist(connection, list, r.refused, cut);
        dir_list_free(list);
    }
    delete listing;
    access_record_write(connection);
    if (reply_owed) {
        // The client has its answer: now the server's reply to the listing
        // broken off, which keeps the session in step for a later request.
        ftp_reply_t abandoned;
        transfer_abandoned(r, &abandoned);
        session_done(r);
    }
    return 1;
}

// Step 5 without a final "/": the same path with it.
int redirect_directory(ftp_request_t& r) {
    CONNECTION_T* connection = r.connection;
    session_done(r);
    HEADER* response = header_new();
    response->type = RESPONSE_HTTP;
    response->status = 302;
    std::string location = r.raw_path + "/";
    response->location = xstrdup(location.c_str());
    if (response->location == nullptr)
        FATAL_ALLOC("src/proto_ftp", static_cast<unsigned>(location.size() + 1));
    // No body follows, and the client must know it.
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = 0;
    ftp_answer_dated(response, time(nullptr));
    http_header_free(connection->response);
    connection->response = response;
    header_send(response, connection, SIDE_CLIENT, HEADER_SEND_RESPONSE);
    LogEntry& record = connection->log;
    record.set_peercode(PEERCODE_DIRECT);
    record.status = 302;
    record.size = 0;
    access_record_write(connection);
    http_header_free(connection->response);
    connection->response = nullptr;
    return 1;
}

bool is_anonymous(const std::string& user) {
    return strcasecmp(user.c_str(), "anonymous") == 0;
}

// Step 7: a cached copy against the listing date. True: served from it.
bool serve_cached(ftp_request_t& r, dir_t* entry) {
    CONNECTION_T* connection = r.connection;
    CACHEMAP* object = connection->cachemap;
    if (object == nullptr)
        return false;
    time_t listed = entry != nullptr ? entry->time : 0;
    if (entry == nullptr || cache_section->get_lmtime(object) != listed) {
        statdecr_cachehit(connection);
        statincr_cachemiss(connection);
        statincr_cacherefreshmiss(connection);
        connection->log.set_cachecode(CACHECODE_TCP_REFRESH_MISS);
        putlog(LOG_CACHE, "ftp: [IP:%s] validation failed: %s", client_address(connection),
               object->key);
        invalidate_object(connection);
        return false;
    }
    putlog(LOG_CACHE, "ftp: [IP:%s] validated: %s", client_address(connection), object->key);
    session_done(r);
    statincr_cacherefreshhit(connection);
    connection->log.set_cachecode(CACHECODE_TCP_REFRESH_HIT);
    connection->flags = (connection->flags & ~CONN_REVALIDATING) | CONN_VALIDATED;
    cache_section->validated(object);
    if (object->header != nullptr) {
        http_header_free(connection->response);
        connection->response = http_header_dup(object->header);
    }
    HEADER* response = connection->response;
    // The copy keeps the Date it was made with, and its Age counts from
    // then; one stored without a Date is dated when it was stored.
    ftp_answer_dated(response, cache_section->get_mtime(object));
    char age[32];
    snprintf(age, sizeof age, "%u",
             static_cast<unsigned>(utc_time(nullptr) - cache_section->get_mtime(object)));
    free(response->age);
    response->age = xstrdup(age);
    if (!transfer_limit_check(connection))
        return true;
    xcache_header_update(connection, 0);
    if (connection->flags & CONN_BUFFERING) {
        Filebuf* body = cache_section->read_filebuf(object);
        if (body == nullptr) {
            // The request that was storing the file failed.
            connection->client_keepalive = 0;
            ftp_page_send(connection, "badresponse", 502);
            return true;
        }
        // Counted as a download read from the server would be.
        connection->bytes_down = body->size;
        if (hooks.Execute(HOOK_PRERESPMOD, connection, body) != 1 &&
            process_response(connection, body) && hooks.Execute(HOOK_POSTRESPMOD, connection, body) == 0) {
            response->content_length = body->size;
            response->flags |= HEADER_HAS_LENGTH;
            header_send(response, connection, SIDE_CLIENT, HEADER_SEND_RESPONSE);
            http_send_body(connection, body);
        }
        delete body;
    } else {
        answer_header_send(connection);
        connection->bytes_down = cache_section->send(object, connection, SIDE_CLIENT);
        answer_end(connection, !(connection->flags & CONN_TRANSFER_FAILED));
    }
    return true;
}

// Whether `size` bytes of the file fall short of the size it must have
// (its listing entry, or what its transfer announced): a server that ends
// the data early, even with a 226, has not sent the file.
bool file_short(ftp_request_t& r, int64_t size) {
    if (r.expected_size < 0 || size >= r.expected_size)
        return false;
    putlog(LOG_WARNING, "ftp: [IP:%s] transfer failed: %lld of %lld bytes",
           client_address(r.connection), static_cast<long long>(size),
           static_cast<long long>(r.expected_size));
    return true;
}

// Whether the data connection, its `length` listed bytes relayed but the
// `held` last ones still in its buffer, brings more before its end: the
// file changed since it was listed, and the bytes relayed are not the
// file. Waits at most the time-out for each read.
bool file_longer(ftp_request_t& r, Socket* data, int64_t length, unsigned held) {
    while (data->read_pending <= held && !data->input_ended)
        if (data->Read(nullptr, -1, r.timeout) <= 0)
            break;
    if (data->read_pending <= held)
        return false;
    putlog(LOG_WARNING, "ftp: [IP:%s] transfer failed: more than %lld bytes",
           client_address(r.connection), static_cast<long long>(length));
    return true;
}

// The file as it comes from the data connection, after what was read of it
// already: to the client, and marked failed when it does not end with the
// server's transfer reply, falls short of its size or runs past it; the
// answer then ends visibly cut (http/answer_body.h) and no copy is kept. A
// transfer broken off before the data's end has its data connection closed
// here (`data` becomes NULL).
// With a length the client has the whole answer with the file's last byte:
// that byte waits in the data connection until the final reply is read and
// the session pooled, so a request the client makes the moment it has its
// answer finds the session; a file the server reports failed never reaches
// the client whole.
void relay_rest(ftp_request_t& r, Socket*& data, int64_t length) {
    CONNECTION_T* connection = r.connection;
    if (length < 0 && !(connection->flags & CONN_TRANSFER_FAILED))
        ftp_transfer(connection, SIDE_SERVER, data, -1);
    // A length in pieces the relay's int can carry.
    for (int64_t left = length - 1; left > 0 && !(connection->flags & CONN_TRANSFER_FAILED);) {
        int piece = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        if (ftp_transfer(connection, SIDE_SERVER, data, piece) != piece)
            break;
        left -= piece;
    }
    // No byte beyond the length the client was promised is relayed; its
    // last byte is still held back here.
    if (length >= 0 && !(connection->flags & CONN_TRANSFER_FAILED) &&
        file_longer(r, data, length, length > 0 ? 1 : 0))
        connection->flags |= CONN_TRANSFER_FAILED;
    if ((connection->flags & (CONN_TRANSFER_FAILED | CONN_DOWNLOAD_LIMIT)) ==
            CONN_TRANSFER_FAILED &&
        !data->input_ended) {
        // Broken off before the server's end (the client left, the data
        // went silent): a server still sending answers only once its data
        // connection is gone, so that goes first, then its reply is read.
        delete data;
        data = nullptr;
        ftp_reply_t reply;
        if (transfer_abandoned(r, &reply) != -1)
            log_with_reply(LOG_WARNING, client_tag(connection) +
                                            "transfer failed: broken off, the server said: ",
                           reply);
    } else if (!transfer_finished(r)) {
        connection->flags |= CONN_TRANSFER_FAILED;
    } else {
        session_done(r);
        // The session is no longer this request's: the relay reads the data
        // connection alone (ftp_transfer puts back what it found, now NULL).
        if (length > 0 && !(connection->flags & CONN_TRANSFER_FAILED))
            ftp_transfer(connection, SIDE_SERVER, data, 1);
        if (file_short(r, connection->bytes_down))
            connection->flags |= CONN_TRANSFER_FAILED;
    }
    answer_end(connection, !(connection->flags & CONN_TRANSFER_FAILED));
}

// A file that did not arrive whole, of which the client has had nothing: it
// is never passed on as whole, the page "badresponse" goes in its place; the
// record shows the page's status, not the file's.
void failed_file_page(CONNECTION_T* connection) {
    connection->client_keepalive = 0;
    if (ftp_page_send(connection, "badresponse", 502) == 1) {
        http_header_free(connection->response);
        connection->response = nullptr;
    }
}

// An empty file, streamed: its header is its whole answer, so it goes out
// only once the final reply is read and the session pooled, as the last
// byte of a longer file does (relay_rest); a failure gets a page instead.
void serve_empty(ftp_request_t& r) {
    CONNECTION_T* connection = r.connection;
    if (!transfer_finished(r))
        connection->flags |= CONN_TRANSFER_FAILED;
    session_done(r);
    if (connection->flags & CONN_TRANSFER_FAILED)
        failed_file_page(connection);
    else
        answer_header_send(connection);
}

// A file without a size that turned out larger than the buffer goes on as
// one whose size is above it does (buffer_check): to the client as it
// comes, past the checks that asked to see it, which log so. `start` is
// what was read.
void download_beyond_buffer(ftp_request_t& r, Socket*& data, Filebuf* start) {
    CONNECTION_T* connection = r.connection;
    connection->flags &= ~CONN_BUFFERING;
    log_unexamined_response(connection, UNEXAMINED_TOO_LARGE);
    answer_header_send(connection);
    answer_buffered_start(connection, start);
    delete start;
    relay_rest(r, data, -1);
}

// Step 9, buffered: the whole file, then the content processors. True when
// the download allowance ran out before anything was sent: the client has
// had the page "downloadlimit" and the record is written.
bool download_buffered(ftp_request_t& r, Socket*& data) {
    CONNECTION_T* connection = r.connection;
    HEADER* response = connection->response;
    buffertimeout_set(connection);
    const int64_t granted = connection->down_allowance;
    Filebuf* body;
    if (response->flags & HEADER_HAS_LENGTH) {
        body = ftp_transfer_filebuf(connection, SIDE_SERVER, data, -1);
    } else {
        // Without a size, whether the file fits shows only as it comes.
        body = new Filebuf();
        Socket* control = connection->server;
        connection->server = data;
        int read = net_filebuf_read_upto(body, connection, SIDE_SERVER,
                                         response_buffer_bound(connection));
        connection->server = control;
        if (read == 2) {
            download_beyond_buffer(r, data, body);
            return false;
        }
    }
    if (!transfer_finished(r) || file_short(r, body->size))
        connection->flags |= CONN_TRANSFER_FAILED;
    session_done(r);
    if ((connection->flags & (CONN_DOWNLOAD_LIMIT | CONN_NO_CLIENT)) == CONN_DOWNLOAD_LIMIT) {
        // Nothing of it has gone out: the client is told why it gets none.
        delete body;
        download_limit_refuse(connection, static_cast<uint64_t>(granted));
        return true;
    }
    if (connection->flags & CONN_TRANSFER_FAILED) {
        failed_file_page(connection);
    } else if (connection->client != nullptr && !(connection->flags & CONN_NO_CLIENT) &&
               hooks.Execute(HOOK_PRERESPMOD, connection, body) != 1 &&
               process_response(connection, body) &&
               hooks.Execute(HOOK_POSTRESPMOD, connection, body) == 0) {
        response->content_length = body->size;
        response->flags |= HEADER_HAS_LENGTH;
        answer_fill_end(connection);
        header_send(response, connection, SIDE_CLIENT, HEADER_SEND_RESPONSE);
        http_send_body(connection, body);
    }
    delete body;
    return false;
}

// Step 9, streamed: the header, then the file as it arrives. True when the
// download allowance was used up before a file without a size: the client
// has had the page "downloadlimit" in its place and the record is written.
bool download_streamed(ftp_request_t& r, Socket*& data, dir_t* entry) {
    CONNECTION_T* connection = r.connection;
    if (entry == nullptr && http_spent_allowance_refuses(connection, data, false))
        return true;
    if (entry != nullptr && entry->size == 0) {
        serve_empty(r);
        return false;
    }
    answer_header_send(connection);
    // With the length the client was promised, no byte beyond it is relayed
    // (a file that grew since the listing would run into the next response).
    relay_rest(r, data, entry != nullptr ? static_cast<int64_t>(entry->size) : -1);
    return false;
}

// The record of a served file (step 10).
int file_record(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    LogEntry& record = connection->log;
    if (response != nullptr) {
        // A page sent in the file's place (a scanner's block, a failed
        // transfer) has already set the status and type it is logged with.
        if (record.status == 0) {
            record.status = 200;
            record.mime = "text/plain";
        }
        record.size = connection->bytes_down;
        if (response->user_agent != nullptr)
            record.useragent = response->user_agent;
        if (response->referer != nullptr)
            record.referer = response->referer;
        http_header_free(response);
        connection->response = nullptr;
    }
    record.set_peercode(PEERCODE_DIRECT);
    access_record_write(connection);
    return 1;
}

// Step 6: changes to the directory of the file asked for. 1 there; -1
// failed, with the page sent.
int file_directory_enter(ftp_request_t& r, const std::string& directory,
                         const std::string& file) {
    CONNECTION_T* connection = r.connection;
    HEADER* request = connection->request;
    FtpSocketControl control(connection->server);
    ftp_reply_t reply;
    ftp_reply_start(&reply);
    int code = ftp_command_send(&control, "CWD", directory) == 0
                   ? ftp_code_wait(&control, r.timeout, 250, 550, &reply)
                   : FTP_NO_REPLY;
    if (code == 550 || file.empty()) {
        putlog(LOG_ERROR, "ftp: [IP:%s] file not found %s %s", client_address(connection),
               text_or_empty(request->method), text_or_empty(request->url));
        return fail(r, "nofile", 404);
    }
    if (code == FTP_NO_REPLY) {
        if (reply.timed_out)
            return fail_too_late(r, "CWD");
        log_unserved(r, "CWD", reply);
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to change directory to %s",
               client_address(connection), directory.c_str());
        r.control_lost = true;
        return fail(r, "noconnect", 503);
    }
    if (code != 250) {
        log_unserved(r, "CWD", reply);
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s",
               client_address(connection), text_or_empty(request->method),
               text_or_empty(request->url));
        return fail_with_reply(r, reply);
    }
    return 1;
}

// Whether a data connection that could not be opened failed because the
// session is out of step (`reply` and `failed_at` as ftp_data_open gives
// them): a positive reply (2xx) in place of the one the
// command asks for (227 to PASV, 200 to PORT, a preliminary one to the
// transfer) answers no command of this request - a server that repeats
// the final reply of the transfer before, say - and any reply read on the
// session from then on may be another such.
bool out_of_step(const ftp_reply_t& reply, const char* failed_at) {
    // A 227 that names no usable address is PASV's own reply.
    return failed_at != nullptr && reply.complete && reply.code >= 200 && reply.code <= 299 &&
           !(reply.code == 227 && strcmp(failed_at, "PASV") == 0);
}

// Puts a new session, logged in and in the file's directory, in the place
// of one out of step (out_of_step: `stray` is the reply that showed it).
// 1 then; -1 failed, with the page sent.
int session_renew(ftp_request_t& r, const std::string& directory, const std::string& file,
                  const ftp_reply_t& stray) {
    CONNECTION_T* connection = r.connection;
    HEADER* request = connection->request;
    log_with_reply(LOG_WARNING,
                   client_tag(connection) + "session out of step, a reply no command asked for: ",
                   stray);
    connection->server_keepalive = 0;
    if (protocol_reconnect(connection) < 0) {
        putlog(LOG_ERROR, "ftp: [IP:%s] connection failed again to %s %s",
               client_address(connection), text_or_empty(request->method),
               text_or_empty(request->url));
        return fail(r, "noconnect", 503);
    }
    connection->server->SetSendLimit(r.timeout);
    if (login(r) != 1)
        return -1;
    connection->flags |= CONN_UPSTREAM_REUSED;
    connection->server_keepalive = 1;
    return file_directory_enter(r, directory, file);
}

// Step 6 to 10: a file.
int serve_file(ftp_request_t& r) {
    CONNECTION_T* connection = r.connection;
    HEADER* request = connection->request;
    if (r.posted) {
        // Only a directory's listing form is posted: a file has nothing to
        // take it, and a download would pass for its answer.
        ftp_method_refuse(connection);
        return 1;
    }
    std::string directory, file;
    ftp_path_split(r.path, &directory, &file);
    if (file_directory_enter(r, directory, file) != 1)
        return -1;
    dir_t* entry = nullptr;
    ftp_reply_t reply;
    const char* failed_at = nullptr;
    int listed = file_entry(r, file, &entry, &reply, &failed_at);
    if (listed == ENTRY_CLIENT_GONE)
        return fail(r, nullptr, 503);
    if (listed == ENTRY_NO_FINAL) {
        // Its final reply: said by transfer_finished or transfer_abandoned.
        if (r.control_too_late)
            return fail_too_late(r, "LIST");
        log_failed_to(r, "LIST");
        return fail(r, "noconnect", 503);
    }
    if (listed == ENTRY_NO_DATA)
        return fail_data_open(r, "LIST", "LIST", failed_at, reply);
    if (entry != nullptr && entry->is_link) {
        // The listing gives the link's size and date, not the file's: the
        // size would cut the file to the length of the link's target name,
        // and the date would confirm a stored copy of a file changed since.
        dir_list_free(entry);
        entry = nullptr;
    }
    dir_t* list = entry; // the entry alone, or nothing

    HEADER* response = header_new();
    response->type = RESPONSE_HTTP;
    response->status = 200;
    ftp_answer_dated(response, time(nullptr));
    http_header_free(connection->response);
    connection->response = response;
    if (entry != nullptr) {
        std::string date = dirlist_date(entry->tm);
        response->last_modified = xstrdup(date.c_str());
        if (response->last_modified == nullptr)
            FATAL_ALLOC("src/proto_ftp", static_cast<unsigned>(date.size() + 1));
        response->content_length = static_cast<size_t>(entry->size);
        response->flags |= HEADER_HAS_LENGTH;
    } else {
        // Without a length the answer frames the body (answer_body.h).
        if (connection->cachemap != nullptr) {
            cache_section->cache_close(connection->cachemap, false);
            connection->cachemap = nullptr;
        }
        putlog(LOG_WARNING, "ftp: [IP:%s] failed to retrieve FTP file information %s %s",
               client_address(connection), text_or_empty(request->method),
               text_or_empty(request->url));
    }
    if ((connection->flags & CONN_PROCESSING) && buffer_check(connection))
        connection->flags |= CONN_BUFFERING;
    putlog(LOG_DEBUG, "[IP:%s] buffering: %d processing: %d", client_address(connection),
           (connection->flags & CONN_BUFFERING) ? 1 : 0,
           (connection->flags & CONN_PROCESSING) ? 1 : 0);

    if (serve_cached(r, entry)) {
        dir_list_free(list);
        release_object(connection, false);
        return file_record(connection);
    }
    // A HEAD stores nothing: its copy would hold no body, and would put
    // the stored one out of reach.
    if (entry != nullptr && !(connection->flags & CONN_HEAD) && is_anonymous(r.user) &&
        cache_section != nullptr && !request_forbids_storing(request)) {
        Filebuf stored;
        stored.StartSmall();
        header_send_filebuf(&stored, response, connection, HEADER_SEND_RESPONSE);
        stored.Add("", 1);
        int flags = CACHE_WRITING | ((connection->flags & CONN_PREFETCH) ? CACHE_PREFETCHED : 0);
        connection->cachemap = cache_section->cache_open(connection, request->url, stored.data, flags);
        if (connection->cachemap != nullptr) {
            connection->flags |= CONN_CACHE_STORE;
            putlog(LOG_CACHE, "ftp: [IP:%s] create: %s", client_address(connection),
                   text_or_empty(request->url));
        }
    }

    if (!transfer_limit_check(connection)) {
        // The refusal has written the record.
        dir_list_free(list);
        release_object(connection, false);
        http_header_free(connection->response);
        connection->response = nullptr;
        return 1;
    }
    xcache_header_update(connection, 1);
    if (connection->flags & CONN_HEAD) {
        session_done(r);
        header_send(response, connection, SIDE_CLIENT, HEADER_SEND_RESPONSE);
        dir_list_free(list);
        release_object(connection, false);
        return file_record(connection);
    }
    Socket* data = data_open(r, "RETR", r.path, &reply, nullptr, &failed_at);
    if (data == nullptr && out_of_step(reply, failed_at)) {
        if (session_renew(r, directory, file, reply) != 1) {
            dir_list_free(list);
            return -1;
        }
        data = data_open(r, "RETR", r.path, &reply, nullptr, &failed_at);
    }
    if (data == nullptr) {
        dir_list_free(list);
        if (failed_at != nullptr && strcmp(failed_at, "RETR") == 0)
            return fail_retrieval(r, reply, false);
        return fail_data_open(r, "RETR", "retrieve FTP file", failed_at, reply);
    }
    r.expected_size = entry != nullptr ? static_cast<int64_t>(entry->size)
                                       : ftp_announced_size(reply.last);
    // Nothing of the answer goes out before the file begins to come: a
    // transfer that fails first still gets a page.
    if (transfer_started(r, data) != 1) {
        delete data;
        dir_list_free(list);
        return -1;
    }
    data->CallBackAdd(protocol_ftp_read_callback, connection, SOCKET_EVENT_READ);
    bool recorded = false;
    if (connection->flags & CONN_BUFFERING)
        recorded = download_buffered(r, data);
    else
        recorded = download_streamed(r, data, entry);
    delete data;
    dir_list_free(list);
    release_object(connection, !(connection->flags & CONN_TRANSFER_FAILED));
    if (recorded) {
        http_header_free(connection->response);
        connection->response = nullptr;
        return 1;
    }
    return file_record(connection);
}

} // namespace

void ftp_answer_dated(HEADER* header, time_t when) {
    if (field_first_value(header, "Date") != nullptr)
        return;
    char date[HTTP_DATE_SIZE];
    http_date_format(when, date);
    header->lines.push_back(HTTP_HEADER{1, "Date", date});
}

bool ftp_path_decode(const std::string& path, std::string* decoded) {
    char* text = url_authority_decode(path.data(), path.size());
    if (text == nullptr)
        return false;
    *decoded = text;
    free(text);
    return true;
}

bool ftp_method_carried_out(const char* method) {
    return method != nullptr &&
           (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0 ||
            strcmp(method, "POST") == 0);
}

void ftp_method_refuse(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    putlog(LOG_REQUEST, "ftp: [IP:%s] method %s not implemented for %s", client_address(connection),
           text_or_empty(request->method), text_or_empty(request->url));
    ftp_refusal_answer(connection, "unknown", 501);
}

Filebuf* ftp_transfer_filebuf(CONNECTION_T* connection, int side, Socket* data, int length) {
    Filebuf* received = new Filebuf();
    Socket* control = connection->server;
    connection->server = data;
    net_filebuf_read(received, connection, side, length);
    connection->server = control;
    return received;
}

int ftp_transfer(CONNECTION_T* connection, int side, Socket* data, int length) {
    Socket* control = connection->server;
    connection->server = data;
    int relayed = side == SIDE_SERVER ? net_transfer_answer(connection, length)
                                      : net_transfer(connection, side, length);
    connection->server = control;
    return relayed;
}

int protocol_ftp_read_callback(void* connection, unsigned length, char* data) {
    // The same bookkeeping as an HTTP body: cache object, byte count and
    // download allowance (an FTP download has no HTML parser attached).
    return protocol_http_read_callback(connection, length, data);
}

int protocol_ftp(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    putlog(((connection->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST) | LOG_ROUTINE, "%s %s",
           text_or_empty(request->method), text_or_empty(request->url));
    statincr_ftprequests(connection);

    ftp_request_t r;
    r.connection = connection;
    r.pooling_forbidden = false;
    r.raw_path = request->path != nullptr && request->path[0] != '\0' ? request->path : "/";
    std::string::size_type question = r.raw_path.find('?');
    if (question != std::string::npos) {
        r.query.parse(r.raw_path.c_str() + question + 1);
        r.raw_path.resize(question);
    }
    // The listing page's form is posted; its fields win over the query's.
    r.posted = request->method != nullptr && strcmp(request->method, "POST") == 0;
    if (r.posted && connection->body != nullptr && connection->body->size > 0) {
        std::string form(connection->body->data, connection->body->size);
        r.query.parse(form.c_str());
    }
    bool path_decoded = ftp_path_decode(r.raw_path, &r.path);
    if (request->user != nullptr) {
        r.user = request->user;
        r.password = text_or_empty(request->password);
    } else {
        ftp_section->read_lock();
        r.user = *ftp_section->user;
        r.password = *ftp_section->password;
        ftp_section->unlock();
    }
    r.timeout = ftp_section->timeout_get();
    r.passive = ftp_section->passive_get();

    if (!ftp_method_carried_out(request->method)) {
        ftp_method_refuse(connection);
        return 1;
    }
    if (connection->server == nullptr)
        return fail(r, "noconnect", 503);
    // The control connection's commands wait no longer than its replies.
    connection->server->SetSendLimit(r.timeout);
    if (login(r) != 1)
        return -1;
    connection->flags |= CONN_UPSTREAM_REUSED;
    connection->server_keepalive = 1;

    FtpSocketControl control(connection->server);
    ftp_reply_t reply;
    ftp_reply_start(&reply);
    int sent = path_decoded ? ftp_command_send(&control, "CWD", r.path) : -2;
    if (sent == -2) {
        putlog(LOG_SECURITY, "ftp: [IP:%s] refused a path holding CR, LF or NUL: %s",
               client_address(connection), r.raw_path.c_str());
        return fail(r, "nofile", 404);
    }
    int code = sent == 0 ? ftp_code_wait(&control, r.timeout, 250, 550, &reply) : FTP_NO_REPLY;
    int result;
    if (code == 250) {
        invalidate_object(connection);
        if (r.raw_path.back() != '/')
            result = redirect_directory(r);
        else
            result = serve_directory(r);
    } else if (code == 550) {
        result = serve_file(r);
    } else if (code == FTP_NO_REPLY && reply.timed_out) {
        result = fail_too_late(r, "CWD");
    } else if (code == FTP_NO_REPLY) {
        log_unserved(r, "CWD", reply);
        putlog(LOG_ERROR, "ftp: [IP:%s] failed to change directory to %s",
               client_address(connection), r.path.c_str());
        r.control_lost = true;
        result = fail(r, "noconnect", 503);
    } else {
        log_unserved(r, "CWD", reply);
        putlog(LOG_ERROR, "ftp: [IP:%s]Bad response from FTP server for %s %s",
               client_address(connection), text_or_empty(request->method),
               text_or_empty(request->url));
        result = fail_with_reply(r, reply);
    }
    if (r.pooling_forbidden)
        connection->server_keepalive = 0;
    return result;
}
