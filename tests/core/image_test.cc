/*
 * Checks the life of an image and its planes: creation limits, plane sizes and strides,
 * allocation, deep copies, views into another image, moving planes, and the opacity and size
 * checks. Most tests build images through one helper, and the copy tests fill them with a pattern
 * and compare samples. Two ownership flags, one for the YUV planes and one for alpha, tell whether
 * an image owns its planes. Several tests read or change the flags and plane pointers directly, so
 * they depend on the struct fields as well as on the calls.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/image.h"
#include "core/memory.h"
#include "kest/kest.h"

namespace {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

ImagePtr makeImage(uint32_t w, uint32_t h, uint32_t depth, kestPixelFormat format, kestPlanesFlags planes = KEST_PLANES_ALL)
{
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // an image cannot do. A failure here is recorded and the test carries on.
    ImagePtr image(kestImageCreate(w, h, depth, format));
    EXPECT_TRUE(image);
    EXPECT_EQ(kestImageAllocatePlanes(image.get(), planes), KEST_RESULT_OK);
    return image;
}

// Fills every plane with a pattern that differs per channel, row and column.
void fillPattern(kestImage * image)
{
    for (kestChannelIndex c = KEST_CHAN_Y; c <= KEST_CHAN_A; ++c) {
        uint8_t * row = kestImagePlane(image, c);
        // A missing plane gives a null row, which ends the loop at once, so images without alpha
        // or chroma can be filled too. Rows advance by the stride, not by the width.
        for (uint32_t y = 0; row && y < kestImagePlaneHeight(image, c); ++y, row += kestImagePlaneRowBytes(image, c)) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(image, c); ++x) {
                // The mask keeps the value within the bit depth. For channel index 2, row 4,
                // column 6 the sum is 194 + 124 + 42 = 360, stored as 360 at 10 bits and as 104 at
                // 8 bits.
                const uint32_t v = (c * 97 + y * 31 + x * 7) & ((1u << image->depth) - 1);
                if (kestImageUsesU16(image)) {
                    reinterpret_cast<uint16_t *>(row)[x] = static_cast<uint16_t>(v);
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
}

// Compares plane by plane and row by row, because two equal images may have different strides and
// bytes after the visible width do not count. Planes of different size make the images unequal.
bool samplesEqual(const kestImage * a, const kestImage * b)
{
    for (kestChannelIndex c = KEST_CHAN_Y; c <= KEST_CHAN_A; ++c) {
        if (kestImagePlaneWidth(a, c) != kestImagePlaneWidth(b, c) || kestImagePlaneHeight(a, c) != kestImagePlaneHeight(b, c)) {
            return false;
        }
        // The sample size is taken from the first image, so the caller must pass two images of the
        // same depth.
        const size_t rowSize = kestImagePlaneWidth(a, c) * (kestImageUsesU16(a) ? 2 : 1);
        for (uint32_t y = 0; y < kestImagePlaneHeight(a, c); ++y) {
            if (memcmp(kestImagePlane(a, c) + y * kestImagePlaneRowBytes(a, c), kestImagePlane(b, c) + y * kestImagePlaneRowBytes(b, c),
                       rowSize) != 0) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

TEST(Image, CreateLimitsAndDefaults)
{
    // 16 bits is the largest depth accepted, as the image created two lines down shows.
    EXPECT_EQ(kestImageCreate(1, 1, 17, KEST_PIXEL_FORMAT_YUV444), nullptr);
    EXPECT_EQ(kestImageCreate(1, 1, 8, 5), nullptr);
    ImagePtr deep(kestImageCreate(1, 1, 16, KEST_PIXEL_FORMAT_YUV444));
    EXPECT_TRUE(deep);

    ImagePtr image(kestImageCreateEmpty());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->yuvRange, KEST_RANGE_FULL);
    EXPECT_EQ(image->colorPrimaries, 2);
    EXPECT_EQ(image->transferCharacteristics, 2);
    EXPECT_EQ(image->matrixCoefficients, 2);
    EXPECT_EQ(image->yuvPlanes[0], nullptr);
    EXPECT_EQ(image->alphaPlane, nullptr);
    EXPECT_EQ(image->gainMap, nullptr);
}

TEST(Image, PlaneGeometryAndStrides)
{
    struct Case {
        uint32_t w, h, depth;
        kestPixelFormat format;
        uint32_t yStride, uvW, uvH, uvStride;
    };
    // Chroma sizes round up, so a width of 3 gives (3 + 1) / 2 = 2. Strides have no padding: 3
    // samples take 3 bytes at 8 bits and 6 bytes at 10 bits, where each sample takes two bytes.
    // 4:0:0 has no chroma, so its sizes and strides are 0.
    const Case cases[] = {
        { 3, 3, 8, KEST_PIXEL_FORMAT_YUV420, 3, 2, 2, 2 },  { 3, 3, 10, KEST_PIXEL_FORMAT_YUV420, 6, 2, 2, 4 },
        { 5, 3, 8, KEST_PIXEL_FORMAT_YUV422, 5, 3, 3, 3 },  { 5, 3, 12, KEST_PIXEL_FORMAT_YUV444, 10, 5, 3, 10 },
        { 5, 3, 8, KEST_PIXEL_FORMAT_YUV400, 5, 0, 0, 0 },
    };
    for (const Case & c : cases) {
        ImagePtr image = makeImage(c.w, c.h, c.depth, c.format, KEST_PLANES_YUV);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " depth " << c.depth << " format " << c.format);
        EXPECT_EQ(image->yuvRowBytes[KEST_CHAN_Y], c.yStride);
        EXPECT_EQ(kestImagePlaneWidth(image.get(), KEST_CHAN_U), c.uvW);
        EXPECT_EQ(kestImagePlaneHeight(image.get(), KEST_CHAN_V), c.uvH);
        EXPECT_EQ(image->yuvRowBytes[KEST_CHAN_U], c.uvStride);
        EXPECT_EQ(image->yuvRowBytes[KEST_CHAN_V], c.uvStride);
        EXPECT_EQ(image->yuvPlanes[KEST_CHAN_U] != nullptr, c.uvStride != 0);
        EXPECT_EQ(kestImagePlaneWidth(image.get(), KEST_CHAN_A), 0u); // no alpha plane
        // Index 4 is past the alpha channel. It must give null and 0, not a read beyond the plane
        // arrays.
        EXPECT_EQ(kestImagePlane(image.get(), 4), nullptr);
        EXPECT_EQ(kestImagePlaneRowBytes(image.get(), 4), 0u);
    }
}

TEST(Image, AllocateRefusesEmptyOrInvalidAndKeepsExistingPlanes)
{
    for (auto dims : { std::make_tuple(0u, 4u, 8u), std::make_tuple(4u, 0u, 8u), std::make_tuple(4u, 4u, 0u) }) {
        ImagePtr image(kestImageCreate(std::get<0>(dims), std::get<1>(dims), std::get<2>(dims), KEST_PIXEL_FORMAT_YUV420));
        EXPECT_EQ(kestImageAllocatePlanes(image.get(), KEST_PLANES_ALL), KEST_RESULT_INVALID_ARGUMENT);
    }
    // 2^31 samples of two bytes need a row of 2^32 bytes, one more than a 32-bit stride can hold.
    ImagePtr huge(kestImageCreate(1u << 31, 1, 10, KEST_PIXEL_FORMAT_YUV400));
    EXPECT_EQ(kestImageAllocatePlanes(huge.get(), KEST_PLANES_YUV), KEST_RESULT_INVALID_ARGUMENT);

    ImagePtr image = makeImage(4, 4, 8, KEST_PIXEL_FORMAT_YUV444);
    uint8_t * const y = image->yuvPlanes[0];
    uint8_t * const a = image->alphaPlane;
    // A second allocation keeps planes that are already there, so pointers taken before it remain
    // valid.
    EXPECT_EQ(kestImageAllocatePlanes(image.get(), KEST_PLANES_ALL), KEST_RESULT_OK);
    EXPECT_EQ(image->yuvPlanes[0], y);
    EXPECT_EQ(image->alphaPlane, a);
}

TEST(Image, FormatNoneAllocatesAndFreesNoYUV)
{
    ImagePtr image(kestImageCreate(4, 4, 8, KEST_PIXEL_FORMAT_NONE));
    EXPECT_EQ(kestImageAllocatePlanes(image.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    EXPECT_EQ(image->yuvPlanes[0], nullptr);

    // This buffer is on the stack, so releasing it would be an error. With no YUV format, the free
    // call must leave the pointer alone.
    uint8_t borrowed[16];
    image->yuvPlanes[0] = borrowed;
    image->yuvRowBytes[0] = 4;
    kestImageFreePlanes(image.get(), KEST_PLANES_YUV);
    EXPECT_EQ(image->yuvPlanes[0], borrowed);
    // Cleared before the image is destroyed, so that the stack address is gone by then.
    image->yuvPlanes[0] = nullptr;
}

TEST(Image, CopyIsDeepAndComplete)
{
    // The two depths cover one-byte and two-byte samples. The odd size 7x5 gives 4x3 chroma
    // planes, so the rounding is copied too.
    for (uint32_t depth : { 8u, 10u }) {
        ImagePtr src = makeImage(7, 5, depth, KEST_PIXEL_FORMAT_YUV420);
        fillPattern(src.get());
        src->matrixCoefficients = 9;
        src->transformFlags = KEST_TRANSFORM_IROT;
        src->irot.angle = 3;
        const uint8_t icc[] = { 1, 2, 3 };
        ASSERT_EQ(kestImageSetProfileICC(src.get(), icc, sizeof(icc)), KEST_RESULT_OK);
        const uint8_t boxtype[4] = { 'a', 'b', 'c', 'd' };
        ASSERT_EQ(kestImageAddOpaqueProperty(src.get(), boxtype, icc, 2), KEST_RESULT_OK);

        // The old planes have another size, format and possibly depth, so the copy has to replace
        // them instead of writing into them.
        ImagePtr dst = makeImage(2, 2, 8, KEST_PIXEL_FORMAT_YUV444); // holds other planes first
        ASSERT_EQ(kestImageCopy(dst.get(), src.get(), KEST_PLANES_ALL), KEST_RESULT_OK);
        EXPECT_EQ(dst->width, 7u);
        EXPECT_EQ(dst->depth, depth);
        EXPECT_EQ(dst->matrixCoefficients, 9);
        EXPECT_EQ(dst->irot.angle, 3);
        EXPECT_TRUE(dst->imageOwnsYUVPlanes);
        // Equal samples at different addresses are what make the copy a deep one. The profile is
        // checked the same way below.
        EXPECT_NE(dst->yuvPlanes[0], src->yuvPlanes[0]);
        EXPECT_TRUE(samplesEqual(dst.get(), src.get()));
        ASSERT_EQ(dst->icc.size, 3u);
        EXPECT_NE(dst->icc.data, src->icc.data);
        ASSERT_EQ(dst->numProperties, 1u);
        EXPECT_EQ(memcmp(dst->properties[0].boxtype, boxtype, 4), 0);
        EXPECT_EQ(dst->properties[0].boxPayload.size, 2u);
    }
}

TEST(Image, CopyWithMissingChromaIsRefused)
{
    ImagePtr src = makeImage(4, 4, 8, KEST_PIXEL_FORMAT_YUV420, KEST_PLANES_YUV);
    // The plane is released by hand and its pointer cleared, so that destroying src does not free
    // it again. The format still calls for V, so the copy must refuse the image.
    kestFree(src->yuvPlanes[KEST_CHAN_V]);
    src->yuvPlanes[KEST_CHAN_V] = nullptr;
    ImagePtr dst(kestImageCreateEmpty());
    EXPECT_EQ(kestImageCopy(dst.get(), src.get(), KEST_PLANES_YUV), KEST_RESULT_INVALID_ARGUMENT);
}

TEST(Image, CopyCreatesAndDropsGainMap)
{
    ImagePtr src = makeImage(4, 4, 8, KEST_PIXEL_FORMAT_YUV420);
    // src takes over the gain map, and the gain map takes over its image, so destroying src
    // releases both.
    src->gainMap = kestGainMapCreate();
    src->gainMap->image = kestImageCreate(2, 2, 8, KEST_PIXEL_FORMAT_YUV400);
    ASSERT_EQ(kestImageAllocatePlanes(src->gainMap->image, KEST_PLANES_YUV), KEST_RESULT_OK);
    fillPattern(src->gainMap->image);
    src->gainMap->gainMapMax[1] = { 5, 2 };
    src->gainMap->altYUVRange = KEST_RANGE_LIMITED;

    ImagePtr dst(kestImageCreateEmpty());
    ASSERT_EQ(kestImageCopy(dst.get(), src.get(), KEST_PLANES_ALL), KEST_RESULT_OK);
    ASSERT_NE(dst->gainMap, nullptr);
    ASSERT_NE(dst->gainMap->image, nullptr);
    EXPECT_EQ(dst->gainMap->gainMapMax[1].n, 5);
    EXPECT_EQ(dst->gainMap->altYUVRange, KEST_RANGE_FULL); // the destination keeps its own
    EXPECT_TRUE(samplesEqual(dst->gainMap->image, src->gainMap->image));

    // Copying from an image without a gain map has to remove the one dst received above, or dst
    // would keep data of an older source.
    ImagePtr plain = makeImage(4, 4, 8, KEST_PIXEL_FORMAT_YUV420);
    ASSERT_EQ(kestImageCopy(dst.get(), plain.get(), KEST_PLANES_ALL), KEST_RESULT_OK);
    EXPECT_EQ(dst->gainMap, nullptr);
}

TEST(Image, ViewRectPointsIntoSourceAndChecksAlignment)
{
    ImagePtr src = makeImage(8, 6, 10, KEST_PIXEL_FORMAT_YUV420);
    ImagePtr view(kestImageCreateEmpty());

    // In 4:2:0 one chroma sample covers 2x2 pixels, so a view starting at an odd x or y has no
    // chroma address to point at. Both are tried, then a rectangle wider than the image and one
    // that starts on its right edge.
    kestCropRect rect = { 1, 0, 2, 2 };
    EXPECT_EQ(kestImageSetViewRect(view.get(), src.get(), &rect), KEST_RESULT_INVALID_ARGUMENT);
    rect = { 0, 1, 2, 2 };
    EXPECT_EQ(kestImageSetViewRect(view.get(), src.get(), &rect), KEST_RESULT_INVALID_ARGUMENT);
    rect = { 0, 0, 9, 2 };
    EXPECT_EQ(kestImageSetViewRect(view.get(), src.get(), &rect), KEST_RESULT_INVALID_ARGUMENT);
    rect = { 8, 0, 1, 1 };
    EXPECT_EQ(kestImageSetViewRect(view.get(), src.get(), &rect), KEST_RESULT_INVALID_ARGUMENT);

    // The same view is set again several times. The full image is accepted, so touching the right
    // and bottom edges is allowed.
    rect = { 0, 0, 8, 6 };
    EXPECT_EQ(kestImageSetViewRect(view.get(), src.get(), &rect), KEST_RESULT_OK);

    rect = { 2, 2, 4, 4 };
    ASSERT_EQ(kestImageSetViewRect(view.get(), src.get(), &rect), KEST_RESULT_OK);
    EXPECT_EQ(view->width, 4u);
    EXPECT_EQ(view->height, 4u);
    EXPECT_FALSE(view->imageOwnsYUVPlanes);
    EXPECT_FALSE(view->imageOwnsAlphaPlane);
    // The address is y rows plus x samples of two bytes. Luma moves 2 rows of 16 bytes and 2
    // samples, 36 bytes in all. Chroma starts at half the offsets, 1 row of 8 bytes and 1 sample,
    // 10 bytes.
    EXPECT_EQ(view->yuvPlanes[0], src->yuvPlanes[0] + 2 * src->yuvRowBytes[0] + 2 * 2);
    EXPECT_EQ(view->yuvPlanes[1], src->yuvPlanes[1] + 1 * src->yuvRowBytes[1] + 1 * 2);
    EXPECT_EQ(view->yuvPlanes[2], src->yuvPlanes[2] + 1 * src->yuvRowBytes[2] + 1 * 2);
    EXPECT_EQ(view->alphaPlane, src->alphaPlane + 2 * src->alphaRowBytes + 2 * 2);
    view.reset(); // destroying a view leaves the source's planes alone (the sanitizer build checks)
    EXPECT_NE(src->yuvPlanes[0], nullptr);

    // 4:2:2 needs only an even x; 4:4:4 needs nothing.
    ImagePtr src422 = makeImage(8, 6, 8, KEST_PIXEL_FORMAT_YUV422);
    ImagePtr view422(kestImageCreateEmpty());
    rect = { 2, 1, 2, 2 };
    EXPECT_EQ(kestImageSetViewRect(view422.get(), src422.get(), &rect), KEST_RESULT_OK);
    ImagePtr src444 = makeImage(8, 6, 8, KEST_PIXEL_FORMAT_YUV444);
    rect = { 1, 1, 2, 2 };
    // The view now points into src444, which is destroyed before view422 because it was declared
    // later. Destroying the view must therefore leave the planes untouched.
    EXPECT_EQ(kestImageSetViewRect(view422.get(), src444.get(), &rect), KEST_RESULT_OK);
}

TEST(Image, StealPlanesMovesOwnership)
{
    ImagePtr src = makeImage(4, 4, 8, KEST_PIXEL_FORMAT_YUV422);
    // dst already owns planes of another format, so stealing has to replace them as well as take
    // the new ones.
    ImagePtr dst = makeImage(2, 2, 8, KEST_PIXEL_FORMAT_YUV444);
    uint8_t * const y = src->yuvPlanes[0];
    uint8_t * const a = src->alphaPlane;
    kestImageStealPlanes(dst.get(), src.get(), KEST_PLANES_ALL);
    EXPECT_EQ(dst->yuvPlanes[0], y);
    EXPECT_EQ(dst->alphaPlane, a);
    EXPECT_EQ(dst->yuvFormat, KEST_PIXEL_FORMAT_YUV422);
    EXPECT_TRUE(dst->imageOwnsYUVPlanes);
    // The source gives up both the pointers and the ownership, otherwise two images would free the
    // same planes. Its format is kept.
    EXPECT_EQ(src->yuvPlanes[0], nullptr);
    EXPECT_EQ(src->alphaPlane, nullptr);
    EXPECT_FALSE(src->imageOwnsYUVPlanes);
    EXPECT_EQ(src->yuvFormat, KEST_PIXEL_FORMAT_YUV422);
}

TEST(Image, IsOpaque)
{
    ImagePtr noAlpha = makeImage(3, 2, 10, KEST_PIXEL_FORMAT_YUV444, KEST_PLANES_YUV);
    // Without an alpha plane there is nothing transparent, so the image counts as opaque.
    EXPECT_TRUE(kestImageIsOpaque(noAlpha.get()));

    ImagePtr image = makeImage(3, 2, 10, KEST_PIXEL_FORMAT_YUV444);
    for (uint32_t y = 0; y < 2; ++y) {
        uint16_t * row = reinterpret_cast<uint16_t *>(image->alphaPlane + y * image->alphaRowBytes);
        for (uint32_t x = 0; x < 3; ++x) {
            // 1023 is the largest 10-bit value. Opaque means that each sample equals the maximum
            // for the depth, which is 255 in the 8-bit case below.
            row[x] = 1023;
        }
    }
    EXPECT_TRUE(kestImageIsOpaque(image.get()));
    // Lowers the very last sample by one, so a scan that stops early would miss it. The 8-bit case
    // changes the first sample instead.
    reinterpret_cast<uint16_t *>(image->alphaPlane + image->alphaRowBytes)[2] = 1022;
    EXPECT_FALSE(kestImageIsOpaque(image.get()));

    ImagePtr image8 = makeImage(3, 2, 8, KEST_PIXEL_FORMAT_YUV444);
    memset(image8->alphaPlane, 255, image8->alphaRowBytes * 2);
    EXPECT_TRUE(kestImageIsOpaque(image8.get()));
    image8->alphaPlane[0] = 254;
    EXPECT_FALSE(kestImageIsOpaque(image8.get()));
}

TEST(Image, DimensionsTooLarge)
{
    // The third argument limits the pixel count, the fourth either side, and 0 there means no
    // limit on the sides. Both limits are inclusive: 100 * 100 = 10000 passes and 101 * 100 =
    // 10100 does not, a side of 100 fails against 99 and passes against 100.
    EXPECT_FALSE(kestDimensionsTooLarge(100, 100, 10000, 0));
    EXPECT_TRUE(kestDimensionsTooLarge(101, 100, 10000, 0));
    EXPECT_TRUE(kestDimensionsTooLarge(100, 50, 10000, 99));
    EXPECT_FALSE(kestDimensionsTooLarge(100, 50, 10000, 100));
    // The product is 10^10, which does not fit in 32 bits and is far above the limit of 268435456.
    EXPECT_TRUE(kestDimensionsTooLarge(100000, 100000, 16384u * 16384u, 0));
}
