#include "net/answer_count.h"

#include "net/connection.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/workers.h"

namespace {

// The client socket that counts the request's answer, or NULL.
Socket* counted_client(CONNECTION_T* conn) {
    Socket* client = conn->client;
    if (!conn->answer_count.counting || client == nullptr || (conn->flags & CONN_NO_CLIENT) ||
        !client->CountingOverhead())
        return nullptr;
    return client;
}

// A client whose request the stop cut has failed too: its connection was
// reset under it.
bool client_failed(const CONNECTION_T* conn, const Socket* client) {
    return client->hung_up || client->send_failed || request_cut(conn);
}

// How far the client can have taken its stream: what its system
// acknowledged. For a request the stop cut, whose connection the reset
// has emptied (the system then tells nothing true of it), what had gone
// out to the client at the cut, acknowledged or still on its way ahead of
// the reset: every byte of it the client may still read, and none more.
uint64_t client_took(const CONNECTION_T* conn, const Socket* client) {
    int64_t unsent = request_cut_unsent(conn);
    if (unsent < 0)
        return client->Acknowledged();
    uint64_t held = static_cast<uint64_t>(unsent);
    return client->bytes_written > held ? client->bytes_written - held : 0;
}

// The body bytes among the answer's bytes up to the stream offset `upto`.
int64_t body_before(const AnswerCount& count, const Socket* client, uint64_t upto) {
    if (upto <= count.from)
        return 0;
    // Counting began with the answer: every framing byte noted is its own.
    uint64_t framing = client->OverheadBefore(upto);
    uint64_t bytes = upto - count.from;
    return bytes > framing ? static_cast<int64_t>(bytes - framing) : 0;
}

// A client that failed has what its system acknowledged, and nothing more:
// what is still queued for it goes with a reset, at once, instead of
// reaching it after its record. A client that stopped reading may read
// again at any moment: were the reset left to the connection's close, at
// the end of the request, it would get what its system takes meanwhile.
void settle_failed(CONNECTION_T* conn, Socket* client) {
    conn->answer_count.taken = body_before(conn->answer_count, client, client_took(conn, client));
    client->Clear(1);
    client->hung_up = true;
    net_reset_now(client->fd);
    conn->client_keepalive = 0;
}

} // namespace

void answer_count_begin(CONNECTION_T* conn) {
    AnswerCount& count = conn->answer_count;
    count = AnswerCount();
    // A page sent for an earlier answer (a login dialogue's step) is not
    // this one's.
    conn->flags &= ~CONN_OWN_ANSWER;
    Socket* client = conn->client;
    if (client == nullptr || (conn->flags & CONN_NO_CLIENT))
        return;
    client->CountOverhead(true);
    count.counting = true;
    count.from = client->Offered();
}

void answer_count_client_leaves(CONNECTION_T* conn) {
    Socket* client = counted_client(conn);
    if (client == nullptr || conn->answer_count.taken >= 0)
        return;
    if (client_failed(conn, client))
        settle_failed(conn, client);
    else
        conn->answer_count.taken = body_before(conn->answer_count, client, client->Offered());
}

int64_t answer_count_body(CONNECTION_T* conn) {
    if (conn->answer_count.taken >= 0)
        return conn->answer_count.taken;
    Socket* client = counted_client(conn);
    if (client == nullptr)
        return -1;
    if (!client_failed(conn, client))
        return body_before(conn->answer_count, client, client->Offered());
    settle_failed(conn, client);
    return conn->answer_count.taken;
}

void access_record_write(CONNECTION_T* conn) {
    int64_t body = answer_count_body(conn);
    if (body >= 0)
        conn->log.size = body;
    conn->log.Write();
    conn->log.apache_Write();
    conn->answer_count.recorded = true;
}

bool access_record_written(const CONNECTION_T* conn) { return conn->answer_count.recorded; }

void access_record_waive(CONNECTION_T* conn) { conn->answer_count.recorded = true; }
