#include "http/proto_http.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <string>

#include "auth/parent_auth.h"
#include "auth/profiles.h"
#include "cache/cache.h"
#include "cache/freshness.h"
#include "cache/hstream.h"
#include "cache/prefetch.h"
#include "cache/validators.h"
#include "config/general.h"
#include "core/decode_memory.h"
#include "core/extensions.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/http_date.h"
#include "core/misc_time.h"
#include "core/output_hold.h"
#include "filter/header_filter.h"
#include "filter/mime.h"
#include "filter/redirect.h"
#include "http/answer_body.h"
#include "http/body_coding.h"
#include "http/body_range.h"
#include "http/body_sniff.h"
#include "http/chunk_framing.h"
#include "http/expect_continue.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/http_text.h"
#include "http/protocol.h"
#include "http/upstream.h"
#include "http/url_commands.h"
#include "iface/interface.h"
#include "iface/stats.h"
#include "iface/templates.h"
#include "net/answer_count.h"
#include "net/connection.h"
#include "net/copy_served.h"
#include "net/network.h"
#include "net/relay.h"
#include "net/socket.h"
#include "scan/unexamined.h"

// Largest piece handed to the relay functions, whose lengths are int.
static const int64_t PIECE_MAX = 1 << 30;
// A chunk-size line longer than this is not a chunk-size line.
static const int CHUNK_LINE_MAX = 64;
// Interim (1xx) answers read before the final one: a server that sends
// them without end holds the client no longer than this many waits.
static const int INTERIM_ANSWERS_MAX = 32;

static const char* client_address(CONNECTION_T* connection) {
    return connection->client_ip != nullptr ? connection->client_ip : "";
}

static bool has_command(CONNECTION_T* connection, const char* name) {
    return url_command_find(connection->url_commands, name) != nullptr;
}

static Socket* side_socket(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->server : connection->client;
}

static HEADER* side_header(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->response : connection->request;
}

static void replace_text(char*& field, const char* text) {
    free(field);
    field = nullptr;
    if (text == nullptr)
        return;
    field = xstrdup(text);
    if (field == nullptr)
        FATAL_ALLOC("src/proto_http", static_cast<unsigned>(strlen(text) + 1));
}

int http_send_body(CONNECTION_T* connection, Filebuf* body) {
    if (connection->flags & CONN_HEAD)
        return 0;
    return net_filebuf_send(body, connection, SIDE_CLIENT);
}

int protocol_http_read_callback(void* argument, unsigned length, char* data) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(argument);
    HEADER* response = connection->response;
    if (connection->htmlstream != nullptr &&
        (response == nullptr || response->content_encoding == nullptr))
        connection->htmlstream->Add(data, length);
    if (connection->cachemap != nullptr && (connection->flags & CONN_CACHE_STORE) &&
        cache_section->add(connection->cachemap, data, length) == -1 &&
        (connection->flags & CONN_PREFETCH))
        return -1;
    uint64_t allowance = static_cast<uint64_t>(connection->down_allowance);
    // A body exactly the size of the allowance passes; a byte more fails,
    // and so does a piece the quotas have no room for any more (other
    // connections of the client may have taken it): the piece is not passed
    // on, nor counted as received.
    if (length > allowance ||
        (quota_limits(connection, QUOTA_DOWN) &&
         !quota_cover(connection, QUOTA_DOWN,
                      static_cast<uint64_t>(connection->bytes_down) + length))) {
        connection->down_allowance = 0;
        connection->flags |= CONN_TRANSFER_FAILED | CONN_DOWNLOAD_LIMIT;
        return -1;
    }
    connection->bytes_down += length;
    if (connection->down_allowance != -1)
        connection->down_allowance -= length;
    buffertimeout_check(connection);
    return 0;
}

// The read callback on the upstream socket while a response body moves;
// the proxy's own requests count nothing. Returns the id, or NO_CALLBACK.
static const int NO_CALLBACK = -1;

static int callback_add(CONNECTION_T* connection, int side) {
    if (side != SIDE_SERVER || (connection->flags & CONN_INTERNAL) || connection->server == nullptr)
        return NO_CALLBACK;
    return connection->server->CallBackAdd(protocol_http_read_callback, connection,
                                           SOCKET_EVENT_READ);
}

static void callback_remove(CONNECTION_T* connection, int id) {
    if (id != NO_CALLBACK && connection->server != nullptr)
        connection->server->CallBackRemove(id);
}

static void callback_mask(CONNECTION_T* connection, int id, bool on) {
    if (id != NO_CALLBACK && connection->server != nullptr)
        connection->server->CallBackMaskSet(id, on ? SOCKET_EVENT_READ : 0);
}

static int line_timeout(CONNECTION_T* connection) {
    return general_section->timeout_get(connection);
}

// One line of chunk framing from the side's socket into line (room for
// CHUNK_LINE_MAX characters); the GetLine result.
static int chunk_line(CONNECTION_T* connection, int side, char (&line)[CHUNK_LINE_MAX]) {
    Socket* socket = side_socket(connection, side);
    return socket != nullptr ? socket->GetLine(line, sizeof line, line_timeout(connection)) : -1;
}

// The size a chunk-size line of `got` characters states, or -1.
static int chunk_size_of(const char* line, int got) {
    // A line cut by the buffer is no size line: its digits went on.
    if (got >= CHUNK_LINE_MAX - 1 && line[got - 1] != '\n')
        return -1;
    return chunk_size_parse(line, static_cast<size_t>(got));
}

int next_chunksize(CONNECTION_T* connection, int side) {
    char line[CHUNK_LINE_MAX];
    int got = chunk_line(connection, side, line);
    return got > 0 ? chunk_size_of(line, got) : -1;
}

// A client whose request body breaks its chunk framing (as opposed to one
// that went away) is told so.
static void framing_broken(CONNECTION_T* connection, int side) {
    if (side != SIDE_SERVER)
        connection->body_break = BODY_BREAK_FRAMING;
}

// A line of a request body's chunk framing that did not come (`got`, the
// line read's result, 0 or less; `error`, its errno): a line that ran past
// the longest line read (a trailer line is refused as an over-long header
// line is, a size line as framing that broke), or a client that sent
// nothing more of it for the I/O time-out. A client that closed or reset
// its connection needs no mark: its socket tells it.
static void framing_line_missing(CONNECTION_T* connection, int side, int got, int error,
                                 bool trailer) {
    if (side == SIDE_SERVER)
        return;
    if (got == -1 && error == EMSGSIZE) {
        connection->body_break = trailer ? BODY_BREAK_LINE_TOO_LONG : BODY_BREAK_FRAMING;
        return;
    }
    Socket* client = connection->client;
    if (got == 0 || client == nullptr || client->input_ended || client->hung_up ||
        client->PeerClosed())
        return;
    connection->body_break = BODY_BREAK_SILENT;
}

// After a chunk's data: its line end. False when it is not there.
static bool chunk_end(CONNECTION_T* connection, int side) {
    char line[CHUNK_LINE_MAX];
    int got = chunk_line(connection, side, line);
    int error = errno;
    if (got > 0 && chunk_data_end(line, static_cast<size_t>(got)))
        return true;
    // Data longer than its chunk's size.
    if (got > 0)
        framing_broken(connection, side);
    else
        framing_line_missing(connection, side, got, error, false);
    return false;
}

// Trailer lines a body may end with; more break it, as a line that is no
// field line does.
static const int TRAILER_LINES_MAX = 100;

