// Gain map application for interleaved 8- and 16-bit bases and outputs, the layouts photos come
// in. Each row goes through in chunks of pixels held as float arrays (L1-sized, on the stack), one
// stage at a time: base samples to linear light, primaries, gain, light levels, primaries, NaN
// check, output transfer, quantization. Stages are plain loops over arrays so that compilers
// vectorise the arithmetic; the stages have AVX2, AVX-512 and AVX-512 VBMI kernels
// (gain_map_apply_avx2.cc, gain_map_apply_avx512.cc, gain_map_apply_vbmi.cc) where the CPU runs
// them. Matrices are applied in single precision, which keeps every output within a fraction of a
// 16-bit step of the pixel loop.
#include <algorithm>
#include <cstring>

#include "pixel/gain_map_apply.h"
#include "pixel/gain_map_apply_chunks.h"
#include "pixel/sample_access.h"

namespace {

template <typename Sample>
void readBase(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    const kestRGBChannelLayout & layout = plan.baseLayout;
    const float * table = plan.linearTable;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t * p = pixels + static_cast<size_t>(i) * layout.pixelBytes;
        c.r[i] = table[kestLoadSample<Sample>(p + layout.offsetBytesR)];
        c.g[i] = table[kestLoadSample<Sample>(p + layout.offsetBytesG)];
        c.b[i] = table[kestLoadSample<Sample>(p + layout.offsetBytesB)];
    }
}

template <typename Sample>
void readAlpha(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    const kestRGBChannelLayout & layout = plan.baseLayout;
    if (!kestRGBFormatHasAlpha(plan.base->format)) {
        for (uint32_t i = 0; i < n; ++i) {
            c.a[i] = 1.0f;
        }
        return;
    }
    const bool isHalf = plan.base->isFloat;
    for (uint32_t i = 0; i < n; ++i) {
        const Sample a = kestLoadSample<Sample>(pixels + static_cast<size_t>(i) * layout.pixelBytes + layout.offsetBytesA);
        c.a[i] = isHalf ? kestHalfToFloat(static_cast<uint16_t>(a)) : static_cast<float>(a) / layout.maxChannelF;
    }
}

void multiply(const float m[9], uint32_t n, kestGainMapChunk & c)
{
    for (uint32_t i = 0; i < n; ++i) {
        const float r = c.r[i], g = c.g[i], b = c.b[i];
        c.r[i] = m[0] * r + m[1] * g + m[2] * b;
        c.g[i] = m[3] * r + m[4] * g + m[5] * b;
        c.b[i] = m[6] * r + m[7] * g + m[8] * b;
    }
}

template <typename Sample>
void applyGain(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    const kestRGBChannelLayout & layout = plan.gainMapLayout;
    const uint32_t maxSample = plan.gainMapMaxSample;
    float * channels[3] = { c.r, c.g, c.b };
    const uint32_t offsets[3] = { layout.offsetBytesR, layout.offsetBytesG, layout.offsetBytesB };
    for (int k = 0; k < 3; ++k) {
        float * v = channels[k];
        const float * factors = plan.factorTables[k];
        const float baseOffset = plan.baseOffset[k];
        const float alternateOffset = plan.alternateOffset[k];
        const uint8_t * p = pixels + offsets[k];
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t s = kestLoadSample<Sample>(p + static_cast<size_t>(i) * layout.pixelBytes);
            s = s < maxSample ? s : maxSample;
            v[i] = (v[i] + baseOffset) * factors[s] - alternateOffset;
        }
    }
}

