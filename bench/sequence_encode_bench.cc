// Sequence encoding: the 95 frames of netflix-avis/Chimera-AV1-10bit-480x270.avif (10-bit 4:2:0),
// decoded with libkest, encoded again at speed 8 by libkest, by libaom alone with the
// configuration libkest gives it (the floor), and by ffmpeg's libaom-av1 encoder with the same
// quantizer bounds, speed, usage, tuning and threads, reading the same frames as raw video.
//
// Encoders run in alternating turns inside one benchmark so that each sees the same machine; the
// reported time is libkest's, with "peer_ms", "ratio" (libkest / peer; "cpu_ratio" the same in
// processor time, ffmpeg's included) and the coded bytes of each (libkest: the AV1 samples, with
// the whole file as "file_bytes"; ffmpeg: its IVF file less the IVF headers). BM_SequencePeakHeap reports the peak heap of one encode against the total size of
// the encoded samples and against libaom's own peak.
#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kest/kest.h"

#include "corpus_file.h"
#include "heap_accounting.h"
#include "turns.h"

namespace {

constexpr int kSpeed = 8;
constexpr const char * kSequenceName = "netflix-avis/Chimera-AV1-10bit-480x270.avif";

// ---- Frames -----------------------------------------------------------------------------------

struct Frames {
    std::vector<kestImage *> images;
    std::string rawPath; // the same frames as planar yuv420p10le, for ffmpeg
};

bool writeRawFrames(const std::vector<kestImage *> & images, const std::string & path)
{
    FILE * f = fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    bool ok = true;
    for (const kestImage * image : images) {
        for (int p = 0; p < 3; ++p) {
            const kestChannelIndex channel = static_cast<kestChannelIndex>(p);
            const size_t rowSize = kestImagePlaneWidth(image, channel) * 2u;
            for (uint32_t y = 0; y < kestImagePlaneHeight(image, channel); ++y) {
                ok = ok && fwrite(image->yuvPlanes[p] + size_t(y) * image->yuvRowBytes[p], 1, rowSize, f) == rowSize;
            }
        }
    }
    return fclose(f) == 0 && ok;
}

const Frames & frames()
{
    static Frames decoded;
    if (decoded.images.empty()) {
        const std::vector<uint8_t> file = readCorpusFile(kSequenceName);
        kestDecoder * decoder = kestDecoderCreate();
        bool ok = !file.empty() && kestDecoderSetIOMemory(decoder, file.data(), file.size()) == KEST_RESULT_OK &&
                  kestDecoderParse(decoder) == KEST_RESULT_OK;
        while (ok && kestDecoderNextImage(decoder) == KEST_RESULT_OK) {
            kestImage * copy = kestImageCreateEmpty();
            ok = kestImageCopy(copy, decoder->image, KEST_PLANES_YUV) == KEST_RESULT_OK;
            decoded.images.push_back(copy);
        }
        kestDecoderDestroy(decoder);
        if (!ok || decoded.images.size() != 95) {
            fprintf(stderr, "cannot decode the 95 frames of %s (set KEST_TEST_CORPUS)\n", kSequenceName);
            exit(1);
        }
        char path[] = "/tmp/kest-sequence-bench-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) {
            exit(1);
        }
        close(fd);
        decoded.rawPath = path;
        if (!writeRawFrames(decoded.images, decoded.rawPath)) {
            fprintf(stderr, "cannot write %s\n", path);
            exit(1);
        }
        atexit([] { remove(frames().rawPath.c_str()); });
    }
    return decoded;
}

struct Settings {
    int quality;
    int threads;
};

struct Result {
    size_t codedBytes = 0; // the AV1 samples
    size_t fileBytes = 0; // with the container
};

// The quantizer libkest gives libaom for a quality (the SSIM-tuned mapping).
int quantizerFor(int quality)
{
    return (63 * (100 - quality) + 50) / 100;
}

// ---- Encoders ---------------------------------------------------------------------------------

