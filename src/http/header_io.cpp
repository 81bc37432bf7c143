// Header serialiser, sender, reader, Via/X-Cache and header variables; see
// header_io.h for the contract.
#include "http/header_io.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>

#include "core/daemon.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/loggable.h"
#include "core/mem.h"
#include "core/misc_time.h"
#include "filter/cookie_filter.h"
#include "http/http_text.h"
#include "http/upstream.h"
#include "http/url.h"
#include "net/connection.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

// Writes header text into a buffer; every piece of text that came from a
// peer or a rule goes through text(), which turns CR and LF into blanks.
class HeaderWriter {
public:
    explicit HeaderWriter(Filebuf* out) : out_(out) {}

    void literal(const char* text) { out_->Add(text, (unsigned)strlen(text)); }

    void text(const char* text)
    {
        if (text == NULL)
            return;
        const char* end = text + strlen(text);
        while (text < end) {
            size_t clean = strcspn(text, "\r\n");
            if (clean > 0)
                out_->Add(text, (unsigned)clean);
            text += clean;
            if (text < end) {
                out_->Add(" ", 1);
                text++;
            }
        }
    }

    void text(const std::string& value) { text(value.c_str()); }

    void number(long long value) { literal(std::to_string(value).c_str()); }

    // "<name>: <value>\r\n"
    void line(const char* name, const char* value)
    {
        text(name);
        literal(": ");
        text(value);
        literal("\r\n");
    }

    // The line only when the value is set.
    void field(const char* name, const char* value)
    {
        if (value != NULL)
            line(name, value);
    }

private:
    Filebuf* out_;
};

// A user name or password as it stands in a URL: every byte but letters,
// digits and "-._~" percent-encoded. (Form encoding would write a blank as
// '+', which the parent reads as a plus sign.)
std::string userinfo_encoded(const char* text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char* p = (const unsigned char*)text; *p != '\0'; p++) {
        if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' || *p == '~') {
            encoded += (char)*p;
        } else {
            encoded += '%';
            encoded += hex[*p >> 4];
            encoded += hex[*p & 0xF];
        }
    }
    return encoded;
}

const char* or_empty(const char* text)
{
    return text == NULL ? "" : text;
}

void start_line(HeaderWriter& out, const HEADER* header, int mode)
{
    if (header->type == RESPONSE_HTTP) {
        out.literal("HTTP/1.1 ");
        out.number(header->status);
        out.literal(" ");
        out.literal(code_to_error(header->status));
    } else if (header->type == REQUEST_ICAP) {
        out.text(or_empty(header->method));
        out.literal(" ");
        out.text(or_empty(header->url));
        out.literal(" ICAP/1.0");
    } else if (mode == HEADER_SEND_ORIGIN ||
               (header->type == REQUEST_TRANSPARENT && header->host == NULL)) {
        // An origin-form request whose host is still only in its Host header
        // (a request-body check sees it before the road completes it) goes
        // as the client wrote it: an absolute URL would name no host.
        out.text(or_empty(header->method));
        out.literal(" ");
        out.text(header_asks_whole_server(header) ? "*" : or_empty(header->path));
        out.literal(" HTTP/1.1");
    } else if (header->type == REQUEST_CONNECT) {
        out.literal("CONNECT ");
        out.text(or_empty(header->host));
        out.literal(":");
        out.number(header->port);
        out.literal(" HTTP/1.1");
    } else {
        // The absolute URL; with a user part it is written out here, as the
        // stored URL never carries one.
        out.text(or_empty(header->method));
        out.literal(" ");
        bool credentials = header->user != NULL && header->password != NULL;
        // The server as a whole, asked through a parent: the URL stays
        // without path, since "/" would ask about the root resource.
        bool whole_server = header_asks_whole_server(header);
        if (!credentials && !whole_server && header->url != NULL) {
            out.text(header->url);
        } else {
            out.text(or_empty(header->scheme));
            out.literal("://");
            if (credentials) {
                out.literal(userinfo_encoded(header->user).c_str());
                if (header->password[0] != '\0') {
                    out.literal(":");
                    out.literal(userinfo_encoded(header->password).c_str());
                }
                out.literal("@");
            }
            out.text(or_empty(header->host));
            out.literal(":");
            out.number(header->port);
            if (!whole_server)
                out.text(or_empty(header->path));
        }
        out.literal(" HTTP/1.1");
    }
    out.literal("\r\n");
}

