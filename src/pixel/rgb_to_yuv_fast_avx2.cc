// AVX2 kernels of the specialised RGB to Y'CbCr loops: 8-bit RGB, BGR or four-channel pixels to
// 8-bit Y'CbCr, sixteen columns of one or two rows at a time (the row driver is
// rgb_to_yuv_fast_rows.h). They compute what the general loop computes, operation for operation
// (the luma quantisation fused, see rgb_to_yuv_fast.h), so every sample is bit-identical.
// Compiled for AVX2 and FMA through function attributes and chosen at run time.
#include "pixel/rgb_to_yuv_fast.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEST_RGB_TO_YUV_AVX2 1
#endif

#if defined(KEST_RGB_TO_YUV_AVX2)

#if !defined(__clang__)
// GCC fuses products into sums by default in C++ (-ffp-contract=fast) once FMA is enabled, which
// would round differently from the general loop; the one fused multiply-add here is explicit.
#pragma GCC optimize("fp-contract=off")
#endif

#define KEST_TARGET __attribute__((target("avx2,fma")))

namespace {

constexpr uint32_t kStep = 16;

struct Constants {
    __m128i shiftR, shiftG, shiftB;
    __m256i byteMask;
    __m256i spread; // three-byte pixels into 32-bit lanes
    __m256 rangeY, biasYHalf, maxF, cbDivisor, crDivisor;
    __m256 kr, kg, kb;
    __m256 rangeUV, biasUV, half, quarter;
    __m256i zero, yuvMax;
};

KEST_TARGET inline Constants makeConstants(const kestRGBToYUVRowContext & ctx, bool /* sharedChroma: the same constants */)
{
    Constants k;
    k.shiftR = _mm_cvtsi32_si128(static_cast<int>(ctx.offsetBytesR * 8));
    k.shiftG = _mm_cvtsi32_si128(static_cast<int>(ctx.offsetBytesG * 8));
    k.shiftB = _mm_cvtsi32_si128(static_cast<int>(ctx.offsetBytesB * 8));
    k.byteMask = _mm256_set1_epi32(0xFF);
    // Low lane: pixels 0-3 from bytes 0-11 of the first load; high lane: pixels 4-7 from bytes
    // 4-15 of the second load, which starts 8 bytes in.
    k.spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14,
                                15, -1);
    k.maxF = _mm256_set1_ps(ctx.maxChannelF);
    k.cbDivisor = _mm256_set1_ps(ctx.cbDivisor);
    k.crDivisor = _mm256_set1_ps(ctx.crDivisor);
    k.rangeY = _mm256_set1_ps(ctx.rangeY);
    k.biasYHalf = _mm256_set1_ps(ctx.biasY + 0.5f); // a small integer plus a half: exact
    k.kr = _mm256_set1_ps(ctx.kr);
    k.kg = _mm256_set1_ps(ctx.kg);
    k.kb = _mm256_set1_ps(ctx.kb);
    k.rangeUV = _mm256_set1_ps(ctx.rangeUV);
    k.biasUV = _mm256_set1_ps(ctx.biasUV);
    k.half = _mm256_set1_ps(0.5f);
    k.quarter = _mm256_set1_ps(0.25f);
    k.zero = _mm256_setzero_si256();
    k.yuvMax = _mm256_set1_epi32(ctx.yuvMax);
    return k;
}

// Eight pixels, one per 32-bit lane with its channel bytes at their layout offsets.
template <int PixelBytes>
KEST_TARGET inline __m256i loadPixels(const uint8_t * p, const Constants & k)
{
    if (PixelBytes == 4) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    // 24 bytes, read as bytes 0-15 and 8-23 so that nothing past the eighth pixel is touched.
    const __m256i bytes = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    return _mm256_shuffle_epi8(bytes, k.spread);
}

// A channel's samples as fractions of the maximum: sample / maxChannelF.
KEST_TARGET inline __m256 channel(__m256i pixels, __m128i shift, const Constants & k)
{
    const __m256i samples = _mm256_and_si256(_mm256_srl_epi32(pixels, shift), k.byteMask);
    return _mm256_div_ps(_mm256_cvtepi32_ps(samples), k.maxF);
}

// floor(v) clamped to [0, yuvMax], by truncation as kestFloorClamped does.
KEST_TARGET inline __m256i floorClamped(__m256 v, const Constants & k)
{
    return _mm256_min_epi32(_mm256_max_epi32(_mm256_cvttps_epi32(v), k.zero), k.yuvMax);
}

// floor(float(luma * rangeY + (biasY + 0.5))), rounded once by a fused multiply-add.
KEST_TARGET inline __m256i quantizeLuma(__m256 luma, const Constants & k)
{
    return floorClamped(_mm256_fmadd_ps(luma, k.rangeY, k.biasYHalf), k);
}

// floor(v * rangeUV + biasUV + 0.5) in float, clamped.
KEST_TARGET inline __m256i quantizeChroma(__m256 v, const Constants & k)
{
    return floorClamped(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(v, k.rangeUV), k.biasUV), k.half), k);
}

// Sixteen samples in [0, 255], eight per vector in column order, as bytes.
KEST_TARGET inline void store16(uint8_t * dst, __m256i first, __m256i second)
{
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(first, second), 0xD8);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
}

