// AVX-512 row kernels of the specialised Y'CbCr to RGB loops for four-channel 8-bit output:
// 8- or 16-bit samples, nearest or bilinear chroma, sixteen pixels at a time, and the per chroma
// row work that feeds them (chroma terms, normalised and weighted chroma rows). Like the AVX2
// kernels they evaluate the general loop's float expressions in its order, so every output is
// bit-identical to it. Compiled for AVX-512 through function attributes and chosen at run time.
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

#define KEST_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

namespace {

struct Constants {
    __m512 biasY, rangeY, biasUV, rangeUV;
    __m512 maxF, half;
    __m512 crToR, cbToB, crToG, cbToG;
    __m512i maxSample;
    __m512i alpha;
    __m512i shuffle;
    __mmask64 colourBytes; // every byte of a pixel but alpha
    __m512i spreadU, spreadV; // chroma samples 0..7 of u and v over sixteen pixels
};

KEST_TARGET_AVX512 inline Constants makeConstants(const kestFastRowContext & ctx)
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

// Sixteen samples from x on, widened to 32 bits and clamped to the sample maximum.
template <typename Sample>
KEST_TARGET_AVX512 inline __m512i loadSamples16(const uint8_t * row, uint32_t x, const Constants & k)
{
    if (sizeof(Sample) == 1) {
        return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)));
    }
    const __m512i s = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 2 * static_cast<size_t>(x))));
    return _mm512_min_epu32(s, k.maxSample);
}

// Eight u samples and eight v samples from cx on, in the low and high halves, clamped.
template <typename Sample>
KEST_TARGET_AVX512 inline __m512i loadChromaPairs(const uint8_t * u, const uint8_t * v, uint32_t cx, const Constants & k)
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

// (s - bias) / range: how the lookup tables are filled.
KEST_TARGET_AVX512 inline __m512 normalize(__m512i samples, __m512 bias, __m512 range)
{
    return _mm512_div_ps(_mm512_sub_ps(_mm512_cvtepi32_ps(samples), bias), range);
}

// Cb and Cr of sixteen pixels from x on (x even).
template <typename Sample, kestChromaFilter Filter, int ShiftX>
KEST_TARGET_AVX512 inline void chroma16(const kestFastRowSources & src, uint32_t x, const Constants & k, __m512 * cb, __m512 * cr)
{
    if (Filter == kestChromaFilter::Bilinear) {
        *cb = _mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(src.uHorizontal + x), _mm512_loadu_ps(src.uVertical + x)),
                            _mm512_loadu_ps(src.uDiagonal + x));
        *cr = _mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(src.vHorizontal + x), _mm512_loadu_ps(src.vVertical + x)),
                            _mm512_loadu_ps(src.vDiagonal + x));
        return;
    }
    if (ShiftX == 0) {
        *cb = normalize(loadSamples16<Sample>(src.u, x, k), k.biasUV, k.rangeUV);
        *cr = normalize(loadSamples16<Sample>(src.v, x, k), k.biasUV, k.rangeUV);
        return;
    }
    // Eight U and eight V samples normalised together, then each spread over its two pixels.
    const __m512 cbcr = normalize(loadChromaPairs<Sample>(src.u, src.v, x >> 1, k), k.biasUV, k.rangeUV);
    *cb = _mm512_permutexvar_ps(k.spreadU, cbcr);
    *cr = _mm512_permutexvar_ps(k.spreadV, cbcr);
}

KEST_TARGET_AVX512 inline void chromaTerms(__m512 cb, __m512 cr, const Constants & k, __m512 * red, __m512 * green, __m512 * blue)
{
    *red = _mm512_mul_ps(k.crToR, cr);
    *green = _mm512_add_ps(_mm512_mul_ps(k.crToG, cr), _mm512_mul_ps(k.cbToG, cb));
    *blue = _mm512_mul_ps(k.cbToB, cb);
}

// trunc(v * max + 0.5) of the unclamped sum; the saturating packs clamp to [0, 255] afterwards,
// which equals quantising the value clamped to [0, 1] (both steps are monotonic).
KEST_TARGET_AVX512 inline __m512i quantize(__m512 v, const Constants & k)
{
    return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(v, k.maxF), k.half));
}

