// A client's "Expect: 100-continue" (RFC 9110 10.1.1): an HTTP/1.1 client
// that sends it may hold its request body back until it hears "100
// Continue". The proxy answers the expectation itself, the moment it begins
// to read that body - whole, for the request checks, or relayed to the
// server as it arrives - so the client is never left waiting for a 100 that
// no one sends. The request still goes on with its Expect line, as the
// client wrote it; the server's own 100, which answers an expectation the
// client has had answered, is not passed on.
//
// Contract:
// - Only an HTTP/1.1 (or later 1.x) request that announces a body (a
//   length above 0, or chunks) holds the expectation: an HTTP/1.0 client's
//   Expect is ignored, as the RFC bids.
// - One 100 per request at most (CONN_CONTINUE_SENT), none to a client that
//   is not there or that has begun to send its body without waiting.
// - A request answered before its body was read gets its final answer
//   without a 100: the client may send the body or not, so the connection
//   ends after that answer (request_body_left, http/upstream.h).
// - On the worker that owns the connection; no lock.
#pragma once

struct CONNECTION_T;
struct HEADER;

// Whether the request holds a 100-continue expectation for a body to come.
bool request_expects_continue(const HEADER* request);

// Whether the client may still be holding its body back for a 100: it
// expects one, none was sent, and no byte of the body has come.
bool client_awaits_continue(const CONNECTION_T* connection);

// Sends "HTTP/1.1 100 Continue" when the client awaits it; called where the
// reading of the request body begins.
void continue_before_body(CONNECTION_T* connection);
