/* follow_load: many clients asking a proxy for one URL at once, each
 * reading its answer at full speed, at a pace of its own, or stopping after
 * some bytes; one JSON summary of what each received.
 *
 *   follow_load -p PORT -u URL [options] GROUP...
 *
 * GROUP is COUNT[:rate=BYTES_PER_SECOND][:stop=BYTES][:rcvbuf=BYTES]:
 * COUNT clients that read at that pace (full speed without one), stop
 * reading once they have that many body bytes (until SIGUSR1), and ask
 * the system for that receive buffer. Clients are numbered in the order
 * of the groups.
 *
 *   -H ADDRESS       the proxy's address (127.0.0.1)
 *   -s ADDRESS       the first client's source address; each next client
 *                    takes the next one (skipping .0 and .255), so that
 *                    the proxy's records and log lines name each client
 *   -f               the first client alone first: the others connect once
 *                    it has its first body bytes (it fills the copy they
 *                    follow)
 *   -r FILE          written once every client has its first body bytes
 *                    (or has ended): the time to let the origin go on
 *   -a               once every full-speed client has ended, the paced
 *                    ones read at full speed too (a slow client's whole
 *                    body without waiting its whole pace)
 *   -t THREADS       threads (4); each reads its share of the clients
 *   -d SECONDS       gives up on every client still reading after so long
 *                    (600)
 *   -i SECONDS       gives up on a client that wants to read and gets
 *                    nothing for so long (120)
 *   -e FILE          the body every client should get: each client's bytes
 *                    are compared with it as they come, and its digest is
 *                    made only for a client whose bytes differ (or from
 *                    the file, once, for each length the others got). The
 *                    digests are the same, for a fraction of the processor:
 *                    a thousand clients at full speed bring gigabytes a
 *                    second, more than SHA-256 takes on a few processors.
 *
 * SIGUSR1: from then on every client reads at full speed (the stopped ones
 * read on). SIGTERM or SIGINT: ends every client now and reports.
 *
 * The summary (stdout): per client its group (with the group's rate and
 * stop), source address, status, X-Cache, framing, body bytes, whether the
 * body ended as its framing says a whole one does, the SHA-256 of the body
 * bytes it got, how its connection ended, and when it connected, got its
 * first and last body byte, stopped reading and ended (CLOCK_MONOTONIC
 * seconds, as Python's time.monotonic()); and the tool's own CPU time and
 * its busiest thread's share of the wall time, which shows whether the tool
 * itself could have held the clients back.
 *
 * Each thread waits on an epoll set of its clients and reads at most one
 * buffer from each ready client per round, so no client holds another; a
 * paced or stopped client is out of the set until it may read again.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "http_answer.h"

#define READ_MOST (256 * 1024)
/* A paced client reads at least this much at a time, so that a slow pace
 * costs a few wake-ups a second, not one per packet. */
#define PACED_PIECE 16384
/* How often a thread looks at its paused clients, the signals and the
 * limits, at the least. */
#define LOOK_EVERY 0.05
#define MAX_GROUPS 64

enum phase { WAITING, CONNECTING, READING, PAUSED, STOPPED, ENDED };

struct group {
    unsigned count;
    double rate;       /* bytes a second; 0: full speed */
    uint64_t stop;     /* stops reading at so many body bytes; 0: never */
    int receive_buffer;
};

struct client {
    int number, group, fd;
    enum phase phase;
    struct sockaddr_in source;
    bool bind_source;
    double rate;
    uint64_t stop;
    struct http_answer answer;
    /* Its digest so far; none while its bytes are the expected body's. */
    EVP_MD_CTX *digest;
    unsigned char sha[32];
    double paced_from;   /* when its pace began (its head came) */
    double wake;         /* PAUSED: when it may read again */
    double connected, first_byte, last_byte, stopped_at, ended_at, last_progress;
    bool counted_ready;
    bool digest_made;    /* sha holds its digest (else its bytes were the
                            expected body's first ones) */
    bool watched;        /* in its thread's epoll set, for EPOLLIN */
    char ended[96];
};

struct worker {
    pthread_t thread;
    int index, epoll;
    struct client **clients;
    unsigned count;
    double waited;       /* seconds in epoll_wait */
    char *buffer;
};

