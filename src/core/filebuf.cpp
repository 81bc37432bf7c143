#include "core/filebuf.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/block_growth.h"
#include "core/compat.h"
#include "core/daemon.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/output_hold.h"
#include "core/stream_decode.h"

// Work area of Addf for the texts most calls make.
static const int ADDF_SMALL_AREA = 512;

// Fixed header of the gzip member Compress writes: magic, method 8, no
// flags, time 0, no extra flags, operating system 3 (Unix).
static const unsigned char GZIP_HEADER[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
static const unsigned GZIP_TRAILER_SIZE = 8;

Filebuf::Filebuf() : size(0), capacity(0), data(NULL), content_type(NULL) {}

Filebuf::Filebuf(const char* bytes, unsigned n) : Filebuf() {
    if (n == 0)
        return;
    if (n > FILEBUF_MAX_SIZE)
        FATAL_ALLOC("src/filebuf", n);
    data = (char*)xmalloc(n);
    if (data == NULL)
        FATAL_ALLOC("src/filebuf", n);
    memcpy(data, bytes, n);
    size = capacity = n;
}

void Filebuf::StartSmall() {
    if (data != NULL)
        return;
    data = (char*)xmalloc(1);
    if (data == NULL)
        FATAL_ALLOC("src/filebuf", 1);
    capacity = 1;
    size = 0;
}

Filebuf::~Filebuf() {
    free(data);
    free(content_type);
}

uint64_t Filebuf::CapacityAfterResize(uint64_t n, uint64_t most) const {
    if (n == 0 || (data != NULL && block_kept(capacity, n, FILEBUF_STEP, most)))
        return capacity;
    return block_capacity_for(data != NULL ? capacity : 0, n, FILEBUF_STEP, most);
}

void Filebuf::Resize(int n) {
    Resize(n, FILEBUF_MAX_SIZE);
}

void Filebuf::Resize(int n, uint64_t most) {
    if (n < 0)
        FATAL("src/filebuf");
    unsigned wanted = (unsigned)n;
    // Emptying keeps the block: it is about to be filled again, and a
    // zero-sized allocation is an impossible state.
    uint64_t new_capacity = CapacityAfterResize(wanted, most);
    if (wanted > 0 && (data == NULL || new_capacity != capacity)) {
        void* block = xrealloc(data, (size_t)new_capacity);
        if (block == NULL)
            FATAL_ALLOC("src/filebuf", (unsigned)new_capacity);
        data = (char*)block;
        capacity = (unsigned)new_capacity;
    }
    size = wanted;
}

char* Filebuf::AddGrowing(const char* bytes, unsigned n) {
    uint64_t wanted = (uint64_t)size + n;
    if (wanted > FILEBUF_MAX_SIZE)
        FATAL_ALLOC("src/filebuf", (unsigned)(wanted > UINT_MAX ? UINT_MAX : wanted));
    unsigned old_size = size;
    // The bytes may lie inside this buffer (appending part of itself): find
    // them again after the block has moved.
    bool inside = data != NULL && bytes >= data && bytes < data + capacity;
    size_t offset = inside ? (size_t)(bytes - data) : 0;
    Resize((int)wanted);
    if (inside)
        bytes = data + offset;
    if (n > 0)
        memcpy(data + old_size, bytes, n);
    return data == NULL ? NULL : data + old_size;
}

// Most texts fit the small area on the stack; a longer one is formatted
// again into a block of its own, whole: a page row holding a long URL or
// path (8 KiB and more once escaped) cut short would lose its closing
// markup. A 16 KiB area on the stack made every worker that ever drew a
// page keep 16 KiB more of its stack resident.
void Filebuf::Addf(const char* format, ...) {
    char area[ADDF_SMALL_AREA];
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int length = vsnprintf(area, sizeof(area), format, arguments);
    va_end(arguments);
    if (length > 0 && length < ADDF_SMALL_AREA) {
        Add(area, (unsigned)length);
    } else if (length > 0) {
        std::unique_ptr<char[]> text(new char[(size_t)length + 1]);
        vsnprintf(text.get(), (size_t)length + 1, format, again);
        Add(text.get(), (unsigned)length);
    }
    va_end(again);
}

void Filebuf::Replace(int start, int end, const char* text) {
    if (text == NULL || start < 0 || start > end || (unsigned)end > size)
        FATAL("src/filebuf");
    // A text taken from this buffer would move or be overwritten below.
    std::string own_copy;
    if (data != NULL && text >= data && text < data + capacity) {
        own_copy.assign(text);
        text = own_copy.c_str();
    }
    size_t text_length = strlen(text);
    size_t removed = (size_t)(end - start);
    size_t tail = size - (unsigned)end;
    if (text_length > removed) {
        uint64_t wanted = (uint64_t)size + (text_length - removed);
        if (wanted > FILEBUF_MAX_SIZE)
            FATAL_ALLOC("src/filebuf", (unsigned)(wanted > UINT_MAX ? UINT_MAX : wanted));
        Resize((int)wanted);
        memmove(data + start + text_length, data + end, tail);
    } else if (text_length < removed) {
        memmove(data + start + text_length, data + end, tail);
        Resize((int)(size - (removed - text_length)));
    }
    if (text_length > 0)
        memcpy(data + start, text, text_length);
}

void Filebuf::Trim(int n) {
    if (n < 0 || (unsigned)n > size)
        FATAL("src/filebuf");
    if (n == 0)
        return;
    memmove(data, data + n, size - (unsigned)n);
    Resize((int)(size - (unsigned)n));
}

void Filebuf::Shorten() {
    if (data == NULL || size == 0 || capacity <= size)
        return;
    void* block = xrealloc(data, size);
    if (block == NULL)
        FATAL_ALLOC("src/filebuf", size);
    data = (char*)block;
    capacity = size;
}

void Filebuf::Swap(Filebuf* other) {
    if (other == this)
        return;
    free(data);
    if (other == NULL) {
        data = NULL;
        size = 0;
        capacity = 0;
        return;
    }
    data = other->data;
    size = other->size;
    capacity = other->capacity;
    other->data = NULL;
    other->size = 0;
    other->capacity = 0;
}

Filebuf* Filebuf::Dup() const {
    Filebuf* copy = new Filebuf;
    if (size == 0)
        return copy;
    copy->data = (char*)xmalloc(size);
    if (copy->data == NULL)
        FATAL_ALLOC("src/filebuf", size);
    memcpy(copy->data, data, size);
    copy->size = size;
    copy->capacity = size;
    return copy;
}

int Filebuf::Save(int fd) {
    if (s_write_all(fd, data, size) == -1)
        return -1;
    return (int)size;
}

// Truncates and writes the file in place: for devices and FIFOs, and where
// no temporary file can be made beside the target.
static int save_in_place(const Filebuf* buffer, const char* path) {
    int fd = s_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
        return -1;
    if (s_write_all(fd, buffer->data, buffer->size) == -1) {
        putlog(LOG_ERROR, "[system: write:%d:%s], in %s, failed to write file %s", errno, strerror(errno),
               "Save", path);
        close(fd);
        return -1;
    }
    if (close(fd) == -1) {
        putlog(LOG_ERROR, "[system: close:%d:%s], in %s, failed to write file %s", errno, strerror(errno),
               "Save", path);
        return -1;
    }
    return (int)buffer->size;
}

int Filebuf::Save(const char* path) {
    // Replace the file a symbolic link points to, not the link.
    char resolved[PATH_MAX];
    const char* target = realpath(path, resolved) != NULL ? resolved : path;

    struct stat existing;
    bool exists = stat(target, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return save_in_place(this, target);
    // A file we may not write stays as it is, even where its directory
    // would let us replace it.
    if (exists && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) == -1)
        return -1;

    static std::atomic<unsigned> serial{0};
    std::string temporary = std::string(target) + "." + std::to_string(getpid()) + "." +
                            std::to_string(serial.fetch_add(1)) + ".tmp";
    int fd = s_open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1)
        return save_in_place(this, target);

    const char* failed_call = NULL;
    if (exists && fchmod(fd, existing.st_mode & 07777) == -1)
        failed_call = "fchmod";
    else if (s_write_all(fd, data, size) == -1)
        failed_call = "write";
    else if (fsync(fd) == -1)
        failed_call = "fsync";
    if (failed_call != NULL) {
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, failed to write file %s", failed_call, errno,
               strerror(errno), "Save", target);
        close(fd);
        unlink(temporary.c_str());
        return -1;
    }
    if (close(fd) == -1) {
        putlog(LOG_ERROR, "[system: close:%d:%s], in %s, failed to write file %s", errno, strerror(errno),
               "Save", target);
        unlink(temporary.c_str());
        return -1;
    }
    if (rename(temporary.c_str(), target) == -1) {
        putlog(LOG_ERROR, "[system: rename:%d:%s], in %s, failed to replace file %s", errno, strerror(errno),
               "Save", target);
        unlink(temporary.c_str());
        return -1;
    }
    // The rename survives a crash of the system only once the directory is
    // on disk too.
    std::string directory(target);
    size_t slash = directory.rfind('/');
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    int folder = s_open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (folder == -1 || fsync(folder) == -1)
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, failed to sync directory %s",
               folder == -1 ? "open" : "fsync", errno, strerror(errno), "Save", directory.c_str());
    if (folder != -1)
        close(folder);
    return (int)size;
}

