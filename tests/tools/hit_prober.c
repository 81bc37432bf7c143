/* hit_prober: asks a proxy for one URL at a fixed rate, on kept-alive
 * connections, and reports the latency of the answers: p50, p90, p99 and
 * the largest, in milliseconds.
 *
 *   hit_prober -p PORT -u URL [-H ADDRESS] [-R RATE] [-c CONNECTIONS]
 *              [-d SECONDS] [-T SECONDS] [-o FILE]
 *
 *   -R  requests a second (100)
 *   -c  connections at most (64): a request goes on an idle one, or on a new
 *       one while there are fewer
 *   -d  runs so long (0: until SIGTERM or SIGINT)
 *   -T  an answer not whole after so long counts as failed (30)
 *   -o  writes each answer to FILE too, a line each: when it was due
 *       (CLOCK_MONOTONIC seconds), its latency and its service time in ms
 *
 * The requests are sent on a fixed schedule whatever the answers do, and a
 * request's latency runs from when the schedule wanted it sent to its
 * answer's last byte: a proxy that stalls shows as the time the requests
 * due meanwhile waited, not as fewer requests (the "service" figures leave
 * out the time a request waited for a free connection). A request that
 * finds its kept-alive connection closed under it goes again on another
 * once. Once stopped, it waits for the answers of the requests already due
 * (at most -T seconds).
 *
 * Output (stdout), one JSON object: the requests due and answered, the
 * answers that failed (closed, malformed or too late), the statuses, how
 * many answers said X-Cache HIT, the connections opened and the
 * percentiles of both latencies.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "http_answer.h"

#define MAX_CONNECTIONS 1024
#define MAX_STATUS 600

enum link_state { LINK_CLOSED, LINK_CONNECTING, LINK_IDLE, LINK_BUSY };

struct link {
    int fd;
    enum link_state state;
    struct http_answer answer;
    double due;          /* LINK_BUSY: when its request was due */
    double sent_at;      /* and when it went */
    bool retried;        /* its request already went once on a closed link */
    unsigned answered;   /* answers it carried */
};

static struct {
    const char *address, *url;
    int port, connections;
    double rate, duration, answer_timeout;
    const char *samples;
} options = {"127.0.0.1", NULL, 0, 64, 100, 0, 30, NULL};

static struct sockaddr_in proxy;
static char request[8192];
static size_t request_length;
static struct link links[MAX_CONNECTIONS];
static int epoll_fd;
static volatile sig_atomic_t end_signalled;

/* Requests due and not yet sent: (when due, whether a retry), a ring. */
static struct pending {
    double due;
    bool retried;
} *pending;
static size_t pending_first, pending_count, pending_room;

/* Each answer's latency from when its request was due, and from when it
 * went (without the time it waited for a connection). */
static double *latencies, *service_times, *due_times;
static size_t latency_count, latency_room;
static unsigned long due_count, answered, hits, opened;
/* Answers that did not come whole: closed, malformed or too late. */
static unsigned long failures;
static unsigned long statuses[MAX_STATUS];

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void on_signal(int signo) {
    (void)signo;
    end_signalled = 1;
}

static void fail(const char *what) {
    fprintf(stderr, "hit_prober: %s\n", what);
    exit(2);
}

static void pending_push(double due, bool retried) {
    if (pending_count == pending_room) {
        size_t room = pending_room ? pending_room * 2 : 1024;
        struct pending *bigger = malloc(room * sizeof *bigger);
        if (bigger == NULL)
            fail("no memory");
        for (size_t i = 0; i < pending_count; i++)
            bigger[i] = pending[(pending_first + i) % pending_room];
        free(pending);
        pending = bigger;
        pending_room = room;
        pending_first = 0;
    }
    pending[(pending_first + pending_count++) % pending_room] = (struct pending){due, retried};
}

static struct pending pending_pop(void) {
    struct pending first = pending[pending_first];
    pending_first = (pending_first + 1) % pending_room;
    pending_count--;
    return first;
}

static void link_close(struct link *link) {
    if (link->fd != -1)
        close(link->fd);
    link->fd = -1;
    link->state = LINK_CLOSED;
}

static void link_open(struct link *link) {
    link->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (link->fd == -1)
        return;
    link->answered = 0;
    if (connect(link->fd, (struct sockaddr *)&proxy, sizeof proxy) != 0 && errno != EINPROGRESS) {
        link_close(link);
        return;
    }
    opened++;
    link->state = LINK_CONNECTING;
    struct epoll_event event = {.events = EPOLLOUT, .data.ptr = link};
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, link->fd, &event);
}

