#include "http/protocol.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "auth/access.h"
#include "auth/profiles.h"
#include "cache/cache.h"
#include "cache/freshness.h"
#include "cache/prefetch.h"
#include "cache/validators.h"
#include "config/general.h"
#include "core/daemon.h"
#include "core/extensions.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/threads.h"
#include "filter/filter.h"
#include "filter/header_filter.h"
#include "filter/limits_section.h"
#include "filter/redirect.h"
#include "filter/rules.h"
#include "filter/vantori.h"
#include "ftp/gateway_login.h"
#include "ftp/proto_ftp.h"
#include "http/detour.h"
#include "http/forward.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/http_text.h"
#include "http/max_forwards.h"
#include "http/proto_connect.h"
#include "http/proto_http.h"
#include "http/refused_request.h"
#include "http/request_host.h"
#include "http/upstream.h"
#include "http/url.h"
#include "http/url_commands.h"
#include "iface/interface.h"
#include "iface/stats.h"
#include "iface/templates.h"
#include "net/answer_count.h"
#include "net/connection.h"
#include "net/network.h"
#include "net/relay.h"
#include "net/socket.h"
#include "net/workers.h"

static const char* client_address(CONNECTION_T* connection) {
    return connection->client_ip != nullptr ? connection->client_ip : "";
}

// Pages go through the templates section; 0 when nothing was sent.
static int send_page(const char* name, CONNECTION_T* connection, int status) {
    return template_section != nullptr ? template_section->send(name, connection, status) : 0;
}

static bool has_command(CONNECTION_T* connection, const char* name) {
    return url_command_find(connection->url_commands, name) != nullptr;
}

static void set_variable(CONNECTION_T* connection, const char* name, std::string_view value) {
    // The name goes through one kept string: most are short, but not all.
    static thread_local std::string key;
    key.assign(name);
    connection->variables.Set(key, value);
}

// The sections the road consults exist in the running daemon; a process
// that did not create one (a tool, a test) skips its step.
static void profiles_update(CONNECTION_T* connection) {
    if (profile_section != nullptr)
        profile_section->profiles_update(connection);
}

// Fills the worker's slot: serving, with copies of what it serves.
static void slot_update(CONNECTION_T* connection, bool serving) {
    int slot = connection->thread_slot;
    if (slot < 0 || slot >= THREAD_TABLE_SIZE)
        return;
    HEADER* request = connection->request;
    thread_t& thread = threads[slot];
    // Only this thread writes its slot's texts, so it may read them without
    // the lock. The copies are made (and the old ones freed) outside it:
    // every worker takes threadlistlock twice a request, and allocating
    // under it made them queue.
    const char* ip = connection->client_ip;
    bool same_ip = ip != nullptr && thread.ip != nullptr && strcmp(ip, thread.ip) == 0;
    char* new_ip = same_ip || ip == nullptr ? nullptr : xstrdup(ip);
    char* new_url = nullptr;
    char* new_method = nullptr;
    if (!serving && request != nullptr) {
        if (request->url != nullptr)
            new_url = xstrdup(request->url);
        if (request->method != nullptr)
            new_method = xstrdup(request->method);
    }
    char* old_ip = nullptr;
    char* old_url = nullptr;
    char* old_method = nullptr;
    pthread_mutex_lock(&threadlistlock);
    if (serving) {
        thread.state = THREAD_SERVING;
        thread.requests = connection->requests;
    }
    if (!same_ip) {
        old_ip = thread.ip;
        thread.ip = new_ip;
    }
    if (!serving) {
        old_url = thread.url;
        old_method = thread.method;
        thread.url = new_url;
        thread.method = new_method;
    }
    pthread_mutex_unlock(&threadlistlock);
    free(old_ip);
    free(old_url);
    free(old_method);
}

// A refusal the road decides itself: the page, then the record (TCP_DENIED,
// DIRECT) on both logs. Page and record carry the same status (403 for a
// refusal), unless a template entry gives the page a status of its own. The
// connection ends after it, and the page says so.
static void refuse(CONNECTION_T* connection, const char* filter, const char* reason,
                   const char* page, int status, const char* filter_name,
                   const std::string& log_reason) {
    connection->client_keepalive = 0;
    BlockNotice notice;
    notice.label = filter;
    notice.has_reason = true;
    notice.reason = reason;
    notice.page = page;
    notice.filter_name = filter_name;
    notice.log_reason = log_reason;
    if (!block_send(connection, notice, status))
        connection->log.status = status;
    access_record_write(connection);
}

// The page that says what was wrong with a refused header: the address too
// long, the header too large, a version not spoken, or else a request not
// understood. Each may be replaced by a template of its name.
static const char* refused_header_page(int status) {
    switch (status) {
    case 414:
        return "urltoolong";
    case 431:
        return "headertoolarge";
    case 505:
        return "badversion";
    default:
        return "badrequest";
    }
}

// The values those pages name: the limit the request went beyond, or the
// version it asked for (from `text`, the request line as read, when the
// caller has it).
static void refused_header_variables(CONNECTION_T* connection, int status, const char* text,
                                     size_t length, size_t header_limit) {
    if (status == 414)
        set_variable(connection, "URLLIMIT", std::to_string(HEADER_TARGET_MAX));
    else if (status == 431)
        set_variable(connection, "HEADERLIMIT",
                     std::to_string(header_limit != 0 ? header_limit : header_block_max()));
    else if (status == 505 && text != nullptr)
        set_variable(connection, "HTTP_VERSION", refused_request_version(text, length));
}