// Sixteen 4-byte pixels. Per 128-bit lane the packs give r0..r3 g0..g3 b0..b3 a0..a3, which the
// shuffle interleaves into the layout; without opaque alpha the alpha bytes are left as they are.
KEST_TARGET_AVX512 inline void store16x4(__m512i r, __m512i g, __m512i b, const Constants & k, bool opaque, uint8_t * dst)
{
    __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(r, g), _mm512_packs_epi32(b, k.alpha));
    bytes = _mm512_shuffle_epi8(bytes, k.shuffle);
    if (opaque) {
        _mm512_storeu_si512(dst, bytes);
    } else {
        _mm512_mask_storeu_epi8(dst, k.colourBytes, bytes);
    }
}

template <typename Sample, kestChromaFilter Filter, int ShiftX, bool Opaque>
KEST_TARGET_AVX512 uint32_t convertRow(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    const Constants k = makeConstants(ctx);
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m512 yf = normalize(loadSamples16<Sample>(src.y, x, k), k.biasY, k.rangeY);
        __m512 redTerm, greenTerm, blueTerm;
        if constexpr (Filter == kestChromaFilter::Precomputed) {
            redTerm = _mm512_loadu_ps(src.redTerms + x);
            greenTerm = _mm512_loadu_ps(src.greenTerms + x);
            blueTerm = _mm512_loadu_ps(src.blueTerms + x);
        } else {
            __m512 cb, cr;
            chroma16<Sample, Filter, ShiftX>(src, x, k, &cb, &cr);
            chromaTerms(cb, cr, k, &redTerm, &greenTerm, &blueTerm);
        }
        const __m512i r = quantize(_mm512_add_ps(yf, redTerm), k);
        const __m512i g = quantize(_mm512_sub_ps(yf, greenTerm), k);
        const __m512i b = quantize(_mm512_add_ps(yf, blueTerm), k);
        store16x4(r, g, b, k, Opaque, out + static_cast<size_t>(x) * 4);
    }
    return x;
}

template <typename Sample, kestChromaFilter Filter, int ShiftX>
uint32_t dispatchOutput(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    return ctx.opaqueAlpha ? convertRow<Sample, Filter, ShiftX, true>(ctx, src, out, width)
                           : convertRow<Sample, Filter, ShiftX, false>(ctx, src, out, width);
}

template <typename Sample>
uint32_t dispatchChroma(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    if (src.redTerms) {
        return dispatchOutput<Sample, kestChromaFilter::Precomputed, 1>(ctx, src, out, width);
    }
    if (ctx.filter == kestChromaFilter::Bilinear) {
        return dispatchOutput<Sample, kestChromaFilter::Bilinear, 1>(ctx, src, out, width);
    }
    if (ctx.chromaShiftX) {
        return dispatchOutput<Sample, kestChromaFilter::Nearest, 1>(ctx, src, out, width);
    }
    return dispatchOutput<Sample, kestChromaFilter::Nearest, 0>(ctx, src, out, width);
}

template <typename Sample>
KEST_TARGET_AVX512 uint32_t computeChromaTerms(const kestFastRowContext & ctx, const uint8_t * u, const uint8_t * v, uint32_t width, float * red, float * green, float * blue)
{
    const Constants k = makeConstants(ctx);
    kestFastRowSources src = {};
    src.u = u;
    src.v = v;
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m512 cb, cr, redTerm, greenTerm, blueTerm;
        chroma16<Sample, kestChromaFilter::Nearest, 1>(src, x, k, &cb, &cr);
        chromaTerms(cb, cr, k, &redTerm, &greenTerm, &blueTerm);
        _mm512_storeu_ps(red + x, redTerm);
        _mm512_storeu_ps(green + x, greenTerm);
        _mm512_storeu_ps(blue + x, blueTerm);
    }
    return x;
}

