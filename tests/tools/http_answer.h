/* http_answer: reads one HTTP/1.1 answer as its bytes come, in pieces of
 * any size: its status line and header fields, then its body as the
 * framing delimits it (chunked, Content-Length, or until the connection
 * closes), handing each run of body bytes to a sink. The load tools read
 * thousands of answers at once, so nothing here blocks or allocates.
 */
#ifndef HTTP_ANSWER_H
#define HTTP_ANSWER_H

#include <stddef.h>
#include <stdint.h>

enum http_framing { FRAMING_NONE, FRAMING_CHUNKED, FRAMING_LENGTH, FRAMING_CLOSE };

enum http_answer_state {
    ANSWER_HEAD,        /* the head has not ended yet */
    ANSWER_BODY,        /* in the body */
    ANSWER_WHOLE,       /* the body ended as its framing says a whole one ends */
    ANSWER_MALFORMED    /* not an answer these tools can read */
};

#define HTTP_HEAD_MOST 16384

struct http_answer {
    enum http_answer_state state;
    enum http_framing framing;
    int status;
    char x_cache[96];          /* the X-Cache field, "" without one */
    uint64_t body;             /* body bytes so far (unframed) */
    uint64_t length;           /* FRAMING_LENGTH: the declared length */
    /* The chunk reader's place. */
    int chunk_part;
    uint64_t chunk_left;
    char line[128];
    size_t line_used;
    /* The head, until its empty line. */
    char head[HTTP_HEAD_MOST];
    size_t head_used;
};

/* Gets each run of body bytes, unframed. */
typedef void (*http_body_sink)(void *context, const char *data, size_t count);

void http_answer_start(struct http_answer *answer);

/* Reads `count` bytes of the answer; returns how many of them belong to it
 * (fewer once it is whole: what follows is the next answer's). An answer
 * that is not HTTP, or whose framing is broken, goes to ANSWER_MALFORMED. */
size_t http_answer_feed(struct http_answer *answer, const char *data, size_t count,
                        http_body_sink sink, void *context);

/* The connection closed: an answer read until the close is whole then. */
void http_answer_closed(struct http_answer *answer);

const char *http_framing_name(enum http_framing framing);

#endif
