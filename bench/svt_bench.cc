// SVT-AV1 next to libaom, both through libkest, in one run: the 95-frame 10-bit Chimera sequence
// (netflix-avis/Chimera-AV1-10bit-480x270.avif, decoded by libkest) and the 3840x2160 photo
// (microsoft/Summer_Nature_4k.avif), at 1 and 2 threads. Each encoder codes the picture at four
// qualities, in alternating turns so that all see the same machine: libaom at speeds 6 and 8 and
// SVT-AV1 at speeds 6, 7 and 8 (presets 8, 9 and 10). For each: wall and processor time, file size
// and PSNR of the file decoded by libkest (all samples of Y, U and V over every frame); then the
// Bjøntegaard rate difference of each curve against libaom at speed 6 (bytes at equal PSNR,
// negative = smaller) and the time ratios. libaom above speed 6 codes in its realtime mode at a bitrate, far below the
// others' PSNR, so its curve may not overlap (nan). The table goes to standard output; the counters
// hold the SVT-AV1 figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kest/kest.h"

#include "corpus_file.h"

namespace {

// ---- Pictures ---------------------------------------------------------------------------------

using Frames = std::vector<kestImage *>;

Frames decodeAll(const char * name)
{
    const std::vector<uint8_t> file = readCorpusFile(name);
    kestDecoder * decoder = kestDecoderCreate();
    decoder->maxThreads = 2;
    Frames frames;
    if (!file.empty() && kestDecoderSetIOMemory(decoder, file.data(), file.size()) == KEST_RESULT_OK &&
        kestDecoderParse(decoder) == KEST_RESULT_OK) {
        while (kestDecoderNextImage(decoder) == KEST_RESULT_OK) {
            kestImage * copy = kestImageCreateEmpty();
            kestImageCopy(copy, decoder->image, KEST_PLANES_YUV);
            frames.push_back(copy);
        }
    }
    kestDecoderDestroy(decoder);
    if (frames.empty()) {
        fprintf(stderr, "cannot decode %s (set KEST_TEST_CORPUS)\n", name);
        exit(1);
    }
    return frames;
}

enum Picture { kChimera = 0, kPhoto4K = 1 };

const Frames & picture(int which)
{
    static Frames chimera;
    static Frames photo;
    Frames & frames = which == kChimera ? chimera : photo;
    if (frames.empty()) {
        frames = decodeAll(which == kChimera ? "netflix-avis/Chimera-AV1-10bit-480x270.avif" : "microsoft/Summer_Nature_4k.avif");
    }
    return frames;
}

// ---- One encode -------------------------------------------------------------------------------

struct Encoding {
    kestCodecChoice codec;
    int speed;
    const char * name;
};

const Encoding kEncodings[] = {
    { KEST_CODEC_CHOICE_AOM, 6, "aom s6" },
    { KEST_CODEC_CHOICE_SVT, 6, "svt s6 (preset 8)" },
    { KEST_CODEC_CHOICE_SVT, 7, "svt s7 (preset 9)" },
    { KEST_CODEC_CHOICE_AOM, 8, "aom s8" },
    { KEST_CODEC_CHOICE_SVT, 8, "svt s8 (preset 10)" },
};
constexpr size_t kEncodingCount = sizeof(kEncodings) / sizeof(kEncodings[0]);
constexpr std::array<int, 4> kQualities = { 30, 45, 60, 75 };

struct Point {
    double seconds = 0; // wall clock
    double cpuSeconds = 0; // every thread of the process
    double bytes = 0;
    double psnr = 0;
};

// Squared error and sample count of every plane of decoded against source.
void addSquaredError(const kestImage * source, const kestImage * decoded, double * squared, double * samples)
{
    for (int c = KEST_CHAN_Y; c <= KEST_CHAN_V; ++c) {
        const kestChannelIndex channel = static_cast<kestChannelIndex>(c);
        const uint32_t width = kestImagePlaneWidth(source, channel);
        const uint32_t height = kestImagePlaneHeight(source, channel);
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t * a = source->yuvPlanes[c] + static_cast<size_t>(y) * source->yuvRowBytes[c];
            const uint8_t * b = decoded->yuvPlanes[c] + static_cast<size_t>(y) * decoded->yuvRowBytes[c];
            for (uint32_t x = 0; x < width; ++x) {
                double d;
                if (source->depth > 8) {
                    uint16_t u, v;
                    memcpy(&u, a + 2 * x, 2);
                    memcpy(&v, b + 2 * x, 2);
                    d = static_cast<double>(u) - v;
                } else {
                    d = static_cast<double>(a[x]) - b[x];
                }
                *squared += d * d;
            }
        }
        *samples += static_cast<double>(width) * height;
    }
}