int Filebuf::Read(const char* path) {
    int fd = s_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    unsigned old_size = size;
    // Read straight into the block; a regular file's size tells how much
    // room to make at once, one piece more lets the end of file show.
    uint64_t piece = BLOCKSIZE > 0 ? BLOCKSIZE : 8192;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        piece = (uint64_t)st.st_size + piece;
    uint64_t total = old_size;
    for (;;) {
        if (total + piece > FILEBUF_MAX_SIZE) {
            piece = FILEBUF_MAX_SIZE - total;
            if (piece == 0) {
                putlog(LOG_ERROR, "file %s is too large to be read into memory", path);
                Resize((int)old_size);
                close(fd);
                return -1;
            }
        }
        Resize((int)(total + piece));
        ssize_t got = read(fd, data + total, (size_t)piece);
        if (got == -1) {
            if (errno == EINTR)
                continue;
            putlog(LOG_ERROR, "[system: read:%d:%s], in %s, failed to read file %s", errno, strerror(errno),
                   "Read", path);
            Resize((int)old_size);
            close(fd);
            return -1;
        }
        if (got == 0)
            break;
        total += (uint64_t)got;
        piece = BLOCKSIZE > 0 ? BLOCKSIZE : 8192;
    }
    // The file is whole: no room kept ahead.
    Resize((int)total, total);
    close(fd);
    return (int)(total - old_size);
}

