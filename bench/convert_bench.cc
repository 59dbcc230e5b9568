// YUV <-> RGB conversion speed, libkest next to libyuv's own converters for the same work, at
// 1920x1080 and 3840x2160. Run with --benchmark_repetitions and compare medians: the machine may
// be shared.
#include <benchmark/benchmark.h>

#include <libyuv.h>

#include <cstring>
#include <random>

#include "core/memory.h"
#include "kest/kest.h"

namespace {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

// A frame with smooth luma, mid-range chroma and some noise, like decoded content.
ImagePtr makeFrame(uint32_t width, uint32_t height, uint32_t depth, kestPixelFormat format, kestRange range, uint16_t mc)
{
    // Range and matrix coefficients are set on the image before anything is converted, because the
    // conversions read them from here.
    ImagePtr image(kestImageCreate(width, height, depth, format));
    image->yuvRange = range;
    image->matrixCoefficients = mc;
    if (kestImageAllocatePlanes(image.get(), KEST_PLANES_YUV) != KEST_RESULT_OK) {
        return ImagePtr();
    }
    // The fixed seed gives the same noise on each call, so two benchmarks that ask for the same
    // size, format, range and matrix convert identical pixels.
    std::mt19937 rng(1);
    const uint32_t maxValue = (1u << depth) - 1;
    for (kestChannelIndex c : { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V }) {
        // Plane sizes are asked for per channel: in 4:2:0 the chroma planes have half the luma
        // width and height, in 4:4:4 the same.
        for (uint32_t y = 0; y < kestImagePlaneHeight(image.get(), c); ++y) {
            uint8_t * row = kestImagePlane(image.get(), c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image.get(), c);
            for (uint32_t x = 0; x < kestImagePlaneWidth(image.get(), c); ++x) {
                // Luma is a diagonal ramp: at 1920x1080 and 8 bits, x = 960, y = 540 gives 1500 *
                // 255 / 3000 = 127. The largest product, about 6000 * 1023, fits 32 bits. Chroma
                // repeats every 64 columns around the middle, 95 to 158 at 8 bits, and the order
                // of the terms keeps the unsigned sum from going below zero.
                uint32_t v = (c == KEST_CHAN_Y) ? (x + y) * maxValue / (width + height) : maxValue / 2 + (x % 64) - 32;
                // The noise adds 0 to 7. The mask keeps the value within the depth by wrapping,
                // not clamping: 254 + 7 = 261 becomes 5 at 8 bits.
                v = (v + rng() % 8) & maxValue;
                // Deeper samples take two bytes each in native byte order, hence the 2 * x offset.
                // memcpy stores them without treating the byte row as a uint16_t array.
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

// Owns the output pixels of one benchmark and frees them when it goes out of scope. The conversion
// options in rgb stay open for the caller to set afterwards.
struct RGBOut {
    kestRGBImage rgb;
    explicit RGBOut(const kestImage * image, uint32_t depth)
    {
        // The order matters: the defaults come first, then the depth, and the allocation last,
        // because the buffer size depends on the depth.
        kestRGBImageSetDefaults(&rgb, image);
        rgb.depth = depth;
        kestRGBImageAllocatePixels(&rgb);
        // Touch every page now, so that no run pays the first-touch page faults.
        memset(rgb.pixels, 0, static_cast<size_t>(rgb.rowBytes) * rgb.height);
    }
    ~RGBOut() { kestRGBImageFreePixels(&rgb); }
};

// Call this after the timing loop, when state.iterations() holds the final count. An item is one
// pixel, so a 1920x1080 iteration adds 2,073,600 items.
void setCounters(benchmark::State & state, uint32_t width, uint32_t height)
{
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(width) * height);
    // The rate flag divides by the elapsed seconds and the invert flag takes the reciprocal, which
    // leaves milliseconds per conversion: 200 iterations in 1 s give 0.2 per second, inverted 5
    // ms.
    state.counters["ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Exact sets avoidAcceleratedPaths on the RGB image; Default leaves the choice of path to the
// library.
enum class Path { Default, Exact };

// Converts once untimed, so that first-touch page faults of the output stay out of the figures,
// then times the conversion.
void timeYUVToRGB(benchmark::State & state, const kestImage * image, kestRGBImage * rgb)
{
    kestImageYUVToRGB(image, rgb);
    for (auto _ : state) {
        // SkipWithError only marks the run as failed and does not leave the loop, so the break is
        // needed.
        if (kestImageYUVToRGB(image, rgb) != KEST_RESULT_OK) {
            state.SkipWithError("conversion failed");
            break;
        }
        // Makes the compiler treat the written pixels as observed, so that it cannot drop or merge
        // the conversions.
        benchmark::ClobberMemory();
    }
    setCounters(state, image->width, image->height);
}

// 8-bit 4:2:0 limited-range BT.709 to RGBA8.
void BM_Kest420ToRGBA(benchmark::State & state, kestChromaUpsampling upsampling, Path path)
{
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));
    ImagePtr image = makeFrame(width, height, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_LIMITED, 1);
    RGBOut out(image.get(), 8);
    // Options go in after RGBOut is built, since its constructor resets the whole struct to
    // defaults.
    out.rgb.chromaUpsampling = upsampling;
    out.rgb.avoidAcceleratedPaths = path == Path::Exact;
    timeYUVToRGB(state, image.get(), &out.rgb);
}

// The peer of BM_Kest420ToRGBA: same frame, same output layout. The flag chooses between libyuv's
// bilinear chroma filter and its plain converter, which repeats chroma samples, to match the two
// upsampling modes.
void BM_LibYUV420ToRGBA(benchmark::State & state, bool bilinear)
{
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));
    ImagePtr image = makeFrame(width, height, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_LIMITED, 1);
    RGBOut out(image.get(), 8);
    const kestImage * im = image.get();
    // RGBA in memory is libyuv's ABGR: its ARGB writer with U and V swapped.
    for (auto _ : state) {
        if (bilinear) {
            // The Yvu constants belong with the swapped planes: V is passed where U is expected,
            // and this table has the two chroma roles exchanged to suit. Changing only one of the
            // two would give wrong colours.
            libyuv::I420ToARGBMatrixFilter(im->yuvPlanes[0], im->yuvRowBytes[0], im->yuvPlanes[2], im->yuvRowBytes[2], im->yuvPlanes[1],
                                           im->yuvRowBytes[1], out.rgb.pixels, out.rgb.rowBytes, &libyuv::kYvuH709Constants, width, height,
                                           libyuv::kFilterBilinear);
        } else {
            libyuv::I420ToARGBMatrix(im->yuvPlanes[0], im->yuvRowBytes[0], im->yuvPlanes[2], im->yuvRowBytes[2], im->yuvPlanes[1],
                                     im->yuvRowBytes[1], out.rgb.pixels, out.rgb.rowBytes, &libyuv::kYvuH709Constants, width, height);
        }
        benchmark::ClobberMemory();
    }
    setCounters(state, width, height);
}

// 10-bit 4:4:4 full-range BT.2020 to RGBA16, on one or more threads.
void BM_Kest444_10ToRGBA16(benchmark::State & state, int threads)
{
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));
    ImagePtr image = makeFrame(width, height, 10, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 9);
    RGBOut out(image.get(), 16);
    // The thread limit is the only difference between the threads1 and threads2 cases.
    out.rgb.maxThreads = threads;
    timeYUVToRGB(state, image.get(), &out.rgb);
}

