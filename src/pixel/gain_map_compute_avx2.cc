// AVX2 kernels of gain map computation. The colour conversion (four pixels at a time in double
// precision) and the luminance (eight in single precision, no FMA) round every step as the
// portable loops do, so their results are the same bits. The gains use a log2 of their own, a
// few units in the last place from log2f: their extremes are kept as the ratios themselves,
// whose log2f gives the exact range.
#include "pixel/gain_map_compute_rows.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <cmath>

#define KEST_TARGET_AVX2 __attribute__((target("avx2,fma")))

namespace {

KEST_TARGET_AVX2 inline float horizontalMax(__m256 v)
{
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

KEST_TARGET_AVX2 inline float horizontalMin(__m256 v)
{
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

// log2 of positive normal values and +infinity, within a few units in the last place. The value
// is m * 2^e with m in [sqrt(1/2), sqrt(2)); with s = (m - 1) / (m + 1),
// log2(m) = 2 / ln(2) * (s + s^3 / 3 + s^5 / 5 + ...), where |s| <= 0.1716 makes the terms after
// s^9 / 9 smaller than 2^-28 of the sum. m - 1 is exact, so values near 1 keep their relative
// precision: gains near 0 stay accurate.
KEST_TARGET_AVX2 inline __m256 log2Positive(__m256 x)
{
    const __m256i bits = _mm256_castps_si256(x);
    const __m256i exponent = _mm256_srai_epi32(_mm256_sub_epi32(bits, _mm256_set1_epi32(0x3f3504f3)), 23); // 0x3f3504f3: sqrt(1/2)
    const __m256 m = _mm256_castsi256_ps(_mm256_sub_epi32(bits, _mm256_slli_epi32(exponent, 23)));
    const __m256 f = _mm256_sub_ps(m, _mm256_set1_ps(1.0f));
    const __m256 s = _mm256_div_ps(f, _mm256_add_ps(f, _mm256_set1_ps(2.0f)));
    const __m256 z = _mm256_mul_ps(s, s);
    __m256 p = _mm256_set1_ps(1.0f / 9.0f);
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.0f / 7.0f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.0f / 5.0f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.0f / 3.0f));
    const __m256 tail = _mm256_mul_ps(p, z);                                     // s^2 / 3 + s^4 / 5 + ...
    const __m256 ks = _mm256_mul_ps(s, _mm256_set1_ps(2.8853900817779268f)); // 2 / ln(2)
    const __m256 log2m = _mm256_fmadd_ps(ks, tail, ks);
    const __m256 result = _mm256_add_ps(_mm256_cvtepi32_ps(exponent), log2m);
    const __m256 infinite = _mm256_cmp_ps(x, _mm256_set1_ps(INFINITY), _CMP_EQ_OQ);
    return _mm256_blendv_ps(result, x, infinite);
}

} // namespace

KEST_TARGET_AVX2 void kestConvertRowAVX2(float * const rgb[3], uint32_t n, const kestMatrix3x3 matrix)
{
    __m256d m[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m[r][c] = _mm256_set1_pd(matrix[r][c]);
        }
    }
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d in[3] = { _mm256_cvtps_pd(_mm_loadu_ps(rgb[0] + i)), _mm256_cvtps_pd(_mm_loadu_ps(rgb[1] + i)),
                                _mm256_cvtps_pd(_mm_loadu_ps(rgb[2] + i)) };
        for (int r = 0; r < 3; ++r) {
            const __m256d out = _mm256_fmadd_pd(m[r][0], in[0], _mm256_fmadd_pd(m[r][1], in[1], _mm256_mul_pd(m[r][2], in[2])));
            _mm_storeu_ps(rgb[r] + i, _mm256_cvtpd_ps(out));
        }
    }
    for (; i < n; ++i) {
        const double in[3] = { rgb[0][i], rgb[1][i], rgb[2][i] };
        for (int r = 0; r < 3; ++r) {
            rgb[r][i] = static_cast<float>(std::fma(matrix[r][0], in[0], std::fma(matrix[r][1], in[1], matrix[r][2] * in[2])));
        }
    }
}