static void link_send(struct link *link, struct pending request_due) {
    http_answer_start(&link->answer);
    link->due = request_due.due;
    link->sent_at = now();
    link->retried = request_due.retried;
    if (send(link->fd, request, request_length, MSG_NOSIGNAL) != (ssize_t)request_length) {
        /* Closed under it: once more elsewhere. */
        link_close(link);
        if (!request_due.retried)
            pending_push(request_due.due, true);
        else
            failures++;
        return;
    }
    link->state = LINK_BUSY;
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = link};
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, link->fd, &event);
}

static void record_answer(struct link *link, double at) {
    answered++;
    link->answered++;
    int status = link->answer.status;
    statuses[status > 0 && status < MAX_STATUS ? status : 0]++;
    if (strncmp(link->answer.x_cache, "HIT", 3) == 0)
        hits++;
    if (latency_count == latency_room) {
        latency_room = latency_room ? latency_room * 2 : 1024;
        latencies = realloc(latencies, latency_room * sizeof *latencies);
        service_times = realloc(service_times, latency_room * sizeof *service_times);
        due_times = realloc(due_times, latency_room * sizeof *due_times);
        if (latencies == NULL || service_times == NULL || due_times == NULL)
            fail("no memory");
    }
    service_times[latency_count] = at - link->sent_at;
    due_times[latency_count] = link->due;
    latencies[latency_count++] = at - link->due;
}

/* The link's answer did not come whole. */
static void answer_failed(struct link *link) {
    bool stale = link->answer.state == ANSWER_HEAD && link->answer.head_used == 0 &&
                 link->answered > 0 && !link->retried;
    double due = link->due;
    link_close(link);
    if (stale)
        pending_push(due, true);
    else
        failures++;
}

static void ignore_body(void *context, const char *data, size_t count) {
    (void)context, (void)data, (void)count;
}

static void link_readable(struct link *link) {
    char buffer[65536];
    ssize_t got = recv(link->fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (link->state == LINK_IDLE) {
        /* A kept-alive connection the proxy closed, or bytes nobody asked
         * for: not used again. */
        link_close(link);
        return;
    }
    if (got <= 0) {
        http_answer_closed(&link->answer);
        if (got == 0 && link->answer.state == ANSWER_WHOLE) {
            record_answer(link, now());
            link_close(link);
        } else {
            answer_failed(link);
        }
        return;
    }
    http_answer_feed(&link->answer, buffer, (size_t)got, ignore_body, NULL);
    if (link->answer.state == ANSWER_WHOLE) {
        record_answer(link, now());
        link->state = LINK_IDLE;
    } else if (link->answer.state == ANSWER_MALFORMED) {
        failures++;
        link_close(link);
    }
}

static void link_event(struct link *link) {
    if (link->state == LINK_CONNECTING) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(link->fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            link_close(link);
            return;
        }
        link->state = LINK_IDLE;
        struct epoll_event event = {.events = EPOLLIN, .data.ptr = link};
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, link->fd, &event);
        return;
    }
    link_readable(link);
}

/* Sends what is due on idle links, and opens links while there are fewer
 * than allowed and requests wait. */
static void dispatch(void) {
    int connecting = 0, open_links = 0;
    for (int i = 0; i < options.connections && pending_count > 0; i++)
        if (links[i].state == LINK_IDLE)
            link_send(&links[i], pending_pop());
    for (int i = 0; i < options.connections; i++) {
        connecting += links[i].state == LINK_CONNECTING;
        open_links += links[i].state != LINK_CLOSED;
    }
    for (int i = 0; i < options.connections && (size_t)connecting < pending_count; i++)
        if (links[i].state == LINK_CLOSED) {
            link_open(&links[i]);
            connecting += links[i].state == LINK_CONNECTING;
        }
}

static void time_out_answers(double at) {
    for (int i = 0; i < options.connections; i++)
        if (links[i].state == LINK_BUSY && at - links[i].due > options.answer_timeout) {
            failures++;
            link_close(&links[i]);
        }
}

