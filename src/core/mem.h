// Checked memory, the fatal-error sequence and the resolver result HOSTENT.
//
// Every allocation of the proxy's own records goes through xmalloc, xrealloc,
// xstrdup or xstrndup. They never return a zero-size block and they log a
// failed allocation; the caller decides what a NULL result means (most treat
// it as an impossible state and run FATAL_ALLOC). The routines hold no lock
// of their own and are as thread-safe as the C library allocator. They are
// exported by name: the image-filter plug-in calls them too.
//
// Every impossible state (a NULL where a value is guaranteed, a count out of
// range, an allocation the code cannot do without) ends in fatal_error():
//   1. advice line "System Unstable: Please Restart"
//   2. advice line "ASSERTION: <source>:<line> in function <function>"
//   3. only when an allocation failed: "Failed to allocate <n> bytes of memory"
//   4. "\nSystem Unstable: Please Restart" on standard output
//   5. sigterm(): the orderly shutdown, which leaves the process with status 1.
// A fatal state is never reported as a clean exit.
#pragma once

#include <stdint.h>

#include <stddef.h>

// Blocks are zero-filled. Size 0 is an impossible state (fatal). On failure
// logs "[system: malloc:...], in xmalloc, unable to allocate memory" and
// returns NULL.
void* xmalloc(size_t size);

// Resizes `block` (NULL: a new zero-filled block). Size 0 is an impossible
// state (fatal). Bytes added to an existing block are not cleared. On failure
// logs "[system: realloc:...], in xrealloc, unable to reallocate <n> memory",
// returns NULL and leaves the old block untouched (still owned by the caller).
void* xrealloc(void* block, size_t size);

// xrealloc for a buffer whose bytes are written before they are read (a
// socket's queues): a new block is not cleared either, so its pages are
// touched only as far as the buffer is filled. Same failure handling.
void* xrealloc_uncleared(void* block, size_t size);

// Blocks of this size and more come straight from mmap and go back to the
// system the moment they are freed: bodies, decoded output and the buffers
// of slow peers, whose sizes a burst of requests sets.
constexpr size_t ALLOCATOR_MAP_FROM = 256u << 10;
// Free space at the top of an arena beyond this goes back to the system
// when a large block is freed into it.
constexpr size_t ALLOCATOR_KEEP_AT_TOP = 1u << 20;

// Called once at start-up, before any thread: fixes the two thresholds
// above. glibc would otherwise raise its mmap threshold to the size of each
// mapped block freed (up to 32 MiB) and its trim threshold to twice that,
// so that after one burst of large bodies every later one came from the
// arenas, and each arena kept up to twice the largest body free at its top,
// where neither freeing nor malloc_trim reaches (a hundred bodies of 8 MiB
// left about 16 MiB in each of 60 arenas). False when glibc refused (the
// daemon then runs with its defaults; logged by the caller).
bool memory_allocator_setup();

// Timer job: hands the free pages inside the allocator's arenas back to the
// system. Relay and socket buffers of 64 KiB and more are freed in one
// arena and their space reused in pieces, so under changing load the pages
// of blocks no longer in use stay resident and the process grows with each
// burst; this returns them, and the machine-code pages of compiled patterns
// no longer in use (reg_free_unused). Takes each arena's lock in turn, for a
// millisecond or two under load: run it every few seconds on a thread of
// its own (MEMORY_TRIM_INTERVAL), and after a configuration was replaced,
// never on the request road. `unused` is the timer's argument.
void memory_return_free(void* unused);

// Seconds between looks of the trim job, which runs memory_return_free when
// memory_trim_due says so.
constexpr int MEMORY_TRIM_INTERVAL = 5;
// Seconds a busy proxy goes at most without a trim.
constexpr int MEMORY_TRIM_BUSY_INTERVAL = 60;

// Whether the trim job trims now: when no request was completed since its
// last look (the proxy is quiet), or once MEMORY_TRIM_BUSY_INTERVAL seconds
// have passed since the last trim. A trim holds each arena's lock in turn,
// which holds up the requests that allocate meanwhile (milliseconds; tens of
// them on a machine busy with other work), and the pages it hands back under
// load are taken again at once, each with a page fault: a busy proxy keeps
// its pages, a quiet one gives them back within seconds, and one that is
// never quiet still gives back a spike's pages within a minute.
bool memory_trim_due(uint64_t requests_since_last_look, int64_t seconds_since_last_trim);

// Largest block glibc's per-thread cache keeps: blocks up to this size go
// out and come back through it without the arena's lock while it has room;
// larger ones always take the lock.
constexpr size_t ALLOCATOR_THREAD_CACHE_MAX = 1032;

// New copy of `text` (caller frees); NULL for NULL or when allocation failed.
char* xstrdup(const char* text);

// New, terminated copy of the first min(strlen, n) characters of `text`
// (never reads beyond n characters); NULL for NULL or when allocation failed.
char* xstrndup(const char* text, size_t n);

// The runtime's allocation-failure handler (start-up installs it with
// std::set_new_handler): logs "Out of memory: ..." at LOG_ERROR and aborts.
void out_of_memory();

// The system's own resolver result: one IPv4 address in network order.
struct HOSTENT {
    char* addr; // 4 owned bytes
    int length; // always 4
};

// Frees the address block and the record. A record without an address is an
// impossible state (fatal); a NULL record is ignored.
void hostent_free(HOSTENT* host);

// The fatal-error sequence described above. `source` names the checking
// component ("src/mem", "src/log", ...), `failed_size` the size of the
// allocation that failed, 0 when none did. Runs on any thread; a second
// thread that meets a fatal state while the first is shutting down logs its
// lines and waits for the process to end instead of running the shutdown
// twice. Never returns.
[[noreturn]] void fatal_error(const char* source, int line, const char* function,
                              size_t failed_size);

#define FATAL(source) fatal_error((source), __LINE__, __func__, 0)
#define FATAL_ALLOC(source, size) fatal_error((source), __LINE__, __func__, (size))
