// The AVX-512 level of the specialised Y'CbCr to RGB row kernels (reformat_fast_rows.h): sixteen
// pixels at a time, four-channel 8-bit output (wider pixels go to the AVX2 kernels), and the per
// chroma row work for every layout. Compiled for AVX-512 through function attributes and chosen
// at run time.
#include <cstring>

#include "pixel/reformat_fast.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEST_FAST_AVX512 1
#endif

#if defined(KEST_FAST_AVX512)

#if !defined(__clang__)
// AVX-512 brings FMA, and GCC fuses products into sums by default in C++ (-ffp-contract=fast),
// which would round differently from the general loop. Its AVX-512 headers also trip
// -Wmaybe-uninitialized on their deliberately undefined vectors.
#pragma GCC optimize("fp-contract=off")
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KEST_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

namespace {

struct Vec {
    typedef __m512 Float;
    typedef __m512i Int;
    static constexpr uint32_t kLanes = 16;
    static constexpr bool kWidePixels = false;

    struct Constants {
        __m512 biasY, rangeY, biasUV, rangeUV;
        __m512 maxF, half;
        __m512 crToR, cbToB, crToG, cbToG;
        __m512i maxSample;
        __m512i maxChannel; // unused: the packs' saturation bounds 8-bit output
        __m512i alpha;
        __m512i shuffle;
        __mmask64 colourBytes;    // every byte of a pixel but alpha
        __m512i spreadU, spreadV; // chroma samples 0..7 of u and v over sixteen pixels
    };