void header_lines(HeaderWriter& out, const HEADER* header, const header_send_context_t& context)
{
    const HeaderLines& lines = header_written_lines(header);
    bool response = header->type == RESPONSE_HTTP;
    const char* host = header->host;
    if (host == NULL && context.request != NULL)
        host = context.request->host;
    for (const HTTP_HEADER& line : lines) {
        const char* name = line.name.c_str();
        // The cookie filter only passes or drops a cookie, so a passing line
        // goes on exactly as it came: rebuilding it could change what the
        // browser stores (attribute order, "sid=; Max-Age=0").
        if (header->type != REQUEST_ICAP && context.cookie_check != NULL &&
            (strncasecmp(name, "Set-Cookie", 10) == 0 || strncasecmp(name, "Cookie", 6) == 0)) {
            CookieHeader cookie(line.value);
            int direction = response ? COOKIE_INCOMING : COOKIE_OUTGOING;
            if (context.cookie_check(context.cookie_argument, direction, cookie) == 0) {
                if (response)
                    putlog(LOG_COOKIEFILTER, "blocked: incoming from %s", or_empty(host));
                else
                    putlog(LOG_COOKIEFILTER, "blocked: outgoing to %s", or_empty(host));
                continue;
            }
        }
        if (line.passthrough == 1)
            out.line(name, line.value.c_str());
    }
}

void origin_and_parent_lines(HeaderWriter& out, const HEADER* header)
{
    out.field("Authorization", header->authorization);
    out.field("If-Modified-Since", header->if_modified_since);
    out.field("Referer", header->referer);
    out.field("User-Agent", header->user_agent);
    out.field("Range", header->range);
    out.field("Accept-Encoding", header->accept_encoding);
    // A request body's coding: without it the origin would take the coded
    // bytes for the content itself.
    out.field("Content-Encoding", header->content_encoding);
    if (header->host != NULL) {
        out.literal("Host: ");
        out.text(header->host);
        if (header->type == REQUEST_CONNECT || header->port != protocol_port(header->scheme)) {
            out.literal(":");
            out.number(header->port);
        }
        out.literal("\r\n");
    } else {
        out.field("Host", header->host_header);
    }
    out.literal("Connection: keep-alive\r\n");
    out.field("X-Forwarded-For", header->x_forwarded_for);
    out.field("Via", header->via);
    out.field("Encapsulated", header->encapsulated);
    out.literal("\r\n");
}

// A parent's challenges, while the record holds one: every line received
// as it came, in order, since a client reads one challenge per line (one
// line of them all would be read as one challenge); the field alone for a
// header made here. Once the field is cleared (this proxy answered the
// parent itself) none goes on.
void proxy_challenges(HeaderWriter& out, const HEADER* header)
{
    if (header->proxy_authenticate == NULL)
        return;
    bool received = false;
    for (const HTTP_HEADER& line : header->lines) {
        if (strcasecmp(line.name.c_str(), "Proxy-Authenticate") != 0)
            continue;
        out.line("Proxy-Authenticate", line.value.c_str());
        received = true;
    }
    if (!received)
        out.line("Proxy-Authenticate", header->proxy_authenticate);
}

