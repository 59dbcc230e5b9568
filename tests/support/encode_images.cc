/*
 * Builds patterned images, encodes images to file bytes and decodes such bytes again.
 * makeTestImage fills the planes from patternSample, which depends only on its arguments, so equal
 * specs give equal samples. encodeStill returns its bytes through takeBytes, and decodeFile can
 * read them back; both report through result, which the caller must check before using what they
 * return.
 */
#include "support/encode_images.h"

#include <cstring>

namespace kest_test {

namespace {

// A smooth gradient with a checker of small amplitude, kept inside the range's legal span.
uint16_t patternSample(uint32_t plane, uint32_t x, uint32_t y, uint32_t depth, kestRange range, uint32_t seed)
{
    const uint32_t maxValue = (1u << depth) - 1;
    // The shift needs a depth of at least 8; at depth 10, limited luma runs from 16 << 2 = 64 to
    // 235 << 2 = 940.
    const uint32_t lo = range == KEST_RANGE_LIMITED ? (16u << (depth - 8)) : 0;
    const uint32_t hi = range == KEST_RANGE_LIMITED ? ((plane == 0 || plane == 3 ? 235u : 240u) << (depth - 8)) : maxValue;
    const uint32_t span = hi - lo;
    const uint32_t gradient = ((x * 7 + y * 5 + plane * 31 + seed * 13) * (span / 64 + 1)) % (span + 1);
    const uint32_t detail = ((x ^ y ^ seed) & 3) * (span / 128 + 1);
    // The modulo wraps the sum back into the range. At depth 8, limited luma, x = 1, y = 0 and
    // seed 0: span is 219, gradient 7 * 4 = 28 and detail 1 * 2 = 2, so the sample is 16 + 30 =
    // 46.
    return static_cast<uint16_t>(lo + (gradient + detail) % (span + 1));
}

} // namespace

ImagePtr makeTestImage(const TestImageSpec & spec)
{
    ImagePtr image(kestImageCreate(spec.width, spec.height, spec.depth, spec.format));
    if (!image) {
        return nullptr;
    }
    image->yuvRange = spec.range;
    const kestPlanesFlags planes = spec.alpha ? (KEST_PLANES_YUV | KEST_PLANES_A) : KEST_PLANES_YUV;
    if (kestImageAllocatePlanes(image.get(), planes) != KEST_RESULT_OK) {
        return nullptr;
    }
    for (uint32_t c = KEST_CHAN_Y; c <= KEST_CHAN_A; ++c) {
        const kestChannelIndex channel = static_cast<kestChannelIndex>(c);
        uint8_t * plane = kestImagePlane(image.get(), channel);
        // Skipping null planes spares the loop separate cases for the pixel format and for alpha.
        if (!plane) {
            continue;
        }
        const uint32_t rowBytes = kestImagePlaneRowBytes(image.get(), channel);
        const uint32_t width = kestImagePlaneWidth(image.get(), channel);
        const uint32_t height = kestImagePlaneHeight(image.get(), channel);
        // Alpha is always full range.
        const kestRange range = c == KEST_CHAN_A ? static_cast<kestRange>(KEST_RANGE_FULL) : spec.range;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint16_t v = patternSample(c, x, y, spec.depth, range, spec.seed);
                if (spec.depth > 8) {
                    // rowBytes counts bytes while x counts samples, hence x * 2; v is stored in
                    // the machine's own byte order.
                    memcpy(plane + static_cast<size_t>(y) * rowBytes + x * 2u, &v, 2);
                } else {
                    plane[static_cast<size_t>(y) * rowBytes + x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
    return image;
}

std::vector<uint8_t> takeBytes(kestRWData * data)
{
    std::vector<uint8_t> bytes(data->data, data->data + data->size);
    kestRWDataFree(data);
    return bytes;
}

DecoderPtr decodeFile(const std::vector<uint8_t> & file, kestResult * result, kestCodecChoice codec)
{
    DecoderPtr decoder(kestDecoderCreate());
    decoder->codecChoice = codec;
    *result = kestDecoderSetIOMemory(decoder.get(), file.data(), file.size());
    // Each step runs only if the one before succeeded, so the first failure stays in result; the
    // decoder is returned either way.
    if (*result == KEST_RESULT_OK) {
        *result = kestDecoderParse(decoder.get());
    }
    if (*result == KEST_RESULT_OK) {
        *result = kestDecoderNextImage(decoder.get());
    }
    return decoder;
}

std::vector<uint8_t> encodeStill(kestEncoder * encoder, const kestImage * image, kestResult * result)
{
    kestRWData output = {};
    *result = kestEncoderWrite(encoder, image, &output);
    if (*result != KEST_RESULT_OK) {
        kestRWDataFree(&output);
        return {};
    }
    return takeBytes(&output);
}

} // namespace kest_test
