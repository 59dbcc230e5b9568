// Small fixtures shared by the gain map tests: RGB images from sample lists, gain map images from
// their samples, and gain maps from plain numbers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "kest/kest.h"

namespace kest_test {

using OwnedImagePtr = Owned<kestImage, kestImageDestroy>;
using GainMapPtr = Owned<kestGainMap, kestGainMapDestroy>;

// An RGB image that frees its pixels.
struct RGBImage {
    kestRGBImage rgb;
    RGBImage(uint32_t width, uint32_t height, uint32_t depth, kestRGBFormat format, bool isFloat = false)
    {
        memset(&rgb, 0, sizeof(rgb));
        rgb.width = width;
        rgb.height = height;
        rgb.depth = depth;
        rgb.format = format;
        rgb.isFloat = isFloat ? KEST_TRUE : KEST_FALSE;
        rgb.maxThreads = 1;
    }
    ~RGBImage() { kestRGBImageFreePixels(&rgb); }
    RGBImage(const RGBImage &) = delete;
    RGBImage & operator=(const RGBImage &) = delete;

    // Allocates and fills the pixels with samples in memory order, row after row.
    void fill(const std::vector<uint16_t> & samples)
    {
        ASSERT_EQ(kestRGBImageAllocatePixels(&rgb), KEST_RESULT_OK);
        const uint32_t perRow = rgb.width * kestRGBFormatChannelCount(rgb.format);
        ASSERT_EQ(samples.size(), static_cast<size_t>(perRow) * rgb.height);
        for (uint32_t y = 0; y < rgb.height; ++y) {
            for (uint32_t i = 0; i < perRow; ++i) {
                set(y, i, samples[y * perRow + i]);
            }
        }
    }
    uint16_t sample(uint32_t y, uint32_t i) const
    {
        const uint8_t * row = rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes;
        if (rgb.depth == 8) {
            return row[i];
        }
        uint16_t v;
        memcpy(&v, row + 2 * i, sizeof(v));
        return v;
    }
    void set(uint32_t y, uint32_t i, uint16_t v)
    {
        uint8_t * row = rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes;
        if (rgb.depth == 8) {
            row[i] = static_cast<uint8_t>(v);
        } else {
            memcpy(row + 2 * i, &v, sizeof(v));
        }
    }
};

// An 8-bit full-range gain map image: one channel (YUV400) when g and b are empty, else three
// (4:4:4 GBR, so that samples reach RGB unchanged).
inline OwnedImagePtr makeGainMapImage(uint32_t width, uint32_t height, const std::vector<uint8_t> & r, const std::vector<uint8_t> & g = {},
                                 const std::vector<uint8_t> & b = {})
{
    const bool mono = g.empty();
    OwnedImagePtr image(kestImageCreate(width, height, 8, mono ? KEST_PIXEL_FORMAT_YUV400 : KEST_PIXEL_FORMAT_YUV444));
    image->yuvRange = KEST_RANGE_FULL;
    image->matrixCoefficients = mono ? 1 : 0;
    EXPECT_EQ(kestImageAllocatePlanes(image.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    const std::vector<uint8_t> * planes[3] = { mono ? &r : &g, &b, &r };
    for (int p = 0; p < (mono ? 1 : 3); ++p) {
        for (uint32_t y = 0; y < height; ++y) {
            memcpy(image->yuvPlanes[p] + static_cast<size_t>(y) * image->yuvRowBytes[p], planes[p]->data() + y * width, width);
        }
    }
    return image;
}

// A gain map with the same numbers in every channel; the image is attached by the caller.
inline GainMapPtr makeGainMap(kestSignedFraction gainMin,
                              kestSignedFraction gainMax,
                              kestUnsignedFraction gamma,
                              kestSignedFraction baseOffset,
                              kestSignedFraction alternateOffset,
                              kestUnsignedFraction baseHeadroom,
                              kestUnsignedFraction alternateHeadroom)
{
    GainMapPtr gainMap(kestGainMapCreate());
    for (int c = 0; c < 3; ++c) {
        gainMap->gainMapMin[c] = gainMin;
        gainMap->gainMapMax[c] = gainMax;
        gainMap->gainMapGamma[c] = gamma;
        gainMap->baseOffset[c] = baseOffset;
        gainMap->alternateOffset[c] = alternateOffset;
    }
    gainMap->baseHdrHeadroom = baseHeadroom;
    gainMap->alternateHdrHeadroom = alternateHeadroom;
    gainMap->useBaseColorSpace = KEST_TRUE;
    return gainMap;
}

} // namespace kest_test
