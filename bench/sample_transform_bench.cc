// Rebuilding a 16-bit 3840x2160 image stored with the 8+8 sample-transform recipe, next to the
// two AV1 decodes it follows (the peer). The file is encoded once by this library at start-up; then:
//  - the whole decode with the sample-transform bit: both AV1 inputs decoded, then the rebuild;
//  - the decode of the primary item alone (what a reader without sample transforms does);
//  - the rebuild alone, with the specialised loop of the recipe's expression and with the general
//    stack machine, over inputs of the decoded inputs' size and depth.
// The rebuild must stay at most 10% of the two decodes: compare BM_Rebuild/specialised against
// BM_DecodeWithSampleTransform minus it, in the same run (--benchmark_repetitions, medians: the
// machine may be shared).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/memory.h"
#include "encode/sample_transform.h"
#include "kest/kest.h"

namespace {

using ImagePtr = Owned<kestImage, kestImageDestroy>;

constexpr uint32_t kWidth = 3840;
constexpr uint32_t kHeight = 2160;

// Smooth 16-bit content with some noise in the low byte, like a scan or an HDR master.
ImagePtr makeSource()
{
    ImagePtr image(kestImageCreate(kWidth, kHeight, 16, KEST_PIXEL_FORMAT_YUV420));
    image->yuvRange = KEST_RANGE_FULL;
    if (kestImageAllocatePlanes(image.get(), KEST_PLANES_YUV) != KEST_RESULT_OK) {
        return ImagePtr();
    }
    std::mt19937 rng(1);
    for (kestChannelIndex c : { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V }) {
        for (uint32_t y = 0; y < kestImagePlaneHeight(image.get(), c); ++y) {
            uint8_t * row = kestImagePlane(image.get(), c) + static_cast<size_t>(y) * kestImagePlaneRowBytes(image.get(), c);
            for (uint32_t x = 0; x < kestImagePlaneWidth(image.get(), c); ++x) {
                const uint32_t base = c == KEST_CHAN_Y ? (x + 2 * y) * 65535u / (kWidth + 2 * kHeight) : 32768 + 64 * ((x / 8) % 64);
                const uint16_t v = static_cast<uint16_t>((base + rng() % 64) & 0xFFFF);
                memcpy(row + 2 * x, &v, 2);
            }
        }
    }
    return image;
}

struct Scene {
    std::vector<uint8_t> file;
    ImagePtr high;
    ImagePtr low;
    kestSampleTransformExpression expression = {};

    Scene()
    {
        ImagePtr source = makeSource();
        kestEncoder * encoder = kestEncoderCreate();
        encoder->sampleTransformRecipe = KEST_SAMPLE_TRANSFORM_RECIPE_8B_8B;
        encoder->speed = 10;
        encoder->quality = 60; // the low byte lossy; the recipe codes the high byte losslessly
        encoder->maxThreads = 2;
        kestRWData output = {};
        const kestResult result = kestEncoderWrite(encoder, source.get(), &output);
        if (result != KEST_RESULT_OK) {
            fprintf(stderr, "encoding the 16-bit scene failed: %s %s\n", kestResultToString(result), encoder->diag.error);
        } else {
            file.assign(output.data, output.data + output.size);
        }
        kestRWDataFree(&output);
        kestEncoderDestroy(encoder);

        kestImage * part = nullptr;
        kestSampleTransformRecipeHighPart(kSampleTransformRecipe8b8b, source.get(), KEST_PLANES_YUV, &part);
        high.reset(part);
        kestSampleTransformRecipeLowPart(kSampleTransformRecipe8b8b, source.get(), KEST_PLANES_YUV, KEST_FALSE, nullptr, &part);
        low.reset(part);
        kestSampleTransformRecipeToExpression(kSampleTransformRecipe8b8b, &expression);
    }
    ~Scene() { kestArrayDestroy(&expression); }
};

const Scene & scene()
{
    static const Scene s;
    return s;
}

void decode(benchmark::State & state, uint32_t content)
{
    const Scene & s = scene();
    if (s.file.empty()) {
        state.SkipWithError("no file");
        return;
    }
    for (auto _ : state) {
        kestDecoder * decoder = kestDecoderCreate();
        decoder->imageContentToDecode = content;
        decoder->maxThreads = 1;
        kestImage * image = kestImageCreateEmpty();
        const kestResult result = kestDecoderReadMemory(decoder, image, s.file.data(), s.file.size());
        benchmark::DoNotOptimize(image->yuvPlanes[0]);
        kestImageDestroy(image);
        kestDecoderDestroy(decoder);
        if (result != KEST_RESULT_OK) {
            state.SkipWithError(kestResultToString(result));
            return;
        }
    }
    state.counters["file_bytes"] = static_cast<double>(s.file.size());
}

void BM_DecodeWithSampleTransform(benchmark::State & state)
{
    decode(state, KEST_IMAGE_CONTENT_COLOR_AND_ALPHA | KEST_IMAGE_CONTENT_SAMPLE_TRANSFORMS);
}

void BM_DecodeHighPartOnly(benchmark::State & state)
{
    decode(state, KEST_IMAGE_CONTENT_COLOR_AND_ALPHA);
}

void BM_Rebuild(benchmark::State & state, bool specialised)
{
    const Scene & s = scene();
    ImagePtr destination(kestImageCreate(kWidth, kHeight, 16, KEST_PIXEL_FORMAT_YUV420));
    kestImageAllocatePlanes(destination.get(), KEST_PLANES_YUV);
    const kestImage * inputs[] = { s.high.get(), s.low.get() };
    for (auto _ : state) {
        const kestResult result =
            specialised ? kestSampleTransformEvaluate(destination.get(), kSampleTransformBitDepth32, &s.expression, 2, inputs, KEST_PLANES_YUV)
                        : kestSampleTransformEvaluateGeneral(destination.get(), kSampleTransformBitDepth32, &s.expression, 2, inputs, KEST_PLANES_YUV);
        if (result != KEST_RESULT_OK) {
            state.SkipWithError(kestResultToString(result));
            return;
        }
        benchmark::DoNotOptimize(destination->yuvPlanes[0]);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * 3 / 2);
}

} // namespace

BENCHMARK(BM_DecodeWithSampleTransform)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeHighPartOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Rebuild, specialised, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Rebuild, stack_machine, false)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
