#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "pixel/gain_map_test_helpers.h"
#include "support/alloc_failure.h"

using namespace kest_test;

namespace {

constexpr uint16_t kBT709 = 1;
constexpr uint16_t kBT2020 = 9;
constexpr uint16_t kLinear = 8;
constexpr uint16_t kSRGB = 13;
constexpr uint16_t kPQ = 16;

// The numbers most hand-worked cases share: log2 gains from 0 to 2 (a factor 1 to 4), gamma 1,
// no offsets, SDR base (headroom 0) and an alternate with headroom 2.
GainMapPtr simpleGainMap(const std::vector<uint8_t> & samples, uint32_t width = 1, uint32_t height = 1)
{
    GainMapPtr gainMap = makeGainMap({ 0, 1 }, { 2, 1 }, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 0, 1 }, { 2, 1 });
    gainMap->image = makeGainMapImage(width, height, samples).release();
    return gainMap;
}

struct Applied {
    kestResult result;
    std::string message;
};

// Applies to a one-row 8-bit RGB base with linear transfer, into 16-bit RGB with linear transfer
// (so that the expected samples are plain products), both exactly and through the tables.
Applied applyLinear(const std::vector<uint16_t> & baseSamples, const kestGainMap * gainMap, float headroom, RGBImage * out, bool exact)
{
    RGBImage base(static_cast<uint32_t>(baseSamples.size() / 3), 1, 8, KEST_RGB_FORMAT_RGB);
    base.fill(baseSamples);
    out->rgb.avoidAcceleratedPaths = exact ? KEST_TRUE : KEST_FALSE;
    kestDiagnostics diag = {};
    const kestResult result =
        kestRGBImageApplyGainMap(&base.rgb, kBT709, kLinear, gainMap, headroom, kBT709, kLinear, &out->rgb, nullptr, &diag);
    return { result, diag.error };
}

double halfToDouble(uint16_t half)
{
    const int exponent = (half >> 10) & 31;
    const double mantissa = half & 1023;
    const double magnitude = exponent == 0 ? mantissa * std::ldexp(1.0, -24) : (1024.0 + mantissa) * std::ldexp(1.0, exponent - 25);
    return (half & 0x8000) ? -magnitude : magnitude;
}

} // namespace

// Expected samples are worked out from ISO 21496-1: g = sample^(1/gamma),
// logBoost = (1 - g) min + g max, out = (base + baseOffset) 2^(w logBoost) - alternateOffset,
// w = clamp((H - baseH) / (altH - baseH), 0, 1), negated when altH < baseH; 16-bit output is
// trunc(out * 65535 + 0.5). The base code 51 is 0.2, 204 is 0.8.
TEST(GainMapApply, HandWorkedPixels)
{
    struct Case {
        const char * name;
        uint16_t base;
        uint8_t gain;
        kestUnsignedFraction gamma;
        kestSignedFraction baseOffset, alternateOffset;
        kestUnsignedFraction baseHeadroom, alternateHeadroom;
        float headroom;
        uint16_t expected;
    };
    const Case cases[] = {
        // w = 0: the base as it is, 0.2 * 65535.
        { "weight 0", 51, 255, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 0, 1 }, { 2, 1 }, 0.0f, 13107 },
        // w = 1/2, factor 2^(0.5 * 2) = 2: 0.4.
        { "weight 1/2", 51, 255, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 0, 1 }, { 2, 1 }, 1.0f, 26214 },
        // w = 1, factor 4: 0.8.
        { "weight 1", 51, 255, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 0, 1 }, { 2, 1 }, 2.0f, 52428 },
        // Headroom beyond the alternate's clamps to w = 1.
        { "weight clamped", 51, 255, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 0, 1 }, { 2, 1 }, 6.0f, 52428 },
        // Sample 128: g = 128/255, factor 2^(2 g) = 2.00544: 0.40109.
        { "mid sample", 51, 128, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 0, 1 }, { 2, 1 }, 2.0f, 26285 },
        // Gamma 2: g = sqrt(128/255) = 0.70849, factor 2^1.41698 = 2.6700: 0.53400.
        { "gamma 2", 51, 128, { 2, 1 }, { 0, 1 }, { 0, 1 }, { 0, 1 }, { 2, 1 }, 2.0f, 34999 },
        // Offsets 1/8 and 1/16 at w = 1/2: (0.2 + 0.125) * 2 - 0.0625 = 0.5875.
        { "offsets", 51, 255, { 1, 1 }, { 1, 8 }, { 1, 16 }, { 0, 1 }, { 2, 1 }, 1.0f, 38502 },
        // HDR base (baseH 2, altH 0) shown at headroom 0: w = -1, factor 1/4: 0.8 / 4 = 0.2.
        { "HDR base, weight -1", 204, 255, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 2, 1 }, { 0, 1 }, 0.0f, 13107 },
        // ... at headroom 1: w = -1/2, factor 1/2: 0.4.
        { "HDR base, weight -1/2", 204, 255, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 2, 1 }, { 0, 1 }, 1.0f, 26214 },
        // Equal headrooms: w = 0 whatever the display.
        { "equal headrooms", 51, 255, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 1, 1 }, { 1, 1 }, 5.0f, 13107 },
    };
    for (const Case & c : cases) {
        for (bool exact : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (exact ? " (exact)" : " (tables)"));
            GainMapPtr gainMap = makeGainMap({ 0, 1 }, { 2, 1 }, c.gamma, c.baseOffset, c.alternateOffset, c.baseHeadroom, c.alternateHeadroom);
            gainMap->image = makeGainMapImage(1, 1, { c.gain }).release();
            RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGB);
            const Applied applied = applyLinear({ c.base, c.base, c.base }, gainMap.get(), c.headroom, &out, exact);
            ASSERT_EQ(applied.result, KEST_RESULT_OK) << applied.message;
            for (uint32_t i = 0; i < 3; ++i) {
                EXPECT_NEAR(out.sample(0, i), c.expected, 1) << "channel " << i;
            }
        }
    }
}