double psnrOfFile(const Frames & source, const kestRWData & file)
{
    kestDecoder * decoder = kestDecoderCreate();
    decoder->maxThreads = 2;
    double squared = 0;
    double samples = 0;
    if (kestDecoderSetIOMemory(decoder, file.data, file.size) == KEST_RESULT_OK && kestDecoderParse(decoder) == KEST_RESULT_OK) {
        for (const kestImage * frame : source) {
            if (kestDecoderNextImage(decoder) != KEST_RESULT_OK) {
                squared = -1;
                break;
            }
            addSquaredError(frame, decoder->image, &squared, &samples);
        }
    }
    kestDecoderDestroy(decoder);
    if (squared < 0 || samples == 0) {
        return 0;
    }
    const double peak = (1u << source[0]->depth) - 1;
    return squared == 0 ? 99 : 10 * std::log10(peak * peak * samples / squared);
}

// Processor time of the whole process: on a loaded machine the wall clock of one encode also
// counts the other programs that ran meanwhile.
double processSeconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool encode(const Frames & frames, const Encoding & encoding, int quality, int threads, Point * point, std::string * error)
{
    kestEncoder * encoder = kestEncoderCreate();
    encoder->codecChoice = encoding.codec;
    encoder->speed = encoding.speed;
    encoder->quality = quality;
    encoder->maxThreads = threads;
    encoder->timescale = 24;
    kestRWData output = {};
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processSeconds();
    kestResult result = KEST_RESULT_OK;
    if (frames.size() == 1) {
        result = kestEncoderWrite(encoder, frames[0], &output);
    } else {
        for (const kestImage * frame : frames) {
            result = kestEncoderAddImage(encoder, frame, 1, KEST_ADD_IMAGE_FLAG_NONE);
            if (result != KEST_RESULT_OK) {
                break;
            }
        }
        if (result == KEST_RESULT_OK) {
            result = kestEncoderFinish(encoder, &output);
        }
    }
    point->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    point->cpuSeconds = processSeconds() - cpuStart;
    if (result != KEST_RESULT_OK) {
        *error = std::string(encoding.name) + ": " + kestResultToString(result) + " " + encoder->diag.error;
    }
    kestEncoderDestroy(encoder);
    if (result != KEST_RESULT_OK) {
        kestRWDataFree(&output);
        return false;
    }
    point->bytes = static_cast<double>(output.size);
    point->psnr = psnrOfFile(frames, output);
    kestRWDataFree(&output);
    return true;
}

// ---- Bjøntegaard rate difference --------------------------------------------------------------

// The cubic through four (x, y) points, as coefficients of 1, x, x^2, x^3.
std::array<double, 4> cubicThrough(const std::array<double, 4> & x, const std::array<double, 4> & y)
{
    double m[4][5];
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            m[r][c] = std::pow(x[r], c);
        }
        m[r][4] = y[r];
    }
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r) {
            if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) {
                pivot = r;
            }
        }
        for (int k = 0; k < 5; ++k) {
            std::swap(m[c][k], m[pivot][k]);
        }
        for (int r = 0; r < 4; ++r) {
            if (r != c) {
                const double f = m[r][c] / m[c][c];
                for (int k = c; k < 5; ++k) {
                    m[r][k] -= f * m[c][k];
                }
            }
        }
    }
    return { m[0][4] / m[0][0], m[1][4] / m[1][1], m[2][4] / m[2][2], m[3][4] / m[3][3] };
}

