// The AVX2 level of the specialised Y'CbCr to RGB row kernels (reformat_fast_rows.h): eight pixels
// at a time, four-channel 8- or 16-bit output. Compiled for AVX2 through function attributes and
// chosen at run time; no FMA is enabled, so no product is fused into a sum.
#include <cstring>

#include "pixel/reformat_fast.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEST_FAST_AVX2 1
#endif

#if defined(KEST_FAST_AVX2)

#define KEST_TARGET __attribute__((target("avx2")))

namespace {

struct Vec {
    typedef __m256 Float;
    typedef __m256i Int;
    static constexpr uint32_t kLanes = 8;
    static constexpr bool kWidePixels = true;

    struct Constants {
        __m256 biasY, rangeY, biasUV, rangeUV;
        __m256 maxF, half;
        __m256 crToR, cbToB, crToG, cbToG;
        __m256i maxSample;
        __m256i maxChannel;
        __m256i alpha;
        __m256i keep;
        __m256i shuffle;
    };

    KEST_TARGET static inline Constants makeConstants(const kestFastRowContext & ctx)
    {
        Constants k;
        k.biasY = _mm256_set1_ps(ctx.biasY);
        k.rangeY = _mm256_set1_ps(ctx.rangeY);
        k.biasUV = _mm256_set1_ps(ctx.biasUV);
        k.rangeUV = _mm256_set1_ps(ctx.rangeUV);
        k.maxF = _mm256_set1_ps(ctx.maxChannelF);
        k.half = _mm256_set1_ps(0.5f);
        k.crToR = _mm256_set1_ps(ctx.coefficients.crToR);
        k.cbToB = _mm256_set1_ps(ctx.coefficients.cbToB);
        k.crToG = _mm256_set1_ps(ctx.coefficients.crToG);
        k.cbToG = _mm256_set1_ps(ctx.coefficients.cbToG);
        k.maxSample = _mm256_set1_epi32(static_cast<int>(ctx.yuvMax));
        k.maxChannel = _mm256_set1_epi32(ctx.maxChannel);
        k.alpha = _mm256_set1_epi32(ctx.opaqueAlpha ? ctx.maxChannel : 0);
        k.keep = _mm256_set1_epi64x(static_cast<long long>(ctx.alphaMask));
        k.shuffle = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ctx.byteShuffle)));
        return k;
    }

    KEST_TARGET static inline Float set1(float v) { return _mm256_set1_ps(v); }
    KEST_TARGET static inline Float load(const float * p) { return _mm256_loadu_ps(p); }
    KEST_TARGET static inline void store(float * p, Float v) { _mm256_storeu_ps(p, v); }
    KEST_TARGET static inline Float add(Float a, Float b) { return _mm256_add_ps(a, b); }
    KEST_TARGET static inline Float sub(Float a, Float b) { return _mm256_sub_ps(a, b); }
    KEST_TARGET static inline Float mul(Float a, Float b) { return _mm256_mul_ps(a, b); }
    KEST_TARGET static inline Float div(Float a, Float b) { return _mm256_div_ps(a, b); }
    KEST_TARGET static inline Float toFloat(Int v) { return _mm256_cvtepi32_ps(v); }
    KEST_TARGET static inline Int truncate(Float v) { return _mm256_cvttps_epi32(v); }
    KEST_TARGET static inline Int minInt(Int a, Int b) { return _mm256_min_epi32(a, b); }

    // Deeper containers may hold garbage above the depth: 16-bit samples are clamped.
    template <typename Sample>
    KEST_TARGET static inline Int loadSamples(const uint8_t * row, uint32_t x, const Constants & k)
    {
        if (sizeof(Sample) == 1) {
            return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + x)));
        }
        const __m256i s = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 2 * static_cast<size_t>(x))));
        return _mm256_min_epu32(s, k.maxSample);
    }

    // Four samples from x on, in 32-bit lanes (unclamped).
    template <typename Sample>
    KEST_TARGET static inline __m128i loadSamples4(const uint8_t * row, uint32_t x)
    {
        if (sizeof(Sample) == 1) {
            int32_t four;
            memcpy(&four, row + x, sizeof(four));
            return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
        }
        return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + 2 * static_cast<size_t>(x))));
    }

    template <typename Sample>
    KEST_TARGET static inline Int loadChromaPairs(const uint8_t * u, const uint8_t * v, uint32_t cx, const Constants & k)
    {
        const __m256i uv = _mm256_set_m128i(loadSamples4<Sample>(v, cx), loadSamples4<Sample>(u, cx));
        return sizeof(Sample) == 1 ? uv : _mm256_min_epu32(uv, k.maxSample);
    }

    KEST_TARGET static inline Float spreadU(Float cbcr, const Constants &)
    {
        return _mm256_permutevar8x32_ps(cbcr, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
    }

    KEST_TARGET static inline Float spreadV(Float cbcr, const Constants &)
    {
        return _mm256_permutevar8x32_ps(cbcr, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
    }

    template <int PixelBytes, bool Opaque>
    KEST_TARGET static inline void storePixels(Int r, Int g, Int b, const Constants & k, uint8_t * dst)
    {
        if (PixelBytes == 4) {
            store8x4(r, g, b, k, Opaque, dst);
        } else {
            store8x8(r, g, b, k, Opaque, dst);
        }
    }

    // Eight 4-byte pixels. Per 128-bit lane the packs give r0..r3 g0..g3 b0..b3 a0..a3, which the
    // shuffle interleaves into the layout.
    KEST_TARGET static inline void store8x4(__m256i r, __m256i g, __m256i b, const Constants & k, bool opaque, uint8_t * dst)
    {
        __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(r, g), _mm256_packs_epi32(b, k.alpha));
        bytes = _mm256_shuffle_epi8(bytes, k.shuffle);
        if (!opaque) {
            const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(dst));
            bytes = _mm256_or_si256(_mm256_and_si256(old, k.keep), bytes);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), bytes);
    }

    // Eight 8-byte pixels: words interleaved into R, G, B, A order per pixel, then the shuffle
    // moves each word to its place in the layout.
    KEST_TARGET static inline void store8x8(__m256i r, __m256i g, __m256i b, const Constants & k, bool opaque, uint8_t * dst)
    {
        const __m256i rg = _mm256_packus_epi32(r, g);       // r0..r3 g0..g3 | r4..r7 g4..g7
        const __m256i ba = _mm256_packus_epi32(b, k.alpha); // b0..b3 a0..a3 | b4..b7 a4..a7
        const __m256i rb = _mm256_unpacklo_epi16(rg, ba);   // r0 b0 r1 b1 r2 b2 r3 b3 | ...
        const __m256i ga = _mm256_unpackhi_epi16(rg, ba);   // g0 a0 g1 a1 g2 a2 g3 a3 | ...
        const __m256i p01 = _mm256_unpacklo_epi16(rb, ga);  // pixels 0, 1 | 4, 5
        const __m256i p23 = _mm256_unpackhi_epi16(rb, ga);  // pixels 2, 3 | 6, 7
        __m256i lo = _mm256_shuffle_epi8(_mm256_permute2x128_si256(p01, p23, 0x20), k.shuffle);
        __m256i hi = _mm256_shuffle_epi8(_mm256_permute2x128_si256(p01, p23, 0x31), k.shuffle);
        __m256i * out = reinterpret_cast<__m256i *>(dst);
        if (!opaque) {
            lo = _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(out), k.keep), lo);
            hi = _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(out + 1), k.keep), hi);
        }
        _mm256_storeu_si256(out, lo);
        _mm256_storeu_si256(out + 1, hi);
    }

    KEST_TARGET static inline void storeInterleaved(float * dst, Float even, Float odd)
    {
        const __m256 low = _mm256_unpacklo_ps(even, odd);  // columns 0-3 | 8-11
        const __m256 high = _mm256_unpackhi_ps(even, odd); // columns 4-7 | 12-15
        _mm256_storeu_ps(dst, _mm256_permute2f128_ps(low, high, 0x20));
        _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
};

#include "pixel/reformat_fast_rows.h"

} // namespace

const kestFastRowKernels & kestFastRowKernelsAVX2()
{
    static constexpr kestFastRowKernels kKernels = { convertRowPrefix, computeChromaTermsRow, normalizeChromaRow, weighChromaRow };
    return kKernels;
}

#else

const kestFastRowKernels & kestFastRowKernelsAVX2()
{
    static constexpr kestFastRowKernels kNone = {};
    return kNone;
}

#endif