static size_t answers_awaited(void) {
    size_t awaited = pending_count;
    for (int i = 0; i < options.connections; i++)
        awaited += links[i].state == LINK_BUSY;
    return awaited;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double percentile(const double *sorted, double share) {
    if (latency_count == 0)
        return 0;
    /* The nearest rank: the smallest value with that share at or below it. */
    double wanted = share * (double)latency_count;
    size_t rank = (size_t)wanted;
    if ((double)rank < wanted)
        rank++;
    return sorted[rank > 0 ? rank - 1 : 0] * 1000;
}

/* Each answer as it came, before the figures are sorted. */
static void write_samples(const char *path) {
    FILE *out = fopen(path, "w");
    if (out == NULL)
        fail("cannot write the samples' file");
    for (size_t i = 0; i < latency_count; i++)
        fprintf(out, "%.6f %.3f %.3f\n", due_times[i], latencies[i] * 1000,
                service_times[i] * 1000);
    if (fclose(out) != 0)
        fail("cannot write the samples' file");
}

static void print_summary(double began, double ended) {
    qsort(latencies, latency_count, sizeof *latencies, by_value);
    qsort(service_times, latency_count, sizeof *service_times, by_value);
    printf("{\"rate\": %.1f, \"seconds\": %.3f, \"due\": %lu, \"answered\": %lu, "
           "\"failures\": %lu, \"hits\": %lu, \"connections_opened\": %lu, \"statuses\": {",
           options.rate, ended - began, due_count, answered, failures, hits, opened);
    const char *separator = "";
    for (int status = 0; status < MAX_STATUS; status++)
        if (statuses[status] > 0) {
            printf("%s\"%d\": %lu", separator, status, statuses[status]);
            separator = ", ";
        }
    printf("}, \"p50_ms\": %.3f, \"p90_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, ",
           percentile(latencies, 0.50), percentile(latencies, 0.90),
           percentile(latencies, 0.99), percentile(latencies, 1));
    printf("\"service_p50_ms\": %.3f, \"service_p99_ms\": %.3f, \"service_max_ms\": %.3f}\n",
           percentile(service_times, 0.50), percentile(service_times, 0.99),
           percentile(service_times, 1));
}

int main(int argc, char **argv) {
    int option;
    while ((option = getopt(argc, argv, "p:u:H:R:c:d:T:o:")) != -1) {
        switch (option) {
        case 'p': options.port = atoi(optarg); break;
        case 'u': options.url = optarg; break;
        case 'H': options.address = optarg; break;
        case 'R': options.rate = strtod(optarg, NULL); break;
        case 'c': options.connections = atoi(optarg); break;
        case 'd': options.duration = strtod(optarg, NULL); break;
        case 'T': options.answer_timeout = strtod(optarg, NULL); break;
        case 'o': options.samples = optarg; break;
        default: fail("usage: hit_prober -p PORT -u URL [-H A] [-R RATE] [-c N] [-d S] [-T S] [-o FILE]");
        }
    }
    if (options.port <= 0 || options.url == NULL || options.rate <= 0)
        fail("needs -p PORT, -u URL and a rate above 0");
    if (options.connections < 1 || options.connections > MAX_CONNECTIONS)
        fail("-c takes 1 to 1024");
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons((uint16_t)options.port);
    if (inet_pton(AF_INET, options.address, &proxy.sin_addr) != 1)
        fail("-H takes an IPv4 address");
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.1\r\nHost: hit-prober\r\nUser-Agent: hit_prober\r\n\r\n",
                          options.url);
    if (length <= 0 || (size_t)length >= sizeof request)
        fail("URL too long");
    request_length = (size_t)length;
    for (int i = 0; i < MAX_CONNECTIONS; i++)
        links[i].fd = -1;

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd == -1)
        fail("no epoll");

    double began = now(), interval = 1 / options.rate, stopped = 0;
    unsigned long scheduled = 0;
    struct epoll_event events[64];
    for (;;) {
        double at = now();
        bool time_up = options.duration > 0 && at - began >= options.duration;
        if (stopped == 0 && (end_signalled || time_up))
            stopped = at;
        /* Once stopped, the requests already due are waited for. */
        if (stopped > 0 && (answers_awaited() == 0 || at - stopped > options.answer_timeout))
            break;
        while (stopped == 0 && began + scheduled * interval <= at)
            pending_push(began + scheduled++ * interval, false);
        dispatch();
        time_out_answers(at);
        double next = stopped > 0 ? at + 0.05 : began + scheduled * interval;
        double wait = next - now();
        if (wait < 0)
            wait = 0;
        /* To the microsecond: a millisecond's rounding would be most of a
         * memory hit's latency. */
        struct timespec timeout = {(time_t)wait, (long)((wait - (time_t)wait) * 1e9)};
        int ready = epoll_pwait2(epoll_fd, events, 64, &timeout, NULL);
        for (int i = 0; i < ready; i++)
            link_event(events[i].data.ptr);
    }
    due_count = scheduled;
    if (options.samples != NULL)
        write_samples(options.samples);
    print_summary(began, now());
    return 0;
}
