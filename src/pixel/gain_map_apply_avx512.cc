// AVX-512 kernels of the gain map stages: the output transfer, the matrix, light and NaN stages,
// alpha, and four-channel output pixels (the table lookups take byte permutes where the CPU has
// them, gain_map_apply_vbmi.cc, and gathers elsewhere). The output transfer takes a polynomial per
// octave, whose 32 terms of each power fit in two registers. Sixteen pixels at a time; apart from
// the output transfer each lane evaluates the portable stage's float expression in the same order
// (no FMA), so the results are bit for bit the same. Output rows take plain stores: the output is
// always freshly allocated and the kernel has just cleared each new page through the cache, so
// stores around the cache measured a fifth slower. Compiled for AVX-512 through function
// attributes and chosen at run time.
#include <cstring>

#include "pixel/gain_map_apply_chunks.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEST_GAIN_MAP_AVX512 1
#endif

#if defined(KEST_GAIN_MAP_AVX512)

#if !defined(__clang__)
// GCC fuses products into sums by default in C++ (-ffp-contract=fast), which would round
// differently from the portable stages.
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KEST_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

namespace {

constexpr uint32_t kLanes = 16;

// The lanes of the last, partial group of pixels.
inline __mmask16 lanesOf(uint32_t count)
{
    return count >= kLanes ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << count) - 1u);
}

// Sixteen four-byte pixels (fewer at the end of a row: the rest read as 0).
KEST_TARGET_AVX512 inline __m512i loadPixels(const uint8_t * p, __mmask16 lanes)
{
    return _mm512_maskz_loadu_epi32(lanes, p);
}

// The byte of each four-byte pixel at byteOffset, as 32-bit indices.
KEST_TARGET_AVX512 inline __m512i byteIndices(__m512i pixels, uint32_t byteOffset)
{
    return _mm512_and_si512(_mm512_srli_epi32(pixels, byteOffset * 8), _mm512_set1_epi32(0xff));
}

// Chunk arrays hold kGainMapChunkPixels floats, a multiple of sixteen, so whole vectors always fit.
static_assert(kGainMapChunkPixels % kLanes == 0, "chunks hold whole vectors");

// Alpha as the portable stage reads it, sample / max (a division, rounded alike).
KEST_TARGET_AVX512 void readAlpha8x4(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    const uint32_t offset = plan.baseLayout.offsetBytesA;
    const __m512 maxChannel = _mm512_set1_ps(plan.baseLayout.maxChannelF);
    for (uint32_t i = 0; i < n; i += kLanes) {
        const __m512i p = loadPixels(pixels + static_cast<size_t>(i) * 4, lanesOf(n - i));
        _mm512_store_ps(c.a + i, _mm512_div_ps(_mm512_cvtepi32_ps(byteIndices(p, offset)), maxChannel));
    }
}

// Integer samples as the portable stage quantizes them, trunc(clamp(v, 0, 1) * max + 0.5).
KEST_TARGET_AVX512 inline __m512i quantize(const float * v, __m512 maxChannel)
{
    const __m512 clamped = _mm512_min_ps(_mm512_max_ps(_mm512_load_ps(v), _mm512_setzero_ps()), _mm512_set1_ps(1.0f));
    return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(clamped, maxChannel), _mm512_set1_ps(0.5f)));
}

KEST_TARGET_AVX512 void write8x4(const kestGainMapApplyPlan & plan, uint8_t * pixels, uint32_t n, const kestGainMapChunk & c)
{
    const float * channels[4];
    kestGainMapChannelsByPosition(plan, c, channels);
    const __m512 maxChannel = _mm512_set1_ps(plan.outputLayout.maxChannelF);
    for (uint32_t i = 0; i < n; i += kLanes) {
        __m512i packed = quantize(channels[0] + i, maxChannel);
        packed = _mm512_or_si512(packed, _mm512_slli_epi32(quantize(channels[1] + i, maxChannel), 8));
        packed = _mm512_or_si512(packed, _mm512_slli_epi32(quantize(channels[2] + i, maxChannel), 16));
        packed = _mm512_or_si512(packed, _mm512_slli_epi32(quantize(channels[3] + i, maxChannel), 24));
        uint8_t * out = pixels + static_cast<size_t>(i) * 4;
        _mm512_mask_storeu_epi32(out, lanesOf(n - i), packed);
    }
}