// Answers a header the reader or the parser refused with its status and
// the page that says why, and closes: the client learns why instead of
// waiting. `text` (may be NULL) is the refused header, `length` its bytes;
// `header_limit` the bound a 431 names (0: the header block's).
static void answer_refused_header(CONNECTION_T* connection, int status,
                                  const char* text = nullptr, size_t length = 0,
                                  size_t header_limit = 0) {
    connection->client_keepalive = 0;
    if (connection->client == nullptr || status <= 0)
        return;
    refused_header_variables(connection, status, text, length, header_limit);
    if (send_page(refused_header_page(status), connection, status) == 1)
        return;
    char answer[256];
    int answer_length = snprintf(
        answer, sizeof answer,
        "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
        code_to_error(status));
    connection->client->WriteOverhead(answer, answer_length);
    net_flush(connection, SIDE_CLIENT);
}

// A header refused before it made a request, by the reader or the parser:
// answered with its status and the error page, and recorded as the road's
// other refusals are, with what its request line asked as far as it came:
// `text` and `length` are the header as read, or what the reader left
// unread of a block it refused. The record, started for this request, names
// the client's own address and no user, agent or Referer: no header of it
// was read to name them.
static void refuse_header(CONNECTION_T* connection, int status, const char* text,
                          size_t length) {
    refused_request_record(connection->log, text, length);
    connection->log.status = status;
    connection->log.set_peercode(PEERCODE_DIRECT);
    answer_refused_header(connection, status, text, length);
    access_record_write(connection);
}

// Every line of a request header must end with CR LF: a bare LF is refused
// rather than taken for a line end by this proxy and not by the next party.
static bool bare_line_feed(const char* text) {
    for (const char* lf = strchr(text, '\n'); lf != nullptr; lf = strchr(lf + 1, '\n'))
        if (lf == text || lf[-1] != '\r')
            return true;
    return false;
}

// The record names the client by X-Forwarded-For only when the access
// rules trust the sender as a proxy of its own; anyone else could write any
// name there.
static void x_forwarded_for_client(CONNECTION_T* connection) {
    if (connection->request->x_forwarded_for != nullptr && access_section != nullptr)
        connection->log.client = access_section->client_name(connection);
}

static bool reqheader_processors_present() {
    for (const Processor& processor : processors.list)
        if (processor.stage == PROCESSOR_REQHEADER)
            return true;
    return false;
}

static void record_asked(CONNECTION_T* connection);

// Steps 10 and 11: the request-header processors may rewrite the raw text;
// the request is then parsed again from what they left. 0: stopped.
static int run_reqheader_processors(CONNECTION_T* connection) {
    // Without a processor the text stays as it is, and so would the parse:
    // the request already parsed is kept instead of parsing it twice.
    if (!reqheader_processors_present())
        return 1;
    HEADER* request = connection->request;
    size_t length = strlen(request->raw);
    Filebuf* text = new Filebuf(request->raw, static_cast<unsigned>(length + 1));
    connection->request = nullptr;
    processors.Execute(PROCESSOR_REQHEADER, connection, text);
    // Text the processors left as it was parses as it did: the request
    // already parsed (its URL commands taken out) goes on.
    if (text->size == length + 1 && memcmp(text->data, request->raw, length + 1) == 0) {
        delete text;
        connection->request = request;
        return 1;
    }
    if (text->size == 0 || text->data == nullptr || text->data[0] == '\0') {
        http_header_free(request);
        delete text;
        if (connection->requests == 0)
            putlog(LOG_WARNING, "[IP:%s] request: processors: headers: invalid results",
                   client_address(connection));
        connection->client_keepalive = 0;
        return 0;
    }
    // The processors may have dropped the terminator.
    if (text->data[text->size - 1] != '\0')
        text->Add("", 1);
    int refusal = 0;
    connection->request = http_header_parse_request(text->data, &refusal);
    if (connection->request == nullptr) {
        // The client's own target passed: a rule made it too long.
        if (refusal == 414)
            putlog(LOG_WARNING, "[IP:%s] request: a header rewrite made the target longer than %d "
                                "characters, refused",
                   client_address(connection), static_cast<int>(HEADER_TARGET_MAX));
        if (connection->requests == 0)
            putlog(LOG_WARNING, "request: invalid header received from %s",
                   client_address(connection));
        // The client asked a readable request and got a refusal: its record
        // says what it asked, as for any other refusal of the road.
        connection->request = request;
        record_asked(connection);
        connection->log.status = refusal;
        // The rewritten line is the one refused: the page names what it
        // asked.
        answer_refused_header(connection, refusal, text->data, text->size);
        delete text;
        access_record_write(connection);
        return 0;
    }
    delete text;
    http_header_free(request);
    x_forwarded_for_client(connection);
    return url_command_extract(connection);
}

// Step 13: the request body is read whole when it fits the upload buffer,
// else left on the socket for the exchange to stream.
// A chunked body is read as far as it fits the upload buffer, so that the
// request checks see it as they see a body with a length. A larger one is
// put back on the socket as it came (what was read as one chunk before the
// chunk that did not fit) and goes upstream as it arrives, like a length
// above the buffer: the checks log that they did not see it.
static void request_body_chunked(CONNECTION_T* connection) {
    uint64_t limit = general_section != nullptr ? general_section->maxubuffer_get(connection) : 0;
    // As for a length: a parent that asks for credentials needs the body
    // again after its 407.
    if (connection->parent_user != nullptr)
        limit = relay_buffer_limit(connection, SIDE_CLIENT);
    Filebuf* body = new Filebuf();
    connection->body = body;
    int read = http_read_body_upto(connection, SIDE_CLIENT, body, limit);
    if (read != BODY_BEYOND)
        return;
    if (body->size > 0) {
        char frame[32];
        int length = snprintf(frame, sizeof frame, "%x\r\n", body->size);
        connection->client->PushFront("\r\n", 2);
        connection->client->PushFront(body->data, body->size);
        connection->client->PushFront(frame, static_cast<unsigned>(length));
        body->Resize(0);
    }
    connection->flags |= CONN_BODY_STREAMED;
    putlog(LOG_DEBUG, "request: chunked content exceeds maximum upload buffer size (%d)",
           static_cast<int>(limit));
}

