// AVX2 kernels of the gain map stages that look samples up in tables or move interleaved
// samples: 8-bit four-channel base pixels to linear light and alpha, 8-bit four-channel and gray
// gain map pixels to factors, the output transfer, and four-channel 8- and 16-bit output pixels.
// Eight pixels at a time, table entries gathered; each lane evaluates the portable stage's float
// expression in the same order (no FMA), so the results are bit for bit the same. Compiled for
// AVX2 through function attributes and chosen at run time.
#include <cstring>

#include "pixel/gain_map_apply_chunks.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEST_GAIN_MAP_AVX2 1
#endif

#if defined(KEST_GAIN_MAP_AVX2)

#define KEST_TARGET_AVX2 __attribute__((target("avx2")))

namespace {

// The byte of each of eight four-byte pixels at byteOffset, as 32-bit indices.
KEST_TARGET_AVX2 inline __m256i byteIndices(__m256i pixels, uint32_t byteOffset)
{
    return _mm256_and_si256(_mm256_srli_epi32(pixels, static_cast<int>(byteOffset * 8)), _mm256_set1_epi32(0xff));
}

KEST_TARGET_AVX2 inline __m256i loadPixels(const uint8_t * p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

KEST_TARGET_AVX2 void readBase8x4(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    const kestRGBChannelLayout & layout = plan.baseLayout;
    const float * table = plan.linearTable;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i p = loadPixels(pixels + static_cast<size_t>(i) * 4);
        _mm256_store_ps(c.r + i, _mm256_i32gather_ps(table, byteIndices(p, layout.offsetBytesR), 4));
        _mm256_store_ps(c.g + i, _mm256_i32gather_ps(table, byteIndices(p, layout.offsetBytesG), 4));
        _mm256_store_ps(c.b + i, _mm256_i32gather_ps(table, byteIndices(p, layout.offsetBytesB), 4));
    }
    for (; i < n; ++i) {
        const uint8_t * p = pixels + static_cast<size_t>(i) * 4;
        c.r[i] = table[p[layout.offsetBytesR]];
        c.g[i] = table[p[layout.offsetBytesG]];
        c.b[i] = table[p[layout.offsetBytesB]];
    }
}

// Alpha as the portable stage reads it, sample / max (a division, rounded alike).
KEST_TARGET_AVX2 void readAlpha8x4(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    const uint32_t offset = plan.baseLayout.offsetBytesA;
    const float maxChannelF = plan.baseLayout.maxChannelF;
    const __m256 maxChannel = _mm256_set1_ps(maxChannelF);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 samples = _mm256_cvtepi32_ps(byteIndices(loadPixels(pixels + static_cast<size_t>(i) * 4), offset));
        _mm256_store_ps(c.a + i, _mm256_div_ps(samples, maxChannel));
    }
    for (; i < n; ++i) {
        c.a[i] = static_cast<float>(pixels[static_cast<size_t>(i) * 4 + offset]) / maxChannelF;
    }
}

// (v + baseOffset) * factor - alternateOffset for one channel of eight pixels.
KEST_TARGET_AVX2 inline void gainChannel(float * v, const float * factors, __m256i indices, __m256 baseOffset, __m256 alternateOffset)
{
    const __m256 factor = _mm256_i32gather_ps(factors, indices, 4);
    const __m256 boosted = _mm256_mul_ps(_mm256_add_ps(_mm256_load_ps(v), baseOffset), factor);
    _mm256_store_ps(v, _mm256_sub_ps(boosted, alternateOffset));
}

// Every 8-bit sample is within the factor tables (gainMapMaxSample is 255), so no clamp.
KEST_TARGET_AVX2 void applyGain8x4(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    const kestRGBChannelLayout & layout = plan.gainMapLayout;
    float * channels[3] = { c.r, c.g, c.b };
    const uint32_t offsets[3] = { layout.offsetBytesR, layout.offsetBytesG, layout.offsetBytesB };
    __m256 baseOffsets[3], alternateOffsets[3];
    for (int k = 0; k < 3; ++k) {
        baseOffsets[k] = _mm256_set1_ps(plan.baseOffset[k]);
        alternateOffsets[k] = _mm256_set1_ps(plan.alternateOffset[k]);
    }
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i p = loadPixels(pixels + static_cast<size_t>(i) * 4);
        for (int k = 0; k < 3; ++k) {
            gainChannel(channels[k] + i, plan.factorTables[k], byteIndices(p, offsets[k]), baseOffsets[k], alternateOffsets[k]);
        }
    }
    for (; i < n; ++i) {
        const uint8_t * p = pixels + static_cast<size_t>(i) * 4;
        for (int k = 0; k < 3; ++k) {
            channels[k][i] = (channels[k][i] + plan.baseOffset[k]) * plan.factorTables[k][p[offsets[k]]] - plan.alternateOffset[k];
        }
    }
}

