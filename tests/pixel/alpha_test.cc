#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kest/kest.h"

namespace {

// An RGB image over a test-owned buffer that ends exactly after the last pixel of the last
// row, so that any access past it is caught by the sanitizer build.
struct RGBBuffer {
    std::vector<uint8_t> bytes;
    kestRGBImage rgb {};

    RGBBuffer(uint32_t width, uint32_t height, uint32_t depth, kestRGBFormat format, uint32_t padding = 0)
    {
        rgb.width = width;
        rgb.height = height;
        rgb.depth = depth;
        rgb.format = format;
        rgb.maxThreads = 1;
        const uint32_t rowSize = width * kestRGBImagePixelSize(&rgb);
        rgb.rowBytes = rowSize + padding;
        bytes.assign(static_cast<size_t>(rgb.rowBytes) * (height - 1) + rowSize, 0xEE);
        rgb.pixels = bytes.data();
    }

    uint32_t get(uint32_t x, uint32_t y, uint32_t channel) const
    {
        const uint8_t * p = pixel(x, y) + channel * sampleBytes();
        if (rgb.depth > 8) {
            uint16_t v;
            memcpy(&v, p, 2);
            return v;
        }
        return *p;
    }
    void set(uint32_t x, uint32_t y, uint32_t channel, uint32_t value)
    {
        uint8_t * p = pixel(x, y) + channel * sampleBytes();
        if (rgb.depth > 8) {
            const uint16_t v = static_cast<uint16_t>(value);
            memcpy(p, &v, 2);
        } else {
            *p = static_cast<uint8_t>(value);
        }
    }
    void setPixel(uint32_t x, uint32_t y, const std::vector<uint32_t> & samples)
    {
        uint32_t channel = 0;
        for (uint32_t s : samples) {
            set(x, y, channel++, s);
        }
    }
    std::vector<uint32_t> getPixel(uint32_t x, uint32_t y) const
    {
        std::vector<uint32_t> samples;
        for (uint32_t c = 0; c < kestRGBFormatChannelCount(rgb.format); ++c) {
            samples.push_back(get(x, y, c));
        }
        return samples;
    }

private:
    uint32_t sampleBytes() const { return rgb.depth > 8 ? 2 : 1; }
    uint8_t * pixel(uint32_t x, uint32_t y) { return rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes + x * kestRGBImagePixelSize(&rgb); }
    const uint8_t * pixel(uint32_t x, uint32_t y) const
    {
        return rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes + x * kestRGBImagePixelSize(&rgb);
    }
};

using Samples = std::vector<uint32_t>;

struct AlphaCase {
    uint32_t depth;
    kestRGBFormat format;
    Samples input;
    Samples expected;
};

void runAlphaCases(const std::vector<AlphaCase> & cases, kestResult (*operation)(kestRGBImage *))
{
    for (const AlphaCase & c : cases) {
        RGBBuffer buffer(1, 1, c.depth, c.format);
        buffer.setPixel(0, 0, c.input);
        ASSERT_EQ(operation(&buffer.rgb), KEST_RESULT_OK);
        EXPECT_EQ(buffer.getPixel(0, 0), c.expected) << "depth " << c.depth << " format " << c.format << " input "
                                                      << testing::PrintToString(c.input);
    }
}

} // namespace

TEST(PremultiplyAlpha, KnownPixels)
{
    runAlphaCases(
        {
            { 8, KEST_RGB_FORMAT_RGBA, { 200, 100, 50, 128 }, { 100, 50, 25, 128 } },
            { 8, KEST_RGB_FORMAT_BGRA, { 200, 100, 50, 0 }, { 0, 0, 0, 0 } },
            { 8, KEST_RGB_FORMAT_RGBA, { 200, 100, 50, 255 }, { 200, 100, 50, 255 } },
            { 8, KEST_RGB_FORMAT_ARGB, { 128, 200, 100, 50 }, { 128, 100, 50, 25 } },
            { 8, KEST_RGB_FORMAT_ABGR, { 1, 255, 128, 127 }, { 1, 1, 1, 0 } },
            { 8, KEST_RGB_FORMAT_GRAYA, { 200, 128 }, { 100, 128 } },
            { 8, KEST_RGB_FORMAT_AGRAY, { 128, 200 }, { 128, 100 } },
            { 10, KEST_RGB_FORMAT_RGBA, { 1000, 500, 3, 1023 }, { 1000, 500, 3, 1023 } },
            { 10, KEST_RGB_FORMAT_RGBA, { 1000, 500, 3, 512 }, { 500, 250, 2, 512 } },
            // Alpha above the depth's maximum counts as opaque.
            { 10, KEST_RGB_FORMAT_GRAYA, { 1000, 2000 }, { 1000, 2000 } },
            { 16, KEST_RGB_FORMAT_ARGB, { 32768, 65535, 1000, 0 }, { 32768, 32768, 500, 0 } },
            { 16, KEST_RGB_FORMAT_RGBA, { 65535, 1, 2, 0 }, { 0, 0, 0, 0 } },
        },
        kestRGBImagePremultiplyAlpha);
}