Result encodeWithKest(const Frames & input, const Settings & s)
{
    kestEncoder * encoder = kestEncoderCreate();
    encoder->speed = kSpeed;
    encoder->quality = s.quality;
    encoder->maxThreads = s.threads;
    encoder->timescale = 30;
    Result result;
    bool ok = true;
    for (const kestImage * image : input.images) {
        ok = ok && kestEncoderAddImage(encoder, image, 1, KEST_ADD_IMAGE_FLAG_NONE) == KEST_RESULT_OK;
    }
    kestRWData output = {};
    if (ok && kestEncoderFinish(encoder, &output) == KEST_RESULT_OK) {
        result.fileBytes = output.size;
        result.codedBytes = encoder->ioStats.colorOBUSize + encoder->ioStats.alphaOBUSize;
    }
    kestRWDataFree(&output);
    kestEncoderDestroy(encoder);
    return result;
}

// libaom configured as libkest configures it for a sequence at speed 8: realtime usage, a
// constant bitrate held within four quantizer steps of the quality's quantizer, SSIM tuning, the
// colour description, the same threads.
Result encodeWithAOM(const Frames & input, const Settings & s)
{
    const kestImage * first = input.images.front();
    aom_codec_enc_cfg_t config;
    aom_codec_enc_config_default(aom_codec_av1_cx(), &config, AOM_USAGE_REALTIME);
    config.rc_end_usage = AOM_CBR;
    config.g_profile = 0;
    config.g_bit_depth = AOM_BITS_10;
    config.g_input_bit_depth = 10;
    config.g_w = first->width;
    config.g_h = first->height;
    const int quantizer = quantizerFor(s.quality);
    config.rc_min_quantizer = static_cast<unsigned int>(quantizer - 4 > 0 ? quantizer - 4 : 0);
    config.rc_max_quantizer = static_cast<unsigned int>(quantizer + 4 < 63 ? quantizer + 4 : 63);
    if (s.threads >= 2) {
        config.g_threads = static_cast<unsigned int>(s.threads);
    }
    aom_codec_ctx_t context;
    if (aom_codec_enc_init(&context, aom_codec_av1_cx(), &config, AOM_CODEC_USE_HIGHBITDEPTH) != AOM_CODEC_OK) {
        return {};
    }
    aom_codec_control(&context, AOME_SET_CPUUSED, kSpeed);
    aom_codec_control(&context, AV1E_SET_COLOR_PRIMARIES, static_cast<int>(first->colorPrimaries));
    aom_codec_control(&context, AV1E_SET_TRANSFER_CHARACTERISTICS, static_cast<int>(first->transferCharacteristics));
    aom_codec_control(&context, AV1E_SET_MATRIX_COEFFICIENTS, static_cast<int>(first->matrixCoefficients));
    aom_codec_control(&context, AV1E_SET_CHROMA_SAMPLE_POSITION, static_cast<int>(first->yuvChromaSamplePosition));
    aom_codec_control(&context, AV1E_SET_COLOR_RANGE, static_cast<int>(first->yuvRange));
    aom_codec_control(&context, AOME_SET_TUNING, AOM_TUNE_SSIM);

    Result result;
    aom_image_t wrapped;
    aom_codec_pts_t pts = 0;
    auto collect = [&] {
        aom_codec_iter_t iter = nullptr;
        while (const aom_codec_cx_pkt_t * packet = aom_codec_get_cx_data(&context, &iter)) {
            if (packet->kind == AOM_CODEC_CX_FRAME_PKT) {
                result.codedBytes += packet->data.frame.sz;
            }
        }
    };
    for (const kestImage * image : input.images) {
        aom_img_wrap(&wrapped, AOM_IMG_FMT_I42016, image->width, image->height, 1, image->yuvPlanes[0]);
        for (int p = 0; p < 3; ++p) {
            wrapped.planes[p] = image->yuvPlanes[p];
            wrapped.stride[p] = static_cast<int>(image->yuvRowBytes[p]);
        }
        wrapped.range = static_cast<aom_color_range_t>(image->yuvRange);
        aom_codec_encode(&context, &wrapped, pts++, 1, 0);
        collect();
    }
    aom_codec_encode(&context, nullptr, 0, 0, 0);
    collect();
    aom_codec_destroy(&context);
    result.fileBytes = result.codedBytes;
    return result;
}