// New list node holding a copy of n bytes as text.
static STACK_T* stack_line_new(const char* bytes, size_t n, STACK_T* prev) {
    STACK_T* line = (STACK_T*)xmalloc(sizeof(STACK_T));
    if (line == NULL)
        FATAL_ALLOC("src/filebuf", (unsigned)sizeof(STACK_T));
    line->text = (char*)xmalloc((unsigned)n + 1);
    if (line->text == NULL)
        FATAL_ALLOC("src/filebuf", (unsigned)n + 1);
    if (n > 0)
        memcpy(line->text, bytes, n);
    line->text[n] = '\0';
    line->prev = prev;
    line->next = NULL;
    if (prev != NULL)
        prev->next = line;
    return line;
}

STACK_T* Filebuf::to_stack() const {
    if (data == NULL)
        return NULL;
    if (size == 0)
        return stack_line_new(data, 0, NULL);
    STACK_T* first = NULL;
    STACK_T* last = NULL;
    const char* cursor = data;
    const char* end = data + size;
    while (cursor < end) {
        const char* newline = (const char*)memchr(cursor, '\n', (size_t)(end - cursor));
        const char* line_end = newline != NULL ? newline : end;
        last = stack_line_new(cursor, (size_t)(line_end - cursor), last);
        if (first == NULL)
            first = last;
        cursor = newline != NULL ? newline + 1 : end;
    }
    return first;
}

void stack_free(STACK_T* line) {
    if (line == NULL)
        return;
    while (line->prev != NULL)
        line = line->prev;
    while (line != NULL) {
        STACK_T* next = line->next;
        if (line->text == NULL)
            FATAL("src/misc");
        free(line->text);
        free(line);
        line = next;
    }
}

static void put_le32(unsigned char* at, uint32_t value) {
    at[0] = (unsigned char)value;
    at[1] = (unsigned char)(value >> 8);
    at[2] = (unsigned char)(value >> 16);
    at[3] = (unsigned char)(value >> 24);
}

// run_stream's result when the output would pass its limit.
static const int STREAM_OVER_LIMIT = 1000;
// Its result when the output hold refused room.
static const int STREAM_NO_MEMORY = 1001;

// Runs deflate or inflate over the prepared stream into `out` from byte
// `used` on, until the stream ends or fails. Returns the last zlib result
// (Z_STREAM_END on success), or STREAM_OVER_LIMIT as soon as the output
// would pass `limit` bytes (STREAM_NO_MEMORY when `hold` refused room for
// it), and the bytes of `out` in use through `used`. Gzip members that
// follow one another are decoded as one body.
static int run_stream(z_stream* stream, bool deflating, bool gzip_members, Filebuf* out, uint64_t* used,
                      uint64_t limit = FILEBUF_MAX_SIZE, OutputHold* hold = nullptr) {
    int result = Z_OK;
    int outcome = fill_output(out, used, limit, [&](char* at, size_t room, size_t* written) {
        stream->next_out = (Bytef*)at;
        stream->avail_out = (uInt)room;
        result = deflating ? deflate(stream, Z_FINISH) : inflate(stream, Z_NO_FLUSH);
        *written = room - stream->avail_out;
        if (result == Z_STREAM_END) {
            if (gzip_members && stream->avail_in >= 2 && stream->next_in[0] == 0x1f &&
                stream->next_in[1] == 0x8b) {
                inflateReset(stream);
                return STEP_GOES_ON;
            }
            return STEP_ENDED; // anything else after the stream is ignored
        }
        // No progress: with the output full it only needs room; otherwise
        // the input ended before the stream did.
        if (result == Z_OK || (result == Z_BUF_ERROR && stream->avail_out == 0))
            return STEP_GOES_ON;
        return STEP_FAILED;
    }, hold);
    if (outcome == DECODE_OVER_LIMIT)
        return STREAM_OVER_LIMIT;
    if (outcome == DECODE_NO_MEMORY)
        return STREAM_NO_MEMORY;
    if (outcome == DECODE_NO_ROOM)
        return Z_BUF_ERROR;
    return result;
}