KEST_TARGET_AVX2 void kestLumaRowAVX2(const float * const rgb[3], uint32_t n, const float luma[3], float * out)
{
    const __m256 kr = _mm256_set1_ps(luma[0]);
    const __m256 kg = _mm256_set1_ps(luma[1]);
    const __m256 kb = _mm256_set1_ps(luma[2]);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 rg = _mm256_add_ps(_mm256_mul_ps(kr, _mm256_loadu_ps(rgb[0] + i)), _mm256_mul_ps(kg, _mm256_loadu_ps(rgb[1] + i)));
        _mm256_storeu_ps(out + i, _mm256_add_ps(rg, _mm256_mul_ps(kb, _mm256_loadu_ps(rgb[2] + i))));
    }
    for (uint32_t k = i; k < n; ++k) {
        out[k] = luma[0] * rgb[0][k] + luma[1] * rgb[1][k] + luma[2] * rgb[2][k];
    }
}

KEST_TARGET_AVX2 void kestGainsRowAVX2(const float * base, const float * alt, uint32_t n, kestGainOffsets offsets, float * gains,
                                       kestGainRowStats * stats)
{
    const __m256 baseOffset = _mm256_set1_ps(offsets.base);
    const __m256 altOffset = _mm256_set1_ps(offsets.alternate);
    const __m256 smallest = _mm256_set1_ps(1e-10f);
    __m256 maxBase = _mm256_set1_ps(stats->maxBase);
    __m256 maxAlt = _mm256_set1_ps(stats->maxAlt);
    __m256 low = _mm256_set1_ps(stats->low);
    __m256 high = _mm256_set1_ps(stats->high);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 b = _mm256_loadu_ps(base + i);
        const __m256 a = _mm256_loadu_ps(alt + i);
        // Operand order as the portable loop's comparisons: a NaN value leaves the maximum as it is.
        maxBase = _mm256_max_ps(b, maxBase);
        maxAlt = _mm256_max_ps(a, maxAlt);
        const __m256 ratio = _mm256_max_ps(_mm256_div_ps(_mm256_add_ps(a, altOffset), _mm256_add_ps(b, baseOffset)), smallest);
        low = _mm256_min_ps(ratio, low);
        high = _mm256_max_ps(ratio, high);
        _mm256_storeu_ps(gains + i, log2Positive(ratio));
    }
    kestGainRowStats s = { horizontalMax(maxBase), horizontalMax(maxAlt), horizontalMin(low), horizontalMax(high) };
    for (; i < n; ++i) {
        s.maxBase = base[i] > s.maxBase ? base[i] : s.maxBase;
        s.maxAlt = alt[i] > s.maxAlt ? alt[i] : s.maxAlt;
        float ratio = (alt[i] + offsets.alternate) / (base[i] + offsets.base);
        ratio = ratio > 1e-10f ? ratio : 1e-10f;
        s.low = ratio < s.low ? ratio : s.low;
        s.high = ratio > s.high ? ratio : s.high;
        gains[i] = log2f(ratio);
    }
    *stats = s;
}

KEST_TARGET_AVX2 uint32_t kestLookupRow8x4AVX2(const uint8_t * pixels, uint32_t n, const uint32_t offsets[3], const float * table, float * const rgb[3])
{
    const __m256i byteMask = _mm256_set1_epi32(0xff);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pixels + static_cast<size_t>(i) * 4));
        for (int c = 0; c < 3; ++c) {
            const __m256i index = _mm256_and_si256(_mm256_srlv_epi32(p, _mm256_set1_epi32(static_cast<int>(offsets[c] * 8))), byteMask);
            _mm256_storeu_ps(rgb[c] + i, _mm256_i32gather_ps(table, index, 4));
        }
    }
    return i;
}

KEST_TARGET_AVX2 uint32_t kestLookupRow16x4AVX2(const uint8_t * pixels, uint32_t n, const uint32_t offsets[3], const float * table, uint32_t tableSize,
                                                float * const rgb[3])
{
    const __m256i wordMask = _mm256_set1_epi64x(0xffff);
    const __m256i lastEntry = _mm256_set1_epi64x(static_cast<long long>(tableSize) - 1);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pixels + static_cast<size_t>(i) * 8));
        __m256i index[3];
        __m256i outside = _mm256_setzero_si256();
        for (int c = 0; c < 3; ++c) {
            index[c] = _mm256_and_si256(_mm256_srlv_epi64(p, _mm256_set1_epi64x(static_cast<long long>(offsets[c]) * 8)), wordMask);
            outside = _mm256_or_si256(outside, _mm256_cmpgt_epi64(index[c], lastEntry));
        }
        if (!_mm256_testz_si256(outside, outside)) {
            break; // out-of-range samples: the portable loop computes them
        }
        for (int c = 0; c < 3; ++c) {
            _mm_storeu_ps(rgb[c] + i, _mm256_i64gather_ps(table, index[c], 4));
        }
    }
    return i;
}

