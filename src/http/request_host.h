// The host and port that rules see for a request.
//
// A request in proxy form names its host in its request line. One in
// origin form (the transparent road, or a client with the host-header
// right) names it only in its Host header, which the road copies into the
// request only after the access decision and the type gate. Every rule
// that decides before then - the profiles a host earns by a profile's own
// host or port or by its site category, and so every stage scoped by those
// profiles: the request-header processors, the request-body processors, the
// limits - must still see the host the request goes to, or such a rule is
// sidestepped by sending the request in origin form.
//
// Contract:
// - host_header_authority reads a Host value as a host in a request line is
//   held: no user part, a valid non-empty host, a port of 1 to 65535 when
//   one is written (none, or an empty one, gives -1). The host is given as
//   written.
// - request_rule_host: the request's host in its canonical form
//   (url_canonical.h); for an origin-form request that has no host yet, the
//   canonical host of its Host header when host_header_authority takes it;
//   else NULL. request_rule_port: the request's port; for an origin-form
//   request with no host yet, the Host header's port when it writes one.
// - Nothing is changed on the request: what goes upstream and the road's
//   own checks at the Host-header completion stay as they are.
// - No state, no lock; the host is kept in `scratch` when it is not the
//   request's own text.
#pragma once

#include <string>

struct HEADER;

// Reads a Host value; false when it names no usable host. host and port
// may be NULL.
bool host_header_authority(const char* value, std::string* host, int* port);

// Whether an origin-form request still waits for the host its Host header
// gives it.
bool request_host_pending(const HEADER* request);

// The host rules match for the request (see above); NULL when it has none.
const char* request_rule_host(const HEADER* request, std::string& scratch);

// The port rules match for the request (see above); 0 for no request.
int request_rule_port(const HEADER* request);
