// The faster conversion paths against the reference: specialised loops against the general loop,
// threaded against single-threaded, libyuv against the exact built-in path.
#include <gtest/gtest.h>

#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pixel/cpu_levels.h"
#include "pixel/reformat.h"
#include "pixel/reformat_fast.h"
#include "pixel/reformat_test_helpers.h"

using namespace reformat_test;

namespace {

std::string describe(const ImageSpec & s, uint32_t rgbDepth, kestRGBFormat format)
{
    return "yuv depth " + std::to_string(s.depth) + " format " + std::to_string(s.format) + " range " + std::to_string(s.range) +
           " mc " + std::to_string(s.matrixCoefficients) + " rgb depth " + std::to_string(rgbDepth) + " layout " + std::to_string(format) +
           " size " + std::to_string(s.width) + "x" + std::to_string(s.height);
}

// The levels this CPU runs that have kernels of their own, each of which the specialised loops can
// be limited to.
std::vector<kestCpuFeatures> availableKernels()
{
    return cpuLevelsWithOwnTable(kestFastRowKernelsFor);
}

} // namespace

// Every specialised loop gives, byte for byte, what the general loop gives; the bytes neither
// writes (alpha, row padding) stay as they were.
TEST(ReformatExactness, SpecialisedLoopsMatchGeneralLoop)
{
    const uint32_t depths[] = { 8, 10, 12, 16 };
    const kestPixelFormat formats[] = { KEST_PIXEL_FORMAT_YUV444, KEST_PIXEL_FORMAT_YUV422, KEST_PIXEL_FORMAT_YUV420,
                                        KEST_PIXEL_FORMAT_YUV400 };
    const uint16_t matrices[] = { 1, 6, 12 }; // 12: derived from the primaries (BT.2020 here)
    const kestRGBFormat layouts[] = { KEST_RGB_FORMAT_RGB,  KEST_RGB_FORMAT_RGBA, KEST_RGB_FORMAT_ARGB,   KEST_RGB_FORMAT_BGR,
                                      KEST_RGB_FORMAT_BGRA, KEST_RGB_FORMAT_ABGR, KEST_RGB_FORMAT_RGB_565 };
    // Widths below, at and across the 64-pixel chunk, odd and even, multiples of the 8- and
    // 16-pixel vector steps (the vector loops then reach the right edge), odd and even heights, in
    // turn; the kernel sets (portable chunks only, AVX2, AVX-512) in turn as well.
    const uint32_t sizes[][2] = { { 1, 1 }, { 67, 3 }, { 130, 2 }, { 136, 4 }, { 144, 3 } };
    const std::vector<kestCpuFeatures> kernelSets = availableKernels();
    uint32_t seed = 1;
    int compared = 0;
    for (uint32_t yuvDepth : depths) {
        for (kestPixelFormat format : formats) {
            for (kestRange range : { KEST_RANGE_LIMITED, KEST_RANGE_FULL }) {
                for (uint16_t mc : matrices) {
                    {
                        const auto & size = sizes[seed % 5];
                        const kestCpuFeatures kernels = kernelSets[seed % kernelSets.size()];
                        const ImageSpec spec = { size[0], size[1], yuvDepth, format, range, mc, false };
                        ImagePtr image = makeRandomImage(spec, seed++);
                        image->colorPrimaries = 9;
                        for (uint32_t rgbDepth : depths) {
                            for (kestRGBFormat layout : layouts) {
                                if (layout == KEST_RGB_FORMAT_RGB_565 && rgbDepth != 8) {
                                    continue;
                                }
                                for (kestChromaUpsampling up : { KEST_CHROMA_UPSAMPLING_NEAREST, KEST_CHROMA_UPSAMPLING_BILINEAR }) {
                                    RGBBuffer general(image.get(), rgbDepth, layout, 3);
                                    RGBBuffer fast(image.get(), rgbDepth, layout, 3);
                                    general.rgb.chromaUpsampling = up;
                                    fast.rgb.chromaUpsampling = up;
                                    kestReformatState state;
                                    ASSERT_TRUE(kestPrepareReformatState(image.get(), &general.rgb, &state));
                                    ASSERT_EQ(kestYUVToRGBGeneral(image.get(), &general.rgb, &state, KEST_ALPHA_MULTIPLY_MODE_NONE), KEST_RESULT_OK);
                                    ASSERT_EQ(kestYUVToRGBSpecialisedWith(image.get(), &fast.rgb, &state, nullptr, kernels), KEST_RESULT_OK);
                                    ASSERT_EQ(general.storage, fast.storage)
                                        << describe(spec, rgbDepth, layout) << " upsampling " << up << " kernels " << cpuLevelName(kernels);
                                    ++compared;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 1600);
}

// Samples above the image depth (possible in 16-bit containers) are clamped alike by both loops,
// whatever the chroma filter and output depth.
TEST(ReformatExactness, OutOfRangeSamplesAreClampedAlike)
{
    for (kestPixelFormat format : { KEST_PIXEL_FORMAT_YUV420, KEST_PIXEL_FORMAT_YUV444 }) {
        ImagePtr image = makeRandomImage({ 70, 4, 10, format, KEST_RANGE_LIMITED, 1, false }, 7);
        forEachSample(image.get(), [&](kestChannelIndex c, uint32_t x, uint32_t y) {
            if ((x + y) % 3 == 0) {
                writePlaneSample(image.get(), c, x, y, 0xFFFF - x);
            }
        });
        for (uint32_t rgbDepth : { 8u, 16u }) {
            for (kestChromaUpsampling up : { KEST_CHROMA_UPSAMPLING_NEAREST, KEST_CHROMA_UPSAMPLING_BILINEAR }) {
                for (kestCpuFeatures kernels : availableKernels()) {
                    RGBBuffer general(image.get(), rgbDepth, KEST_RGB_FORMAT_RGBA);
                    RGBBuffer fast(image.get(), rgbDepth, KEST_RGB_FORMAT_RGBA);
                    general.rgb.chromaUpsampling = fast.rgb.chromaUpsampling = up;
                    kestReformatState state;
                    ASSERT_TRUE(kestPrepareReformatState(image.get(), &general.rgb, &state));
                    ASSERT_EQ(kestYUVToRGBGeneral(image.get(), &general.rgb, &state, KEST_ALPHA_MULTIPLY_MODE_NONE), KEST_RESULT_OK);
                    ASSERT_EQ(kestYUVToRGBSpecialisedWith(image.get(), &fast.rgb, &state, nullptr, kernels), KEST_RESULT_OK);
                    EXPECT_EQ(general.storage, fast.storage)
                        << "format " << format << " rgb depth " << rgbDepth << " upsampling " << up << " kernels " << cpuLevelName(kernels);
                }
            }
        }
    }
}

// The public entry point with the specialised loops (nearest chroma) against the general loop
// (same settings, reached by asking for an alpha multiplication on the exact path), alpha modes
// where no multiplication happens included.
TEST(ReformatExactness, PublicConversionWithAlphaMatchesGeneralLoop)
{
    struct Case {
        bool imageAlpha;
        bool ignoreAlpha;
        bool imagePremultiplied;
        kestRGBFormat layout;
        uint32_t rgbDepth;
    };
    // Premultiplied into straight would unmultiply; with ignoreAlpha the alpha bytes stay untouched.
    const Case cases[] = {
        { true, false, false, KEST_RGB_FORMAT_RGBA, 8 }, { true, false, true, KEST_RGB_FORMAT_ABGR, 16 },
        { false, false, false, KEST_RGB_FORMAT_BGRA, 10 }, { true, true, true, KEST_RGB_FORMAT_ARGB, 8 },
        { false, false, false, KEST_RGB_FORMAT_RGB, 12 },
    };
    for (const Case & c : cases) {
        ImagePtr image = makeRandomImage({ 75, 5, 10, KEST_PIXEL_FORMAT_YUV422, KEST_RANGE_FULL, 9, c.imageAlpha }, 11);
        image->alphaPremultiplied = c.imagePremultiplied;
        RGBBuffer viaPublic(image.get(), c.rgbDepth, c.layout, 2);
        viaPublic.rgb.chromaUpsampling = KEST_CHROMA_UPSAMPLING_FASTEST;
        viaPublic.rgb.ignoreAlpha = c.ignoreAlpha;
        viaPublic.rgb.alphaPremultiplied = c.imagePremultiplied;
        viaPublic.rgb.avoidAcceleratedPaths = KEST_TRUE;
        ASSERT_EQ(kestImageYUVToRGB(image.get(), &viaPublic.rgb), KEST_RESULT_OK);

        RGBBuffer reference(image.get(), c.rgbDepth, c.layout, 2);
        reference.rgb.chromaUpsampling = KEST_CHROMA_UPSAMPLING_FASTEST;
        reference.rgb.ignoreAlpha = c.ignoreAlpha;
        kestReformatState state;
        ASSERT_TRUE(kestPrepareReformatState(image.get(), &reference.rgb, &state));
        if (kestRGBFormatHasAlpha(c.layout) && !c.ignoreAlpha) {
            kestAlphaParams params = {};
            params.width = image->width;
            params.height = image->height;
            params.dstDepth = c.rgbDepth;
            params.dstPlane = reference.rgb.pixels;
            params.dstRowBytes = reference.rgb.rowBytes;
            params.dstOffsetBytes = state.rgb.offsetBytesA;
            params.dstPixelBytes = state.rgb.pixelBytes;
            params.srcDepth = image->depth;
            params.srcPlane = image->alphaPlane;
            params.srcRowBytes = image->alphaRowBytes;
            params.srcPixelBytes = 2;
            c.imageAlpha ? kestReformatAlpha(&params) : kestFillAlpha(&params);
        }
        ASSERT_EQ(kestYUVToRGBGeneral(image.get(), &reference.rgb, &state, KEST_ALPHA_MULTIPLY_MODE_NONE), KEST_RESULT_OK);
        EXPECT_EQ(viaPublic.storage, reference.storage) << "layout " << c.layout << " depth " << c.rgbDepth;
    }
}

// Row slices on threads give exactly the single-threaded result, including odd slice sizes, a
// premultiplication pass and 4:2:0 with nearest chroma (slices start on even rows).
TEST(ReformatThreads, ThreadedEqualsSingleThreaded)
{
    struct Case {
        uint32_t height;
        int32_t maxThreads;
        kestPixelFormat format;
        kestChromaUpsampling upsampling;
        bool premultiply;
    };
    const Case cases[] = {
        { 15, 5, KEST_PIXEL_FORMAT_YUV444, KEST_CHROMA_UPSAMPLING_AUTOMATIC, false }, // slices 4, 4, 4, 3
        { 64, 8, KEST_PIXEL_FORMAT_YUV444, KEST_CHROMA_UPSAMPLING_AUTOMATIC, true },
        { 33, 3, KEST_PIXEL_FORMAT_YUV420, KEST_CHROMA_UPSAMPLING_NEAREST, false },
        { 21, 2, KEST_PIXEL_FORMAT_YUV422, KEST_CHROMA_UPSAMPLING_BILINEAR, true },
        { 40, 64, KEST_PIXEL_FORMAT_YUV400, KEST_CHROMA_UPSAMPLING_AUTOMATIC, false },
        { 3, 8, KEST_PIXEL_FORMAT_YUV444, KEST_CHROMA_UPSAMPLING_AUTOMATIC, false }, // too few rows: one call
    };
    for (const Case & c : cases) {
        ImagePtr image = makeRandomImage({ 37, c.height, 8, c.format, KEST_RANGE_LIMITED, 1, true }, c.height);
        RGBBuffer single(image.get(), 8, KEST_RGB_FORMAT_RGBA);
        RGBBuffer threaded(image.get(), 8, KEST_RGB_FORMAT_RGBA);
        for (RGBBuffer * b : { &single, &threaded }) {
            b->rgb.chromaUpsampling = c.upsampling;
            b->rgb.alphaPremultiplied = c.premultiply;
            b->rgb.avoidAcceleratedPaths = KEST_TRUE;
        }
        threaded.rgb.maxThreads = c.maxThreads;
        ASSERT_EQ(kestImageYUVToRGB(image.get(), &single.rgb), KEST_RESULT_OK);
        ASSERT_EQ(kestImageYUVToRGB(image.get(), &threaded.rgb), KEST_RESULT_OK);
        EXPECT_EQ(single.storage, threaded.storage) << "height " << c.height << " threads " << c.maxThreads;
    }
}

namespace {

// Per-component difference of two RGB565 buffers, in 8-bit units of each component's precision.
uint32_t max565Difference(const RGBBuffer & a, const RGBBuffer & b)
{
    uint32_t worst = 0;
    for (uint32_t y = 0; y < a.rgb.height; ++y) {
        for (uint32_t x = 0; x < a.rgb.width; ++x) {
            const uint32_t wa = a.channel(x, y, 0) | a.channel(x, y, 1) << 8;
            const uint32_t wb = b.channel(x, y, 0) | b.channel(x, y, 1) << 8;
            const int shifts[] = { 11, 5, 0 };
            const int masks[] = { 31, 63, 31 };
            for (int c = 0; c < 3; ++c) {
                const int da = static_cast<int>((wa >> shifts[c]) & masks[c]) - static_cast<int>((wb >> shifts[c]) & masks[c]);
                worst = std::max<uint32_t>(worst, static_cast<uint32_t>(da < 0 ? -da : da));
            }
        }
    }
    return worst;
}

} // namespace

// libyuv stands behind the accelerated path for 8-bit BT.601/709/2020 conversions. Its 6-bit fixed
// point stays within a few levels of the exact float path: at most 3 levels, 5 for limited-range
// BT.709 and BT.2020. These bounds are what callers may rely on.
TEST(ReformatAccelerated, LibYUVStaysCloseToExactPath)
{
    auto maxDifference = [](uint16_t mc, kestRange range) { return (range == KEST_RANGE_LIMITED && mc != 6) ? 5u : 3u; };
    EXPECT_EQ(kestLibYUVVersion(), static_cast<unsigned int>(LIBYUV_VERSION));
    const kestRGBFormat layouts[] = { KEST_RGB_FORMAT_RGBA, KEST_RGB_FORMAT_BGRA, KEST_RGB_FORMAT_ARGB, KEST_RGB_FORMAT_ABGR,
                                      KEST_RGB_FORMAT_RGB,  KEST_RGB_FORMAT_BGR,  KEST_RGB_FORMAT_RGB_565 };
    uint32_t worst = 0;
    uint32_t seed = 100;
    for (kestPixelFormat format : { KEST_PIXEL_FORMAT_YUV444, KEST_PIXEL_FORMAT_YUV422, KEST_PIXEL_FORMAT_YUV420 }) {
        for (uint16_t mc : { 1, 6, 9 }) {
            for (kestRange range : { KEST_RANGE_LIMITED, KEST_RANGE_FULL }) {
                for (bool alpha : { false, true }) {
                    // Odd and even widths: libyuv's bilinear filter is only used for even ones.
                    ImagePtr image = makeRandomImage({ alpha ? 77u : 78u, 9, 8, format, range, mc, alpha }, seed++);
                    // Random chroma is far outside the gamut; keep it to colours that exist so that the
                    // bound measures rounding, not clipping of impossible values.
                    forEachSample(image.get(), [&](kestChannelIndex c, uint32_t x, uint32_t y) {
                        if (c == KEST_CHAN_U || c == KEST_CHAN_V) {
                            writePlaneSample(image.get(), c, x, y, 96 + readPlaneSample(image.get(), c, x, y) % 64);
                        }
                    });
                    for (kestRGBFormat layout : layouts) {
                        for (kestChromaUpsampling up : { KEST_CHROMA_UPSAMPLING_NEAREST, KEST_CHROMA_UPSAMPLING_BILINEAR }) {
                            RGBBuffer exact(image.get(), 8, layout);
                            RGBBuffer accelerated(image.get(), 8, layout);
                            exact.rgb.chromaUpsampling = accelerated.rgb.chromaUpsampling = up;
                            exact.rgb.avoidAcceleratedPaths = KEST_TRUE;
                            ASSERT_EQ(kestImageYUVToRGB(image.get(), &exact.rgb), KEST_RESULT_OK);
                            ASSERT_EQ(kestImageYUVToRGB(image.get(), &accelerated.rgb), KEST_RESULT_OK);
                            const uint32_t d = layout == KEST_RGB_FORMAT_RGB_565 ? max565Difference(exact, accelerated)
                                                                               : maxChannelDifference(exact, accelerated);
                            EXPECT_LE(d, maxDifference(mc, range)) << "format " << format << " mc " << mc << " range " << range << " layout " << layout
                                                         << " upsampling " << up << " alpha " << alpha;
                            worst = std::max(worst, d);
                        }
                    }
                }
            }
        }
    }
    // The accelerated path really ran (an exact match everywhere would mean it never did).
    EXPECT_GT(worst, 0u);
}
