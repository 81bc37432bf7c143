// Requests that would come back to this proxy: to one of its own listeners
// (net/own_listener.h), named by an address or by a name that resolves to
// one, or round through other proxies, as this proxy's own Via entry shows.
// Such a request would reach the proxy again from the proxy's own address,
// with the rights of that address (the web interface among them), and any
// refusal would name that address instead of the client's: it is refused
// before anything is connected and logged as a breach with the address of
// the client that asked ("prefetch" for the prefetcher, "internal" for the
// proxy's own fetches).
//
// Contract:
// - detour_connect_judge is the net_connect judge (net/network.h) of every
//   upstream connection, so the address judged is the address connected to:
//   an address and port of an own listener are refused and logged
//   "[IP:%s] Breach: denied: own listener: %s:%d (%s)" (the client, the host
//   and port asked for, the address the host resolved to).
// - detour_target_refused judges in the same way a host and port that a
//   parent proxy or SOCKS server is asked to reach; the name is resolved
//   here (through the DNS cache) only when the port is a listener's.
// - via_names_this_proxy finds this proxy's own entry in a Via value: a
//   member "<protocol> <address>:<port> (Kestrivan <version>)", as this proxy
//   writes it, or without the protocol, as its earlier versions did, whose
//   address and port are one of its listeners. An entry
//   naming a loopback address was written for a client on the writing
//   proxy's own host, which the same address on another host names as well:
//   it counts only for a request that comes from this host.
// - No lock, no state.
#pragma once

#include <netinet/in.h>

struct CONNECTION_T;

// What the judge needs besides the address: the connection (for the log
// line) and the host name that was asked for.
struct detour_judge_t {
    CONNECTION_T* connection;
    const char* host;
};

// net_connect judge; `argument` is a detour_judge_t. False: refused (logged).
bool detour_connect_judge(struct in_addr address, int port, void* argument);

// True when host:port leads to an own listener (logged as the judge does).
bool detour_target_refused(CONNECTION_T* connection, const char* host, int port);

// True when the Via value holds this proxy's own entry; `client` is the
// address the request came from (an IPv4 literal; NULL: not from this host).
bool via_names_this_proxy(const char* via, const char* client);
