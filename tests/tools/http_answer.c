/* http_answer: see http_answer.h. */
#include "http_answer.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

enum chunk_part { CHUNK_SIZE_LINE, CHUNK_DATA, CHUNK_DATA_END, CHUNK_TRAILER };

void http_answer_start(struct http_answer *answer) {
    /* Zeroes every field up to the head buffer, which is left as it is: zero gives ANSWER_HEAD,
       FRAMING_NONE, CHUNK_SIZE_LINE, status 0 and an empty x_cache. head_used lies past the head,
       so it is reset on its own. */
    memset(answer, 0, offsetof(struct http_answer, head));
    answer->head_used = 0;
}

const char *http_framing_name(enum http_framing framing) {
    switch (framing) {
    case FRAMING_CHUNKED: return "chunked";
    case FRAMING_LENGTH: return "length";
    case FRAMING_CLOSE: return "close";
    default: return "none";
    }
}

/* The value of a header field of the head (names compared without case),
 * copied into `to`; 0 when the head has no such field. */
static int field_value(const char *head, const char *name, char *to, size_t room) {
    size_t name_length = strlen(name);
    /* The search begins at the first CRLF, so the status line is never taken for a field. When a
       name appears twice, the first one wins. */
    for (const char *line = strstr(head, "\r\n"); line != NULL; line = strstr(line, "\r\n")) {
        line += 2;
        /* The colon must follow the name at once: "X-Cache-Key:" does not match "X-Cache". */
        if (strncasecmp(line, name, name_length) != 0 || line[name_length] != ':')
            continue;
        const char *value = line + name_length + 1;
        while (*value == ' ' || *value == '\t')
            value++;
        const char *end = strstr(value, "\r\n");
        size_t length = end != NULL ? (size_t)(end - value) : strlen(value);
        /* A value longer than the room is cut to room - 1 bytes, so the NUL always fits. */
        if (length >= room)
            length = room - 1;
        memcpy(to, value, length);
        to[length] = '\0';
        return 1;
    }
    return 0;
}

/* The head ended (it is in answer->head, NUL-terminated, without its empty
 * line): its status and framing. */
static void head_read(struct http_answer *answer) {
    /* Twelve bytes are the least that can hold "HTTP/1.x NNN". The status is then read from offset
       9: "HTTP/1.1 404 Not Found" gives 404. */
    if (strncmp(answer->head, "HTTP/1.", 7) != 0 || strlen(answer->head) < 12) {
        answer->state = ANSWER_MALFORMED;
        return;
    }
    answer->status = atoi(answer->head + 9);
    field_value(answer->head, "X-Cache", answer->x_cache, sizeof answer->x_cache);
    char value[64];
    /* 204 and 304 answers have no body, whatever their fields say. After these, chunked encoding
       is checked before Content-Length, so it wins when both are present. */
    if (answer->status == 204 || answer->status == 304) {
        answer->state = ANSWER_WHOLE;
    } else if (field_value(answer->head, "Transfer-Encoding", value, sizeof value) &&
               strcasestr(value, "chunked") != NULL) {
        answer->framing = FRAMING_CHUNKED;
        answer->state = ANSWER_BODY;
    } else if (field_value(answer->head, "Content-Length", value, sizeof value)) {
        answer->framing = FRAMING_LENGTH;
        answer->length = strtoull(value, NULL, 10);
        /* A Content-Length of 0 makes the answer whole as soon as its head ends. */
        answer->state = answer->length == 0 ? ANSWER_WHOLE : ANSWER_BODY;
    } else {
        /* Without either field the body runs until the connection closes, and only
           http_answer_closed can make it whole. */
        answer->framing = FRAMING_CLOSE;
        answer->state = ANSWER_BODY;
    }
}

/* Takes head bytes; returns how many belong to the head. */
static size_t head_feed(struct http_answer *answer, const char *data, size_t count) {
    size_t before = answer->head_used;
    /* One byte is kept back for the NUL that the strstr calls need. */
    size_t room = sizeof answer->head - 1 - before;
    size_t take = count < room ? count : room;
    memcpy(answer->head + before, data, take);
    answer->head_used += take;
    answer->head[answer->head_used] = '\0';
    /* The search steps back three bytes so that an end split across pieces is still found, for
       example "\r\n\r" followed by "\n". */
    size_t from = before > 3 ? before - 3 : 0;
    char *end = strstr(answer->head + from, "\r\n\r\n");
    if (end == NULL) {
        /* A full buffer (16383 bytes) with no empty line cannot take any more head, so it is
           malformed. */
        if (answer->head_used == sizeof answer->head - 1)
            answer->state = ANSWER_MALFORMED;
        return take;
    }
    /* head_length counts the empty line. Cutting at end[2] keeps the last field's CRLF, which
       field_value needs to find the end of that value. */
    size_t head_length = (size_t)(end - answer->head) + 4;
    end[2] = '\0';
    if (strncmp(answer->head, "HTTP/1.", 7) == 0 && answer->head[8] == ' ' &&
        answer->head[9] == '1') {
        /* An interim answer: the final one follows. */
        answer->head_used = 0;
        /* For a 1xx answer the state stays ANSWER_HEAD and head_used restarts at 0. The return
           counts only this piece's bytes, for example before 10 with the end at 20 gives 24 - 10 =
           14, and the caller reads the final head from the bytes after them. */
        return head_length - before;
    }
    head_read(answer);
    return head_length - before;
}