int Filebuf::Compress(int mode) {
    // Bodies are coded for clients in gzip or deflate only.
    if (mode != FILEBUF_GZIP && mode != FILEBUF_DEFLATE)
        return 0;
    bool gzip = mode == FILEBUF_GZIP;
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;

    // Deflate straight into the new block, sized by zlib's bound for the
    // whole input, so one call normally does all the work.
    unsigned header_size = gzip ? sizeof(GZIP_HEADER) : 0;
    unsigned trailer_size = gzip ? GZIP_TRAILER_SIZE : 0;
    Filebuf out;
    reserve_output(&out, (uint64_t)header_size + deflateBound(&stream, size) + trailer_size);
    if (gzip)
        memcpy(out.data, GZIP_HEADER, sizeof(GZIP_HEADER));
    uint64_t used = header_size;
    stream.next_in = (Bytef*)data;
    stream.avail_in = size;
    int result = run_stream(&stream, true, false, &out, &used);
    deflateEnd(&stream);
    if (result == Z_STREAM_END && gzip && out.capacity - used < trailer_size && !grow_output(&out, used))
        result = Z_BUF_ERROR;
    if (result != Z_STREAM_END) {
        zlib_error(result);
        return 0;
    }
    if (gzip) {
        put_le32((unsigned char*)out.data + used, (uint32_t)crc32(0L, (const Bytef*)data, size));
        put_le32((unsigned char*)out.data + used + 4, size);
        used += trailer_size;
    }
    // The coded body is whole: no room kept ahead.
    out.Resize((int)used, used);
    Swap(&out);
    return 1;
}

// True when the bytes begin with a zlib stream header (RFC 1950): method 8
// with a window of at most 32 KiB, and the check bits that make the first two
// bytes a multiple of 31. The content coding "deflate" is this wrapped form;
// many servers send the bare stream instead, which this test tells apart.
static bool zlib_header(const unsigned char* bytes, unsigned size) {
    return size >= 2 && (bytes[0] & 0x0f) == 8 && (bytes[0] >> 4) <= 7 &&
           ((unsigned)bytes[0] << 8 | bytes[1]) % 31 == 0;
}

// Inflates `size` bytes at `data` into `out` with the given zlib window bits
// (raw, zlib-wrapped or gzip), into at most `limit` bytes, its blocks taken
// from `hold` when given. Returns the zlib result (Z_STREAM_END on success),
// STREAM_OVER_LIMIT or STREAM_NO_MEMORY; *used is the size of the output.
static int inflate_into(const char* data, unsigned size, int window_bits, uint64_t expected,
                        uint64_t limit, Filebuf* out, uint64_t* used, OutputHold* hold) {
    *used = 0;
    if (!reserve_output(out, expected, hold))
        return STREAM_NO_MEMORY;
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (inflateInit2(&stream, window_bits) != Z_OK)
        return Z_MEM_ERROR;
    stream.next_in = (Bytef*)data;
    stream.avail_in = size;
    int result = run_stream(&stream, false, window_bits > MAX_WBITS, out, used, limit, hold);
    inflateEnd(&stream);
    return result;
}

// A block of decoded output made here. With a hold its capacity is the
// hold's, and goes back to it when the block is freed here; a block moved
// out (give_to) takes its share along.
struct OutputBlock {
    Filebuf block;
    OutputHold* hold;

    explicit OutputBlock(OutputHold* hold) : hold(hold) {}
    ~OutputBlock() { drop(); }
    OutputBlock(const OutputBlock&) = delete;
    OutputBlock& operator=(const OutputBlock&) = delete;

    void drop() { drop_block(&block, hold); }
    // Moves the block into `owner`, whose own block (the hold's, or none)
    // is freed.
    void give_to(Filebuf* owner) {
        drop_block(owner, hold);
        owner->Swap(&block);
    }
    // Takes the block of `other` (of the same hold), freeing this one's.
    void take_from(OutputBlock* other) {
        drop();
        block.Swap(&other->block);
    }

    static void drop_block(Filebuf* block, OutputHold* hold) {
        if (hold != nullptr)
            hold->drop(block);
        else
            block->Swap(nullptr);
    }
};

// Makes the first `used` bytes of `out` the data of `body` (an empty output
// keeps no block). With a hold, the body's block is the hold's or none.
static void adopt_output(Filebuf* body, OutputBlock* out, uint64_t used) {
    if (used == 0) {
        OutputBlock::drop_block(body, out->hold);
        out->drop();
        return;
    }
    shrink_output(&out->block, used, out->hold);
    out->give_to(body);
}

// The words of zlib_error.
static std::string zlib_error_text(int code) {
    switch (code) {
    case Z_NEED_DICT:
        return "zlib: dictionary error";
    case Z_BUF_ERROR:
        return "zlib: buffer error";
    case Z_MEM_ERROR:
        return "zlib: memory error";
    case Z_DATA_ERROR:
        return "zlib: data error";
    case Z_STREAM_ERROR:
        return "zlib: stream error";
    default:
        return "zlib: unknown error " + std::to_string(code);
    }
}

void zlib_error(int code) {
    putlog(LOG_ERROR, "%s", zlib_error_text(code).c_str());
}

static std::string over_limit_text(const char* library, uint64_t limit) {
    return std::string(library) + ": decompressed data exceeds " + std::to_string(limit) + " bytes";
}

