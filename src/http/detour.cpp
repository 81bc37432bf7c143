/*
 * Refuses upstream targets that lead back to one of this proxy's own listeners, and recognises
 * this proxy's own entry in a Via value. detour_connect_judge checks each address actually
 * connected to. detour_target_refused resolves a host name only when the port is one a listener
 * uses. Both log the breach through log_breach, which names the asker through who_asked.
 * via_names_this_proxy splits a Via value into members on commas outside parenthesised comments
 * and hands each one to own_member. own_member accepts a member only when its comment is the
 * product word followed by product_version and its received-by is an IPv4 address:port of a
 * listener. Such an entry with a loopback address counts only when the client's address is one
 * this host answers on.
 */
#include "http/detour.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "core/daemon.h"
#include "core/log.h"
#include "core/trim.h"
#include "net/connection.h"
#include "net/dnscache.h"
#include "net/own_listener.h"

namespace {

const char* who_asked(const CONNECTION_T* connection) {
    // Prefetch is tested first, so a connection carrying both flags is logged as "prefetch".
    if (connection->flags & CONN_PREFETCH)
        return "prefetch";
    if (connection->flags & CONN_INTERNAL)
        return "internal"; // a fetch of the proxy's own (a master's document, a list)
    return connection->client_ip != nullptr ? connection->client_ip : "-";
}

void log_breach(const CONNECTION_T* connection, const char* host, int port,
                struct in_addr address) {
    // The buffer starts empty, so the log line still prints an empty address if inet_ntop fails.
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    putlog(LOG_SECURITY, "[IP:%s] Breach: denied: own listener: %s:%d (%s)",
           who_asked(connection), host != nullptr ? host : "", port, text);
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    return trimmed_by(text, blank);
}

// "address:port" with an IPv4 literal and a decimal port 1-65535.
bool address_and_port(std::string_view text, struct in_addr* address, int* port) {
    std::string_view::size_type colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size() || text.size() - colon > 6)
        return false;
    int number = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535)
        return false;
    // The host part is copied into a std::string because inet_pton needs a NUL-terminated string.
    // Only a dotted IPv4 literal passes here, so a host name never matches a listener.
    std::string host(text.substr(0, colon));
    if (inet_pton(AF_INET, host.c_str(), address) != 1)
        return false;
    *port = number;
    return true;
}

// One member of a Via list: [protocol] received-by [comment]. True when it
// is the entry this proxy writes for one of its listeners; *loopback tells
// whether that listener's address is a loopback one.
bool own_member(std::string_view member, bool* loopback) {
    member = trimmed(member);
    std::string_view::size_type open = member.find('(');
    // The comment must close the member. An empty member fails the find first, so back() is only
    // reached on text that is not empty.
    if (open == std::string_view::npos || member.back() != ')')
        return false;
    std::string_view comment = trimmed(member.substr(open + 1, member.size() - open - 2));
    constexpr std::string_view product = "Kestrivan ";
    if (comment.substr(0, product.size()) != product ||
        comment.substr(product.size()) != product_version)
        return false;
    std::string_view words = trimmed(member.substr(0, open));
    std::string_view::size_type gap = words.find_last_of(" \t");
    std::string_view received_by = gap == std::string_view::npos ? words : words.substr(gap + 1);
    struct in_addr address;
    int port = 0;
    if (!address_and_port(received_by, &address, &port) || !own_listener(address, port))
        return false;
    *loopback = (ntohl(address.s_addr) >> 24) == 127;
    return true;
}

bool from_this_host(const char* client) {
    struct in_addr address;
    return client != nullptr && inet_pton(AF_INET, client, &address) == 1 &&
           host_answers_on(address);
}

} // namespace

bool detour_connect_judge(struct in_addr address, int port, void* argument) {
    const detour_judge_t* judge = static_cast<const detour_judge_t*>(argument);
    // True lets the connection go ahead. Only an address and port that belong to an own listener
    // are refused.
    if (!own_listener(address, port))
        return true;
    log_breach(judge->connection, judge->host, port, address);
    return false;
}

bool detour_target_refused(CONNECTION_T* connection, const char* host, int port) {
    // The cheap port check comes first, so a name is resolved only when its port could reach a
    // listener.
    if (host == nullptr || !own_listener_port(port))
        return false;
    HOSTENT* resolved = net_dns(host);
    if (resolved == nullptr)
        return false; // whoever resolves it later cannot reach this host's listener by it
    struct in_addr address;
    // One address is copied out of the cache entry before the entry is freed, and only that
    // address is judged.
    memcpy(&address, resolved->addr, sizeof address);
    hostent_free(resolved);
    if (!own_listener(address, port))
        return false;
    log_breach(connection, host, port, address);
    return true;
}

bool via_names_this_proxy(const char* via, const char* client) {
    if (via == nullptr)
        return false;
    // Members are separated by commas outside comments (which nest, and
    // may quote a character with a backslash).
    std::string_view text(via);
    int depth = 0;
    std::string_view::size_type start = 0;
    int from_here = -1; // from_this_host(client), asked once when needed
    // The loop runs one step past the end with a made-up ',', so the last member goes through the
    // same check as the others.
    for (std::string_view::size_type i = 0; i <= text.size(); i++) {
        char c = i < text.size() ? text[i] : ',';
        // Inside a comment a backslash skips the next character, so an escaped '(' or ')' does not
        // change the depth.
        if (depth > 0 && c == '\\') {
            i++;
            continue;
        }
        if (c == '(')
            depth++;
        else if (c == ')' && depth > 0)
            depth--;
        // A comma inside a comment does not separate members. The made-up comma at the end always
        // closes the last member, even when a '(' was never closed.
        if (c != ',' || (depth > 0 && i < text.size()))
            continue;
        bool loopback = false;
        if (own_member(text.substr(start, i - start), &loopback)) {
            if (!loopback)
                return true;
            // from_this_host runs only for the first loopback entry found. Its answer is cached in
            // the three-state from_here (-1 not asked, 0, 1).
            if (from_here == -1)
                from_here = from_this_host(client) ? 1 : 0;
            if (from_here == 1)
                return true;
        }
        start = i + 1;
        depth = 0;
    }
    return false;
}