static struct {
    const char *proxy_address, *url, *ready_file, *expected_file;
    int proxy_port;
    struct in_addr source;
    bool bind_source, first_alone, unpace_after_others;
    int threads;
    double deadline, idle;
    struct group groups[MAX_GROUPS];
    int group_count;
} options = {"127.0.0.1", NULL, NULL, NULL, 0, {0}, false, false, false, 4, 600, 120, {{0}}, 0};

/* -e: the body every client should get. */
static const unsigned char *expected;
static size_t expected_length;

static struct client *clients;
static unsigned client_count;
static char request[8192];
static size_t request_length;
static struct sockaddr_in proxy;

/* Shared between the threads and the signal handlers. */
static volatile sig_atomic_t resume_signalled, end_signalled;
static int others_go;             /* the first client got its first bytes */
static unsigned ready_count;      /* clients with their first bytes or ended */
static unsigned full_speed_left;  /* full-speed clients still reading */
static unsigned ended_count;
static double started, others_started, ready_at, unpaced_at, finished_at;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void on_signal(int signo) {
    if (signo == SIGUSR1)
        resume_signalled = 1;
    else
        end_signalled = 1;
}

static void fail(const char *what) {
    fprintf(stderr, "follow_load: %s\n", what);
    exit(2);
}

/* ---- Arguments. */

static void parse_group(const char *text) {
    if (options.group_count == MAX_GROUPS)
        fail("too many groups");
    struct group *group = &options.groups[options.group_count++];
    char *copy = strdup(text), *rest = copy;
    char *part = strsep(&rest, ":");
    group->count = (unsigned)strtoul(part, NULL, 10);
    while ((part = strsep(&rest, ":")) != NULL) {
        if (strncmp(part, "rate=", 5) == 0)
            group->rate = strtod(part + 5, NULL);
        else if (strncmp(part, "stop=", 5) == 0)
            group->stop = strtoull(part + 5, NULL, 10);
        else if (strncmp(part, "rcvbuf=", 7) == 0)
            group->receive_buffer = atoi(part + 7);
        else
            fail("a group is COUNT[:rate=B][:stop=B][:rcvbuf=B]");
    }
    free(copy);
}

static void parse_arguments(int argc, char **argv) {
    int option;
    while ((option = getopt(argc, argv, "p:u:H:s:fr:at:d:i:e:")) != -1) {
        switch (option) {
        case 'p': options.proxy_port = atoi(optarg); break;
        case 'u': options.url = optarg; break;
        case 'H': options.proxy_address = optarg; break;
        case 's':
            if (inet_pton(AF_INET, optarg, &options.source) != 1)
                fail("-s takes an IPv4 address");
            options.bind_source = true;
            break;
        case 'f': options.first_alone = true; break;
        case 'r': options.ready_file = optarg; break;
        case 'a': options.unpace_after_others = true; break;
        case 't': options.threads = atoi(optarg); break;
        case 'd': options.deadline = strtod(optarg, NULL); break;
        case 'i': options.idle = strtod(optarg, NULL); break;
        case 'e': options.expected_file = optarg; break;
        default: fail("usage: follow_load -p PORT -u URL [-H A] [-s A] [-f] [-r FILE] [-a] "
                      "[-t N] [-d S] [-i S] [-e FILE] COUNT[:rate=B][:stop=B][:rcvbuf=B]...");
        }
    }
    for (int i = optind; i < argc; i++)
        parse_group(argv[i]);
    if (options.proxy_port <= 0 || options.url == NULL || options.group_count == 0)
        fail("needs -p PORT, -u URL and at least one group");
    if (options.threads < 1)
        options.threads = 1;
}

/* ---- Clients. */

static void make_clients(void) {
    for (int g = 0; g < options.group_count; g++)
        client_count += options.groups[g].count;
    if (client_count == 0)
        fail("no clients");
    clients = calloc(client_count, sizeof *clients);
    if (clients == NULL)
        fail("no memory for the clients");
    uint32_t address = ntohl(options.source.s_addr);
    unsigned number = 0;
    for (int g = 0; g < options.group_count; g++) {
        for (unsigned i = 0; i < options.groups[g].count; i++, number++) {
            struct client *client = &clients[number];
            client->number = (int)number;
            client->group = g;
            client->fd = -1;
            client->rate = options.groups[g].rate;
            client->stop = options.groups[g].stop;
            client->source.sin_family = AF_INET;
            if (options.bind_source) {
                while ((address & 0xff) == 0 || (address & 0xff) == 0xff)
                    address++;
                client->source.sin_addr.s_addr = htonl(address++);
                client->bind_source = true;
            }
            http_answer_start(&client->answer);
            if (client->rate == 0 && client->stop == 0)
                full_speed_left++;
        }
    }
}

