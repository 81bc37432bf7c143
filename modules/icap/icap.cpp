// The ICAP section: entries, their choice, the processors and the OPTIONS
// query; the exchange is icap_exchange.cpp. See icap.h for the contract.
#include "icap/icap.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <iterator>
#include <string>

#include "auth/access.h"
#include "auth/profiles.h"
#include "core/daemon.h"
#include "core/extensions.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/header.h"
#include "http/header_io.h"
#include "iface/interface.h"
#include "net/connection.h"
#include "net/network.h"
#include "net/serverpool.h"
#include "net/socket.h"
#include "scan/unexamined.h"

ICAPSection* icap_section = nullptr;

namespace {

// Entry field positions.
enum {
    I_ENABLED = 0,
    I_COMMENT = 1,
    I_PROFILES = 2,
    I_HOST = 3,
    I_SERVICE = 4,
    I_PORT = 5,
    I_MODE = 6,
};

// Any mode with the RESPMOD bit gives "RESPMOD", so a mode of 3 (both bits) gives "RESPMOD"; the
// word only labels the debug log lines of the OPTIONS query.
const char* method_word(int mode) {
    return (mode & ICAP_MODE_RESPMOD) ? "RESPMOD" : "REQMOD";
}

// The mode test is a bit test, so an entry whose mode is 3 fits both REQMOD and RESPMOD, and any
// non-zero enabled value counts as on; an entry with an empty host or service never fits.
bool entry_fits(const ICAP& entry, const CONNECTION_T* connection, int mode) {
    return entry.enabled != 0 && profile_find(connection->profiles, entry.profiles) &&
           (entry.mode & mode) != 0 && !entry.host.empty() && !entry.service.empty();
}

bool section_applies(const ICAPSection& section, const CONNECTION_T* connection) {
    return *section.enabled != 0 && !(connection->bypass & BYPASS_ICAP);
}

// Nothing of the last reply is left: no byte buffered, none arrived, and
// the server has not closed.
bool socket_clean(Socket* socket) {
    // Buffered bytes in either direction mean leftovers. After that, a zero-time poll returns 0
    // only when nothing is readable, which also rules out a peer that has closed (end of stream
    // makes the descriptor readable). EINTR is retried; any other poll error gives -1 and so
    // counts as not clean.
    if (socket->read_pending != 0 || socket->write_pending != 0)
        return false;
    struct pollfd entry = {socket->fd, POLLIN, 0};
    int ready;
    do
        ready = poll(&entry, 1, 0);
    while (ready == -1 && errno == EINTR);
    return ready == 0;
}

} // namespace

// Either way the caller loses the socket: it goes to the pool under ("icap", host, port) or is
// deleted. It is parked only when keep is set, a pool exists and socket_clean finds no leftovers.
void icap_socket_release(Socket* socket, const std::string& host, unsigned port, bool keep) {
    if (socket == NULL)
        return;
    if (keep && global != NULL && global->serverpool != NULL && socket_clean(socket)) {
        global->serverpool->Add(socket, "icap", host.c_str(), static_cast<int>(port), NULL, NULL,
                                TUNNEL_ID_NONE);
        return;
    }
    delete socket;
}

// Fields are read by the I_* positions, which must follow the field types given to subsection_at.
// The preview atomics start at -1 and unknown, so every rebuilt entry has to learn its preview
// again.
ICAP::ICAP(const Item& item)
    : enabled(item.fields[I_ENABLED].value),
      comment(item.fields[I_COMMENT].text),
      profiles(item.fields[I_PROFILES].list),
      host(item.fields[I_HOST].text),
      service(item.fields[I_SERVICE].text),
      port(item.fields[I_PORT].value),
      mode(item.fields[I_MODE].value) {}

ICAPSection::ICAPSection()
    : Section("icap", SECTION_RWLOCK), enabled(&global_field(0, FIELD_BOOL).value) {
    subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING, FIELD_STRING,
                      FIELD_INT, FIELD_STRING_SELECT_MANY});
    processors.Add(icap_reqmod, PROCESSOR_REQMOD);
    processors.Add(icap_respmod, PROCESSOR_RESPMOD);
    processors.Add(icap_buffcheck, PROCESSOR_BUFFCHECK, "ICAP");
}

// Clearing servers drops every learnt preview. Bumping generation makes an OPTIONS answer still in
// flight for the old list get discarded in process.
void ICAPSection::update() {
    // No server is asked here: this runs under the write lock, and every
    // request that needs the section would wait for the answers.
    servers.clear();
    for (const Item& item : subsections[0].items)
        servers.emplace_back(item);
    generation++;
}