    KEST_TARGET static inline Constants makeConstants(const kestFastRowContext & ctx)
    {
        Constants k;
        k.biasY = _mm512_set1_ps(ctx.biasY);
        k.rangeY = _mm512_set1_ps(ctx.rangeY);
        k.biasUV = _mm512_set1_ps(ctx.biasUV);
        k.rangeUV = _mm512_set1_ps(ctx.rangeUV);
        k.maxF = _mm512_set1_ps(ctx.maxChannelF);
        k.half = _mm512_set1_ps(0.5f);
        k.crToR = _mm512_set1_ps(ctx.coefficients.crToR);
        k.cbToB = _mm512_set1_ps(ctx.coefficients.cbToB);
        k.crToG = _mm512_set1_ps(ctx.coefficients.crToG);
        k.cbToG = _mm512_set1_ps(ctx.coefficients.cbToG);
        k.maxSample = _mm512_set1_epi32(static_cast<int>(ctx.yuvMax));
        k.maxChannel = _mm512_set1_epi32(ctx.maxChannel);
        k.alpha = _mm512_set1_epi32(ctx.opaqueAlpha ? ctx.maxChannel : 0);
        k.shuffle = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ctx.byteShuffle)));
        // Four-byte pixels: alphaMask holds the alpha byte's bits within each half of a 64-bit word.
        // These kernels write no other layout (they only read rows for it).
        uint64_t alphaBytes = 0;
        if (ctx.packedPixelBytes == 4) {
            const uint32_t alphaOffset = static_cast<uint32_t>(__builtin_ctzll(ctx.alphaMask)) / 8;
            for (uint32_t p = 0; p < 16; ++p) {
                alphaBytes |= 1ull << (4 * p + alphaOffset);
            }
        }
        k.colourBytes = ~alphaBytes;
        k.spreadU = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        k.spreadV = _mm512_setr_epi32(8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15);
        return k;
    }

    KEST_TARGET static inline Float set1(float v) { return _mm512_set1_ps(v); }
    KEST_TARGET static inline Float load(const float * p) { return _mm512_loadu_ps(p); }
    KEST_TARGET static inline void store(float * p, Float v) { _mm512_storeu_ps(p, v); }
    KEST_TARGET static inline Float add(Float a, Float b) { return _mm512_add_ps(a, b); }
    KEST_TARGET static inline Float sub(Float a, Float b) { return _mm512_sub_ps(a, b); }
    KEST_TARGET static inline Float mul(Float a, Float b) { return _mm512_mul_ps(a, b); }
    KEST_TARGET static inline Float div(Float a, Float b) { return _mm512_div_ps(a, b); }
    KEST_TARGET static inline Float toFloat(Int v) { return _mm512_cvtepi32_ps(v); }
    KEST_TARGET static inline Int truncate(Float v) { return _mm512_cvttps_epi32(v); }
    KEST_TARGET static inline Int minInt(Int a, Int b) { return _mm512_min_epi32(a, b); }

    template <typename Sample>
    KEST_TARGET static inline Int loadSamples(const uint8_t * row, uint32_t x, const Constants & k)
    {
        if (sizeof(Sample) == 1) {
            return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)));
        }
        const __m512i s = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 2 * static_cast<size_t>(x))));
        return _mm512_min_epu32(s, k.maxSample);
    }

    template <typename Sample>
    KEST_TARGET static inline Int loadChromaPairs(const uint8_t * u, const uint8_t * v, uint32_t cx, const Constants & k)
    {
        if (sizeof(Sample) == 1) {
            const __m128i both = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(u + cx)),
                                                    _mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + cx)));
            return _mm512_cvtepu8_epi32(both);
        }
        const __m256i both = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 2 * static_cast<size_t>(cx))),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + 2 * static_cast<size_t>(cx))));
        return _mm512_min_epu32(_mm512_cvtepu16_epi32(both), k.maxSample);
    }

    KEST_TARGET static inline Float spreadU(Float cbcr, const Constants & k) { return _mm512_permutexvar_ps(k.spreadU, cbcr); }
    KEST_TARGET static inline Float spreadV(Float cbcr, const Constants & k) { return _mm512_permutexvar_ps(k.spreadV, cbcr); }

    // Sixteen 4-byte pixels. Per 128-bit lane the packs give r0..r3 g0..g3 b0..b3 a0..a3, which
    // the shuffle interleaves into the layout; without opaque alpha the alpha bytes are left as
    // they are.
    template <int PixelBytes, bool Opaque>
    KEST_TARGET static inline void storePixels(Int r, Int g, Int b, const Constants & k, uint8_t * dst)
    {
        static_assert(PixelBytes == 4, "four-byte pixels only");
        __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(r, g), _mm512_packs_epi32(b, k.alpha));
        bytes = _mm512_shuffle_epi8(bytes, k.shuffle);
        if (Opaque) {
            _mm512_storeu_si512(dst, bytes);
        } else {
            _mm512_mask_storeu_epi8(dst, k.colourBytes, bytes);
        }
    }

    // Column 2j takes even lane j, column 2j + 1 odd lane j (index 16 + j of the pair).
    KEST_TARGET static inline void storeInterleaved(float * dst, Float even, Float odd)
    {
        const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        _mm512_storeu_ps(dst, _mm512_permutex2var_ps(even, low, odd));
        _mm512_storeu_ps(dst + 16, _mm512_permutex2var_ps(even, high, odd));
    }
};

#include "pixel/reformat_fast_rows.h"

// The row kernels and the chroma terms that feed them cover the same prefix, so both take the
// AVX2 kernels for the pixels these do not write.
uint32_t convertRowPrefixOrAVX2(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    return ctx.packedPixelBytes == 4 ? convertRowPrefix(ctx, src, out, width) : kestFastRowKernelsAVX2().convertRowPrefix(ctx, src, out, width);
}

uint32_t computeChromaTermsOrAVX2(const kestFastRowContext & ctx, const uint8_t * u, const uint8_t * v, uint32_t width, float * red, float * green, float * blue)
{
    return ctx.packedPixelBytes == 4 ? computeChromaTermsRow(ctx, u, v, width, red, green, blue)
                                     : kestFastRowKernelsAVX2().computeChromaTerms(ctx, u, v, width, red, green, blue);
}

} // namespace

const kestFastRowKernels & kestFastRowKernelsAVX512()
{
    static constexpr kestFastRowKernels kKernels = { convertRowPrefixOrAVX2, computeChromaTermsOrAVX2, normalizeChromaRow, weighChromaRow };
    return kKernels;
}

#else

const kestFastRowKernels & kestFastRowKernelsAVX512()
{
    static constexpr kestFastRowKernels kNone = {};
    return kNone;
}

#endif