/* The client has its first body bytes, or has ended. */
static void mark_ready(struct client *client) {
    if (!client->counted_ready) {
        client->counted_ready = true;
        __atomic_add_fetch(&ready_count, 1, __ATOMIC_SEQ_CST);
        if (client->number == 0)
            __atomic_store_n(&others_go, 1, __ATOMIC_SEQ_CST);
    }
}

static void end_client(struct client *client, const char *how) {
    if (client->phase == ENDED)
        return;
    if (client->fd != -1) {
        close(client->fd); /* which takes it out of the epoll set */
        client->fd = -1;
    }
    snprintf(client->ended, sizeof client->ended, "%s", how);
    if (client->digest != NULL) {
        unsigned int length = 0;
        EVP_DigestFinal_ex(client->digest, client->sha, &length);
        EVP_MD_CTX_free(client->digest);
        client->digest = NULL;
        client->digest_made = true;
    }
    client->ended_at = now();
    bool full_speed = options.groups[client->group].rate == 0 &&
                      options.groups[client->group].stop == 0;
    client->phase = ENDED;
    mark_ready(client);
    if (full_speed)
        __atomic_sub_fetch(&full_speed_left, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&ended_count, 1, __ATOMIC_SEQ_CST);
}

/* Waits for the client's answer to come, or no longer: a paused or stopped
 * client is out of the set, where an error or hang-up would be reported
 * again and again whatever events it asked for. */
static void watch(struct worker *worker, struct client *client, bool reading) {
    if (reading == client->watched)
        return;
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = client};
    epoll_ctl(worker->epoll, reading ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, client->fd, &event);
    client->watched = reading;
}

static void start_client(struct worker *worker, struct client *client) {
    client->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client->fd == -1) {
        char why[80];
        snprintf(why, sizeof why, "socket: %s", strerror(errno));
        end_client(client, why);
        return;
    }
    int receive_buffer = options.groups[client->group].receive_buffer;
    /* The size asked for, whatever the system's cap for others (rmem_max)
     * where the tool may pass it (as root): a test of large buffers gets
     * them on any machine. */
    if (receive_buffer > 0 &&
        setsockopt(client->fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer,
                   sizeof receive_buffer) != 0)
        setsockopt(client->fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (client->bind_source &&
        bind(client->fd, (struct sockaddr *)&client->source, sizeof client->source) != 0) {
        char why[80];
        snprintf(why, sizeof why, "bind: %s", strerror(errno));
        end_client(client, why);
        return;
    }
    client->phase = CONNECTING;
    client->last_progress = now();
    if (connect(client->fd, (struct sockaddr *)&proxy, sizeof proxy) != 0 && errno != EINPROGRESS) {
        char why[80];
        snprintf(why, sizeof why, "connect: %s", strerror(errno));
        end_client(client, why);
        return;
    }
    struct epoll_event event = {.events = EPOLLOUT, .data.ptr = client};
    epoll_ctl(worker->epoll, EPOLL_CTL_ADD, client->fd, &event);
}

static void connected(struct worker *worker, struct client *client) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(client->fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        char why[80];
        snprintf(why, sizeof why, "connect: %s", strerror(error));
        end_client(client, why);
        return;
    }
    length = sizeof client->source;
    getsockname(client->fd, (struct sockaddr *)&client->source, &length);
    client->connected = client->last_progress = now();
    /* A request this small goes into an empty socket buffer whole. */
    if (send(client->fd, request, request_length, MSG_NOSIGNAL) != (ssize_t)request_length) {
        end_client(client, "send: the request did not go whole");
        return;
    }
    client->phase = READING;
    struct epoll_event event = {.events = EPOLLIN, .data.ptr = client};
    epoll_ctl(worker->epoll, EPOLL_CTL_MOD, client->fd, &event);
    client->watched = true;
}