TEST(UnpremultiplyAlpha, KnownPixels)
{
    runAlphaCases(
        {
            { 8, KEST_RGB_FORMAT_RGBA, { 100, 50, 25, 128 }, { 199, 100, 50, 128 } },
            // Colour brighter than alpha allows saturates at the maximum.
            { 8, KEST_RGB_FORMAT_RGBA, { 200, 10, 10, 100 }, { 255, 26, 26, 100 } },
            { 8, KEST_RGB_FORMAT_BGRA, { 200, 10, 10, 0 }, { 0, 0, 0, 0 } },
            { 8, KEST_RGB_FORMAT_ABGR, { 255, 200, 10, 10 }, { 255, 200, 10, 10 } },
            { 8, KEST_RGB_FORMAT_AGRAY, { 64, 32 }, { 64, 128 } },
            { 10, KEST_RGB_FORMAT_RGBA, { 700, 500, 3, 1023 }, { 700, 500, 3, 1023 } },
            { 10, KEST_RGB_FORMAT_GRAYA, { 1023, 1 }, { 1023, 1 } },
            { 12, KEST_RGB_FORMAT_ARGB, { 0, 4095, 4095, 4095 }, { 0, 0, 0, 0 } },
            { 16, KEST_RGB_FORMAT_RGBA, { 32768, 1, 0, 32768 }, { 65535, 2, 0, 32768 } },
        },
        kestRGBImageUnpremultiplyAlpha);
}

// Premultiplied colour survives unpremultiply + premultiply exactly at 8 bits; straight colour
// survives premultiply + unpremultiply within the precision alpha leaves (max / 2a).
TEST(PremultiplyAlpha, RoundTripsEvery8BitValue)
{
    RGBBuffer buffer(256, 256, 8, KEST_RGB_FORMAT_GRAYA);
    for (uint32_t a = 0; a < 256; ++a) {
        for (uint32_t c = 0; c < 256; ++c) {
            buffer.setPixel(c, a, { c, a });
        }
    }
    ASSERT_EQ(kestRGBImagePremultiplyAlpha(&buffer.rgb), KEST_RESULT_OK);
    const std::vector<uint8_t> premultiplied = buffer.bytes;
    ASSERT_EQ(kestRGBImageUnpremultiplyAlpha(&buffer.rgb), KEST_RESULT_OK);
    for (uint32_t a = 1; a < 256; ++a) {
        for (uint32_t c = 0; c < 256; ++c) {
            ASSERT_LE(std::abs(int(buffer.get(c, a, 0)) - int(c)), 255.0 / (2 * a) + 0.5) << "a " << a << " c " << c;
        }
    }
    ASSERT_EQ(kestRGBImagePremultiplyAlpha(&buffer.rgb), KEST_RESULT_OK);
    EXPECT_EQ(buffer.bytes, premultiplied);
}

TEST(PremultiplyAlpha, RoundTrips16BitValues)
{
    const uint32_t alphas[] = { 1, 2, 255, 256, 1000, 32767, 32768, 65534 };
    const uint32_t colours[] = { 0, 1, 2, 1000, 12345, 32768, 65000, 65534, 65535 };
    RGBBuffer buffer(9, 8, 16, KEST_RGB_FORMAT_RGBA);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 9; ++x) {
            buffer.setPixel(x, y, { colours[x], colours[8 - x], colours[x] / 2, alphas[y] });
        }
    }
    const RGBBuffer original = buffer;
    ASSERT_EQ(kestRGBImagePremultiplyAlpha(&buffer.rgb), KEST_RESULT_OK);
    ASSERT_EQ(kestRGBImageUnpremultiplyAlpha(&buffer.rgb), KEST_RESULT_OK);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 9; ++x) {
            for (uint32_t ch = 0; ch < 3; ++ch) {
                const double tolerance = 65535.0 / (2 * alphas[y]) + 1.0;
                ASSERT_LE(std::abs(int(buffer.get(x, y, ch)) - int(original.get(x, y, ch))), tolerance)
                    << "x " << x << " y " << y << " ch " << ch;
            }
            ASSERT_EQ(buffer.get(x, y, 3), alphas[y]);
        }
    }
}

