#include "core/stream_decode.h"

#include <brotli/decode.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_createDCtx_advanced: the decoder's blocks from the budget
#include <zstd.h>

#include "core/decode_memory.h"

const char* const DECODE_MEMORY_EXHAUSTED = "decoding memory exhausted";
const char* const DECODED_OUTPUT_REFUSED = "no room for decoded output";

// Largest first block made from a guess; larger outputs grow by doubling.
static const uint64_t FIRST_BLOCK_LIMIT = 64u << 20;

// The largest zstd window a frame may ask for: 8 MiB, the most a "zstd"
// content coding may use and what browsers decode. A frame may otherwise
// ask for a window of up to 128 MiB, which the decoder would allocate
// before reading a byte of data.
static const int ZSTD_WINDOW_LOG_MAX = 23;

// Resizes `block` to n bytes, never beyond `most` (Filebuf::Resize), its
// growth taken from `hold` first and what it frees given back; false, the
// block untouched, when the hold refused.
static bool resize_held(Filebuf* block, uint64_t n, uint64_t most, OutputHold* hold) {
    uint64_t before = block->capacity;
    uint64_t after = block->CapacityAfterResize(n, most);
    if (hold != NULL && after > before && !hold->take(after - before))
        return false;
    block->Resize((int)n, most);
    if (hold != NULL && after < before)
        hold->give_back(before - after);
    return true;
}

bool grow_output(Filebuf* out, uint64_t used, uint64_t most, OutputHold* hold) {
    uint64_t wanted = used < FILEBUF_STEP ? (uint64_t)FILEBUF_STEP * 2 : used * 2;
    if (wanted > most)
        wanted = most;
    if (wanted > FILEBUF_MAX_SIZE)
        wanted = FILEBUF_MAX_SIZE;
    if (wanted <= out->capacity)
        return false;
    return resize_held(out, wanted, wanted, hold);
}

bool reserve_output(Filebuf* out, uint64_t expected, OutputHold* hold) {
    if (expected > FILEBUF_MAX_SIZE)
        expected = FILEBUF_MAX_SIZE;
    return resize_held(out, expected < 1 ? 1 : expected, expected < 1 ? 1 : expected, hold);
}

void shrink_output(Filebuf* block, uint64_t size, OutputHold* hold) {
    resize_held(block, size, size, hold);
}

uint64_t first_block_size(uint64_t expected, uint64_t limit) {
    if (expected > FIRST_BLOCK_LIMIT)
        expected = FIRST_BLOCK_LIMIT;
    return expected > limit + 1 ? limit + 1 : expected;
}

int brotli_decode(const char* data, size_t size, uint64_t expected, uint64_t limit, Filebuf* out,
                  uint64_t* used, std::string* error, OutputHold* hold) {
    *used = 0;
    if (!reserve_output(out, expected, hold)) {
        *error = DECODED_OUTPUT_REFUSED;
        return DECODE_NO_MEMORY;
    }
    DecodeMemory memory;
    BrotliDecoderState* state =
        BrotliDecoderCreateInstance(DecodeMemory::allocate, DecodeMemory::release, &memory);
    if (state == NULL) {
        *error = "cannot allocate a decoder";
        return DECODE_BROKEN;
    }
    const uint8_t* next_in = (const uint8_t*)data;
    size_t avail_in = size;
    int outcome = fill_output(out, used, limit, [&](char* at, size_t room, size_t* written) {
        uint8_t* next_out = (uint8_t*)at;
        size_t avail_out = room;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, NULL);
        *written = room - avail_out;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (avail_in == 0)
                return STEP_ENDED;
            *error = "data after the end of the stream";
            return STEP_FAILED;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            if (avail_out == 0)
                return STEP_GOES_ON;
            *error = "no progress";
            return STEP_FAILED;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // The whole body was given: the stream is cut short.
            *error = "stream cut short";
            return STEP_FAILED;
        default:
            *error = memory.exhausted() ? DECODE_MEMORY_EXHAUSTED
                                        : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
            return STEP_FAILED;
        }
    }, hold);
    BrotliDecoderDestroyInstance(state);
    if (outcome == DECODE_NO_MEMORY)
        *error = DECODED_OUTPUT_REFUSED;
    if (outcome == DECODE_BROKEN && memory.exhausted())
        return DECODE_NO_MEMORY;
    if (outcome == DECODE_NO_ROOM)
        *error = "output too large";
    return outcome == DECODE_NO_ROOM ? DECODE_BROKEN : outcome;
}

int zstd_decode(const char* data, size_t size, uint64_t expected, uint64_t limit, Filebuf* out,
                uint64_t* used, std::string* error, OutputHold* hold) {
    *used = 0;
    if (!reserve_output(out, expected, hold)) {
        *error = DECODED_OUTPUT_REFUSED;
        return DECODE_NO_MEMORY;
    }
    DecodeMemory memory;
    ZSTD_DCtx* context =
        ZSTD_createDCtx_advanced({DecodeMemory::allocate, DecodeMemory::release, &memory});
    if (context == NULL) {
        *error = "cannot allocate a decoder";
        return DECODE_BROKEN;
    }
    size_t set = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_MAX);
    if (ZSTD_isError(set)) {
        *error = ZSTD_getErrorName(set);
        ZSTD_freeDCtx(context);
        return DECODE_BROKEN;
    }
    ZSTD_inBuffer input = {data, size, 0};
    int outcome = fill_output(out, used, limit, [&](char* at, size_t room, size_t* written) {
        ZSTD_outBuffer output = {at, room, 0};
        size_t hint = ZSTD_decompressStream(context, &output, &input);
        *written = output.pos;
        if (ZSTD_isError(hint)) {
            *error = memory.exhausted() ? DECODE_MEMORY_EXHAUSTED : ZSTD_getErrorName(hint);
            return STEP_FAILED;
        }
        // 0: a frame is complete and all of it is out; frames that follow
        // one another are one body.
        if (hint == 0)
            return input.pos == input.size ? STEP_ENDED : STEP_GOES_ON;
        // Room left over means all the decoder holds is out: without more
        // input the frame cannot end.
        if (input.pos == input.size && output.pos < output.size) {
            *error = "stream cut short";
            return STEP_FAILED;
        }
        return STEP_GOES_ON;
    }, hold);
    ZSTD_freeDCtx(context);
    if (outcome == DECODE_NO_MEMORY)
        *error = DECODED_OUTPUT_REFUSED;
    if (outcome == DECODE_BROKEN && memory.exhausted())
        return DECODE_NO_MEMORY;
    if (outcome == DECODE_NO_ROOM)
        *error = "output too large";
    return outcome == DECODE_NO_ROOM ? DECODE_BROKEN : outcome;
}