static EVP_MD_CTX *new_digest(void) {
    EVP_MD_CTX *digest = EVP_MD_CTX_new();
    if (digest == NULL || !EVP_DigestInit_ex(digest, EVP_sha256(), NULL))
        fail("no SHA-256");
    return digest;
}

/* Takes a run of the client's body bytes (the answer's count of body bytes
 * is still where the run begins). */
static void digest_body(void *context, const char *data, size_t count) {
    struct client *client = context;
    uint64_t at = client->answer.body;
    if (client->digest == NULL) {
        if (at + count <= expected_length && memcmp(expected + at, data, count) == 0)
            return;
        /* They differ from here: its digest is the expected bytes before
         * and its own from now on. */
        client->digest = new_digest();
        if (at > 0)
            EVP_DigestUpdate(client->digest, expected, (size_t)at);
    }
    EVP_DigestUpdate(client->digest, data, count);
}

/* The digest of the expected body's first `length` bytes, made once for
 * each length asked (after the clients are done). */
static const unsigned char *expected_digest(uint64_t length) {
    static struct {
        uint64_t length;
        unsigned char sha[32];
    } made[256];
    static unsigned made_count, next;
    for (unsigned i = 0; i < made_count; i++)
        if (made[i].length == length)
            return made[i].sha;
    unsigned slot = made_count < 256 ? made_count++ : next++ % 256;
    EVP_MD_CTX *digest = new_digest();
    EVP_DigestUpdate(digest, expected, (size_t)length);
    unsigned int size = 0;
    EVP_DigestFinal_ex(digest, made[slot].sha, &size);
    EVP_MD_CTX_free(digest);
    made[slot].length = length;
    return made[slot].sha;
}

static void map_expected_body(void) {
    int fd = open(options.expected_file, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd == -1 || fstat(fd, &status) != 0)
        fail("cannot open the expected body");
    expected_length = (size_t)status.st_size;
    if (expected_length > 0) {
        void *mapped = mmap(NULL, expected_length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (mapped == MAP_FAILED)
            fail("cannot map the expected body");
        expected = mapped;
    }
    close(fd);
}

/* How much a paced client may read now; 0 when it has to wait (then its
 * wake-up time is set). */
static size_t paced_allowance(struct client *client, double at) {
    if (client->rate <= 0 || client->answer.state == ANSWER_HEAD)
        return READ_MOST;
    double allowed = client->rate * (at - client->paced_from) + PACED_PIECE -
                     (double)client->answer.body;
    if (allowed >= PACED_PIECE / 4)
        return allowed < READ_MOST ? (size_t)allowed : READ_MOST;
    client->wake = client->paced_from + ((double)client->answer.body) / client->rate;
    return 0;
}

static void read_client(struct worker *worker, struct client *client) {
    double at = now();
    size_t want = paced_allowance(client, at);
    if (want == 0) {
        client->phase = PAUSED;
        watch(worker, client, false);
        return;
    }
    if (client->stop > 0 && client->answer.state == ANSWER_BODY &&
        client->stop - client->answer.body < want && client->answer.body < client->stop)
        want = client->stop - client->answer.body;
    ssize_t got = recv(client->fd, worker->buffer, want, 0);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        char why[80];
        snprintf(why, sizeof why, "%s", errno == ECONNRESET ? "reset" : strerror(errno));
        end_client(client, why);
        return;
    }
    if (got == 0) {
        http_answer_closed(&client->answer);
        end_client(client, "closed");
        return;
    }
    bool in_head = client->answer.state == ANSWER_HEAD;
    uint64_t before = client->answer.body;
    http_answer_feed(&client->answer, worker->buffer, (size_t)got, digest_body, client);
    at = now();
    client->last_progress = at;
    if (in_head && client->answer.state != ANSWER_HEAD)
        client->paced_from = at;
    if (client->answer.body > before) {
        if (before == 0) {
            client->first_byte = at;
            mark_ready(client);
        }
        client->last_byte = at;
    }
    if (client->answer.state == ANSWER_WHOLE) {
        end_client(client, "whole");
    } else if (client->answer.state == ANSWER_MALFORMED) {
        end_client(client, "malformed");
    } else if (client->stop > 0 && client->answer.body >= client->stop) {
        client->phase = STOPPED;
        client->stopped_at = at;
        watch(worker, client, false);
    }
}

/* ---- Threads. */

