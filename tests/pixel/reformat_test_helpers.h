// Fixtures shared by the YUV <-> RGB conversion tests: images with random planes, RGB buffers
// with optional row padding, and sample accessors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/memory.h"
#include "kest/kest.h"

namespace reformat_test {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

// Tests brace-initialise this by position, as in { 70, 4, 10, format, range, 1, false }, so the
// field order must stay as it is.
struct ImageSpec {
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    kestPixelFormat format;
    kestRange range;
    uint16_t matrixCoefficients;
    bool alpha;
};

// Depths 10, 12 and 16 all use two-byte containers; only 8 packs one byte per sample.
inline uint32_t sampleBytes(uint32_t depth)
{
    return depth > 8 ? 2 : 1;
}

inline uint32_t readPlaneSample(const kestImage * image, kestChannelIndex c, uint32_t x, uint32_t y)
{
    // The row offset is widened to size_t before multiplying. At depth 10, x = 3 lands 6 bytes
    // into the row.
    const uint8_t * p = kestImagePlane(image, c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, c) + x * sampleBytes(image->depth);
    if (image->depth > 8) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    return *p;
}

// The value is cut to the container width, not clamped to the depth: a 10-bit image can be given
// 0xFFFF, which the out-of-range test relies on.
inline void writePlaneSample(kestImage * image, kestChannelIndex c, uint32_t x, uint32_t y, uint32_t v)
{
    uint8_t * p = kestImagePlane(image, c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, c) + x * sampleBytes(image->depth);
    if (image->depth > 8) {
        const uint16_t w = static_cast<uint16_t>(v);
        memcpy(p, &w, 2);
    } else {
        *p = static_cast<uint8_t>(v);
    }
}

// Every sample of every plane, through fn(channel, x, y).
template <typename Fn>
void forEachSample(kestImage * image, Fn && fn)
{
    for (kestChannelIndex c = KEST_CHAN_Y; c <= KEST_CHAN_A; ++c) {
        // Planes without memory are skipped, so fn may read or write each sample it is given.
        if (!kestImagePlane(image, c)) {
            continue;
        }
        for (uint32_t y = 0; y < kestImagePlaneHeight(image, c); ++y) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(image, c); ++x) {
                fn(c, x, y);
            }
        }
    }
}

// An image with uniformly random samples in [0, 2^depth - 1].
inline ImagePtr makeRandomImage(const ImageSpec & spec, uint32_t seed)
{
    ImagePtr image(kestImageCreate(spec.width, spec.height, spec.depth, spec.format));
    image->yuvRange = spec.range;
    image->matrixCoefficients = spec.matrixCoefficients;
    EXPECT_EQ(kestImageAllocatePlanes(image.get(), spec.alpha ? KEST_PLANES_ALL : KEST_PLANES_YUV), KEST_RESULT_OK);
    // A fixed seed repeats the same image on every run. Samples are drawn in forEachSample order,
    // so changing that order changes the images.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> dist(0, (1u << spec.depth) - 1);
    forEachSample(image.get(), [&](kestChannelIndex c, uint32_t x, uint32_t y) { writePlaneSample(image.get(), c, x, y, dist(rng)); });
    return image;
}

// An interleaved buffer owned by the test, rowBytes = packed row + padding, prefilled with a
// pattern so that bytes a conversion must not touch can be checked.
struct RGBBuffer {
    // Its pixels pointer refers to storage, which is why copying is deleted: a copy would still
    // point at the first buffer.
    kestRGBImage rgb;
    std::vector<uint8_t> storage;

    RGBBuffer(const kestImage * image, uint32_t depth, kestRGBFormat format, uint32_t padding = 0, uint8_t fill = 0xA5)
    {
        kestRGBImageSetDefaults(&rgb, image);
        rgb.depth = depth;
        rgb.format = format;
        // The pixel size depends on depth and format, so both are set first. An 8-bit RGB row of
        // 67 pixels with padding 3 takes 67 * 3 + 3 = 204 bytes.
        rgb.rowBytes = rgb.width * kestRGBImagePixelSize(&rgb) + padding;
        storage.assign(static_cast<size_t>(rgb.rowBytes) * rgb.height, fill);
        rgb.pixels = storage.data();
    }
    RGBBuffer(const RGBBuffer &) = delete;
    RGBBuffer & operator=(const RGBBuffer &) = delete;

    // The offset counts bytes, not channels: at depth 16 the second channel is at 2.
    uint32_t channel(uint32_t x, uint32_t y, uint32_t byteOffset) const
    {
        const uint8_t * p = storage.data() + static_cast<size_t>(y) * rgb.rowBytes + x * kestRGBImagePixelSize(&rgb) + byteOffset;
        if (rgb.depth > 8) {
            uint16_t v;
            memcpy(&v, p, 2);
            return v;
        }
        return *p;
    }
};

// Largest absolute difference between two equally laid out buffers, per channel sample.
inline uint32_t maxChannelDifference(const RGBBuffer & a, const RGBBuffer & b)
{
    uint32_t worst = 0;
    const uint32_t channelBytes = a.rgb.depth > 8 ? 2 : 1;
    // Padding is left out: 78 RGBA pixels at 8 bits give 78 * 4 / 1 = 312 samples. Dimensions come
    // from a alone, so b must match in size, depth and format, though its padding may differ.
    const uint32_t rowSamples = a.rgb.width * kestRGBImagePixelSize(&a.rgb) / channelBytes;
    for (uint32_t y = 0; y < a.rgb.height; ++y) {
        for (uint32_t i = 0; i < rowSamples; ++i) {
            const uint32_t va = a.channel(0, y, i * channelBytes);
            const uint32_t vb = b.channel(0, y, i * channelBytes);
            // Subtracting the smaller from the larger keeps the unsigned result from wrapping.
            const uint32_t d = va > vb ? va - vb : vb - va;
            worst = d > worst ? d : worst;
        }
    }
    return worst;
}

} // namespace reformat_test