// Each channel of a three-channel map scales its own channel; a one-channel map all three alike.
TEST(GainMapApply, ThreeChannelMapsScaleEachChannel)
{
    GainMapPtr gainMap = makeGainMap({ 0, 1 }, { 2, 1 }, { 1, 1 }, { 0, 1 }, { 0, 1 }, { 0, 1 }, { 2, 1 });
    gainMap->image = makeGainMapImage(1, 1, { 255 }, { 0 }, { 128 }).release();
    RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGB);
    const Applied applied = applyLinear({ 51, 51, 51 }, gainMap.get(), 2.0f, &out, false);
    ASSERT_EQ(applied.result, KEST_RESULT_OK) << applied.message;
    EXPECT_NEAR(out.sample(0, 0), 52428, 1); // factor 4
    EXPECT_NEAR(out.sample(0, 1), 13107, 1); // factor 1
    EXPECT_NEAR(out.sample(0, 2), 26285, 1); // factor 2^(2 * 128/255)
}

// sRGB white 4 times brighter is 812 cd/m2, PQ 0.729145 (ISO 21496-1 with SMPTE ST 2084); BT.709
// red in BT.2020 is (0.6274, 0.0691, 0.0164) in linear light.
TEST(GainMapApply, OutputTransferAndPrimaries)
{
    GainMapPtr gainMap = simpleGainMap({ 255 });
    RGBImage base(1, 1, 8, KEST_RGB_FORMAT_RGB);
    base.fill({ 255, 255, 255 });
    RGBImage pq(0, 0, 16, KEST_RGB_FORMAT_RGB);
    kestDiagnostics diag = {};
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), 2.0f, kBT709, kPQ, &pq.rgb, nullptr, &diag), KEST_RESULT_OK)
        << diag.error;
    EXPECT_NEAR(pq.sample(0, 0), 47785, 2);

    RGBImage red(1, 1, 8, KEST_RGB_FORMAT_RGB);
    red.fill({ 255, 0, 0 });
    RGBImage wide(0, 0, 16, KEST_RGB_FORMAT_RGB);
    ASSERT_EQ(kestRGBImageApplyGainMap(&red.rgb, kBT709, kSRGB, gainMap.get(), 0.0f, kBT2020, kLinear, &wide.rgb, nullptr, &diag), KEST_RESULT_OK)
        << diag.error;
    EXPECT_NEAR(wide.sample(0, 0) / 65535.0, 0.6274, 0.001);
    EXPECT_NEAR(wide.sample(0, 1) / 65535.0, 0.0691, 0.001);
    EXPECT_NEAR(wide.sample(0, 2) / 65535.0, 0.0164, 0.001);
}

// The interpolated output transfer stays within 2 levels of 65535 of the exact per-pixel formula,
// for every primaries and transfer pair of the colour tables, with a gain that crosses the whole
// range of the map.
TEST(GainMapApply, TablesMatchTheExactFormulaForEveryOutput)
{
    const uint16_t primaries[] = { 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 22 };
    const uint16_t transfers[] = { 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18 };
    constexpr uint32_t kWidth = 64;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> gains;
    for (uint32_t x = 0; x < kWidth; ++x) {
        const uint16_t v = static_cast<uint16_t>(x * 4);
        samples.insert(samples.end(), { v, static_cast<uint16_t>(255 - v), static_cast<uint16_t>(x * 37 % 256) });
        gains.push_back(static_cast<uint8_t>(x * 4));
    }
    RGBImage base(kWidth, 1, 8, KEST_RGB_FORMAT_RGB);
    base.fill(samples);
    GainMapPtr gainMap = makeGainMap({ -1, 1 }, { 4, 1 }, { 1, 1 }, { 1, 64 }, { 1, 64 }, { 0, 1 }, { 4, 1 });
    gainMap->image = makeGainMapImage(kWidth, 1, gains).release();
    for (uint16_t cp : primaries) {
        for (uint16_t tc : transfers) {
            SCOPED_TRACE("primaries " + std::to_string(cp) + ", transfer " + std::to_string(tc));
            RGBImage fast(0, 0, 16, KEST_RGB_FORMAT_RGB);
            RGBImage exact(0, 0, 16, KEST_RGB_FORMAT_RGB);
            exact.rgb.avoidAcceleratedPaths = KEST_TRUE;
            kestDiagnostics diag = {};
            ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), 3.0f, cp, tc, &fast.rgb, nullptr, &diag), KEST_RESULT_OK);
            ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), 3.0f, cp, tc, &exact.rgb, nullptr, &diag), KEST_RESULT_OK);
            int worst = 0;
            for (uint32_t i = 0; i < kWidth * 3; ++i) {
                worst = std::max(worst, std::abs(fast.sample(0, i) - exact.sample(0, i)));
            }
            EXPECT_LE(worst, 2);
        }
    }
}