static void look_at_clients(struct worker *worker, double at, double *next_look) {
    bool resume = resume_signalled;
    bool unpace = options.unpace_after_others &&
                  __atomic_load_n(&full_speed_left, __ATOMIC_SEQ_CST) == 0;
    bool give_up = end_signalled || at - started >= options.deadline;
    for (unsigned i = 0; i < worker->count; i++) {
        struct client *client = worker->clients[i];
        if (client->phase == ENDED || client->phase == WAITING)
            continue;
        if (give_up) {
            end_client(client, end_signalled ? "ended by signal" : "deadline");
            continue;
        }
        if (resume || unpace)
            client->rate = 0;
        if (resume && client->phase == STOPPED) {
            client->stop = 0;
            client->phase = READING;
            client->last_progress = at;
            watch(worker, client, true);
        }
        if (client->phase == PAUSED) {
            if (client->rate == 0 || at >= client->wake) {
                client->phase = READING;
                client->last_progress = at;
                watch(worker, client, true);
            } else if (client->wake < *next_look) {
                *next_look = client->wake;
            }
        }
        if ((client->phase == READING || client->phase == CONNECTING) &&
            at - client->last_progress >= options.idle)
            end_client(client, "idle");
    }
}

static bool all_ended(struct worker *worker) {
    for (unsigned i = 0; i < worker->count; i++)
        if (worker->clients[i]->phase != ENDED)
            return false;
    return true;
}

static void *work(void *argument) {
    struct worker *worker = argument;
    struct epoll_event events[256];
    bool others_started_here = false;
    double next_look = 0;
    /* The first client is the first of the first thread's. */
    if (options.first_alone && worker->index == 0)
        start_client(worker, worker->clients[0]);
    for (;;) {
        double at = now();
        if (!others_started_here && (!options.first_alone ||
                                     __atomic_load_n(&others_go, __ATOMIC_SEQ_CST))) {
            others_started_here = true;
            for (unsigned i = 0; i < worker->count; i++)
                if (worker->clients[i]->phase == WAITING)
                    start_client(worker, worker->clients[i]);
        }
        if (at >= next_look) {
            next_look = at + LOOK_EVERY;
            look_at_clients(worker, at, &next_look);
        }
        if (others_started_here && all_ended(worker))
            break;
        int wait_ms = (int)((next_look - at) * 1000) + 1;
        double waiting_from = now();
        int ready = epoll_wait(worker->epoll, events, 256, wait_ms > 0 ? wait_ms : 0);
        worker->waited += now() - waiting_from;
        for (int i = 0; i < ready; i++) {
            struct client *client = events[i].data.ptr;
            if (client->phase == CONNECTING)
                connected(worker, client);
            else if (client->phase == READING)
                read_client(worker, client);
        }
    }
    return NULL;
}

/* ---- The summary. */

static void print_time(const char *name, double value, const char *after) {
    if (value > 0)
        printf("\"%s\": %.6f%s", name, value, after);
    else
        printf("\"%s\": null%s", name, after);
}

static void print_summary(struct worker *workers) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
    double wall = finished_at - started, busiest = 0;
    for (int i = 0; i < options.threads; i++)
        if (wall - workers[i].waited > busiest)
            busiest = wall - workers[i].waited;
    printf("{");
    print_time("started", started, ", ");
    print_time("others_started", others_started, ", ");
    print_time("ready", ready_at, ", ");
    print_time("unpaced", unpaced_at, ", ");
    print_time("finished", finished_at, ", ");
    printf("\"threads\": %d, \"cpu_seconds\": %.3f, \"busiest_thread_share\": %.3f,\n",
           options.threads, cpu, wall > 0 ? busiest / wall : 0);
    printf(" \"clients\": [\n");
    for (unsigned i = 0; i < client_count; i++) {
        struct client *client = &clients[i];
        char source[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &client->source.sin_addr, source, sizeof source);
        const unsigned char *bytes = client->digest_made ? client->sha
                                                         : expected_digest(client->answer.body);
        char sha[65];
        for (int b = 0; b < 32; b++)
            sprintf(sha + 2 * b, "%02x", bytes[b]);
        const struct group *group = &options.groups[client->group];
        printf("  {\"n\": %u, \"group\": %d, \"rate\": %.0f, \"stop\": %llu, ", i,
               client->group, group->rate, (unsigned long long)group->stop);
        printf("\"source\": \"%s\", \"status\": %d, ", source, client->answer.status);
        printf("\"x_cache\": \"");
        for (const char *c = client->answer.x_cache; *c != '\0'; c++)
            if (*c != '"' && *c != '\\' && (unsigned char)*c >= 0x20)
                putchar(*c);
        printf("\", \"framing\": \"%s\", \"body\": %llu, \"whole\": %s, \"ended\": \"%s\", ",
               http_framing_name(client->answer.framing),
               (unsigned long long)client->answer.body,
               client->answer.state == ANSWER_WHOLE ? "true" : "false", client->ended);
        printf("\"sha256\": \"%s\", ", sha);
        print_time("connected", client->connected, ", ");
        print_time("first_byte", client->first_byte, ", ");
        print_time("last_byte", client->last_byte, ", ");
        print_time("stopped", client->stopped_at, ", ");
        print_time("done", client->ended_at, "}");
        printf("%s\n", i + 1 < client_count ? "," : "");
    }
    printf(" ]}\n");
}