static void request_body(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (request->chunked) {
        request_body_chunked(connection);
        return;
    }
    if (!(request->flags & HEADER_HAS_LENGTH)) {
        connection->body = new Filebuf();
        return;
    }
    uint64_t length = request->content_length;
    uint64_t limit = general_section != nullptr ? general_section->maxubuffer_get(connection) : 0;
    bool read_whole = length <= limit;
    if (!read_whole && connection->parent_user != nullptr) {
        // A parent that asks for credentials gets the body again after its
        // 407, which needs it in memory - but never beyond the cap of any
        // buffered body.
        if (length <= relay_buffer_limit(connection, SIDE_CLIENT)) {
            putlog(LOG_REQUEST,
                   "forced buffering of POST request for proxy that requries authentication");
            read_whole = true;
        }
    }
    if (read_whole) {
        connection->body = http_transfer_filebuf(connection, SIDE_CLIENT);
        return;
    }
    connection->body = new Filebuf();
    connection->flags |= CONN_BODY_STREAMED;
    putlog(LOG_DEBUG, "request: content (%zu) exceeds maximum upload buffer size (%d)",
           request->content_length, static_cast<int>(limit));
}

// Refusals before the request is recorded whole (by the limits, the type
// gate) are logged with what was asked, and with the request's own agent
// and Referer: the native log's fields would shift around an empty method.
// An origin-form request refused before the road has copied its host is
// recorded with the URL its Host header completes, as it is once copied.
static void record_asked(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    record_request_asked(connection);
    std::string host;
    int port = -1;
    if (request->url == nullptr && request->path != nullptr && request_host_pending(request) &&
        host_header_authority(request->host_header, &host, &port)) {
        for (char& c : host)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        connection->log.url = std::string(request->scheme != nullptr ? request->scheme : "http") +
                              "://" + host + ":" +
                              std::to_string(port != -1 ? port : request->port) + request->path;
    }
}

// The redirect rules on the request: true when they answered it (a 302),
// or refused it because its new URL would be longer than any request
// target (414, with the record), and the road stops.
static bool redirected(CONNECTION_T* connection) {
    int done = redirect_section->redirect_do(connection, 0);
    if (done == REDIRECT_REFUSED) {
        record_asked(connection);
        connection->log.status = 414;
        answer_refused_header(connection, 414);
        access_record_write(connection);
    }
    return done != 0;
}

static void request_variables(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (request->host != nullptr)
        set_variable(connection, "HTTP_HOST", request->host);
    set_variable(connection, "HTTP_FILE", request->path != nullptr ? request->path : "");
    set_variable(connection, "HTTP_METHOD", request->method != nullptr ? request->method : "");
    set_variable(connection, "HTTP_PROTO", request->scheme != nullptr ? request->scheme : "");
    set_variable(connection, "HTTP_PORT", std::to_string(request->port));
}

// The upload allowance of the current request, set by the limits just
// before: a body above it is refused before anything of it goes upstream.
// A body that fits is charged to the quotas whole now, in one step with
// their check, so that the requests of other connections see it gone (what
// is not sent is given back at the end). Returns false when refused (and
// answered).
static bool upload_allowed(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (!(request->flags & HEADER_HAS_LENGTH))
        return true;
    uint64_t length = static_cast<uint64_t>(request->content_length);
    if (length <= static_cast<uint64_t>(connection->up_allowance) &&
        quota_cover(connection, QUOTA_UP, length))
        return true;
    upload_limit_refuse(connection);
    return false;
}

bool request_body_refused(CONNECTION_T* connection) {
    int status = 0;
    size_t header_limit = 0;
    if (connection->body_break == BODY_BREAK_FRAMING) {
        putlog(LOG_WARNING, "request: [IP:%s] request body with broken chunk framing",
               client_address(connection));
        status = 400;
    } else if (connection->body_break == BODY_BREAK_LINE_TOO_LONG) {
        putlog(LOG_WARNING, "request: [IP:%s] request body with a trailer line longer than %u "
               "characters refused", client_address(connection), SOCKET_LINE_LIMIT);
        status = 431;
        header_limit = SOCKET_LINE_LIMIT;
    } else {
        return false;
    }
    record_asked(connection);
    connection->log.status = status;
    connection->log.set_peercode(PEERCODE_DIRECT);
    answer_refused_header(connection, status, nullptr, 0, header_limit);
    access_record_write(connection);
    return true;
}

void upload_limit_refuse(CONNECTION_T* connection) {
    // What is left now: other connections of the same client may have
    // taken some since the check.
    uint64_t left = quota_left(connection, QUOTA_UP);
    if (left < static_cast<uint64_t>(connection->up_allowance))
        connection->up_allowance = static_cast<int64_t>(left);
    std::string amount = std::to_string(static_cast<uint64_t>(connection->up_allowance));
    record_asked(connection);
    connection->variables.erase("LIMIT_TYPE");
    connection->variables.erase("UPLOADLIMIT");
    set_variable(connection, "LIMIT_TYPE", "Upload Limit");
    set_variable(connection, "UPLOADLIMIT", amount);
    refuse(connection, "Upload Limits", amount.c_str(), "uploadlimit", 403, "limit_section", amount);
}