void response_lines(HeaderWriter& out, const HEADER* header, const header_send_context_t& context)
{
    out.field("Cache-Control", header->cache_control);
    out.field("Expires", header->expires);
    out.field("Last-Modified", header->last_modified);
    out.field("Location", header->location);
    out.field("WWW-Authenticate", header->www_authenticate);
    proxy_challenges(out, header);
    out.field("Content-Encoding", header->content_encoding);
    out.field("Via", header->via);
    bool transparent = context.request != NULL && context.request->type == REQUEST_TRANSPARENT;
    const char* connection = context.client_keepalive ? "keep-alive" : "close";
    out.line(transparent ? "Connection" : "Proxy-Connection", connection);
    // A client reads Connection (RFC 9112 9.3): a connection that ends after
    // this answer says "close" there too, and an HTTP/1.0 client, whose
    // connections end unless it is told otherwise, hears that it stays.
    bool client_10 = context.request != NULL && context.request->version == HTTP_VERSION_10;
    if (!transparent && (!context.client_keepalive || client_10))
        out.line("Connection", connection);
    out.field("X-Cache", header->x_cache);
    out.field("Age", header->age);
    out.field("Warning", header->warning);
    if (header->www_authenticate != NULL)
        out.literal("Proxy-support: Session-Based-Authentication\r\n");
    out.literal("\r\n");
}

// One piece of a header text for the log: a line that carries a secret
// (by the name the parsers read, so no blank or fold hides it) becomes its
// name and "***", with the line end it came with.
// Header lines whose value is a URL, which may carry a password in its
// user part.
bool header_url_name(std::string_view name)
{
    for (const char* url_name : {"Referer", "Location", "Content-Location"})
        if (name.size() == strlen(url_name) && strncasecmp(name.data(), url_name, name.size()) == 0)
            return true;
    return false;
}

void logged_piece(const char* begin, const char* end, std::string_view name, void* argument)
{
    std::string& shown = *static_cast<std::string*>(argument);
    if (name.empty() || !header_secret_name(name.data(), name.size())) {
        size_t from = shown.size();
        shown.append(begin, (size_t)(end - begin));
        if (!name.empty() && header_url_name(name)) {
            // The value: after the ':' and its blanks (a fold's line end
            // too), to the end of its line.
            size_t value = shown.find(':', from);
            if (value == std::string::npos)
                return;
            value = shown.find_first_not_of(" \t\r\n", value + 1);
            if (value == std::string::npos)
                return;
            size_t value_end = shown.find_first_of("\r\n", value);
            if (value_end == std::string::npos)
                value_end = shown.size();
            size_t at = 0, size = 0;
            if (value < value_end &&
                url_password_span(shown.data() + value, value_end - value, &at, &size))
                shown.replace(value + at, size, "***");
        }
        return;
    }
    shown.append(name.data(), name.size());
    shown += ": ***";
    if (end > begin && end[-1] == '\n')
        shown += end - begin >= 2 && end[-2] == '\r' ? "\r\n" : "\n";
}

int connection_cookie_check(void* argument, int direction, CookieHeader& cookie)
{
    if (cookie_section == NULL)
        return 1;
    return cookie_section->check(direction, (CONNECTION_T*)argument, cookie);
}

// How long the first wait for a server's answer watches the server alone:
// long enough for a nearby origin to answer, short enough that a client
// that goes away meanwhile still ends the wait at once, as far as it can
// tell.
const long long SERVER_ALONE_WAIT_MS = 8;

// When a header block must have come: its first byte within the idle wait
// counted from the start of the reading, and then the whole block within
// the time-out counted from that byte, however steadily it comes (a peer
// that sends a byte now and then holds its worker no longer than one that
// stops). Blank lines before the block belong to the idle wait.
class BlockClock {
public:
    BlockClock(int idle_seconds, int timeout_seconds)
        : idle_seconds_(idle_seconds), timeout_seconds_(timeout_seconds),
          entered_ms_(monotonic_milliseconds()), last_read_ms_(entered_ms_)
    {
    }

    // Bytes came now.
    void received() { last_read_ms_ = monotonic_milliseconds(); }

    // Whether bytes of the block itself (not blank lines before it) wait:
    // the first time they do, the block began with the read that brought
    // them.
    void block_pending(bool pending)
    {
        if (pending && begun_ms_ < 0)
            begun_ms_ = last_read_ms_;
    }