/* Adds a byte to the chunk reader's line; 1 once the line ended (its CRLF
 * taken off). */
static int line_byte(struct http_answer *answer, char byte) {
    if (byte == '\n') {
        if (answer->line_used > 0 && answer->line[answer->line_used - 1] == '\r')
            answer->line_used--;
        answer->line[answer->line_used] = '\0';
        return 1;
    }
    /* Keeps room for this byte and a NUL, so a line holds at most 126 bytes. */
    if (answer->line_used + 2 >= sizeof answer->line) {
        answer->state = ANSWER_MALFORMED;
        return 0;
    }
    answer->line[answer->line_used++] = byte;
    return 0;
}

static size_t chunked_feed(struct http_answer *answer, const char *data, size_t count,
                           http_body_sink sink, void *context) {
    size_t at = 0;
    while (at < count && answer->state == ANSWER_BODY) {
        if (answer->chunk_part == CHUNK_DATA) {
            size_t left = count - at;
            /* The sink gets the chunk's bytes without its framing. When the chunk runs out, the
               CRLF after its data is expected next. */
            size_t take = answer->chunk_left < left ? (size_t)answer->chunk_left : left;
            sink(context, data + at, take);
            answer->body += take;
            answer->chunk_left -= take;
            at += take;
            if (answer->chunk_left == 0) {
                answer->chunk_part = CHUNK_DATA_END;
                answer->line_used = 0;
            }
            continue;
        }
        if (!line_byte(answer, data[at++]))
            continue;
        const char *line = answer->line;
        answer->line_used = 0;
        if (answer->chunk_part == CHUNK_SIZE_LINE) {
            char *end;
            if (!isxdigit((unsigned char)line[0])) {
                answer->state = ANSWER_MALFORMED;
                break;
            }
            answer->chunk_left = strtoull(line, &end, 16);
            /* A chunk extension after ';' or blank is allowed; anything else after the hex digits
               is malformed. */
            if (*end != '\0' && *end != ';' && *end != ' ' && *end != '\t') {
                answer->state = ANSWER_MALFORMED;
                break;
            }
            /* A zero-size chunk starts the trailer, whose lines are skipped until an empty one.
               For "5\r\nhello\r\n0\r\n\r\n" the sink gets "hello" and the answer becomes whole. */
            answer->chunk_part = answer->chunk_left == 0 ? CHUNK_TRAILER : CHUNK_DATA;
        } else if (answer->chunk_part == CHUNK_DATA_END) {
            if (line[0] != '\0') {
                answer->state = ANSWER_MALFORMED;
                break;
            }
            answer->chunk_part = CHUNK_SIZE_LINE;
        } else if (line[0] == '\0') {
            /* The trailer's empty line: the last chunk was all there. */
            answer->state = ANSWER_WHOLE;
        }
    }
    /* Once the answer is whole the loop stops, so the bytes after it are left for the next answer. */
    return at;
}

size_t http_answer_feed(struct http_answer *answer, const char *data, size_t count,
                        http_body_sink sink, void *context) {
    size_t used = 0;
    /* One piece may hold the head and part of the body: each pass consumes what the current state
       takes. */
    while (used < count && (answer->state == ANSWER_HEAD || answer->state == ANSWER_BODY)) {
        const char *at = data + used;
        size_t left = count - used;
        if (answer->state == ANSWER_HEAD) {
            used += head_feed(answer, at, left);
        } else if (answer->framing == FRAMING_CHUNKED) {
            used += chunked_feed(answer, at, left, sink, context);
        } else {
            /* Only FRAMING_LENGTH limits the take, to the bytes still owed; FRAMING_CLOSE takes
               all of them. */
            size_t take = left;
            if (answer->framing == FRAMING_LENGTH && answer->length - answer->body < take)
                take = (size_t)(answer->length - answer->body);
            sink(context, at, take);
            answer->body += take;
            used += take;
            if (answer->framing == FRAMING_LENGTH && answer->body == answer->length)
                answer->state = ANSWER_WHOLE;
        }
    }
    return used;
}

void http_answer_closed(struct http_answer *answer) {
    /* Any other framing cut off by the close stays unfinished, and the caller counts it as failed. */
    if (answer->state == ANSWER_BODY && answer->framing == FRAMING_CLOSE)
        answer->state = ANSWER_WHOLE;
}