// The brightest channel of the chunk and the sum of each pixel's brightest channel (at least 0;
// NaN never wins a comparison, as in the pixel loop).
void measureLight(uint32_t n, const kestGainMapChunk & c, float * maxLinear, double * sumPixelMax)
{
    float pixelMax[kGainMapChunkPixels];
    for (uint32_t i = 0; i < n; ++i) {
        float m = 0.0f;
        m = c.r[i] > m ? c.r[i] : m;
        m = c.g[i] > m ? c.g[i] : m;
        m = c.b[i] > m ? c.b[i] : m;
        pixelMax[i] = m;
    }
    // Eight running maxima and four sums, so that no long chain of dependent steps forms.
    float maxima[8];
    for (float & m : maxima) {
        m = *maxLinear;
    }
    double sums[4] = { 0.0, 0.0, 0.0, 0.0 };
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (uint32_t k = 0; k < 8; ++k) {
            maxima[k] = pixelMax[i + k] > maxima[k] ? pixelMax[i + k] : maxima[k];
        }
    }
    for (; i < n; ++i) {
        maxima[0] = pixelMax[i] > maxima[0] ? pixelMax[i] : maxima[0];
    }
    for (i = 0; i + 4 <= n; i += 4) {
        for (uint32_t k = 0; k < 4; ++k) {
            sums[k] += pixelMax[i + k];
        }
    }
    for (; i < n; ++i) {
        sums[0] += pixelMax[i];
    }
    float chunkMax = maxima[0];
    for (float m : maxima) {
        chunkMax = m > chunkMax ? m : chunkMax;
    }
    *maxLinear = chunkMax;
    *sumPixelMax += (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// The first pixel of the chunk with a NaN channel, or n.
uint32_t findNaN(uint32_t n, const kestGainMapChunk & c)
{
    int any = 0;
    for (uint32_t i = 0; i < n; ++i) {
        any |= (c.r[i] != c.r[i]) | (c.g[i] != c.g[i]) | (c.b[i] != c.b[i]);
    }
    if (!any) {
        return n;
    }
    uint32_t i = 0;
    while (c.r[i] == c.r[i] && c.g[i] == c.g[i] && c.b[i] == c.b[i]) {
        ++i;
    }
    return i;
}

// Quantization as the pixel loop does it: integers as trunc(clamp(v) * max + 0.5), half floats
// of the value at least 0.
template <typename Sample, bool IsHalf>
void writeChannel(const float * v, uint32_t n, uint8_t * p, uint32_t pixelBytes, float maxChannelF)
{
    for (uint32_t i = 0; i < n; ++i) {
        Sample s;
        if (IsHalf) {
            s = static_cast<Sample>(kestFloatToHalf(v[i] > 0.0f ? v[i] : 0.0f));
        } else {
            s = static_cast<Sample>(kestQuantize(kestClampUnit(v[i]), maxChannelF));
        }
        kestStoreSample<Sample>(p + static_cast<size_t>(i) * pixelBytes, s);
    }
}

template <typename Sample, bool IsHalf>
void writeOutput(const kestGainMapApplyPlan & plan, uint8_t * pixels, uint32_t n, const kestGainMapChunk & c)
{
    const kestRGBChannelLayout & layout = plan.outputLayout;
    writeChannel<Sample, IsHalf>(c.r, n, pixels + layout.offsetBytesR, layout.pixelBytes, layout.maxChannelF);
    writeChannel<Sample, IsHalf>(c.g, n, pixels + layout.offsetBytesG, layout.pixelBytes, layout.maxChannelF);
    writeChannel<Sample, IsHalf>(c.b, n, pixels + layout.offsetBytesB, layout.pixelBytes, layout.maxChannelF);
    if (kestRGBFormatHasAlpha(plan.output->format)) {
        writeChannel<Sample, IsHalf>(c.a, n, pixels + layout.offsetBytesA, layout.pixelBytes, layout.maxChannelF);
    }
}

void encodePortable(const kestEncodingTable & table, float * values, uint32_t n)
{
    table.encodeValues(values, n);
}

// Replaces the stages a kernel set covers for this plan's layouts.
void useKernels(const kestGainMapApplyPlan & plan, const kestGainMapKernelSet & kernels, kestGainMapStages * stages)
{
    auto use = [](auto kernel, auto * stage) {
        if (kernel) {
            *stage = kernel;
        }
    };
    if (plan.baseLayout.channelBytes == 1 && plan.baseLayout.pixelBytes == 4) {
        use(kernels.readBase8x4, &stages->readBase);
        use(kernels.readAlpha8x4, &stages->readAlpha); // every four-channel layout has alpha
    }
    if (plan.gainMapRGB && plan.gainMapLayout.channelBytes == 1 && plan.gainMapMaxSample == 255) {
        if (plan.gainMapLayout.pixelBytes == 4) {
            use(kernels.applyGain8x4, &stages->applyGain);
        } else if (plan.gainMapRGB->format == KEST_RGB_FORMAT_GRAY) {
            use(kernels.applyGain8x1, &stages->applyGain);
        }
    }
    if (!plan.output->isFloat && plan.outputLayout.pixelBytes == 4 * plan.outputLayout.channelBytes) {
        use(plan.outputLayout.channelBytes == 1 ? kernels.write8x4 : kernels.write16x4, &stages->writeOutput);
    }
    use(kernels.multiply, &stages->multiply);
    use(kernels.measureLight, &stages->measureLight);
    use(kernels.findNaN, &stages->findNaN);
    use(kernels.encode, &stages->encode);
}

} // namespace

void kestGainMapChannelsByPosition(const kestGainMapApplyPlan & plan, const kestGainMapChunk & c, const float * byPosition[4])
{
    const kestRGBChannelLayout & layout = plan.outputLayout;
    const uint32_t channelBytes = layout.channelBytes;
    byPosition[layout.offsetBytesR / channelBytes] = c.r;
    byPosition[layout.offsetBytesG / channelBytes] = c.g;
    byPosition[layout.offsetBytesB / channelBytes] = c.b;
    byPosition[layout.offsetBytesA / channelBytes] = c.a;
}

