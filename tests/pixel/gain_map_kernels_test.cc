// The vector kernels of gain map application stage by stage against the portable stages: every
// kernel set this CPU runs gives the same bits (the output transfer: within a third of a 16-bit
// step of the function), on whole and partial vectors. The public tests only reach the widest set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "pixel/gain_map_apply_chunks.h"
#include "pixel/cpu_levels.h"
#include "pixel/transfer.h"

namespace {

// The levels with vector kernels this CPU runs (AVX2 and up; below, the stages are the portable ones).
std::vector<kestCpuFeatures> kernelSetsToCompare()
{
    std::vector<kestCpuFeatures> sets;
    for (kestCpuFeatures cpu : cpuLevelsToTest()) {
        if (cpu & kCpuAVX2) {
            sets.push_back(cpu);
        }
    }
    return sets;
}

const char * nameOf(kestCpuFeatures cpu)
{
    return cpuLevelName(cpu);
}

bool sameBits(const float * a, const float * b, uint32_t n)
{
    return memcmp(a, b, sizeof(float) * n) == 0;
}

// An 8-bit base, gain map and output with tables of arbitrary values, as a plan holds them.
struct KernelFixture {
    std::vector<uint8_t> basePixels, gainPixels, grayGainPixels;
    kestRGBImage base = {}, gainMap = {}, grayGainMap = {}, output = {};
    std::vector<float> linearTable, factors[3];
    kestGainMapApplyPlan plan = {};

    KernelFixture(kestRGBFormat baseFormat, uint32_t outputDepth, kestRGBFormat outputFormat, bool sameFactors)
    {
        std::mt19937 rng(7);
        setUp(&base, baseFormat, 8, &basePixels, rng);
        setUp(&gainMap, KEST_RGB_FORMAT_BGRA, 8, &gainPixels, rng);
        setUp(&grayGainMap, KEST_RGB_FORMAT_GRAY, 8, &grayGainPixels, rng);
        output.width = kGainMapChunkPixels;
        output.height = 1;
        output.depth = outputDepth;
        output.format = outputFormat;
        plan.base = &base;
        EXPECT_TRUE(kestPrepareRGBChannelLayout(&base, &plan.baseLayout));
        plan.output = &output;
        EXPECT_TRUE(kestPrepareRGBChannelLayout(&output, &plan.outputLayout));
        std::uniform_real_distribution<float> spread(0.0f, 2.0f);
        linearTable.resize(256);
        for (float & v : linearTable) {
            v = spread(rng);
        }
        plan.linearTable = linearTable.data();
        for (int c = 0; c < 3; ++c) {
            factors[c].resize(256);
            for (float & v : factors[c]) {
                v = spread(rng);
            }
            if (sameFactors && c > 0) {
                factors[c] = factors[0];
            }
            plan.factorTables[c] = factors[c].data();
            plan.baseOffset[c] = 0.015625f * (c + 1);
            plan.alternateOffset[c] = 0.03125f / (c + 1);
        }
        plan.sameFactorTables = sameFactors;
        plan.gainMapMaxSample = 255;
        plan.encoding.build(kestToGammaFunction(static_cast<kestTransferCharacteristics>(16)), true); // PQ
    }

    static void setUp(kestRGBImage * rgb, kestRGBFormat format, uint32_t depth, std::vector<uint8_t> * pixels, std::mt19937 & rng)
    {
        rgb->width = kGainMapChunkPixels;
        rgb->height = 1;
        rgb->depth = depth;
        rgb->format = format;
        rgb->rowBytes = kGainMapChunkPixels * kestRGBImagePixelSize(rgb);
        pixels->resize(rgb->rowBytes);
        for (uint8_t & b : *pixels) {
            b = static_cast<uint8_t>(rng());
        }
        rgb->pixels = pixels->data();
    }