// Applies the same choice as process but copies nothing, so it can answer under the read lock
// alone.
int ICAPSection::check_match(CONNECTION_T* connection, int mode) const {
    int found = 0;
    read_lock();
    if (section_applies(*this, connection))
        for (const ICAP& entry : servers)
            if (entry_fits(entry, connection, mode)) {
                found = 1;
                break;
            }
    unlock();
    return found;
}

int ICAPSection::process(CONNECTION_T* connection, Filebuf* body, int mode) {
    std::string host;
    std::string service;
    unsigned port = 0;
    int preview = -1;
    bool ask = false;
    unsigned asked_generation = 0;
    // The chosen entry's position lets process find it again after the lock is dropped; only a
    // change of generation can make that position stale.
    size_t index = 0;

    read_lock();
    ICAP* chosen = NULL;
    if (section_applies(*this, connection))
        for (ICAP& entry : servers) {
            if (entry_fits(entry, connection, mode)) {
                chosen = &entry;
                break;
            }
            index++;
        }
    if (chosen == NULL) {
        unlock();
        return 0;
    }
    host = chosen->host;
    service = chosen->service;
    port = static_cast<unsigned>(chosen->port);
    // A known preview is simply copied. Otherwise only a non-slave, an entry whose enabled is
    // exactly 1, and a time past retry_after allow a query.
    if (chosen->preview_state.load() == ICAP_PREVIEW_KNOWN) {
        preview = chosen->preview.load();
    } else if (!slave && chosen->enabled == 1 && time(NULL) >= chosen->retry_after.load()) {
        // One thread asks; the others go on without a preview meanwhile.
        int expected = ICAP_PREVIEW_UNKNOWN;
        // Only the thread that moves the state from UNKNOWN to ASKING runs the query. Any other
        // thread keeps preview at -1 and sends the whole body without a Preview line.
        ask = chosen->preview_state.compare_exchange_strong(expected, ICAP_PREVIEW_ASKING);
        asked_generation = generation;
    }
    unlock();

    // A slave asks before every exchange and stores nothing, so it ignores the preview state.
    if (slave) {
        preview = get_max_preview(mode, host.c_str(), service.c_str(), port);
    } else if (ask) {
        bool answered = false;
        preview = get_max_preview(mode, host.c_str(), service.c_str(), port, &answered);
        read_lock();
        // If update ran in the meantime, index may name another entry, so the answer is dropped;
        // the rebuilt entry is unknown anyway.
        if (generation == asked_generation) {
            auto entry = servers.begin();
            std::advance(entry, static_cast<long>(index));
            entry->preview.store(preview);
            // After a failure, preview becomes -1 and no query is made before now plus
            // ICAP_OPTIONS_RETRY, for example 30 seconds later. The state returns to UNKNOWN so
            // one later thread can ask again.
            if (!answered)
                entry->retry_after.store(time(NULL) + ICAP_OPTIONS_RETRY);
            entry->preview_state.store(answered ? ICAP_PREVIEW_KNOWN : ICAP_PREVIEW_UNKNOWN);
        }
        unlock();
    }

    putlog(LOG_ICAP, "debug: processing %s", mode == ICAP_MODE_REQMOD ? "requests" : "response");
    return protocol_icap(connection, body, mode, host, service, port, preview) ? 1 : 0;
}

