// The worker threads.
//
// Workers run process_entry: they serve requests on one connection after
// another, keep a connection for a short adaptive wait after each request,
// give it back to the client pool otherwise, and end after THREAD_TIMEOUT
// seconds without work. A connection belongs to exactly one party at a time;
// the slot's `conn` field of the thread table (core/threads.h) is the only
// place the hand-over passes through, read and cleared under
// `threadlistlock`.
#pragma once

#include <stdint.h>

struct CONNECTION_T;

// Hands a connection whose client has sent data to an idle worker, or to a
// new one when none is idle. Returns the slot index, or -1 when no worker
// can be had (the caller still owns the connection then).
int process_new(CONNECTION_T* connection);

// Body of a worker thread (argument: the connection it starts with).
void* process_entry(void* connection);

// Seconds a worker in `slot` keeps a kept-alive connection waiting for its
// next request before giving it to the client pool:
// ((T - s) * C) / (T + s * F), with F taken as 1 when below 1 (T
// MAXTHREADS, C the client-pool time-out, F the overload factor).
unsigned keepalive_wait(int slot, int max_threads, int pool_timeout, int overload);

// Microseconds a worker in `slot` may still watch its connection when that
// wait is 0 (the defaults): the same shrinking rule over a budget of
// KEEPALIVE_LINGER_MAX_US. A client that sends its next request soon (a
// browser fetching a page's parts, a busy client, a load generator) then
// stays with its worker: one wake-up when its request comes, where the way
// through the client pool costs the pool thread's wake-up, a hand-over to
// another worker under the thread table's lock and that worker's wake-up
// (about a fifth of the daemon's CPU per request at a steady 5,000
// requests/s over 200 connections). The budget shrinks to nothing as the
// thread table fills, so lingering never crowds out new connections.
static const unsigned KEEPALIVE_LINGER_MAX_US = 100000;
unsigned keepalive_linger_us(int slot, int max_threads, int overload);

// Microseconds lingered after a connection's first answer, before its
// client's pace is known.
static const unsigned KEEPALIVE_LINGER_FIRST_US = 20000;

// The linger for one connection, from how long its client took to send its
// last request after the answer before it (`last_gap_us`, 0: not known
// yet) and the slot's budget: twice that gap and 2 ms besides, at most the
// budget, when the gap was within the budget; KEEPALIVE_LINGER_FIRST_US
// (at most the budget) when not known; else 0. A client that pauses longer
// (a browser between pages) would only cost its worker a wake-up at the end
// of each linger; its next request comes through the client pool instead,
// and a worker lingers little longer than its client's pace needs.
unsigned linger_for(uint64_t last_gap_us, unsigned budget_us);

// The orderly stop's first step: closes the listeners, takes no request any
// more (a kept-alive or pooled connection whose client sends one is closed
// without an answer) and waits at most grace_ms until every request being
// served has ended, its record handed to the access logs and its answer
// sent. What is still served then is cut (its connection reset, so its
// client never takes the answer for whole), and its worker given at most
// REQUESTS_CUT_WAIT_MS more to hand its record over. False when a worker
// was still serving at the end.
bool requests_stop(long grace_ms);
static const long REQUESTS_CUT_WAIT_MS = 1000;

// The request road calls this once a request's header has come (or been
// refused with an answer): from then on the stop waits for the request.
// False once the stop has begun: the request is not taken, and its
// connection is to be closed without an answer.
bool request_begins(CONNECTION_T* connection);

// Whether the stop cut the request this connection's worker is serving
// (requests_stop): what ended it was the stop, not its client.
bool request_cut(const CONNECTION_T* connection);

// For a request the stop cut: the bytes the system still held unsent for
// its client at the cut, which never reached it (the reset threw them
// away); -1 when the request was not cut, or the system could not tell.
int64_t request_cut_unsent(const CONNECTION_T* connection);

// A request that lets its client go before it ends calls this before the
// client socket is closed: the stop then waits for it without cutting a
// descriptor whose number another socket may take.
void request_client_gone(CONNECTION_T* connection);