double integral(const std::array<double, 4> & p, double a, double b)
{
    auto primitive = [&](double x) { return p[0] * x + p[1] * x * x / 2 + p[2] * x * x * x / 3 + p[3] * x * x * x * x / 4; };
    return primitive(b) - primitive(a);
}

// Average bytes of test against reference at equal PSNR over their common PSNR span, as a
// fraction (0.10: 10% more); NaN when the spans do not overlap.
double bdRate(const std::array<Point, 4> & reference, const std::array<Point, 4> & test)
{
    std::array<double, 4> ra, rl, ta, tl;
    for (int i = 0; i < 4; ++i) {
        ra[i] = reference[i].psnr;
        rl[i] = std::log(reference[i].bytes);
        ta[i] = test[i].psnr;
        tl[i] = std::log(test[i].bytes);
    }
    const double lo = std::max(*std::min_element(ra.begin(), ra.end()), *std::min_element(ta.begin(), ta.end()));
    const double hi = std::min(*std::max_element(ra.begin(), ra.end()), *std::max_element(ta.begin(), ta.end()));
    if (hi <= lo) {
        return NAN;
    }
    const double difference = (integral(cubicThrough(ta, tl), lo, hi) - integral(cubicThrough(ra, rl), lo, hi)) / (hi - lo);
    return std::exp(difference) - 1;
}

// ---- The benchmark ----------------------------------------------------------------------------

void BM_SideBySide(benchmark::State & state)
{
    const int which = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const Frames & frames = picture(which);
    std::array<std::array<Point, 4>, kEncodingCount> curves;
    for (auto _ : state) {
        for (size_t q = 0; q < kQualities.size(); ++q) {
            for (size_t e = 0; e < kEncodingCount; ++e) {
                std::string error;
                if (!encode(frames, kEncodings[e], kQualities[q], threads, &curves[e][q], &error)) {
                    state.SkipWithError(error.c_str());
                    return;
                }
            }
        }
    }
    printf("\n%s, %d thread%s, %zu frame%s of %ux%u %u-bit\n", which == kChimera ? "Chimera sequence" : "4K photo", threads,
           threads == 1 ? "" : "s", frames.size(), frames.size() == 1 ? "" : "s", frames[0]->width, frames[0]->height, frames[0]->depth);
    printf("%-20s %8s %9s %9s %9s   %s\n", "encoder", "quality", "wall s", "cpu s", "bytes", "PSNR");
    for (size_t e = 0; e < kEncodingCount; ++e) {
        for (size_t q = 0; q < kQualities.size(); ++q) {
            const Point & p = curves[e][q];
            printf("%-20s %8d %9.2f %9.2f %9.0f   %.2f\n", kEncodings[e].name, kQualities[q], p.seconds, p.cpuSeconds, p.bytes, p.psnr);
        }
    }
    auto total = [&](size_t e, bool cpu) {
        double seconds = 0;
        for (const Point & p : curves[e]) {
            seconds += cpu ? p.cpuSeconds : p.seconds;
        }
        return seconds;
    };
    printf("%-20s %12s %18s %18s\n", "against aom s6", "BD-rate", "wall time ratio", "cpu time ratio");
    for (size_t e = 1; e < kEncodingCount; ++e) {
        const double rate = bdRate(curves[0], curves[e]);
        const double wallRatio = total(0, false) / total(e, false);
        const double cpuRatio = total(0, true) / total(e, true);
        printf("%-20s %+11.1f%% %11.2fx faster %11.2fx faster\n", kEncodings[e].name, 100 * rate, wallRatio, cpuRatio);
        if (kEncodings[e].codec == KEST_CODEC_CHOICE_SVT) {
            const std::string prefix = "svt" + std::to_string(kEncodings[e].speed) + "_";
            state.counters[prefix + "bdrate_pct"] = 100 * rate;
            state.counters[prefix + "speedup"] = wallRatio;
        }
    }
    fflush(stdout);
}

BENCHMARK(BM_SideBySide)
    ->ArgsProduct({ { kChimera, kPhoto4K }, { 1, 2 } })
    ->ArgNames({ "picture", "threads" })
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