    // Milliseconds from the block's first byte to now; 0 before it.
    long long since_begun() const
    {
        return begun_ms_ < 0 ? 0 : monotonic_milliseconds() - begun_ms_;
    }

    // Milliseconds left to wait: -1 without a limit, 0 once it has passed.
    long long left() const
    {
        bool begun = begun_ms_ >= 0;
        int seconds = begun ? timeout_seconds_ : idle_seconds_;
        if (seconds <= 0)
            return -1;
        long long end = (begun ? begun_ms_ : entered_ms_) + (long long)seconds * 1000;
        long long left = end - monotonic_milliseconds();
        return left > 0 ? left : 0;
    }

private:
    int idle_seconds_;
    int timeout_seconds_;
    long long entered_ms_;
    long long last_read_ms_;
    long long begun_ms_ = -1;
};

// "\n" or "\r\n"
bool is_empty_line(const char* line, int length)
{
    return (length == 1 && line[0] == '\n') || (length == 2 && line[0] == '\r' && line[1] == '\n');
}

std::string version_text(CONNECTION_T* connection)
{
    auto found = connection->variables.find("VERSION");
    return found != connection->variables.end() ? found->second : product_version;
}

// "<old>, <addition>" or "<addition>"
void append_listed(char*& field, const std::string& addition)
{
    std::string value = field != NULL ? std::string(field) + ", " + addition : addition;
    free(field);
    field = xstrndup(value.data(), value.size());
    if (field == NULL)
        FATAL_ALLOC("src/header_io", value.size() + 1);
}

} // namespace

bool header_secret_name(const char* name, size_t length)
{
    static const char* const names[] = {"Cookie",        "Set-Cookie", "Cookie2", "Set-Cookie2",
                                        "Authorization", "Proxy-Authorization"};
    for (const char* secret : names)
        if (length == strlen(secret) && strncasecmp(name, secret, length) == 0)
            return true;
    return false;
}

namespace {

// The password of an absolute URL's user part in a request line (an ftp://
// URL carries one, as curl writes it beside its Authorization) becomes
// "***", like the secret header lines - also where a blank, a '/' or a
// '#' in it keeps the line from reading as a URL with a password
// (request_target_password_span).
void start_line_password_hidden(std::string& shown)
{
    // The target is the second word; the line may go on after it, to its
    // LF (a bare CR before it is part of the line, as it is of the target
    // the record names).
    size_t line_end = shown.find('\n');
    if (line_end == std::string::npos)
        line_end = shown.size();
    if (line_end > 0 && shown[line_end - 1] == '\r')
        line_end--;
    size_t method = shown.find_first_not_of(" \t");
    if (method == std::string::npos || method > line_end)
        return;
    size_t target = shown.find_first_of(" \t", method);
    if (target == std::string::npos || target > line_end)
        return;
    target = shown.find_first_not_of(" \t", target);
    if (target == std::string::npos || target > line_end)
        return;
    size_t at = 0, size = 0;
    if (request_target_password_span(shown.data() + target, line_end - target, &at, &size))
        shown.replace(target + at, size, "***");
}

} // namespace

std::string header_text_for_log(const char* text)
{
    std::string shown;
    header_text_lines(text, logged_piece, &shown);
    start_line_password_hidden(shown);
    return shown;
}

void header_serialise(Filebuf* buffer, const HEADER* header, const header_send_context_t& context,
                      int mode)
{
    HeaderWriter out(buffer);
    start_line(out, header, mode);
    header_lines(out, header, context);

    if (header->content_type != NULL && header->content_type[0] != '\0')
        out.line("Content-Type", header->content_type);
    // Chunked framing wins: a length beside it would let the next party
    // frame the body differently.
    if (header->chunked)
        out.literal("Transfer-Encoding: chunked\r\n");
    else if (header->flags & HEADER_HAS_LENGTH)
        out.line("Content-Length", std::to_string(header->content_length).c_str());

    if (mode == HEADER_SEND_RESPONSE) {
        response_lines(out, header, context);
        return;
    }
    if (mode == HEADER_SEND_PARENT) {
        out.literal("Proxy-Connection: keep-alive\r\n");
        // Only the parent's own credentials: what the client sent to log in
        // here is this proxy's business and never travels further.
        out.field("Proxy-Authorization", context.parent_auth);
    }
    // The client's cache directives, all its lines as one list, go to an
    // origin as to a parent (RFC 9111 5.2): a reload must reach a cache
    // that stands in front of the origin.
    out.field("Cache-Control", header->cache_control);
    origin_and_parent_lines(out, header);
}

