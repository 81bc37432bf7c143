#include "net/connection.h"

#include <stdlib.h>

#include "cache/cache.h"
#include "cache/hstream.h"
#include "cache/prefetch.h"
#include "core/atom.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/header.h"
#include "http/header_io.h"
#include "http/upstream.h"
#include "http/url_commands.h"
#include "iface/performance.h"
#include "iface/stats.h"
#include "net/copy_served.h"
#include "net/relay.h"
#include "net/serverpool.h"
#include "net/socket.h"

static void scores_unset(CONNECTION_T* connection) {
    for (int& score : connection->category_scores)
        score = CATEGORY_SCORES_UNSET;
}

CONNECTION_T* connection_new() {
    // Value-initialised: every number 0 and every pointer NULL to begin with.
    CONNECTION_T* connection = new CONNECTION_T();
    connection->down_allowance = -1;
    connection->up_allowance = -1;
    connection->forward_mode = FORWARD_DIRECT;
    connection->auth_host_state = AUTH_HOST_CHALLENGE;
    connection->tunnel_id = TUNNEL_ID_NONE;
    connection->pool_watched_fd = -1;
    scores_unset(connection);
    return connection;
}

// The request's hold on its cache object ends: a response being stored is
// finished, or dropped after a failed transfer; a copy that was read is
// given back, also when its client failed, since other requests use it.
static void release_cache_object(CONNECTION_T* connection) {
    CACHEMAP* object = connection->cachemap;
    if (object == nullptr || cache_section == nullptr)
        return;
    connection->cachemap = nullptr;
    bool storing = (connection->flags & CONN_CACHE_STORE) != 0;
    if (storing && (connection->flags & CONN_TRANSFER_FAILED)) {
        cache_section->invalidate(object);
        return;
    }
    // Only this request's own writing sets CACHE_BUFFERWAIT, when it gives
    // its client the "downloading" page and lets the client go: with the
    // client still here the flag is not set, and its lock is not taken.
    if (storing && (connection->flags & CONN_NO_CLIENT))
        cache_section->flag_unset(object, CACHE_BUFFERWAIT);
    cache_section->cache_close(object, storing);
}

void connection_reset(CONNECTION_T* connection) {
    if (connection->flags & CONN_TRANSFER_FAILED) {
        putlog(LOG_WARNING, "[IP:%s] process: transfer failed", connection->client_ip);
        connection->server_keepalive = 0;
        connection->client_keepalive = 0;
    }
    copy_served_free(connection);
    release_cache_object(connection);

    // A kept-alive upstream goes to the server pool for the next request to
    // the same place (keyed by the request, so before it goes); any other
    // ends with its request.
    if (!upstream_park(connection))
        delete connection->server;
    connection->server = nullptr;

    url_command_free(connection->url_commands);
    connection->url_commands = nullptr;

    delete connection->body;
    connection->body = nullptr;
    prefetch_page_done(connection);
    delete connection->htmlstream;
    connection->htmlstream = nullptr;
    http_header_free(connection->request);
    connection->request = nullptr;
    http_header_free(connection->response);
    connection->response = nullptr;

    free(connection->upstream_host);
    connection->upstream_host = nullptr;

    connection->variables.Recycle();
    connection->profiles.clear();
    connection->user_groups.clear();
    connection->dn_parts.clear();
    connection->access = 0;
    connection->body_unexamined = nullptr;
    connection->scanned_clean = 0;
    free(connection->range_withheld);
    connection->range_withheld = nullptr;
    connection->unexamined_logged.clear();
    // The bypass bits stay: the access rule of the next request keeps them,
    // or drops them when it is another rule or another user.
    scores_unset(connection);
    connection->body_break = BODY_BREAK_NONE;

    putlog(LOG_DEBUG, "process: keepalive_client = %s",
           connection->client_keepalive == 1 ? "TRUE" : "FALSE");

    if ((connection->flags & CONN_NO_CLIENT) == 0) {
        connection->requests++;
        connection->flags = 0;
        if (connection->client != nullptr) {
            // The answer's framing notes go with it (an idle connection
            // keeps no memory for them), and with them any wait for the
            // client's acknowledgements: its record is written, and the
            // flush sends whatever is still queued.
            connection->client->CountOverhead(false);
            // Bounded by the client's send limit: one that takes nothing of
            // what is left for it is let go, and told once.
            bool known_failed = connection->client->hung_up;
            if (connection->client->Flush() == -1) {
                if (!known_failed)
                    net_send_failure_log(connection, SIDE_CLIENT, errno);
                connection->client->hung_up = true;
                connection->client_keepalive = 0;
            }
        }
    }
}

void net_close(CONNECTION_T* connection) {
    if (performance_log != nullptr)
        performance_log->set_connections_closed(1);
    if (connection == nullptr)
        return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests", connection->client_ip,
           connection->requests);
    delete connection->client;
    connection->client = nullptr;
    connection_free(connection);
}

void connection_free(CONNECTION_T* connection) {
    if (connection == nullptr)
        return;
    upstream_release_kept(connection, true);
    delete connection->kept_upstream;
    copy_served_free(connection);
    if (global != nullptr && global->serverpool != nullptr)
        global->serverpool->CloseMyTunnel(connection->tunnel_id);
    char* texts[] = {
        connection->client_ip,       connection->interface_ip,    connection->user,
        connection->auth_host_user,  connection->auth_host_challenge, connection->upstream_host,
        connection->parent_user,     connection->parent_password, connection->parent_domain,
        connection->parent_auth,     connection->range_withheld,
    };
    for (char* text : texts)
        free(text);
    atom_release(connection->user_stats);
    delete connection;
}
