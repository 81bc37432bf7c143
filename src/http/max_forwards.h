// Max-Forwards (RFC 9110 7.6.2): how many more intermediaries an OPTIONS or
// TRACE request may pass. At 0 this proxy is the request's last recipient
// and answers it itself; above 0 the request goes on with the value less
// one. Other methods are forwarded with the field as it came, as the RFC
// lets a recipient do.
//
// Contract:
// - A value is one Max-Forwards line of decimal digits (blanks around it
//   aside), at most MAX_FORWARDS_MOST. Anything else (no digits, a sign, a
//   list, two lines, a larger number) is not acted on: the request is
//   forwarded with its lines as the client wrote them, as it would be
//   without the field.
// - OPTIONS at 0: 200 with an Allow line of the methods this proxy carries
//   and no body. TRACE at 0: 200 "message/http" whose body is the request
//   as received, less the lines that carry credentials or cookies
//   (header_secret_name, http/header_io.h), which a reflection would hand to
//   any script that can send a TRACE. Both are dated, as the proxy's own
//   answers are (iface/templates.h), and keep the client connection.
// - On the worker that owns the connection; no lock.
#pragma once

#include <stdint.h>

#include <string>

struct CONNECTION_T;
struct HEADER;

// Largest Max-Forwards value acted on.
constexpr int64_t MAX_FORWARDS_MOST = 0x7fffffffffffffffLL;

// What max_forwards_read finds besides a value (0 or above).
enum { MAX_FORWARDS_ABSENT = -1, MAX_FORWARDS_INVALID = -2 };

// The request's Max-Forwards value, or MAX_FORWARDS_ABSENT or
// MAX_FORWARDS_INVALID.
int64_t max_forwards_read(const HEADER* request);

// Whether the request's method is one Max-Forwards governs (OPTIONS, TRACE;
// methods are case-sensitive).
bool max_forwards_governs(const HEADER* request);

// The body of the answer to a TRACE: the received header text with every
// line that carries a secret left out.
std::string trace_reflection(const char* received);

// For a request the road is about to forward: answers an OPTIONS or TRACE
// at 0 itself (true: answered, the record written), or writes the value
// less one into the lines that go on (false).
bool max_forwards_answered(CONNECTION_T* connection);
