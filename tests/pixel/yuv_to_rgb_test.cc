/*
 * Checks kestImageYUVToRGB by its result code and by the bytes it writes. A test builds an image
 * with fixed or generated samples, sizes an RGBBuffer from it, adjusts fields of its rgb member,
 * converts, and then reads the output back. The third argument of channel() is a byte offset
 * inside the pixel, so for 16-bit layouts the second channel is at 2 and the third at 4. Expected
 * values are worked out from the range and matrix formulas, or come from a second conversion that
 * must agree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pixel/reformat_test_helpers.h"
#include "support/alloc_failure.h"

using namespace reformat_test;

namespace {

// Builds an image whose planes are flat, so that an expected pixel follows from one (y, u, v)
// triple whatever chroma filter is used. The values are raw codes at the given depth, not
// normalised: neutral chroma is 128 at 8 bits and 512 at 10.
ImagePtr makeUniformImage(uint32_t width, uint32_t height, uint32_t depth, kestPixelFormat format, kestRange range, uint16_t mc,
                          uint32_t y, uint32_t u, uint32_t v)
{
    ImagePtr image(kestImageCreate(width, height, depth, format));
    image->yuvRange = range;
    image->matrixCoefficients = mc;
    // A non-fatal check, because the fatal ASSERT macros return without a value and so cannot be
    // used in a function that returns an image.
    EXPECT_EQ(kestImageAllocatePlanes(image.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    // The row is called yy since y is already the luma value to write.
    forEachSample(image.get(), [&](kestChannelIndex c, uint32_t x, uint32_t yy) {
        writePlaneSample(image.get(), c, x, yy, c == KEST_CHAN_Y ? y : (c == KEST_CHAN_U ? u : v));
    });
    return image;
}

} // namespace

// Every refused combination returns KEST_RESULT_REFORMAT_FAILED and leaves the buffer untouched.
TEST(YUVToRGB, RefusedCombinationsTouchNothing)
{
    // One refused request: the first fields describe the image, the later ones the output buffer.
    // The name is printed on failure to tell the rows apart.
    struct Case {
        const char * name;
        uint32_t imageDepth;
        kestPixelFormat format;
        kestRange range;
        uint16_t mc;
        uint32_t rgbDepth;
        kestRGBFormat rgbFormat;
        bool isFloat;
        int32_t maxThreads;
    };
    // Rows stay close to a request that works, so a refusal points at the named property. The two
    // YCgCo-R variants differ, for example: 10-bit input to 8-bit output is refused here for
    // matrix 17, while the same depths convert for matrix 16 in YCgCoReConvertsWithTwoExtraBits.
    const Case cases[] = {
        { "negative maxThreads", 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 1, 8, KEST_RGB_FORMAT_RGBA, false, -1 },
        { "identity 4:2:0", 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 0, 8, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "identity 4:2:2", 8, KEST_PIXEL_FORMAT_YUV422, KEST_RANGE_FULL, 0, 8, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "YCgCo limited", 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_LIMITED, 8, 8, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "YCgCo-Re same depth", 10, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 16, 10, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "YCgCo-Ro depth + 2", 10, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 17, 8, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "YCgCo-Re limited", 10, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_LIMITED, 16, 8, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "reserved matrix 3", 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 3, 8, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "ICtCp", 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 14, 8, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "matrix 18", 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 18, 8, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "rgb depth 9", 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 1, 9, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "image depth 9", 9, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 1, 8, KEST_RGB_FORMAT_RGBA, false, 1 },
        { "float at depth 8", 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 1, 8, KEST_RGB_FORMAT_RGBA, true, 1 },
        { "float 565", 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 1, 16, KEST_RGB_FORMAT_RGB_565, true, 1 },
        { "565 at depth 10", 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 1, 10, KEST_RGB_FORMAT_RGB_565, false, 1 },
        { "format 10", 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 1, 8, KEST_RGB_FORMAT_COUNT, false, 1 },
    };
    for (const Case & c : cases) {
        ImagePtr image = makeRandomImage({ 4, 4, c.imageDepth, c.format, c.range, c.mc, false }, 1);
        RGBBuffer out(image.get(), c.rgbDepth, c.rgbFormat);
        // Set after construction, since the buffer is sized from depth and layout alone.
        out.rgb.isFloat = c.isFloat;
        out.rgb.maxThreads = c.maxThreads;
        // A full copy of the bytes, taken just before the call, so that even a single row written
        // ahead of the refusal would show.
        const std::vector<uint8_t> before = out.storage;
        EXPECT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_REFORMAT_FAILED) << c.name;
        EXPECT_EQ(out.storage, before) << c.name;
    }
}

// Buffers that do not match the image are refused instead of overrun.
TEST(YUVToRGB, MismatchedOrMissingBuffersAreRefused)
{
    // Shared by the first three blocks. Each of them makes its own buffer, so a field spoiled in
    // one block cannot cause the refusal in the next.
    ImagePtr image = makeRandomImage({ 8, 6, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 1, false }, 2);
    {
        RGBBuffer out(image.get(), 8, KEST_RGB_FORMAT_RGBA);
        out.rgb.pixels = nullptr;
        EXPECT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_REFORMAT_FAILED);
    }
    {
        RGBBuffer out(image.get(), 8, KEST_RGB_FORMAT_RGBA);
        // Eight 8-bit RGBA pixels take 32 bytes, so a row one byte shorter has no room for the
        // last alpha value.
        out.rgb.rowBytes -= 1;
        const std::vector<uint8_t> before = out.storage;
        EXPECT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_REFORMAT_FAILED);
        EXPECT_EQ(out.storage, before);
    }
    {
        RGBBuffer out(image.get(), 8, KEST_RGB_FORMAT_RGBA);
        out.rgb.width = 16; // wider than the image: would read past the planes' rows
        EXPECT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_REFORMAT_FAILED);
        // The width is put back first, so that the second refusal can only come from the height.
        out.rgb.width = 8;
        out.rgb.height = 12;
        EXPECT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_REFORMAT_FAILED);
    }
    {
        // Size, depth and format are the same as above, but no planes are allocated, which leaves
        // the missing samples as the only reason to refuse.
        ImagePtr empty(kestImageCreate(8, 6, 8, KEST_PIXEL_FORMAT_YUV420));
        RGBBuffer out(empty.get(), 8, KEST_RGB_FORMAT_RGBA);
        EXPECT_EQ(kestImageYUVToRGB(empty.get(), &out.rgb), KEST_RESULT_REFORMAT_FAILED);
    }
}

// Limited 8-bit luma maps to (Y - 16) / 219 and is clamped to 0..1 before scaling. Y 126 gives 110
// / 219 * 255 = 128.1, hence 128; Y 0 and 255 fall outside 16..235 and must clamp instead of
// wrapping round.
TEST(YUVToRGB, LimitedRangeLumaEndpoints)
{
    struct Case {
        uint32_t y;
        uint32_t expected;
    };
    for (const Case & c : { Case{ 16, 0 }, Case{ 235, 255 }, Case{ 0, 0 }, Case{ 255, 255 }, Case{ 126, 128 } }) {
        // With neutral chroma the red channel equals the luma, so the colour and gray layouts
        // share one expected value.
        for (kestRGBFormat format : { KEST_RGB_FORMAT_RGB, KEST_RGB_FORMAT_GRAY }) {
            ImagePtr image = makeUniformImage(3, 3, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_LIMITED, 1, c.y, 128, 128);
            RGBBuffer out(image.get(), 8, format);
            ASSERT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_OK);
            // Reads the last pixel of an odd-sized image, where the 4:2:0 chroma sample covers
            // only one pixel.
            EXPECT_EQ(out.channel(2, 2, 0), c.expected) << "Y " << c.y << " format " << format;
        }
    }
    // 10-bit limited range: 64 and 940 are black and white; 16-bit output scales to 65535.
    ImagePtr image = makeUniformImage(2, 2, 10, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_LIMITED, 9, 940, 512, 512);
    // Each channel takes two bytes here, so offsets 0 and 4 below are red and blue. White is (940
    // - 64) / 876 = 1.0, which has to reach exactly 65535.
    RGBBuffer out(image.get(), 16, KEST_RGB_FORMAT_RGB);
    ASSERT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_OK);
    EXPECT_EQ(out.channel(1, 1, 0), 65535u);
    EXPECT_EQ(out.channel(1, 1, 4), 65535u);
}

// The reference conversion of one BT.601 full-range colour, to check the matrix itself.
TEST(YUVToRGB, KnownColors)
{
    // Y'CbCr of pure red and blue in BT.601 full range: (76, 85, 255) and (29, 255, 107).
    ImagePtr red = makeUniformImage(1, 1, 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 6, 76, 85, 255);
    // BGRA puts blue at byte 0 and red at byte 2, so a swapped channel order would fail along with
    // a wrong matrix.
    RGBBuffer out(red.get(), 8, KEST_RGB_FORMAT_BGRA);
    ASSERT_EQ(kestImageYUVToRGB(red.get(), &out.rgb), KEST_RESULT_OK);
    // Red is 76 + 1.402 * (255 - 128) = 254.05.
    EXPECT_GE(out.channel(0, 0, 2), 254u); // Cr 255 is just short of 0.5
    // Green is about 76 + 0.344 * 43 - 0.714 * 127 = 0.1, where the two chroma terms nearly cancel
    // the luma. A wrong sign on either of them would show clearly.
    EXPECT_LE(out.channel(0, 0, 1), 1u);
    EXPECT_LE(out.channel(0, 0, 0), 1u);
    EXPECT_EQ(out.channel(0, 0, 3), 255u); // opaque fill
}

// With matrix 0 the planes already hold the colour: Y is green, U is blue and V is red. Samples
// must come through exactly at equal depth, and lose only their low bits in the 565 layout.
TEST(YUVToRGB, IdentityCopiesSamples)
{
    ImagePtr image = makeRandomImage({ 5, 3, 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 0, false }, 3);
    RGBBuffer rgba(image.get(), 8, KEST_RGB_FORMAT_RGBA);
    RGBBuffer rgb565(image.get(), 8, KEST_RGB_FORMAT_RGB_565);
    ASSERT_EQ(kestImageYUVToRGB(image.get(), &rgba.rgb), KEST_RESULT_OK);
    ASSERT_EQ(kestImageYUVToRGB(image.get(), &rgb565.rgb), KEST_RESULT_OK);
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 5; ++x) {
            const uint32_t g = readPlaneSample(image.get(), KEST_CHAN_Y, x, y);
            const uint32_t b = readPlaneSample(image.get(), KEST_CHAN_U, x, y);
            const uint32_t r = readPlaneSample(image.get(), KEST_CHAN_V, x, y);
            EXPECT_EQ(rgba.channel(x, y, 0), r);
            EXPECT_EQ(rgba.channel(x, y, 1), g);
            EXPECT_EQ(rgba.channel(x, y, 2), b);
            EXPECT_EQ(rgba.channel(x, y, 3), 255u);
            // Joins the two bytes of a 565 pixel, low byte first.
            const uint32_t word = rgb565.channel(x, y, 0) | rgb565.channel(x, y, 1) << 8;
            // The low bits are cut off, not rounded: r 200, g 100, b 50 become 25, 25 and 6,
            // packed as 52006.
            EXPECT_EQ(word, ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
        }
    }
}

// Bilinear 4:2:0 upsampling weighs the nearest chroma sample 9/16, its horizontal and vertical
// neighbours on the side of the pixel 3/16 each and the diagonal 1/16, clamped at the edges.
TEST(YUVToRGB, BilinearChromaWeights)
{
    // YCgCo full range 8-bit: G = Yf + Cb exactly, so G shows the filtered Cb directly.
    ImagePtr image = makeUniformImage(4, 4, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 8, 64, 128, 128);
    // Offsets from neutral are 0, 32, 64 and -32. They all differ, so taking the wrong neighbour
    // changes the result.
    const uint32_t u[2][2] = { { 128, 160 }, { 192, 96 } };
    for (uint32_t cy = 0; cy < 2; ++cy) {
        for (uint32_t cx = 0; cx < 2; ++cx) {
            writePlaneSample(image.get(), KEST_CHAN_U, cx, cy, u[cy][cx]);
        }
    }
    // chromaUpsampling is left as the buffer sets it up, and the expectations that follow need
    // that setting to filter bilinearly.
    RGBBuffer out(image.get(), 8, KEST_RGB_FORMAT_RGB);
    ASSERT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_OK);
    // Rounds to nearest as the conversion should. There is no clamp because the values used here
    // stay between 32 and 80: at (1, 1) the filtered offset is 6 + 12 - 2 = 16, so G is 80, and at
    // (2, 2) it is -18 + 12 + 6 = 0, so G is 64.
    auto expectedG = [&](float cb) {
        const float v = 64.0f / 255.0f + cb;
        return static_cast<uint32_t>(v * 255.0f + 0.5f);
    };
    // Turns a stored chroma code into the signed, normalised value the filter works on, with 128
    // as zero.
    auto t = [](uint32_t s) { return (static_cast<float>(s) - 128.0f) / 255.0f; };
    // (0, 0): no neighbours at the top-left corner.
    EXPECT_EQ(out.channel(0, 0, 1), expectedG(t(128)));
    // (1, 1): odd column and row lean right and down.
    EXPECT_EQ(out.channel(1, 1, 1), expectedG(0.5625f * t(128) + 0.1875f * t(160) + 0.1875f * t(192) + 0.0625f * t(96)));
    // (2, 2): even column and row lean left and up.
    EXPECT_EQ(out.channel(2, 2, 1), expectedG(0.5625f * t(96) + 0.1875f * t(192) + 0.1875f * t(160) + 0.0625f * t(128)));
    // (3, 3): the last column and row have nothing further right or down.
    EXPECT_EQ(out.channel(3, 3, 1), expectedG(t(96)));

    // Nearest takes the co-sited sample only.
    RGBBuffer nearest(image.get(), 8, KEST_RGB_FORMAT_RGB);
    // Halving the coordinates picks the sample, so (1, 1) reads chroma (0, 0) and gives 64, while
    // (2, 2) reads chroma (1, 1) and gives 32. Both differ from the bilinear results above.
    nearest.rgb.chromaUpsampling = KEST_CHROMA_UPSAMPLING_NEAREST;
    ASSERT_EQ(kestImageYUVToRGB(image.get(), &nearest.rgb), KEST_RESULT_OK);
    EXPECT_EQ(nearest.channel(1, 1, 1), expectedG(t(128)));
    EXPECT_EQ(nearest.channel(2, 2, 1), expectedG(t(96)));
}

TEST(YUVToRGB, AlphaModes)
{
    // A gray of 200 under the identity matrix converts to itself, so any other colour value below
    // is the work of the alpha step.
    ImagePtr image = makeUniformImage(2, 1, 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 0, 200, 200, 200);
    ASSERT_EQ(kestImageAllocatePlanes(image.get(), KEST_PLANES_A), KEST_RESULT_OK);
    // One transparent and one roughly half-covered pixel. Plain indexing is enough because the
    // image has a single row of one-byte samples.
    image->alphaPlane[0] = 0;
    image->alphaPlane[1] = 128;

    // No alpha channel in the output: straight colour is composed onto black.
    RGBBuffer rgb(image.get(), 8, KEST_RGB_FORMAT_RGB);
    ASSERT_EQ(kestImageYUVToRGB(image.get(), &rgb.rgb), KEST_RESULT_OK);
    EXPECT_EQ(rgb.channel(0, 0, 0), 0u);
    EXPECT_EQ(rgb.channel(1, 0, 0), 100u); // 200 * 128 / 255 = 100.4

    // Straight alpha kept: colour untouched, alpha copied.
    RGBBuffer straight(image.get(), 8, KEST_RGB_FORMAT_ARGB);
    // ARGB stores alpha at byte 0, which moves red to byte 1.
    ASSERT_EQ(kestImageYUVToRGB(image.get(), &straight.rgb), KEST_RESULT_OK);
    EXPECT_EQ(straight.channel(1, 0, 0), 128u);
    EXPECT_EQ(straight.channel(1, 0, 1), 200u);

    // Premultiplied image to straight output: alpha 0 gives black, not a division by zero.
    image->alphaPremultiplied = KEST_TRUE;
    // The samples are unchanged and only the flag differs, so the same 200 is now taken as already
    // multiplied and has to be divided by alpha.
    RGBBuffer unmultiplied(image.get(), 8, KEST_RGB_FORMAT_RGBA);
    ASSERT_EQ(kestImageYUVToRGB(image.get(), &unmultiplied.rgb), KEST_RESULT_OK);
    EXPECT_EQ(unmultiplied.channel(0, 0, 0), 0u);
    // The quotient is about 398, above what 8 bits can hold.
    EXPECT_EQ(unmultiplied.channel(1, 0, 0), 255u); // 200 / (128 / 255) clamps
    EXPECT_EQ(unmultiplied.channel(0, 0, 3), 0u);

    // 8-bit alpha to a 10-bit layout is rescaled.
    image->alphaPremultiplied = KEST_FALSE;
    // GRAYA at 10 bits has gray in bytes 0 and 1 and alpha in bytes 2 and 3. The flag was cleared
    // above so that this case starts from straight alpha again.
    RGBBuffer deep(image.get(), 10, KEST_RGB_FORMAT_GRAYA);
    ASSERT_EQ(kestImageYUVToRGB(image.get(), &deep.rgb), KEST_RESULT_OK);
    EXPECT_EQ(deep.channel(1, 0, 2), 514u); // 128 / 255 * 1023 = 513.5
}

// Checks exact half-float bit patterns: 0x3800 is 0.5 and 0x3C00 is 1.0. The luma-only image
// carries 16-bit samples, finer than a half float can represent near 0.5, so the middle value also
// pins down the rounding direction.
TEST(YUVToRGB, HalfFloats)
{
    ImagePtr image = makeUniformImage(3, 2, 16, KEST_PIXEL_FORMAT_YUV400, KEST_RANGE_FULL, 1, 65535, 0, 0);
    writePlaneSample(image.get(), KEST_CHAN_Y, 0, 0, 0);
    writePlaneSample(image.get(), KEST_CHAN_Y, 1, 0, 32768);
    // The exact bits are required with and without accelerated paths, so the two may not round
    // differently.
    for (bool avoidAccelerated : { false, true }) {
        RGBBuffer out(image.get(), 16, KEST_RGB_FORMAT_RGBA, 3); // odd padding: rows advance by even bytes
        out.rgb.isFloat = KEST_TRUE;
        out.rgb.avoidAcceleratedPaths = avoidAccelerated;
        ASSERT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_OK);
        EXPECT_EQ(out.channel(0, 0, 0), 0u);
        // Half floats just above 0.5 are 1/2048 apart and the excess is only about 0.0000076, so
        // the value drops to 0.5 itself.
        EXPECT_EQ(out.channel(1, 0, 0), 0x3800u); // 32768 / 65535 is just above 0.5, truncated
        EXPECT_EQ(out.channel(2, 0, 0), 0x3C00u);
        EXPECT_EQ(out.channel(2, 1, 6), 0x3C00u); // opaque alpha is 1.0 too
    }
}

// Rows wider than needed on both sides, odd sizes and 16-bit samples: the result equals the one
// from packed planes and a packed buffer, and the padding is untouched.
TEST(YUVToRGB, StridesAndOddSizes)
{
    // The three formats subsample chroma in both directions, horizontally only, and not at all, so
    // each handles the odd width and height differently.
    for (kestPixelFormat format : { KEST_PIXEL_FORMAT_YUV420, KEST_PIXEL_FORMAT_YUV422, KEST_PIXEL_FORMAT_YUV444 }) {
        for (uint32_t depth : { 8u, 12u }) {
            ImagePtr big = makeRandomImage({ 81, 13, depth, format, KEST_RANGE_LIMITED, 1, true }, depth + format);
            ImagePtr view(kestImageCreateEmpty());
            // The even offsets 6 and 2 start on a whole chroma sample in each format, while the
            // odd 71 by 9 size leaves the last chroma column and row partly used. The area ends
            // inside the 81 by 13 image, so real samples lie beyond its edges, and a filter that
            // reads past them gives a different result from the packed copy.
            const kestCropRect rect = { 6, 2, 71, 9 };
            ASSERT_EQ(kestImageSetViewRect(view.get(), big.get(), &rect), KEST_RESULT_OK);
            ImagePtr packed(kestImageCreateEmpty());
            // The copy holds the same samples without the surrounding ones and serves as the
            // reference.
            ASSERT_EQ(kestImageCopy(packed.get(), view.get(), KEST_PLANES_ALL), KEST_RESULT_OK);
            for (kestChromaUpsampling up : { KEST_CHROMA_UPSAMPLING_NEAREST, KEST_CHROMA_UPSAMPLING_BILINEAR }) {
                RGBBuffer padded(view.get(), 8, KEST_RGB_FORMAT_BGRA, 13);
                RGBBuffer tight(packed.get(), 8, KEST_RGB_FORMAT_BGRA);
                padded.rgb.chromaUpsampling = tight.rgb.chromaUpsampling = up;
                // Only the padded side asks for three threads, so splitting the rows must not
                // change the output either.
                padded.rgb.maxThreads = 3;
                ASSERT_EQ(kestImageYUVToRGB(view.get(), &padded.rgb), KEST_RESULT_OK);
                ASSERT_EQ(kestImageYUVToRGB(packed.get(), &tight.rgb), KEST_RESULT_OK);
                // Rows are compared one at a time because the two buffers have different rowBytes.
                for (uint32_t y = 0; y < rect.height; ++y) {
                    const uint8_t * a = padded.storage.data() + y * padded.rgb.rowBytes;
                    const uint8_t * b = tight.storage.data() + y * tight.rgb.rowBytes;
                    ASSERT_EQ(memcmp(a, b, tight.rgb.rowBytes), 0) << "format " << format << " depth " << depth << " row " << y;
                    // Bytes after the last pixel must still hold the fill value 0xA5. A vector
                    // loop that rounds the row width up would overwrite them.
                    for (uint32_t i = tight.rgb.rowBytes; i < padded.rgb.rowBytes; ++i) {
                        ASSERT_EQ(a[i], 0xA5);
                    }
                }
            }
        }
    }
}

// The accepted counterpart of the refused YCgCo-Re rows above: full range, with an image exactly
// two bits deeper than the output. Only the result code is checked.
TEST(YUVToRGB, YCgCoReConvertsWithTwoExtraBits)
{
    ImagePtr image = makeRandomImage({ 6, 2, 10, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 16, false }, 5);
    RGBBuffer out(image.get(), 8, KEST_RGB_FORMAT_RGB);
    EXPECT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_OK);
}

// Fails each allocation of a conversion in turn. A clean run counts them, then the call is
// repeated once per allocation and must report KEST_RESULT_OUT_OF_MEMORY each time.
TEST(YUVToRGB, AllocationFailures)
{
    struct Case {
        kestPixelFormat format;
        kestRGBFormat layout;
        kestChromaUpsampling upsampling;
    };
    // RGBA runs a specialised loop, gray the general loop; 4:2:0 adds the scratch rows of
    // bilinear chroma and of the chroma shared by a row pair.
    const Case cases[] = {
        { KEST_PIXEL_FORMAT_YUV444, KEST_RGB_FORMAT_RGBA, KEST_CHROMA_UPSAMPLING_AUTOMATIC },
        { KEST_PIXEL_FORMAT_YUV444, KEST_RGB_FORMAT_GRAY, KEST_CHROMA_UPSAMPLING_AUTOMATIC },
        { KEST_PIXEL_FORMAT_YUV420, KEST_RGB_FORMAT_RGBA, KEST_CHROMA_UPSAMPLING_BILINEAR },
        { KEST_PIXEL_FORMAT_YUV420, KEST_RGB_FORMAT_RGBA, KEST_CHROMA_UPSAMPLING_NEAREST },
    };
    for (const Case & c : cases) {
        ImagePtr image = makeRandomImage({ 16, 16, 10, c.format, KEST_RANGE_FULL, 1, false }, 9);
        // One thread covers the path without slices, four the path where a failure may arise in a
        // worker and has to reach the caller.
        for (int32_t threads : { 1, 4 }) {
            RGBBuffer out(image.get(), 8, c.layout);
            out.rgb.maxThreads = threads;
            out.rgb.chromaUpsampling = c.upsampling;
            // Must come before the failure loop, with the same image and settings, since its count
            // is the upper limit for n. Later runs have to allocate at least as often, or the nth
            // failure would not happen and the call would succeed.
            const uint64_t count = countAllocations([&] { EXPECT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_OK); });
            // With a count of zero the loop below would not run and the test would pass without
            // checking anything.
            ASSERT_GT(count, 0u);
            // Threaded runs fail in whichever slice meets the failure; the call still reports it.
            for (uint64_t n = 1; n <= count; ++n) {
                // Lives for one iteration, so injection is off again before the next n and before
                // the next counting run.
                ScopedAllocationFailure failure(n);
                EXPECT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_OUT_OF_MEMORY)
                    << "format " << c.format << " upsampling " << c.upsampling << " threads " << threads << " allocation " << n;
            }
        }
    }
}
