#include "http/answer_body.h"

#include <errno.h>

#include "cache/cache.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/upstream.h"
#include "net/connection.h"
#include "net/copy_served.h"
#include "net/network.h"
#include "net/relay.h"
#include "net/socket.h"

namespace {

const unsigned ANSWER_FLAGS = CONN_ANSWER_CHUNKED | CONN_ANSWER_UNTIL_CLOSE;

bool client_present(const CONNECTION_T* connection) {
    return connection->client != nullptr && !(connection->flags & CONN_NO_CLIENT);
}

// The response's framing fields as the client's header states them, for
// the time of one serialisation; the fields themselves describe the body
// as it arrives (the relays read it by them).
class ClientFraming {
public:
    ClientFraming(HEADER* response, int framing)
        : response_(response), chunked_(response->chunked), flags_(response->flags) {
        if (framing == ANSWER_CHUNKED) {
            response->chunked = 1;
        } else if (framing == ANSWER_UNTIL_CLOSE) {
            response->chunked = 0;
        } else if (framing == ANSWER_NO_BODY &&
                   (response->status < 200 || response->status == 204 ||
                    response->status == 304)) {
            // A 1xx, 204 or 304 never has a body, and says nothing of one:
            // no Transfer-Encoding, and no Content-Length (RFC 9110 8.6),
            // which a 204 must not carry and a client of a 304 has no use
            // for. An answer to HEAD keeps the length its GET would have.
            response->chunked = 0;
            response->flags &= ~HEADER_HAS_LENGTH;
        }
    }
    ~ClientFraming() {
        response_->chunked = chunked_;
        response_->flags = flags_;
    }
    ClientFraming(const ClientFraming&) = delete;
    ClientFraming& operator=(const ClientFraming&) = delete;

private:
    HEADER* response_;
    int chunked_;
    unsigned flags_;
};

// Whether the client takes a chunked body: every client but one that asked
// in HTTP/1.0.
bool answer_client_takes_chunks(const CONNECTION_T* connection) {
    return connection->request == nullptr || connection->request->version != HTTP_VERSION_10;
}

} // namespace

int answer_framing_settle(CONNECTION_T* connection) {
    connection->flags &= ~ANSWER_FLAGS;
    const HEADER* response = connection->response;
    if (response_is_bodiless(connection))
        return ANSWER_NO_BODY;
    if ((response->flags & HEADER_HAS_LENGTH) && !response->chunked)
        return ANSWER_LENGTH;
    if (answer_client_takes_chunks(connection)) {
        connection->flags |= CONN_ANSWER_CHUNKED;
        return ANSWER_CHUNKED;
    }
    connection->flags |= CONN_ANSWER_UNTIL_CLOSE;
    connection->client_keepalive = 0;
    // Until the body is known to be whole, any close resets: one that
    // comes before answer_end (the daemon stopped, or ended otherwise) must
    // not pass for the body's end either.
    if (client_present(connection))
        net_linger_off(connection->client->fd);
    return ANSWER_UNTIL_CLOSE;
}

void answer_header_text(CONNECTION_T* connection, Filebuf* out) {
    int framing = answer_framing_settle(connection);
    ClientFraming stated(connection->response, framing);
    header_send_filebuf(out, connection->response, connection, HEADER_SEND_RESPONSE);
}

void answer_header_send(CONNECTION_T* connection, bool hold_for_body) {
    int framing = answer_framing_settle(connection);
    ClientFraming stated(connection->response, framing);
    if (hold_for_body)
        header_hold_for_body(connection->response, connection, HEADER_SEND_RESPONSE);
    else
        header_send(connection->response, connection, SIDE_CLIENT, HEADER_SEND_RESPONSE);
}

bool answer_write(CONNECTION_T* connection, Filebuf* part) {
    if (!client_present(connection) || part->size == 0)
        return true;
    if (connection->flags & CONN_ANSWER_CHUNKED)
        return net_chunks_send(part->data, part->size, connection, SIDE_CLIENT) ==
               static_cast<int>(part->size);
    return net_filebuf_send(part, connection, SIDE_CLIENT) != -1;
}

namespace {

// Hands a part of the body to the client in the answer's framing without
// waiting for it; false when its socket failed (errno says how).
bool answer_queue(CONNECTION_T* connection, Filebuf* part) {
    if (!client_present(connection) || part->size == 0)
        return true;
    Socket* client = connection->client;
    client->Blocking(false);
    if (connection->flags & CONN_ANSWER_CHUNKED)
        return net_chunk_write(client, part->data, static_cast<int>(part->size));
    return client->Write(part->data, static_cast<int>(part->size)) != -1;
}

bool storing_copy(const CONNECTION_T* connection) {
    return connection->cachemap != nullptr && (connection->flags & CONN_CACHE_STORE) &&
           cache_section != nullptr;
}

} // namespace

void answer_buffered_start(CONNECTION_T* connection, Filebuf* start) {
    if (!storing_copy(connection)) {
        answer_write(connection, start);
        return;
    }
    if (!answer_queue(connection, start))
        net_client_failed(connection, errno);
    else
        net_answer_settle(connection);
}

void answer_fill_end(CONNECTION_T* connection) {
    if (!storing_copy(connection) || (connection->flags & (CONN_TRANSFER_FAILED | CONN_NO_CLIENT)))
        return;
    cache_section->hold(connection->cachemap);
    cache_section->cache_close(connection->cachemap, true);
    connection->flags &= ~CONN_CACHE_STORE;
}

void answer_end(CONNECTION_T* connection, bool whole) {
    // A client served from the copy it filled gets the rest of the body
    // first; one that does not take it has a cut answer.
    if (!copy_served_end(connection, whole))
        whole = false;
    Socket* client = connection->client;
    unsigned framing = connection->flags & ANSWER_FLAGS;
    if (!whole) {
        connection->client_keepalive = 0;
        if (client_present(connection) && (framing & CONN_ANSWER_UNTIL_CLOSE) &&
            !client->hung_up) {
            // What went out so far reaches the client, also what the system
            // holds for it, then the close resets the connection: its end
            // is not the body's.
            net_drain_delivered(client, net_io_timeout(connection));
        }
        return;
    }
    if (!client_present(connection))
        return;
    if (framing & CONN_ANSWER_UNTIL_CLOSE) {
        // Whole: the close that ends the body is the ordinary one.
        net_linger_default(client->fd);
        return;
    }
    if (!(framing & CONN_ANSWER_CHUNKED))
        return;
    // Queued, never waited for in the send: a client that stopped reading
    // is given the I/O time-out to take it (net_drain), no longer.
    client->Blocking(false);
    net_last_chunk_send(connection, SIDE_CLIENT);
}
