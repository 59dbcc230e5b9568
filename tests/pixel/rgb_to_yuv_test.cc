#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pixel/cpu_levels.h"
#include "pixel/reformat.h"
#include "pixel/reformat_test_helpers.h"
#include "pixel/rgb_to_yuv_fast.h"

using namespace reformat_test;

namespace {

ImagePtr makeTarget(uint32_t width, uint32_t height, uint32_t depth, kestPixelFormat format, kestRange range, uint16_t mc)
{
    ImagePtr image(kestImageCreate(width, height, depth, format));
    image->yuvRange = range;
    image->matrixCoefficients = mc;
    return image;
}

void setPixel(RGBBuffer & b, uint32_t x, uint32_t y, std::initializer_list<uint32_t> samples)
{
    const uint32_t channelBytes = b.rgb.depth > 8 ? 2 : 1;
    uint8_t * p = b.storage.data() + static_cast<size_t>(y) * b.rgb.rowBytes + x * kestRGBImagePixelSize(&b.rgb);
    for (uint32_t s : samples) {
        if (channelBytes == 2) {
            const uint16_t w = static_cast<uint16_t>(s);
            memcpy(p, &w, 2);
        } else {
            *p = static_cast<uint8_t>(s);
        }
        p += channelBytes;
    }
}

void fillRandom(RGBBuffer & b, uint32_t seed)
{
    std::mt19937 rng(seed);
    const uint32_t maxValue = (1u << b.rgb.depth) - 1;
    std::uniform_int_distribution<uint32_t> dist(0, maxValue);
    const uint32_t channels = kestRGBFormatChannelCount(b.rgb.format);
    for (uint32_t y = 0; y < b.rgb.height; ++y) {
        for (uint32_t x = 0; x < b.rgb.width; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                const uint32_t v = dist(rng);
                const uint32_t channelBytes = b.rgb.depth > 8 ? 2 : 1;
                uint8_t * p = b.storage.data() + static_cast<size_t>(y) * b.rgb.rowBytes + x * kestRGBImagePixelSize(&b.rgb) + c * channelBytes;
                if (channelBytes == 2) {
                    const uint16_t w = static_cast<uint16_t>(v);
                    memcpy(p, &w, 2);
                } else {
                    *p = static_cast<uint8_t>(v);
                }
            }
        }
    }
}

} // namespace

TEST(RGBToYUV, WhiteInBothRanges)
{
    for (kestRange range : { KEST_RANGE_FULL, KEST_RANGE_LIMITED }) {
        ImagePtr image = makeTarget(3, 3, 8, KEST_PIXEL_FORMAT_YUV420, range, 6);
        RGBBuffer in(image.get(), 8, KEST_RGB_FORMAT_RGB, 0, 255);
        ASSERT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_OK);
        EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_Y, 2, 2), range == KEST_RANGE_FULL ? 255u : 235u);
        EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_U, 1, 1), 128u);
        EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_V, 1, 1), 128u);
        EXPECT_EQ(image->alphaPlane, nullptr);
    }
}

// Chroma of a 4:2:0 block at the right and bottom edges averages only the pixels that exist.
TEST(RGBToYUV, OddSizesAverageExistingPixels)
{
    // YCgCo full range: Co = (R - B) / 2 is linear, so averages are easy to state.
    ImagePtr image = makeTarget(3, 3, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 8);
    RGBBuffer in(image.get(), 8, KEST_RGB_FORMAT_RGB, 0, 0);
    // Column 2 (the odd last column): red in row 0 only; the bottom-right pixel alone is red.
    setPixel(in, 2, 0, { 255, 0, 0 });
    setPixel(in, 2, 2, { 255, 0, 0 });
    // Top-left block: one red pixel out of four.
    setPixel(in, 0, 0, { 255, 0, 0 });
    ASSERT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_OK);
    auto expectedV = [](float co) { return std::min(255u, static_cast<uint32_t>(std::floor(co * 255.0f + 128.0f + 0.5f))); };
    EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_V, 0, 0), expectedV(0.5f / 4));
    EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_V, 1, 0), expectedV(0.5f / 2));
    EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_V, 1, 1), expectedV(0.5f));
    EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_V, 0, 1), 128u);

    // 4:2:2 averages each row separately.
    ImagePtr image422 = makeTarget(3, 3, 8, KEST_PIXEL_FORMAT_YUV422, KEST_RANGE_FULL, 8);
    ASSERT_EQ(kestImageRGBToYUV(image422.get(), &in.rgb), KEST_RESULT_OK);
    EXPECT_EQ(readPlaneSample(image422.get(), KEST_CHAN_V, 0, 0), expectedV(0.5f / 2));
    EXPECT_EQ(readPlaneSample(image422.get(), KEST_CHAN_V, 1, 0), expectedV(0.5f));
    EXPECT_EQ(readPlaneSample(image422.get(), KEST_CHAN_V, 1, 1), 128u);
}