// Reuses a pooled socket when there is one, otherwise connects with ICAP_OPTIONS_TIMEOUT. Every
// failure path deletes the socket, and the success path hands it to icap_socket_release.
int get_max_preview(int mode, const char* host, const char* service, unsigned port,
                    bool* answered) {
    if (answered != NULL)
        *answered = false;
    const char* method = method_word(mode);
    Socket* socket = NULL;
    if (global != NULL && global->serverpool != NULL)
        socket = global->serverpool->Find("icap", host, static_cast<int>(port), NULL, NULL,
                                          TUNNEL_ID_NONE);
    if (socket == NULL) {
        int fd = net_connect(host, static_cast<int>(port), ICAP_OPTIONS_TIMEOUT);
        if (fd < 0)
            return -1;
        socket = new Socket(fd);
    }
    socket->SetSendLimit(ICAP_OPTIONS_TIMEOUT);

    // A temporary internal connection with no client exists only so header_get can read the reply
    // from this socket. Its server field is cleared before connection_free, and the socket stays
    // owned here.
    CONNECTION_T* connection = connection_new();
    connection->flags |= CONN_NO_CLIENT | CONN_INTERNAL;
    connection->client_ip = xstrdup("127.0.0.1");
    connection->interface_ip = xstrdup("127.0.0.1");
    if (connection->client_ip == NULL || connection->interface_ip == NULL)
        FATAL_ALLOC("modules/icap", 10);
    connection->server = socket;

    Filebuf request;
    request.Addf("OPTIONS icap://%s:%u%s ICAP/1.0\r\n", host, port, service);
    request.Addf("User-Agent: Kestrivan ICAP Client/%d\r\n", get_my_release_build());
    request.Addf("Connection: keep-alive\r\n\r\n");
    int sent = socket->WriteFilebuf(&request);
    char* text = sent < 0 ? NULL : header_get(connection, SIDE_SERVER, ICAP_OPTIONS_TIMEOUT);
    connection->server = NULL;
    connection_free(connection);

    if (text == NULL) {
        putlog(LOG_ERROR, "icap: no response for OPTIONS query");
        putlog(LOG_ICAP, "debug: %s: options-query: response:\n%s", method, "NULL");
        delete socket;
        return -1;
    }
    putlog(LOG_ICAP, "debug: %s: options-query: response:\n%s", method, text);
    // A reply cut by the time-out or a close is none.
    HEADER* reply = header_block_whole(text) ? http_header_parse_response(text) : NULL;
    free(text);
    // A reply parsed as version 0.9 has no status line and is treated as no reply.
    if (reply == NULL || reply->version == HTTP_VERSION_09) {
        putlog(LOG_ERROR, "icap: failed to get response for options query");
        http_header_free(reply);
        delete socket;
        return -1;
    }
    putlog(LOG_ICAP, "debug: %s: options-query response: %d: %s", method, reply->status,
           reply->status == 100 ? "send body" : "get out");
    // Only 200 is accepted; a 100 reply is logged as "send body" but still ends in failure.
    if (reply->status != 200) {
        putlog(LOG_ERROR, "icap: failed to get response for options query");
        http_header_free(reply);
        delete socket;
        return -1;
    }
    // A 200 reply counts as answered even without a Preview line, so the entry becomes known with
    // -1 and is not asked again until a rebuild.
    if (answered != NULL)
        *answered = true;
    int preview = -1;
    for (const HTTP_HEADER& line : reply->lines) {
        if (strcasecmp(line.name.c_str(), "Preview") == 0) {
            putlog(LOG_ICAP, "debug: %s: %s", line.name.c_str(), line.value.c_str());
            char* end = NULL;
            // Only the first Preview line is used. "1024" gives 1024, while text without leading
            // digits or a value above 2147483647 leaves -1.
            unsigned long value = strtoul(line.value.c_str(), &end, 10);
            if (end != line.value.c_str() && value <= 0x7fffffffUL)
                preview = static_cast<int>(value);
            break;
        }
    }
    // An options body is not read: such a socket is not reused.
    bool keep = reply->keep_alive != 0 &&
                (reply->encapsulated == NULL ||
                 ICAPSection::encapsulation_parse(reply->encapsulated).opt_body == -1);
    http_header_free(reply);
    icap_socket_release(socket, host, port, keep);
    return preview;
}

int icap_reqmod(CONNECTION_T* connection, Filebuf* body) {
    // Requests addressed to the proxy's own interface are never sent to a service.
    if (interface_addressed(connection))
        return 0;
    // A body too large to buffer goes upstream as it comes: the service
    // sees the request header alone.
    if ((connection->flags & CONN_BODY_STREAMED) &&
        icap_section->check_match(connection, ICAP_MODE_REQMOD))
        log_unexamined(connection, "ICAP", UNEXAMINED_TOO_LARGE);
    icap_section->process(connection, body, ICAP_MODE_REQMOD);
    // A response present after the exchange, such as one the service sent in the request's name,
    // makes the request count as answered.
    return connection->response != NULL ? REQUEST_ANSWERED : 0;
}

int icap_respmod(CONNECTION_T* connection, Filebuf* body) {
    // RESPMOD needs both a response header and a body; it returns 1 whether or not the exchange
    // changed anything.
    if (interface_addressed(connection) || connection->response == NULL || body == NULL)
        return 0;
    // The encapsulated response header names the body's size only where it
    // already carried a length.
    connection->response->content_length = body->size;
    // The service gets the body as received, with its Content-Encoding.
    if (connection->body_unexamined != NULL && icap_section->check_match(connection, ICAP_MODE_RESPMOD))
        log_if_body_unexamined(connection, "ICAP");
    icap_section->process(connection, body, ICAP_MODE_RESPMOD);
    return 1;
}

int icap_buffcheck(CONNECTION_T* connection, Filebuf*) {
    if (interface_addressed(connection))
        return 0;
    // Answers 1 exactly when a RESPMOD entry would serve the connection; the body argument is not
    // used.
    return icap_section->check_match(connection, ICAP_MODE_RESPMOD);
}