// Layouts and depths: the same light read from and written to each of them.
TEST(GainMapApply, LayoutsDepthsAndHalfFloats)
{
    GainMapPtr gainMap = simpleGainMap({ 255 });
    kestDiagnostics diag = {};
    // 0.2 at w = 1/2 becomes 0.4 (half float 0x3666), read from 8-bit BGRA, 16-bit ARGB and half-float RGBA.
    struct BaseCase {
        const char * name;
        uint32_t depth;
        kestRGBFormat format;
        bool isFloat;
        std::vector<uint16_t> samples;
    };
    const BaseCase bases[] = {
        { "8-bit BGRA", 8, KEST_RGB_FORMAT_BGRA, false, { 51, 51, 51, 255 } },
        { "16-bit ARGB", 16, KEST_RGB_FORMAT_ARGB, false, { 65535, 13107, 13107, 13107 } },
        { "half RGBA", 16, KEST_RGB_FORMAT_RGBA, true, { 0x3266, 0x3266, 0x3266, 0x3c00 } }, // 0.19995
        { "gray", 8, KEST_RGB_FORMAT_GRAY, false, { 51 } },
    };
    for (const BaseCase & b : bases) {
        SCOPED_TRACE(b.name);
        RGBImage base(1, 1, b.depth, b.format, b.isFloat);
        base.fill(b.samples);
        RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGBA, true);
        ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kLinear, gainMap.get(), 1.0f, kBT709, kLinear, &out.rgb, nullptr, &diag), KEST_RESULT_OK)
            << diag.error;
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(out.sample(0, i), 0x3666, 2); // 0.4
        }
        EXPECT_EQ(out.sample(0, 3), 0x3c00); // alpha 1
    }

    // 0.8 written out: 8-bit RGB, 16-bit BGR, RGB 565 and 10-bit RGBA.
    RGBImage base(1, 1, 8, KEST_RGB_FORMAT_RGBA);
    base.fill({ 51, 51, 51, 128 });
    RGBImage out8(0, 0, 8, KEST_RGB_FORMAT_RGB);
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kLinear, gainMap.get(), 2.0f, kBT709, kLinear, &out8.rgb, nullptr, &diag), KEST_RESULT_OK);
    EXPECT_EQ(out8.sample(0, 0), 204);
    RGBImage out565(0, 0, 8, KEST_RGB_FORMAT_RGB_565);
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kLinear, gainMap.get(), 2.0f, kBT709, kLinear, &out565.rgb, nullptr, &diag),
              KEST_RESULT_OK);
    uint16_t packed;
    memcpy(&packed, out565.rgb.pixels, 2);
    EXPECT_EQ(packed, (204 >> 3) << 11 | (204 >> 2) << 5 | (204 >> 3));
    RGBImage out10(0, 0, 10, KEST_RGB_FORMAT_RGBA);
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kLinear, gainMap.get(), 2.0f, kBT709, kLinear, &out10.rgb, nullptr, &diag),
              KEST_RESULT_OK);
    EXPECT_EQ(out10.sample(0, 0), 818); // 0.8 * 1023
    EXPECT_EQ(out10.sample(0, 3), 514); // alpha 128/255 carried over
}