kestGainMapStages kestGainMapChooseStages(const kestGainMapApplyPlan & plan, kestCpuFeatures cpu)
{
    kestGainMapStages stages;
    const bool base8 = plan.baseLayout.channelBytes == 1;
    stages.readBase = base8 ? readBase<uint8_t> : readBase<uint16_t>;
    stages.readAlpha = base8 ? readAlpha<uint8_t> : readAlpha<uint16_t>;
    stages.applyGain = nullptr;
    if (plan.gainMapRGB) {
        stages.applyGain = plan.gainMapLayout.channelBytes == 1 ? applyGain<uint8_t> : applyGain<uint16_t>;
    }
    if (plan.output->depth == 8) {
        stages.writeOutput = writeOutput<uint8_t, false>;
    } else if (plan.output->isFloat) {
        stages.writeOutput = writeOutput<uint16_t, true>;
    } else {
        stages.writeOutput = writeOutput<uint16_t, false>;
    }
    stages.encode = encodePortable;
    stages.multiply = multiply;
    stages.measureLight = measureLight;
    stages.findNaN = findNaN;
    // Each level's table over the ones below it.
    if (cpu & kCpuAVX2) {
        useKernels(plan, kestGainMapAVX2Kernels(), &stages);
    }
    if (cpu & kCpuAVX512) {
        useKernels(plan, kestGainMapAVX512Kernels(), &stages);
    }
    if (cpu & kCpuAVX512VBMI) {
        useKernels(plan, kestGainMapVBMIKernels(), &stages);
    }
    return stages;
}

bool kestGainMapApplyRowsChunked(const kestGainMapApplyPlan * planPointer, const kestGainMapBand & band, kestGainMapSliceResult * result)
{
    const kestGainMapApplyPlan & plan = *planPointer;
    if (kestGainMapIsPixelLayout(plan.base) || kestGainMapIsPixelLayout(plan.output)) {
        return false;
    }
    const kestGainMapStages stages = kestGainMapChooseStages(plan, plan.cpu);
    const bool outputAlpha = kestRGBFormatHasAlpha(plan.output->format);
    const kestRGBImage * base = plan.base;
    const kestRGBImage * gain = plan.gainMapRGB;
    float maxLinear = 0.0f;
    double sumPixelMax = 0.0;
    kestGainMapChunk chunk;
    // A YUV base without alpha converts to opaque pixels, so its alpha need not be read back.
    const bool opaqueBase = plan.yuvBase && !plan.yuvBase->alphaPlane;
    if (outputAlpha && opaqueBase) {
        std::fill(chunk.a, chunk.a + kGainMapChunkPixels, 1.0f);
    }
    for (uint32_t y = band.firstRow; y < band.firstRow + band.rowCount; ++y) {
        const uint8_t * baseRow = band.base + static_cast<size_t>(y - band.firstRow) * base->rowBytes;
        uint8_t * outRow = plan.output->pixels + static_cast<size_t>(y) * plan.output->rowBytes;
        const uint8_t * gainRow = band.gain ? band.gain + static_cast<size_t>(y - band.firstRow) * gain->rowBytes : nullptr;
        // Left to right: a base lying at the end of the output row is read before it is written over.
        for (uint32_t x = 0; x < base->width; x += kGainMapChunkPixels) {
            const uint32_t n = base->width - x < kGainMapChunkPixels ? base->width - x : kGainMapChunkPixels;
            const uint8_t * basePixels = baseRow + static_cast<size_t>(x) * plan.baseLayout.pixelBytes;
            stages.readBase(plan, basePixels, n, chunk);
            if (outputAlpha && !opaqueBase) {
                stages.readAlpha(plan, basePixels, n, chunk);
            }
            if (plan.baseToMath) {
                stages.multiply(plan.baseToMathRows, n, chunk);
            }
            if (gainRow) {
                stages.applyGain(plan, gainRow + static_cast<size_t>(x) * plan.gainMapLayout.pixelBytes, n, chunk);
                stages.measureLight(n, chunk, &maxLinear, &sumPixelMax);
            }
            if (plan.mathToOutput) {
                stages.multiply(plan.mathToOutputRows, n, chunk);
            }
            const uint32_t nan = stages.findNaN(n, chunk);
            if (nan < n) {
                result->foundNaN = true;
                result->nanX = x + nan;
                result->nanY = y;
                result->maxLinear = maxLinear;
                result->sumPixelMax = sumPixelMax;
                return true;
            }
            if (plan.convertsLight) {
                stages.encode(plan.encoding, chunk.r, n);
                stages.encode(plan.encoding, chunk.g, n);
                stages.encode(plan.encoding, chunk.b, n);
            }
            stages.writeOutput(plan, outRow + static_cast<size_t>(x) * plan.outputLayout.pixelBytes, n, chunk);
        }
    }
    result->maxLinear = maxLinear;
    result->sumPixelMax = sumPixelMax;
    return true;
}