// Odd widths, padded strides and 16-bit rows at odd addresses: every pixel is converted and
// the padding between rows is never written.
TEST(PremultiplyAlpha, StridesAndOddSizes)
{
    for (uint32_t depth : { 8u, 12u }) {
        RGBBuffer buffer(7, 5, depth, KEST_RGB_FORMAT_BGRA, 5);
        std::vector<uint8_t> shifted(buffer.bytes.size() + 1, 0xEE);
        buffer.rgb.pixels = shifted.data() + 1; // misaligned on purpose at 12 bits
        for (uint32_t y = 0; y < 5; ++y) {
            for (uint32_t x = 0; x < 7; ++x) {
                buffer.setPixel(x, y, { 100, 60, 20, depth == 8 ? 51u : 819u });
            }
        }
        ASSERT_EQ(kestRGBImagePremultiplyAlpha(&buffer.rgb), KEST_RESULT_OK);
        for (uint32_t y = 0; y < 5; ++y) {
            for (uint32_t x = 0; x < 7; ++x) {
                EXPECT_EQ(buffer.getPixel(x, y), (Samples { 20, 12, 4, depth == 8 ? 51u : 819u })) << x << "," << y;
            }
        }
        const uint32_t rowSize = 7 * kestRGBImagePixelSize(&buffer.rgb);
        for (uint32_t y = 0; y + 1 < 5; ++y) {
            for (uint32_t i = rowSize; i < buffer.rgb.rowBytes; ++i) {
                ASSERT_EQ(buffer.rgb.pixels[y * buffer.rgb.rowBytes + i], 0xEE) << "depth " << depth << " row " << y;
            }
        }
        EXPECT_EQ(shifted[0], 0xEE);
    }
}

TEST(PremultiplyAlpha, RefusedInputsAreLeftAlone)
{
    struct Case {
        const char * what;
        void (*spoil)(kestRGBImage *);
        kestResult premultiply;
        kestResult unpremultiply;
    };
    const Case cases[] = {
        { "null pixels", [](kestRGBImage * rgb) { rgb->pixels = nullptr; }, KEST_RESULT_REFORMAT_FAILED,
          KEST_RESULT_REFORMAT_FAILED },
        { "zero row bytes", [](kestRGBImage * rgb) { rgb->rowBytes = 0; }, KEST_RESULT_REFORMAT_FAILED,
          KEST_RESULT_REFORMAT_FAILED },
        { "no alpha", [](kestRGBImage * rgb) { rgb->format = KEST_RGB_FORMAT_RGB; }, KEST_RESULT_INVALID_ARGUMENT,
          KEST_RESULT_REFORMAT_FAILED },
        { "gray", [](kestRGBImage * rgb) { rgb->format = KEST_RGB_FORMAT_GRAY; }, KEST_RESULT_INVALID_ARGUMENT,
          KEST_RESULT_REFORMAT_FAILED },
        { "not a format", [](kestRGBImage * rgb) { rgb->format = KEST_RGB_FORMAT_COUNT; }, KEST_RESULT_NOT_IMPLEMENTED,
          KEST_RESULT_NOT_IMPLEMENTED },
        { "rows overlap", [](kestRGBImage * rgb) { rgb->rowBytes -= 1; }, KEST_RESULT_REFORMAT_FAILED,
          KEST_RESULT_REFORMAT_FAILED },
        { "depth 17", [](kestRGBImage * rgb) { rgb->depth = 17; }, KEST_RESULT_REFORMAT_FAILED,
          KEST_RESULT_REFORMAT_FAILED },
        { "depth 0", [](kestRGBImage * rgb) { rgb->depth = 0; }, KEST_RESULT_REFORMAT_FAILED,
          KEST_RESULT_REFORMAT_FAILED },
    };
    for (const Case & c : cases) {
        for (bool premultiply : { true, false }) {
            RGBBuffer buffer(3, 2, 8, KEST_RGB_FORMAT_RGBA);
            for (size_t i = 0; i < buffer.bytes.size(); ++i) {
                buffer.bytes[i] = static_cast<uint8_t>(i * 7);
            }
            const std::vector<uint8_t> before = buffer.bytes;
            c.spoil(&buffer.rgb);
            const kestResult result = premultiply ? kestRGBImagePremultiplyAlpha(&buffer.rgb)
                                                  : kestRGBImageUnpremultiplyAlpha(&buffer.rgb);
            EXPECT_EQ(result, premultiply ? c.premultiply : c.unpremultiply) << c.what << " premultiply " << premultiply;
            EXPECT_EQ(buffer.bytes, before) << c.what;
        }
    }
}