// The brotli and zstd layers: the library's decoder over the whole body.
static int decode_stream_layer(int mode, const char* data, unsigned size, uint64_t limit,
                               Filebuf* out, uint64_t* used, std::string* error, OutputHold* hold) {
    const char* library = mode == FILEBUF_BROTLI ? "brotli" : "zstd";
    uint64_t expected = first_block_size((uint64_t)size * 4, limit);
    std::string why;
    int outcome = mode == FILEBUF_BROTLI
                      ? brotli_decode(data, size, expected, limit, out, used, &why, hold)
                      : zstd_decode(data, size, expected, limit, out, used, &why, hold);
    if (outcome == DECODE_OVER_LIMIT)
        *error = over_limit_text(library, limit);
    else if (outcome == DECODE_NO_MEMORY)
        *error = std::string(library) + ": " +
                 (why == DECODED_OUTPUT_REFUSED ? DECODED_OUTPUT_REFUSED : DECODE_MEMORY_EXHAUSTED);
    else if (outcome != DECODE_DONE)
        *error = std::string(library) + ": " + why;
    return outcome;
}

// The gzip and deflate layers through zlib.
static int decode_zlib_layer(int mode, const char* data, unsigned size, uint64_t limit,
                             OutputBlock* out, uint64_t* used, std::string* error) {
    bool gzip = mode == FILEBUF_GZIP;
    *used = 0;
    // Too short for a gzip header, a deflate stream and a trailer: no word
    // for it but the caller's.
    if (gzip && size <= 17)
        return DECODE_BROKEN;
    if (size == 0) {
        *error = zlib_error_text(Z_OK);
        return DECODE_BROKEN;
    }
    // Inflate straight into the new block. A gzip trailer states the length
    // (modulo 4 GiB) of its member; it is only a hint, believed when a
    // deflate stream of this size could expand that far.
    uint64_t expected = (uint64_t)size * 4;
    if (gzip) {
        const unsigned char* trailer = (const unsigned char*)data + size - 4;
        uint64_t stated = trailer[0] | (uint64_t)trailer[1] << 8 | (uint64_t)trailer[2] << 16 |
                          (uint64_t)trailer[3] << 24;
        if (stated > 0 && stated <= (uint64_t)size * 1032)
            expected = stated + 1; // one byte more lets the stream end show
    }
    expected = first_block_size(expected, limit);
    int result;
    if (gzip) {
        // zlib reads the gzip header itself (flags, optional name, comment,
        // extra field and header CRC) and checks the CRC-32 and length
        // trailer.
        result = inflate_into(data, size, 16 + MAX_WBITS, expected, limit, &out->block, used,
                              out->hold);
    } else {
        // "deflate" is the zlib-wrapped stream (its Adler-32 checked); a bare
        // stream, as many servers send, is tried when that fails. Over the
        // limit is final either way; when both fail, what the form the
        // header names yielded stands.
        result = Z_DATA_ERROR;
        bool wrapped = zlib_header((const unsigned char*)data, size);
        if (wrapped)
            result = inflate_into(data, size, MAX_WBITS, expected, limit, &out->block, used,
                                  out->hold);
        if (result != Z_STREAM_END && result != STREAM_OVER_LIMIT && result != STREAM_NO_MEMORY) {
            OutputBlock bare(out->hold);
            uint64_t bare_used = 0;
            int bare_result = inflate_into(data, size, -MAX_WBITS, expected, limit, &bare.block,
                                           &bare_used, out->hold);
            if (!wrapped || bare_result == Z_STREAM_END || bare_result == STREAM_OVER_LIMIT ||
                bare_result == STREAM_NO_MEMORY) {
                result = bare_result;
                out->take_from(&bare);
                *used = bare_used;
            }
        }
    }
    if (result == STREAM_OVER_LIMIT) {
        *error = over_limit_text("zlib", limit);
        return DECODE_OVER_LIMIT;
    }
    if (result == STREAM_NO_MEMORY) {
        *error = std::string("zlib: ") + DECODED_OUTPUT_REFUSED;
        return DECODE_NO_MEMORY;
    }
    if (result != Z_STREAM_END) {
        *error = zlib_error_text(result);
        return DECODE_BROKEN;
    }
    return DECODE_DONE;
}

// One coding of `size` bytes at `data` undone into the block of `out`, whose
// first *used bytes are the output: DECODE_DONE, DECODE_BROKEN (the output
// is what the coding yields up to the break), DECODE_OVER_LIMIT (limit +
// 1 bytes came) or DECODE_NO_MEMORY (no room for a decoder's blocks, or
// for the output in its hold). *error is the line a failure is logged with
// ("": none).
static int decode_layer(int mode, const char* data, unsigned size, uint64_t limit,
                        OutputBlock* out, uint64_t* used, std::string* error) {
    if (mode == FILEBUF_BROTLI || mode == FILEBUF_ZSTD)
        return decode_stream_layer(mode, data, size, limit, &out->block, used, error, out->hold);
    return decode_zlib_layer(mode, data, size, limit, out, used, error);
}