// After the last chunk: trailer lines up to the empty line, so that nothing
// of this body is left on the socket for the next message. A line that is
// no field line breaks the body (http/chunk_framing.h).
static bool chunk_trailer(CONNECTION_T* connection, int side) {
    Socket* socket = side_socket(connection, side);
    if (socket == nullptr)
        return false;
    bool field_before = false;
    for (int lines = 0; lines <= TRAILER_LINES_MAX; lines++) {
        // Judged where it lies in the read buffer: a long line whole,
        // without a copy.
        int length = socket->PeekLine(line_timeout(connection));
        if (length <= 0) {
            framing_line_missing(connection, side, length, errno, true);
            return false;
        }
        TrailerLine line = chunk_trailer_line(socket->read_buffer, static_cast<size_t>(length),
                                              side == SIDE_SERVER, &field_before);
        socket->TakeBuffered(static_cast<unsigned>(length));
        if (line == TRAILER_END)
            return true;
        if (line == TRAILER_BROKEN)
            break;
    }
    framing_broken(connection, side);
    return false;
}

static void transfer_failed(CONNECTION_T* connection) {
    connection->flags |= CONN_TRANSFER_FAILED;
}

// The size line of the next chunk, read with the body callback masked off
// (its bytes are framing, not body); after the last chunk its trailer too.
// The size, 0 at the end of the body, -1 for a broken body (marked failed).
static int chunk_begin(CONNECTION_T* connection, int side, int id) {
    callback_mask(connection, id, false);
    char line[CHUNK_LINE_MAX];
    int got = chunk_line(connection, side, line);
    int error = errno;
    int size = got > 0 ? chunk_size_of(line, got) : -1;
    if (got > 0 && size < 0)
        framing_broken(connection, side);
    else if (got <= 0)
        framing_line_missing(connection, side, got, error, false);
    if (size == 0 && !chunk_trailer(connection, side))
        size = -1;
    callback_mask(connection, id, true);
    if (size < 0)
        transfer_failed(connection);
    return size;
}

// The line end after a chunk's data; false (marked failed) when missing.
static bool chunk_finish(CONNECTION_T* connection, int side, int id) {
    callback_mask(connection, id, false);
    bool ended = chunk_end(connection, side);
    callback_mask(connection, id, true);
    if (!ended)
        transfer_failed(connection);
    return ended;
}

// Reads len bytes (any size) into fb (NULL: dropped). 1 when all came.
// `cap`: the most fb may hold, for a caller that bounds the body itself; 0
// leaves the relay's own cap.
static int read_length(CONNECTION_T* connection, Filebuf* fb, int side, uint64_t len,
                       uint64_t cap = 0) {
    while (len > 0) {
        int piece = static_cast<int>(len > static_cast<uint64_t>(PIECE_MAX) ? PIECE_MAX : len);
        int read = cap != 0 ? net_filebuf_read_within(fb, connection, side, piece, cap)
                            : net_filebuf_read(fb, connection, side, piece);
        if (read != 1) {
            transfer_failed(connection);
            return 0;
        }
        len -= static_cast<uint64_t>(piece);
    }
    return 1;
}

// Where the reading of a body begins: a client that holds its request
// body back for a 100 Continue gets it now.
static void body_begins(CONNECTION_T* connection, int side) {
    if (side == SIDE_CLIENT)
        continue_before_body(connection);
}

// Reads the side's body into fb (NULL: dropped). 1 when read whole.
static int read_body(CONNECTION_T* connection, Filebuf* fb, int side) {
    HEADER* header = side_header(connection, side);
    body_begins(connection, side);
    int id = callback_add(connection, side);
    if (header->flags & HEADER_HAS_LENGTH) {
        read_length(connection, fb, side, header->content_length);
    } else if (header->chunked) {
        for (;;) {
            int size = chunk_begin(connection, side, id);
            if (size <= 0)
                break;
            if (!read_length(connection, fb, side, static_cast<uint64_t>(size)) ||
                !chunk_finish(connection, side, id))
                break;
        }
    } else {
        net_filebuf_read(fb, connection, side, -1);
    }
    callback_remove(connection, id);
    return (connection->flags & CONN_TRANSFER_FAILED) ? 0 : 1;
}

int http_read_body_upto(CONNECTION_T* connection, int side, Filebuf* fb, uint64_t most) {
    HEADER* header = side_header(connection, side);
    if (header->flags & HEADER_HAS_LENGTH) {
        if (header->content_length > most)
            return BODY_BEYOND;
        return read_body(connection, fb, side) ? BODY_WHOLE : BODY_FAILED;
    }
    body_begins(connection, side);
    int id = callback_add(connection, side);
    int result = BODY_WHOLE;
    if (!header->chunked) {
        if (net_filebuf_read_upto(fb, connection, side, most) == 2)
            result = BODY_BEYOND;
    } else {
        for (;;) {
            int size = chunk_begin(connection, side, id);
            if (size <= 0)
                break;
            if (fb->size + static_cast<uint64_t>(size) > most) {
                // The relay reads this chunk from its size line on, as if
                // nothing of the body had been read before it.
                char frame[32];
                int length = snprintf(frame, sizeof frame, "%x\r\n", static_cast<unsigned>(size));
                side_socket(connection, side)->PushFront(frame, static_cast<unsigned>(length));
                result = BODY_BEYOND;
                break;
            }
            // Within `most`, which may lie beyond the relay's own cap.
            if (!read_length(connection, fb, side, static_cast<uint64_t>(size), most) ||
                !chunk_finish(connection, side, id))
                break;
        }
    }
    callback_remove(connection, id);
    if (result != BODY_BEYOND && (connection->flags & CONN_TRANSFER_FAILED))
        result = BODY_FAILED;
    return result;
}

Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int side) {
    Filebuf* body = new Filebuf();
    read_body(connection, body, side);
    return body;
}

int http_transfer_discard(CONNECTION_T* connection, int side) {
    return read_body(connection, nullptr, side);
}

// Relays len bytes; false when fewer passed.
static bool relay_length(CONNECTION_T* connection, int side, uint64_t len, int64_t* relayed) {
    while (len > 0) {
        int piece = static_cast<int>(len > static_cast<uint64_t>(PIECE_MAX) ? PIECE_MAX : len);
        int moved = net_transfer(connection, side, piece);
        if (moved > 0)
            *relayed += moved;
        if (moved != piece || (connection->flags & CONN_TRANSFER_FAILED)) {
            transfer_failed(connection);
            return false;
        }
        len -= static_cast<uint64_t>(piece);
    }
    return true;
}

