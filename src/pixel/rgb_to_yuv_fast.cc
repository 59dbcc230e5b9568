// Specialised RGB to Y'CbCr loop: 8-bit RGB, BGR and four-channel layouts to 8-bit Y'CbCr with
// coefficients, without alpha multiplication. Rows go two at a time through the vector kernels
// (rgb_to_yuv_fast_avx2.cc, rgb_to_yuv_fast_avx512.cc) where the CPU has them, else through the
// portable chunked loop below; an odd last column goes through the general loop's own block code.
// Every sample is therefore the general loop's.
//
// The portable loop works on chunks of kChunk columns in passes over small local arrays (samples,
// fractions, Y'CbCr, quantisation), each pass with a compile-time trip count so that compilers
// vectorise it. It evaluates the general loop's expressions in its order; the block sums skip the
// general loop's leading 0 + (which can only turn -0 into +0, a difference the quantisation
// erases) and scale by 1/4 or 1/2 where it divides by 4 or 2 (the same rounding).
#include <cstring>

#include "pixel/reformat.h"
#include "pixel/rgb_to_yuv_fast.h"

namespace {

constexpr uint32_t kChunk = 64;

struct alignas(64) ChunkValues {
    float luma[kChunk];
    float cb[kChunk];
    float cr[kChunk];
};

// Columns [x, x + n) of one row: Y stored, Cb and Cr kept (zero past n).
void convertChunk(const kestRGBToYUVRowContext & ctx, const uint8_t * rgb, uint8_t * yRow, uint32_t x, uint32_t n, ChunkValues & v)
{
    alignas(64) float r[kChunk];
    alignas(64) float g[kChunk];
    alignas(64) float b[kChunk];
    const uint8_t * p = rgb + static_cast<size_t>(x) * ctx.pixelBytes;
    for (uint32_t i = 0; i < n; ++i, p += ctx.pixelBytes) {
        r[i] = p[ctx.offsetBytesR];
        g[i] = p[ctx.offsetBytesG];
        b[i] = p[ctx.offsetBytesB];
    }
    for (uint32_t i = n; i < kChunk; ++i) {
        r[i] = g[i] = b[i] = 0.0f;
    }
    for (uint32_t i = 0; i < kChunk; ++i) {
        r[i] = r[i] / ctx.maxChannelF;
        g[i] = g[i] / ctx.maxChannelF;
        b[i] = b[i] / ctx.maxChannelF;
    }
    for (uint32_t i = 0; i < kChunk; ++i) {
        const float luma = ctx.kr * r[i] + ctx.kg * g[i] + ctx.kb * b[i];
        v.luma[i] = luma;
        v.cb[i] = (b[i] - luma) / ctx.cbDivisor;
        v.cr[i] = (r[i] - luma) / ctx.crDivisor;
    }
    uint8_t samples[kChunk];
    for (uint32_t i = 0; i < kChunk; ++i) {
        samples[i] = static_cast<uint8_t>(kestQuantizeLuma(v.luma[i], ctx.rangeY, ctx.biasY, ctx.yuvMax));
    }
    memcpy(yRow + x, samples, n);
}

// Chroma samples [0, count) of up to a chunk.
void storeChroma(const kestRGBToYUVRowContext & ctx, uint8_t * u, uint8_t * v, const float * cb, const float * cr, uint32_t count)
{
    uint8_t us[kChunk];
    uint8_t vs[kChunk];
    for (uint32_t i = 0; i < kChunk; ++i) {
        us[i] = static_cast<uint8_t>(kestQuantizeChroma(cb[i], ctx.rangeUV, ctx.biasUV, ctx.yuvMax));
        vs[i] = static_cast<uint8_t>(kestQuantizeChroma(cr[i], ctx.rangeUV, ctx.biasUV, ctx.yuvMax));
    }
    memcpy(u, us, count);
    memcpy(v, vs, count);
}

// Block means of the pairs of one row, or of two rows: ((a + b) + c) + d in the general loop's
// order.
void blockMeans(const ChunkValues & top, const ChunkValues * bottom, float * cb, float * cr)
{
    const float scale = bottom ? 0.25f : 0.5f;
    for (uint32_t j = 0; j < kChunk / 2; ++j) {
        float sumCb = top.cb[2 * j] + top.cb[2 * j + 1];
        float sumCr = top.cr[2 * j] + top.cr[2 * j + 1];
        if (bottom) {
            sumCb = (sumCb + bottom->cb[2 * j]) + bottom->cb[2 * j + 1];
            sumCr = (sumCr + bottom->cr[2 * j]) + bottom->cr[2 * j + 1];
        }
        cb[j] = sumCb * scale;
        cr[j] = sumCr * scale;
    }
}

// Columns [0, width rounded down to even) of the rows.
uint32_t convertRowsPortable(const kestRGBToYUVRowContext & ctx, const kestRGBToYUVRows & rows, uint32_t width)
{
    const uint32_t even = width & ~1u;
    ChunkValues values[2];
    alignas(64) float cb[kChunk] = {};
    alignas(64) float cr[kChunk] = {};
    for (uint32_t x = 0; x < even; x += kChunk) {
        const uint32_t n = even - x < kChunk ? even - x : kChunk;
        for (uint32_t j = 0; j < rows.count; ++j) {
            convertChunk(ctx, rows.rgb[j], rows.y[j], x, n, values[j]);
        }
        switch (ctx.yuvFormat) {
            case KEST_PIXEL_FORMAT_YUV444:
                for (uint32_t j = 0; j < rows.count; ++j) {
                    storeChroma(ctx, rows.u[j] + x, rows.v[j] + x, values[j].cb, values[j].cr, n);
                }
                break;
            case KEST_PIXEL_FORMAT_YUV420:
                if (rows.count == 2) {
                    blockMeans(values[0], &values[1], cb, cr);
                    storeChroma(ctx, rows.u[0] + x / 2, rows.v[0] + x / 2, cb, cr, n / 2);
                    break;
                }
                // A last single row averages its pairs, as 4:2:2 does.
                [[fallthrough]];
            case KEST_PIXEL_FORMAT_YUV422:
                for (uint32_t j = 0; j < rows.count; ++j) {
                    blockMeans(values[j], nullptr, cb, cr);
                    storeChroma(ctx, rows.u[j] + x / 2, rows.v[j] + x / 2, cb, cr, n / 2);
                }
                break;
            default:
                break;
        }
    }
    return even;
}

bool isCovered(const kestImage * image, const kestRGBImage * rgb, const kestReformatState * state, kestAlphaMultiplyMode mode)
{
    const uint32_t pixelBytes = state->rgb.pixelBytes;
    return mode == KEST_ALPHA_MULTIPLY_MODE_NONE && state->yuv.mode == KEST_REFORMAT_MODE_YUV_COEFFICIENTS && !kestRGBFormatIsGray(rgb->format) &&
           rgb->format != KEST_RGB_FORMAT_RGB_565 && state->rgb.channelBytes == 1 && state->yuv.channelBytes == 1 &&
           (pixelBytes == 3 || pixelBytes == 4) && image->yuvFormat >= KEST_PIXEL_FORMAT_YUV444 && image->yuvFormat <= KEST_PIXEL_FORMAT_YUV400;
}

kestRGBToYUVRowContext makeContext(const kestImage * image, const kestReformatState * state)
{
    const kestYUVColorInfo & yuv = state->yuv;
    kestRGBToYUVRowContext ctx;
    ctx.pixelBytes = state->rgb.pixelBytes;
    ctx.offsetBytesR = state->rgb.offsetBytesR;
    ctx.offsetBytesG = state->rgb.offsetBytesG;
    ctx.offsetBytesB = state->rgb.offsetBytesB;
    ctx.yuvFormat = image->yuvFormat;
    ctx.maxChannelF = state->rgb.maxChannelF;
    ctx.kr = yuv.kr;
    ctx.kg = yuv.kg;
    ctx.kb = yuv.kb;
    ctx.cbDivisor = 2.0f * (1.0f - yuv.kb);
    ctx.crDivisor = 2.0f * (1.0f - yuv.kr);
    ctx.rangeY = yuv.rangeY;
    ctx.biasY = yuv.biasY;
    ctx.rangeUV = yuv.rangeUV;
    ctx.biasUV = yuv.biasUV;
    ctx.yuvMax = yuv.maxChannel;
    return ctx;
}

uint8_t * rowOf(kestImage * image, kestChannelIndex c, uint32_t y)
{
    return image->yuvPlanes[c] ? image->yuvPlanes[c] + static_cast<size_t>(y) * image->yuvRowBytes[c] : nullptr;
}

} // namespace