// The chunked loops (vector kernels where the CPU has them) against the pixel loop with the
// exact formula, for the layouts they take: a width that leaves partial chunks and partial vectors,
// primaries converted on both sides of the gain, every output depth.
TEST(GainMapApply, ChunkedLoopsMatchThePixelLoop)
{
    constexpr uint32_t kWidth = 263, kHeight = 2;
    std::vector<uint8_t> r(kWidth * kHeight), g(kWidth * kHeight), b(kWidth * kHeight);
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
        r[i] = static_cast<uint8_t>(i * 7);
        g[i] = static_cast<uint8_t>(255 - i * 3);
        b[i] = static_cast<uint8_t>(i * 29 + 5);
    }
    GainMapPtr gainMap = makeGainMap({ -1, 2 }, { 3, 1 }, { 1, 2 }, { 1, 64 }, { 1, 32 }, { 0, 1 }, { 3, 1 });
    gainMap->image = makeGainMapImage(kWidth, kHeight, r, g, b).release();
    gainMap->useBaseColorSpace = KEST_FALSE;
    gainMap->altColorPrimaries = kBT2020;
    struct Layout {
        uint32_t depth;
        kestRGBFormat format;
        bool isFloat;
    };
    const Layout bases[] = { { 8, KEST_RGB_FORMAT_RGBA, false }, { 8, KEST_RGB_FORMAT_ABGR, false }, { 8, KEST_RGB_FORMAT_BGR, false },
                             { 16, KEST_RGB_FORMAT_ARGB, false }, { 16, KEST_RGB_FORMAT_RGBA, true } };
    const Layout outputs[] = { { 16, KEST_RGB_FORMAT_RGBA, false }, { 16, KEST_RGB_FORMAT_BGR, false }, { 8, KEST_RGB_FORMAT_ARGB, false },
                               { 10, KEST_RGB_FORMAT_RGBA, false }, { 16, KEST_RGB_FORMAT_BGRA, true } };
    for (const Layout & in : bases) {
        const uint32_t channels = kestRGBFormatChannelCount(in.format);
        std::vector<uint16_t> samples(kWidth * kHeight * channels);
        for (size_t i = 0; i < samples.size(); ++i) {
            const uint32_t v = static_cast<uint32_t>(i * 2654435761u >> 8);
            samples[i] = static_cast<uint16_t>(in.isFloat ? 0x2000 + v % 0x1c00 : (in.depth == 8 ? v % 256 : v % 65536));
        }
        RGBImage base(kWidth, kHeight, in.depth, in.format, in.isFloat);
        base.fill(samples);
        for (const Layout & outLayout : outputs) {
            for (uint16_t tc : { kPQ, kSRGB, kLinear }) {
                SCOPED_TRACE("base " + std::to_string(in.format) + "/" + std::to_string(in.depth) + (in.isFloat ? "f" : "") + ", output " +
                             std::to_string(outLayout.format) + "/" + std::to_string(outLayout.depth) + (outLayout.isFloat ? "f" : "") +
                             ", transfer " + std::to_string(tc));
                RGBImage fast(0, 0, outLayout.depth, outLayout.format, outLayout.isFloat);
                RGBImage exact(0, 0, outLayout.depth, outLayout.format, outLayout.isFloat);
                exact.rgb.avoidAcceleratedPaths = KEST_TRUE;
                kestContentLightLevelInformationBox fastLevels = {}, exactLevels = {};
                kestDiagnostics diag = {};
                ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), 2.0f, kBT709, tc, &fast.rgb, &fastLevels, &diag),
                          KEST_RESULT_OK);
                ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), 2.0f, kBT709, tc, &exact.rgb, &exactLevels, &diag),
                          KEST_RESULT_OK);
                const uint32_t perRow = kWidth * kestRGBFormatChannelCount(outLayout.format);
                double worst = 0.0;
                for (uint32_t y = 0; y < kHeight; ++y) {
                    for (uint32_t i = 0; i < perRow; ++i) {
                        double a = fast.sample(y, i), e = exact.sample(y, i);
                        if (outLayout.isFloat) {
                            // Half floats: two levels of 65535, plus one step of the half's own precision.
                            a = halfToDouble(fast.sample(y, i));
                            e = halfToDouble(exact.sample(y, i));
                            worst = std::max(worst, std::fabs(a - e) / (2.0 / 65535.0 + std::fabs(e) / 1024.0));
                        } else {
                            worst = std::max(worst, std::fabs(a - e) / 2.0);
                        }
                    }
                }
                EXPECT_LE(worst, 1.0);
                EXPECT_NEAR(fastLevels.maxCLL, exactLevels.maxCLL, 1);
                EXPECT_NEAR(fastLevels.maxPALL, exactLevels.maxPALL, 1);
            }
        }
    }
}

// At the base headroom nothing is computed: same layout gives the base's bytes, another layout
// the base re-encoded; clli is left alone in both.
TEST(GainMapApply, WeightZeroCopiesOrReencodesTheBase)
{
    GainMapPtr gainMap = simpleGainMap({ 255 });
    RGBImage base(2, 1, 8, KEST_RGB_FORMAT_RGBA);
    base.fill({ 10, 20, 30, 40, 250, 128, 0, 255 });
    kestContentLightLevelInformationBox clli = { 7, 9 };
    kestDiagnostics diag = {};
    RGBImage same(0, 0, 8, KEST_RGB_FORMAT_RGBA);
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), 0.0f, kBT709, kSRGB, &same.rgb, &clli, &diag), KEST_RESULT_OK);
    EXPECT_EQ(memcmp(same.rgb.pixels, base.rgb.pixels, 8), 0);
    RGBImage wider(0, 0, 16, KEST_RGB_FORMAT_RGBA);
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), 0.0f, kBT709, kSRGB, &wider.rgb, &clli, &diag), KEST_RESULT_OK);
    EXPECT_EQ(wider.sample(0, 0), 10 * 257);
    EXPECT_EQ(wider.sample(0, 7), 65535);
    EXPECT_EQ(clli.maxCLL, 7);
    EXPECT_EQ(clli.maxPALL, 9);
}

// maxCLL is the brightest linear value and maxPALL the mean of each pixel's brightest channel,
// both times 203 cd/m2: pixels 0.8 and 0.2 times 4 give 649.6 and 406.
TEST(GainMapApply, ContentLightLevels)
{
    GainMapPtr gainMap = simpleGainMap({ 255, 255 }, 2, 1);
    RGBImage base(2, 1, 8, KEST_RGB_FORMAT_RGB);
    base.fill({ 204, 0, 0, 51, 51, 51 });
    RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGB);
    kestContentLightLevelInformationBox clli = {};
    kestDiagnostics diag = {};
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kLinear, gainMap.get(), 2.0f, kBT709, kPQ, &out.rgb, &clli, &diag), KEST_RESULT_OK);
    EXPECT_EQ(clli.maxCLL, 650);
    EXPECT_EQ(clli.maxPALL, 406);
}

// A gain map of another size is scaled to the base first: a 2x1 map over a 4x2 base gives the
// outer columns the outer samples.
TEST(GainMapApply, GainMapOfAnotherSize)
{
    GainMapPtr gainMap = simpleGainMap({ 0, 255 }, 2, 1);
    RGBImage base(4, 2, 8, KEST_RGB_FORMAT_RGB);
    base.fill(std::vector<uint16_t>(4 * 2 * 3, 51));
    RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGB);
    kestDiagnostics diag = {};
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kLinear, gainMap.get(), 2.0f, kBT709, kLinear, &out.rgb, nullptr, &diag), KEST_RESULT_OK)
        << diag.error;
    ASSERT_EQ(out.rgb.width, 4u);
    for (uint32_t y = 0; y < 2; ++y) {
        EXPECT_NEAR(out.sample(y, 0), 13107, 1);
        EXPECT_NEAR(out.sample(y, 9), 52428, 1);
    }
}

