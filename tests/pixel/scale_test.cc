/*
 * Checks image scaling that works in place: the resulting sizes and samples, who owns the planes
 * afterwards, refused sizes with their messages, failing allocations, and scaling in slices
 * against scaling whole planes. Many tests start from a flat image with a different value in each
 * plane, so one number per plane shows whether the output came from the right source. Small
 * helpers read and write single samples through the row stride and the storage width, so the same
 * checks serve every depth. Because a scale replaces the image's own contents, tests that compare
 * before and after keep a copy or the parent image, made before the call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "kest/kest.h"
#include "pixel/scale.h"
#include "support/alloc_failure.h"

namespace {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

// Rows are found through the row size in bytes, which can exceed the visible width, above all in a
// view. x counts samples, so it is doubled for depths above 8.
uint32_t sampleAt(const kestImage * image, kestChannelIndex channel, uint32_t x, uint32_t y)
{
    // The cast comes before the multiplication so that the offset is computed in size_t and not in
    // 32 bits.
    const uint8_t * row = kestImagePlane(image, channel) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, channel);
    if (image->depth > 8) {
        uint16_t v;
        // memcpy reads the two bytes in native order without assuming that the byte pointer is
        // aligned for uint16_t.
        memcpy(&v, row + x * 2, 2);
        return v;
    }
    return row[x];
}

// The counterpart of sampleAt, with the same addressing. The value is not clamped: the cast keeps
// the low bits, so 300 in an 8-bit plane would be stored as 44, and callers must pass values that
// fit the depth.
void setSample(kestImage * image, kestChannelIndex channel, uint32_t x, uint32_t y, uint32_t value)
{
    uint8_t * row = kestImagePlane(image, channel) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image, channel);
    if (image->depth > 8) {
        const uint16_t v = static_cast<uint16_t>(value);
        memcpy(row + x * 2, &v, 2);
    } else {
        row[x] = static_cast<uint8_t>(value);
    }
}

// Only visible samples are written; any padding at the end of a row keeps its contents.
void fillPlane(kestImage * image, kestChannelIndex channel, uint32_t value)
{
    for (uint32_t y = 0; y < kestImagePlaneHeight(image, channel); ++y) {
        for (uint32_t x = 0; x < kestImagePlaneWidth(image, channel); ++x) {
            setSample(image, channel, x, y, value);
        }
    }
}

// A flat plane stays flat through any box filter (within the filter's fixed-point rounding,
// which may lose one step), so each plane's value tells whether it was scaled from its own
// source over the right area.
void expectPlaneIs(const kestImage * image, kestChannelIndex channel, uint32_t width, uint32_t height, uint32_t value)
{
    // A failed ASSERT leaves only this helper, not the calling test, so the test goes on to its
    // other planes. The sizes are checked before the samples because the loops below rely on them.
    ASSERT_NE(kestImagePlane(image, channel), nullptr) << "channel " << channel;
    ASSERT_EQ(kestImagePlaneWidth(image, channel), width) << "channel " << channel;
    ASSERT_EQ(kestImagePlaneHeight(image, channel), height) << "channel " << channel;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t actual = sampleAt(image, channel, x, y);
            // The tolerance is one-sided: for 22, both 22 and 21 pass, but 23 does not. It is far
            // smaller than the gap of 11 between planes, so samples from another channel still
            // fail.
            ASSERT_TRUE(actual == value || actual + 1 == value)
                << "channel " << channel << " at " << x << "," << y << ": " << actual << " instead of " << value;
        }
    }
}

// Indexed by channel, in the order Y, U, V, alpha.
constexpr uint32_t kPlaneValues[4] = { 11, 22, 33, 44 };

// Shifting keeps the same relative level at each depth: luma 11 becomes 44 at 10 bits and 2816 at
// 16. The depth must be at least 8, since the subtraction is unsigned and would wrap.
uint32_t planeValue(kestChannelIndex channel, uint32_t depth)
{
    return kPlaneValues[channel] << (depth - 8);
}

// The caller owns the returned image. EXPECT is used because an ASSERT cannot appear in a function
// that returns a value.
ImagePtr makeFlatImage(uint32_t width, uint32_t height, uint32_t depth, kestPixelFormat format, bool alpha)
{
    ImagePtr image(kestImageCreate(width, height, depth, format));
    EXPECT_EQ(kestImageAllocatePlanes(image.get(), alpha ? KEST_PLANES_ALL : KEST_PLANES_YUV), KEST_RESULT_OK);
    for (kestChannelIndex c = KEST_CHAN_Y; c <= KEST_CHAN_A; ++c) {
        // A YUV400 image has no U and V planes, and alpha exists only on request, so missing
        // planes are skipped.
        if (kestImagePlane(image.get(), c)) {
            fillPlane(image.get(), c, planeValue(c, depth));
        }
    }
    return image;
}

} // namespace

TEST(ImageScale, OddSizesPerFormatAndDepth)
{
    // The chroma sizes are written out rather than computed, so the test does not repeat the
    // rounding it checks. They are 0 for YUV400, where the test looks for null planes instead.
    struct Case {
        kestPixelFormat format;
        uint32_t depth;
        uint32_t srcWidth, srcHeight, dstWidth, dstHeight;
        uint32_t dstChromaWidth, dstChromaHeight;
    };
    // Halved chroma sizes round up: 7x9 in 4:2:0 has 4x5 chroma, and 67x5 in 4:2:2 has 34x5,
    // halved in width only. The rows cover shrinking, growing, both at once (33x17 to 67x5) and a
    // source of a single sample.
    const Case cases[] = {
        { KEST_PIXEL_FORMAT_YUV420, 8, 101, 51, 50, 26, 25, 13 },
        { KEST_PIXEL_FORMAT_YUV420, 10, 101, 51, 50, 26, 25, 13 },
        { KEST_PIXEL_FORMAT_YUV420, 12, 3, 3, 7, 9, 4, 5 },
        { KEST_PIXEL_FORMAT_YUV422, 8, 33, 17, 67, 5, 34, 5 },
        { KEST_PIXEL_FORMAT_YUV444, 16, 9, 7, 18, 14, 18, 14 },
        { KEST_PIXEL_FORMAT_YUV444, 16, 20, 20, 40, 40, 40, 40 },
        { KEST_PIXEL_FORMAT_YUV400, 8, 15, 15, 4, 31, 0, 0 },
        { KEST_PIXEL_FORMAT_YUV400, 12, 1, 1, 2, 3, 0, 0 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " depth " << c.depth << " " << c.srcWidth << "x"
                                        << c.srcHeight << " -> " << c.dstWidth << "x" << c.dstHeight);
        ImagePtr image = makeFlatImage(c.srcWidth, c.srcHeight, c.depth, c.format, true);
        // Near-maximum values catch scalers that overflow at 16 bits.
        if (c.depth == 16) {
            fillPlane(image.get(), KEST_CHAN_Y, 65000);
        }
        kestDiagnostics diag;
        ASSERT_EQ(kestImageScale(image.get(), c.dstWidth, c.dstHeight, &diag), KEST_RESULT_OK) << diag.error;
        EXPECT_EQ(image->width, c.dstWidth);
        EXPECT_EQ(image->height, c.dstHeight);
        // Both flags are checked because the colour planes and alpha are owned separately.
        EXPECT_TRUE(image->imageOwnsYUVPlanes);
        EXPECT_TRUE(image->imageOwnsAlphaPlane);
        expectPlaneIs(image.get(), KEST_CHAN_Y, c.dstWidth, c.dstHeight, c.depth == 16 ? 65000 : planeValue(KEST_CHAN_Y, c.depth));
        expectPlaneIs(image.get(), KEST_CHAN_A, c.dstWidth, c.dstHeight, planeValue(KEST_CHAN_A, c.depth));
        if (c.format == KEST_PIXEL_FORMAT_YUV400) {
            // Scaling a luma-only image must not create chroma planes.
            EXPECT_EQ(image->yuvPlanes[KEST_CHAN_U], nullptr);
            EXPECT_EQ(image->yuvPlanes[KEST_CHAN_V], nullptr);
        } else {
            expectPlaneIs(image.get(), KEST_CHAN_U, c.dstChromaWidth, c.dstChromaHeight, planeValue(KEST_CHAN_U, c.depth));
            expectPlaneIs(image.get(), KEST_CHAN_V, c.dstChromaWidth, c.dstChromaHeight, planeValue(KEST_CHAN_V, c.depth));
        }
    }
}

// Each output sample is the mean of a 2x2 block. The rows are 0 10 20 30 and 40 50 60 70, so the
// left one is (0 + 10 + 40 + 50) / 4 = 25 and the right one (20 + 30 + 60 + 70) / 4 = 45. The
// means are whole numbers, so the comparison is exact. The values fit in 8 bits and are reused
// unscaled at 10.
TEST(ImageScale, BoxFilterAveragesNeighbours)
{
    for (uint32_t depth : { 8u, 10u }) {
        ImagePtr image(kestImageCreate(4, 2, depth, KEST_PIXEL_FORMAT_YUV400));
        ASSERT_EQ(kestImageAllocatePlanes(image.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
        const uint32_t row[4] = { 0, 10, 20, 30 };
        for (uint32_t y = 0; y < 2; ++y) {
            for (uint32_t x = 0; x < 4; ++x) {
                setSample(image.get(), KEST_CHAN_Y, x, y, row[x] + 40 * y);
            }
        }
        // Diagnostics are optional, so a null pointer is accepted here.
        ASSERT_EQ(kestImageScale(image.get(), 2, 1, nullptr), KEST_RESULT_OK);
        EXPECT_EQ(sampleAt(image.get(), KEST_CHAN_Y, 0, 0), 25u) << depth;
        EXPECT_EQ(sampleAt(image.get(), KEST_CHAN_Y, 1, 0), 45u) << depth;
    }
}

// A view borrows a larger image's planes with its wider stride: the scale reads only the view's
// area, gives the view owned planes and leaves the parent's samples alone.
TEST(ImageScale, ViewScalesIntoOwnedPlanes)
{
    ImagePtr parent = makeFlatImage(40, 30, 8, KEST_PIXEL_FORMAT_YUV420, true);
    // Mark everything outside the view's rectangle so that reading it would show.
    const kestCropRect rect = { 8, 6, 13, 11 };
    for (uint32_t y = 0; y < 30; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
            if (x < rect.x || x >= rect.x + rect.width || y < rect.y || y >= rect.y + rect.height) {
                // 250 lies far above the flat luma 11 and alpha 44, so samples drawn in from
                // outside the rectangle pull the average up. Chroma is left unmarked.
                setSample(parent.get(), KEST_CHAN_Y, x, y, 250);
                setSample(parent.get(), KEST_CHAN_A, x, y, 250);
            }
        }
    }
    // The copy spans whole rows including padding, so the final memcmp also notices writes outside
    // the visible samples.
    const std::vector<uint8_t> parentLuma(parent->yuvPlanes[0], parent->yuvPlanes[0] + parent->yuvRowBytes[0] * 30);

    ImagePtr view(kestImageCreateEmpty());
    ASSERT_EQ(kestImageSetViewRect(view.get(), parent.get(), &rect), KEST_RESULT_OK);
    // The view must start out borrowing, or the ownership checks after the scale would prove
    // nothing.
    ASSERT_FALSE(view->imageOwnsYUVPlanes);
    kestDiagnostics diag;
    ASSERT_EQ(kestImageScale(view.get(), 5, 4, &diag), KEST_RESULT_OK) << diag.error;
    EXPECT_TRUE(view->imageOwnsYUVPlanes);
    EXPECT_TRUE(view->imageOwnsAlphaPlane);
    EXPECT_NE(view->yuvPlanes[0], parent->yuvPlanes[0]);
    expectPlaneIs(view.get(), KEST_CHAN_Y, 5, 4, kPlaneValues[KEST_CHAN_Y]);
    // A 5x4 image in 4:2:0 has 3x2 chroma, with the odd width rounded up.
    expectPlaneIs(view.get(), KEST_CHAN_U, 3, 2, kPlaneValues[KEST_CHAN_U]);
    expectPlaneIs(view.get(), KEST_CHAN_A, 5, 4, kPlaneValues[KEST_CHAN_A]);
    EXPECT_EQ(memcmp(parentLuma.data(), parent->yuvPlanes[0], parentLuma.size()), 0);
}

TEST(ImageScale, ImagesWithoutPlanes)
{
    // Creating the image sets its size and format but allocates no planes.
    ImagePtr image(kestImageCreate(10, 20, 8, KEST_PIXEL_FORMAT_YUV420));
    kestDiagnostics diag;
    // Same size: nothing happens.
    ASSERT_EQ(kestImageScale(image.get(), 10, 20, &diag), KEST_RESULT_OK);
    // A call that has nothing to do still has to leave an empty message.
    EXPECT_EQ(diag.error[0], '\0');
    // No planes: only the size changes.
    ASSERT_EQ(kestImageScale(image.get(), 7, 3, &diag), KEST_RESULT_OK);
    EXPECT_EQ(image->width, 7u);
    EXPECT_EQ(image->height, 3u);
    // The planes must still be null, as a scale without source samples has nothing to allocate
    // for.
    EXPECT_EQ(image->yuvPlanes[0], nullptr);
    EXPECT_EQ(image->alphaPlane, nullptr);
}

TEST(ImageScale, RefusedSizes)
{
    struct Case {
        uint32_t srcWidth, srcHeight, dstWidth, dstHeight;
        kestResult result;
        const char * message;
    };
    // The third row has only 32769 samples, so its side length is what gets refused. In the fourth
    // both sides are shorter than that, and the product, 268451840 samples, is too large. The last
    // two have small destinations and fail on a source side of 16385, once per direction.
    const Case cases[] = {
        { 8, 8, 0, 5, KEST_RESULT_INVALID_ARGUMENT, "kestImageScaleWithLimit requested invalid dst dimensions [0x5]" },
        { 8, 8, 5, 0, KEST_RESULT_INVALID_ARGUMENT, "kestImageScaleWithLimit requested invalid dst dimensions [5x0]" },
        { 8, 8, 32769, 1, KEST_RESULT_NOT_IMPLEMENTED,
          "kestImageScaleWithLimit requested dst dimensions that are too large [32769x1]" },
        { 8, 8, 16384, 16385, KEST_RESULT_NOT_IMPLEMENTED,
          "kestImageScaleWithLimit requested dst dimensions that are too large [16384x16385]" },
        { 16385, 1, 100, 1, KEST_RESULT_NOT_IMPLEMENTED,
          "kestImageScaleWithLimit requested invalid width scale for libyuv [16385 -> 100]" },
        { 1, 16385, 1, 99, KEST_RESULT_NOT_IMPLEMENTED,
          "kestImageScaleWithLimit requested invalid height scale for libyuv [16385 -> 99]" },
    };
    for (const Case & c : cases) {
        ImagePtr image = makeFlatImage(c.srcWidth, c.srcHeight, 8, KEST_PIXEL_FORMAT_YUV444, true);
        kestDiagnostics diag;
        // Old text in the buffer shows that a refusal replaces the message rather than keeping it
        // or adding to it.
        strcpy(diag.error, "stale");
        EXPECT_EQ(kestImageScale(image.get(), c.dstWidth, c.dstHeight, &diag), c.result) << c.message;
        EXPECT_STREQ(diag.error, c.message);
    }
    // The limits are parameters of the internal form.
    ImagePtr image = makeFlatImage(8, 8, 8, KEST_PIXEL_FORMAT_YUV444, false);
    kestDiagnostics diag = {};
    // 9x9 is 81 samples, one above the first limit of 80. The next call allows 81 but limits a
    // side to 8, and the last sits exactly on both limits, which are therefore inclusive. The same
    // image serves all three calls, so a refusal must leave it fit for scaling.
    EXPECT_EQ(kestImageScaleWithLimit(image.get(), 9, 9, 80, 0, &diag), KEST_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(kestImageScaleWithLimit(image.get(), 9, 9, 81, 8, &diag), KEST_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(kestImageScaleWithLimit(image.get(), 9, 9, 81, 9, &diag), KEST_RESULT_OK);
}

// Each allocation failing in turn gives OUT_OF_MEMORY with its message and no leak (the
// sanitizer build checks that old owned planes are released and borrowed ones are not).
TEST(ImageScale, AllocationFailure)
{
    // The parent is declared outside the loops because the views borrow its planes and must not
    // outlive it.
    ImagePtr parent = makeFlatImage(31, 17, 10, KEST_PIXEL_FORMAT_YUV420, true);
    for (bool view : { false, true }) {
        // Each run needs a new source, since a scale changes its image even when it fails. The
        // rectangle covers the whole parent, so the view and the copy hold the same samples and
        // differ only in ownership.
        const auto makeSource = [&] {
            ImagePtr image(kestImageCreateEmpty());
            const kestCropRect rect = { 0, 0, 31, 17 };
            EXPECT_EQ(view ? kestImageSetViewRect(image.get(), parent.get(), &rect)
                           : kestImageCopy(image.get(), parent.get(), KEST_PLANES_ALL),
                      KEST_RESULT_OK);
            return image;
        };
        kestDiagnostics diag;
        ImagePtr counted = makeSource();
        // The source is made outside the counted call, so only allocations of the scale itself are
        // counted.
        const uint64_t allocations = countAllocations([&] { EXPECT_EQ(kestImageScale(counted.get(), 16, 9, &diag), KEST_RESULT_OK); });
        ASSERT_EQ(allocations, 4u); // Y, U, V, alpha
        for (uint64_t n = 1; n <= allocations; ++n) {
            ImagePtr image = makeSource();
            // This must come after makeSource, or the allocation chosen to fail could be one of
            // the source's own. The object lives for one iteration, so the next source is built
            // without it.
            ScopedAllocationFailure failure(n);
            EXPECT_EQ(kestImageScale(image.get(), 16, 9, &diag), KEST_RESULT_OUT_OF_MEMORY) << n;
            // Planes are allocated in the order Y, U, V, alpha, so failures 1 to 3 report the YUV
            // planes and the fourth reports alpha.
            EXPECT_STREQ(diag.error, n <= 3 ? "Allocation of YUV planes failed: Out of memory"
                                            : "Allocation of alpha plane failed: Out of memory")
                << n;
            // The new width is already in place after a failure; the old size is not restored.
            EXPECT_EQ(image->width, 16u);
        }
    }
}

namespace {

// Doubling in row slices against the whole-plane scaling, byte for byte: source heights that
// leave one, two and several windows per slice, odd chroma, alpha, and a ratio that is not 2.
TEST(ImageScale, SlicedDoublingMatchesTheWholePlane)
{
    struct Case {
        uint32_t width, height, dstWidth, dstHeight;
        kestPixelFormat format;
    };
    // Heights 1 and 2 leave fewer source rows than some of the thread counts. In the 33x9 case
    // luma doubles exactly, but its 4:2:0 chroma goes from 17x5 to 33x9, which is not quite a
    // doubling in either direction.
    const Case cases[] = {
        { 5, 1, 10, 2, KEST_PIXEL_FORMAT_YUV400 },    { 7, 2, 14, 4, KEST_PIXEL_FORMAT_YUV400 },
        { 33, 9, 66, 18, KEST_PIXEL_FORMAT_YUV420 },  { 40, 75, 80, 150, KEST_PIXEL_FORMAT_YUV400 },
        { 17, 47, 34, 94, KEST_PIXEL_FORMAT_YUV444 }, { 20, 30, 50, 61, KEST_PIXEL_FORMAT_YUV400 },
    };
    for (const Case & c : cases) {
        for (int32_t threads : { 2, 3, 5 }) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " + std::to_string(c.dstWidth) + "x" +
                         std::to_string(c.dstHeight) + ", " + std::to_string(threads) + " threads");
            ImagePtr whole(kestImageCreate(c.width, c.height, 8, c.format));
            ASSERT_EQ(kestImageAllocatePlanes(whole.get(), KEST_PLANES_ALL), KEST_RESULT_OK);
            // Starting again from the same seed makes each thread count work on identical samples,
            // so a difference between runs comes from the slicing.
            uint32_t seed = 1;
            for (int p = KEST_CHAN_Y; p <= KEST_CHAN_A; ++p) {
                const kestChannelIndex channel = static_cast<kestChannelIndex>(p);
                if (!kestImagePlane(whole.get(), channel)) {
                    continue;
                }
                for (uint32_t y = 0; y < kestImagePlaneHeight(whole.get(), channel); ++y) {
                    for (uint32_t x = 0; x < kestImagePlaneWidth(whole.get(), channel); ++x) {
                        seed = seed * 1103515245u + 12345u;
                        // The top byte of the generator is used because its low bits repeat with
                        // short periods. It gives 0 to 255, the full range of an 8-bit sample.
                        setSample(whole.get(), channel, x, y, seed >> 24);
                    }
                }
            }
            ImagePtr sliced(kestImageCreateEmpty());
            // The copy has to be taken before the scale below, which replaces the samples of
            // whole.
            ASSERT_EQ(kestImageCopy(sliced.get(), whole.get(), KEST_PLANES_ALL), KEST_RESULT_OK);
            kestDiagnostics diag = {};
            ASSERT_EQ(kestImageScale(whole.get(), c.dstWidth, c.dstHeight, &diag), KEST_RESULT_OK);
            ASSERT_EQ(kestImageScaleInSlices(sliced.get(), c.dstWidth, c.dstHeight, threads, &diag), KEST_RESULT_OK);
            for (int p = KEST_CHAN_Y; p <= KEST_CHAN_A; ++p) {
                const kestChannelIndex channel = static_cast<kestChannelIndex>(p);
                if (!kestImagePlane(whole.get(), channel)) {
                    continue;
                }
                for (uint32_t y = 0; y < kestImagePlaneHeight(whole.get(), channel); ++y) {
                    const uint8_t * a = kestImagePlane(whole.get(), channel) + static_cast<size_t>(y) * kestImagePlaneRowBytes(whole.get(), channel);
                    const uint8_t * b = kestImagePlane(sliced.get(), channel) + static_cast<size_t>(y) * kestImagePlaneRowBytes(sliced.get(), channel);
                    // Each image is stepped with its own row size, and only the visible width is
                    // compared, so padding may differ. Width equals bytes here because the images
                    // are 8-bit.
                    ASSERT_EQ(memcmp(a, b, kestImagePlaneWidth(whole.get(), channel)), 0) << "plane " << p << ", row " << y;
                }
            }
        }
    }
}

} // namespace
