// The road of one request on a client connection: reading and parsing the
// request header, keep-alive, URL commands, profiles, the request body,
// access control and authentication, limits, redirects, header filtering,
// the request-type gate, transparent completion, request checks, the cache
// lookup, the route to the upstream and the dispatch to the exchange.
//
// Contract:
// - Runs on the worker that owns the connection; takes `threadlistlock` only
//   to update the worker's slot.
// - Every stop that sends no answer drops the client keep-alive
//   (CONNECTION_T::client_keepalive 0), so the worker closes the connection;
//   refusals the road decides itself fill the access-log record and write it
//   to the native and the extended access log.
// - What the request opened (body, headers, upstream socket, cache object,
//   URL commands) stays on the connection for the reset after the request.
// - An OPTIONS or TRACE whose Max-Forwards is 0 is answered by the road
//   itself before the cache and the route (http/max_forwards.h).
// - Request framing that could be read two ways (two lengths, a length with
//   chunked, chunked not last, folded lines) is refused by the header parser
//   with its status and the connection closed.
// - A header refused before it made a request is answered with the page
//   that says what was wrong: "urltoolong" (414; the variable "URLLIMIT"
//   names the longest target taken), "headertoolarge" (431; "HEADERLIMIT"
//   the largest header block), "badversion" (505; "HTTP_VERSION" the
//   version word asked), else "badrequest". A template of the same name
//   replaces each.
// - An origin-form request takes its host from its Host header only after
//   the access decision, and goes upstream as the client wrote it; every
//   rule before then (profiles, site categories, and so the request-header
//   and request-body processors and the limits) sees the host that header
//   names, in its canonical form (http/request_host.h). Once the host is
//   copied, the profiles, the limits (and the upload allowance), the
//   redirects and the request's header filter decide again with it, as they
//   do for a request that named its host in the request line (the header
//   filter runs once, then).
#pragma once

struct CONNECTION_T;

// Serves one request on the connection (a worker calls it once per
// request); its result is nothing.
void handle_request(CONNECTION_T* connection);

// Applies the "bypass" URL command to CONNECTION_T::bypass when the access
// rule grants ACCESS_BYPASS: without options every bit is set; with options
// "+" switches to setting, "-" to clearing, and the letters a c d e f h i k
// m p r w set or clear their bit; other characters are ignored. Returns 1
// when the bits were changed by a command, else 0.
int bypass_check(CONNECTION_T* connection);

// Answers a request whose body the client broke (CONNECTION_T::body_break):
// broken chunk framing with 400 and the page "badrequest", a trailer line
// longer than the longest line read (SOCKET_LINE_LIMIT) as an over-long
// header is, with 431 and the page "headertoolarge" naming that bound; logs
// what happened, writes the record with that status, and the connection
// ends after it. false, doing nothing, for a body that broke otherwise (its
// client went away or fell silent: nobody waits for an answer).
bool request_body_refused(CONNECTION_T* connection);

// Refuses the request for its upload allowance: the page "uploadlimit"
// (the variables "FILTER", "REASON", "LIMIT_TYPE" and "UPLOADLIMIT" name the
// allowance, or what is left of the quotas now when that is less), the
// record (TCP_DENIED, filter "limit_section") on both logs, and the
// connection ends after it.
void upload_limit_refuse(CONNECTION_T* connection);