static void write_other(CONNECTION_T* connection, int side, const char* text, int length) {
    Socket* other = side_socket(connection, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
    if (other == nullptr || (side == SIDE_SERVER && (connection->flags & CONN_NO_CLIENT)))
        return;
    // A client served from the copy it fills gets its framing from there.
    if (side == SIDE_SERVER && connection->copy_served != nullptr)
        return;
    // A client that is not taking bytes gets its framing queued: the relay
    // of the chunk after it, or the drain at the body's end, waits for the
    // client while it makes progress, where a blocking send would wait for
    // one that stopped reading without end.
    if (side == SIDE_SERVER)
        other->Blocking(false);
    if (other->WriteOverhead(text, length) != -1)
        return;
    // A client gone from a response that others follow in the cache leaves
    // the relay to go on without it.
    if (side == SIDE_SERVER)
        net_client_failed(connection, errno);
    else
        transfer_failed(connection);
}

// Whether a chunk of a streamed request body, after the `relayed` bytes
// before it, fits the upload allowance (-1, compared unsigned, admits all)
// and the quotas, which are charged for it before it goes; false, charging
// nothing, when it does not. A body with a length was charged whole before
// it was sent.
static bool upload_fits(CONNECTION_T* connection, int64_t relayed, int size) {
    uint64_t after = static_cast<uint64_t>(relayed) + static_cast<uint64_t>(size);
    return after <= static_cast<uint64_t>(connection->up_allowance) &&
           quota_cover(connection, QUOTA_UP, after);
}

int64_t http_transfer(CONNECTION_T* connection, int side) {
    HEADER* header = side_header(connection, side);
    body_begins(connection, side);
    int id = callback_add(connection, side);
    int64_t relayed = 0;
    // A response's chunks keep their framing only in a chunked answer (an
    // HTTP/1.0 client gets the bare body, which ends with the connection),
    // and its last chunk is the answer's end (answer_end).
    bool framed = side == SIDE_CLIENT || (connection->flags & CONN_ANSWER_CHUNKED);
    if (header->flags & HEADER_HAS_LENGTH) {
        relay_length(connection, side, header->content_length, &relayed);
    } else if (header->chunked) {
        for (;;) {
            int size = chunk_begin(connection, side, id);
            if (size < 0)
                break;
            if (size == 0) {
                if (side == SIDE_CLIENT)
                    write_other(connection, side, "0\r\n\r\n", 5);
                break;
            }
            if (side == SIDE_CLIENT && !upload_fits(connection, relayed, size)) {
                // Not a byte of a chunk beyond the allowance goes upstream,
                // and without its last chunk the server cannot take what
                // it got for a whole body.
                connection->flags |= CONN_UPLOAD_LIMIT;
                transfer_failed(connection);
                break;
            }
            char frame[32];
            int length = snprintf(frame, sizeof frame, "%x\r\n", static_cast<unsigned>(size));
            if (framed)
                write_other(connection, side, frame, length);
            if (!relay_length(connection, side, static_cast<uint64_t>(size), &relayed) ||
                !chunk_finish(connection, side, id))
                break;
            if (framed) {
                write_other(connection, side, "\r\n", 2);
                copy_served_chunk_end(connection);
            }
            if (connection->flags & CONN_TRANSFER_FAILED)
                break;
        }
    } else {
        int moved = side == SIDE_SERVER ? net_transfer_answer(connection, -1)
                                        : net_transfer(connection, side, -1);
        if (moved > 0)
            relayed += moved;
    }
    callback_remove(connection, id);
    if (connection->htmlstream != nullptr)
        connection->htmlstream->Add(nullptr, 0);
    // A client served from the copy takes the rest once the body ended
    // (answer_end). Any other client takes what is still queued for it (a
    // chunk's line end) now, while it makes progress: never in a flush that
    // waits for it without bound.
    Socket* other = side_socket(connection, side == SIDE_SERVER ? SIDE_CLIENT : SIDE_SERVER);
    if (other != nullptr && side == SIDE_SERVER && !(connection->flags & CONN_NO_CLIENT) &&
        connection->copy_served == nullptr) {
        if (!other->hung_up && !net_drain(other, net_io_timeout(connection)))
            net_client_failed(connection, errno);
    } else if (other != nullptr && side != SIDE_SERVER) {
        // The server's too: one that stopped reading is let go after the
        // I/O time-out, the body marked failed.
        net_flush(connection, SIDE_SERVER);
    }
    return relayed;
}

// ---------------------------------------------------------------------------
// The exchange.

// Every early end: the upstream socket is not reused and the response goes.
static int end_early(CONNECTION_T* connection, int result) {
    connection->server_keepalive = 0;
    http_header_free(connection->response);
    connection->response = nullptr;
    return result;
}

// A page of a URL command went out in place of the response: the record
// (its status and size set by the page) is written, the response dropped.
static int page_answered(CONNECTION_T* connection) {
    access_record_write(connection);
    return end_early(connection, 1);
}

// The request's copy must not be served again. A response being stored
// ends there; a stored copy is withdrawn, which never cuts a copy that
// other requests follow while its writer fills it.
static void invalidate_object(CONNECTION_T* connection) {
    if (connection->cachemap == nullptr)
        return;
    if (connection->flags & CONN_CACHE_STORE)
        cache_section->invalidate(connection->cachemap);
    else
        cache_section->withdraw(connection->cachemap);
    connection->cachemap = nullptr;
    connection->flags &= ~CONN_CACHE_STORE;
}

// Lets go of the request's cache object when the response is not passed on
// as it came: a response being stored is dropped, while a stored copy that
// was only read stays for the other requests.
static void drop_object(CONNECTION_T* connection) {
    if (connection->cachemap == nullptr)
        return;
    if (connection->flags & CONN_CACHE_STORE) {
        invalidate_object(connection);
        return;
    }
    cache_section->cache_close(connection->cachemap, false);
    connection->cachemap = nullptr;
}

// Record fields of the response: size, MIME type, agent and referer. The
// size stands for a request without a client of its own (the prefetcher);
// a client's record counts what it received (net/answer_count.h). A client
// that got a page in the response's place keeps the page's type.
static void record_response(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    LogEntry& record = connection->log;
    record.size = connection->bytes_down;
    if (response_judged_mime_type(response) != nullptr) {
        if (!(connection->flags & CONN_OWN_ANSWER))
            record.mime = response_judged_mime_type(response);
        statincr_mimes(connection);
    }
    if (response->user_agent != nullptr)
        record.useragent = response->user_agent;
    if (response->referer != nullptr)
        record.referer = response->referer;
}

// Sends the request and its body. The body bytes sent, or -1 when the
// client failed to deliver a streamed body.
// A streamed request body whose relay ended short because the server
// stopped taking it: it closed or reset its connection, or left the body's
// bytes untaken until the time-out (the relay marks it hung up) - having
// answered before the end of the body (a refusal of the upload, as an
// expectation lets it give), or not. A client that broke off its body
// leaves the server waiting for the rest (after its own 100 Continue,
// maybe), with no answer to give; a body refused here (broken framing,
// over the allowance) is this proxy's.
static bool server_stopped_the_body(CONNECTION_T* connection) {
    Socket* server = connection->server;
    return server != nullptr && !(connection->flags & CONN_UPLOAD_LIMIT) &&
           connection->body_break != BODY_BREAK_FRAMING &&
           connection->body_break != BODY_BREAK_LINE_TOO_LONG &&
           (server->hung_up || server->input_ended || server->PeerClosed());
}

static int64_t send_request(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    int mode = connection->forward_mode == FORWARD_HTTP_PARENT ? HEADER_SEND_PARENT
                                                                : HEADER_SEND_ORIGIN;
    header_send(request, connection, SIDE_SERVER, mode);
    Filebuf* body = connection->body;
    if (body == nullptr || !((request->flags & HEADER_HAS_LENGTH) || request->chunked))
        return 0;
    if (connection->flags & CONN_BODY_STREAMED) {
        int64_t sent = http_transfer(connection, SIDE_CLIENT);
        connection->bytes_up = sent;
        if ((connection->flags & CONN_TRANSFER_FAILED) && server_stopped_the_body(connection)) {
            // Its answer, or the lack of one, is the client's, as for a
            // body sent whole; the rest of the body stays unread on the
            // client's connection (not CONN_BODY_RELAYED), which ends after
            // the answer. The answer's own relay starts unmarked.
            putlog(LOG_WARNING, "request: [IP:%s] server stopped taking the request body after "
                   "%lld bytes: %s", client_address(connection), static_cast<long long>(sent),
                   request->url != nullptr ? request->url : "-");
            connection->flags &= ~CONN_TRANSFER_FAILED;
            connection->client_keepalive = 0;
            return sent > 0 ? sent : 1;
        }
        if (connection->flags & CONN_TRANSFER_FAILED)
            return -1;
        connection->flags |= CONN_BODY_RELAYED;
        // Counted as a body even when empty: it can never be sent again.
        return sent > 0 ? sent : 1;
    }
    if (body->size == 0)
        return 0;
    // A body the server did not take (the send failed) counts for no quota.
    if (net_filebuf_send(body, connection, SIDE_SERVER) != -1)
        connection->bytes_up = body->size;
    return body->size;
}

// The response header text, read with the I/O time-out also after a body
// (a server that never answers is given up). NULL: the client is answered.
static char* read_response(CONNECTION_T* connection) {
    return header_get_reconnect(connection, general_section->timeout_get(connection));
}

// An unusable response: the page "badresponse" with 502, the gateway's
// status for an upstream that answered with something it cannot use; the
// record tells the status the client actually received.
static int bad_response(CONNECTION_T* connection) {
    putlog(LOG_ERROR, "[IP:%s] Bad response from server", client_address(connection));
    connection->client_keepalive = 0;
    if (template_section->send("badresponse", connection, 502) == 0)
        connection->log.status = 502;
    connection->log.set_peercode(PEERCODE_DIRECT);
    access_record_write(connection);
    return end_early(connection, -1);
}

// No usable response header came: the client has had its page, and the
// record shows the status of that page.
static int no_response(CONNECTION_T* connection) {
    if (connection->log.status != 0) {
        connection->log.set_peercode(PEERCODE_DIRECT);
        access_record_write(connection);
    }
    return end_early(connection, -1);
}

// The response-header processors, then the parse. NULL: unusable (text is
// consumed either way).
static HEADER* parse_response(CONNECTION_T* connection, char* text) {
    if (strncasecmp(text, "HTTP/", 5) == 0) {
        bool present = false;
        for (const Processor& processor : processors.list)
            present = present || processor.stage == PROCESSOR_RESPHEADER;
        if (present) {
            Filebuf buffer(text, static_cast<unsigned>(strlen(text) + 1));
            free(text);
            processors.Execute(PROCESSOR_RESPHEADER, connection, &buffer);
            if (buffer.size == 0 || buffer.data == nullptr)
                return nullptr;
            if (buffer.data[buffer.size - 1] != '\0')
                buffer.Add("", 1);
            text = xstrdup(buffer.data);
            if (text == nullptr)
                FATAL_ALLOC("src/proto_http", buffer.size);
        }
    }
    HEADER* response = http_header_parse_response(text);
    free(text);
    if (response != nullptr && response->version == HTTP_VERSION_09) {
        // A reply without a status line says neither its status nor where
        // it ends: passing it on as "200 OK" would vouch for both.
        http_header_free(response);
        return nullptr;
    }
    // A body "in" the identity coding is a body in none (a stored copy
    // too): it is served as such, and no client is told of a coding.
    if (response != nullptr && response->content_encoding != nullptr &&
        content_coding_none(response->content_encoding))
        replace_text(response->content_encoding, nullptr);
    return response;
}

// Pages that replace the answer ("cookies", "mimeprofiles", "variables").
static bool answer_page_commands(CONNECTION_T* connection) {
    if (has_command(connection, "cookies"))
        interface_cookies_show(connection);
    else if (has_command(connection, "mimeprofiles"))
        show_profiles(connection);
    else if (has_command(connection, "variables"))
        show_variables(connection);
    else
        return false;
    return true;
}

static bool parent_credentials(CONNECTION_T* connection) {
    return connection->parent_user != nullptr && connection->parent_password != nullptr;
}

// A response without Date is given one, the time it was received (RFC 9110
// 6.6.1), in its lines and in its received text, which a stored copy keeps
// and a 304 freshens a copy with. Interim replies go as they came.
static void date_supplied(HEADER* response, time_t received) {
    if (response->status < 200 || field_first_value(response, "Date") != nullptr)
        return;
    char date[HTTP_DATE_SIZE];
    http_date_format(received, date);
    response->lines.push_back(HTTP_HEADER{1, "Date", date});
    if (response->raw == nullptr)
        return;
    // Before the empty line that ends the text.
    std::string raw = response->raw;
    size_t end = raw.size();
    if (end >= 2 && raw.compare(end - 2, 2, "\r\n") == 0)
        end -= 2;
    else if (end >= 1 && raw[end - 1] == '\n')
        end -= 1;
    raw.insert(end, std::string("Date: ") + date + "\r\n");
    replace_text(response->raw, raw.c_str());
}

// Revalidation of a cached copy (step 13), asked at `asked` (UTC milliseconds). True:
// validated, and the copy's header text, freshened by the 304, is in *text
// to be used as the received header.
static bool revalidate(CONNECTION_T* connection, char** text, int64_t asked) {
    HEADER* response = connection->response;
    CACHEMAP* object = connection->cachemap;
    putlog(LOG_DEBUG, "cache: validating: server response: %d last modified: %s",
           response->status, response->last_modified != nullptr ? response->last_modified : "NULL");
    // A 304 answers this proxy's own conditional request, asked with the
    // copy's validators: the stored copy is what the client gets (or a 304
    // of its own, when its conditions hold for the copy). An ETag or a
    // Last-Modified on the 304 other than the copy's means the copy is not
    // the server's current one.
    bool validated = response->status == 304;
    CopyValidators copy;
    if (validated)
        validated = cache_section->copy_validators(object, &copy) &&
                    answer_confirms_copy(response, copy);
    if (validated) {
        // The copy's header freshened by the 304 answers this client, and
        // what the 304 says holds for the requests after this one.
        char* served = nullptr;
        cache_section->revalidated(object, response, &served, asked);
        if (served != nullptr) {
            connection->log.set_cachecode(CACHECODE_TCP_REFRESH_HIT);
            connection->flags = (connection->flags & ~CONN_REVALIDATING) | CONN_VALIDATED;
            putlog(LOG_CACHE, "validated: %s", object->key);
            statincr_cacherefreshhit(connection);
            *text = served;
            return true;
        }
    }
    statdecr_cachehit(connection);
    statincr_cachemiss(connection);
    statincr_cacherefreshmiss(connection);
    connection->log.set_cachecode(CACHECODE_TCP_REFRESH_MISS);
    putlog(LOG_CACHE, "failed validation: %s", object->key);
    connection->flags &= ~CONN_REVALIDATING;
    invalidate_object(connection);
    return false;
}

// The request asked again, on a new upstream connection (the answer before
// may have been the last of the old one, or its body is still on it). The
// response header text, or NULL when the client was answered.
static char* ask_again(CONNECTION_T* connection) {
    int opened = protocol_reconnect(connection);
    if (opened < 0) {
        answer_unreachable(connection, error_to_template(opened));
        return nullptr;
    }
    send_request(connection);
    return read_response(connection);
}

// The request asked again without the cache's conditions.
static char* ask_plainly(CONNECTION_T* connection) {
    ask_without_conditions(connection->request);
    return ask_again(connection);
}

// A request and response the cache may keep: both cacheable, and a request
// that does not forbid storing its answer (Cache-Control: no-store).
static bool storable(const HEADER* request, const HEADER* response) {
    return cacheable(request) && cacheable(response) && !request_forbids_storing(request);
}

// The stored header made the answer to this request: its Age is the copy's
// age now (the Age it arrived with counted in), and a client whose own
// conditions hold for the copy gets a 304 without body.
static void hit_header(CONNECTION_T* connection, CACHEMAP* object) {
    HEADER* response = connection->response;
    // A copy stored without Date says when it was received.
    if (field_first_value(response, "Date") == nullptr)
        date_supplied(response, cache_section->received_time(object));
    header_lines_withhold(response->lines, "Age");
    char age[32];
    snprintf(age, sizeof age, "%lld", static_cast<long long>(cache_section->current_age(object)));
    replace_text(response->age, age);
    if (connection->flags & CONN_NOT_MODIFIED) {
        response->status = 304;
        response->flags &= ~HEADER_HAS_LENGTH;
        response->content_length = 0;
        response->chunked = 0;
        if (!(connection->flags & CONN_VALIDATED))
            connection->log.set_cachecode(CACHECODE_TCP_IMS_HIT);
    }
}

// An origin's interim answer (102 Processing, 103 Early Hints and the like)
// goes on to the client before the final one (RFC 9110, 15.2), through the
// header filter as every server header does and with this proxy's Via entry
// - but not to an HTTP/1.0 client, which knows none, and not to a client
// that is not there (the prefetcher, the proxy's own requests). A 100
// Continue answers the Expect the client's request carried, which this
// proxy answered itself when it began to read the body
// (http/expect_continue.h): the body has gone by now, so it tells the
// client nothing and is dropped. None is ever stored.
static void interim_pass_on(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    if (response->status == 100 || connection->request->version != HTTP_VERSION_11 ||
        (connection->flags & (CONN_NO_CLIENT | CONN_PREFETCH | CONN_INTERNAL)))
        return;
    header_section->filter(connection, HEADER_RULE_SERVER);
    if (general_section->via_get(connection) == 1)
        via_response_update(connection, response);
    header_send_interim(response, connection);
}

// A 101 Switching Protocols that no request of this proxy asked for: it
// never passes an Upgrade on (a hop-by-hop field), so a server that
// switches has left HTTP, and whatever it writes next on that connection
// is no answer to anything. The client gets 502 and may go on with its
// next request (its own request was sent whole, so its connection is in
// step); the upstream connection is closed, never reused, and nothing read
// from it is stored.
static int unasked_switch(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    putlog(LOG_ERROR, "[IP:%s] response: 101 Switching Protocols that no request asked for: %s",
           client_address(connection), request->url != nullptr ? request->url : "-");
    connection->server_keepalive = 0;
    delete connection->server;
    connection->server = nullptr;
    if (template_section->send("badresponse", connection, 502) == 0)
        connection->log.status = 502;
    connection->log.set_peercode(PEERCODE_DIRECT);
    access_record_write(connection);
    return end_early(connection, -1);
}

// The final record of both paths; returns 1. A client let go with a page
// ("downloading") while the body went on has the page's status.
static int final_record(CONNECTION_T* connection) {
    if (!(connection->flags & CONN_OWN_ANSWER))
        connection->log.status = connection->response->status;
    record_response(connection);
    access_record_write(connection);
    http_header_free(connection->response);
    connection->response = nullptr;
    return 1;
}

// A body of known length whose first bytes came with the header: the relay
// writes them at once, so the header can wait to go out with them.
static bool body_waits_in_server_socket(const CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    return (response->flags & HEADER_HAS_LENGTH) && !response->chunked &&
           response->content_length > 0 && connection->server != nullptr &&
           connection->server->read_pending > 0 && connection->client != nullptr &&
           !(connection->flags & CONN_NO_CLIENT);
}

// The response header of a body relayed as it comes, in the framing of the
// answer (answer_body.h).
static void streamed_header_send(CONNECTION_T* connection) {
    answer_header_send(connection, body_waits_in_server_socket(connection));
}

// The end of a body relayed as it came: whole, or visibly cut.
static void streamed_end(CONNECTION_T* connection) {
    answer_end(connection, !(connection->flags & CONN_TRANSFER_FAILED));
}

// Whether the body waiting on `source` holds a byte, seen without taking
// any: bytes at all for a body that ends with the connection, a first chunk
// of a size above 0 for a chunked one. Waits as a body read does.
static bool body_holds_a_byte(CONNECTION_T* connection, Socket* source, bool chunked) {
    int timeout = line_timeout(connection);
    for (;;) {
        if (source->read_pending > 0) {
            if (!chunked)
                return true;
            // As far as the relay reads a size line; one longer is broken,
            // and the relay says so.
            size_t most = source->read_pending < CHUNK_LINE_MAX - 1 ? source->read_pending
                                                                    : CHUNK_LINE_MAX - 1;
            const void* end = memchr(source->read_buffer, '\n', most);
            if (end != nullptr) {
                size_t length = static_cast<size_t>(static_cast<const char*>(end) -
                                                    source->read_buffer) + 1;
                return chunk_size_parse(source->read_buffer, length) > 0;
            }
            if (most == CHUNK_LINE_MAX - 1)
                return false;
        }
        if (source->Read(nullptr, -1, timeout) <= 0)
            return false;
    }
}

bool http_spent_allowance_refuses(CONNECTION_T* connection, Socket* source, bool chunked) {
    // Asked now: other connections of the client may have spent what the
    // check left.
    if (connection->down_allowance != 0 && quota_left(connection, QUOTA_DOWN) != 0)
        return false;
    if (source == nullptr || connection->client == nullptr ||
        (connection->flags & (CONN_NO_CLIENT | CONN_INTERNAL)) ||
        !body_holds_a_byte(connection, source, chunked))
        return false;
    connection->server_keepalive = 0;
    download_limit_refuse(connection, 0);
    return true;
}

// A body without a declared length that turned out larger than the buffer
// goes on as one with a length above it does (buffer_check): to the client
// as it comes, past the checks that asked to see it, which log so. `start`
// is what was read: whole chunks, or the first bytes of a body that ends
// with the connection.
static int beyond_buffer(CONNECTION_T* connection, Filebuf* start) {
    connection->flags &= ~CONN_BUFFERING;
    log_unexamined_response(connection, UNEXAMINED_TOO_LARGE);
    streamed_header_send(connection);
    answer_buffered_start(connection, start);
    delete start;
    if (!(connection->flags & CONN_TRANSFER_FAILED))
        http_transfer(connection, SIDE_SERVER);
    else if (connection->htmlstream != nullptr)
        connection->htmlstream->Add(nullptr, 0);
    streamed_end(connection);
    if (connection->flags & CONN_TRANSFER_FAILED)
        drop_object(connection);
    return final_record(connection);
}

// A body that did not arrive whole, or cannot be made whole, is never
// passed on as whole: the page "badresponse", and the connection ends.
// `granted`: the download allowance the body started with. A body that ran
// out of it gets the page "downloadlimit" instead, nothing of it having
// gone out.
static int buffered_failed(CONNECTION_T* connection, Filebuf* body, int64_t granted) {
    delete body;
    connection->client_keepalive = 0;
    drop_object(connection);
    if ((connection->flags & (CONN_DOWNLOAD_LIMIT | CONN_NO_CLIENT)) == CONN_DOWNLOAD_LIMIT &&
        connection->log.status == 0) {
        download_limit_refuse(connection, static_cast<uint64_t>(granted));
        return end_early(connection, 1);
    }
    if (!(connection->flags & CONN_NO_CLIENT) && connection->log.status == 0 &&
        template_section->send("badresponse", connection, 502) == 1) {
        // The record shows the page the client got, not the response it
        // stands in for.
        access_record_write(connection);
        http_header_free(connection->response);
        connection->response = nullptr;
        return 1;
    }
    return final_record(connection);
}

// A coded body that decodes, but whose decoder found no room in the
// decoding memory budget in time (core/decode_memory.h), or whose output
// none within the bound of decoded output held for examination
// (core/output_hold.h; `hold` refused): never passed on unread, since a
// browser would show what no check has seen. The client gets the page
// "unknown" with 503 and may ask again.
static int no_decoding_memory(CONNECTION_T* connection, Filebuf* body, const OutputHold& hold) {
    putlog(LOG_ERROR,
           hold.refused()
               ? "[IP:%s] no room for the decoded body within the bound in time, refused: %s"
               : "[IP:%s] no decoding memory for the body in time, refused: %s",
           client_address(connection),
           connection->request->url != nullptr ? connection->request->url : "");
    delete body;
    drop_object(connection);
    if (template_section->send("unknown", connection, 503) == 0)
        connection->log.status = 503;
    connection->log.set_peercode(PEERCODE_DIRECT);
    access_record_write(connection);
    return end_early(connection, 1);
}

// A coded body that could not be decoded whole (cut short, damaged, or
// decoding beyond the buffer limit) may still yield its first part (the
// decoding's `leading` text): the response checks see that text before
// they see the bytes as received, since a browser shows what it can
// decode. False: a check blocked it and has answered the client.
static bool leading_text_passes(CONNECTION_T* connection, Filebuf* leading) {
    bool blocked = leading->data != nullptr &&
                   processors.Execute(PROCESSOR_RESPCHECK, connection, leading) == 1;
    if (blocked) {
        connection->log.set_cachecode(CACHECODE_TCP_DENIED);
        connection->log.status = 403;
    }
    return !blocked;
}

// The SHA-256 of a body's bytes, to tell after the checks whether a rule
// changed what they examined without keeping a second copy of it: false
// when it cannot be made.
static bool body_digest(const Filebuf* body, unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
    unsigned length = 0;
    return EVP_Digest(body->size > 0 ? body->data : "", body->size, digest, &length, EVP_sha256(),
                      nullptr) == 1 &&
           length == SHA256_DIGEST_LENGTH;
}

static int buffered_path(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    // The body goes out in other bytes than the origin's: decoded, coded
    // again, or changed by a rule while it was decoded for the checks.
    bool recoded = false;
    buffertimeout_set(connection);
    Filebuf* body;
    const int64_t granted = connection->down_allowance;
    // A body read from the server reaches the HTML parser piece by piece
    // (unless encoded); one taken from the cache is fed here in one piece.
    bool from_cache = !(connection->flags & CONN_CACHE_STORE) && connection->cachemap != nullptr;
    if (!from_cache && (response->flags & HEADER_HAS_LENGTH)) {
        body = http_transfer_filebuf(connection, SIDE_SERVER);
    } else if (!from_cache) {
        // Without a declared length the size shows only as the body comes;
        // it is held to the bound a declared length is.
        body = new Filebuf();
        if (http_read_body_upto(connection, SIDE_SERVER, body,
                                response_buffer_bound(connection)) == BODY_BEYOND)
            return beyond_buffer(connection, body);
    } else {
        // NULL: the request that was storing the object failed.
        body = cache_section->read_filebuf(connection->cachemap);
        if (body == nullptr) {
            body = new Filebuf();
            transfer_failed(connection);
        }
        // The stored body stands for the bytes a miss reads from the
        // server: the record and the limits count it the same way.
        connection->bytes_down = body->size;
    }
    if (connection->flags & CONN_TRANSFER_FAILED)
        return buffered_failed(connection, body, granted);
    if (connection->flags & CONN_NO_CLIENT) {
        // Nobody reads a prefetched page, but its links are still wanted.
        if (connection->htmlstream != nullptr && body->size > 0) {
            bool encoded = response->content_encoding != nullptr;
            OutputHold hold(DECODE_MEMORY_WAIT);
            if ((encoded && body->Decode(connection, nullptr, &hold) == 1) ||
                (!encoded && from_cache))
                connection->htmlstream->Add(body->data, body->size);
            connection->htmlstream->Add(nullptr, 0);
        }
        delete body;
        return final_record(connection);
    }
    if (body->size > 0) {
        bool encoded = response->content_encoding != nullptr;
        // A coding the client takes, or one the origin forbade undoing, goes
        // out as it came (http/body_coding.h): the checks read a decoded
        // copy under a header that names no coding, and the digest of what
        // they saw tells whether a rule changed it.
        std::unique_ptr<Filebuf> received;
        unsigned char examined[SHA256_DIGEST_LENGTH];
        bool examined_known = false;
        unsigned examined_size = 0;
        std::string received_coding;
        if (encoded && response_coding_kept(connection))
            received.reset(body->Dup());
        // The decoded output this body holds while it is examined, within
        // the bound all bodies share (core/output_hold.h).
        OutputHold hold(DECODE_MEMORY_WAIT);
        Filebuf leading;
        int decoding = encoded ? body->Decode(connection, &leading, &hold) : 1;
        if (decoding == -2)
            return no_decoding_memory(connection, body, hold);
        bool decoded = decoding == 1;
        if (!decoded) {
            received.reset(); // the body is still the origin's bytes
        } else if (received != nullptr) {
            examined_known = body_digest(body, examined);
            examined_size = body->size;
        }
        bool passes = decoded || leading_text_passes(connection, &leading);
        hold.drop(&leading); // read: its memory goes before the body's checks
        if (!passes) {
            record_response(connection);
            access_record_write(connection);
            delete body;
            return end_early(connection, 1);
        }
        if (!decoded) {
            // A coding this proxy cannot undo (or data that is not in the
            // coding named), or a body that would decode beyond the buffer
            // limit: the checks still run, on the bytes as received (clamd
            // reads gzip and archives itself), each check logs what it could
            // not see, and the body goes on as the origin sent it, as a
            // direct fetch would get it.
            connection->body_unexamined = decoding < 0 ? UNEXAMINED_TOO_LARGE
                                                       : UNEXAMINED_NOT_DECODED;
        } else if (encoded) {
            if (received != nullptr)
                received_coding = response->content_encoding;
            free(response->content_encoding);
            response->content_encoding = nullptr;
            recoded = received == nullptr;
        }
        const HEADER* checked = response;
        if (decoded && connection->htmlstream != nullptr && (encoded || from_cache))
            connection->htmlstream->Add(body->data, body->size);
        if (decoded && connection->htmlstream != nullptr)
            connection->htmlstream->Add(nullptr, 0);
        if (hooks.Execute(HOOK_PRERESPMOD, connection, body) == 1) {
            // The hook answered the client and filled the record.
            access_record_write(connection);
            delete body;
            return end_early(connection, 1);
        }
        if (!process_response(connection, body)) {
            record_response(connection);
            access_record_write(connection);
            delete body;
            return end_early(connection, 1);
        }
        // A modification processor may have put a new response header
        // in place of the old one.
        response = connection->response;
        if (hooks.Execute(HOOK_POSTRESPMOD, connection, body) != 0) {
            delete body;
            return end_early(connection, 1);
        }
        // Examined: what is left goes to the client at its pace, holding
        // no room that other bodies' checks wait for.
        hold.release();
        if (has_command(connection, "raw")) {
            show_filebuf(connection, body);
            delete body;
            return page_answered(connection);
        }
        if (has_command(connection, "htmltree")) {
            // Without a prefetch rule watching the page nothing parsed
            // it on the way: the tree is made from the decoded body.
            if (connection->htmlstream == nullptr) {
                connection->htmlstream = new HTMLStream();
                connection->htmlstream->Add(body->data, body->size);
                connection->htmlstream->Add(nullptr, 0);
            }
            show_htmltree(connection);
            delete body;
            return page_answered(connection);
        }
        if (received != nullptr) {
            unsigned char now[SHA256_DIGEST_LENGTH];
            if (response == checked && examined_known && body->size == examined_size &&
                body_digest(body, now) && memcmp(now, examined, sizeof now) == 0) {
                // Passed unchanged: the origin's bytes go, in its coding.
                body->Swap(received.get());
                replace_text(response->content_encoding, received_coding.c_str());
            } else {
                // A rule changed the text (or put a header of its own in
                // place): the changed text goes, decoded.
                recoded = true;
            }
        }
        // A body still in its coding keeps it: coding it again would
        // name two codings where the header names one.
        if (decoded && (received == nullptr || recoded) && body->Encode(connection) == 1)
            recoded = true;
    }
    range_answer(connection, body, recoded);
    // Bytes other than the origin's are another representation.
    if (recoded)
        etag_weaken(response);
    response->content_length = body->size;
    response->flags |= HEADER_HAS_LENGTH;
    response->chunked = 0;
    answer_fill_end(connection);
    header_send_before_body(response, connection, body->size);
    http_send_body(connection, body);
    delete body;
    return final_record(connection);
}

static int streamed_path(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    if (connection->cachemap == nullptr || (connection->flags & CONN_CACHE_STORE)) {
        if (!(response->flags & HEADER_HAS_LENGTH) &&
            http_spent_allowance_refuses(connection, connection->server, response->chunked)) {
            drop_object(connection);
            return end_early(connection, 1);
        }
        streamed_header_send(connection);
        http_transfer(connection, SIDE_SERVER);
    } else {
        // A hit: the header goes out with the body, in one write when the
        // stored body is small.
        CACHEMAP* object = connection->cachemap;
        // An encoded body means nothing to the parser. A finished body is
        // parsed before it goes out, one still being stored once it has
        // been followed to its end.
        HTMLStream* parser = response->content_encoding == nullptr ? connection->htmlstream
                                                                   : nullptr;
        bool parsed = parser != nullptr && cache_section->feed_html(object, parser);
        Filebuf& head = header_text_buffer();
        answer_header_text(connection, &head);
        // The header goes out first, in one piece with the body or not.
        if (connection->client != nullptr && !(connection->flags & CONN_NO_CLIENT))
            connection->client->MarkOverhead(head.size);
        connection->bytes_down = cache_section->send(object, connection, SIDE_CLIENT, &head);
        if (parser != nullptr && (parsed || cache_section->feed_html(object, parser)))
            parser->Add(nullptr, 0);
    }
    streamed_end(connection);
    if (connection->flags & CONN_TRANSFER_FAILED)
        drop_object(connection);
    return final_record(connection);
}

int protocol_http(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    char* text = nullptr;
    int64_t body_sent = 0;
    // When the request last went upstream, for the age of what comes back;
    // whether the text to parse came from upstream.
    int64_t asked = 0;
    bool received = true;
    if (connection->cachemap != nullptr && !(connection->flags & CONN_REVALIDATING)) {
        received = false;
        text = cache_section->cachemap_headers(connection->cachemap);
        // Nothing is sent upstream, so a streamed body stays unread.
        if (connection->flags & CONN_BODY_STREAMED)
            connection->client_keepalive = 0;
        if (text == nullptr)
            return -1;
    } else {
        if (general_section->xforwardedfor_get(connection) == 1)
            replace_text(request->x_forwarded_for, client_address(connection));
        if (general_section->via_get(connection) == 1)
            via_header_update(connection);
        range_withhold(connection);
        asked = utc_milliseconds();
        body_sent = send_request(connection);
        if (body_sent < 0) {
            // The client broke off its own request body: no answer can
            // follow, but a body whose framing broke, or that is beyond
            // the allowance, is refused as such. The server got part of
            // it, so its connection goes too.
            connection->client_keepalive = 0;
            if (!request_body_refused(connection) && (connection->flags & CONN_UPLOAD_LIMIT))
                upload_limit_refuse(connection);
            return end_early(connection, -1);
        }
        text = read_response(connection);
        if (text == nullptr)
            return no_response(connection);
    }

    HEADER* response = nullptr;
    int interim_answers = 0;
    for (;;) {
        response = parse_response(connection, text);
        text = nullptr;
        if (response == nullptr) {
            // A stored copy that no longer reads as an answer (stored by an
            // earlier version under laxer rules) is never served again.
            if (!received && connection->cachemap != nullptr)
                invalidate_object(connection);
            return bad_response(connection);
        }
        if (received)
            date_supplied(response, utc_time(nullptr));
        received = true;
        http_header_free(connection->response);
        connection->response = response;
        if (response->status == 401)
            connection->tunnel_id = connection->client_id;
        replace_text(response->host, request->host);
        replace_text(response->path, request->path);
        header_variables(connection, "SERVER", response->lines);
        if (!(connection->flags & CONN_PREFETCH))
            profile_section->profiles_update(connection);
        if (answer_page_commands(connection))
            return page_answered(connection);
        keepalive_check_server(connection);
        // A request body relayed short (the server stopped taking it) left
        // that connection inside the request: it ends with this exchange.
        if ((connection->flags & CONN_BODY_STREAMED) && !(connection->flags & CONN_BODY_RELAYED))
            connection->server_keepalive = 0;

        if (response->status == 101)
            return unasked_switch(connection);
        // Interim replies announce the final one.
        if (connection->server != nullptr && response->status >= 100 && response->status < 200) {
            if (++interim_answers > INTERIM_ANSWERS_MAX) {
                putlog(LOG_WARNING, "[IP:%s] response: more than %d interim answers before the "
                       "final one: %s", client_address(connection), INTERIM_ANSWERS_MAX,
                       request->url != nullptr ? request->url : "-");
                return bad_response(connection);
            }
            interim_pass_on(connection);
            // Each answer has the time-out to come whole; one cut short is
            // no answer at all, never one to pass on as the final.
            bool timed_out = false;
            text = header_get(connection, SIDE_SERVER, general_section->timeout_get(connection),
                              nullptr, 0, &timed_out);
            if (text == nullptr || !header_block_whole(text)) {
                free(text);
                // A client gone meanwhile is answered nothing: the road
                // records the request as its client's.
                if (!timed_out && client_went_away(connection))
                    return no_response(connection);
                if (!timed_out)
                    return bad_response(connection);
                answer_too_late(connection);
                return no_response(connection);
            }
            continue;
        }
        if (response->status == 407 && connection->forward_mode == FORWARD_HTTP_PARENT &&
            !(connection->flags & CONN_PARENT_AUTH_TRIED) && parent_credentials(connection) &&
            !((connection->flags & CONN_BODY_STREAMED) && body_sent > 0)) {
            // A streamed body is gone: it cannot be sent again with
            // credentials, so the 407 goes to the client instead.
            connection->flags |= CONN_PARENT_AUTH_TRIED;
            asked = utc_milliseconds();
            if (proxy_authenticate(connection) == 1) {
                body_sent = 0;
                Filebuf* body = connection->body;
                if (body != nullptr && body->size > 0 && (request->flags & HEADER_HAS_LENGTH))
                    net_filebuf_send(body, connection, SIDE_SERVER);
                text = read_response(connection);
                if (text == nullptr)
                    return no_response(connection);
                continue;
            }
            replace_text(response->proxy_authenticate, nullptr);
        }
        if (connection->server != nullptr && (connection->flags & CONN_REVALIDATING) &&
            connection->cachemap != nullptr) {
            char* stored = nullptr;
            bool not_modified = response->status == 304;
            if (revalidate(connection, &stored, asked)) {
                // The 304 carried no body; the stored header takes its place.
                text = stored;
                received = false;
                continue;
            }
            if (not_modified) {
                // A 304 about a copy the origin no longer has answered the
                // cache's question, not the client's: asked again, plainly.
                asked = utc_milliseconds();
                text = ask_plainly(connection);
                if (text == nullptr)
                    return no_response(connection);
                continue;
            }
        }
        if (connection->server != nullptr && range_part_in_other_coding(connection)) {
            // A part of the coded body, where this client's whole body goes
            // decoded: the whole is asked for and cut after decoding
            // (http/body_range.h).
            putlog(LOG_DEBUG, "request: [IP:%s] part in a coding undone for the client, the "
                   "whole body is asked for: %s", client_address(connection),
                   request->url != nullptr ? request->url : "-");
            range_ask_whole(connection);
            asked = utc_milliseconds();
            text = ask_again(connection);
            if (text == nullptr)
                return no_response(connection);
            continue;
        }
        break;
    }
    if (connection->server != nullptr) {
        cache_section->invalidate_after_unsafe(request, response);
        cache_section->head_outdates_copy(request, response);
    }

    if (connection->server == nullptr && connection->cachemap == nullptr)
        return end_early(connection, 1);
    CACHEMAP* object = connection->cachemap;
    bool hit = object != nullptr && !(connection->flags & CONN_CACHE_STORE);
    if (hit) {
        hit_header(connection, object);
        if (!(connection->flags & CONN_VALIDATED) &&
            (cache_section->flag_get(object) & CACHE_EXPIRED))
            replace_text(response->warning, "110 stale cache");
        // The copy's own framing, settled before the limits judge its
        // length: a finished copy has one, however the origin framed it.
        uint64_t whole_length = 0;
        if (response->status == 304) {
            // No body: the client holds the copy already.
        } else if (cache_section->whole_body_length(object, &whole_length)) {
            response->content_length = whole_length;
            response->flags |= HEADER_HAS_LENGTH;
            response->chunked = 0;
        } else {
            // Followed while another request stores it (or its writer
            // failed just now, which the follower reports): the stored body
            // is plain bytes; without an announced length the answer frames
            // it (answer_body.h).
            response->chunked = 0;
        }
    }
    if (!transfer_limit_check(connection))
        return end_early(connection, 1);
    if (hit) {
        xcache_header_update(connection, 0);
    } else {
        if (storable(request, response)) {
            int flags = CACHE_WRITING | ((connection->flags & CONN_PREFETCH) ? CACHE_PREFETCHED : 0);
            connection->cachemap =
                cache_section->cache_open(connection, request->url, response->raw, flags, asked);
            if (connection->cachemap != nullptr)
                connection->flags |= CONN_CACHE_STORE;
        }
        if ((connection->flags & CONN_PREFETCH) && connection->cachemap == nullptr)
            return end_early(connection, 1);
        xcache_header_update(connection, 1);
    }
    // The answer passes this proxy as the request did (a stored copy's
    // header names the hops it came over, not this one).
    if (general_section->via_get(connection) == 1)
        via_response_update(connection, response);

    char status_name[16];
    snprintf(status_name, sizeof status_name, "%d", response->status);
    if (template_section->send(status_name, connection, response->status) == 1) {
        // The page the client got in place of the response is its record.
        drop_object(connection);
        return page_answered(connection);
    }
    if ((response->status == 301 || response->status == 302) && response->location != nullptr) {
        redirect_section->redirect_do(connection, 1);
        if (connection->url_commands != nullptr && response->location != nullptr) {
            char* location = url_command_add(connection, response->location);
            free(response->location);
            response->location = location;
        }
    }
    header_section->filter(connection, HEADER_RULE_SERVER);

    if (response_is_bodiless(connection)) {
        // No body follows such a header, so the exchange is complete and
        // both connections may stay. It says what a GET's would.
        bodiless_as_get(connection);
        answer_header_send(connection);
        drop_object(connection);
        connection->log.status = response->status;
        connection->log.size = 0;
        return final_record(connection);
    }
    if (content_coding_too_many(response->content_encoding)) {
        // No browser decodes it: the client is told the answer is unusable.
        putlog(LOG_ERROR, "[IP:%s] response in more than %d content codings: %s",
               client_address(connection), CONTENT_CODINGS_MAX,
               request->url != nullptr ? request->url : "");
        drop_object(connection);
        return bad_response(connection);
    }
    // A type a browser would sniff is judged as it sniffs it, from here on.
    response_sniff(connection);
    if (has_command(connection, "mime") || has_command(connection, "headers")) {
        if (has_command(connection, "mime"))
            mime_section->check_show(connection);
        else
            show_headers(connection);
        drop_object(connection);
        return page_answered(connection);
    }
    if (mime_section->check_and_block(connection) == 0) {
        record_response(connection);
        access_record_write(connection);
        drop_object(connection);
        return end_early(connection, 1);
    }

    if (range_partial_refused(connection)) {
        drop_object(connection);
        return bad_response(connection);
    }
    putlog(((connection->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST) | LOG_ROUTINE, "%s %s",
           request->method != nullptr ? request->method : "",
           request->url != nullptr ? request->url : "");
    statincr_httprequests(connection);
    prefetch_section->setup_callbacks(connection);
    if ((connection->flags & (CONN_PROCESSING | CONN_PREFETCH)) && buffer_check(connection)) {
        connection->flags |= CONN_BUFFERING;
        if (connection->cachemap != nullptr) {
            cache_section->flag_set(connection->cachemap, CACHE_FORCE);
        } else if (storable(request, response)) {
            connection->cachemap =
                cache_section->cache_open(connection, request->url, response->raw,
                                          CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE, asked);
            if (connection->cachemap != nullptr)
                connection->flags |= CONN_CACHE_STORE;
        }
    }
    putlog(LOG_DEBUG, " [IP:%s]buffering: %d processing: %d", client_address(connection),
           (connection->flags & CONN_BUFFERING) ? 1 : 0,
           (connection->flags & CONN_PROCESSING) ? 1 : 0);
    if (connection->flags & CONN_BUFFERING)
        return buffered_path(connection);
    return streamed_path(connection);
}