// Row slices over threads give the same bytes, light levels and first NaN as one thread.
TEST(GainMapApply, ThreadsChangeNothing)
{
    constexpr uint32_t kWidth = 40, kHeight = 70;
    std::vector<uint16_t> samples(kWidth * kHeight * 3);
    std::vector<uint8_t> gains(kWidth * kHeight);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<uint16_t>(1 + i * 7 % 255);
    }
    for (size_t i = 0; i < gains.size(); ++i) {
        gains[i] = static_cast<uint8_t>(i * 13 % 256);
    }
    RGBImage base(kWidth, kHeight, 8, KEST_RGB_FORMAT_RGB);
    base.fill(samples);
    GainMapPtr gainMap = simpleGainMap(gains, kWidth, kHeight);
    RGBImage one(0, 0, 16, KEST_RGB_FORMAT_RGBA);
    RGBImage four(0, 0, 16, KEST_RGB_FORMAT_RGBA);
    four.rgb.maxThreads = 4;
    kestContentLightLevelInformationBox clliOne = {}, clliFour = {};
    kestDiagnostics diag = {};
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), 1.5f, kBT2020, kPQ, &one.rgb, &clliOne, &diag), KEST_RESULT_OK);
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), 1.5f, kBT2020, kPQ, &four.rgb, &clliFour, &diag), KEST_RESULT_OK);
    EXPECT_EQ(memcmp(one.rgb.pixels, four.rgb.pixels, static_cast<size_t>(one.rgb.rowBytes) * kHeight), 0);
    EXPECT_EQ(clliOne.maxCLL, clliFour.maxCLL);
    EXPECT_EQ(clliOne.maxPALL, clliFour.maxPALL);

    // Black base samples with no base offset and an infinite gain: 0 x inf. The first such pixel
    // in raster order is reported, whichever slice meets it.
    base.set(69, 5 * 3 + 1, 0);
    base.set(40, 3 * 3 + 1, 0);
    for (size_t i = 0; i < gains.size(); ++i) {
        gains[i] = 255;
    }
    GainMapPtr saturated = simpleGainMap(gains, kWidth, kHeight);
    for (int c = 0; c < 3; ++c) {
        saturated->gainMapMax[c] = { INT32_MAX, 1 };
    }
    for (int32_t threads : { 1, 4 }) {
        RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGBA);
        out.rgb.maxThreads = threads;
        EXPECT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, saturated.get(), 1.5f, kBT709, kPQ, &out.rgb, nullptr, &diag),
                  KEST_RESULT_INVALID_TONE_MAPPED_IMAGE);
        EXPECT_STREQ(diag.error, "Degenerate gain map parameters produce NaN at pixel (3, 40)");
    }
}

// A half-size gray gain map is doubled band by band on every thread: the same bytes and light
// levels as the gain map scaled to the base's size beforehand, for heights that end bands early
// and thread counts that share them unevenly.
TEST(GainMapApply, HalfSizeGainMapDoubledInBands)
{
    for (uint32_t height : { 2u, 34u, 98u }) {
        for (int32_t threads : { 1, 3 }) {
            SCOPED_TRACE("height " + std::to_string(height) + ", threads " + std::to_string(threads));
            constexpr uint32_t kWidth = 70;
            std::vector<uint16_t> samples(kWidth * height * 4);
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<uint16_t>(i * 2654435761u >> 24);
            }
            std::vector<uint8_t> gains(kWidth / 2 * (height / 2));
            for (size_t i = 0; i < gains.size(); ++i) {
                gains[i] = static_cast<uint8_t>(i * 40503u >> 4);
            }
            RGBImage base(kWidth, height, 8, KEST_RGB_FORMAT_RGBA);
            base.fill(samples);
            GainMapPtr half = simpleGainMap(gains, kWidth / 2, height / 2);
            GainMapPtr whole = simpleGainMap(gains, kWidth / 2, height / 2);
            kestDiagnostics diag = {};
            ASSERT_EQ(kestImageScale(whole->image, kWidth, height, &diag), KEST_RESULT_OK);
            RGBImage fromHalf(0, 0, 16, KEST_RGB_FORMAT_RGBA), fromWhole(0, 0, 16, KEST_RGB_FORMAT_RGBA);
            fromHalf.rgb.maxThreads = threads;
            kestContentLightLevelInformationBox halfLevels = {}, wholeLevels = {};
            ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, half.get(), 1.5f, kBT2020, kPQ, &fromHalf.rgb, &halfLevels, &diag),
                      KEST_RESULT_OK);
            ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, whole.get(), 1.5f, kBT2020, kPQ, &fromWhole.rgb, &wholeLevels, &diag),
                      KEST_RESULT_OK);
            EXPECT_EQ(memcmp(fromHalf.rgb.pixels, fromWhole.rgb.pixels, static_cast<size_t>(fromWhole.rgb.rowBytes) * height), 0);
            EXPECT_EQ(halfLevels.maxCLL, wholeLevels.maxCLL);
            EXPECT_EQ(halfLevels.maxPALL, wholeLevels.maxPALL);
        }
    }
}

