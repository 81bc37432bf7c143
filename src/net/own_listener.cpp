/*
 * Tells whether an IPv4 address and port reach one of the daemon's open listeners.
 * own_listener_port only scans socklist for an open slot on the port. own_listener reads each
 * matching listener's bound address with getsockname. For a wildcard or loopback listener it asks
 * host_answers_on whether the host owns the target. host_answers_on walks getifaddrs, matching an
 * interface address exactly or within a loopback interface's netmasked block.
 */
#include "net/own_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>

#include "core/log.h"
#include "net/network.h"

namespace {

bool slot_open(const socklist_t& slot) {
    // inuse is read atomically; any nonzero value counts as open.
    return __atomic_load_n(&slot.inuse, __ATOMIC_ACQUIRE) != 0;
}

bool loopback_block(uint32_t host_order) {
    // Checks the top octet in host order: 0x7F000001 >> 24 is 127.
    return (host_order >> 24) == 127;
}

} // namespace

bool own_listener_port(int port) {
    // Zero and negative ports never match, whatever a slot holds.
    if (port <= 0)
        return false;
    for (const socklist_t& slot : socklist)
        if (slot_open(slot) && slot.port == port)
            return true;
    return false;
}

bool host_answers_on(struct in_addr address) {
    if (address.s_addr == htonl(INADDR_ANY))
        return true;
    struct ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == -1) {
        int error = errno;
        putlog(LOG_ERROR, "network: [system: getifaddrs:%d:%s], in %s, the host's addresses "
                          "are unknown",
               error, strerror(error), "host_answers_on");
        // Loopback at least is always the host's own.
        return loopback_block(ntohl(address.s_addr));
    }
    bool answers = false;
    // The loop stops at the first address that answers.
    for (struct ifaddrs* entry = interfaces; entry != nullptr && !answers;
         entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        uint32_t own = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if (own == address.s_addr) {
            answers = true;
        } else if ((entry->ifa_flags & IFF_LOOPBACK) && entry->ifa_netmask != nullptr) {
            // The kernel answers on the loopback interface's whole block.
            uint32_t mask =
                reinterpret_cast<const struct sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
            answers = (own & mask) == (address.s_addr & mask);
        }
    }
    freeifaddrs(interfaces);
    return answers;
}

bool own_listener(struct in_addr address, int port) {
    if (!own_listener_port(port))
        return false;
    // A connection to 0.0.0.0 is made to the loopback address.
    uint32_t wanted = ntohl(address.s_addr);
    if (wanted == INADDR_ANY)
        wanted = INADDR_LOOPBACK;
    struct in_addr target;
    target.s_addr = htonl(wanted);
    // Tri-state: -1 means not asked yet, so getifaddrs runs at most once per call.
    int answers = -1; // host_answers_on(target), asked once when needed
    for (const socklist_t& slot : socklist) {
        if (!slot_open(slot) || slot.port != port)
            continue;
        struct sockaddr_in bound;
        socklen_t length = sizeof bound;
        // A slot whose address cannot be read or is not IPv4 is skipped, not treated as an error.
        if (getsockname(slot.fd, reinterpret_cast<struct sockaddr*>(&bound), &length) == -1 ||
            bound.sin_family != AF_INET)
            continue;
        uint32_t listening = ntohl(bound.sin_addr.s_addr);
        if (listening == wanted)
            return true;
        if (listening != INADDR_ANY && !(loopback_block(listening) && loopback_block(wanted)))
            continue;
        if (answers == -1)
            answers = host_answers_on(target) ? 1 : 0;
        if (answers == 1)
            return true;
    }
    return false;
}