// Eight samples in [0, 255] as bytes.
KEST_TARGET inline void store8(uint8_t * dst, __m256i samples)
{
    const __m256i words = _mm256_packus_epi32(samples, samples);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
}

struct Group {
    __m256 cb, cr;
};

// Eight pixels: Y stored, Cb and Cr returned. Y = kr R + kg G + kb B, Cb = (B - Y) / (2 (1 - kb)),
// Cr = (R - Y) / (2 (1 - kr)).
template <int PixelBytes>
KEST_TARGET inline Group convertGroup(const uint8_t * p, uint8_t * yOut, const Constants & k)
{
    const __m256i pixels = loadPixels<PixelBytes>(p, k);
    const __m256 r = channel(pixels, k.shiftR, k);
    const __m256 g = channel(pixels, k.shiftG, k);
    const __m256 b = channel(pixels, k.shiftB, k);
    const __m256 luma = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(k.kr, r), _mm256_mul_ps(k.kg, g)), _mm256_mul_ps(k.kb, b));
    store8(yOut, quantizeLuma(luma, k));
    return { _mm256_div_ps(_mm256_sub_ps(b, luma), k.cbDivisor), _mm256_div_ps(_mm256_sub_ps(r, luma), k.crDivisor) };
}

// The even and odd columns of sixteen values, as chroma samples 0, 1, 4, 5 | 2, 3, 6, 7.
KEST_TARGET inline __m256 evenColumns(__m256 first, __m256 second)
{
    return _mm256_shuffle_ps(first, second, 0x88);
}
KEST_TARGET inline __m256 oddColumns(__m256 first, __m256 second)
{
    return _mm256_shuffle_ps(first, second, 0xDD);
}
// Sums of the two columns of each block along one row of sixteen pixels: (left + right).
KEST_TARGET inline __m256 pairSums(const Group * g, bool red)
{
    const __m256 first = red ? g[0].cr : g[0].cb;
    const __m256 second = red ? g[1].cr : g[1].cb;
    return _mm256_add_ps(evenColumns(first, second), oddColumns(first, second));
}
// The second row of the block added in the general loop's order: (sum + left) + right.
KEST_TARGET inline __m256 addRow(__m256 sums, const Group * g, bool red)
{
    const __m256 first = red ? g[0].cr : g[0].cb;
    const __m256 second = red ? g[1].cr : g[1].cb;
    return _mm256_add_ps(_mm256_add_ps(sums, evenColumns(first, second)), oddColumns(first, second));
}
// Eight chroma sums scaled to block means, quantised and stored in column order.
KEST_TARGET inline void storeMeans(uint8_t * dst, __m256 sums, __m256 scale, const Constants & k)
{
    const __m256 means = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_mul_ps(sums, scale)), 0xD8));
    store8(dst, quantizeChroma(means, k));
}

template <int PixelBytes, kestPixelFormat Format, int Rows>
KEST_TARGET inline void convertStep(const kestRGBToYUVRows & rows, uint32_t x, const Constants & k)
{
    Group groups[Rows][2];
    for (int j = 0; j < Rows; ++j) {
        const uint8_t * p = rows.rgb[j] + static_cast<size_t>(x) * PixelBytes;
        groups[j][0] = convertGroup<PixelBytes>(p, rows.y[j] + x, k);
        groups[j][1] = convertGroup<PixelBytes>(p + 8 * PixelBytes, rows.y[j] + x + 8, k);
    }
    if (Format == KEST_PIXEL_FORMAT_YUV444) {
        for (int j = 0; j < Rows; ++j) {
            store16(rows.u[j] + x, quantizeChroma(groups[j][0].cb, k), quantizeChroma(groups[j][1].cb, k));
            store16(rows.v[j] + x, quantizeChroma(groups[j][0].cr, k), quantizeChroma(groups[j][1].cr, k));
        }
    } else if (Format == KEST_PIXEL_FORMAT_YUV420 && Rows == 2) {
        // The general loop's block sum: ((top left + top right) + bottom left) + bottom right.
        storeMeans(rows.u[0] + x / 2, addRow(pairSums(groups[0], false), groups[1], false), k.quarter, k);
        storeMeans(rows.v[0] + x / 2, addRow(pairSums(groups[0], true), groups[1], true), k.quarter, k);
    } else if (Format != KEST_PIXEL_FORMAT_YUV400) {
        // 4:2:2, and a last single row of 4:2:0: the mean of each row's pair.
        for (int j = 0; j < Rows; ++j) {
            storeMeans(rows.u[j] + x / 2, pairSums(groups[j], false), k.half, k);
            storeMeans(rows.v[j] + x / 2, pairSums(groups[j], true), k.half, k);
        }
    }
}

#include "pixel/rgb_to_yuv_fast_rows.h"

} // namespace

uint32_t kestRGBToYUVRowsAVX2(const kestRGBToYUVRowContext & ctx, const kestRGBToYUVRows & rows, uint32_t width)
{
    return convertRowsAnyLayout(ctx, rows, width);
}

#else

uint32_t kestRGBToYUVRowsAVX2(const kestRGBToYUVRowContext &, const kestRGBToYUVRows &, uint32_t)
{
    return 0;
}

#endif