int bypass_check(CONNECTION_T* connection) {
    if (!(connection->access & ACCESS_BYPASS))
        return 0;
    url_command_t* command = url_command_find(connection->url_commands, "bypass");
    if (command == nullptr)
        return 0;
    if (command->options == nullptr) {
        connection->bypass = 4294967295u;
        return 1;
    }
    static const struct {
        char letter;
        unsigned bit;
    } letters[] = {
        {'a', BYPASS_ANTIVIRUS}, {'c', BYPASS_COOKIE_FILTER}, {'d', BYPASS_DNSBL},
        {'e', BYPASS_EXTERNAL},  {'f', BYPASS_URL_FILTER},    {'h', BYPASS_HEADER_FILTER},
        {'i', BYPASS_ICAP},      {'k', BYPASS_KEYWORD_FILTER}, {'m', BYPASS_MIME_FILTER},
        {'p', BYPASS_FORWARD},   {'r', BYPASS_REDIRECT},      {'w', BYPASS_REWRITE},
    };
    bool setting = true;
    for (const char* c = command->options; *c != '\0'; c++) {
        if (*c == '+' || *c == '-') {
            setting = *c == '+';
            continue;
        }
        for (const auto& letter : letters) {
            if (letter.letter != *c)
                continue;
            if (setting)
                connection->bypass |= letter.bit;
            else
                connection->bypass &= ~letter.bit;
        }
    }
    return 1;
}

// A HEAD request, whose answer has no body. Methods are case-sensitive: a
// "head" is another method, whose answer may well have one.
static bool request_is_head(const HEADER* request) {
    return request->method != nullptr && strcmp(request->method, "HEAD") == 0;
}

// The login dialogue read a new request in place of the first (with its
// body): it gets what the first got from its header before the dialogue.
// false: stopped (a URL command answered).
static bool replaced_request(CONNECTION_T* connection) {
    connection->flags &= ~CONN_REQUEST_REPLACED;
    HEADER* request = connection->request;
    connection->log.client = client_address(connection);
    x_forwarded_for_client(connection);
    if (url_command_extract(connection) == 0)
        return false;
    url_command_log(connection->url_commands);
    header_variables(connection, "CLIENT", request->lines);
    connection->flags &= ~CONN_HEAD;
    if (request_is_head(request))
        connection->flags |= CONN_HEAD;
    request_variables(connection);
    return true;
}

// First half: from the header to the access decision. false: stopped.
static bool road_first_half(CONNECTION_T* connection) {
    slot_update(connection, true);
    Socket* client = connection->client;
    if (connection->requests == 0)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", client->fd,
               client_address(connection), connection->port);

    std::string port = std::to_string(connection->port);
    set_variable(connection, "IP", client_address(connection));
    set_variable(connection, "PORT", port);
    set_variable(connection, "TIME", std::to_string(static_cast<unsigned>(time(nullptr))));
    set_variable(connection, "INTERFACE",
                 connection->interface_ip != nullptr ? connection->interface_ip : "");
    set_variable(connection, "VERSION", product_version);
    set_variable(connection, "CLIENTID", std::to_string(connection->client_id));
    connection->log.interface_ip = connection->variables["INTERFACE"];
    connection->log.interface_port = port;
    connection->log.client_id = connection->client_id;

    // A persistent connection's next request may be awaited for the
    // keep-alive time-out; once it begins it has the I/O time-out to come
    // whole, like any header.
    int timeout = 60;
    int idle_wait = 60;
    if (general_section != nullptr) {
        timeout = general_section->timeout_get(connection);
        idle_wait = connection->requests > 0 ? general_section->keeptimeout_get(connection)
                                             : timeout;
    }
    // A refusal of this header waits for the client no longer than its read
    // may; the request's profiles may give it another limit (road_second_half).
    if (connection->client != nullptr)
        connection->client->SetSendLimit(timeout);
    int refusal = 0;
    bool timed_out = false;
    long long block_ms = 0;
    char* text = header_get(connection, SIDE_CLIENT, timeout, &refusal, 0, &timed_out, idle_wait,
                            &block_ms);
    if ((text != nullptr || refusal != 0) && !request_begins(connection)) {
        // The daemon is stopping: the request is not taken.
        free(text);
        connection->client_keepalive = 0;
        connection->flags |= CONN_NO_CLIENT;
        return false;
    }
    // The record starts clean: nothing an earlier request on the connection
    // named (its user, agent, Referer) is recorded with this one.
    connection->log.StartRequest(client_address(connection));
    answer_count_begin(connection);
    if (text == nullptr) {
        connection->client_keepalive = 0;
        if (refusal != 0) {
            // The reader has logged why, and left the block unread.
            refuse_header(connection, refusal, connection->client->read_buffer,
                          connection->client->read_pending);
            return false;
        }
        // Nothing came, so nothing is counted.
        connection->flags |= CONN_NO_CLIENT;
        if (connection->requests == 0)
            putlog(LOG_WARNING, "request: timeout waiting for header from %s",
                   client_address(connection));
        return false;
    }
    size_t length = strlen(text);
    if (!header_block_whole(text)) {
        // The client went away, or its time ran out, inside its header:
        // what came is not a request. What came of it is its whole lines
        // and the start of the next one, still in the read buffer.
        unsigned long long received =
            static_cast<unsigned long long>(length) + connection->client->read_pending;
        free(text);
        connection->client_keepalive = 0;
        if (connection->requests == 0)
            putlog(LOG_WARNING, "request: header cut short by %s: %s after %llu bytes in %.1f "
                   "seconds", client_address(connection), timed_out ? "not whole" : "closed",
                   received, static_cast<double>(block_ms) / 1000.0);
        return false;
    }
    if (bare_line_feed(text)) {
        putlog(LOG_SECURITY, "[IP:%s] request: header line ended by a bare LF instead of CR LF "
                             "refused",
               client_address(connection));
        refuse_header(connection, 400, text, length);
        free(text);
        return false;
    }
    if (loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, "request: [IP:%s] headers:\n%s", client_address(connection),
               header_text_for_log(text).c_str());
    connection->request = http_header_parse_request(text, &refusal);
    if (connection->request == nullptr) {
        if (connection->requests == 0)
            putlog(LOG_WARNING, "request: invalid header recieved from %s",
                   client_address(connection));
        refuse_header(connection, refusal, text, length);
        free(text);
        return false;
    }
    free(text);
    x_forwarded_for_client(connection);
    keepalive_check_client(connection);
    if (url_command_extract(connection) == 0)
        return false;
    vantori_first(connection);
    profiles_update(connection);
    if (run_reqheader_processors(connection) == 0)
        return false;

    HEADER* request = connection->request;
    url_command_log(connection->url_commands);
    header_variables(connection, "CLIENT", request->lines);
    if (request_is_head(request))
        connection->flags |= CONN_HEAD;

    request_body(connection);
    if (connection->flags & CONN_TRANSFER_FAILED) {
        // The client did not send the body it announced, or broke its
        // framing: what follows on the connection is no request.
        connection->client_keepalive = 0;
        request_body_refused(connection);
        return false;
    }
    request_variables(connection);
    if (!process_request(connection, connection->body))
        return false;
    if ((connection->flags & CONN_REQUEST_REPLACED) && !replaced_request(connection))
        return false;
    request = connection->request;
    profiles_update(connection);
    if (limit_section != nullptr && limit_section->check_and_block(connection)) {
        record_asked(connection);
        access_record_write(connection);
        return false;
    }
    if (!upload_allowed(connection))
        return false;
    bypass_check(connection);
    if (!(connection->access & ACCESS_URL_COMMANDS)) {
        url_command_free(connection->url_commands);
        connection->url_commands = nullptr;
    }
    if (has_command(connection, "limits")) {
        limits_show(connection);
        record_asked(connection);
        access_record_write(connection);
        return false;
    }
    if (redirect_section != nullptr && redirected(connection))
        return false;
    if (has_command(connection, "https")) {
        if (request->flags & HEADER_DEFAULT_PORT)
            request->port = 443;
        connection->flags |= CONN_HTTPS_COMMAND | CONN_SSL_UPSTREAM;
    }
    slot_update(connection, false);
    // An origin-form request without its host yet is filtered once the Host
    // header has given it one (transparent_complete): rules scoped by the
    // profiles of that host decide then.
    if (header_section != nullptr && !request_host_pending(request))
        header_section->filter(connection, HEADER_RULE_CLIENT);
    return true;
}

