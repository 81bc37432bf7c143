/*
 * Turns the two subsections of the "network" configuration section into a list of listener entries
 * and a list of outgoing-interface entries, and acts on them. update() rebuilds both lists from
 * the items. check() opens the listeners through net_listen under the read lock and counts them.
 * The two static helpers judge raw items without the lock. interface_select picks the local
 * address for a connection's outgoing traffic from the first matching interface entry.
 */
#include "net/network_section.h"

#include <arpa/inet.h>

#include "auth/profiles.h"
#include "core/log.h"
#include "net/connection.h"
#include "net/network.h"

NetworkSection* network_section = nullptr;

namespace {

// Field indices into each item; they must follow the field type order given to subsection_at in
// the constructor.
enum { L_ENABLED, L_COMMENT, L_PORT, L_ADDRESS };
enum { I_ENABLED, I_COMMENT, I_GROUPS, I_PROFILES, I_ADDRESS };

// -1 passes as "no listener"; any other value must pass listen_port_valid, so 0 or 70000 is
// refused when the configuration is read.
bool listen_port_or_none(int64_t port) {
    return port == -1 || listen_port_valid(port);
}

// Port 0 would listen wherever the system chose, unknown to clients; a
// port above 65535 names none at all.
const FieldCondition LISTEN_PORT = {"-1 (no port) or a port from 1 to 65535",
                                    listen_port_or_none};

} // namespace

Listen::Listen(const Item& item)
    : enabled(item.fields[L_ENABLED].value),
      comment(item.fields[L_COMMENT].text),
      port(item.fields[L_PORT].value),
      address(item.fields[L_ADDRESS].text) {}

Interface::Interface(const Item& item)
    : enabled(item.fields[I_ENABLED].value),
      comment(item.fields[I_COMMENT].text),
      groups(item.fields[I_GROUPS].list),
      profiles(item.fields[I_PROFILES].list),
      address(item.fields[I_ADDRESS].text) {}

NetworkSection::NetworkSection() : Section("network", SECTION_RWLOCK) {
    // Only the listener port carries a condition; addresses are judged later by net_listen.
    subsection_at(0, {FIELD_BOOL, FIELD_STRING, FIELD_INT, FIELD_STRING})
        .fields[L_PORT].condition = &LISTEN_PORT;
    subsection_at(1, {FIELD_BOOL, FIELD_STRING, FIELD_STRING_LIST, FIELD_STRING_LIST,
                      FIELD_STRING});
}

NetworkSection::~NetworkSection() {
    listen_list.clear();
    interface_list.clear();
}

void NetworkSection::update() {
    // Clearing first keeps entries removed from the configuration from surviving a reload.
    listen_list.clear();
    interface_list.clear();
    for (const Item& item : subsections[0].items)
        listen_list.emplace_back(item);
    for (const Item& item : subsections[1].items)
        interface_list.emplace_back(item);
}

int NetworkSection::check() {
    int opened = 0;
    read_lock();
    for (const Listen& entry : listen_list) {
        // An enabled value other than 1 counts as disabled; such entries and port -1 are skipped
        // without a log line.
        if (entry.enabled != 1 || entry.port == -1)
            continue;
        const char* address = entry.address.empty() ? nullptr : entry.address.c_str();
        // An invalid port and a failed net_listen both fall through to the entry-naming error
        // below; only success skips it via continue.
        if (!listen_port_valid(entry.port)) {
            // Port 0 would listen wherever the system chose, unknown to clients.
            putlog(LOG_NETWORK, "error: failed to bind to %s:%d: the port is outside 1-65535",
                   address != nullptr ? address : "0.0.0.0", entry.port);
        } else if (net_listen(entry.port, address) != -1) {
            opened++;
            continue;
        }
        // The administrator finds the entry by its comment, not by the
        // address and port the failure line gives.
        putlog(LOG_ERROR, "network section: listen entry \"%s\" (address \"%s\", port %d) is "
               "not opened", entry.comment.c_str(), entry.address.c_str(), entry.port);
    }
    unlock();
    return opened;
}

bool NetworkSection::listeners_possible(const ItemList& listen_items, std::string* refused) {
    bool possible = true;
    for (const Item& item : listen_items) {
        Listen entry(item);
        if (entry.enabled != 1 || entry.port == -1)
            continue;
        std::string why;
        if (net_listen_possible(entry.port, entry.address.empty() ? nullptr : entry.address.c_str(),
                                &why))
            continue;
        if (!refused->empty())
            *refused += "; ";
        *refused += (entry.address.empty() ? std::string("0.0.0.0") : entry.address) + ":" +
                    std::to_string(entry.port) + " (" + entry.comment + "): " + why;
        possible = false;
    }
    return possible;
}

int NetworkSection::listeners_enabled(const ItemList& listen_items) {
    int enabled = 0;
    for (const Item& item : listen_items) {
        Listen entry(item);
        if (entry.enabled == 1 && entry.port != -1)
            enabled++;
    }
    return enabled;
}

struct in_addr NetworkSection::interface_select(CONNECTION_T* connection) {
    struct in_addr result;
    result.s_addr = htonl(INADDR_ANY);
    read_lock();
    for (const Interface& entry : interface_list) {
        // Here only 0 disables, unlike Listen where only 1 enables; both the group list and the
        // profile list must match.
        if (entry.enabled == 0 || !directory_names_find(connection->user_groups, entry.groups) ||
            !profile_find(connection->profiles, entry.profiles))
            continue;
        putlog(LOG_NETWORK, "binding outgoing connection to %s", entry.address.c_str());
        // A failed parse falls back to INADDR_ANY, but the loop still stops at this entry, so
        // later entries are never tried.
        if (inet_pton(AF_INET, entry.address.c_str(), &result) != 1)
            result.s_addr = htonl(INADDR_ANY);
        break;
    }
    unlock();
    return result;
}