int Filebuf::Uncompress(int mode, uint64_t limit) {
    OutputBlock out(nullptr);
    uint64_t used = 0;
    std::string error;
    int outcome = decode_layer(mode, data, size, limit, &out, &used, &error);
    if (outcome == DECODE_DONE) {
        adopt_output(this, &out, used);
        return 1;
    }
    if (!error.empty())
        putlog(LOG_ERROR, "%s", error.c_str());
    return outcome == DECODE_OVER_LIMIT ? -1 : 0;
}

// A coding this buffer cannot undo, in a list of codings.
static const int CODING_UNKNOWN = -1;

// The codings a Content-Encoding value names, in the order they were
// applied: FILEBUF_GZIP for "gzip" and "x-gzip", FILEBUF_DEFLATE for
// "deflate", FILEBUF_BROTLI for "br", FILEBUF_ZSTD for "zstd",
// CODING_UNKNOWN for any other name (any case; "identity", which changes
// nothing, is left out). Returns how many are in `modes`, or -1 when
// the value names no coding at all (not even "identity") or more than
// CONTENT_CODINGS_MAX.
static int coding_list(const char* content_encoding, int (&modes)[CONTENT_CODINGS_MAX]) {
    int count = 0;
    bool named = false;
    const char* cursor = content_encoding;
    while (*cursor != '\0') {
        while (*cursor == ',' || *cursor == ' ' || *cursor == '\t')
            cursor++;
        if (*cursor == '\0')
            break;
        size_t length = strcspn(cursor, ", \t");
        named = true;
        if (!(length == 8 && strncasecmp(cursor, "identity", 8) == 0)) {
            if (count == CONTENT_CODINGS_MAX)
                return -1;
            if ((length == 4 && strncasecmp(cursor, "gzip", 4) == 0) ||
                (length == 6 && strncasecmp(cursor, "x-gzip", 6) == 0))
                modes[count++] = FILEBUF_GZIP;
            else if (length == 7 && strncasecmp(cursor, "deflate", 7) == 0)
                modes[count++] = FILEBUF_DEFLATE;
            else if (length == 2 && strncasecmp(cursor, "br", 2) == 0)
                modes[count++] = FILEBUF_BROTLI;
            else if (length == 4 && strncasecmp(cursor, "zstd", 4) == 0)
                modes[count++] = FILEBUF_ZSTD;
            else
                modes[count++] = CODING_UNKNOWN;
        }
        cursor += length;
    }
    return named ? count : -1;
}

bool content_coding_none(const char* content_encoding) {
    // Nothing but separators names nothing.
    if (content_encoding == NULL || content_encoding[strspn(content_encoding, ", \t")] == '\0')
        return true;
    int modes[CONTENT_CODINGS_MAX];
    return coding_list(content_encoding, modes) == 0;
}

bool content_coding_too_many(const char* content_encoding) {
    if (content_encoding == NULL)
        return false;
    int modes[CONTENT_CODINGS_MAX];
    // -1 for a value that names nothing as well, which is not too many.
    return coding_list(content_encoding, modes) < 0 &&
           content_encoding[strspn(content_encoding, ", \t")] != '\0';
}

// Whether every element of the list (between commas, blanks around it
// left out) is one coding a browser decodes, as Chromium requires before it
// decodes any: a list with "identity", an empty element or any other word
// in it reaches the page as it came (other browsers pass over such words
// and decode the rest).
static bool every_element_a_coding(const char* content_encoding) {
    const char* cursor = content_encoding;
    for (;;) {
        cursor += strspn(cursor, " \t");
        size_t length = strcspn(cursor, ",");
        while (length > 0 && (cursor[length - 1] == ' ' || cursor[length - 1] == '\t'))
            length--;
        bool coding = false;
        for (const char* name : {"gzip", "x-gzip", "deflate", "br", "zstd"})
            coding = coding || (length == strlen(name) && strncasecmp(cursor, name, length) == 0);
        if (!coding)
            return false;
        cursor = strchr(cursor, ',');
        if (cursor == NULL)
            return true;
        cursor++;
    }
}

// The list of coding_list when this buffer can undo every coding in it as
// every browser does; -1 as well when one is not known, when the list is
// not one of codings alone (every_element_a_coding), or when the value is
// NULL.
static int known_coding_list(const char* content_encoding, int (&modes)[CONTENT_CODINGS_MAX]) {
    int count = content_encoding != NULL ? coding_list(content_encoding, modes) : -1;
    for (int layer = 0; layer < count; layer++)
        if (modes[layer] == CODING_UNKNOWN)
            return -1;
    if (count > 0 && !every_element_a_coding(content_encoding))
        return -1;
    return count;
}

bool content_coding_decodable(const char* content_encoding) {
    int modes[CONTENT_CODINGS_MAX];
    return known_coding_list(content_encoding, modes) > 0;
}