void header_send_filebuf(Filebuf* out, HEADER* header, CONNECTION_T* connection, int mode)
{
    header_send_context_t context;
    context.request = connection->request;
    context.parent_auth = connection->parent_auth;
    // A request body still on the client socket ends the connection after
    // the answer (the road settles it so); the answer says it already.
    context.client_keepalive = connection->client_keepalive && !request_body_left(connection);
    context.cookie_check = connection_cookie_check;
    context.cookie_argument = connection;
    header_serialise(out, header, context, mode);
}

// A new buffer per header cost a 64 KiB block allocated and released twice
// a request, and each time the allocator sorted its small free blocks. The
// first block is a small one, so that growing it clears nothing.
Filebuf& header_text_buffer()
{
    static thread_local Filebuf text;
    text.StartSmall();
    text.Resize(0);
    return text;
}

void header_send(HEADER* header, CONNECTION_T* connection, int side, int mode)
{
    if (side == SIDE_CLIENT && (connection->flags & CONN_NO_CLIENT))
        return;
    Filebuf& text = header_text_buffer();
    header_send_filebuf(&text, header, connection, mode);
    Socket* socket = side == SIDE_CLIENT ? connection->client : connection->server;
    if (socket != NULL)
        socket->MarkOverhead(text.size);
    net_filebuf_send(&text, connection, side);
    if (socket != NULL)
        socket->Flush();
}

void header_hold_for_body(HEADER* header, CONNECTION_T* connection, int mode)
{
    if ((connection->flags & CONN_NO_CLIENT) || connection->client == NULL)
        return;
    Filebuf& text = header_text_buffer();
    header_send_filebuf(&text, header, connection, mode);
    connection->client->NoDelayOnce();
    connection->client->Hold(text.data, text.size);
}

void header_send_interim(HEADER* header, CONNECTION_T* connection)
{
    if ((connection->flags & CONN_NO_CLIENT) || connection->client == NULL)
        return;
    header_send_context_t context;
    context.request = connection->request;
    context.cookie_check = connection_cookie_check;
    context.cookie_argument = connection;
    Filebuf& text = header_text_buffer();
    HeaderWriter out(&text);
    start_line(out, header, HEADER_SEND_RESPONSE);
    header_lines(out, header, context);
    out.field("Via", header->via);
    out.literal("\r\n");
    connection->client->MarkOverhead(text.size);
    net_filebuf_send(&text, connection, SIDE_CLIENT);
    connection->client->Flush();
}

void header_send_before_body(HEADER* header, CONNECTION_T* connection, uint64_t body_size)
{
    if (body_size > 0 && !(connection->flags & CONN_HEAD))
        header_hold_for_body(header, connection, HEADER_SEND_RESPONSE);
    else
        header_send(header, connection, SIDE_CLIENT, HEADER_SEND_RESPONSE);
}

void header_send_redirect(CONNECTION_T* connection, const std::string& location)
{
    HEADER* answer = header_new();
    answer->type = RESPONSE_HTTP;
    answer->status = 302;
    answer->content_length = 0;
    answer->flags |= HEADER_HAS_LENGTH;
    answer->location = xstrndup(location.data(), location.size());
    if (answer->location == NULL)
        FATAL_ALLOC("src/header_io", location.size() + 1);
    // The proxy's own answer, recorded as its pages are.
    LogEntry& record = connection->log;
    record.set_cachecode(CACHECODE_TCP_MISS)->set_peercode(PEERCODE_DIRECT);
    record.peer = "kestrivan";
    record.status = answer->status;
    record.size = 0;
    record.mime = "-";
    connection->flags |= CONN_OWN_ANSWER;
    header_send(answer, connection, SIDE_CLIENT, HEADER_SEND_RESPONSE);
    http_header_free(answer);
}