// Type gate. false: refused (answered).
static bool type_gate(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (request->type == REQUEST_CONNECT) {
        if (!(connection->access & ACCESS_CONNECT)) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request",
                   client_address(connection));
            refuse(connection, "Security", "CONNECT Method", "noaccess", 403, "security",
                   "CONNECT Method");
            return false;
        }
        if (general_section == nullptr ||
            !general_section->cportrange_check(connection, request->port)) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d",
                   client_address(connection), request->port);
            std::string reason = "CONNECT:" + std::to_string(request->port);
            refuse(connection, "Security", reason.c_str(), "noaccess", 403, "security", reason);
            return false;
        }
        return true;
    }
    const char* missing = nullptr;
    if (request->type == REQUEST_TRANSPARENT && !(connection->access & ACCESS_TRANSPARENT))
        missing = "Transparent";
    else if (request->type == REQUEST_PROXY && !(connection->access & ACCESS_PROXY))
        missing = "Proxy";
    if (missing == nullptr)
        return true;
    putlog(LOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol",
           client_address(connection));
    refuse(connection, "Security", missing, "noaccess", 403, "security", missing);
    return false;
}

// Takes the host and port of an origin-form request from its Host header,
// held to the rules of a host in a request line (host_header_authority; an
// empty port keeps the default). The host is lower-cased, as every rule
// reads it. false when the header gives no usable host.
static bool host_from_host_header(HEADER* request) {
    std::string host;
    int port = -1;
    if (!host_header_authority(request->host_header, &host, &port))
        return false;
    free(request->host);
    request->host = xstrdup(host.c_str());
    if (request->host == nullptr)
        FATAL_ALLOC("src/protocol", static_cast<unsigned>(host.size() + 1));
    string_tolower(request->host);
    if (port != -1) {
        request->port = port;
        request->flags &= ~HEADER_DEFAULT_PORT;
    }
    return true;
}

// Completes a transparent request from its Host header. false: stopped.
static bool transparent_complete(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (request->host == nullptr) {
        if (!(connection->access & ACCESS_HOST_HEADER) || !host_from_host_header(request)) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header",
                   client_address(connection));
            putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", client_address(connection), "",
                   request->path != nullptr ? request->path : "");
            refuse(connection, "Security", "malformatted request", "nofile", 403, "security",
                   "malformatted request");
            return false;
        }
        profiles_update(connection);
        // The profiles know the host now: the limits decide again with them,
        // as for a request that named its host in its request line (their
        // first decision saw the path alone).
        if (limit_section != nullptr && limit_section->check_and_block(connection)) {
            header_complete(request);
            record_asked(connection);
            access_record_write(connection);
            return false;
        }
        if (!upload_allowed(connection))
            return false;
        if (redirect_section != nullptr && redirected(connection))
            return false;
        if (header_section != nullptr)
            header_section->filter(connection, HEADER_RULE_CLIENT);
    }
    if (request->port == connection->port) {
        // The request would come back to this very listener.
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", client_address(connection),
               request->port);
        connection->client_keepalive = 0;
        send_page("nofile", connection, 404);
        return false;
    }
    if (request->scheme == nullptr) {
        request->scheme = xstrdup("http");
        if (request->scheme == nullptr)
            FATAL_ALLOC("src/protocol", 5);
    }
    header_complete(request);
    request->type = REQUEST_PROXY;
    return true;
}