template <typename Sample>
KEST_TARGET_AVX512 uint32_t normalizeRow(const kestFastRowContext & ctx, const uint8_t * row, uint32_t count, float * out)
{
    const Constants k = makeConstants(ctx);
    uint32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        _mm512_storeu_ps(out + j, normalize(loadSamples16<Sample>(row, j, k), k.biasUV, k.rangeUV));
    }
    return j;
}

// Thirty-two floats from the even and odd columns of sixteen samples, in column order.
KEST_TARGET_AVX512 inline void storeInterleaved(float * dst, __m512 even, __m512 odd, __m512i low, __m512i high)
{
    _mm512_storeu_ps(dst, _mm512_permutex2var_ps(even, low, odd));
    _mm512_storeu_ps(dst + 16, _mm512_permutex2var_ps(even, high, odd));
}

KEST_TARGET_AVX512 uint32_t weighChromaRow(const float * row, uint32_t count, float * horizontal, float * vertical, float * diagonal)
{
    const __m512 nearW = _mm512_set1_ps(kBilinearNear);
    const __m512 sideW = _mm512_set1_ps(kBilinearSide);
    const __m512 farW = _mm512_set1_ps(kBilinearFar);
    // Column 2j takes even lane j, column 2j + 1 odd lane j (index 16 + j of the pair).
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    uint32_t j = 0;
    for (; j + 16 <= count; j += 16) {
        const __m512 sample = _mm512_loadu_ps(row + j);
        const __m512 left = _mm512_loadu_ps(row + j - 1);
        const __m512 right = _mm512_loadu_ps(row + j + 1);
        const __m512 nearTerm = _mm512_mul_ps(nearW, sample);
        const __m512 sideTerm = _mm512_mul_ps(sideW, sample);
        storeInterleaved(horizontal + 2 * j, _mm512_add_ps(nearTerm, _mm512_mul_ps(sideW, left)), _mm512_add_ps(nearTerm, _mm512_mul_ps(sideW, right)),
                         low, high);
        storeInterleaved(vertical + 2 * j, sideTerm, sideTerm, low, high);
        storeInterleaved(diagonal + 2 * j, _mm512_mul_ps(farW, left), _mm512_mul_ps(farW, right), low, high);
    }
    return j;
}

} // namespace

bool kestFastAVX512Available()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq");
}

uint32_t kestFastConvertRowPrefixAVX512(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    return ctx.sampleBytes == 1 ? dispatchChroma<uint8_t>(ctx, src, out, width) : dispatchChroma<uint16_t>(ctx, src, out, width);
}

uint32_t kestFastComputeChromaTermsAVX512(const kestFastRowContext & ctx, const uint8_t * u, const uint8_t * v, uint32_t width, float * red, float * green, float * blue)
{
    return ctx.sampleBytes == 1 ? computeChromaTerms<uint8_t>(ctx, u, v, width, red, green, blue)
                                : computeChromaTerms<uint16_t>(ctx, u, v, width, red, green, blue);
}

uint32_t kestFastNormalizeChromaRowAVX512(const kestFastRowContext & ctx, const uint8_t * row, uint32_t count, float * out)
{
    return ctx.sampleBytes == 1 ? normalizeRow<uint8_t>(ctx, row, count, out) : normalizeRow<uint16_t>(ctx, row, count, out);
}

uint32_t kestFastWeighChromaRowAVX512(const float * row, uint32_t count, float * horizontal, float * vertical, float * diagonal)
{
    return weighChromaRow(row, count, horizontal, vertical, diagonal);
}

#else

bool kestFastAVX512Available()
{
    return false;
}

uint32_t kestFastConvertRowPrefixAVX512(const kestFastRowContext &, const kestFastRowSources &, uint8_t *, uint32_t)
{
    return 0;
}

uint32_t kestFastComputeChromaTermsAVX512(const kestFastRowContext &, const uint8_t *, const uint8_t *, uint32_t, float *, float *, float *)
{
    return 0;
}

uint32_t kestFastNormalizeChromaRowAVX512(const kestFastRowContext &, const uint8_t *, uint32_t, float *)
{
    return 0;
}

uint32_t kestFastWeighChromaRowAVX512(const float *, uint32_t, float *, float *, float *)
{
    return 0;
}

#endif
