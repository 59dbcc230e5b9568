// Whole-file decoding: libkest next to libheif (with its "aom" and "dav1d" decoders) and next to
// the AV1 decoders alone on the same coded samples, which is the floor any AVIF decoder stands on.
// Every run decodes from memory to native YUV, with the same thread count for everyone.
//
// The program also counts heap bytes (malloc and friends are wrapped) and reports the peak of one
// decode (BM_PeakHeap). Some of dav1d's picture memory escapes the count (a 4K decode shows about
// 3 MiB), so its figures are a floor.
#include <aom/aom_decoder.h>
#include <aom/aomdx.h>
#include <benchmark/benchmark.h>
#include <dav1d/dav1d.h>
#include <libheif/heif.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decoder.h"
#include "decode/item_data.h"
#include "kest/kest.h"

#include "corpus_file.h"
#include "heap_accounting.h"

// ---- Inputs ----------------------------------------------------------------------------------

namespace {

struct Input {
    const char * name;
    std::vector<uint8_t> file;
    // The coded samples of the colour input in decoding order: every cell of a grid, or every
    // sample of a track.
    std::vector<std::vector<uint8_t>> samples;
    bool isStill;
};

// The colour samples as libkest's own parse finds them; they feed the raw AV1 decoders.
bool extractSamples(Input * input)
{
    kestDecoder * decoder = kestDecoderCreate();
    bool ok = kestDecoderSetIOMemory(decoder, input->file.data(), input->file.size()) == KEST_RESULT_OK &&
              kestDecoderParse(decoder) == KEST_RESULT_OK;
    if (ok) {
        const kestTileInfo & color = decoder->data->tileInfos[KEST_INPUT_CATEGORY_COLOR];
        for (uint32_t t = 0; t < color.tileCount && ok; ++t) {
            kestTile * tile = kestArrayAt<kestTile>(&decoder->data->tiles, color.firstTileIndex + t);
            for (uint32_t s = 0; s < tile->input->samples.count && ok; ++s) {
                kestDecodeSample * sample = kestArrayAt<kestDecodeSample>(&tile->input->samples, s);
                ok = kestDecoderPrepareSample(decoder, sample, 0) == KEST_RESULT_OK;
                input->samples.emplace_back(sample->data.data, sample->data.data + sample->data.size);
            }
        }
        input->isStill = decoder->imageCount == 1;
    }
    kestDecoderDestroy(decoder);
    return ok;
}

Input * loadInput(const char * name)
{
    Input * input = new Input{ name, readCorpusFile(name), {}, true };
    if (input->file.empty() || !extractSamples(input)) {
        fprintf(stderr, "cannot read %s (set KEST_TEST_CORPUS)\n", name);
        exit(1);
    }
    return input;
}

const char * const kFiles[] = { "microsoft/Summer_Nature_4k.avif", "microsoft/Summer_in_Tomsk_720p_5x4_grid.avif",
                                "netflix-avis/Chimera-AV1-10bit-480x270.avif" };
constexpr int kFileCount = 3;

Input * inputAt(int index)
{
    static Input * inputs[kFileCount] = {};
    if (!inputs[index]) {
        inputs[index] = loadInput(kFiles[index]);
    }
    return inputs[index];
}

// ---- Decoders ---------------------------------------------------------------------------------

bool decodeWithKest(const Input & input, kestCodecChoice choice, int threads)
{
    kestDecoder * decoder = kestDecoderCreate();
    decoder->codecChoice = choice;
    decoder->maxThreads = threads;
    bool ok = kestDecoderSetIOMemory(decoder, input.file.data(), input.file.size()) == KEST_RESULT_OK &&
              kestDecoderParse(decoder) == KEST_RESULT_OK;
    for (int i = 0; ok && i < decoder->imageCount; ++i) {
        ok = kestDecoderNextImage(decoder) == KEST_RESULT_OK;
        benchmark::DoNotOptimize(decoder->image->yuvPlanes[0]);
    }
    kestDecoderDestroy(decoder);
    return ok;
}

bool decodeWithLibheif(const Input & input, const char * decoderID, int threads)
{
    heif_context * context = heif_context_alloc();
    heif_context_set_max_decoding_threads(context, threads);
    heif_image_handle * handle = nullptr;
    heif_image * image = nullptr;
    heif_decoding_options * options = heif_decoding_options_alloc();
    options->ignore_transformations = 1;
    options->decoder_id = decoderID;
    bool ok = heif_context_read_from_memory_without_copy(context, input.file.data(), input.file.size(), nullptr).code == heif_error_Ok &&
              heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
              heif_decode_image(handle, &image, heif_colorspace_undefined, heif_chroma_undefined, options).code == heif_error_Ok;
    heif_decoding_options_free(options);
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return ok;
}

// One libaom context fed every sample in order, as libkest feeds its one codec.
bool decodeWithAOM(const Input & input, int threads)
{
    aom_codec_ctx_t context;
    aom_codec_dec_cfg_t config = {};
    config.threads = static_cast<unsigned int>(threads);
    config.allow_lowbitdepth = 1;
    if (aom_codec_dec_init(&context, aom_codec_av1_dx(), &config, 0) != AOM_CODEC_OK) {
        return false;
    }
    bool ok = true;
    for (const std::vector<uint8_t> & sample : input.samples) {
        ok = ok && aom_codec_decode(&context, sample.data(), sample.size(), nullptr) == AOM_CODEC_OK;
        aom_codec_iter_t iter = nullptr;
        while (aom_image_t * frame = aom_codec_get_frame(&context, &iter)) {
            benchmark::DoNotOptimize(frame->planes[0]);
        }
    }
    aom_codec_destroy(&context);
    return ok;
}

void noFree(const uint8_t *, void *) {}

bool decodeWithDav1d(const Input & input, int threads)
{
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = threads;
    settings.max_frame_delay = 1;
    Dav1dContext * context = nullptr;
    if (dav1d_open(&context, &settings) != 0) {
        return false;
    }
    bool ok = true;
    for (const std::vector<uint8_t> & sample : input.samples) {
        Dav1dData data = {};
        ok = ok && dav1d_data_wrap(&data, sample.data(), sample.size(), noFree, nullptr) == 0;
        while (ok && data.sz > 0) {
            const int sent = dav1d_send_data(context, &data);
            if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
                ok = false;
                break;
            }
            Dav1dPicture picture = {};
            const int got = dav1d_get_picture(context, &picture);
            if (got == 0) {
                benchmark::DoNotOptimize(picture.data[0]);
                dav1d_picture_unref(&picture);
            } else if (got != DAV1D_ERR(EAGAIN)) {
                ok = false;
            }
        }
        dav1d_data_unref(&data);
    }
    for (;;) {
        Dav1dPicture picture = {};
        if (dav1d_get_picture(context, &picture) != 0) {
            break;
        }
        dav1d_picture_unref(&picture);
    }
    dav1d_close(&context);
    return ok;
}