// Integer samples as the portable stage quantizes them, trunc(clamp(v, 0, 1) * max + 0.5).
KEST_TARGET_AVX2 inline __m256i quantize(const float * v, __m256 maxChannel)
{
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(_mm256_load_ps(v), _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(clamped, maxChannel), _mm256_set1_ps(0.5f)));
}

KEST_TARGET_AVX2 void write8x4(const kestGainMapApplyPlan & plan, uint8_t * pixels, uint32_t n, const kestGainMapChunk & c)
{
    const float * channels[4];
    kestGainMapChannelsByPosition(plan, c, channels);
    const float maxChannelF = plan.outputLayout.maxChannelF;
    const __m256 maxChannel = _mm256_set1_ps(maxChannelF);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i packed = quantize(channels[0] + i, maxChannel);
        packed = _mm256_or_si256(packed, _mm256_slli_epi32(quantize(channels[1] + i, maxChannel), 8));
        packed = _mm256_or_si256(packed, _mm256_slli_epi32(quantize(channels[2] + i, maxChannel), 16));
        packed = _mm256_or_si256(packed, _mm256_slli_epi32(quantize(channels[3] + i, maxChannel), 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pixels + static_cast<size_t>(i) * 4), packed);
    }
    for (; i < n; ++i) {
        for (int k = 0; k < 4; ++k) {
            pixels[static_cast<size_t>(i) * 4 + k] = static_cast<uint8_t>(kestQuantize(kestClampUnit(channels[k][i]), maxChannelF));
        }
    }
}

KEST_TARGET_AVX2 void write16x4(const kestGainMapApplyPlan & plan, uint8_t * pixels, uint32_t n, const kestGainMapChunk & c)
{
    const float * channels[4];
    kestGainMapChannelsByPosition(plan, c, channels);
    const float maxChannelF = plan.outputLayout.maxChannelF;
    const __m256 maxChannel = _mm256_set1_ps(maxChannelF);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Channels 0 and 1, and 2 and 3, of each pixel as one 32-bit word each, then the two words
        // of a pixel side by side: unpacking gives pixels 0, 1, 4, 5 and 2, 3, 6, 7.
        const __m256i low = _mm256_or_si256(quantize(channels[0] + i, maxChannel), _mm256_slli_epi32(quantize(channels[1] + i, maxChannel), 16));
        const __m256i high = _mm256_or_si256(quantize(channels[2] + i, maxChannel), _mm256_slli_epi32(quantize(channels[3] + i, maxChannel), 16));
        const __m256i first = _mm256_unpacklo_epi32(low, high);
        const __m256i second = _mm256_unpackhi_epi32(low, high);
        uint8_t * out = pixels + static_cast<size_t>(i) * 8;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), _mm256_permute2x128_si256(first, second, 0x31));
    }
    for (; i < n; ++i) {
        for (int k = 0; k < 4; ++k) {
            const uint16_t q = static_cast<uint16_t>(kestQuantize(kestClampUnit(channels[k][i]), maxChannelF));
            memcpy(pixels + static_cast<size_t>(i) * 8 + 2 * k, &q, sizeof(q));
        }
    }
}

// One-channel (gray) 8-bit gain map pixels: one sample scales all three channels.
KEST_TARGET_AVX2 void applyGain8x1(const kestGainMapApplyPlan & plan, const uint8_t * pixels, uint32_t n, kestGainMapChunk & c)
{
    float * channels[3] = { c.r, c.g, c.b };
    __m256 baseOffsets[3], alternateOffsets[3];
    for (int k = 0; k < 3; ++k) {
        baseOffsets[k] = _mm256_set1_ps(plan.baseOffset[k]);
        alternateOffsets[k] = _mm256_set1_ps(plan.alternateOffset[k]);
    }
    // Equal tables (metadata alike in every channel): one gather serves all three channels.
    const bool sameFactors = plan.sameFactorTables;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i indices = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pixels + i)));
        if (sameFactors) {
            const __m256 factor = _mm256_i32gather_ps(plan.factorTables[0], indices, 4);
            for (int k = 0; k < 3; ++k) {
                const __m256 boosted = _mm256_mul_ps(_mm256_add_ps(_mm256_load_ps(channels[k] + i), baseOffsets[k]), factor);
                _mm256_store_ps(channels[k] + i, _mm256_sub_ps(boosted, alternateOffsets[k]));
            }
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            gainChannel(channels[k] + i, plan.factorTables[k], indices, baseOffsets[k], alternateOffsets[k]);
        }
    }
    for (; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            channels[k][i] = (channels[k][i] + plan.baseOffset[k]) * plan.factorTables[k][pixels[i]] - plan.alternateOffset[k];
        }
    }
}