namespace {

// One channel's normalised gains, clamped as kestNormaliseGainsRow clamps them (the values are
// never NaN: log2 of at least 1e-10).
KEST_TARGET_AVX2 inline __m256 normalised(const float * gains, const kestGainNormalisation & k)
{
    if (k.range == 0.0f) {
        return _mm256_setzero_ps();
    }
    const __m256 g = _mm256_mul_ps(_mm256_set1_ps(k.sign), _mm256_loadu_ps(gains));
    const __m256 v = _mm256_min_ps(_mm256_max_ps(g, _mm256_set1_ps(k.gainMin)), _mm256_set1_ps(k.gainMax));
    const __m256 n = _mm256_div_ps(_mm256_sub_ps(v, _mm256_set1_ps(k.gainMin)), _mm256_set1_ps(k.range));
    return _mm256_min_ps(_mm256_max_ps(n, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}

KEST_TARGET_AVX2 inline __m256i quantized8(__m256 v)
{
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
}

} // namespace

KEST_TARGET_AVX2 uint32_t kestWriteGainsRow8x4AVX2(const float * const gains[3], uint32_t n, const kestGainNormalisation * const k[3],
                                                   const uint32_t offsets[4], uint8_t * pixels)
{
    for (int c = 0; c < 3; ++c) {
        if (k[c]->range != 0.0f && k[c]->gamma != 1.0f) {
            return 0;
        }
    }
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(255u << (offsets[3] * 8)));
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i p = alpha;
        __m256i q = _mm256_setzero_si256();
        for (int c = 0; c < 3; ++c) {
            // One channel: the same samples in R, G and B, normalised once.
            if (c == 0 || gains[c] != gains[c - 1] || k[c] != k[c - 1]) {
                q = quantized8(normalised(gains[c] + i, *k[c]));
            }
            p = _mm256_or_si256(p, _mm256_sllv_epi32(q, _mm256_set1_epi32(static_cast<int>(offsets[c] * 8))));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pixels + static_cast<size_t>(i) * 4), p);
    }
    return i;
}

KEST_TARGET_AVX2 void kestFillBucketsAVX2(const float * values, uint32_t n, float sign, float lo, float hi, uint32_t bucketCount, uint64_t * buckets)
{
    const float span = hi - lo;
    const __m256 vSign = _mm256_set1_ps(sign);
    const __m256 vLo = _mm256_set1_ps(lo);
    const __m256 vHi = _mm256_set1_ps(hi);
    const __m256 vSpan = _mm256_set1_ps(span);
    const __m256 vCount = _mm256_set1_ps(static_cast<float>(bucketCount));
    const __m256i lastBucket = _mm256_set1_epi32(static_cast<int>(bucketCount - 1));
    alignas(32) uint32_t bucket[8];
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 value = _mm256_mul_ps(vSign, _mm256_loadu_ps(values + i));
        const __m256 v = _mm256_min_ps(_mm256_max_ps(value, vLo), vHi);
        const __m256 position = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_div_ps(_mm256_sub_ps(v, vLo), vSpan), vCount), _mm256_set1_ps(0.5f)));
        const __m256i index = _mm256_min_epu32(_mm256_cvttps_epi32(position), lastBucket);
        // Smooth pictures put runs of neighbours into one bucket: one addition instead of eight
        // increments of the same counter, each waiting for the one before.
        const __m256i first = _mm256_permutevar8x32_epi32(index, _mm256_setzero_si256());
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(index, first)) == -1) {
            buckets[_mm256_cvtsi256_si32(index)] += 8;
            continue;
        }
        _mm256_store_si256(reinterpret_cast<__m256i *>(bucket), index);
        for (uint32_t b : bucket) {
            ++buckets[b];
        }
    }
    kestGainMapFillBuckets(values + i, n - i, sign, lo, hi, bucketCount, buckets);
}

#endif