namespace {

struct BadCase {
    const char * name;
    float headroom;
    std::function<void(kestGainMap *, kestRGBImage *)> change; // may be null
    kestResult result;
    const char * message;
};

} // namespace

// Refused input: the documented result and message, and the output never described as written.
TEST(GainMapApply, RefusedInput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const BadCase cases[] = {
        { "negative headroom", -1.0f, nullptr, KEST_RESULT_INVALID_ARGUMENT, "hdrHeadroom should be >= 0, got -1.000000" },
        { "NaN headroom", nan, nullptr, KEST_RESULT_INVALID_ARGUMENT, "hdrHeadroom should be >= 0, got nan" },
        { "no gain map image", 1.0f, [](kestGainMap * g, kestRGBImage *) { kestImageDestroy(g->image); g->image = nullptr; },
          KEST_RESULT_INVALID_ARGUMENT, "NULL input image" },
        { "gamma 0", 1.0f, [](kestGainMap * g, kestRGBImage *) { g->gainMapGamma[1] = { 0, 1 }; }, KEST_RESULT_INVALID_ARGUMENT,
          "Per-channel gamma is 0 in gain map metadata" },
        { "max below min", 1.0f, [](kestGainMap * g, kestRGBImage *) { g->gainMapMin[0] = { 3, 1 }; }, KEST_RESULT_INVALID_ARGUMENT,
          "Per-channel max is less than per-channel min in gain map metadata" },
        { "headroom denominator 0", 1.0f, [](kestGainMap * g, kestRGBImage *) { g->alternateHdrHeadroom = { 2, 0 }; },
          KEST_RESULT_INVALID_ARGUMENT, "Headroom denominator is 0 in gain map metadata" },
        { "9-bit output", 1.0f, [](kestGainMap *, kestRGBImage * out) { out->depth = 9; }, KEST_RESULT_NOT_IMPLEMENTED,
          "Unsupported RGB color space" },
        { "8-bit half floats", 1.0f, [](kestGainMap *, kestRGBImage * out) { out->isFloat = KEST_TRUE; }, KEST_RESULT_NOT_IMPLEMENTED,
          "Unsupported RGB color space" },
    };
    for (const BadCase & c : cases) {
        SCOPED_TRACE(c.name);
        GainMapPtr gainMap = simpleGainMap({ 255 });
        RGBImage base(1, 1, 8, KEST_RGB_FORMAT_RGB);
        base.fill({ 51, 51, 51 });
        RGBImage out(0, 0, 8, KEST_RGB_FORMAT_RGB);
        if (c.change) {
            c.change(gainMap.get(), &out.rgb);
        }
        kestDiagnostics diag = {};
        EXPECT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), c.headroom, kBT709, kPQ, &out.rgb, nullptr, &diag), c.result);
        EXPECT_STREQ(diag.error, c.message);
    }

    kestDiagnostics diag = {};
    RGBImage out(0, 0, 8, KEST_RGB_FORMAT_RGB);
    EXPECT_EQ(kestRGBImageApplyGainMap(nullptr, kBT709, kSRGB, nullptr, 1.0f, kBT709, kPQ, &out.rgb, nullptr, &diag), KEST_RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(diag.error, "NULL input image");
}

// Infinite gains are not errors: they pass through the output transfer and its clamp.
TEST(GainMapApply, InfiniteGainsSaturate)
{
    GainMapPtr gainMap = simpleGainMap({ 255 });
    for (int c = 0; c < 3; ++c) {
        gainMap->gainMapMax[c] = { INT32_MAX, 1 };
    }
    RGBImage base(1, 1, 8, KEST_RGB_FORMAT_RGB);
    base.fill({ 51, 51, 51 });
    RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGB);
    kestDiagnostics diag = {};
    ASSERT_EQ(kestRGBImageApplyGainMap(&base.rgb, kBT709, kSRGB, gainMap.get(), 2.0f, kBT709, kPQ, &out.rgb, nullptr, &diag), KEST_RESULT_OK);
    EXPECT_EQ(out.sample(0, 0), 65535);
}