KEST_TARGET_AVX512 void write16x4(const kestGainMapApplyPlan & plan, uint8_t * pixels, uint32_t n, const kestGainMapChunk & c)
{
    const float * channels[4];
    kestGainMapChannelsByPosition(plan, c, channels);
    const __m512 maxChannel = _mm512_set1_ps(plan.outputLayout.maxChannelF);
    // Channels 0 and 1, and 2 and 3, of each pixel as one 32-bit word each; the permutes put the
    // two words of each pixel side by side, pixels 0..7 in the first vector and 8..15 in the second.
    const __m512i firstHalf = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i secondHalf = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    for (uint32_t i = 0; i < n; i += kLanes) {
        const __m512i low = _mm512_or_si512(quantize(channels[0] + i, maxChannel), _mm512_slli_epi32(quantize(channels[1] + i, maxChannel), 16));
        const __m512i high = _mm512_or_si512(quantize(channels[2] + i, maxChannel), _mm512_slli_epi32(quantize(channels[3] + i, maxChannel), 16));
        const __m512i first = _mm512_permutex2var_epi32(low, firstHalf, high);
        const __m512i second = _mm512_permutex2var_epi32(low, secondHalf, high);
        uint8_t * out = pixels + static_cast<size_t>(i) * 8;
        const uint32_t count = n - i;
        if (count >= kLanes) {
            _mm512_storeu_si512(out, first);
            _mm512_storeu_si512(out + 64, second);
        } else {
            // One 64-bit element per pixel.
            _mm512_mask_storeu_epi64(out, static_cast<__mmask8>(lanesOf(count < 8 ? count : 8)), first);
            if (count > 8) {
                _mm512_mask_storeu_epi64(out + 64, static_cast<__mmask8>(lanesOf(count - 8)), second);
            }
        }
    }
}

// The chunk's three arrays times a 3x3 matrix, summed in the portable stage's order. Whole
// vectors: lanes past n hold leftovers that nobody reads.
KEST_TARGET_AVX512 void multiply(const float m[9], uint32_t n, kestGainMapChunk & c)
{
    __m512 w[9];
    for (int k = 0; k < 9; ++k) {
        w[k] = _mm512_set1_ps(m[k]);
    }
    for (uint32_t i = 0; i < n; i += kLanes) {
        const __m512 r = _mm512_load_ps(c.r + i), g = _mm512_load_ps(c.g + i), b = _mm512_load_ps(c.b + i);
        _mm512_store_ps(c.r + i, _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(w[0], r), _mm512_mul_ps(w[1], g)), _mm512_mul_ps(w[2], b)));
        _mm512_store_ps(c.g + i, _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(w[3], r), _mm512_mul_ps(w[4], g)), _mm512_mul_ps(w[5], b)));
        _mm512_store_ps(c.b + i, _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(w[6], r), _mm512_mul_ps(w[7], g)), _mm512_mul_ps(w[8], b)));
    }
}

// Each pixel's brightest channel, at least 0: NaN never wins (max_ps returns its second operand
// when the first is NaN), as in the portable stage's comparisons. The sums run in another order
// than the portable stage's, which moves the average only in its last bits.
KEST_TARGET_AVX512 void measureLight(uint32_t n, const kestGainMapChunk & c, float * maxLinear, double * sumPixelMax)
{
    __m512 maxima = _mm512_set1_ps(*maxLinear);
    __m512d sumLow = _mm512_setzero_pd(), sumHigh = _mm512_setzero_pd();
    for (uint32_t i = 0; i < n; i += kLanes) {
        const __mmask16 lanes = lanesOf(n - i);
        __m512 m = _mm512_max_ps(_mm512_load_ps(c.r + i), _mm512_setzero_ps());
        m = _mm512_max_ps(_mm512_load_ps(c.g + i), m);
        m = _mm512_max_ps(_mm512_load_ps(c.b + i), m);
        m = _mm512_maskz_mov_ps(lanes, m);
        maxima = _mm512_max_ps(m, maxima);
        sumLow = _mm512_add_pd(sumLow, _mm512_cvtps_pd(_mm512_castps512_ps256(m)));
        sumHigh = _mm512_add_pd(sumHigh, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(m), 1))));
    }
    *maxLinear = _mm512_reduce_max_ps(maxima);
    *sumPixelMax += _mm512_reduce_add_pd(_mm512_add_pd(sumLow, sumHigh));
}