TEST(RGBToYUV, GrayInputWritesNeutralChroma)
{
    for (uint32_t depth : { 8u, 10u }) {
        ImagePtr image = makeTarget(5, 3, depth, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 1);
        RGBBuffer in(image.get(), 8, KEST_RGB_FORMAT_GRAYA, 0, 0);
        for (uint32_t x = 0; x < 5; ++x) {
            setPixel(in, x, 1, { 51 * x, 255 });
        }
        ASSERT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_OK);
        const uint32_t maxValue = (1u << depth) - 1;
        for (uint32_t x = 0; x < 5; ++x) {
            EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_Y, x, 1), (51 * x * maxValue + 127) / 255) << x;
        }
        forEachSample(image.get(), [&](kestChannelIndex c, uint32_t x, uint32_t y) {
            if (c == KEST_CHAN_U || c == KEST_CHAN_V) {
                EXPECT_EQ(readPlaneSample(image.get(), c, x, y), 1u << (depth - 1));
            }
        });
        EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_A, 0, 1), maxValue); // rescaled 255
    }
}

TEST(RGBToYUV, PremultipliedAlphaZeroBecomesBlack)
{
    ImagePtr image = makeTarget(2, 1, 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 6);
    RGBBuffer in(image.get(), 8, KEST_RGB_FORMAT_RGBA, 0, 0);
    in.rgb.alphaPremultiplied = KEST_TRUE;
    setPixel(in, 0, 0, { 200, 100, 50, 0 });
    setPixel(in, 1, 0, { 100, 100, 100, 128 });
    ASSERT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_OK);
    EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_Y, 0, 0), 0u);
    EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_U, 0, 0), 128u);
    EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_A, 0, 0), 0u);
    // Unmultiplied: 100 / (128 / 255) = 199.2 of gray.
    EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_Y, 1, 0), 199u);
    EXPECT_EQ(readPlaneSample(image.get(), KEST_CHAN_A, 1, 0), 128u);
}

// YCgCo-Re is lossless: RGB through an image two bits deeper comes back exactly. YCgCo-Ro needs
// one extra bit, which no supported pair of depths gives, so it is refused.
TEST(RGBToYUV, LosslessYCgCoRoundTrips)
{
    struct Case {
        uint16_t mc;
        uint32_t rgbDepth;
        uint32_t yuvDepth;
    };
    for (const Case & c : { Case{ 16, 8, 10 }, Case{ 16, 10, 12 }, Case{ 17, 12, 13 } }) {
        ImagePtr image = makeTarget(19, 7, c.yuvDepth, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, c.mc);
        RGBBuffer in(image.get(), c.rgbDepth, KEST_RGB_FORMAT_RGB);
        fillRandom(in, c.mc + c.rgbDepth);
        const kestResult result = kestImageRGBToYUV(image.get(), &in.rgb);
        if (c.yuvDepth == 13) {
            EXPECT_EQ(result, KEST_RESULT_REFORMAT_FAILED); // 13-bit images do not exist
            continue;
        }
        ASSERT_EQ(result, KEST_RESULT_OK);
        RGBBuffer out(image.get(), c.rgbDepth, KEST_RGB_FORMAT_RGB);
        ASSERT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_OK);
        EXPECT_EQ(in.storage, out.storage) << "mc " << c.mc << " rgb depth " << c.rgbDepth;
    }
}

