// Which coding of a response body a client gets, and what the header then
// says of it. The proxy reads every coded body decoded (its checks judge
// what a browser shows); what the client receives is decided here.
//
// Contract:
// - A body goes to the client as the origin coded it (its Content-Encoding,
//   Content-Length and ETag as they came) when it names no coding, when the
//   response says "Cache-Control: no-transform" (RFC 9110, 7.7: a proxy
//   must not transform it), or when the client's own Accept-Encoding takes
//   every coding it names (read as one list over all its lines, q-values
//   honoured: q=0 refuses a coding, "*" stands for the codings not named;
//   RFC 9110, 12.5.3). The client's own value counts even where the road
//   kept it from the server (the general section's compress-in setting).
// - Otherwise the proxy decodes it for the client - and always when the
//   proxy itself asked the server for codings on the client's behalf
//   (CONN_ENCODING_ASKED), a coding the client never asked for.
// - A body the proxy codes for the client (the general section's
//   compress-out) is coded by the client's own Accept-Encoding, also where
//   the road kept that field from the server, and its Vary names
//   Accept-Encoding.
// - A body that goes out in other bytes than the origin's (decoded, coded
//   again, changed by a rule) carries its ETag weak ("W/" before it; one
//   weak already stays as it is): a strong validator names the origin's
//   bytes (RFC 9110, 8.8.3).
// - An answer to HEAD, and a 304, carry the header a GET would (RFC 9110,
//   9.3.2 and 15.4.5): when the GET's body would be decoded for this
//   client, no Content-Encoding, no Content-Length (the decoded length is
//   not known without the body) and the weak ETag. An origin's 304 that
//   names no coding (as one seldom does) has its strong ETag made weak
//   when the client's If-None-Match lists that tag only weak: its copy
//   came with the tag weakened, and a 304 naming the strong one would not
//   freshen it (cache/validators.h, client_holds_tag_weak). A 304 made
//   from a stored copy follows the copy's coding alone.
// A stored copy keeps the origin's bytes and header; each request applies
// these rules to it for its own client.
#pragma once

#include <string>

struct CONNECTION_T;
struct HEADER;

// The response says Cache-Control: no-transform (in any of its lines).
bool response_no_transform(const HEADER* response);

// The Accept-Encoding the client sent: every line of it, in order, as one
// list ("" when it sent none).
std::string client_accept_encoding(const HEADER* request);

// The client's Accept-Encoding takes every coding the Content-Encoding
// value names ("identity" aside); true for a value that names none.
bool client_takes_codings(const HEADER* request, const char* content_encoding);

// A body in these codings, of a response that says no-transform or not,
// goes to the connection's client as the origin coded it (see above).
bool coding_goes_as_sent(const CONNECTION_T* connection, const char* content_encoding,
                         bool no_transform);

// coding_goes_as_sent for the connection's response.
bool response_coding_kept(const CONNECTION_T* connection);

// A GET of the connection's request would have its body decoded for the
// client: a coding not kept, one the proxy decodes, and a declared length
// within the download buffer (a larger body goes as it came).
bool response_decoded_for_client(CONNECTION_T* connection);

// Makes the ETag lines the header writes weak (see above).
void etag_weaken(HEADER* header);

// A body the proxy coded itself by the client's Accept-Encoding
// (compress-out) varies by that field: a Vary line names it, unless one
// among the lines that go out names it already (or "*"), so that no cache
// after the proxy gives the coded body to a client that does not take it.
void vary_on_accept_encoding(HEADER* response);

// Shapes the header of an answer to HEAD, or of a 304, as a GET's would be
// (see above), by the coding the header names (a 304 from the cache names
// the stored copy's).
void bodiless_as_get(CONNECTION_T* connection);