// The text the codings modes[0..from] yield of `size` bytes at `data`
// before they fail, the last applied undone first, each into at most
// `limit` bytes, passing over the codings not known (as browsers other than
// Chromium do), up to the first that yields nothing: into `leading`, which
// is left as it is when the first yields nothing. With a hold, the blocks
// made are its own, `leading`'s too (or it has none); false when the hold
// refused room (`leading` then holds what came before).
static bool leading_layers(const int* modes, int from, const char* data, unsigned size,
                           uint64_t limit, Filebuf* leading, OutputHold* hold) {
    for (int layer = from; layer >= 0 && size > 0; layer--) {
        if (modes[layer] == CODING_UNKNOWN)
            continue;
        OutputBlock out(hold);
        uint64_t used = 0;
        std::string error;
        int outcome = decode_layer(modes[layer], data, size, limit, &out, &used, &error);
        if (outcome == DECODE_NO_MEMORY && hold != nullptr && hold->refused())
            return false;
        if (used > limit)
            used = limit; // the byte that showed the limit passed
        if (used == 0)
            break;
        shrink_output(&out.block, used, hold);
        out.give_to(leading);
        data = leading->data;
        size = leading->size;
    }
    return true;
}

int Filebuf::DecodeLeading(const char* content_encoding, uint64_t limit) {
    int modes[CONTENT_CODINGS_MAX];
    int count = content_encoding != NULL ? coding_list(content_encoding, modes) : -1;
    Filebuf leading;
    leading_layers(modes, count - 1, data, size, limit, &leading, nullptr);
    if (leading.data == NULL)
        return 0;
    Swap(&leading);
    return 1;
}

// The most output one decoding of the codings modes[0..count) holds at once
// (OutputHold::reserve): the output of the layers undone so far (or the
// leading text), the block being filled, and for a deflate layer the bare
// stream's block beside the wrapped one's; each the limit and the byte
// that shows it passed, rounded up to a step.
static uint64_t output_most(const int* modes, int count, uint64_t limit) {
    uint64_t one = limit + 1 < FILEBUF_MAX_SIZE ? limit + 1 : FILEBUF_MAX_SIZE;
    one = (one + FILEBUF_STEP - 1) / FILEBUF_STEP * FILEBUF_STEP;
    int blocks = count > 1 ? 2 : 1;
    for (int layer = 0; layer < count; layer++)
        if (modes[layer] == FILEBUF_DEFLATE) {
            blocks++;
            break;
        }
    return one * (uint64_t)blocks;
}

// The lines a decoding logs, told once they stand: a pass given up because
// its hold refused room is made again and tells nothing.
struct DecodeLog {
    std::vector<std::pair<int, std::string>> lines;

    void add(int level, std::string line) { lines.emplace_back(level, std::move(line)); }
    void tell() const {
        for (const auto& line : lines)
            putlog(line.first, "%s", line.second.c_str());
    }
};

// decode_pass's result when the hold refused room: everything the pass made
// is freed and given back, and nothing is logged.
static const int PASS_REFUSED = -3;

// The content-coding word of a mode, for log lines.
static const char* coding_word(int mode) {
    switch (mode) {
    case FILEBUF_GZIP:
        return "gzip";
    case FILEBUF_BROTLI:
        return "br";
    case FILEBUF_ZSTD:
        return "zstd";
    default:
        return "deflate";
    }
}

// One decoding of `body` by the codings modes[0..count) (`known`: every one
// of them is; otherwise only the leading text is made), for DecodeContent.
static int decode_pass(Filebuf* body, const int* modes, int count, bool known, uint64_t limit,
                       Filebuf* leading, OutputHold* hold, DecodeLog* log) {
    if (!known) {
        if (leading != NULL &&
            !leading_layers(modes, count - 1, body->data, body->size, limit, leading, hold)) {
            OutputBlock::drop_block(leading, hold);
            return PASS_REFUSED;
        }
        return 0;
    }
    // Codings applied one after the other come off in the reverse order,
    // each from the output of the one before; when one fails the body stays
    // as it came, and what the codings yield up to the break (this pass's
    // own output, not a second decoding) is the leading text.
    OutputBlock decoded(hold);
    const char* input = body->data;
    unsigned input_size = body->size;
    for (int layer = count - 1; layer >= 0; layer--) {
        const char* name = coding_word(modes[layer]);
        OutputBlock out(hold);
        uint64_t used = 0;
        std::string error;
        int outcome = decode_layer(modes[layer], input, input_size, limit, &out, &used, &error);
        if (outcome == DECODE_NO_MEMORY && hold != NULL && hold->refused())
            return PASS_REFUSED;
        if (outcome == DECODE_DONE) {
            log->add(LOG_DEBUG, std::string("decompressed ") + name + " encoded file");
            adopt_output(&decoded.block, &out, used);
            input = decoded.block.data;
            input_size = decoded.block.size;
            continue;
        }
        if (!error.empty())
            log->add(LOG_ERROR, error);
        log->add(LOG_ERROR, std::string("failed to decompress ") + name + " encoded content");
        if (leading != NULL) {
            if (used > limit)
                used = limit;
            if (used > 0) {
                // The leading text is made from this layer's output alone.
                decoded.drop();
                shrink_output(&out.block, used, hold);
                out.give_to(leading);
                if (!leading_layers(modes, layer - 1, leading->data, leading->size, limit, leading,
                                    hold)) {
                    OutputBlock::drop_block(leading, hold);
                    return PASS_REFUSED;
                }
            } else if (layer < count - 1) {
                // The layers after this one came off whole.
                decoded.give_to(leading);
            }
        }
        if (outcome == DECODE_NO_MEMORY)
            return -2;
        return outcome == DECODE_OVER_LIMIT ? -1 : 0;
    }
    // Only "identity": nothing to undo. Otherwise the body's coded bytes
    // (never the hold's) give way to the output.
    if (count > 0)
        body->Swap(&decoded.block);
    return 1;
}

