/*
 * Checks how RGB formats map to channels and bytes per pixel, how defaults are taken from an
 * image, and how pixel buffers are allocated and freed. Allocation frees the pixels already held
 * before it does anything that can fail, so after a failure the struct holds a null pointer and
 * can be reused or freed. The structs are therefore zeroed before their first allocation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/memory.h"
#include "kest/kest.h"
#include "support/alloc_failure.h"

TEST(RGBFormat, ChannelQueries)
{
    struct Case {
        kestRGBFormat format;
        uint32_t channels;
        kestBool alpha, gray;
        uint32_t size8, size16;
    };
    // Sizes are channels times one byte at depth 8 and times two above it, so RGB takes 3 or 6
    // bytes. RGB_565 packs its three channels into 2 bytes at each depth. The bare values 10 and
    // 12 answer as a four-channel format with alpha.
    const Case cases[] = {
        { KEST_RGB_FORMAT_RGB, 3, 0, 0, 3, 6 },     { KEST_RGB_FORMAT_RGBA, 4, 1, 0, 4, 8 },
        { KEST_RGB_FORMAT_ARGB, 4, 1, 0, 4, 8 },    { KEST_RGB_FORMAT_BGR, 3, 0, 0, 3, 6 },
        { KEST_RGB_FORMAT_BGRA, 4, 1, 0, 4, 8 },    { KEST_RGB_FORMAT_ABGR, 4, 1, 0, 4, 8 },
        { KEST_RGB_FORMAT_RGB_565, 3, 0, 0, 2, 2 }, { KEST_RGB_FORMAT_GRAY, 1, 0, 1, 1, 2 },
        { KEST_RGB_FORMAT_GRAYA, 2, 1, 1, 2, 4 },   { KEST_RGB_FORMAT_AGRAY, 2, 1, 1, 2, 4 },
        { 10, 4, 1, 0, 4, 8 },                      { 12, 4, 1, 0, 4, 8 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(kestRGBFormatChannelCount(c.format), c.channels);
        EXPECT_EQ(kestRGBFormatHasAlpha(c.format), c.alpha);
        EXPECT_EQ(kestRGBFormatIsGray(c.format), c.gray);
        kestRGBImage rgb = {};
        rgb.format = c.format;
        rgb.depth = 8;
        EXPECT_EQ(kestRGBImagePixelSize(&rgb), c.size8);
        // Depth 10 takes as many bytes as depth 16, since samples are stored in whole bytes.
        rgb.depth = 10;
        EXPECT_EQ(kestRGBImagePixelSize(&rgb), c.size16);
        rgb.depth = 16;
        EXPECT_EQ(kestRGBImagePixelSize(&rgb), c.size16);
    }
}

TEST(RGBImage, DefaultsFromImage)
{
    Owned<kestImage, kestImageDestroy> image(kestImageCreate(640, 480, 10, KEST_PIXEL_FORMAT_YUV420));
    kestRGBImage rgb;
    rgb.pixels = reinterpret_cast<uint8_t *>(&rgb); // overwritten without being freed
    // Set to the opposite of the default, so the check below fails unless the call writes it.
    rgb.isFloat = KEST_TRUE;
    kestRGBImageSetDefaults(&rgb, image.get());
    EXPECT_EQ(rgb.width, 640u);
    EXPECT_EQ(rgb.height, 480u);
    EXPECT_EQ(rgb.depth, 10u);
    EXPECT_EQ(rgb.format, KEST_RGB_FORMAT_RGBA);
    EXPECT_EQ(rgb.chromaUpsampling, KEST_CHROMA_UPSAMPLING_AUTOMATIC);
    EXPECT_EQ(rgb.chromaDownsampling, KEST_CHROMA_DOWNSAMPLING_AUTOMATIC);
    EXPECT_FALSE(rgb.avoidAcceleratedPaths);
    EXPECT_FALSE(rgb.ignoreAlpha);
    EXPECT_FALSE(rgb.alphaPremultiplied);
    EXPECT_FALSE(rgb.isFloat);
    EXPECT_EQ(rgb.maxThreads, 1);
    EXPECT_EQ(rgb.pixels, nullptr);
    EXPECT_EQ(rgb.rowBytes, 0u);
}

TEST(RGBImage, AllocatePixels)
{
    kestRGBImage rgb = {};
    rgb.width = 3;
    rgb.height = 2;
    rgb.depth = 16;
    rgb.format = KEST_RGB_FORMAT_RGBA;
    ASSERT_EQ(kestRGBImageAllocatePixels(&rgb), KEST_RESULT_OK);
    // 3 pixels of 4 channels at 2 bytes each, with no padding: 3 * 8 = 24.
    EXPECT_EQ(rgb.rowBytes, 24u);
    rgb.pixels[24 * 2 - 1] = 1; // the last byte is ours

    rgb.width = 0; // refused, and the earlier pixels are freed first
    EXPECT_EQ(kestRGBImageAllocatePixels(&rgb), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(rgb.pixels, nullptr);
    EXPECT_EQ(rgb.rowBytes, 0u);

    rgb.width = 1u << 30; // 8 bytes per pixel overflows 32-bit row bytes
    rgb.height = 1;
    // 2^30 * 8 = 2^33, which would become 0 if cut to 32 bits.
    EXPECT_EQ(kestRGBImageAllocatePixels(&rgb), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(rgb.pixels, nullptr);

    // A valid size again, so the only reason left to fail is the injected allocation failure.
    rgb.width = 4;
    {
        ScopedAllocationFailure fail(1);
        EXPECT_EQ(kestRGBImageAllocatePixels(&rgb), KEST_RESULT_OUT_OF_MEMORY);
    }
    EXPECT_EQ(rgb.pixels, nullptr);
    EXPECT_EQ(rgb.rowBytes, 0u);
    // Freeing is allowed when no pixels are held.
    kestRGBImageFreePixels(&rgb);
}

// Image-sized buffers take the aligned path, which keeps the allocation rules of the small one.
TEST(RGBImage, LargePixelsStartOnAHugePageBoundary)
{
    kestRGBImage rgb = {};
    // A row is 2049 * 8 = 16392 bytes and the whole buffer 33587208, which is 32776 bytes past 32
    // MiB.
    rgb.width = 2049; // 32 MiB and a few rows' worth: the end is not on a boundary
    rgb.height = 2049;
    rgb.depth = 16;
    rgb.format = KEST_RGB_FORMAT_RGBA;
    ASSERT_EQ(kestRGBImageAllocatePixels(&rgb), KEST_RESULT_OK);
#if defined(__linux__)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rgb.pixels) % (2u << 20), 0u);
#endif
    // Writes the whole buffer up to its uneven end, with the product taken in size_t.
    memset(rgb.pixels, 1, static_cast<size_t>(rgb.rowBytes) * rgb.height);
    {
        // The repeat call has the same size, so it shows that the aligned path also reports
        // failure and drops the old buffer.
        ScopedAllocationFailure fail(1);
        EXPECT_EQ(kestRGBImageAllocatePixels(&rgb), KEST_RESULT_OUT_OF_MEMORY);
    }
    EXPECT_EQ(rgb.pixels, nullptr);
    kestRGBImageFreePixels(&rgb);
}
