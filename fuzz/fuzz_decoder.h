// What the fuzz targets share: a decoder set up from the input's length, so that one corpus
// drives every way a caller may read a file.
//
// Bits of the input length pick the variant: bit 2 the codec (libaom or the default dav1d), bit 3
// progressive decoding, bit 4 a streaming source of unknown size that lends no lasting views
// (with no image count limit, so that only the file's own bytes bound what it may claim), bit 5
// the faults of early writers let pass (KEST_STRICT_OLD_WRITER_FAULTS cleared). The limits of a
// decode stay small so that each input is fast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kest/kest.h"

namespace kest_fuzz {

struct Limits {
    uint32_t imageSize;
    uint32_t imageDimension;
    uint32_t imageCount;
};

// Parsing alone costs the same whatever the pictures' size, so it runs with the decoder's default
// size limits and sets up every file a caller could open.
constexpr Limits kParseLimits = { KEST_DEFAULT_IMAGE_SIZE_LIMIT, KEST_DEFAULT_IMAGE_DIMENSION_LIMIT, 64 };
// A decode costs in proportion to the pixels (under the address sanitizer every frame buffer is
// fresh memory that must be faulted in and cleared), but smaller limits cost depth: the corpus's
// largest pictures that fit in an input of 64 KiB (1216 x 832) reach steps of the library that
// nothing smaller does, and fuzzing with 640 x 480 covered less in the same number of runs.
constexpr Limits kDecodeLimits = { 1024 * 1024, 4096, 64 };

// A source of unknown size over the input: every read hands out the same scratch buffer, as a
// network reader would, so a view kept too long is caught by the address sanitizer after reuse.
struct StreamingSource {
    kestIO io;
    const uint8_t * bytes;
    size_t size;
    uint8_t * scratch;
};

inline kestResult streamingRead(kestIO * io, uint32_t, uint64_t offset, uint64_t size, kestROData * out)
{
    StreamingSource * source = reinterpret_cast<StreamingSource *>(io);
    if (offset > source->size) {
        return KEST_RESULT_IO_ERROR;
    }
    const size_t available = source->size - static_cast<size_t>(offset);
    const size_t count = size < available ? static_cast<size_t>(size) : available;
    free(source->scratch);
    source->scratch = static_cast<uint8_t *>(malloc(count ? count : 1));
    if (!source->scratch) {
        return KEST_RESULT_IO_ERROR;
    }
    if (count) {
        memcpy(source->scratch, source->bytes + offset, count);
    }
    out->data = source->scratch;
    out->size = count;
    return KEST_RESULT_OK;
}

inline void streamingDestroy(kestIO * io)
{
    StreamingSource * source = reinterpret_cast<StreamingSource *>(io);
    free(source->scratch);
    free(source);
}

inline bool attachStreamingSource(kestDecoder * decoder, const uint8_t * data, size_t size)
{
    StreamingSource * source = static_cast<StreamingSource *>(calloc(1, sizeof(StreamingSource)));
    if (!source) {
        return false;
    }
    source->io.read = streamingRead;
    source->io.destroy = streamingDestroy;
    source->io.sizeHint = 0;
    source->io.persistent = KEST_FALSE;
    source->bytes = data;
    source->size = size;
    kestDecoderSetIO(decoder, &source->io);
    return true;
}

// A decoder over the input, parsed within the limits; null when it could not be made. *parsed
// tells whether the parse succeeded.
inline kestDecoder * parseWithDecoder(const uint8_t * data, size_t size, const Limits & limits, bool * parsed)
{
    *parsed = false;
    kestDecoder * decoder = kestDecoderCreate();
    if (!decoder) {
        return nullptr;
    }
    decoder->imageSizeLimit = limits.imageSize;
    decoder->imageDimensionLimit = limits.imageDimension;
    decoder->imageCountLimit = limits.imageCount;
    decoder->codecChoice = (size & 4) ? KEST_CODEC_CHOICE_AOM : KEST_CODEC_CHOICE_AUTO;
    decoder->allowProgressive = (size & 8) ? KEST_TRUE : KEST_FALSE;
    if (size & 32) {
        decoder->strictFlags &= ~static_cast<kestStrictFlags>(KEST_STRICT_OLD_WRITER_FAULTS);
    }
    bool attached = false;
    if (size & 16) {
        decoder->imageCountLimit = 0;
        attached = attachStreamingSource(decoder, data, size);
    } else {
        attached = kestDecoderSetIOMemory(decoder, data, size) == KEST_RESULT_OK;
    }
    *parsed = attached && kestDecoderParse(decoder) == KEST_RESULT_OK;
    return decoder;
}

} // namespace kest_fuzz
