// libFuzzer target: sample transforms ('sato').
//
// Inputs starting with 0x00, as every file does (its first box is far smaller than 16 MiB), are
// read as whole files by the decoder with the sample-transform bit set, so that image selection
// reaches the 'sato' item setup and the decode its evaluation. Other inputs are a 'sato' payload
// after one control byte whose bits give the number of inputs (1 to 3) and the depths: the payload
// is parsed, and a valid expression is evaluated over small images whose samples are the input
// bytes again, both with the specialised loops and with the general stack machine, which must
// agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "container/sample_transform_payload.h"
#include "fuzz_decoder.h"
#include "kest/kest.h"
#include "pixel/sample_transform.h"

namespace {

constexpr uint32_t kSide = 5; // odd, so that 4:2:0 chroma rounds up

kestImage * imageFrom(const uint8_t * data, size_t size, uint32_t depth, size_t * cursor)
{
    kestImage * image = kestImageCreate(kSide, kSide, depth, KEST_PIXEL_FORMAT_YUV420);
    if (!image || kestImageAllocatePlanes(image, KEST_PLANES_ALL) != KEST_RESULT_OK) {
        kestImageDestroy(image);
        return nullptr;
    }
    const uint32_t maxValue = (1u << depth) - 1;
    for (int c = 0; c < 4; ++c) {
        const kestChannelIndex channel = static_cast<kestChannelIndex>(c);
        for (uint32_t y = 0; y < kestImagePlaneHeight(image, channel); ++y) {
            uint8_t * row = kestImagePlane(image, channel) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, channel);
            for (uint32_t x = 0; x < kestImagePlaneWidth(image, channel); ++x) {
                const uint32_t v = size ? ((data[*cursor % size] * 257u + *cursor) & maxValue) : 0;
                ++*cursor;
                if (depth > 8) {
                    const uint16_t s = static_cast<uint16_t>(v);
                    memcpy(row + 2 * x, &s, 2);
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
    return image;
}

void parseAndEvaluate(const uint8_t * data, size_t size)
{
    const uint8_t control = data[0];
    const uint32_t inputCount = 1 + control % 3;
    static constexpr uint32_t kDepths[] = { 8, 10, 12, 16 };
    const uint32_t dstDepth = kDepths[(control >> 2) & 3];
    kestSampleTransformExpression expression;
    kestDiagnostics diag = {};
    if (kestParseSampleTransformPayload(data + 1, size - 1, inputCount, &expression, &diag) != KEST_RESULT_OK) {
        return;
    }
    size_t cursor = 0;
    kestImage * inputs[3] = {};
    kestImage * fast = imageFrom(data, size, dstDepth, &cursor);
    kestImage * reference = imageFrom(data, size, dstDepth, &cursor);
    bool ready = fast && reference;
    for (uint32_t i = 0; i < inputCount; ++i) {
        inputs[i] = imageFrom(data, size, kDepths[(control >> (4 + i)) & 3], &cursor);
        ready = ready && inputs[i];
    }
    if (ready) {
        const kestImage * const * in = inputs;
        for (kestPlanesFlags planes : { KEST_PLANES_YUV, KEST_PLANES_A }) {
            const kestResult a = kestSampleTransformEvaluate(fast, kSampleTransformBitDepth32, &expression, inputCount, in, planes);
            const kestResult b = kestSampleTransformEvaluateGeneral(reference, kSampleTransformBitDepth32, &expression, inputCount, in, planes);
            if (a != b) {
                abort();
            }
        }
        for (int c = 0; c < 4; ++c) {
            const kestChannelIndex channel = static_cast<kestChannelIndex>(c);
            const size_t rowSize = kestImagePlaneWidth(fast, channel) * (dstDepth > 8 ? 2u : 1u);
            for (uint32_t y = 0; y < kestImagePlaneHeight(fast, channel); ++y) {
                if (memcmp(kestImagePlane(fast, channel) + static_cast<size_t>(y) * kestImagePlaneRowBytes(fast, channel),
                           kestImagePlane(reference, channel) + static_cast<size_t>(y) * kestImagePlaneRowBytes(reference, channel), rowSize) != 0) {
                    abort(); // the specialised loops disagree with the stack machine
                }
            }
        }
    }
    for (kestImage * image : inputs) {
        kestImageDestroy(image);
    }
    kestImageDestroy(fast);
    kestImageDestroy(reference);
    kestArrayDestroy(&expression);
    // Writing what was read gives the same bytes back.
    kestRWData rewritten = {};
    kestSampleTransformExpression again;
    if (kestParseSampleTransformPayload(data + 1, size - 1, inputCount, &again, nullptr) == KEST_RESULT_OK) {
        if (kestWriteSampleTransformPayload(&rewritten, &again) == KEST_RESULT_OK &&
            (rewritten.size != size - 1 || memcmp(rewritten.data + 1, data + 2, size - 2) != 0)) {
            abort();
        }
        kestRWDataFree(&rewritten);
        kestArrayDestroy(&again);
    }
}

void decodeWithSampleTransforms(const uint8_t * data, size_t size)
{
    kestDecoder * decoder = kestDecoderCreate();
    if (!decoder) {
        return;
    }
    decoder->imageSizeLimit = kest_fuzz::kDecodeLimits.imageSize;
    decoder->imageDimensionLimit = kest_fuzz::kDecodeLimits.imageDimension;
    decoder->imageCountLimit = 16;
    decoder->imageContentToDecode = KEST_IMAGE_CONTENT_ALL;
    if (kestDecoderSetIOMemory(decoder, data, size) == KEST_RESULT_OK && kestDecoderParse(decoder) == KEST_RESULT_OK) {
        kestDecoderNextImage(decoder);
    }
    kestDecoderDestroy(decoder);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (data[0] == 0) {
        decodeWithSampleTransforms(data, size);
    } else {
        parseAndEvaluate(data, size);
    }
    return 0;
}