KEST_TARGET_AVX512 uint32_t findNaN(uint32_t n, const kestGainMapChunk & c)
{
    for (uint32_t i = 0; i < n; i += kLanes) {
        const __m512 r = _mm512_load_ps(c.r + i), g = _mm512_load_ps(c.g + i), b = _mm512_load_ps(c.b + i);
        const __mmask16 lanes = lanesOf(n - i);
        const __mmask16 nan = _mm512_mask_cmp_ps_mask(lanes, r, r, _CMP_UNORD_Q) | _mm512_mask_cmp_ps_mask(lanes, g, g, _CMP_UNORD_Q) |
                              _mm512_mask_cmp_ps_mask(lanes, b, b, _CMP_UNORD_Q);
        if (nan) {
            return i + static_cast<uint32_t>(__builtin_ctz(nan));
        }
    }
    return n;
}

KEST_TARGET_AVX512 void encode(const kestEncodingTable & table, float * values, uint32_t n)
{
    constexpr int kTerms = kestEncodingTable::kPolynomialTerms;
    static_assert(kestEncodingTable::kOctaves == 32, "one two-register permute per term");
    __m512 low[kTerms], high[kTerms];
    for (int k = 0; k < kTerms; ++k) {
        low[k] = _mm512_loadu_ps(table.octaveTerms(k));
        high[k] = _mm512_loadu_ps(table.octaveTerms(k) + 16);
    }
    const __m512i firstOctave = _mm512_set1_epi32(static_cast<int>(kestEncodingTable::kFirstOctaveExponent));
    const __m512i octaves = _mm512_set1_epi32(kestEncodingTable::kOctaves);
    const __m512i mantissaMask = _mm512_set1_epi32((1 << 23) - 1);
    const __m512 mantissaScale = _mm512_set1_ps(1.0f / (1u << 22));
    const __m512 one = _mm512_set1_ps(1.0f);
    for (uint32_t i = 0; i < n; i += kLanes) {
        const __mmask16 lanes = lanesOf(n - i);
        const __m512 v = _mm512_maskz_loadu_ps(lanes, values + i);
        const __m512i bits = _mm512_castps_si512(v);
        // Negative values, NaN and values outside the octaves fall outside 0..31 (the sign
        // bit makes the octave large).
        const __m512i octave = _mm512_sub_epi32(_mm512_srli_epi32(bits, 23), firstOctave);
        const __mmask16 inside = _mm512_cmplt_epu32_mask(octave, octaves);
        const __m512 u = _mm512_sub_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(bits, mantissaMask)), mantissaScale), one);
        __m512 p = _mm512_permutex2var_ps(low[kTerms - 1], octave, high[kTerms - 1]);
        for (int k = kTerms - 2; k >= 0; --k) {
            p = _mm512_fmadd_ps(p, u, _mm512_permutex2var_ps(low[k], octave, high[k]));
        }
        // Octaves the polynomial does not serve carry NaN, which the ordered compare drops.
        const __mmask16 served = _mm512_mask_cmp_ps_mask(inside, p, p, _CMP_ORD_Q);
        const __m512 clamped = _mm512_min_ps(_mm512_max_ps(p, _mm512_setzero_ps()), one);
        _mm512_mask_storeu_ps(values + i, lanes & served, clamped);
        uint32_t others = static_cast<uint32_t>(lanes & ~served);
        while (others) {
            const int lane = __builtin_ctz(others);
            values[i + lane] = table.encode(values[i + lane]);
            others &= others - 1;
        }
    }
}

} // namespace

const kestGainMapKernelSet & kestGainMapAVX512Kernels()
{
    static constexpr kestGainMapKernelSet kKernels = { nullptr, readAlpha8x4, nullptr, nullptr, write8x4, write16x4, multiply, measureLight, findNaN, encode };
    return kKernels;
}

#else

const kestGainMapKernelSet & kestGainMapAVX512Kernels()
{
    static constexpr kestGainMapKernelSet kNone = {};
    return kNone;
}

#endif