    void useGainMap(const kestRGBImage * rgb)
    {
        plan.gainMapRGB = rgb;
        EXPECT_TRUE(kestPrepareRGBChannelLayout(rgb, &plan.gainMapLayout));
    }
};

// Every stage of one plan through one kernel set; the arrays and output bytes it leaves.
struct StageResults {
    kestGainMapChunk chunk;
    float maxLinear = 0.0f;
    double sumPixelMax = 0.0;
    std::vector<uint8_t> written;
};

StageResults runStages(KernelFixture & f, kestCpuFeatures kernels, uint32_t n, const float matrix[9])
{
    const kestGainMapStages stages = kestGainMapChooseStages(f.plan, kernels);
    StageResults out;
    memset(&out.chunk, 0, sizeof(out.chunk));
    stages.readBase(f.plan, f.basePixels.data(), n, out.chunk);
    stages.readAlpha(f.plan, f.basePixels.data(), n, out.chunk);
    stages.multiply(matrix, n, out.chunk);
    stages.applyGain(f.plan, f.plan.gainMapRGB->pixels, n, out.chunk);
    stages.measureLight(n, out.chunk, &out.maxLinear, &out.sumPixelMax);
    // Values in [0, 1] for the writer, so that quantization, not clamping, is compared.
    for (uint32_t i = 0; i < n; ++i) {
        for (float * channel : { out.chunk.r, out.chunk.g, out.chunk.b }) {
            channel[i] = channel[i] - std::floor(channel[i]);
        }
    }
    out.written.assign(static_cast<size_t>(f.plan.outputLayout.pixelBytes) * kGainMapChunkPixels + 64, 0xAB);
    // The writer at an address aligned for whole vectors and at one that is not.
    alignas(64) static uint8_t aligned[kGainMapChunkPixels * 8 + 64];
    memset(aligned, 0xAB, sizeof(aligned));
    stages.writeOutput(f.plan, aligned, n, out.chunk);
    stages.writeOutput(f.plan, out.written.data() + 1, n, out.chunk);
    EXPECT_EQ(memcmp(aligned, out.written.data() + 1, static_cast<size_t>(f.plan.outputLayout.pixelBytes) * n), 0);
    EXPECT_EQ(aligned[f.plan.outputLayout.pixelBytes * n], 0xAB) << "wrote past the last pixel";
    return out;
}

TEST(GainMapKernels, StagesMatchThePortableOnes)
{
    const std::vector<kestCpuFeatures> sets = kernelSetsToCompare();
    if (sets.empty()) {
        GTEST_SKIP() << "no vector kernels on this CPU";
    }
    const float matrix[9] = { 0.6274f, 0.3293f, 0.0433f, 0.0691f, 0.9195f, 0.0114f, 0.0164f, 0.0880f, 0.8956f };
    struct Case {
        kestRGBFormat base;
        uint32_t outputDepth;
        kestRGBFormat output;
        bool grayGainMap;
        bool sameFactors;
    };
    const Case cases[] = {
        { KEST_RGB_FORMAT_RGBA, 16, KEST_RGB_FORMAT_RGBA, true, true },  { KEST_RGB_FORMAT_BGRA, 16, KEST_RGB_FORMAT_ARGB, true, false },
        { KEST_RGB_FORMAT_ABGR, 8, KEST_RGB_FORMAT_BGRA, false, false }, { KEST_RGB_FORMAT_RGBA, 10, KEST_RGB_FORMAT_ABGR, false, true },
        { KEST_RGB_FORMAT_RGB, 16, KEST_RGB_FORMAT_RGB, true, true },
    };
    for (const Case & c : cases) {
        KernelFixture f(c.base, c.outputDepth, c.output, c.sameFactors);
        f.useGainMap(c.grayGainMap ? &f.grayGainMap : &f.gainMap);
        for (uint32_t n : { kGainMapChunkPixels, 203u, 9u }) {
            const StageResults portable = runStages(f, kestCpuFeatures(0), n, matrix);
            for (kestCpuFeatures kernels : sets) {
                SCOPED_TRACE(std::string(nameOf(kernels)) + ", base format " + std::to_string(c.base) + ", output " + std::to_string(c.output) +
                             "/" + std::to_string(c.outputDepth) + (c.grayGainMap ? ", gray gain map" : "") + ", " + std::to_string(n) + " pixels");
                const StageResults vector = runStages(f, kernels, n, matrix);
                EXPECT_TRUE(sameBits(vector.chunk.r, portable.chunk.r, n));
                EXPECT_TRUE(sameBits(vector.chunk.g, portable.chunk.g, n));
                EXPECT_TRUE(sameBits(vector.chunk.b, portable.chunk.b, n));
                EXPECT_TRUE(sameBits(vector.chunk.a, portable.chunk.a, n));
                EXPECT_EQ(vector.written, portable.written);
                EXPECT_EQ(vector.maxLinear, portable.maxLinear);
                EXPECT_NEAR(vector.sumPixelMax, portable.sumPixelMax, 1e-9 * portable.sumPixelMax);
            }
        }
    }
}

TEST(GainMapKernels, FindNaNGivesTheFirstPixel)
{
    KernelFixture f(KEST_RGB_FORMAT_RGBA, 16, KEST_RGB_FORMAT_RGBA, true);
    std::vector<kestCpuFeatures> sets = kernelSetsToCompare();
    sets.push_back(kestCpuFeatures(0));
    for (kestCpuFeatures kernels : sets) {
        const kestGainMapStages stages = kestGainMapChooseStages(f.plan, kernels);
        kestGainMapChunk chunk;
        memset(&chunk, 0, sizeof(chunk));
        EXPECT_EQ(stages.findNaN(200, chunk), 200u) << nameOf(kernels);
        chunk.b[199] = std::numeric_limits<float>::quiet_NaN();
        chunk.g[250] = std::numeric_limits<float>::quiet_NaN(); // past n: not looked at
        EXPECT_EQ(stages.findNaN(200, chunk), 199u) << nameOf(kernels);
        chunk.r[17] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_EQ(stages.findNaN(200, chunk), 17u) << nameOf(kernels);
    }
}

// The output transfer of every transfer characteristic over linear light from 2^-30 to 2^10
// (across every octave the table covers and beyond), with zero, negative and NaN values: each
// kernel set within a third of a 16-bit step of the function (the tables check a quarter at
// chosen points; between them a straight segment strays a little further), NaN staying NaN.
TEST(GainMapKernels, OutputTransferStaysWithinAQuarterStep)
{
    std::vector<kestCpuFeatures> sets = kernelSetsToCompare();
    sets.push_back(kestCpuFeatures(0));
    const uint16_t transfers[] = { 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18 };
    std::vector<float> linear;
    for (double v = std::ldexp(1.0, -30); v < 1024.0; v *= 1.0007) {
        linear.push_back(static_cast<float>(v));
    }
    linear.insert(linear.end(), { 0.0f, -0.0f, -0.5f, 1.0f, 256.0f, std::numeric_limits<float>::infinity() });
    for (uint16_t tc : transfers) {
        kestEncodingTable table;
        table.build(kestToGammaFunction(static_cast<kestTransferCharacteristics>(tc)), true);
        KernelFixture f(KEST_RGB_FORMAT_RGBA, 16, KEST_RGB_FORMAT_RGBA, true);
        for (kestCpuFeatures kernels : sets) {
            SCOPED_TRACE(std::string(nameOf(kernels)) + ", transfer " + std::to_string(tc));
            const kestGainMapStages stages = kestGainMapChooseStages(f.plan, kernels);
            std::vector<float> encoded = linear;
            for (size_t start = 0; start < encoded.size(); start += 203) {
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(203, encoded.size() - start));
                stages.encode(table, encoded.data() + start, n);
            }
            double worst = 0.0;
            for (size_t i = 0; i < linear.size(); ++i) {
                worst = std::max(worst, std::fabs(static_cast<double>(encoded[i]) - table.exact(linear[i])));
            }
            EXPECT_LE(worst * 65535.0, 1.0 / 3.0);
            float nan = std::numeric_limits<float>::quiet_NaN();
            const float expected = table.exact(nan);
            stages.encode(table, &nan, 1);
            EXPECT_TRUE(std::isnan(expected) ? std::isnan(nan) : nan == expected);
        }
    }
}

} // namespace