static void write_ready_file(void) {
    char text[64];
    int length = snprintf(text, sizeof text, "%.6f\n", ready_at);
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.part", options.ready_file);
    FILE *file = fopen(temporary, "w");
    if (file == NULL || fwrite(text, 1, (size_t)length, file) != (size_t)length ||
        fclose(file) != 0 || rename(temporary, options.ready_file) != 0)
        fail("cannot write the ready file");
}

int main(int argc, char **argv) {
    parse_arguments(argc, argv);
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons((uint16_t)options.proxy_port);
    if (inet_pton(AF_INET, options.proxy_address, &proxy.sin_addr) != 1)
        fail("-H takes an IPv4 address");
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.1\r\nHost: follow-load\r\nUser-Agent: follow_load\r\n"
                          "Connection: close\r\n\r\n", options.url);
    if (length <= 0 || (size_t)length >= sizeof request)
        fail("URL too long");
    request_length = (size_t)length;
    if (options.expected_file != NULL)
        map_expected_body();
    make_clients();

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGUSR1, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    signal(SIGPIPE, SIG_IGN);
    /* A thousand clients and the tool's own files. */
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < client_count + 64) {
        files.rlim_cur = files.rlim_max < client_count + 64 ? files.rlim_max : client_count + 64;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    struct worker *workers = calloc((size_t)options.threads, sizeof *workers);
    for (int i = 0; i < options.threads; i++) {
        workers[i].index = i;
        workers[i].epoll = epoll_create1(EPOLL_CLOEXEC);
        workers[i].clients = calloc(client_count, sizeof(struct client *));
        workers[i].buffer = malloc(READ_MOST);
        if (workers[i].epoll == -1 || workers[i].clients == NULL || workers[i].buffer == NULL)
            fail("cannot set up a thread");
    }
    for (unsigned i = 0; i < client_count; i++) {
        struct worker *worker = &workers[i % (unsigned)options.threads];
        worker->clients[worker->count++] = &clients[i];
    }
    started = now();
    for (int i = 0; i < options.threads; i++)
        if (pthread_create(&workers[i].thread, NULL, work, &workers[i]) != 0)
            fail("cannot start a thread");

    bool ready_written = options.ready_file == NULL;
    while (__atomic_load_n(&ended_count, __ATOMIC_SEQ_CST) < client_count) {
        if (others_started == 0 &&
            (!options.first_alone || __atomic_load_n(&others_go, __ATOMIC_SEQ_CST)))
            others_started = now();
        if (ready_at == 0 && __atomic_load_n(&ready_count, __ATOMIC_SEQ_CST) == client_count)
            ready_at = now();
        if (unpaced_at == 0 && options.unpace_after_others &&
            __atomic_load_n(&full_speed_left, __ATOMIC_SEQ_CST) == 0)
            unpaced_at = now();
        if (ready_at > 0 && !ready_written) {
            write_ready_file();
            ready_written = true;
        }
        usleep(2000);
    }
    for (int i = 0; i < options.threads; i++)
        pthread_join(workers[i].thread, NULL);
    finished_at = now();
    if (ready_at == 0)
        ready_at = finished_at;
    if (!ready_written)
        write_ready_file();
    print_summary(workers);
    return 0;
}