namespace {

std::atomic<size_t> block_limit{HEADER_BLOCK_MAX};

} // namespace

size_t header_block_max()
{
    return block_limit.load(std::memory_order_relaxed);
}

void header_block_max_set(size_t limit)
{
    block_limit.store(limit, std::memory_order_relaxed);
}

size_t header_returned_block_max()
{
    return 2 * header_block_max();
}

char* header_get(CONNECTION_T* connection, int side, int timeout)
{
    return header_get(connection, side, timeout, NULL);
}

bool header_block_whole(const char* text)
{
    size_t length = text != NULL ? strlen(text) : 0;
    return length >= 3 && memcmp(text + length - 3, "\n\r\n", 3) == 0;
}

char* header_get(CONNECTION_T* connection, int side, int timeout, int* refusal, size_t block_max,
                 bool* timed_out, int idle_wait, long long* block_ms)
{
    if (refusal != NULL)
        *refusal = 0;
    if (timed_out != NULL)
        *timed_out = false;
    if (block_ms != NULL)
        *block_ms = 0;
    Socket* reading = side == SIDE_CLIENT ? connection->client : connection->server;
    if (reading == NULL)
        return NULL;
    if (block_max == 0)
        block_max = header_block_max();
    // The lines of the block stay where they arrived, at the front of the
    // read buffer, until the block is whole (or refused): a header takes the
    // memory of what came once, as it comes, and only the header found is
    // copied out. A line is taken only once its LF is there, so no read ever
    // waits without the time-out; the bytes after the last whole line are
    // searched for their LF once, not again with every piece that arrives.
    size_t used = 0;     // bytes of the block's whole lines
    size_t searched = 0; // bytes after them already searched for a LF
    size_t closing = 0;  // length of the empty line that ended the block
    size_t bare_cr_checked = 0; // bytes of those lines looked at for a bare CR
    // The most bytes the read buffer held meanwhile: what of it was touched.
    unsigned buffered_most = 0;
    int lines = 0;
    bool complete = false;
    int refused = 0;
    bool received_unwaited = false;
    BlockClock clock(idle_wait > 0 ? idle_wait : timeout, timeout);

    for (;;) {
        // Blank lines before the block leave the buffer together, in one
        // move: taken one by one, a peer pouring them out would have the
        // rest of the buffer moved for each.
        size_t blank = 0;
        while (blank + used + searched < reading->read_pending) {
            const char* begin = reading->read_buffer + blank + used;
            const char* line_feed = (const char*)memchr(
                begin + searched, '\n', reading->read_pending - blank - used - searched);
            if (line_feed == NULL) {
                searched = reading->read_pending - blank - used;
                break;
            }
            searched = 0;
            size_t line_length = (size_t)(line_feed - begin) + 1;
            if (is_empty_line(begin, (int)line_length)) {
                if (lines == 0) {
                    blank += line_length;
                    continue;
                }
                closing = line_length;
                complete = true;
                break;
            }
            if (blank > 0) {
                // The block's first line: from here on it is at the front.
                reading->TakeBuffered((unsigned)blank);
                blank = 0;
                begin = reading->read_buffer;
            }
            if (line_length > block_max - used) {
                refused = lines == 0 ? 414 : 431;
                break;
            }
            // A NUL would end the text early: what follows it would be
            // read by nobody here but by the next party.
            if (side == SIDE_CLIENT && memchr(begin, '\0', line_length) != NULL) {
                refused = 400;
                break;
            }
            used += line_length;
            lines++;
        }
        if (blank > 0)
            reading->TakeBuffered((unsigned)blank);
        if (reading->read_pending > buffered_most)
            buffered_most = reading->read_pending;
        if (complete || refused)
            break;
        // Before waiting for more: a bare CR dooms the block whatever
        // follows, and "\r\r\n" is an empty line to some readers, so the
        // peer may be waiting for the answer already. The block ends with
        // the line that holds it, for the parser to refuse at once. (A
        // block that came whole is left to the parser's own look: no line
        // is searched twice on the way of every request.)
        if (used > bare_cr_checked) {
            const char* lines_read = reading->read_buffer;
            const char* bare_cr =
                first_bare_cr(lines_read + bare_cr_checked, used - bare_cr_checked);
            bare_cr_checked = used;
            if (bare_cr != NULL) {
                const char* line_end =
                    (const char*)memchr(bare_cr, '\n', (size_t)(lines_read + used - bare_cr));
                used = (size_t)(line_end - lines_read) + 1;
                complete = true;
                break;
            }
        }
        // Blank lines before the block have left the buffer: what is left
        // is the block's.
        clock.block_pending(reading->read_pending > 0);
        // A partial line that can no longer fit is refused without waiting
        // for its end.
        if (reading->read_pending - used > block_max - used + 1) {
            refused = lines == 0 ? 414 : 431;
            break;
        }

        // A client's request is mostly there already when its worker comes
        // to read it (the client pool or the keep-alive linger saw it
        // arrive): one receive without waiting spares the poll. A server's
        // answer never is, right after the request went out.
        if (side == SIDE_CLIENT && !received_unwaited) {
            received_unwaited = true;
            int got = reading->Read(NULL, -1, 0);
            if (got > 0) {
                clock.received();
                continue;
            }
            if (got == 0)
                break;
        }

        long long left = clock.left();
        if (left == 0) {
            if (timed_out != NULL)
                *timed_out = true;
            break;
        }
        int wait = left > INT_MAX ? INT_MAX : (int)left;
        // A nearby server's answer comes within a few milliseconds: the
        // receive waits for it itself (one system call, where a poll and a
        // receive were two), at most SERVER_ALONE_WAIT_MS; a longer wait
        // watches the client too.
        if (side == SIDE_SERVER && !received_unwaited) {
            received_unwaited = true;
            long long first =
                wait == -1 || wait > SERVER_ALONE_WAIT_MS ? SERVER_ALONE_WAIT_MS : wait;
            int got = reading->ReadWithin((int64_t)first * 1000, (int64_t)first * 1000);
            if (got > 0) {
                clock.received();
                continue;
            }
            if (got == 0 || errno != EAGAIN)
                break;
            continue; // the time-out check above ends the loop
        }
        Socket* other = side == SIDE_CLIENT ? connection->server : connection->client;
        struct pollfd watched[2] = {{reading->fd, POLLIN, 0}, {-1, POLLIN, 0}};
        nfds_t count = 1;
        // A peer that keeps sending while the header is awaited cannot grow
        // memory: beyond NET_READ_AHEAD_MAX its bytes wait where they are.
        if (other != NULL && other->read_pending < NET_READ_AHEAD_MAX) {
            watched[1].fd = other->fd;
            if (side == SIDE_SERVER)
                watched[1].events = net_client_watch_events(other);
            count = 2;
        }
        int ready = poll(watched, count, wait);
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, poll failed, socket unavailable",
                   errno, strerror(errno), "header_get");
            break;
        }
        if (ready == 0)
            continue; // the time-out check above ends the loop
        if (watched[0].revents & POLLIN) {
            if (reading->Read(NULL, -1) <= 0)
                break;
            clock.received();
        } else if (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            break;
        }
        if (count == 2 && side == SIDE_SERVER && watched[1].revents != 0) {
            // A client that half-closed after its request still waits for
            // the answer; one that reset or failed is gone, and nobody waits.
            if (net_client_watch(other, watched[1].revents) == CLIENT_GONE) {
                other->hung_up = true;
                connection->client_keepalive = 0;
                break;
            }
        } else if (count == 2 && (watched[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
            if (other->Read(NULL, -1) <= 0) {
                delete connection->server;
                connection->server = NULL;
            }
        }
    }

    if (refused == 400) {
        putlog(LOG_SECURITY, "[IP:%s] request: header holding a NUL byte refused",
               or_empty(connection->client_ip));
    } else if (refused) {
        putlog(LOG_SECURITY, "[IP:%s] %s: header longer than %d characters refused",
               or_empty(connection->client_ip), side == SIDE_CLIENT ? "request" : "response",
               (int)block_max);
    }
    // The block leaves the read buffer: whole with its closing line, else
    // the lines read so far. A refused block stays unread, whole, at the
    // front of the buffer: the caller's record names what it asked.
    char* text = NULL;
    if (!refused && used > 0) {
        // Not cleared: the copy fills every byte.
        text = (char*)xrealloc_uncleared(NULL, used + (complete ? 3 : 1));
        if (text == NULL)
            FATAL_ALLOC("src/header_io", used + 3);
        memcpy(text, reading->read_buffer, used);
        memcpy(text + used, complete ? "\r\n" : "", complete ? 3 : 1);
    }
    if (!refused)
        reading->TakeBuffered((unsigned)(used + closing));
    // A read buffer that held a large header and holds nothing more goes:
    // its pages would stay with the connection for the whole request.
    if (buffered_most > HEADER_BUFFER_KEPT && reading->read_pending == 0)
        reading->XfertoFilebuf(NULL, 0);
    if (refused && refusal != NULL)
        *refusal = refused;
    if (block_ms != NULL)
        *block_ms = clock.since_begun();
    return text;
}