// libyuv has no 16-bit RGBA writer; its nearest 10-bit 4:4:4 converter packs 2:10:10:10.
void BM_LibYUV444_10ToAR30(benchmark::State & state)
{
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));
    ImagePtr image = makeFrame(width, height, 10, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_FULL, 9);
    // An AR30 pixel packs into four bytes, the same as RGBA8, so an 8-bit RGBA buffer has the
    // right size and row length.
    RGBOut out(image.get(), 8);
    const kestImage * im = image.get();
    for (auto _ : state) {
        // The source strides count 16-bit samples, so the byte strides are halved: 3840 bytes
        // become 1920. The destination stride stays in bytes. U and V keep their natural order
        // here, with the matching Yuv constants.
        libyuv::I410ToAR30Matrix(reinterpret_cast<const uint16_t *>(im->yuvPlanes[0]), im->yuvRowBytes[0] / 2,
                                 reinterpret_cast<const uint16_t *>(im->yuvPlanes[1]), im->yuvRowBytes[1] / 2,
                                 reinterpret_cast<const uint16_t *>(im->yuvPlanes[2]), im->yuvRowBytes[2] / 2, out.rgb.pixels,
                                 out.rgb.rowBytes, &libyuv::kYuvV2020Constants, width, height);
        benchmark::ClobberMemory();
    }
    setCounters(state, width, height);
}

// 8-bit 4:4:4 limited BT.709 to RGBA8 on the exact path, one thread against two.
void BM_Kest444ToRGBAExact(benchmark::State & state, int threads)
{
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));
    ImagePtr image = makeFrame(width, height, 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_LIMITED, 1);
    RGBOut out(image.get(), 8);
    out.rgb.avoidAcceleratedPaths = KEST_TRUE;
    out.rgb.maxThreads = threads;
    timeYUVToRGB(state, image.get(), &out.rgb);
}

// The peer of BM_Kest444ToRGBAExact. libyuv converts on the calling thread, so compare it with the
// threads1 case first.
void BM_LibYUV444ToRGBA(benchmark::State & state)
{
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));
    ImagePtr image = makeFrame(width, height, 8, KEST_PIXEL_FORMAT_YUV444, KEST_RANGE_LIMITED, 1);
    RGBOut out(image.get(), 8);
    const kestImage * im = image.get();
    for (auto _ : state) {
        libyuv::I444ToARGBMatrix(im->yuvPlanes[0], im->yuvRowBytes[0], im->yuvPlanes[2], im->yuvRowBytes[2], im->yuvPlanes[1],
                                 im->yuvRowBytes[1], out.rgb.pixels, out.rgb.rowBytes, &libyuv::kYvuH709Constants, width, height);
        benchmark::ClobberMemory();
    }
    setCounters(state, width, height);
}