TEST(RangeConversion, EndsOfTheRange)
{
    using Convert = int32_t (*)(uint32_t, int32_t);
    struct Case {
        Convert convert;
        const char * name;
        uint32_t depth;
        int32_t in;
        int32_t out;
    };
    const Case cases[] = {
        { kestLimitedToFullY, "LimitedToFullY", 8, 16, 0 },       { kestLimitedToFullY, "LimitedToFullY", 8, 235, 255 },
        { kestLimitedToFullY, "LimitedToFullY", 8, 0, 0 },        { kestLimitedToFullY, "LimitedToFullY", 8, 255, 255 },
        { kestLimitedToFullY, "LimitedToFullY", 10, 64, 0 },      { kestLimitedToFullY, "LimitedToFullY", 10, 940, 1023 },
        { kestLimitedToFullY, "LimitedToFullY", 12, 256, 0 },     { kestLimitedToFullY, "LimitedToFullY", 12, 3760, 4095 },
        { kestLimitedToFullY, "LimitedToFullY", 12, 4095, 4095 }, { kestLimitedToFullUV, "LimitedToFullUV", 8, 128, 128 },
        { kestLimitedToFullUV, "LimitedToFullUV", 8, 240, 255 },  { kestLimitedToFullUV, "LimitedToFullUV", 10, 512, 512 },
        { kestLimitedToFullUV, "LimitedToFullUV", 10, 960, 1023 }, { kestLimitedToFullUV, "LimitedToFullUV", 12, 256, 0 },
        { kestFullToLimitedY, "FullToLimitedY", 8, 0, 16 },       { kestFullToLimitedY, "FullToLimitedY", 8, 255, 235 },
        { kestFullToLimitedY, "FullToLimitedY", 8, -5, 16 },      { kestFullToLimitedY, "FullToLimitedY", 10, 1023, 940 },
        { kestFullToLimitedY, "FullToLimitedY", 12, 0, 256 },     { kestFullToLimitedUV, "FullToLimitedUV", 8, 255, 240 },
        { kestFullToLimitedUV, "FullToLimitedUV", 8, 128, 128 },  { kestFullToLimitedUV, "FullToLimitedUV", 10, 0, 64 },
        { kestFullToLimitedUV, "FullToLimitedUV", 12, 4095, 3840 },
        // Values far outside any range clamp instead of overflowing.
        { kestLimitedToFullY, "LimitedToFullY", 12, INT32_MAX, 4095 },
        { kestLimitedToFullUV, "LimitedToFullUV", 8, INT32_MIN, 0 },
        { kestFullToLimitedY, "FullToLimitedY", 10, INT32_MAX, 940 },
        { kestFullToLimitedUV, "FullToLimitedUV", 12, INT32_MIN, 256 },
        // Depths without a limited range pass the value through.
        { kestLimitedToFullY, "LimitedToFullY", 16, 16, 16 },     { kestLimitedToFullUV, "LimitedToFullUV", 9, -3, -3 },
        { kestFullToLimitedY, "FullToLimitedY", 16, 65535, 65535 }, { kestFullToLimitedUV, "FullToLimitedUV", 0, 7, 7 },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(c.convert(c.depth, c.in), c.out) << c.name << " depth " << c.depth << " in " << c.in;
    }
}

// Every limited-range code survives a trip through full range; full-range codes come back
// within one step (limited range has fewer codes).
TEST(RangeConversion, RoundTrips)
{
    for (uint32_t depth : { 8u, 10u, 12u }) {
        const int32_t shift = depth - 8;
        const int32_t fullMax = (1 << depth) - 1;
        for (int32_t v = 16 << shift; v <= (235 << shift); ++v) {
            ASSERT_EQ(kestFullToLimitedY(depth, kestLimitedToFullY(depth, v)), v) << depth;
        }
        for (int32_t v = 16 << shift; v <= (240 << shift); ++v) {
            ASSERT_EQ(kestFullToLimitedUV(depth, kestLimitedToFullUV(depth, v)), v) << depth;
        }
        for (int32_t v = 0; v <= fullMax; ++v) {
            ASSERT_LE(std::abs(kestLimitedToFullY(depth, kestFullToLimitedY(depth, v)) - v), 1) << depth << " " << v;
            ASSERT_LE(std::abs(kestLimitedToFullUV(depth, kestFullToLimitedUV(depth, v)) - v), 1) << depth << " " << v;
        }
    }
}
