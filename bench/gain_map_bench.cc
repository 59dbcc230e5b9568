// Gain map speed at 3840x2160: applying an 8-bit gain map (half size, one channel) to an 8-bit
// 4:2:0 base into 16-bit RGBA, next to the plain YUV to RGB conversion of the same base into the
// same output (the peer), on one and two threads; and computing a gain map from an SDR and an HDR
// rendition, on one and two threads, next to converting both renditions to RGB.
//
// Processor time is the whole process's (every thread's), so that the two-thread figures show
// the work added by splitting; on a shared machine the wall time of two threads shows mostly the
// load.
//
// Applying allocates its output on every call (the interface says so), and the first touch of a
// fresh page is not free, so the peer runs twice: into a buffer it keeps, and into one allocated
// for each call as applying does. Run as alternating turns in one run and compare medians, since
// the machine may be shared:
//   gain_map_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "core/memory.h"
#include "kest/kest.h"

namespace {

using ImagePtr = Owned<kestImage, kestImageDestroy>;
using GainMapPtr = Owned<kestGainMap, kestGainMapDestroy>;

constexpr uint32_t kWidth = 3840;
constexpr uint32_t kHeight = 2160;

// Smooth content with some noise, like a decoded photograph.
ImagePtr makeImage(uint32_t width, uint32_t height, uint32_t depth, kestPixelFormat format)
{
    ImagePtr image(kestImageCreate(width, height, depth, format));
    image->yuvRange = KEST_RANGE_FULL;
    image->matrixCoefficients = 1;
    if (kestImageAllocatePlanes(image.get(), KEST_PLANES_YUV) != KEST_RESULT_OK) {
        return ImagePtr();
    }
    std::mt19937 rng(1);
    const uint32_t maxValue = (1u << depth) - 1;
    const int planes = format == KEST_PIXEL_FORMAT_YUV400 ? 1 : 3;
    for (int p = 0; p < planes; ++p) {
        const kestChannelIndex c = static_cast<kestChannelIndex>(p);
        for (uint32_t y = 0; y < kestImagePlaneHeight(image.get(), c); ++y) {
            uint8_t * row = kestImagePlane(image.get(), c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image.get(), c);
            for (uint32_t x = 0; x < kestImagePlaneWidth(image.get(), c); ++x) {
                uint32_t v = p == 0 ? (x + 2 * y) * maxValue / (width + 2 * height) : maxValue / 2 + (x % 64) - 32;
                v = (v + rng() % 8) & maxValue;
                if (depth > 8) {
                    const uint16_t w = static_cast<uint16_t>(v);
                    memcpy(row + 2 * x, &w, 2);
                } else {
                    row[x] = static_cast<uint8_t>(v);
                }
            }
        }
    }
    return image;
}

struct Scene {
    ImagePtr base;
    GainMapPtr gainMap;
    Scene()
    {
        base = makeImage(kWidth, kHeight, 8, KEST_PIXEL_FORMAT_YUV420);
        base->colorPrimaries = 1;
        base->transferCharacteristics = 13;
        gainMap.reset(kestGainMapCreate());
        gainMap->image = makeImage(kWidth / 2, kHeight / 2, 8, KEST_PIXEL_FORMAT_YUV400).release();
        for (int c = 0; c < 3; ++c) {
            gainMap->gainMapMin[c] = { 0, 1 };
            gainMap->gainMapMax[c] = { 3, 1 };
            gainMap->baseOffset[c] = { 1, 64 };
            gainMap->alternateOffset[c] = { 1, 64 };
        }
        gainMap->baseHdrHeadroom = { 0, 1 };
        gainMap->alternateHdrHeadroom = { 3, 1 };
        gainMap->altColorPrimaries = 9;
    }
};

const Scene & scene()
{
    static const Scene s;
    return s;
}

struct RGBOut {
    kestRGBImage rgb;
    explicit RGBOut(const kestImage * image, int threads)
    {
        kestRGBImageSetDefaults(&rgb, image);
        rgb.depth = 16;
        rgb.maxThreads = threads;
        kestRGBImageAllocatePixels(&rgb);
        memset(rgb.pixels, 0, static_cast<size_t>(rgb.rowBytes) * rgb.height);
    }
    ~RGBOut() { kestRGBImageFreePixels(&rgb); }
};

void setCounters(benchmark::State & state)
{
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight);
    state.counters["ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The peer: the plain conversion of the base into the same 16-bit RGBA.
void BM_YUVToRGB16(benchmark::State & state, int threads)
{
    RGBOut out(scene().base.get(), threads);
    for (auto _ : state) {
        if (kestImageYUVToRGB(scene().base.get(), &out.rgb) != KEST_RESULT_OK) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// The same with the output allocated by each call, as applying must.
void BM_YUVToRGB16Allocating(benchmark::State & state, int threads)
{
    RGBOut out(scene().base.get(), threads);
    for (auto _ : state) {
        if (kestRGBImageAllocatePixels(&out.rgb) != KEST_RESULT_OK || kestImageYUVToRGB(scene().base.get(), &out.rgb) != KEST_RESULT_OK) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// The alternate rendition (BT.2020, PQ) at full weight. The output pixels are reallocated by each
// call, as a caller would see it.
void BM_ApplyGainMap(benchmark::State & state, int threads, bool exact)
{
    RGBOut out(scene().base.get(), threads);
    out.rgb.avoidAcceleratedPaths = exact ? KEST_TRUE : KEST_FALSE;
    kestDiagnostics diag = {};
    kestContentLightLevelInformationBox clli;
    for (auto _ : state) {
        if (kestImageApplyGainMap(scene().base.get(), scene().gainMap.get(), 3.0f, 9, 16, &out.rgb, &clli, &diag) != KEST_RESULT_OK) {
            state.SkipWithError(diag.error);
            break;
        }
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

struct Renditions {
    ImagePtr sdr;
    ImagePtr hdr;
    Renditions()
    {
        sdr = makeImage(kWidth, kHeight, 8, KEST_PIXEL_FORMAT_YUV420);
        sdr->colorPrimaries = 1;
        sdr->transferCharacteristics = 13;
        hdr = makeImage(kWidth, kHeight, 10, KEST_PIXEL_FORMAT_YUV420);
        hdr->colorPrimaries = 9;
        hdr->transferCharacteristics = 16;
    }
};

const Renditions & renditions()
{
    static const Renditions r;
    return r;
}

// The peer of computation: converting both renditions to RGB, which computation does first.
void BM_RenditionsToRGB(benchmark::State & state)
{
    RGBOut sdr(renditions().sdr.get(), 1);
    RGBOut hdr(renditions().hdr.get(), 1);
    sdr.rgb.depth = 8;
    kestRGBImageAllocatePixels(&sdr.rgb);
    hdr.rgb.depth = 10;
    for (auto _ : state) {
        kestImageYUVToRGB(renditions().sdr.get(), &sdr.rgb);
        kestImageYUVToRGB(renditions().hdr.get(), &hdr.rgb);
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

// A half-size, one-channel 8-bit gain map from the two renditions: both converted to RGB (what
// kestImageComputeGainMap does first, here into buffers kept across calls as the peer's are),
// then the computation on the threads the base RGB image allows.
void BM_ComputeGainMap(benchmark::State & state, int threads)
{
    RGBOut sdr(renditions().sdr.get(), threads);
    RGBOut hdr(renditions().hdr.get(), threads);
    sdr.rgb.depth = 8;
    kestRGBImageAllocatePixels(&sdr.rgb);
    hdr.rgb.depth = 10;
    kestDiagnostics diag = {};
    for (auto _ : state) {
        GainMapPtr gainMap(kestGainMapCreate());
        gainMap->image = kestImageCreate(kWidth / 2, kHeight / 2, 8, KEST_PIXEL_FORMAT_YUV400);
        if (kestImageYUVToRGB(renditions().sdr.get(), &sdr.rgb) != KEST_RESULT_OK || kestImageYUVToRGB(renditions().hdr.get(), &hdr.rgb) != KEST_RESULT_OK ||
            kestRGBImageComputeGainMap(&sdr.rgb, 1, 13, &hdr.rgb, 9, 16, gainMap.get(), &diag) != KEST_RESULT_OK) {
            state.SkipWithError(diag.error);
            break;
        }
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

} // namespace

BENCHMARK_CAPTURE(BM_YUVToRGB16, threads1, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_YUVToRGB16Allocating, threads1, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_ApplyGainMap, threads1, 1, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_ApplyGainMap, threads1_exact, 1, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_YUVToRGB16, threads2, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_YUVToRGB16Allocating, threads2, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_ApplyGainMap, threads2, 2, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RenditionsToRGB)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_ComputeGainMap, threads1, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_ComputeGainMap, threads2, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

BENCHMARK_MAIN();
