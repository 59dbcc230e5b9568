/*
 * Checks how a gain map is derived from two renditions of one picture: its log2 range, offsets,
 * headrooms, choice of primaries and 8-bit samples. Tests of the whole computation fill RGBImage
 * or YUV inputs, pass an image description from requestGainMap to the entry point, then read the
 * metadata with value() and the samples from the planes. Others call the stages directly: range
 * trimming, choice of primaries, table reading and the row kernels, the kernels being held to the
 * portable loops' results. Expected numbers come from hand calculation, from the transfer
 * functions, or from a second run with other settings. Noise comes from fixed seeds, so a failure
 * repeats on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "pixel/cpu_levels.h"
#include "pixel/gain_map.h"
#include "pixel/gain_map_compute_rows.h"
#include "pixel/gain_map_test_helpers.h"
#include "pixel/transfer.h"
#include "support/alloc_failure.h"

using namespace kest_test;

namespace {

// H.273 code points: the first two are passed as colour primaries, the other three as transfer
// characteristics.
constexpr uint16_t kBT709 = 1;
constexpr uint16_t kBT2020 = 9;
constexpr uint16_t kLinear = 8;
constexpr uint16_t kSRGB = 13;
constexpr uint16_t kPQ = 16;

// The numerator is cast before dividing, so 1/64 gives 0.015625 rather than the integer 0. The
// denominator must not be zero.
double value(kestSignedFraction f)
{
    return static_cast<double>(f.n) / f.d;
}
double value(kestUnsignedFraction f)
{
    return static_cast<double>(f.n) / f.d;
}

// A gain map whose image asks for the given size and layout.
GainMapPtr requestGainMap(uint32_t width, uint32_t height, kestPixelFormat format)
{
    // The image carries only a request here: no planes are allocated, and the computation is
    // expected to add them. Tests of refused input rely on this when they check that plane 0 is
    // still null.
    GainMapPtr gainMap(kestGainMapCreate());
    gainMap->image = kestImageCreate(width, height, 8, format);
    // In full range the codes 0 to 255 stand for 0 to 1, which the tests that expect exactly 0 and
    // 255 depend on.
    gainMap->image->yuvRange = KEST_RANGE_FULL;
    return gainMap;
}

// 16-bit PQ samples of linear values (1.0 = 203 cd/m2).
uint16_t pqSample(float linear)
{
    // The cast truncates, so adding 0.5 rounds to the nearest code. The light must not be
    // negative, and its encoded value must not exceed 1, or the result leaves the 16-bit range.
    return static_cast<uint16_t>(kestToGammaFunction(kPQ)(linear) * 65535.0f + 0.5f);
}

// Reads one byte per sample, so it suits 8-bit images only. The row stride is in bytes and may be
// larger than the width.
uint8_t grayAt(const kestImage * image, uint32_t x, uint32_t y)
{
    return image->yuvPlanes[0][y * image->yuvRowBytes[0] + x];
}

} // namespace

// Base 0.2 and 0.4 (linear, 8-bit), alternate 0.8 and 1.6 (PQ, 16-bit): the log2 gains are
// log2((0.8 + 1/64) / (0.2 + 1/64)) = 1.91938 and log2((1.6 + 1/64) / (0.4 + 1/64)) = 1.95875,
// the headrooms log2(max(1, 0.4)) = 0 and log2(1.6) = 0.67807. Swapped, the base is the brighter
// rendition and the map holds the same numbers as log2 of base over alternate.
TEST(GainMapCompute, HandWorkedMetadata)
{
    RGBImage sdr(2, 1, 8, KEST_RGB_FORMAT_RGB);
    // 51 / 255 = 0.2 and 102 / 255 = 0.4, so with the linear transfer these codes hold the chosen
    // light without rounding to a nearby level.
    sdr.fill({ 51, 51, 51, 102, 102, 102 });
    RGBImage hdr(2, 1, 16, KEST_RGB_FORMAT_RGB);
    const uint16_t a = pqSample(0.8f), b = pqSample(1.6f);
    hdr.fill({ a, a, a, b, b, b });
    for (bool hdrBase : { false, true }) {
        SCOPED_TRACE(hdrBase ? "HDR base" : "SDR base");
        GainMapPtr gainMap = requestGainMap(2, 1, KEST_PIXEL_FORMAT_YUV400);
        kestDiagnostics diag = {};
        const kestResult result = hdrBase ? kestRGBImageComputeGainMap(&hdr.rgb, kBT709, kPQ, &sdr.rgb, kBT709, kLinear, gainMap.get(), &diag)
                                          : kestRGBImageComputeGainMap(&sdr.rgb, kBT709, kLinear, &hdr.rgb, kBT709, kPQ, gainMap.get(), &diag);
        ASSERT_EQ(result, KEST_RESULT_OK) << diag.error;
        EXPECT_NEAR(value(hdrBase ? gainMap->alternateHdrHeadroom : gainMap->baseHdrHeadroom), 0.0, 1e-6);
        EXPECT_NEAR(value(hdrBase ? gainMap->baseHdrHeadroom : gainMap->alternateHdrHeadroom), 0.67807, 1e-3);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(value(gainMap->gainMapMin[c]), 1.91938, 2e-3);
            EXPECT_NEAR(value(gainMap->gainMapMax[c]), 1.95875, 2e-3);
            // A gamma of 1 may be written with any denominator, so the two halves of the fraction
            // are compared with each other.
            EXPECT_EQ(gainMap->gainMapGamma[c].n, gainMap->gainMapGamma[c].d);
            EXPECT_NEAR(value(gainMap->baseOffset[c]), 1.0 / 64, 1e-9);
            EXPECT_NEAR(value(gainMap->alternateOffset[c]), 1.0 / 64, 1e-9);
        }
        EXPECT_TRUE(gainMap->useBaseColorSpace);
        // The two pixels are themselves the smallest and largest gain, so they normalise to 0 and
        // 1 and are stored as 0 and 255. Two values are too few for any trimming.
        EXPECT_EQ(grayAt(gainMap->image, 0, 0), 0);
        EXPECT_EQ(grayAt(gainMap->image, 1, 0), 255);
    }
}

// One channel compares BT.709 luminances, three channels each channel: base (0.8, 0.4, 0.2)
// against grey 0.8 gives log2(0.815625 / 0.486225) = 0.74630 for the luminance 0.4706, and
// log2(0.815625 / (v + 1/64)) = 0, 0.97265, 1.91938 per channel.
TEST(GainMapCompute, OneAndThreeChannels)
{
    RGBImage base(1, 1, 8, KEST_RGB_FORMAT_RGB);
    base.fill({ 204, 102, 51 });
    RGBImage alt(1, 1, 8, KEST_RGB_FORMAT_RGB);
    alt.fill({ 204, 204, 204 });
    kestDiagnostics diag = {};
    // The luminance is 0.2126 * 0.8 + 0.7152 * 0.4 + 0.0722 * 0.2 = 0.4706. A YUV400 request
    // selects this single-channel calculation.
    GainMapPtr one = requestGainMap(1, 1, KEST_PIXEL_FORMAT_YUV400);
    ASSERT_EQ(kestRGBImageComputeGainMap(&base.rgb, kBT709, kLinear, &alt.rgb, kBT709, kLinear, one.get(), &diag), KEST_RESULT_OK);
    // With a single pixel the minimum equals the maximum. The metadata has three entries even for
    // a one-channel map, and all of them must carry the same gain.
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(value(one->gainMapMin[c]), 0.74630, 1e-4);
        EXPECT_NEAR(value(one->gainMapMax[c]), 0.74630, 1e-4);
    }
    GainMapPtr three = requestGainMap(1, 1, KEST_PIXEL_FORMAT_YUV444);
    ASSERT_EQ(kestRGBImageComputeGainMap(&base.rgb, kBT709, kLinear, &alt.rgb, kBT709, kLinear, three.get(), &diag), KEST_RESULT_OK);
    const double expected[3] = { 0.0, 0.97265, 1.91938 };
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(value(three->gainMapMin[c]), expected[c], 1e-4);
    }
    EXPECT_NE(three->image->yuvPlanes[2], nullptr);
}

// Identical renditions: every gain is 0, the map is all zero, and both headrooms are log2 of the
// brightest value (4.0 here: 2).
TEST(GainMapCompute, IdenticalRenditions)
{
    RGBImage image(3, 2, 16, KEST_RGB_FORMAT_RGB);
    std::vector<uint16_t> samples(18, pqSample(0.5f));
    // The 18 samples are 3 x 2 pixels of three channels, so indices 3 to 5 are the second pixel.
    // That one pixel sets the brightest value, while the rest stay at 0.5.
    samples[3] = samples[4] = samples[5] = pqSample(4.0f);
    image.fill(samples);
    GainMapPtr gainMap = requestGainMap(3, 2, KEST_PIXEL_FORMAT_YUV400);
    kestDiagnostics diag = {};
    ASSERT_EQ(kestRGBImageComputeGainMap(&image.rgb, kBT709, kPQ, &image.rgb, kBT709, kPQ, gainMap.get(), &diag), KEST_RESULT_OK);
    EXPECT_NEAR(value(gainMap->baseHdrHeadroom), 2.0, 1e-3);
    EXPECT_NEAR(value(gainMap->alternateHdrHeadroom), 2.0, 1e-3);
    // The numerator is compared exactly because equal light with equal offsets gives a ratio of 1,
    // whose log2 is exactly 0. Minimum and maximum then coincide, and the samples checked below
    // must still be 0 although the range to divide by is zero.
    EXPECT_EQ(gainMap->gainMapMin[0].n, 0);
    EXPECT_EQ(gainMap->gainMapMax[0].n, 0);
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 3; ++x) {
            EXPECT_EQ(grayAt(gainMap->image, x, y), 0);
        }
    }
}

// A gain map asked for at a quarter of the base size is computed at the base size, then scaled.
TEST(GainMapCompute, SmallerGainMap)
{
    RGBImage base(8, 8, 8, KEST_RGB_FORMAT_RGBA);
    RGBImage alt(8, 8, 8, KEST_RGB_FORMAT_RGBA);
    std::vector<uint16_t> b(8 * 8 * 4), a(8 * 8 * 4);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<uint16_t>(i % 200);
        // The alternate mirrors the base's codes as 255 minus the code, so colour samples run from
        // 55 to 255 and the gains vary across the picture. Every fourth sample is alpha and is
        // kept opaque.
        a[i] = static_cast<uint16_t>(i % 4 == 3 ? 255 : 255 - i % 200);
    }
    base.fill(b);
    alt.fill(a);
    GainMapPtr gainMap = requestGainMap(2, 2, KEST_PIXEL_FORMAT_YUV420);
    kestDiagnostics diag = {};
    ASSERT_EQ(kestRGBImageComputeGainMap(&base.rgb, kBT709, kSRGB, &alt.rgb, kBT709, kSRGB, gainMap.get(), &diag), KEST_RESULT_OK)
        << diag.error;
    // Working at 8 x 8 must not leak into the result: the image has to end with the 2 x 2 size and
    // 8-bit depth that were requested.
    EXPECT_EQ(gainMap->image->width, 2u);
    EXPECT_EQ(gainMap->image->height, 2u);
    EXPECT_NE(gainMap->image->yuvPlanes[0], nullptr);
    EXPECT_EQ(gainMap->image->depth, 8u);
}

// The trimmed range: 9999 values spread over [0, 1] and one at 5. 0.05% of 10000 values (5) may
// go at either end; the empty buckets above 1 cut the outlier at the edge of the bucket above the
// bulk (1.01). Without an empty bucket, or with fewer than 1000 values, nothing is cut.
TEST(GainMapCompute, OutlierTrimmedRange)
{
    std::vector<float> values(10000);
    for (size_t i = 0; i < 9999; ++i) {
        // Dividing by 9998, the last index of the bulk, makes the values reach 1 exactly at i =
        // 9998.
        values[i] = static_cast<float>(i) / 9998.0f;
    }
    values[9999] = 5.0f;
    float lo, hi;
    ASSERT_EQ(kestFindGainMapMinMax(values.data(), values.size(), &lo, &hi), KEST_RESULT_OK);
    EXPECT_FLOAT_EQ(lo, 0.0f);
    EXPECT_NEAR(hi, 1.01f, 1e-5);

    // 1.005 sits right above the bulk, so no empty bucket separates the two and the true maximum
    // is kept, even though a single value would fit within the 5 that may be cut.
    values[9999] = 1.005f;
    ASSERT_EQ(kestFindGainMapMinMax(values.data(), values.size(), &lo, &hi), KEST_RESULT_OK);
    EXPECT_FLOAT_EQ(hi, 1.005f);

    // The first 998 values reach only 997 / 9998, about 0.1, so the gap up to 5 is wide. The count
    // of 999 alone keeps the outlier in.
    std::vector<float> few(values.begin(), values.begin() + 999);
    few.back() = 5.0f;
    ASSERT_EQ(kestFindGainMapMinMax(few.data(), few.size(), &lo, &hi), KEST_RESULT_OK);
    EXPECT_FLOAT_EQ(hi, 5.0f);
}

// The math primaries are the wider gamut of the two.
TEST(GainMapCompute, MathPrimaries)
{
    kestColorPrimaries chosen = 0;
    ASSERT_EQ(kestChooseGainMapMathPrimaries(kBT709, kBT2020, &chosen), KEST_RESULT_OK);
    EXPECT_EQ(chosen, kBT2020);
    // Swapping the arguments must not change the answer, since the choice depends on the gamuts
    // and not on which rendition is the base.
    ASSERT_EQ(kestChooseGainMapMathPrimaries(kBT2020, kBT709, &chosen), KEST_RESULT_OK);
    EXPECT_EQ(chosen, kBT2020);
    // Identical primaries on both sides come back unchanged, as there is nothing to convert.
    ASSERT_EQ(kestChooseGainMapMathPrimaries(12, 12, &chosen), KEST_RESULT_OK);
    EXPECT_EQ(chosen, 12);
}

namespace {

// An SDR rendition (sRGB, BT.709, 8 bits) and an HDR one made from it: highlights up to 4 times
// brighter, in BT.2020 primaries and PQ at 16 bits.
struct Renditions {
    RGBImage sdr{ 32, 16, 8, KEST_RGB_FORMAT_RGB };
    RGBImage hdr{ 32, 16, 16, KEST_RGB_FORMAT_RGB };
    std::vector<float> hdrLinear; // the HDR rendition's linear light, as 16-bit PQ holds it

    Renditions()
    {
        std::vector<uint16_t> sdrSamples, hdrSamples;
        kestMatrix3x3 toWide;
        // EXPECT is used because the ASSERT macros return from the enclosing function, which a
        // constructor does not allow.
        EXPECT_TRUE(kestRGBToRGBMatrix(kBT709, kBT2020, toWide));
        for (uint32_t y = 0; y < 16; ++y) {
            for (uint32_t x = 0; x < 32; ++x) {
                // The ramps stay within 8 bits: 31 * 8 = 248, 15 * 16 = 240 and (31 + 15) * 5 =
                // 230. Red follows x, green follows y and blue follows both, which gives many
                // different colours.
                const uint16_t s[3] = { static_cast<uint16_t>(x * 8), static_cast<uint16_t>(y * 16), static_cast<uint16_t>((x + y) * 5) };
                float linear[3];
                for (int c = 0; c < 3; ++c) {
                    sdrSamples.push_back(s[c]);
                    linear[c] = kestToLinearFunction(kSRGB)(s[c] / 255.0f);
                }
                // One factor for all three channels raises brightness without shifting the hue. It
                // grows with the brightest channel: black keeps 1, while a channel at code 248
                // (about 0.94 in linear light) gives about 3.8.
                const float boost = 1.0f + 3.0f * std::max({ linear[0], linear[1], linear[2] });
                for (float & v : linear) {
                    v *= boost;
                }
                // BT.2020 contains BT.709, so the converted light stays non-negative, as pqSample
                // needs.
                kestLinearRGBConvertColorSpace(linear, toWide);
                for (float v : linear) {
                    const uint16_t q = pqSample(v);
                    hdrSamples.push_back(q);
                    // The light is decoded again from the rounded code, so the round trip is
                    // measured against what the HDR image really holds and the rounding of its
                    // input does not count as an error.
                    hdrLinear.push_back(kestToLinearFunction(kPQ)(q / 65535.0f));
                }
            }
        }
        sdr.fill(sdrSamples);
        hdr.fill(hdrSamples);
    }
};

} // namespace

// Computed and applied again: at the alternate headroom the result is the HDR rendition within
// 1% of its linear light plus 0.002 (the 8-bit gain map quantises the log gain in steps of
// range / 255), and at the base headroom it is the SDR rendition.
TEST(GainMapCompute, RoundTripThroughApplication)
{
    Renditions r;
    for (kestPixelFormat format : { KEST_PIXEL_FORMAT_YUV444, KEST_PIXEL_FORMAT_YUV400 }) {
        SCOPED_TRACE(format == KEST_PIXEL_FORMAT_YUV400 ? "one channel" : "three channels");
        GainMapPtr gainMap = requestGainMap(32, 16, format);
        // Code 0 is the identity matrix in H.273: the three gains go into the planes without a
        // colour transform, so no further rounding mixes the channels. The one-channel map uses 1,
        // BT.709, instead.
        gainMap->image->matrixCoefficients = 0;
        if (format == KEST_PIXEL_FORMAT_YUV400) {
            gainMap->image->matrixCoefficients = 1;
        }
        kestDiagnostics diag = {};
        ASSERT_EQ(kestRGBImageComputeGainMap(&r.sdr.rgb, kBT709, kSRGB, &r.hdr.rgb, kBT2020, kPQ, gainMap.get(), &diag), KEST_RESULT_OK)
            << diag.error;
        // The alternate has the wider primaries, so the gains are computed there and not in the
        // base's primaries.
        EXPECT_FALSE(gainMap->useBaseColorSpace);
        // Applying the map has to know which primaries the gains refer to. The test sets them
        // itself here; with the YUV entry point they come from the alternate image.
        gainMap->altColorPrimaries = kBT2020;
        const float altHeadroom = static_cast<float>(value(gainMap->alternateHdrHeadroom));
        EXPECT_GT(altHeadroom, 1.5f); // up to 4 times brighter

        // Starts at 0 x 0 and is read below as 32 x 16, so the application has to give it its size
        // and its pixels.
        RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGB);
        ASSERT_EQ(kestRGBImageApplyGainMap(&r.sdr.rgb, kBT709, kSRGB, gainMap.get(), altHeadroom, kBT2020, kPQ, &out.rgb, nullptr, &diag),
                  KEST_RESULT_OK)
            << diag.error;
        // A single luminance gain cannot restore each channel exactly. Even with a shared boost
        // the channel gains differ because of the offsets: 0.02 doubled gives (0.04 + 1/64) /
        // (0.02 + 1/64) = 1.56 rather than 2. The one-channel map is therefore checked only for
        // success here.
        if (format == KEST_PIXEL_FORMAT_YUV444) {
            double worst = 0.0;
            for (uint32_t y = 0; y < 16; ++y) {
                for (uint32_t i = 0; i < 32 * 3; ++i) {
                    const float got = kestToLinearFunction(kPQ)(out.sample(y, i) / 65535.0f);
                    // A row holds 32 pixels of three samples, hence the stride of 96 in the
                    // recorded light.
                    const float want = r.hdrLinear[y * 96 + i];
                    // The error is divided by its own allowance, so a result of 1 is exactly at
                    // the bound. Light of 1.0 may be off by 0.012 and black by 0.002.
                    worst = std::max(worst, std::fabs(got - want) / (0.01 * want + 0.002));
                }
            }
            EXPECT_LE(worst, 1.0) << "error in units of the bound";
        }

        RGBImage sdr(0, 0, 16, KEST_RGB_FORMAT_RGB);
        // The SDR rendition never exceeds 1.0, so its headroom is 0. Asking for that headroom must
        // leave the gains without effect for both map formats.
        ASSERT_EQ(kestRGBImageApplyGainMap(&r.sdr.rgb, kBT709, kSRGB, gainMap.get(), 0.0f, kBT709, kSRGB, &sdr.rgb, nullptr, &diag), KEST_RESULT_OK);
        for (uint32_t y = 0; y < 16; ++y) {
            for (uint32_t i = 0; i < 32 * 3; ++i) {
                // 65535 / 255 = 257, so an 8-bit code v corresponds to v * 257 at 16 bits with no
                // rounding, and the match can be exact.
                ASSERT_EQ(sdr.sample(y, i), r.sdr.sample(y, i) * 257);
            }
        }
    }
}

// Each case starts from valid input and changes one thing, so the expected message can come only
// from that change. The changes touch the description alone and not the pixel buffers, so a
// refusal has to come before any pixels are read.
TEST(GainMapCompute, RefusedInput)
{
    struct Case {
        const char * name;
        std::function<void(kestRGBImage * base, kestRGBImage * alt, kestGainMap *)> change;
        kestResult result;
        const char * message;
    };
    const Case cases[] = {
        { "sizes differ", [](kestRGBImage *, kestRGBImage * alt, kestGainMap *) { alt->width = 3; }, KEST_RESULT_INVALID_ARGUMENT,
          "Both images should have the same dimensions" },
        { "no gain map width", [](kestRGBImage *, kestRGBImage *, kestGainMap * g) { g->image->width = 0; }, KEST_RESULT_INVALID_ARGUMENT,
          "gainMap->image should be non null with desired width, height, depth and yuvFormat set" },
        { "no gain map format", [](kestRGBImage *, kestRGBImage *, kestGainMap * g) { g->image->yuvFormat = KEST_PIXEL_FORMAT_NONE; },
          KEST_RESULT_INVALID_ARGUMENT, "gainMap->image should be non null with desired width, height, depth and yuvFormat set" },
        { "9-bit base", [](kestRGBImage * base, kestRGBImage *, kestGainMap *) { base->depth = 9; }, KEST_RESULT_NOT_IMPLEMENTED,
          "Unsupported RGB color space" },
        { "gain map depth 7", [](kestRGBImage *, kestRGBImage *, kestGainMap * g) { g->image->depth = 7; }, KEST_RESULT_NOT_IMPLEMENTED,
          "Unsupported RGB color space" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        RGBImage base(2, 2, 8, KEST_RGB_FORMAT_RGB);
        base.fill(std::vector<uint16_t>(12, 100));
        RGBImage alt(2, 2, 8, KEST_RGB_FORMAT_RGB);
        alt.fill(std::vector<uint16_t>(12, 200));
        GainMapPtr gainMap = requestGainMap(2, 2, KEST_PIXEL_FORMAT_YUV400);
        c.change(&base.rgb, &alt.rgb, gainMap.get());
        kestDiagnostics diag = {};
        EXPECT_EQ(kestRGBImageComputeGainMap(&base.rgb, kBT709, kSRGB, &alt.rgb, kBT709, kPQ, gainMap.get(), &diag), c.result);
        EXPECT_STREQ(diag.error, c.message);
        // A refusal must not leave planes behind in the caller's image.
        EXPECT_EQ(gainMap->image->yuvPlanes[0], nullptr);
    }

    kestDiagnostics diag = {};
    GainMapPtr gainMap = requestGainMap(2, 2, KEST_PIXEL_FORMAT_YUV400);
    EXPECT_EQ(kestRGBImageComputeGainMap(nullptr, kBT709, kSRGB, nullptr, kBT709, kPQ, gainMap.get(), &diag), KEST_RESULT_INVALID_ARGUMENT);
    OwnedImagePtr base(kestImageCreate(2, 2, 8, KEST_PIXEL_FORMAT_YUV420));
    // Differs from the base in width as well as depth. The message names only the sizes, so this
    // pair reaches the dimension check.
    OwnedImagePtr alt(kestImageCreate(3, 2, 10, KEST_PIXEL_FORMAT_YUV420));
    EXPECT_EQ(kestImageComputeGainMap(base.get(), alt.get(), gainMap.get(), &diag), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(diag.error, "Image dimensions don't match, got 2x2 and 3x2");
    const uint8_t icc[3] = { 1, 2, 3 };
    // The sizes still differ, yet the ICC message is now expected. This fixes the order of the
    // checks: profiles are tested before dimensions.
    ASSERT_EQ(kestImageSetProfileICC(alt.get(), icc, sizeof(icc)), KEST_RESULT_OK);
    EXPECT_EQ(kestImageComputeGainMap(base.get(), alt.get(), gainMap.get(), &diag), KEST_RESULT_NOT_IMPLEMENTED);
    EXPECT_STREQ(diag.error, "Computing gain maps for images with ICC profiles is not supported");
}

// The YUV entry point records the alternate's description; every allocation may fail, leaving the
// gain map image without planes.
TEST(GainMapCompute, YUVImagesAndAllocationFailures)
{
    OwnedImagePtr base(kestImageCreate(8, 4, 8, KEST_PIXEL_FORMAT_YUV420));
    OwnedImagePtr alt(kestImageCreate(8, 4, 10, KEST_PIXEL_FORMAT_YUV444));
    ASSERT_EQ(kestImageAllocatePlanes(base.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    ASSERT_EQ(kestImageAllocatePlanes(alt.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    for (int p = 0; p < 3; ++p) {
        // A flat grey: luma 100 with neutral chroma 128. The size is stride times plane height,
        // because 4:2:0 chroma has 2 rows where luma has 4. Setting bytes works as the samples are
        // 8 bits wide.
        memset(base->yuvPlanes[p], p == 0 ? 100 : 128, static_cast<size_t>(base->yuvRowBytes[p]) * kestImagePlaneHeight(base.get(), static_cast<kestChannelIndex>(p)));
        for (uint32_t y = 0; y < 4; ++y) {
            // The stride counts bytes, so it is added to the byte pointer before the cast to
            // 16-bit samples.
            uint16_t * row = reinterpret_cast<uint16_t *>(alt->yuvPlanes[p] + y * alt->yuvRowBytes[p]);
            for (uint32_t x = 0; x < 8; ++x) {
                // Luma climbs from 600 to 600 + 40 * 7 = 880, inside the 10-bit limit of 1023, and
                // 512 is neutral chroma at this depth.
                row[x] = static_cast<uint16_t>(p == 0 ? 600 + 40 * x : 512);
            }
        }
    }
    alt->colorPrimaries = kBT2020;
    alt->transferCharacteristics = kPQ;
    alt->matrixCoefficients = 9;
    alt->clli = { 1000, 400 };
    // Half the size of the renditions on each side, so the scaling step runs too and its
    // allocations are among those counted.
    GainMapPtr gainMap = requestGainMap(4, 2, KEST_PIXEL_FORMAT_YUV400);
    kestDiagnostics diag = {};
    // The successful run does two jobs: it fills the metadata checked below and counts the
    // allocations that are then made to fail one by one. An ASSERT inside the lambda leaves only
    // the lambda, not the test.
    const uint64_t allocations = countAllocations([&]() {
        ASSERT_EQ(kestImageComputeGainMap(base.get(), alt.get(), gainMap.get(), &diag), KEST_RESULT_OK) << diag.error;
    });
    EXPECT_EQ(gainMap->altColorPrimaries, kBT2020);
    EXPECT_EQ(gainMap->altTransferCharacteristics, kPQ);
    EXPECT_EQ(gainMap->altMatrixCoefficients, 9);
    EXPECT_EQ(gainMap->altDepth, 10u);
    EXPECT_EQ(gainMap->altPlaneCount, 3u);
    EXPECT_EQ(gainMap->altCLLI.maxCLL, 1000);
    EXPECT_GT(value(gainMap->alternateHdrHeadroom), 0.5);
    for (uint64_t n = 1; n <= allocations; ++n) {
        // The successful run left planes in the image. Without freeing them, the null check below
        // would see those old planes instead of what the failed call left.
        kestImageFreePlanes(gainMap->image, KEST_PLANES_ALL);
        // The failure lasts for this scope, so it ends with each pass and the next one starts with
        // allocations working again.
        ScopedAllocationFailure failure(n);
        EXPECT_NE(kestImageComputeGainMap(base.get(), alt.get(), gainMap.get(), &diag), KEST_RESULT_OK) << "allocation " << n;
        EXPECT_EQ(gainMap->image->yuvPlanes[0], nullptr);
    }
}

namespace {

// Renditions of an odd size (bands end short, rows end between vector widths) with noise, so
// that trimming, conversion and every row kernel are exercised: an SDR one in BT.709 and an HDR
// one in BT.2020 PQ at 10 bits, four channels each as the YUV entry point makes them.
struct NoisyRenditions {
    RGBImage sdr{ 75, 70, 8, KEST_RGB_FORMAT_RGBA };
    RGBImage hdr{ 75, 70, 10, KEST_RGB_FORMAT_RGBA };
    NoisyRenditions()
    {
        std::vector<uint16_t> s, h;
        uint32_t seed = 7;
        for (uint32_t i = 0; i < 75 * 70 * 4; ++i) {
            // A linear congruential generator that relies on unsigned arithmetic wrapping at 2^32.
            // Its lowest bits repeat after short periods, so the samples below are taken from bit
            // 8 and from bit 16 upwards.
            seed = seed * 1664525u + 1013904223u;
            s.push_back(static_cast<uint16_t>(i % 4 == 3 ? 255 : (seed >> 8) % 256));
            h.push_back(static_cast<uint16_t>(i % 4 == 3 ? 1023 : (seed >> 16) % 1024));
        }
        sdr.fill(s);
        hdr.fill(h);
    }
};

// The result travels with the map so that callers can assert success before they read any metadata
// or planes.
struct ComputedGainMap {
    kestResult result;
    GainMapPtr gainMap;
};

// Runs one computation with the given thread count and path, both set on the base image only. The
// renditions are shared between calls, so both settings are put back before returning. The map has
// the renditions' own size, which keeps scaling out of the comparison.
ComputedGainMap compute(NoisyRenditions & r, bool hdrBase, kestPixelFormat format, int32_t threads, bool exact)
{
    kestRGBImage & base = hdrBase ? r.hdr.rgb : r.sdr.rgb;
    kestRGBImage & alt = hdrBase ? r.sdr.rgb : r.hdr.rgb;
    base.maxThreads = threads;
    base.avoidAcceleratedPaths = exact ? KEST_TRUE : KEST_FALSE;
    ComputedGainMap out{ KEST_RESULT_OK, requestGainMap(75, 70, format) };
    kestDiagnostics diag = {};
    out.result = hdrBase ? kestRGBImageComputeGainMap(&base, kBT2020, kPQ, &alt, kBT709, kSRGB, out.gainMap.get(), &diag)
                         : kestRGBImageComputeGainMap(&base, kBT709, kSRGB, &alt, kBT2020, kPQ, out.gainMap.get(), &diag);
    base.maxThreads = 1;
    base.avoidAcceleratedPaths = KEST_FALSE;
    return out;
}

// Range and headroom fractions must match in both numerator and denominator, which is stricter
// than equal values.
void expectSameMetadata(const kestGainMap * a, const kestGainMap * b)
{
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(a->gainMapMin[c].n, b->gainMapMin[c].n);
        EXPECT_EQ(a->gainMapMin[c].d, b->gainMapMin[c].d);
        EXPECT_EQ(a->gainMapMax[c].n, b->gainMapMax[c].n);
        EXPECT_EQ(a->gainMapMax[c].d, b->gainMapMax[c].d);
        // Offsets are compared by value through cross multiplication, so 1/64 and 2/128 count as
        // equal (1 * 128 = 2 * 64). The products are 64-bit because two 32-bit factors could
        // overflow.
        EXPECT_EQ(a->baseOffset[c].n * static_cast<int64_t>(b->baseOffset[c].d), b->baseOffset[c].n * static_cast<int64_t>(a->baseOffset[c].d));
    }
    EXPECT_EQ(a->baseHdrHeadroom.n, b->baseHdrHeadroom.n);
    EXPECT_EQ(a->baseHdrHeadroom.d, b->baseHdrHeadroom.d);
    EXPECT_EQ(a->alternateHdrHeadroom.n, b->alternateHdrHeadroom.n);
    EXPECT_EQ(a->alternateHdrHeadroom.d, b->alternateHdrHeadroom.d);
    EXPECT_EQ(a->useBaseColorSpace, b->useBaseColorSpace);
}

// The largest difference between the two gain map images' samples, and how many differ.
std::pair<int, uint32_t> sampleDifference(const kestImage * a, const kestImage * b)
{
    int worst = 0;
    uint32_t count = 0;
    const int planes = a->yuvFormat == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
    for (int p = 0; p < planes; ++p) {
        const kestChannelIndex c = static_cast<kestChannelIndex>(p);
        for (uint32_t y = 0; y < kestImagePlaneHeight(a, c); ++y) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(a, c); ++x) {
                // The bytes are promoted to int before subtracting, so a negative difference is
                // kept and does not wrap.
                const int d = std::abs(a->yuvPlanes[p][y * a->yuvRowBytes[p] + x] - b->yuvPlanes[p][y * b->yuvRowBytes[p] + x]);
                worst = std::max(worst, d);
                count += d != 0;
            }
        }
    }
    return { worst, count };
}

} // namespace

// Rows are split into bands taken by the threads in turn; extremes and bucket counts combine
// the same whatever thread took a band, so every thread count gives the same bytes. The exact
// path (log2f for every gain) gives the same metadata and samples at most one level apart.
TEST(GainMapCompute, ThreadsAndExactPathAgree)
{
    NoisyRenditions r;
    for (bool hdrBase : { false, true }) {
        for (kestPixelFormat format : { KEST_PIXEL_FORMAT_YUV400, KEST_PIXEL_FORMAT_YUV444 }) {
            SCOPED_TRACE(std::string(hdrBase ? "HDR base, " : "SDR base, ") + (format == KEST_PIXEL_FORMAT_YUV400 ? "one channel" : "three channels"));
            const ComputedGainMap one = compute(r, hdrBase, format, 1, false);
            ASSERT_EQ(one.result, KEST_RESULT_OK);
            // A range of more than one log2 unit, a factor of two in brightness ratio, shows that
            // the map is not flat. Comparing flat maps would prove little.
            EXPECT_GT(value(one.gainMap->gainMapMax[0]) - value(one.gainMap->gainMapMin[0]), 1.0);
            for (int32_t threads : { 2, 3 }) {
                SCOPED_TRACE(threads);
                const ComputedGainMap many = compute(r, hdrBase, format, threads, false);
                ASSERT_EQ(many.result, KEST_RESULT_OK);
                expectSameMetadata(one.gainMap.get(), many.gainMap.get());
                EXPECT_EQ(sampleDifference(one.gainMap->image, many.gainMap->image).first, 0);
            }
            const ComputedGainMap exact = compute(r, hdrBase, format, 2, true);
            ASSERT_EQ(exact.result, KEST_RESULT_OK);
            expectSameMetadata(one.gainMap.get(), exact.gainMap.get());
            const std::pair<int, uint32_t> difference = sampleDifference(one.gainMap->image, exact.gainMap->image);
            EXPECT_LE(difference.first, 1);
            // 75 * 70 * 3 / 1000 is 15 in integer arithmetic, out of 15750 samples in a
            // three-channel map.
            EXPECT_LE(difference.second, 75u * 70 * 3 / 1000) << "more than 0.1% of the samples differ";
        }
    }
}

// Each row kernel against the portable loop it replaces, on values of every magnitude: the same
// bits, except the gains, whose log2 may be a few units in the last place off while their
// extremes (kept as ratios) still give log2f's.
TEST(GainMapCompute, VectorKernelsMatchPortableLoops)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // The test is compiled for any x86-64 target, but running AVX2 instructions on a processor
    // without them would end the whole program, so the check is made at run time.
    if (!(kestCpuFeaturesDetect() & kCpuAVX2)) {
        GTEST_SKIP() << "no AVX2";
    }
    // 1003 = 125 * 8 + 3, so the kernels also have to deal with 3 values that do not fill a vector
    // of 8.
    constexpr uint32_t n = 1003;
    std::vector<float> values[6];
    uint32_t seed = 11;
    for (std::vector<float> & v : values) {
        for (uint32_t i = 0; i < n; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The shift leaves 24 bits, which a float holds exactly; dividing by 2^24 gives a
            // value from 0 up to but not including 1.
            const float unit = static_cast<float>(seed >> 8) / 16777216.0f;
            v.push_back(i % 7 == 0 ? unit * 1e-6f : (i % 5 == 0 ? unit * 1e4f : unit * 3.0f)); // dark, very bright and usual light
        }
    }
    // Infinity multiplied by negative matrix entries yields negative infinities, and sums of
    // opposite infinities yield NaN. Index 3 lies in the first full vector, so the vector code
    // itself has to handle it.
    values[1][3] = INFINITY;
    kestMatrix3x3 matrix;
    ASSERT_TRUE(kestRGBToRGBMatrix(kBT2020, kBT709, matrix)); // negative entries
    // The conversion works in place, so each kernel gets its own copy of the same input.
    std::vector<float> portable[3] = { values[0], values[1], values[2] };
    std::vector<float> vector[3] = { values[0], values[1], values[2] };
    float * const p[3] = { portable[0].data(), portable[1].data(), portable[2].data() };
    float * const v[3] = { vector[0].data(), vector[1].data(), vector[2].data() };
    kestConvertRowPortable(p, n, matrix);
    kestConvertRowAVX2(v, n, matrix);
    const float luma[3] = { 0.2627f, 0.678f, 0.0593f };
    std::vector<float> lumaPortable(n), lumaVector(n);
    kestLumaRowPortable(p, n, luma, lumaPortable.data());
    // Both luminance kernels read the portable conversion's output, so a conversion error cannot
    // show up as a luminance error.
    kestLumaRowAVX2(p, n, luma, lumaVector.data());
    for (uint32_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            // Bits are compared because a NaN is unequal even to itself, while 0 and -0 count as
            // equal although their bits differ.
            ASSERT_EQ(memcmp(&portable[c][i], &vector[c][i], sizeof(float)), 0) << "conversion at " << i;
        }
        ASSERT_EQ(memcmp(&lumaPortable[i], &lumaVector[i], sizeof(float)), 0) << "luminance at " << i;
    }

    const kestGainOffsets offsets = { 1.0f / 64, 0.02f };
    std::vector<float> exactGains(n), fastGains(n);
    // The maxima start at 1, so the log2 headroom taken from them cannot drop below 0. The
    // extremes start at opposite infinities, so the first finite gain replaces both.
    kestGainRowStats exact = { 1.0f, 1.0f, INFINITY, -INFINITY };
    kestGainRowStats fast = exact;
    kestGainsRowExact(values[3].data(), values[4].data(), n, offsets, exactGains.data(), &exact);
    kestGainsRowAVX2(values[3].data(), values[4].data(), n, offsets, fastGains.data(), &fast);
    EXPECT_EQ(fast.maxBase, exact.maxBase);
    EXPECT_EQ(fast.maxAlt, exact.maxAlt);
    // log2 is increasing, so the smallest ratio belongs to the smallest gain. Taking log2f once of
    // the extreme ratio therefore gives exactly the value the other path finds by taking it for
    // each gain.
    EXPECT_EQ(log2f(fast.low), exact.low);
    EXPECT_EQ(log2f(fast.high), exact.high);
    for (uint32_t i = 0; i < n; ++i) {
        // Four units in the last place of the gain, and no less than 2^-24 near 0.
        const float tolerance = std::max(std::fabs(exactGains[i]) * 4.8e-7f, 6e-8f);
        ASSERT_NEAR(fastGains[i], exactGains[i], tolerance) << "gain at " << i;
    }

    const float lo = exact.low, hi = exact.high;
    std::vector<uint64_t> bucketsPortable(997), bucketsVector(997);
    // A sign of -1 stands for the HDR rendition as base. Negating the gains turns the range lo to
    // hi into -hi to -lo: -2 to 3 becomes -3 to 2.
    for (float sign : { 1.0f, -1.0f }) {
        kestGainMapFillBuckets(exactGains.data(), n, sign, sign > 0 ? lo : -hi, sign > 0 ? hi : -lo, 997, bucketsPortable.data());
        kestFillBucketsAVX2(exactGains.data(), n, sign, sign > 0 ? lo : -hi, sign > 0 ? hi : -lo, 997, bucketsVector.data());
    }
    EXPECT_EQ(bucketsPortable, bucketsVector);

    // The first entry narrows the range by 0.5 at each end, leaving a span of hi - lo - 1, so some
    // gains fall outside it as trimmed outliers do. The second covers the full range with the sign
    // reversed.
    const kestGainNormalisation k[2] = { { 1.0f, lo + 0.5f, hi - 0.5f, hi - lo - 1.0f, 1.0f }, { -1.0f, -hi, -lo, hi - lo, 1.0f } };
    const float * const gains[3] = { exactGains.data(), fastGains.data(), exactGains.data() };
    const kestGainNormalisation * const perChannel[3] = { &k[0], &k[1], &k[0] };
    const uint32_t layout[4] = { 2, 1, 0, 3 }; // BGRA
    // The pixels start at zero, so finding 255 in the alpha byte proves that the kernel wrote it.
    std::vector<uint8_t> pixels(n * 4, 0);
    const uint32_t done = kestWriteGainsRow8x4AVX2(gains, n, perChannel, layout, pixels.data());
    // The kernel handles whole groups of 8 pixels and returns how many it wrote: 1003 / 8 * 8 =
    // 1000. The last 3 are left to the caller, so the loop below stops at that count.
    EXPECT_EQ(done, n / 8 * 8);
    for (int c = 0; c < 3; ++c) {
        std::vector<float> normalised(n);
        kestNormaliseGainsRow(gains[c], n, *perChannel[c], normalised.data());
        for (uint32_t i = 0; i < done; ++i) {
            ASSERT_EQ(pixels[i * 4 + layout[c]], static_cast<uint8_t>(static_cast<uint32_t>(normalised[i] * 255.0f + 0.5f))) << "pixel " << i;
            ASSERT_EQ(pixels[i * 4 + 3], 255);
        }
    }
#else
    GTEST_SKIP() << "no vector kernels on this platform";
#endif
}

// Every level's colour conversion and luminance give the portable loops' bits (FMA: the same
// fused multiply-adds as instructions).
TEST(GainMapCompute, EveryLevelConvertsAsThePortableLoops)
{
    // 203 leaves a remainder of 3 for vectors of 4 or 8 floats and of 11 for vectors of 16, so the
    // ends of rows are tested at those widths.
    constexpr uint32_t n = 203;
    std::vector<float> values[3];
    for (int c = 0; c < 3; ++c) {
        for (uint32_t i = 0; i < n; ++i) {
            // The multiplication wraps at 32 bits and scatters the values, which then lie between
            // 0 and 100002 / 7919, about 12.6. The term with c gives each channel different
            // numbers.
            values[c].push_back(static_cast<float>((i * 2654435761u + c * 40503u) % 100003u) / 7919.0f);
        }
    }
    kestMatrix3x3 matrix;
    ASSERT_TRUE(kestRGBToRGBMatrix(kBT2020, kBT709, matrix));
    std::vector<float> portable[3] = { values[0], values[1], values[2] };
    float * const p[3] = { portable[0].data(), portable[1].data(), portable[2].data() };
    kestConvertRowPortable(p, n, matrix);
    for (kestCpuFeatures cpu : cpuLevelsToTest()) {
        SCOPED_TRACE(cpuLevelName(cpu));
        // The kernel overwrites its input, so each level starts from a fresh copy of the original
        // values.
        std::vector<float> converted[3] = { values[0], values[1], values[2] };
        float * const v[3] = { converted[0].data(), converted[1].data(), converted[2].data() };
        // The level is passed in explicitly, so narrower kernels are tested even on a processor
        // that supports wider ones.
        kestChooseGainRowKernels(true, cpu).convert(v, n, matrix);
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(memcmp(portable[c].data(), converted[c].data(), sizeof(float) * n), 0) << "channel " << c;
        }
    }
}

// Reading through tables: 8-bit and 10-bit four-channel layouts (vector lookups), a 10-bit
// sample out of range (computed, not looked up) and a three-channel layout, each against the
// transfer function of the sample itself.
TEST(GainMapCompute, LinearRowsReadEverySample)
{
    struct Case {
        uint32_t depth;
        kestRGBFormat format;
    };
    for (const Case & c : { Case{ 8, KEST_RGB_FORMAT_BGRA }, Case{ 10, KEST_RGB_FORMAT_RGBA }, Case{ 16, KEST_RGB_FORMAT_ARGB }, Case{ 12, KEST_RGB_FORMAT_RGB } }) {
        SCOPED_TRACE(c.depth);
        const uint32_t channels = kestRGBFormatChannelCount(c.format);
        const uint32_t maxValue = (1u << c.depth) - 1;
        RGBImage image(37, 2, c.depth, c.format);
        std::vector<uint16_t> samples(37 * 2 * channels);
        for (size_t i = 0; i < samples.size(); ++i) {
            // The product is shifted before the remainder is taken, as the shift binds more
            // loosely than the multiplication. The + 1 lets the highest code itself occur.
            samples[i] = static_cast<uint16_t>((i * 2654435761u >> 7) % (maxValue + 1));
        }
        if (c.depth == 10) {
            // Index 9 with four channels is the green sample of the third pixel. 4000 is beyond
            // 1023, the highest 10-bit code, so a table with one entry per code has no place for
            // it. The expected light is that of 4000 / 1023 = 3.91.
            samples[9] = 4000; // out of range: read as 4000 / 1023
        }
        image.fill(samples);
        kestRGBChannelLayout layout;
        ASSERT_TRUE(kestPrepareRGBChannelLayout(&image.rgb, &layout));
        std::vector<float> r(37), g(37), b(37);
        float * const out[3] = { r.data(), g.data(), b.data() };
        for (kestCpuFeatures cpu : cpuLevelsToTest()) {
            SCOPED_TRACE(cpuLevelName(cpu));
            const kestGainRowKernels kernels = kestChooseGainRowKernels(true, cpu);
            kestLinearRows rows;
            ASSERT_EQ(rows.init(&image.rgb, kPQ, kernels), KEST_RESULT_OK);
            for (uint32_t y = 0; y < 2; ++y) {
                rows.read(y, out);
                for (uint32_t x = 0; x < 37; ++x) {
                    const uint32_t offsets[3] = { layout.offsetBytesR, layout.offsetBytesG, layout.offsetBytesB };
                    for (int k = 0; k < 3; ++k) {
                        // The layout gives byte offsets, so they are divided by the sample size to
                        // index 16-bit samples. In 16-bit ARGB, red is at byte 2, which is sample
                        // 1; in 8-bit BGRA, red is at byte 2 and sample 2.
                        const uint16_t s = samples[(y * 37 + x) * channels + offsets[k] / layout.channelBytes];
                        // Exact equality is required, so a looked-up value must be the very float
                        // that the transfer function returns for the sample.
                        ASSERT_EQ(out[k][x], kestToLinearFunction(kPQ)(static_cast<float>(s) / static_cast<float>(maxValue))) << x << ", " << y;
                    }
                }
            }
        }
    }
}

// Negative light in the converted rendition (xvYCC half floats, BT.709 into BT.2020) widens that
// rendition's offsets by the most negative converted value of each channel, up to 0.1. Threads
// find the same minima.
TEST(GainMapCompute, NegativeLightWidensOffsets)
{
    constexpr uint16_t kXvYCC = 11; // the BT.709 curve mirrored below 0
    RGBImage base(2, 1, 16, KEST_RGB_FORMAT_RGB, true);
    base.fill({ 0xB800, 0x0000, 0x0000, 0x3800, 0x3800, 0x3800 }); // (-0.5, 0, 0), (0.5, 0.5, 0.5)
    RGBImage alt(2, 1, 8, KEST_RGB_FORMAT_RGB);
    alt.fill({ 100, 100, 100, 200, 200, 200 });
    kestMatrix3x3 toWide;
    ASSERT_TRUE(kestRGBToRGBMatrix(kBT709, kBT2020, toWide));
    // Repeats by hand what the computation does to the first pixel, the only one with negative
    // light. The curve turns -0.5 into about -0.26.
    float red[3] = { kestToLinearFunction(kXvYCC)(-0.5f), 0.0f, 0.0f };
    // Without light below -0.1 the cap on the offset might never be reached, so this confirms that
    // the input is strong enough.
    ASSERT_LT(red[0], -0.1f);
    kestLinearRGBConvertColorSpace(red, toWide);
    for (int32_t threads : { 1, 2 }) {
        base.rgb.maxThreads = threads;
        GainMapPtr gainMap = requestGainMap(2, 1, KEST_PIXEL_FORMAT_YUV444);
        kestDiagnostics diag = {};
        ASSERT_EQ(kestRGBImageComputeGainMap(&base.rgb, kBT709, kXvYCC, &alt.rgb, kBT2020, kSRGB, gainMap.get(), &diag), KEST_RESULT_OK)
            << diag.error;
        EXPECT_FALSE(gainMap->useBaseColorSpace);
        for (int c = 0; c < 3; ++c) {
            ASSERT_LT(red[c], 0.0f);
            // Converted to BT.2020, the pixel is about (-0.163, -0.018, -0.004). Red would need
            // 1/64 + 0.163 = 0.179 and is held at 0.1, while green gets about 0.034 and blue about
            // 0.020.
            EXPECT_NEAR(value(gainMap->baseOffset[c]), std::min(1.0 / 64 - red[c], 0.1), 1e-6);
            // The alternate is already in the wider primaries and has no negative light, so its
            // offsets keep the default.
            EXPECT_NEAR(value(gainMap->alternateOffset[c]), 1.0 / 64, 1e-9);
        }
    }
}