static void record_request(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    request_variables(connection);
    set_variable(connection, "URL", request->url != nullptr ? request->url : "");
    LogEntry& record = connection->log;
    record.method = request->method != nullptr ? request->method : "";
    record.url = request->url != nullptr ? request->url : "-";
    if (request->user_agent != nullptr)
        record.useragent = request->user_agent;
    if (request->referer != nullptr)
        record.referer = request->referer;
    statincr_hosts(connection);
}

enum page_command_result { PAGE_NONE, PAGE_DONE };

static page_command_result page_commands(CONNECTION_T* connection) {
    url_command_t* template_command = url_command_find(connection->url_commands, "template");
    if (has_command(connection, "prefetch")) {
        URL* url = url_parse(connection->request->url);
        if (url == nullptr) {
            connection->client_keepalive = 0;
            return PAGE_DONE;
        }
        if (prefetch_section == nullptr)
            url_free(url);
        else
            prefetch_section->queue_add(url, &connection->request->lines,
                                        connection->down_allowance, 1);
        if (template_command != nullptr)
            send_page(
                template_command->options != nullptr ? template_command->options : "unknown",
                connection, 200);
        else
            send_page("unknown", connection, 404);
        return PAGE_DONE;
    }
    if (template_command != nullptr) {
        send_page(
            template_command->options != nullptr ? template_command->options : "unknown",
            connection, 200);
        return PAGE_DONE;
    }
    // The diagnostic pages answer the request: its record is theirs.
    if (has_command(connection, "profiles")) {
        show_profiles(connection);
        access_record_write(connection);
        return PAGE_DONE;
    }
    if (has_command(connection, "offline"))
        connection->flags |= CONN_OFFLINE;
    if (has_command(connection, "cache")) {
        cache_show(connection);
        access_record_write(connection);
        return PAGE_DONE;
    }
    if (has_command(connection, "filter")) {
        if (filter_section != nullptr)
            filter_section->check_show(connection);
        return PAGE_DONE;
    }
    return PAGE_NONE;
}

// The cache lookup. false: answered from here. *plain_only: the stored copy
// was in a coding the client cannot take, so the fetch asks for none.
static bool cache_lookup(CONNECTION_T* connection, bool* plain_only) {
    HEADER* request = connection->request;
    // Conditions only the origin can judge (If-Match, If-Unmodified-Since)
    // go to it as the client wrote them.
    if (has_command(connection, "fresh") || !cacheable(request) ||
        request_needs_origin(request)) {
        connection->log.set_cachecode(CACHECODE_TCP_MISS);
        return true;
    }
    int flags = (connection->flags & CONN_OFFLINE) ? CACHE_OFFLINE : 0;
    if (cache_section == nullptr) {
        connection->log.set_cachecode(CACHECODE_TCP_MISS);
        return true;
    }
    connection->cachemap = cache_section->cache_open(connection, request->url, nullptr, flags);
    CACHEMAP* object = connection->cachemap;
    if (object == nullptr) {
        connection->log.set_cachecode(CACHECODE_TCP_MISS);
        statincr_cachemiss(connection);
        return true;
    }
    int object_flags = cache_section->flag_get(object);
    if (object_flags & CACHE_INVALID) {
        // Withdrawn since the lookup found it (another request's reload
        // found it stale, or an unsafe method changed it): the origin
        // answers this request, as it would have a moment later.
        cache_section->cache_close(object, false);
        connection->cachemap = nullptr;
        connection->log.set_cachecode(CACHECODE_TCP_MISS);
        statincr_cachemiss(connection);
        return true;
    }
    if (object_flags & CACHE_BUFFERWAIT) {
        cache_section->send_status(connection, object);
        return false;
    }
    if (!cached_encoding_servable(connection, object)) {
        // Stored in a coding this client did not offer and cannot be
        // decoded for it: fetched again as a miss.
        putlog(LOG_CACHE, "encoding not accepted: %s", object->key);
        cache_section->cache_close(object, false);
        connection->cachemap = nullptr;
        connection->log.set_cachecode(CACHECODE_TCP_MISS);
        statincr_cachemiss(connection);
        *plain_only = true;
        return true;
    }
    putlog(LOG_CACHE | LOG_ROUTINE, "hit: %s", object->key);
    bool revalidating = !(connection->flags & CONN_OFFLINE) && cache_section->check(request);
    bool conditional = request_is_conditional(request);
    if (revalidating || conditional) {
        CopyValidators copy;
        if (cache_section->copy_validators(object, &copy)) {
            // The client's conditions are judged against the copy it would
            // get; the origin is asked about the copy alone.
            if (conditional && client_holds_copy(request, copy))
                connection->flags |= CONN_NOT_MODIFIED;
            if (revalidating)
                ask_with_copy_validators(request, copy);
        }
        if (revalidating)
            connection->flags |= CONN_REVALIDATING;
    }
    connection->log.set_cachecode(CACHECODE_TCP_HIT);
    statincr_cachehit(connection);
    return true;
}

// "only-if-cached" and no copy that may be served without the origin: the
// request goes nowhere (504, as a gateway that could not get an answer).
static void only_if_cached_refused(CONNECTION_T* connection) {
    if (connection->cachemap != nullptr) {
        cache_section->cache_close(connection->cachemap, false);
        connection->cachemap = nullptr;
    }
    connection->flags &= ~(CONN_REVALIDATING | CONN_NOT_MODIFIED);
    bool sent = send_page("nocache", connection, 504) == 1;
    LogEntry& record = connection->log;
    record.set_cachecode(CACHECODE_TCP_MISS)->set_peercode(PEERCODE_DIRECT);
    record.peer = "kestrivan";
    if (!sent)
        record.status = 504;
    access_record_write(connection);
}