// RGB -> YUV -> RGB: 4:4:4 comes back within a stated bound, 4:2:0 of a smooth image with a sane
// PSNR.
TEST(RGBToYUV, RoundTrips)
{
    struct Case {
        uint32_t depth;
        kestRange range;
        uint16_t mc;
        uint32_t maxDifference;
    };
    // Full range 8-bit loses at most one level per channel; limited range squeezes 256 levels into
    // 220 (luma) and 225 (chroma), so two.
    const Case cases[] = { { 8, KEST_RANGE_FULL, 6, 1 }, { 8, KEST_RANGE_LIMITED, 1, 2 }, { 10, KEST_RANGE_FULL, 9, 1 },
                           { 12, KEST_RANGE_LIMITED, 9, 2 }, { 8, KEST_RANGE_FULL, 8, 1 }, { 8, KEST_RANGE_FULL, 0, 0 } };
    for (const Case & c : cases) {
        ImagePtr image = makeTarget(33, 17, c.depth, KEST_PIXEL_FORMAT_YUV444, c.range, c.mc);
        RGBBuffer in(image.get(), c.depth, KEST_RGB_FORMAT_BGRA);
        fillRandom(in, c.depth + c.mc);
        ASSERT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_OK);
        RGBBuffer out(image.get(), c.depth, KEST_RGB_FORMAT_BGRA);
        out.rgb.avoidAcceleratedPaths = KEST_TRUE;
        ASSERT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_OK);
        EXPECT_LE(maxChannelDifference(in, out), c.maxDifference) << "depth " << c.depth << " range " << c.range << " mc " << c.mc;
    }

    // A smooth gradient through 4:2:0.
    ImagePtr image = makeTarget(64, 48, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_LIMITED, 1);
    RGBBuffer in(image.get(), 8, KEST_RGB_FORMAT_RGB);
    for (uint32_t y = 0; y < 48; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            setPixel(in, x, y, { x * 4, y * 5, 128 + (x + y) / 2 });
        }
    }
    ASSERT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_OK);
    RGBBuffer out(image.get(), 8, KEST_RGB_FORMAT_RGB);
    ASSERT_EQ(kestImageYUVToRGB(image.get(), &out.rgb), KEST_RESULT_OK);
    double squared = 0;
    for (size_t i = 0; i < in.storage.size(); ++i) {
        const double d = static_cast<double>(in.storage[i]) - out.storage[i];
        squared += d * d;
    }
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (squared / in.storage.size()));
    EXPECT_GT(psnr, 40.0);
}

TEST(RGBToYUV, RefusalsAndUnsupportedRequests)
{
    ImagePtr image = makeTarget(4, 4, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 1);
    {
        RGBBuffer in(image.get(), 8, KEST_RGB_FORMAT_RGBA);
        in.rgb.pixels = nullptr;
        EXPECT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_REFORMAT_FAILED);
    }
    {
        RGBBuffer in(image.get(), 8, KEST_RGB_FORMAT_RGB_565);
        EXPECT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_REFORMAT_FAILED);
    }
    {
        RGBBuffer in(image.get(), 16, KEST_RGB_FORMAT_RGBA);
        in.rgb.isFloat = KEST_TRUE;
        EXPECT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_NOT_IMPLEMENTED);
    }
    {
        // Smaller than the image: refused before a byte is read or a plane allocated.
        RGBBuffer in(image.get(), 8, KEST_RGB_FORMAT_RGBA);
        in.rgb.rowBytes -= 4;
        EXPECT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_REFORMAT_FAILED);
        in.rgb.rowBytes += 4;
        in.rgb.height = 3;
        EXPECT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_REFORMAT_FAILED);
        EXPECT_EQ(image->yuvPlanes[KEST_CHAN_Y], nullptr);
    }
    {
        ImagePtr identity420 = makeTarget(4, 4, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 0);
        RGBBuffer in(identity420.get(), 8, KEST_RGB_FORMAT_RGBA);
        EXPECT_EQ(kestImageRGBToYUV(identity420.get(), &in.rgb), KEST_RESULT_REFORMAT_FAILED);
    }
    // Sharp downsampling exists for 4:2:0 only; elsewhere it averages as usual.
    {
        RGBBuffer in(image.get(), 8, KEST_RGB_FORMAT_RGB, 0, 255);
        in.rgb.chromaDownsampling = KEST_CHROMA_DOWNSAMPLING_SHARP_YUV;
        EXPECT_EQ(kestImageRGBToYUV(image.get(), &in.rgb), KEST_RESULT_NOT_IMPLEMENTED);
        ImagePtr image444 = makeTarget(4, 4, 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 1);
        EXPECT_EQ(kestImageRGBToYUV(image444.get(), &in.rgb), KEST_RESULT_OK);
        EXPECT_EQ(readPlaneSample(image444.get(), KEST_CHAN_Y, 3, 3), 255u);
    }
}