// A YUV base may be converted into the output's own memory and tone mapped in place (weight 0), or
// band by band inside the slices (weight 1): the result is the same as from a separately converted
// base, for rows of several chunks, outputs as wide as the base's RGB or wider, and two threads.
TEST(GainMapApply, YUVBaseConvertedInPlace)
{
    constexpr uint32_t kWidth = 600, kHeight = 34;
    OwnedImagePtr base(kestImageCreate(kWidth, kHeight, 8, KEST_PIXEL_FORMAT_YUV420));
    base->yuvRange = KEST_RANGE_FULL;
    base->matrixCoefficients = 1;
    base->colorPrimaries = kBT709;
    base->transferCharacteristics = kSRGB;
    ASSERT_EQ(kestImageAllocatePlanes(base.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    for (int p = 0; p < 3; ++p) {
        const kestChannelIndex c = static_cast<kestChannelIndex>(p);
        for (uint32_t y = 0; y < kestImagePlaneHeight(base.get(), c); ++y) {
            for (uint32_t x = 0; x < kestImagePlaneWidth(base.get(), c); ++x) {
                kestImagePlane(base.get(), c)[y * kestImagePlaneRowBytes(base.get(), c) + x] = static_cast<uint8_t>((x * 7 + y * 13 + p * 50) % 256);
            }
        }
    }
    std::vector<uint8_t> gains(kWidth * kHeight);
    for (size_t i = 0; i < gains.size(); ++i) {
        gains[i] = static_cast<uint8_t>(i * 11 % 256);
    }
    GainMapPtr gainMap = simpleGainMap(gains, kWidth, kHeight);
    RGBImage baseRGB(0, 0, 8, KEST_RGB_FORMAT_RGBA);
    kestRGBImageSetDefaults(&baseRGB.rgb, base.get());
    ASSERT_EQ(kestRGBImageAllocatePixels(&baseRGB.rgb), KEST_RESULT_OK);
    ASSERT_EQ(kestImageYUVToRGB(base.get(), &baseRGB.rgb), KEST_RESULT_OK);
    struct Output {
        uint32_t depth;
        kestRGBFormat format;
    };
    for (const Output & o : { Output{ 16, KEST_RGB_FORMAT_RGBA }, Output{ 16, KEST_RGB_FORMAT_BGR }, Output{ 8, KEST_RGB_FORMAT_RGBA } }) {
        for (float headroom : { 0.0f, 2.0f }) {
            SCOPED_TRACE("format " + std::to_string(o.format) + ", depth " + std::to_string(o.depth) + ", headroom " + std::to_string(headroom));
            RGBImage fromYUV(0, 0, o.depth, o.format);
            RGBImage fromRGB(0, 0, o.depth, o.format);
            fromYUV.rgb.maxThreads = 2;
            kestContentLightLevelInformationBox levelsYUV = {}, levelsRGB = {};
            kestDiagnostics diag = {};
            ASSERT_EQ(kestImageApplyGainMap(base.get(), gainMap.get(), headroom, kBT2020, kPQ, &fromYUV.rgb, &levelsYUV, &diag), KEST_RESULT_OK)
                << diag.error;
            ASSERT_EQ(kestRGBImageApplyGainMap(&baseRGB.rgb, kBT709, kSRGB, gainMap.get(), headroom, kBT2020, kPQ, &fromRGB.rgb, &levelsRGB, &diag),
                      KEST_RESULT_OK);
            const size_t rowSize = static_cast<size_t>(kWidth) * kestRGBImagePixelSize(&fromRGB.rgb);
            for (uint32_t y = 0; y < kHeight; ++y) {
                ASSERT_EQ(memcmp(fromYUV.rgb.pixels + y * fromYUV.rgb.rowBytes, fromRGB.rgb.pixels + y * fromRGB.rgb.rowBytes, rowSize), 0) << "row " << y;
            }
            EXPECT_EQ(levelsYUV.maxCLL, levelsRGB.maxCLL);
            EXPECT_NEAR(levelsYUV.maxPALL, levelsRGB.maxPALL, 1);
        }
    }
}

// A YUV base with a gain map is converted band by band inside the row slices: every band row
// comes out as from the whole image's conversion (with its default, bilinear, chroma upsampling,
// which reads 4:2:0 chroma rows across band edges), whatever the chroma subsampling, with slices
// starting on odd rows, a last band of one row, a deeper base and a gain map of another size.
TEST(GainMapApply, YUVBaseConvertedInBands)
{
    struct Case {
        kestPixelFormat format;
        uint32_t depth;
        uint32_t height;
        int32_t threads;
        bool halfSizeGainMap;
    };
    const Case cases[] = {
        { KEST_PIXEL_FORMAT_YUV420, 8, 34, 2, false },
        { KEST_PIXEL_FORMAT_YUV420, 8, 70, 3, true },
        { KEST_PIXEL_FORMAT_YUV420, 8, 33, 1, false },
        { KEST_PIXEL_FORMAT_YUV420, 8, 49, 3, false },
        { KEST_PIXEL_FORMAT_YUV420, 10, 50, 2, true },
        { KEST_PIXEL_FORMAT_YUV422, 8, 35, 2, false },
        { KEST_PIXEL_FORMAT_YUV444, 8, 34, 2, false },
        { KEST_PIXEL_FORMAT_YUV400, 8, 34, 2, false },
    };
    constexpr uint32_t kWidth = 300;
    for (const Case & c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + ", depth " + std::to_string(c.depth) + ", height " + std::to_string(c.height) +
                     ", threads " + std::to_string(c.threads));
        OwnedImagePtr base(kestImageCreate(kWidth, c.height, c.depth, c.format));
        base->yuvRange = KEST_RANGE_FULL;
        base->matrixCoefficients = 1;
        base->colorPrimaries = kBT709;
        base->transferCharacteristics = kSRGB;
        ASSERT_EQ(kestImageAllocatePlanes(base.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
        const int planes = c.format == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
        for (int p = 0; p < planes; ++p) {
            const kestChannelIndex channel = static_cast<kestChannelIndex>(p);
            for (uint32_t y = 0; y < kestImagePlaneHeight(base.get(), channel); ++y) {
                uint8_t * row = kestImagePlane(base.get(), channel) + y * kestImagePlaneRowBytes(base.get(), channel);
                for (uint32_t x = 0; x < kestImagePlaneWidth(base.get(), channel); ++x) {
                    const uint32_t v = (x * 7 + y * 29 + p * 50) % (1u << c.depth);
                    if (c.depth > 8) {
                        const uint16_t sample = static_cast<uint16_t>(v);
                        memcpy(row + 2 * x, &sample, sizeof(sample));
                    } else {
                        row[x] = static_cast<uint8_t>(v);
                    }
                }
            }
        }
        const uint32_t gainWidth = c.halfSizeGainMap ? kWidth / 2 : kWidth;
        const uint32_t gainHeight = c.halfSizeGainMap ? c.height / 2 : c.height;
        std::vector<uint8_t> gains(gainWidth * gainHeight);
        for (size_t i = 0; i < gains.size(); ++i) {
            gains[i] = static_cast<uint8_t>(i * 11 % 256);
        }
        GainMapPtr gainMap = simpleGainMap(gains, gainWidth, gainHeight);

        RGBImage baseRGB(0, 0, 8, KEST_RGB_FORMAT_RGBA);
        kestRGBImageSetDefaults(&baseRGB.rgb, base.get());
        ASSERT_EQ(kestRGBImageAllocatePixels(&baseRGB.rgb), KEST_RESULT_OK);
        ASSERT_EQ(kestImageYUVToRGB(base.get(), &baseRGB.rgb), KEST_RESULT_OK);
        RGBImage fromYUV(0, 0, 16, KEST_RGB_FORMAT_RGBA);
        RGBImage fromRGB(0, 0, 16, KEST_RGB_FORMAT_RGBA);
        fromYUV.rgb.maxThreads = c.threads;
        kestContentLightLevelInformationBox levelsYUV = {}, levelsRGB = {};
        kestDiagnostics diag = {};
        ASSERT_EQ(kestImageApplyGainMap(base.get(), gainMap.get(), 1.5f, kBT2020, kPQ, &fromYUV.rgb, &levelsYUV, &diag), KEST_RESULT_OK) << diag.error;
        ASSERT_EQ(kestRGBImageApplyGainMap(&baseRGB.rgb, kBT709, kSRGB, gainMap.get(), 1.5f, kBT2020, kPQ, &fromRGB.rgb, &levelsRGB, &diag), KEST_RESULT_OK)
            << diag.error;
        const size_t rowSize = static_cast<size_t>(kWidth) * kestRGBImagePixelSize(&fromRGB.rgb);
        for (uint32_t y = 0; y < c.height; ++y) {
            ASSERT_EQ(memcmp(fromYUV.rgb.pixels + y * fromYUV.rgb.rowBytes, fromRGB.rgb.pixels + y * fromRGB.rgb.rowBytes, rowSize), 0) << "row " << y;
        }
        EXPECT_EQ(levelsYUV.maxCLL, levelsRGB.maxCLL);
        EXPECT_NEAR(levelsYUV.maxPALL, levelsRGB.maxPALL, 1);
    }
}

// The YUV entry point: ICC profiles are refused, and the base converts with its own description.
TEST(GainMapApply, YUVBaseImage)
{
    GainMapPtr gainMap = simpleGainMap({ 255 });
    OwnedImagePtr base(kestImageCreate(2, 2, 8, KEST_PIXEL_FORMAT_YUV444));
    base->yuvRange = KEST_RANGE_FULL;
    base->matrixCoefficients = 0; // GBR: samples reach RGB unchanged
    base->colorPrimaries = kBT709;
    base->transferCharacteristics = kLinear;
    ASSERT_EQ(kestImageAllocatePlanes(base.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    for (int p = 0; p < 3; ++p) {
        for (uint32_t y = 0; y < 2; ++y) {
            memset(base->yuvPlanes[p] + y * base->yuvRowBytes[p], 51, 2);
        }
    }
    RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGB);
    kestDiagnostics diag = {};
    ASSERT_EQ(kestImageApplyGainMap(base.get(), gainMap.get(), 2.0f, kBT709, kLinear, &out.rgb, nullptr, &diag), KEST_RESULT_OK) << diag.error;
    EXPECT_NEAR(out.sample(1, 3), 52428, 1);

    const uint8_t icc[4] = { 1, 2, 3, 4 };
    ASSERT_EQ(kestRWDataSet(&gainMap->altICC, icc, sizeof(icc)), KEST_RESULT_OK);
    EXPECT_EQ(kestImageApplyGainMap(base.get(), gainMap.get(), 2.0f, kBT709, kLinear, &out.rgb, nullptr, &diag), KEST_RESULT_NOT_IMPLEMENTED);
    EXPECT_STREQ(diag.error, "Tone mapping for images with ICC profiles is not supported");
}

// Every allocation may fail: the failure is reported and nothing leaks (the sanitizer build
// checks the latter).
TEST(GainMapApply, AllocationFailures)
{
    OwnedImagePtr base(kestImageCreate(8, 8, 8, KEST_PIXEL_FORMAT_YUV420));
    ASSERT_EQ(kestImageAllocatePlanes(base.get(), KEST_PLANES_YUV), KEST_RESULT_OK);
    GainMapPtr gainMap = simpleGainMap({ 10, 200, 30, 90 }, 2, 2);
    auto apply = [&]() {
        RGBImage out(0, 0, 16, KEST_RGB_FORMAT_RGBA);
        kestDiagnostics diag = {};
        return kestImageApplyGainMap(base.get(), gainMap.get(), 1.0f, kBT2020, kPQ, &out.rgb, nullptr, &diag);
    };
    const uint64_t allocations = countAllocations([&]() { EXPECT_EQ(apply(), KEST_RESULT_OK); });
    ASSERT_GT(allocations, 3u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        ScopedAllocationFailure failure(n);
        EXPECT_NE(apply(), KEST_RESULT_OK) << "allocation " << n;
    }
}