static void encoding_towards_server(CONNECTION_T* connection, bool plain_only) {
    HEADER* request = connection->request;
    if (!plain_only && general_section != nullptr &&
        general_section->compressin_get(connection) == 1) {
        if (accepts_encoded_content(connection))
            return;
        connection->flags |= CONN_ENCODING_ASKED;
        free(request->accept_encoding);
        request->accept_encoding = xstrdup("gzip, deflate");
        if (request->accept_encoding == nullptr)
            FATAL_ALLOC("src/protocol", 14);
        putlog(LOG_DEBUG, "request: asking server for encoded content");
        return;
    }
    free(request->accept_encoding);
    request->accept_encoding = nullptr;
}

static void refuse_scheme(CONNECTION_T* connection);

// A scheme an exchange of this proxy serves (directly, not through a parent).
static bool scheme_served(CONNECTION_T* connection) {
    if (connection->request->type == REQUEST_CONNECT)
        return true;
    const char* scheme = connection->request->scheme != nullptr ? connection->request->scheme : "";
    if (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "ftp") == 0)
        return true;
    for (const Protocol& protocol : protocols.list)
        if (protocol.name == scheme)
            return true;
    return false;
}

// Whether this proxy's FTP gateway serves the request (and not a protocol
// plug-in of the same scheme).
static bool ftp_gateway_serves(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (request->type == REQUEST_CONNECT || request->scheme == nullptr ||
        strcasecmp(request->scheme, "ftp") != 0)
        return false;
    for (const Protocol& protocol : protocols.list)
        if (protocol.name == request->scheme)
            return false;
    return true;
}


// Whether the route goes through a parent proxy (HTTP, SOCKS or CONNECT).
static bool through_parent(const CONNECTION_T* connection) {
    return connection->forward_mode != FORWARD_DIRECT && connection->upstream_host != nullptr;
}

// No upstream: the page with status 503 (or the one its template entry
// names), and the record says what the client got.
static void upstream_failed(CONNECTION_T* connection, const char* page) {
    LogEntry& record = connection->log;
    // The page is the proxy's own answer and marks the record so.
    uint32_t chosen_code = record.peer_code;
    bool sent = send_page(page, connection, 503) == 1;
    record.set_cachecode(CACHECODE_UNSPECIFIED);
    if (through_parent(connection)) {
        // The parent is the peer that failed, with the code its choice gave.
        record.set_peercode(chosen_code);
        record.peer = connection->upstream_host;
    } else {
        record.set_peercode(PEERCODE_DIRECT);
        record.peer = "kestrivan";
    }
    if (!sent)
        record.status = 503;
    access_record_write(connection);
}

// A request that would come back to this proxy (http/detour.h): refused
// like the other breaches, and the connection ends.
static void refuse_loop(CONNECTION_T* connection, const char* reason) {
    refuse(connection, "Security", "Loop", "noaccess", 403, "security", reason);
}

// The route to the upstream. false: answered (no upstream, no cached copy).
static bool route(CONNECTION_T* connection) {
    if (connection->server != nullptr)
        return true;
    while (connection->cachemap == nullptr || (connection->flags & CONN_REVALIDATING)) {
        connection->flags &= ~CONN_UPSTREAM_REUSED;
        connection->forward_mode = FORWARD_DIRECT;
        if (forward_section != nullptr)
            forward_section->forward_do(connection);
        if (connection->forward_mode != FORWARD_HTTP_PARENT && !scheme_served(connection)) {
            // Nothing here could fetch it: refused before any connection.
            refuse_scheme(connection);
            return false;
        }
        if (connection->forward_mode != FORWARD_HTTP_PARENT && ftp_gateway_serves(connection)) {
            // Only the FTP gateway is narrower than HTTP, which passes every
            // method on: an upload it cannot make must not pass for a
            // download (501, before any connection).
            if (!ftp_method_carried_out(connection->request->method)) {
                ftp_method_refuse(connection);
                return false;
            }
            // Its login decides which pooled session may serve it.
            if (!ftp_credentials_settle(connection))
                return false;
        }
        int opened = protocol_start(connection);
        if (opened >= 0)
            break;
        if (opened == NET_CONNECT_REFUSED) {
            // It would come back to this proxy (logged): no cached copy of
            // it is served either.
            refuse_loop(connection, "own listener");
            return false;
        }
        if (connection->cachemap == nullptr) {
            const char* host =
                connection->request->host != nullptr ? connection->request->host : "";
            if (through_parent(connection))
                putlog(LOG_ERROR, "[IP:%s] network: connection failed parent proxy: %s:%d (for "
                       "host: %s)", client_address(connection), connection->upstream_host,
                       connection->upstream_port, host);
            else
                putlog(LOG_ERROR, "[IP:%s] network: connection failed host: %s",
                       client_address(connection), host);
            connection->variables.erase("FILTER");
            connection->variables.erase("REASON");
            upstream_failed(connection, error_to_template(opened));
            return false;
        }
        connection->flags &= ~CONN_REVALIDATING;
        putlog(LOG_WARNING, "cache: using unvalidated cache for failed connection");
        break;
    }
    return true;
}

static void refuse_scheme(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", client_address(connection),
           request->scheme != nullptr ? request->scheme : "");
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", client_address(connection),
           request->host != nullptr ? request->host : "",
           request->path != nullptr ? request->path : "");
    // Refused by policy, but what the client learns is that this proxy does
    // not implement the scheme; the record says the same.
    refuse(connection, "Security", "URL Filtering Policy", "badprotocol", 501, "security",
           "bad protocol");
}