// Rows wider than needed in the input and odd sizes in every chroma format.
TEST(RGBToYUV, PaddedRowsMatchPackedRows)
{
    for (kestPixelFormat format : { KEST_PIXEL_FORMAT_YUV444, KEST_PIXEL_FORMAT_YUV422, KEST_PIXEL_FORMAT_YUV420, KEST_PIXEL_FORMAT_YUV400 }) {
        ImagePtr packedImage = makeTarget(13, 7, 10, format, KEST_RANGE_LIMITED, 9);
        ImagePtr paddedImage = makeTarget(13, 7, 10, format, KEST_RANGE_LIMITED, 9);
        RGBBuffer packed(packedImage.get(), 16, KEST_RGB_FORMAT_ARGB);
        RGBBuffer padded(paddedImage.get(), 16, KEST_RGB_FORMAT_ARGB, 10);
        fillRandom(packed, format);
        for (uint32_t y = 0; y < 7; ++y) {
            memcpy(padded.storage.data() + y * padded.rgb.rowBytes, packed.storage.data() + y * packed.rgb.rowBytes, packed.rgb.rowBytes);
        }
        ASSERT_EQ(kestImageRGBToYUV(packedImage.get(), &packed.rgb), KEST_RESULT_OK);
        ASSERT_EQ(kestImageRGBToYUV(paddedImage.get(), &padded.rgb), KEST_RESULT_OK);
        forEachSample(packedImage.get(), [&](kestChannelIndex c, uint32_t x, uint32_t y) {
            ASSERT_EQ(readPlaneSample(packedImage.get(), c, x, y), readPlaneSample(paddedImage.get(), c, x, y)) << c << " " << x << " " << y;
        });
    }
}

// libyuv converts 8-bit RGBA/BGRA to BT.601 4:2:0 on the accelerated path; its fixed point stays
// within a stated bound of the exact path, and the alpha plane is still copied.
TEST(RGBToYUV, AcceleratedPathStaysCloseToExactPath)
{
    for (kestRange range : { KEST_RANGE_LIMITED, KEST_RANGE_FULL }) {
        for (kestRGBFormat format : { KEST_RGB_FORMAT_RGBA, KEST_RGB_FORMAT_BGRA }) {
            ImagePtr exact = makeTarget(45, 11, 8, KEST_PIXEL_FORMAT_YUV420, range, 6);
            ImagePtr accelerated = makeTarget(45, 11, 8, KEST_PIXEL_FORMAT_YUV420, range, 6);
            RGBBuffer in(exact.get(), 8, format);
            fillRandom(in, format + range);
            in.rgb.avoidAcceleratedPaths = KEST_TRUE;
            ASSERT_EQ(kestImageRGBToYUV(exact.get(), &in.rgb), KEST_RESULT_OK);
            in.rgb.avoidAcceleratedPaths = KEST_FALSE;
            ASSERT_EQ(kestImageRGBToYUV(accelerated.get(), &in.rgb), KEST_RESULT_OK);
            uint32_t worst = 0;
            forEachSample(exact.get(), [&](kestChannelIndex c, uint32_t x, uint32_t y) {
                const int d = static_cast<int>(readPlaneSample(exact.get(), c, x, y)) - static_cast<int>(readPlaneSample(accelerated.get(), c, x, y));
                worst = std::max(worst, static_cast<uint32_t>(d < 0 ? -d : d));
                if (c == KEST_CHAN_A) {
                    ASSERT_EQ(d, 0);
                }
            });
            EXPECT_LE(worst, 2u) << "range " << range << " format " << format;
            EXPECT_GT(worst, 0u); // libyuv really ran
        }
    }
}