// RGBA8 to 8-bit 4:2:0 limited-range BT.601 (libyuv's RGB to YUV matrix).
void BM_KestRGBATo420(benchmark::State & state, Path path)
{
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));
    ImagePtr source = makeFrame(width, height, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_LIMITED, 6);
    RGBOut rgb(source.get(), 8);
    // The RGB input is made untimed, with default options, before the path is chosen below. Both
    // path cases and the libyuv peer therefore start from the same pixels.
    kestImageYUVToRGB(source.get(), &rgb.rgb);
    // libyuv's ABGRToI420 does not use alpha either, so neither side is charged for alpha work.
    rgb.rgb.ignoreAlpha = KEST_TRUE;
    rgb.rgb.avoidAcceleratedPaths = path == Path::Exact;
    ImagePtr target(kestImageCreate(width, height, 8, KEST_PIXEL_FORMAT_YUV420));
    target->yuvRange = KEST_RANGE_LIMITED;
    target->matrixCoefficients = 6;
    // An untimed first conversion: no planes were allocated for target above, so the cost of
    // getting and first touching them stays out of the loop.
    kestImageRGBToYUV(target.get(), &rgb.rgb);
    for (auto _ : state) {
        kestImageRGBToYUV(target.get(), &rgb.rgb);
        benchmark::ClobberMemory();
    }
    setCounters(state, width, height);
}

void BM_LibYUVRGBATo420(benchmark::State & state)
{
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));
    ImagePtr source = makeFrame(width, height, 8, KEST_PIXEL_FORMAT_YUV420, KEST_RANGE_LIMITED, 6);
    RGBOut rgb(source.get(), 8);
    kestImageYUVToRGB(source.get(), &rgb.rgb);
    ImagePtr target(kestImageCreate(width, height, 8, KEST_PIXEL_FORMAT_YUV420));
    // libyuv writes into planes the caller provides, so they are allocated here, and the zero fill
    // below touches their pages before timing starts.
    kestImageAllocatePlanes(target.get(), KEST_PLANES_YUV);
    kestImage * t = target.get();
    for (kestChannelIndex c : { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V }) {
        memset(t->yuvPlanes[c], 0, static_cast<size_t>(t->yuvRowBytes[c]) * kestImagePlaneHeight(t, c));
    }
    for (auto _ : state) {
        // RGBA in memory is ABGR in libyuv's naming, so this function reads the channels correctly
        // and U and V go out in their natural order.
        libyuv::ABGRToI420(rgb.rgb.pixels, rgb.rgb.rowBytes, t->yuvPlanes[0], t->yuvRowBytes[0], t->yuvPlanes[1], t->yuvRowBytes[1],
                           t->yuvPlanes[2], t->yuvRowBytes[2], width, height);
        benchmark::ClobberMemory();
    }
    setCounters(state, width, height);
}

// Width and height become state.range(0) and state.range(1). Wall-clock time is used because
// processor time of the main thread alone would miss the work done by extra threads.
void sizes(benchmark::internal::Benchmark * b)
{
    b->Args({ 1920, 1080 })->Args({ 3840, 2160 })->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

// The second macro argument ends up in the benchmark's name. Cases for the same work are
// registered next to each other, so that their figures print as neighbours.
BENCHMARK_CAPTURE(BM_Kest420ToRGBA, nearest_default, KEST_CHROMA_UPSAMPLING_NEAREST, Path::Default)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kest420ToRGBA, nearest_exact, KEST_CHROMA_UPSAMPLING_NEAREST, Path::Exact)->Apply(sizes);
BENCHMARK_CAPTURE(BM_LibYUV420ToRGBA, nearest, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kest420ToRGBA, bilinear_default, KEST_CHROMA_UPSAMPLING_BILINEAR, Path::Default)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kest420ToRGBA, bilinear_exact, KEST_CHROMA_UPSAMPLING_BILINEAR, Path::Exact)->Apply(sizes);
BENCHMARK_CAPTURE(BM_LibYUV420ToRGBA, bilinear, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kest444_10ToRGBA16, threads1, 1)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kest444_10ToRGBA16, threads2, 2)->Apply(sizes);
BENCHMARK(BM_LibYUV444_10ToAR30)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kest444ToRGBAExact, threads1, 1)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Kest444ToRGBAExact, threads2, 2)->Apply(sizes);
BENCHMARK(BM_LibYUV444ToRGBA)->Apply(sizes);
BENCHMARK_CAPTURE(BM_KestRGBATo420, default, Path::Default)->Apply(sizes);
BENCHMARK_CAPTURE(BM_KestRGBATo420, exact, Path::Exact)->Apply(sizes);
BENCHMARK(BM_LibYUVRGBATo420)->Apply(sizes);

BENCHMARK_MAIN();