constexpr int kFractionBits = 23 - kestEncodingTable::kSegmentBits;

KEST_TARGET_AVX2 void encode(const kestEncodingTable & table, float * values, uint32_t n)
{
    const double * segmentPairs = reinterpret_cast<const double *>(table.segmentPairs());
    const __m256d zero = _mm256_setzero_pd();
    const __m256d allLanes = _mm256_castsi256_pd(_mm256_set1_epi32(-1));
    const __m256i firstKey = _mm256_set1_epi32(static_cast<int>(kestEncodingTable::kFirstKey));
    const __m256i lastSegment = _mm256_set1_epi32(static_cast<int>(kestEncodingTable::kSegments - 1));
    const __m256i fractionMask = _mm256_set1_epi32((1 << kFractionBits) - 1);
    const __m256 fractionScale = _mm256_set1_ps(1.0f / (1u << kFractionBits));
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(values + i);
        const __m256i bits = _mm256_castps_si256(v);
        // Keys below the table wrap to large unsigned segments, as in encode(); a signed compare
        // after the wrap sees them as negative, so both ends are tested.
        const __m256i segment = _mm256_sub_epi32(_mm256_srli_epi32(bits, kFractionBits), firstKey);
        const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), segment), _mm256_cmpgt_epi32(segment, lastSegment));
        const __m256i safe = _mm256_andnot_si256(outside, segment);
        const __m256 fraction = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(bits, fractionMask)), fractionScale);
        // Each segment's value and delta as one 64-bit element: two four-lane gathers instead of
        // two eight-lane ones, then unpacked back to lane order.
        const __m256 pairsLow = _mm256_castpd_ps(_mm256_mask_i32gather_pd(zero, segmentPairs, _mm256_castsi256_si128(safe), allLanes, 8));
        const __m256 pairsHigh = _mm256_castpd_ps(_mm256_mask_i32gather_pd(zero, segmentPairs, _mm256_extracti128_si256(safe, 1), allLanes, 8));
        const __m256 lowMixed = _mm256_shuffle_ps(pairsLow, pairsHigh, _MM_SHUFFLE(2, 0, 2, 0));   // 0 1 4 5 | 2 3 6 7
        const __m256 deltaMixed = _mm256_shuffle_ps(pairsLow, pairsHigh, _MM_SHUFFLE(3, 1, 3, 1)); // 0 1 4 5 | 2 3 6 7
        const __m256 low = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(lowMixed), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 delta = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(deltaMixed), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 line = _mm256_add_ps(low, _mm256_mul_ps(delta, fraction));
        // Exact segments carry a NaN delta; lanes outside the table are marked alike.
        const __m256 needsFunction = _mm256_or_ps(_mm256_castsi256_ps(outside), _mm256_cmp_ps(line, line, _CMP_UNORD_Q));
        _mm256_storeu_ps(values + i, _mm256_blendv_ps(line, v, needsFunction));
        int lanes = _mm256_movemask_ps(needsFunction);
        while (lanes) {
            const int lane = __builtin_ctz(static_cast<unsigned>(lanes));
            values[i + lane] = table.exact(values[i + lane]);
            lanes &= lanes - 1;
        }
    }
    table.encodeValues(values + i, n - i);
}

} // namespace

const kestGainMapKernelSet & kestGainMapAVX2Kernels()
{
    static constexpr kestGainMapKernelSet kKernels = { readBase8x4, readAlpha8x4, applyGain8x4, applyGain8x1, write8x4, write16x4, nullptr, nullptr, nullptr, encode };
    return kKernels;
}

#else

const kestGainMapKernelSet & kestGainMapAVX2Kernels()
{
    static constexpr kestGainMapKernelSet kNone = {};
    return kNone;
}

#endif