// ffmpeg's libaom-av1 encoder on the same frames, configured to match: realtime usage, constant
// bitrate at libaom's default target with the same quantizer bounds, the same keyframe distance
// (ffmpeg's own default is 12 frames), SSIM tuning, speed and threads.
Result encodeWithFfmpeg(const Frames & input, const Settings & s)
{
    aom_codec_enc_cfg_t defaults;
    aom_codec_enc_config_default(aom_codec_av1_cx(), &defaults, AOM_USAGE_REALTIME);
    const int quantizer = quantizerFor(s.quality);
    const kestImage * first = input.images.front();
    const std::string output = input.rawPath + ".ivf";
    const std::string bitrate = std::to_string(defaults.rc_target_bitrate) + "k";
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt yuv420p10le -s " + std::to_string(first->width) + "x" +
                                std::to_string(first->height) + " -r 30 -i " + input.rawPath + " -c:v libaom-av1 -usage realtime -cpu-used " +
                                std::to_string(kSpeed) + " -b:v " + bitrate + " -minrate " + bitrate + " -maxrate " + bitrate + " -qmin " +
                                std::to_string(quantizer - 4 > 0 ? quantizer - 4 : 0) + " -qmax " +
                                std::to_string(quantizer + 4 < 63 ? quantizer + 4 : 63) + " -g " + std::to_string(defaults.kf_max_dist) +
                                " -tune ssim -threads " + std::to_string(s.threads) + " -f ivf " + output;
    Result result;
    if (system(command.c_str()) == 0) {
        struct stat info;
        if (stat(output.c_str(), &info) == 0) {
            // IVF: a 32-byte file header and a 12-byte header per frame.
            result.fileBytes = static_cast<size_t>(info.st_size);
            result.codedBytes = result.fileBytes - 32 - 12 * input.images.size();
        }
    }
    remove(output.c_str());
    return result;
}

// ---- Benchmarks -------------------------------------------------------------------------------

using EncodeFunction = Result (*)(const Frames &, const Settings &);

// args: quality, threads, peer (0: libaom alone, 1: ffmpeg)
void BM_EncodeSequence(benchmark::State & state)
{
    const Frames & input = frames();
    const Settings s = { static_cast<int>(state.range(0)), static_cast<int>(state.range(1)) };
    const EncodeFunction peer = state.range(2) == 0 ? encodeWithAOM : encodeWithFfmpeg;
    // libaom sets up its tables on the first encode of a process; nobody's turn should pay it.
    static const bool warmedUp = encodeWithKest(input, { 50, 1 }).codedBytes > 0 && encodeWithAOM(input, { 50, 1 }).codedBytes > 0;
    benchmark::DoNotOptimize(warmedUp);
    TurnTotals totals;
    Result ours;
    Result theirs;
    for (auto _ : state) {
        const TurnTime oursTurn = timeOf([&] { ours = encodeWithKest(input, s); });
        const TurnTime peerTurn = timeOf([&] { theirs = peer(input, s); });
        state.SetIterationTime(totals.add(oursTurn, peerTurn));
    }
    if (ours.codedBytes == 0 || theirs.codedBytes == 0) {
        state.SkipWithError("an encode failed");
        return;
    }
    reportTurns(state, totals, ours.codedBytes, theirs.codedBytes);
    state.counters["file_bytes"] = static_cast<double>(ours.fileBytes);
}

void sequenceArguments(benchmark::internal::Benchmark * b)
{
    b->ArgNames({ "quality", "threads", "peer" });
    for (int peer : { 0, 1 }) {
        for (int quality : { 50, 80 }) {
            for (int threads : { 1, 2 }) {
                b->Args({ quality, threads, peer });
            }
        }
    }
}

BENCHMARK(BM_EncodeSequence)->Apply(sequenceArguments)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak heap of one encode of the sequence (quality 50, one thread) against the encoded samples it
// must keep until the file is written and against libaom's own peak for the same frames.
void BM_SequencePeakHeap(benchmark::State & state)
{
    const Frames & input = frames();
    Result ours;
    double mib = 0;
    double aomMiB = 0;
    for (auto _ : state) {
        mib = peakHeapMiB([&] { ours = encodeWithKest(input, { 50, 1 }); });
        aomMiB = peakHeapMiB([&] { encodeWithAOM(input, { 50, 1 }); });
    }
    state.counters["peak_MiB"] = mib;
    state.counters["libaom_peak_MiB"] = aomMiB;
    state.counters["samples_MiB"] = static_cast<double>(ours.codedBytes) / (1024.0 * 1024.0);
    state.counters["file_MiB"] = static_cast<double>(ours.fileBytes) / (1024.0 * 1024.0);
}

BENCHMARK(BM_SequencePeakHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