static void dispatch(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (request->type == REQUEST_CONNECT) {
        protocol_connect(connection);
        return;
    }
    if (has_command(connection, "proxytest")) {
        show_proxytest(connection);
        access_record_write(connection);
        return;
    }
    connection->flags |= CONN_PROCESSING;
    if (connection->forward_mode == FORWARD_HTTP_PARENT ||
        (connection->cachemap != nullptr && !(connection->flags & CONN_REVALIDATING))) {
        protocol_http(connection);
        return;
    }
    const char* scheme = request->scheme != nullptr ? request->scheme : "";
    if (protocols.Execute(scheme, connection) != -1)
        return;
    if (strcasecmp(scheme, "http") == 0) {
        protocol_http(connection);
        return;
    }
    if (strcasecmp(scheme, "ftp") == 0) {
        protocol_ftp(connection);
        return;
    }
    refuse_scheme(connection);
}

// Second half: from the type gate to the protocol exchange.
static void road_second_half(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    // The profiles are known: sends wait no longer than their I/O time-out.
    net_send_limits(connection);
    if (via_names_this_proxy(request->via, connection->client_ip)) {
        // It has passed here before: a loop through other proxies, which
        // would bring it to the interface from their address.
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: loop: Via: %s", client_address(connection),
               request->via);
        record_asked(connection);
        refuse_loop(connection, "Via loop");
        return;
    }
    if (request->type != REQUEST_CONNECT && interface_request(connection)) {
        putlog(LOG_REQUEST, "request for web interface from %s", client_address(connection));
        // Its own pages are recorded nowhere (a refusal of it is).
        access_record_waive(connection);
        interface_handle_request(connection);
        return;
    }
    record_asked(connection);
    if (!type_gate(connection))
        return;
    if (request->type == REQUEST_TRANSPARENT && !transparent_complete(connection))
        return;
    record_request(connection);
    if (page_commands(connection) == PAGE_DONE)
        return;
    if (processors.Execute(PROCESSOR_REQCHECK, connection, nullptr) == 1) {
        connection->log.set_cachecode(CACHECODE_TCP_DENIED);
        access_record_write(connection);
        return;
    }
    // An OPTIONS or TRACE that may pass no further stops here, before any
    // cache or upstream.
    if (request->type != REQUEST_CONNECT && max_forwards_answered(connection))
        return;
    bool plain_only = false;
    if (request->type != REQUEST_CONNECT && !cache_lookup(connection, &plain_only))
        return;
    if ((connection->flags & CONN_OFFLINE) && connection->cachemap == nullptr) {
        send_page("nocache", connection, 404);
        return;
    }
    if (request->type != REQUEST_CONNECT && request_only_if_cached(request) &&
        (connection->cachemap == nullptr || (connection->flags & CONN_REVALIDATING))) {
        only_if_cached_refused(connection);
        return;
    }
    if (request->type != REQUEST_CONNECT)
        encoding_towards_server(connection, plain_only);
    if (!route(connection))
        return;
    dispatch(connection);
}

// A body left on the client socket unread would be taken for the next
// request. A body the road never touched (the answer came before it was
// read) is read and dropped when its declared length fits the upload
// buffer; any other body that was neither read nor relayed whole ends the
// connection.
static void settle_request_body(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (request == nullptr || connection->client_keepalive == 0 || connection->client == nullptr ||
        (connection->flags & CONN_NO_CLIENT))
        return;
    if (request_body_left(connection)) {
        connection->client_keepalive = 0;
        return;
    }
    if ((connection->flags & CONN_BODY_STREAMED) || connection->body != nullptr ||
        !(request->flags & HEADER_HAS_LENGTH) || request->content_length == 0)
        return;
    if (http_transfer_discard(connection, SIDE_CLIENT) != 1)
        connection->client_keepalive = 0;
}

// What ended a request that had no answer, as its record and its line say:
// the stop cut it (503, the service went away); its client went away,
// closing or resetting its connection (499, as nginx records a client that
// closed its request); its client sent nothing more of its body for the
// I/O time-out (408, Request Timeout, as the body's read found it:
// BODY_BREAK_SILENT); or the road could not serve it (500).
struct NoAnswer {
    int status;
    std::string what;
};

static NoAnswer no_answer(CONNECTION_T* connection) {
    if (request_cut(connection))
        return {503, "the stop cut it"};
    Socket* client = connection->client;
    if (client == nullptr || (connection->flags & CONN_NO_CLIENT) || client->hung_up ||
        client->send_failed || client->input_ended || client->PeerClosed())
        return {499, "its client went away"};
    if (connection->body_break == BODY_BREAK_SILENT) {
        int seconds = general_section != nullptr ? general_section->timeout_get(connection) : 60;
        return {408, "its client sent nothing more of it for " + std::to_string(seconds) +
                         " seconds"};
    }
    return {500, "it could not be served"};
}

// Every request read from a client has its record, however its road ended:
// the road's stages set what they answered (a page, a redirect, a stage's
// own answer) and most write the record there; any record still unwritten
// is written here. A request that had no answer at all - its client broke
// off the body it was sending, streamed upstream or read for the checks,
// or the stop cut it - is recorded with a status that says what happened
// and the bytes its client got (none), and has its "request:" line.
static void record_unwritten(CONNECTION_T* connection) {
    if (connection->request == nullptr || access_record_written(connection))
        return;
    record_asked(connection);
    LogEntry& record = connection->log;
    if (record.status == 0) {
        NoAnswer why = no_answer(connection);
        record.status = why.status;
        putlog(LOG_REQUEST, "%s %s: no answer: %s", record.method.c_str(), record.url.c_str(),
               why.what.c_str());
    }
    access_record_write(connection);
}

void handle_request(CONNECTION_T* connection) {
    if (road_first_half(connection))
        road_second_half(connection);
    settle_request_body(connection);
    record_unwritten(connection);
}
