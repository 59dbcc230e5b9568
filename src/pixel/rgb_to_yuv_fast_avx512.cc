// AVX-512 VBMI kernels of the specialised RGB to Y'CbCr loops: 8-bit RGB, BGR or four-channel
// pixels to 8-bit Y'CbCr, 32 columns of one or two rows at a time (the row driver is
// rgb_to_yuv_fast_rows.h), bit-identical to the general loop. The byte permutes that spread each
// channel over its lanes are VBMI's, so AVX-512 without it takes the AVX2 kernels.
//
// Channel samples become fractions without a division: for an 8-bit sample R, R / 255 is the byte
// R repeated forever after the binary point, and R * 0x01010101 holds its first 32 bits, 25 to 32
// of them significant. A float keeps 24; the first bit dropped is R's leading 1 (the low byte is R
// itself), and the bits after it, endless tail included, are never all zero, so the float nearest
// to R / 255 lies above the truncated pattern: converting the pattern with rounding towards
// +infinity gives R / 255 as the general loop's division rounds it, scaled by 2^32. That scaling
// is exact and commutes with every product, sum and division that follows; the constants that
// finish Y, Cb and Cr (rangeY and rangeUV) carry the 2^-32 that takes it out again.
#include "pixel/rgb_to_yuv_fast.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEST_RGB_TO_YUV_AVX512 1
#endif

#if defined(KEST_RGB_TO_YUV_AVX512)

#if !defined(__clang__)
// AVX-512 brings FMA, and GCC fuses products into sums by default in C++ (-ffp-contract=fast),
// which would round differently from the general loop. Its AVX-512 headers also trip
// -Wmaybe-uninitialized on their deliberately undefined vectors.
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KEST_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi")))

namespace {

constexpr uint32_t kStep = 32;
constexpr float kUnscale = 1.0f / 4294967296.0f; // 2^-32

struct Constants {
    __m512i spreadR, spreadG, spreadB; // each pixel's channel byte into all four bytes of its lane
    __mmask64 loadMask;                // the bytes of sixteen pixels
    __m512 kr, kg, kb;
    __m512 rangeY, biasYHalf;
    __m512 cbDivisor, crDivisor;
    __m512 rangeUV, biasUV, half, blockScale;
    __m512i zero;
    __m512i even, odd; // columns 0, 2, .. 30 and 1, 3, .. 31 of two vectors
};

KEST_TARGET inline __m512i spreadIndex(uint32_t pixelBytes, uint32_t offset)
{
    alignas(64) uint8_t index[64];
    for (uint32_t i = 0; i < 64; ++i) {
        index[i] = static_cast<uint8_t>((i / 4) * pixelBytes + offset);
    }
    return _mm512_load_si512(index);
}

KEST_TARGET inline Constants makeConstants(const kestRGBToYUVRowContext & ctx, bool sharedChroma)
{
    Constants k;
    k.spreadR = spreadIndex(ctx.pixelBytes, ctx.offsetBytesR);
    k.spreadG = spreadIndex(ctx.pixelBytes, ctx.offsetBytesG);
    k.spreadB = spreadIndex(ctx.pixelBytes, ctx.offsetBytesB);
    k.loadMask = ctx.pixelBytes == 4 ? ~0ull : (1ull << 48) - 1;
    k.kr = _mm512_set1_ps(ctx.kr);
    k.kg = _mm512_set1_ps(ctx.kg);
    k.kb = _mm512_set1_ps(ctx.kb);
    k.rangeY = _mm512_set1_ps(ctx.rangeY * kUnscale);
    k.biasYHalf = _mm512_set1_ps(ctx.biasY + 0.5f); // a small integer plus a half: exact
    k.cbDivisor = _mm512_set1_ps(ctx.cbDivisor);
    k.crDivisor = _mm512_set1_ps(ctx.crDivisor);
    k.rangeUV = _mm512_set1_ps(ctx.rangeUV * kUnscale);
    k.biasUV = _mm512_set1_ps(ctx.biasUV);
    k.half = _mm512_set1_ps(0.5f);
    k.blockScale = _mm512_set1_ps(sharedChroma ? 0.25f : 0.5f);
    k.zero = _mm512_setzero_si512();
    k.even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    k.odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    return k;
}

// A channel of sixteen pixels as 2^32 * (sample / 255).
KEST_TARGET inline __m512 scaledChannel(__m512i pixels, __m512i spread)
{
    return _mm512_cvt_roundepu32_ps(_mm512_permutexvar_epi8(spread, pixels), _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
}

// floor(v) clamped to [0, 255], by truncation as kestFloorClamped does: the lower clamp here, the
// upper one by the saturating narrowing at the store.
KEST_TARGET inline __m512i floorClamped(__m512 v, const Constants & k)
{
    return _mm512_max_epi32(_mm512_cvttps_epi32(v), k.zero);
}

KEST_TARGET inline void store16(uint8_t * dst, __m512i samples)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm512_cvtusepi32_epi8(samples));
}

// Y of sixteen pixels from 2^32 * luma: floor(float(luma * rangeY + (biasY + 0.5))), rounded once
// by a fused multiply-add.
KEST_TARGET inline __m512i quantizeLuma(__m512 lumaScaled, const Constants & k)
{
    return floorClamped(_mm512_fmadd_ps(lumaScaled, k.rangeY, k.biasYHalf), k);
}