const kestRGBToYUVKernels & kestRGBToYUVKernelsFor(kestCpuFeatures cpu)
{
    static constexpr kestRGBToYUVKernels kVBMI = { { kestRGBToYUVRowsAVX512, kestRGBToYUVRowsAVX2 } };
    static constexpr kestRGBToYUVKernels kAVX2 = { { kestRGBToYUVRowsAVX2, nullptr } };
    static constexpr kestRGBToYUVKernels kPortable = {};
    if (cpu & kCpuAVX512VBMI) {
        return kVBMI;
    }
    return (cpu & kCpuAVX2) ? kAVX2 : kPortable;
}

kestResult kestRGBToYUVSpecialisedWith(kestImage * image,
                                       const kestRGBImage * rgb,
                                       const kestReformatState * state,
                                       kestAlphaMultiplyMode mode,
                                       kestCpuFeatures cpu)
{
    if (!isCovered(image, rgb, state, mode)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    const kestRGBToYUVKernels & kernels = kestRGBToYUVKernelsFor(cpu);
    const kestRGBToYUVRowContext ctx = makeContext(image, state);
    const uint32_t shiftY = static_cast<uint32_t>(state->yuv.formatInfo.chromaShiftY);
    for (uint32_t y = 0; y < image->height; y += 2) {
        kestRGBToYUVRows rows;
        rows.count = (y + 1 < image->height) ? 2 : 1;
        for (uint32_t j = 0; j < 2; ++j) {
            const uint32_t row = y + (j < rows.count ? j : 0);
            rows.rgb[j] = rgb->pixels + static_cast<size_t>(row) * rgb->rowBytes;
            rows.y[j] = rowOf(image, KEST_CHAN_Y, row);
            rows.u[j] = rowOf(image, KEST_CHAN_U, row >> shiftY);
            rows.v[j] = rowOf(image, KEST_CHAN_V, row >> shiftY);
        }
        // The widest kernels first; rows narrower than their step go to the narrower ones.
        uint32_t covered = 0;
        for (kestRGBToYUVRowsFunction kernel : kernels.rows) {
            if (covered == 0 && kernel) {
                covered = kernel(ctx, rows, image->width);
            }
        }
        if (covered == 0) {
            covered = convertRowsPortable(ctx, rows, image->width);
        }
        if (covered < image->width) {
            kestRGBToYUVGeneralBlocks(image, rgb, state, mode, covered, y, rows.count);
        }
    }
    return KEST_RESULT_OK;
}

kestResult kestRGBToYUVSpecialised(kestImage * image, const kestRGBImage * rgb, const kestReformatState * state, kestAlphaMultiplyMode mode)
{
    return kestRGBToYUVSpecialisedWith(image, rgb, state, mode, kestCpuFeaturesDetect());
}