// ---- Benchmarks ------------------------------------------------------------------------------

// Pairs: libkest and a peer decode the same file in alternating turns, so that both see the same
// machine (a shared 2-core machine drifts by tens of percent over minutes). The reported time is
// libkest's; "peer_ms" is the peer's, "ratio" libkest's time over the peer's.
using DecodeFunction = bool (*)(const Input &, int);

bool kestWithAOM(const Input & input, int threads)
{
    return decodeWithKest(input, KEST_CODEC_CHOICE_AOM, threads);
}
bool kestWithDav1d(const Input & input, int threads)
{
    return decodeWithKest(input, KEST_CODEC_CHOICE_DAV1D, threads);
}
bool libheifWithAOM(const Input & input, int threads)
{
    return decodeWithLibheif(input, "aom", threads);
}
bool libheifWithDav1d(const Input & input, int threads)
{
    return decodeWithLibheif(input, "dav1d", threads);
}

struct Pair {
    const char * name;
    DecodeFunction ours;
    DecodeFunction peer;
    bool stillsOnly; // libheif 1.15 decodes only the primary item
};
const Pair kPairs[] = {
    { "aom vs raw libaom", kestWithAOM, decodeWithAOM, false },
    { "aom vs libheif(aom)", kestWithAOM, libheifWithAOM, true },
    { "dav1d vs raw dav1d", kestWithDav1d, decodeWithDav1d, false },
    { "dav1d vs libheif(dav1d)", kestWithDav1d, libheifWithDav1d, true },
};

double millisecondsOf(DecodeFunction decode, const Input & input, int threads)
{
    const auto start = std::chrono::steady_clock::now();
    decode(input, threads);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_Paired(benchmark::State & state)
{
    const Input & input = *inputAt(static_cast<int>(state.range(0)));
    const int threads = static_cast<int>(state.range(1));
    const Pair & pair = kPairs[state.range(2)];
    state.SetLabel(std::string(pair.name) + ", " + input.name);
    double ours = 0.0;
    double peer = 0.0;
    for (auto _ : state) {
        const double oursNow = millisecondsOf(pair.ours, input, threads);
        const double peerNow = millisecondsOf(pair.peer, input, threads);
        state.SetIterationTime(oursNow / 1000.0);
        ours += oursNow;
        peer += peerNow;
    }
    state.counters["peer_ms"] = peer / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / peer;
}

void pairedCases(benchmark::internal::Benchmark * b)
{
    for (int pair = 0; pair < 4; ++pair) {
        for (int file = 0; file < kFileCount; ++file) {
            if (kPairs[pair].stillsOnly && file == 2) {
                continue;
            }
            for (int threads : { 1, 2 }) {
                b->Args({ file, threads, pair });
            }
        }
    }
}

// Peak heap of one decode of each file, libkest (both codecs) and the peers.
void BM_PeakHeap(benchmark::State & state)
{
    const Input & input = *inputAt(static_cast<int>(state.range(0)));
    const Pair & pair = kPairs[state.range(1)];
    state.SetLabel(std::string(pair.name) + ", " + input.name);
    for (auto _ : state) {
        state.counters["ours_MiB"] = peakHeapMiB([&] { pair.ours(input, 1); });
        state.counters["peer_MiB"] = peakHeapMiB([&] { pair.peer(input, 1); });
    }
}

} // namespace

BENCHMARK(BM_Paired)->Apply(pairedCases)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_PeakHeap)->Args({ 1, 0 })->Args({ 1, 1 })->Args({ 1, 2 })->Args({ 1, 3 })->Iterations(1);

BENCHMARK_MAIN();