// This proxy's Via entry for a message received in `version`: the
// received protocol comes first (RFC 9110 7.6.3), its name left out as
// "HTTP" is, then the address and port the client reached.
static std::string via_entry(CONNECTION_T* connection, int version)
{
    return std::string(version == HTTP_VERSION_11 ? "1.1 " : "1.0 ") +
           or_empty(connection->interface_ip) + ":" + std::to_string(connection->port) +
           " (Kestrivan " + version_text(connection) + ")";
}

void via_header_update(CONNECTION_T* connection)
{
    HEADER* request = connection->request;
    if (request == NULL)
        return;
    append_listed(request->via, via_entry(connection, request->version));
}

void via_response_update(CONNECTION_T* connection, HEADER* response)
{
    if (response == NULL)
        return;
    append_listed(response->via, via_entry(connection, response->version));
}

void xcache_header_update(CONNECTION_T* connection, int miss)
{
    HEADER* response = connection->response;
    if (response == NULL)
        return;
    std::string addition =
        std::string(miss ? "MISS" : "HIT") + " from Kestrivan " + version_text(connection);
    append_listed(response->x_cache, addition);
}

// "<prefix>[<name in lower case, at most 1023 characters>]" into `key`.
static void header_variable_name(std::string& key, const std::string& prefix,
                                 const std::string& name)
{
    key.assign(prefix);
    key += '[';
    size_t name_start = key.size();
    key.append(name, 0, 1023);
    for (size_t i = name_start; i < key.size(); i++)
        if (key[i] >= 'A' && key[i] <= 'Z')
            key[i] = (char)(key[i] - 'A' + 'a');
    key += ']';
}

void header_variables(template_variables& variables, const std::string& prefix,
                      const HeaderLines& lines)
{
    std::string key;
    for (const HTTP_HEADER& line : lines) {
        header_variable_name(key, prefix, line.name);
        variables[key] = line.value;
    }
}

void header_variables(CONNECTION_T* connection, std::string prefix, HeaderLines& lines)
{
    // Built in one kept string and stored in the connection's kept slots:
    // no allocation once a connection has served a request or two.
    static thread_local std::string key;
    for (const HTTP_HEADER& line : lines) {
        header_variable_name(key, prefix, line.name);
        connection->variables.Set(key, line.value);
    }
}