int Filebuf::DecodeContent(const char* content_encoding, uint64_t limit, Filebuf* leading,
                           OutputHold* hold) {
    int modes[CONTENT_CODINGS_MAX];
    int count = content_encoding != NULL ? coding_list(content_encoding, modes) : -1;
    bool known = known_coding_list(content_encoding, modes) >= 0;
    if (!known)
        putlog(LOG_WARNING, "unhandled content encoding: %s",
               content_encoding != NULL ? content_encoding : "");
    // What it held before is not the hold's.
    if (leading != NULL)
        leading->Swap(NULL);
    DecodeLog log;
    int outcome = decode_pass(this, modes, count, known, limit, leading, hold, &log);
    if (outcome == PASS_REFUSED && !hold->reserving()) {
        // The bound had no room for the output as it grew, and all of it
        // went back: decoded again from the start, with the most the
        // decoding can hold at once reserved, waited for holding nothing.
        log.lines.clear();
        if (hold->reserve(output_most(modes, count, limit))) {
            outcome = decode_pass(this, modes, count, known, limit, leading, hold, &log);
            hold->settle();
        }
    }
    if (outcome == PASS_REFUSED)
        return -2;
    log.tell();
    return outcome;
}

const char* Filebuf::EncodeContent(const char* accept_encoding) {
    if (content_coding_accepted(accept_encoding, "gzip")) {
        if (Compress(FILEBUF_GZIP) == 1) {
            putlog(LOG_DEBUG, "gzip encoded file");
            return "gzip";
        }
        putlog(LOG_ERROR, "failed to gzip encoded file");
        return NULL;
    }
    if (content_coding_accepted(accept_encoding, "deflate")) {
        if (Compress(FILEBUF_DEFLATE) == 1) {
            putlog(LOG_DEBUG, "deflate encoded file");
            return "deflate";
        }
        putlog(LOG_ERROR, "failed to deflate encoded file");
        return NULL;
    }
    return NULL;
}

static bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Weight of one Accept-Encoding element's parameters (the text after the
// coding, up to the next comma): 1 without a "q" parameter, else its value;
// a value that is not a number weighs 0.
static double coding_weight(const char* parameters, const char* end) {
    const char* cursor = parameters;
    while (cursor < end) {
        const char* semicolon = (const char*)memchr(cursor, ';', (size_t)(end - cursor));
        if (semicolon == NULL)
            break;
        cursor = semicolon + 1;
        while (cursor < end && is_blank(*cursor))
            cursor++;
        if (cursor + 1 < end && (*cursor == 'q' || *cursor == 'Q')) {
            const char* value = cursor + 1;
            while (value < end && is_blank(*value))
                value++;
            if (value >= end || *value != '=')
                continue;
            value++;
            while (value < end && is_blank(*value))
                value++;
            // A qvalue has at most "1.000" characters; copy it so strtod
            // cannot read past this element.
            char number[16];
            size_t length = 0;
            while (value + length < end && length < sizeof(number) - 1 && value[length] != ';' &&
                   !is_blank(value[length]))
                length++;
            memcpy(number, value, length);
            number[length] = '\0';
            char* parsed_end;
            double weight = strtod(number, &parsed_end);
            if (parsed_end == number || *parsed_end != '\0')
                return 0;
            return weight;
        }
    }
    return 1;
}

int content_coding_accepted(const char* accept_encoding, const char* coding) {
    if (accept_encoding == NULL)
        return 0;
    bool is_gzip = strcasecmp(coding, "gzip") == 0;
    size_t coding_length = strlen(coding);
    // "*" stands for every coding the value does not name (RFC 9110, 12.5.3).
    int any_other = 0;
    const char* cursor = accept_encoding;
    while (*cursor != '\0') {
        const char* element_end = strchr(cursor, ',');
        if (element_end == NULL)
            element_end = cursor + strlen(cursor);
        while (cursor < element_end && is_blank(*cursor))
            cursor++;
        const char* name_end = cursor;
        while (name_end < element_end && *name_end != ';' && !is_blank(*name_end))
            name_end++;
        size_t name_length = (size_t)(name_end - cursor);
        bool named = (name_length == coding_length && strncasecmp(cursor, coding, coding_length) == 0) ||
                     (is_gzip && name_length == 6 && strncasecmp(cursor, "x-gzip", 6) == 0);
        if (named)
            return coding_weight(name_end, element_end) > 0 ? 1 : 0;
        if (name_length == 1 && *cursor == '*')
            any_other = coding_weight(name_end, element_end) > 0 ? 1 : 0;
        cursor = *element_end == ',' ? element_end + 1 : element_end;
    }
    return any_other;
}