// floor(v * rangeUV + biasUV + 0.5) in float.
KEST_TARGET inline __m512i quantizeChroma(__m512 v, const Constants & k)
{
    return floorClamped(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(v, k.rangeUV), k.biasUV), k.half), k);
}

struct Group {
    __m512 cb, cr;
};

// Sixteen pixels: Y stored, Cb and Cr returned. Y = kr R + kg G + kb B, Cb = (B - Y) / (2 (1 - kb)),
// Cr = (R - Y) / (2 (1 - kr)), all on values scaled by 2^32 until the double products.
template <int PixelBytes>
KEST_TARGET inline Group convertGroup(const uint8_t * p, uint8_t * yOut, const Constants & k)
{
    const __m512i pixels = PixelBytes == 4 ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(k.loadMask, p);
    const __m512 r = scaledChannel(pixels, k.spreadR);
    const __m512 g = scaledChannel(pixels, k.spreadG);
    const __m512 b = scaledChannel(pixels, k.spreadB);
    const __m512 luma = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(k.kr, r), _mm512_mul_ps(k.kg, g)), _mm512_mul_ps(k.kb, b));
    store16(yOut, quantizeLuma(luma, k));
    return { _mm512_div_ps(_mm512_sub_ps(b, luma), k.cbDivisor), _mm512_div_ps(_mm512_sub_ps(r, luma), k.crDivisor) };
}

// Sums of the two columns of each block along one row of 32 pixels: (left + right).
KEST_TARGET inline __m512 pairSums(__m512 first, __m512 second, const Constants & k)
{
    return _mm512_add_ps(_mm512_permutex2var_ps(first, k.even, second), _mm512_permutex2var_ps(first, k.odd, second));
}
// The second row of the block added in the general loop's order: (sum + left) + right.
KEST_TARGET inline __m512 addRow(__m512 sums, __m512 first, __m512 second, const Constants & k)
{
    return _mm512_add_ps(_mm512_add_ps(sums, _mm512_permutex2var_ps(first, k.even, second)), _mm512_permutex2var_ps(first, k.odd, second));
}

template <int PixelBytes, kestPixelFormat Format, int Rows>
KEST_TARGET inline void convertStep(const kestRGBToYUVRows & rows, uint32_t x, const Constants & k)
{
    Group groups[Rows][2];
    for (int j = 0; j < Rows; ++j) {
        const uint8_t * p = rows.rgb[j] + static_cast<size_t>(x) * PixelBytes;
        groups[j][0] = convertGroup<PixelBytes>(p, rows.y[j] + x, k);
        groups[j][1] = convertGroup<PixelBytes>(p + 16 * PixelBytes, rows.y[j] + x + 16, k);
    }
    if (Format == KEST_PIXEL_FORMAT_YUV444) {
        for (int j = 0; j < Rows; ++j) {
            for (int h = 0; h < 2; ++h) {
                store16(rows.u[j] + x + 16 * h, quantizeChroma(groups[j][h].cb, k));
                store16(rows.v[j] + x + 16 * h, quantizeChroma(groups[j][h].cr, k));
            }
        }
    } else if (Format == KEST_PIXEL_FORMAT_YUV420 && Rows == 2) {
        // The general loop's block sum: ((top left + top right) + bottom left) + bottom right.
        const __m512 cb = addRow(pairSums(groups[0][0].cb, groups[0][1].cb, k), groups[1][0].cb, groups[1][1].cb, k);
        const __m512 cr = addRow(pairSums(groups[0][0].cr, groups[0][1].cr, k), groups[1][0].cr, groups[1][1].cr, k);
        store16(rows.u[0] + x / 2, quantizeChroma(_mm512_mul_ps(cb, k.blockScale), k));
        store16(rows.v[0] + x / 2, quantizeChroma(_mm512_mul_ps(cr, k.blockScale), k));
    } else if (Format != KEST_PIXEL_FORMAT_YUV400) {
        // 4:2:2, and a last single row of 4:2:0: the mean of each row's pair.
        for (int j = 0; j < Rows; ++j) {
            const __m512 cb = pairSums(groups[j][0].cb, groups[j][1].cb, k);
            const __m512 cr = pairSums(groups[j][0].cr, groups[j][1].cr, k);
            store16(rows.u[j] + x / 2, quantizeChroma(_mm512_mul_ps(cb, k.blockScale), k));
            store16(rows.v[j] + x / 2, quantizeChroma(_mm512_mul_ps(cr, k.blockScale), k));
        }
    }
}

#include "pixel/rgb_to_yuv_fast_rows.h"

} // namespace

uint32_t kestRGBToYUVRowsAVX512(const kestRGBToYUVRowContext & ctx, const kestRGBToYUVRows & rows, uint32_t width)
{
    return convertRowsAnyLayout(ctx, rows, width);
}

#else

uint32_t kestRGBToYUVRowsAVX512(const kestRGBToYUVRowContext &, const kestRGBToYUVRows &, uint32_t)
{
    return 0;
}

#endif