namespace {

struct PlanesPair {
    ImagePtr general;
    ImagePtr fast;
};

// Two images with the same settings and allocated planes, and the prepared conversion state.
PlanesPair makePlanesPair(const ImageSpec & spec, uint16_t colorPrimaries, const kestRGBImage & rgb, kestReformatState * state)
{
    PlanesPair pair;
    for (ImagePtr * image : { &pair.general, &pair.fast }) {
        *image = makeTarget(spec.width, spec.height, spec.depth, spec.format, spec.range, spec.matrixCoefficients);
        (*image)->colorPrimaries = colorPrimaries;
        EXPECT_EQ(kestImageAllocatePlanes(image->get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    }
    EXPECT_TRUE(kestPrepareReformatState(pair.general.get(), &rgb, state));
    return pair;
}

// The first sample where the Y, U and V planes of two equally shaped images differ, or "" when none does.
std::string firstDifference(kestImage * a, kestImage * b)
{
    std::string where;
    forEachSample(a, [&](kestChannelIndex c, uint32_t x, uint32_t y) {
        if (where.empty() && readPlaneSample(a, c, x, y) != readPlaneSample(b, c, x, y)) {
            where = "plane " + std::to_string(c) + " at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                    std::to_string(readPlaneSample(a, c, x, y)) + " vs " + std::to_string(readPlaneSample(b, c, x, y));
        }
    });
    return where;
}

// The levels this CPU runs that have kernels of their own, each of which the specialised loop can
// be limited to.
std::vector<kestCpuFeatures> availableKernels()
{
    return cpuLevelsWithOwnTable(kestRGBToYUVKernelsFor);
}

} // namespace

// The specialised loop gives, sample for sample, what the general loop gives, with each kernel set
// (portable loop, AVX2, AVX-512): every layout it covers, every chroma format, both ranges, several
// matrices, and widths below one step (16 or 32 columns, 64 for the portable chunks), at it, with an
// overlapping last step and with an odd last column left to the general loop.
TEST(RGBToYUVExactness, SpecialisedLoopMatchesGeneralLoop)
{
    const kestRGBFormat layouts[] = { KEST_RGB_FORMAT_RGB, KEST_RGB_FORMAT_RGBA, KEST_RGB_FORMAT_ARGB,
                                      KEST_RGB_FORMAT_BGR, KEST_RGB_FORMAT_BGRA, KEST_RGB_FORMAT_ABGR };
    const kestPixelFormat formats[] = { KEST_PIXEL_FORMAT_YUV444, KEST_PIXEL_FORMAT_YUV422, KEST_PIXEL_FORMAT_YUV420, KEST_PIXEL_FORMAT_YUV400 };
    // 12 derives the coefficients from the primaries (Display P3 here); 2 is unspecified.
    const uint16_t matrices[] = { 1, 6, 9, 12, 2 };
    const uint32_t sizes[][2] = { { 1, 1 }, { 15, 3 }, { 16, 2 }, { 33, 5 }, { 46, 4 }, { 64, 1 }, { 95, 3 }, { 130, 2 } };
    uint32_t seed = 1;
    for (kestCpuFeatures kernels : availableKernels()) {
        for (kestRGBFormat layout : layouts) {
            for (kestPixelFormat format : formats) {
                for (kestRange range : { KEST_RANGE_LIMITED, KEST_RANGE_FULL }) {
                    for (uint16_t mc : matrices) {
                        const auto & size = sizes[seed % 8];
                        const ImageSpec spec = { size[0], size[1], 8, format, range, mc, false };
                        ImagePtr shape = makeTarget(spec.width, spec.height, 8, format, range, mc);
                        RGBBuffer in(shape.get(), 8, layout, 5);
                        fillRandom(in, seed++);
                        kestReformatState state;
                        PlanesPair pair = makePlanesPair(spec, 12, in.rgb, &state);
                        kestRGBToYUVGeneral(pair.general.get(), &in.rgb, &state, KEST_ALPHA_MULTIPLY_MODE_NONE);
                        ASSERT_EQ(kestRGBToYUVSpecialisedWith(pair.fast.get(), &in.rgb, &state, KEST_ALPHA_MULTIPLY_MODE_NONE, kernels), KEST_RESULT_OK);
                        EXPECT_EQ(firstDifference(pair.general.get(), pair.fast.get()), "")
                            << "kernels " << cpuLevelName(kernels) << " layout " << layout << " format " << format << " range " << range
                            << " mc " << mc << " size " << spec.width << "x" << spec.height;
                    }
                }
            }
        }
    }
}

// Every 8-bit RGB triple through 4:4:4, where each pixel's Y, Cb and Cr stand alone: the AVX-512
// kernels' division-free fractions and the vector kernels' fused luma quantisation round like the
// general loop for every input, not just for sampled ones.
TEST(RGBToYUVExactness, EveryEightBitColourMatchesGeneralLoop)
{
    struct Case {
        uint16_t mc;
        kestRange range;
    };
    for (const Case & c : { Case{ 1, KEST_RANGE_LIMITED }, Case{ 6, KEST_RANGE_FULL }, Case{ 9, KEST_RANGE_LIMITED }, Case{ 12, KEST_RANGE_FULL } }) {
        // One image per red value, green along the rows and blue down the columns.
        const ImageSpec spec = { 256, 256, 8, KEST_PIXEL_FORMAT_YUV444, c.range, c.mc, false };
        ImagePtr shape = makeTarget(256, 256, 8, KEST_PIXEL_FORMAT_YUV444, c.range, c.mc);
        RGBBuffer in(shape.get(), 8, KEST_RGB_FORMAT_RGB);
        kestReformatState state;
        PlanesPair pair = makePlanesPair(spec, 1, in.rgb, &state);
        for (uint32_t red = 0; red < 256; ++red) {
            for (uint32_t blue = 0; blue < 256; ++blue) {
                uint8_t * row = in.storage.data() + static_cast<size_t>(blue) * in.rgb.rowBytes;
                for (uint32_t green = 0; green < 256; ++green) {
                    row[3 * green] = static_cast<uint8_t>(red);
                    row[3 * green + 1] = static_cast<uint8_t>(green);
                    row[3 * green + 2] = static_cast<uint8_t>(blue);
                }
            }
            kestRGBToYUVGeneral(pair.general.get(), &in.rgb, &state, KEST_ALPHA_MULTIPLY_MODE_NONE);
            for (kestCpuFeatures kernels : availableKernels()) {
                ASSERT_EQ(kestRGBToYUVSpecialisedWith(pair.fast.get(), &in.rgb, &state, KEST_ALPHA_MULTIPLY_MODE_NONE, kernels), KEST_RESULT_OK);
                for (kestChannelIndex plane : { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V }) {
                    const size_t bytes = static_cast<size_t>(pair.general->yuvRowBytes[plane]) * 256;
                    ASSERT_EQ(memcmp(pair.general->yuvPlanes[plane], pair.fast->yuvPlanes[plane], bytes), 0)
                        << "kernels " << cpuLevelName(kernels) << " mc " << c.mc << " range " << c.range << " red " << red << ": "
                        << firstDifference(pair.general.get(), pair.fast.get());
                }
            }
        }
    }
}

// Coefficients from outside the standard tables (a tiny one, a negative one) bring luma close to
// zero, where only the floor keeps the vector kernels' fused luma quantisation equal to the general
// loop's double sum.
TEST(RGBToYUVExactness, UnusualCoefficientsMatchGeneralLoop)
{
    const float coefficients[][2] = { { 0.25f, 1e-5f }, { 0.6f, 0.5f }, { 0.0f, 0.3f } }; // kr, kb; kg = 1 - kr - kb
    for (const auto & c : coefficients) {
        for (kestPixelFormat format : { KEST_PIXEL_FORMAT_YUV444, KEST_PIXEL_FORMAT_YUV420 }) {
            // Every blue level alone (luma from blue only), then random colours.
            const ImageSpec spec = { 256, 4, 8, format, KEST_RANGE_FULL, 1, false };
            ImagePtr shape = makeTarget(spec.width, spec.height, 8, format, KEST_RANGE_FULL, 1);
            RGBBuffer in(shape.get(), 8, KEST_RGB_FORMAT_RGBA);
            fillRandom(in, 77);
            for (uint32_t x = 0; x < 256; ++x) {
                setPixel(in, x, 0, { 0, 0, x, 255 });
                setPixel(in, x, 1, { 0, 0, 255 - x, 255 });
            }
            kestReformatState state;
            PlanesPair pair = makePlanesPair(spec, 1, in.rgb, &state);
            state.yuv.kr = c[0];
            state.yuv.kb = c[1];
            state.yuv.kg = 1.0f - c[0] - c[1];
            kestRGBToYUVGeneral(pair.general.get(), &in.rgb, &state, KEST_ALPHA_MULTIPLY_MODE_NONE);
            for (kestCpuFeatures kernels : availableKernels()) {
                ASSERT_EQ(kestRGBToYUVSpecialisedWith(pair.fast.get(), &in.rgb, &state, KEST_ALPHA_MULTIPLY_MODE_NONE, kernels), KEST_RESULT_OK);
                EXPECT_EQ(firstDifference(pair.general.get(), pair.fast.get()), "")
                    << "kernels " << cpuLevelName(kernels) << " kr " << c[0] << " kb " << c[1] << " format " << format;
            }
        }
    }
}

// Through the public entry point on the exact path: the combinations the specialised loop covers
// and those it must leave to the general loop (alpha multiplication, other depths and modes, gray)
// all give the general loop's samples.
TEST(RGBToYUVExactness, PublicConversionMatchesGeneralLoop)
{
    struct Case {
        kestRGBFormat layout;
        uint32_t rgbDepth;
        uint32_t yuvDepth;
        kestPixelFormat format;
        kestRange range;
        uint16_t mc;
        bool rgbPremultiplied;
        kestAlphaMultiplyMode expectedMode;
    };
    const Case cases[] = {
        { KEST_RGB_FORMAT_RGBA, 8, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_LIMITED, 1, false, KEST_ALPHA_MULTIPLY_MODE_NONE },
        { KEST_RGB_FORMAT_BGR, 8, 8, KEST_PIXEL_FORMAT_YUV422, KEST_RANGE_FULL, 6, false, KEST_ALPHA_MULTIPLY_MODE_NONE },
        { KEST_RGB_FORMAT_RGBA, 8, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 6, true, KEST_ALPHA_MULTIPLY_MODE_UNMULTIPLY },
        { KEST_RGB_FORMAT_ARGB, 8, 10, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_LIMITED, 9, false, KEST_ALPHA_MULTIPLY_MODE_NONE },
        { KEST_RGB_FORMAT_RGB, 10, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 1, false, KEST_ALPHA_MULTIPLY_MODE_NONE },
        { KEST_RGB_FORMAT_BGRA, 8, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_FULL, 8, false, KEST_ALPHA_MULTIPLY_MODE_NONE },
        { KEST_RGB_FORMAT_RGB, 8, 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 0, false, KEST_ALPHA_MULTIPLY_MODE_NONE },
        { KEST_RGB_FORMAT_GRAYA, 8, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_LIMITED, 1, false, KEST_ALPHA_MULTIPLY_MODE_NONE },
    };
    uint32_t seed = 50;
    for (const Case & c : cases) {
        const ImageSpec spec = { 37, 9, c.yuvDepth, c.format, c.range, c.mc, false };
        ImagePtr shape = makeTarget(spec.width, spec.height, c.yuvDepth, c.format, c.range, c.mc);
        RGBBuffer in(shape.get(), c.rgbDepth, c.layout);
        fillRandom(in, seed++);
        in.rgb.alphaPremultiplied = c.rgbPremultiplied;
        // Alpha only where it is multiplied; the alpha plane itself is compared by other tests.
        in.rgb.ignoreAlpha = c.expectedMode == KEST_ALPHA_MULTIPLY_MODE_NONE ? KEST_TRUE : KEST_FALSE;
        in.rgb.avoidAcceleratedPaths = KEST_TRUE;
        kestReformatState state;
        PlanesPair pair = makePlanesPair(spec, 1, in.rgb, &state);
        ASSERT_EQ(kestImageRGBToYUV(pair.fast.get(), &in.rgb), KEST_RESULT_OK);
        kestRGBToYUVGeneral(pair.general.get(), &in.rgb, &state, c.expectedMode);
        EXPECT_EQ(firstDifference(pair.general.get(), pair.fast.get()), "") << "layout " << c.layout << " mc " << c.mc;
    }
}
