// Ranges of response bodies that the checks examine. A client's Range cuts a
// body into pieces that a check would each see alone and pass, while the
// client puts them together again: a body a check examines goes out, in
// whole or in part, only after the check saw all of it.
//
// Contract:
// - range_withhold runs before a request goes upstream. A GET with Range
//   whose response body a check may want (a PROCESSOR_BUFFCHECK callback
//   says so while no response is known yet, so that a rule scoped by the
//   response's content type counts) goes to the origin without Range and
//   If-Range: the field moves to CONNECTION_T::range_withheld and those
//   lines are no longer written on, and the origin sends the whole body. Any
//   other request keeps its Range, at no cost. A request with Range is
//   never answered from the cache (the road does not look it up), so no
//   part of a stored copy goes out unexamined; the whole body fetched for
//   it is stored like any other when it may be.
// - range_answer then cuts the body that would go out whole (decoded and
//   processed as the buffered path leaves it, so the range names the bytes
//   the client would get in a 200) to the range asked: 206 with
//   "Content-Range: bytes <first>-<last>/<size>" for one satisfiable range,
//   416 with "Content-Range: bytes */<size>" and no body for one past the end
//   of a body that holds a byte, and the whole body with 200 for anything
//   else (byte_range.h), for a response other than 200, and for an If-Range
//   that does not match the response's validators - or that names the
//   origin's coding of a body this proxy decoded or coded again.
// - A body whose check did not collect it after all (over the download
//   buffer limit, which its checks log as for any body; or no check wanted
//   this response) goes whole with 200.
// - range_part_in_other_coding: a 206 in a coding this proxy would undo for
//   the client (http/body_coding.h) - the whole body, as its Content-Range
//   states its length, fits the download buffer, or no length is stated -
//   is a part of another representation than the one the client's GET of
//   the whole gets (decoded, its ETag weak): a resumed download would join
//   bytes of both. The caller asks again without Range (range_ask_whole),
//   and the whole body is decoded and cut as for a check.
// - range_partial_refused: a 206 whose body a check wants cannot be
//   examined whole from a part - whether the proxy sent no Range (the origin
//   answered a part unasked) or sent the client's on (no check was foreseen,
//   but one applies once the response is known). Each such check logs
//   "<check>: partial body refused (<reason>): <url>" once and the caller
//   refuses the response as a bad one. A 206 no check wants passes as
//   before.
#pragma once

class Filebuf;
struct CONNECTION_T;

// Reasons of the refusal line.
extern const char* const RANGE_UNASKED;   // "unasked 206"
extern const char* const RANGE_FORWARDED; // "206 for a range sent on"

void range_withhold(CONNECTION_T* connection);

// True for a 206 to the client's Range in a coding undone for it (above).
bool range_part_in_other_coding(CONNECTION_T* connection);

// Withholds the client's Range and If-Range as range_withhold does for a
// check, whatever the checks want: the origin is to send the whole body.
void range_ask_whole(CONNECTION_T* connection);

// True when the response is a 206 a check wants (logged); the caller
// answers the client.
bool range_partial_refused(CONNECTION_T* connection);

// For a withheld range: cuts `body` (the whole body about to go out) and
// sets the response's status and Content-Range as above. `recoded`: the
// proxy decoded the body, or coded it for the client.
void range_answer(CONNECTION_T* connection, Filebuf* body, bool recoded);
