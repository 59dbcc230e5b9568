// AVX2 row kernels of the specialised Y'CbCr to RGB loops: 8- or 16-bit samples, nearest or
// bilinear chroma, four-channel 8- or 16-bit output, eight pixels at a time. They evaluate the
// very float expressions of the general loop in the same order (samples normalised as
// (s - bias) / range, which is how the lookup tables are filled), so every output is
// bit-identical to it. Compiled for AVX2 through function attributes and chosen at run time;
// no FMA is enabled, so no product is fused into a sum. The entry points also route four-byte
// output to the AVX-512 kernels when the caller allows them.
#include <cstring>

#include "pixel/reformat_fast.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEST_FAST_AVX2 1
#endif

#if defined(KEST_FAST_AVX2)

#define KEST_TARGET_AVX2 __attribute__((target("avx2")))

namespace {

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

KEST_TARGET_AVX2 inline Constants makeConstants(const kestFastRowContext & ctx)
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

// Eight samples from x on, widened to 32 bits and clamped to the sample maximum (deeper
// containers may hold garbage above the depth).
template <typename Sample>
KEST_TARGET_AVX2 inline __m256i loadSamples8(const uint8_t * row, uint32_t x, const Constants & k)
{
    if (sizeof(Sample) == 1) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + x)));
    }
    const __m256i s = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 2 * static_cast<size_t>(x))));
    return _mm256_min_epu32(s, k.maxSample);
}

// Four samples from x on, in 32-bit lanes (unclamped).
template <typename Sample>
KEST_TARGET_AVX2 inline __m128i loadSamples4(const uint8_t * row, uint32_t x)
{
    if (sizeof(Sample) == 1) {
        int32_t four;
        memcpy(&four, row + x, sizeof(four));
        return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
    }
    return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + 2 * static_cast<size_t>(x))));
}

KEST_TARGET_AVX2 inline __m256 normalize(__m256i samples, __m256 bias, __m256 range)
{
    return _mm256_div_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(samples), bias), range);
}

// Cb and Cr of eight pixels from x on (x even).
template <typename Sample, kestChromaFilter Filter, int ShiftX>
KEST_TARGET_AVX2 inline void chroma8(const kestFastRowSources & src, uint32_t x, const Constants & k, __m256 * cb, __m256 * cr)
{
    if (Filter == kestChromaFilter::Bilinear) {
        *cb = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(src.uHorizontal + x), _mm256_loadu_ps(src.uVertical + x)),
                            _mm256_loadu_ps(src.uDiagonal + x));
        *cr = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(src.vHorizontal + x), _mm256_loadu_ps(src.vVertical + x)),
                            _mm256_loadu_ps(src.vDiagonal + x));
        return;
    }
    if (ShiftX == 0) {
        *cb = normalize(loadSamples8<Sample>(src.u, x, k), k.biasUV, k.rangeUV);
        *cr = normalize(loadSamples8<Sample>(src.v, x, k), k.biasUV, k.rangeUV);
        return;
    }
    // Four U and four V samples normalised together, then each spread over its two pixels.
    const __m256i uv = _mm256_set_m128i(loadSamples4<Sample>(src.v, x >> 1), loadSamples4<Sample>(src.u, x >> 1));
    const __m256i clamped = sizeof(Sample) == 1 ? uv : _mm256_min_epu32(uv, k.maxSample);
    const __m256 cbcr = normalize(clamped, k.biasUV, k.rangeUV);
    *cb = _mm256_permutevar8x32_ps(cbcr, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
    *cr = _mm256_permutevar8x32_ps(cbcr, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
}

KEST_TARGET_AVX2 inline void chromaTerms(__m256 cb, __m256 cr, const Constants & k, __m256 * red, __m256 * green, __m256 * blue)
{
    *red = _mm256_mul_ps(k.crToR, cr);
    *green = _mm256_add_ps(_mm256_mul_ps(k.crToG, cr), _mm256_mul_ps(k.cbToG, cb));
    *blue = _mm256_mul_ps(k.cbToB, cb);
}

// trunc(v * max + 0.5) of the unclamped sum, clamped to [0, max] afterwards: both steps are
// monotonic, so this equals quantising the value clamped to [0, 1]. The unsigned saturation of
// the packs clamps to [0, 255] or [0, 65535]; only 10- and 12-bit output needs its own upper
// bound (ClampHigh).
template <bool ClampHigh>
KEST_TARGET_AVX2 inline __m256i quantize(__m256 v, const Constants & k)
{
    const __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(v, k.maxF), k.half));
    return ClampHigh ? _mm256_min_epi32(q, k.maxChannel) : q;
}

// Eight 4-byte pixels. Per 128-bit lane the packs give r0..r3 g0..g3 b0..b3 a0..a3, which the
// shuffle interleaves into the layout.
KEST_TARGET_AVX2 inline void store8x4(__m256i r, __m256i g, __m256i b, const Constants & k, bool opaque, uint8_t * dst)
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
KEST_TARGET_AVX2 inline void store8x8(__m256i r, __m256i g, __m256i b, const Constants & k, bool opaque, uint8_t * dst)
{
    const __m256i rg = _mm256_packus_epi32(r, g);         // r0..r3 g0..g3 | r4..r7 g4..g7
    const __m256i ba = _mm256_packus_epi32(b, k.alpha);   // b0..b3 a0..a3 | b4..b7 a4..a7
    const __m256i rb = _mm256_unpacklo_epi16(rg, ba);     // r0 b0 r1 b1 r2 b2 r3 b3 | ...
    const __m256i ga = _mm256_unpackhi_epi16(rg, ba);     // g0 a0 g1 a1 g2 a2 g3 a3 | ...
    const __m256i p01 = _mm256_unpacklo_epi16(rb, ga);    // pixels 0, 1 | 4, 5
    const __m256i p23 = _mm256_unpackhi_epi16(rb, ga);    // pixels 2, 3 | 6, 7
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

template <typename Sample, kestChromaFilter Filter, int ShiftX, int PixelBytes, bool Opaque, bool ClampHigh>
KEST_TARGET_AVX2 uint32_t convertRow(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    const Constants k = makeConstants(ctx);
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 yf = normalize(loadSamples8<Sample>(src.y, x, k), k.biasY, k.rangeY);
        __m256 redTerm, greenTerm, blueTerm;
        if constexpr (Filter == kestChromaFilter::Precomputed) {
            redTerm = _mm256_loadu_ps(src.redTerms + x);
            greenTerm = _mm256_loadu_ps(src.greenTerms + x);
            blueTerm = _mm256_loadu_ps(src.blueTerms + x);
        } else {
            __m256 cb, cr;
            chroma8<Sample, Filter, ShiftX>(src, x, k, &cb, &cr);
            chromaTerms(cb, cr, k, &redTerm, &greenTerm, &blueTerm);
        }
        const __m256i r = quantize<ClampHigh>(_mm256_add_ps(yf, redTerm), k);
        const __m256i g = quantize<ClampHigh>(_mm256_sub_ps(yf, greenTerm), k);
        const __m256i b = quantize<ClampHigh>(_mm256_add_ps(yf, blueTerm), k);
        uint8_t * dst = out + static_cast<size_t>(x) * PixelBytes;
        if (PixelBytes == 4) {
            store8x4(r, g, b, k, Opaque, dst);
        } else {
            store8x8(r, g, b, k, Opaque, dst);
        }
    }
    return x;
}

template <typename Sample, kestChromaFilter Filter, int ShiftX>
uint32_t dispatchOutput(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    if (ctx.packedPixelBytes == 4) {
        return ctx.opaqueAlpha ? convertRow<Sample, Filter, ShiftX, 4, true, false>(ctx, src, out, width)
                               : convertRow<Sample, Filter, ShiftX, 4, false, false>(ctx, src, out, width);
    }
    if (ctx.maxChannel == 0xFFFF) {
        return ctx.opaqueAlpha ? convertRow<Sample, Filter, ShiftX, 8, true, false>(ctx, src, out, width)
                               : convertRow<Sample, Filter, ShiftX, 8, false, false>(ctx, src, out, width);
    }
    return ctx.opaqueAlpha ? convertRow<Sample, Filter, ShiftX, 8, true, true>(ctx, src, out, width)
                           : convertRow<Sample, Filter, ShiftX, 8, false, true>(ctx, src, out, width);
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
KEST_TARGET_AVX2 uint32_t computeChromaTerms(const kestFastRowContext & ctx, const uint8_t * u, const uint8_t * v, uint32_t width, float * red, float * green, float * blue)
{
    const Constants k = makeConstants(ctx);
    kestFastRowSources src = {};
    src.u = u;
    src.v = v;
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        __m256 cb, cr, redTerm, greenTerm, blueTerm;
        chroma8<Sample, kestChromaFilter::Nearest, 1>(src, x, k, &cb, &cr);
        chromaTerms(cb, cr, k, &redTerm, &greenTerm, &blueTerm);
        _mm256_storeu_ps(red + x, redTerm);
        _mm256_storeu_ps(green + x, greenTerm);
        _mm256_storeu_ps(blue + x, blueTerm);
    }
    return x;
}

template <typename Sample>
KEST_TARGET_AVX2 uint32_t normalizeRow(const kestFastRowContext & ctx, const uint8_t * row, uint32_t count, float * out)
{
    const Constants k = makeConstants(ctx);
    uint32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        _mm256_storeu_ps(out + j, normalize(loadSamples8<Sample>(row, j, k), k.biasUV, k.rangeUV));
    }
    return j;
}

// Sixteen floats from the even and odd columns of eight samples, in column order.
KEST_TARGET_AVX2 inline void storeInterleaved(float * dst, __m256 even, __m256 odd)
{
    const __m256 low = _mm256_unpacklo_ps(even, odd);  // columns 0-3 | 8-11
    const __m256 high = _mm256_unpackhi_ps(even, odd); // columns 4-7 | 12-15
    _mm256_storeu_ps(dst, _mm256_permute2f128_ps(low, high, 0x20));
    _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

KEST_TARGET_AVX2 uint32_t weighChromaRow(const float * row, uint32_t count, float * horizontal, float * vertical, float * diagonal)
{
    const __m256 nearW = _mm256_set1_ps(kBilinearNear);
    const __m256 sideW = _mm256_set1_ps(kBilinearSide);
    const __m256 farW = _mm256_set1_ps(kBilinearFar);
    uint32_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256 sample = _mm256_loadu_ps(row + j);
        const __m256 left = _mm256_loadu_ps(row + j - 1);
        const __m256 right = _mm256_loadu_ps(row + j + 1);
        const __m256 nearTerm = _mm256_mul_ps(nearW, sample);
        const __m256 sideTerm = _mm256_mul_ps(sideW, sample);
        storeInterleaved(horizontal + 2 * j, _mm256_add_ps(nearTerm, _mm256_mul_ps(sideW, left)), _mm256_add_ps(nearTerm, _mm256_mul_ps(sideW, right)));
        storeInterleaved(vertical + 2 * j, sideTerm, sideTerm);
        storeInterleaved(diagonal + 2 * j, _mm256_mul_ps(farW, left), _mm256_mul_ps(farW, right));
    }
    return j;
}

} // namespace

bool kestFastAVX2Available()
{
    return __builtin_cpu_supports("avx2");
}

namespace {

// The AVX-512 kernels write four-byte pixels only; wider ones stay with AVX2.
bool useAVX512(const kestFastRowContext & ctx)
{
    return ctx.useAVX512 && ctx.packedPixelBytes == 4;
}

} // namespace

uint32_t kestFastWeighChromaRow(const kestFastRowContext & ctx, const float * row, uint32_t count, float * horizontal, float * vertical, float * diagonal)
{
    if (ctx.useAVX512) {
        return kestFastWeighChromaRowAVX512(row, count, horizontal, vertical, diagonal);
    }
    return ctx.useAVX2 ? weighChromaRow(row, count, horizontal, vertical, diagonal) : 0;
}

uint32_t kestFastNormalizeChromaRow(const kestFastRowContext & ctx, const uint8_t * row, uint32_t count, float * out)
{
    if (ctx.useAVX512) {
        return kestFastNormalizeChromaRowAVX512(ctx, row, count, out);
    }
    if (!ctx.useAVX2) {
        return 0;
    }
    return ctx.sampleBytes == 1 ? normalizeRow<uint8_t>(ctx, row, count, out) : normalizeRow<uint16_t>(ctx, row, count, out);
}

uint32_t kestFastComputeChromaTerms(const kestFastRowContext & ctx, const uint8_t * u, const uint8_t * v, uint32_t width, float * red, float * green, float * blue)
{
    // The same kernels as kestFastConvertRowPrefix, so that the terms cover its prefix.
    if (useAVX512(ctx)) {
        return kestFastComputeChromaTermsAVX512(ctx, u, v, width, red, green, blue);
    }
    if (!ctx.useAVX2) {
        return 0;
    }
    return ctx.sampleBytes == 1 ? computeChromaTerms<uint8_t>(ctx, u, v, width, red, green, blue)
                                : computeChromaTerms<uint16_t>(ctx, u, v, width, red, green, blue);
}

uint32_t kestFastConvertRowPrefix(const kestFastRowContext & ctx, const kestFastRowSources & src, uint8_t * out, uint32_t width)
{
    if (useAVX512(ctx)) {
        return kestFastConvertRowPrefixAVX512(ctx, src, out, width);
    }
    if (!ctx.useAVX2 || (ctx.packedPixelBytes != 4 && ctx.packedPixelBytes != 8)) {
        return 0;
    }
    return ctx.sampleBytes == 1 ? dispatchChroma<uint8_t>(ctx, src, out, width) : dispatchChroma<uint16_t>(ctx, src, out, width);
}

#else

bool kestFastAVX2Available()
{
    return false;
}

uint32_t kestFastWeighChromaRow(const kestFastRowContext &, const float *, uint32_t, float *, float *, float *)
{
    return 0;
}

uint32_t kestFastNormalizeChromaRow(const kestFastRowContext &, const uint8_t *, uint32_t, float *)
{
    return 0;
}

uint32_t kestFastComputeChromaTerms(const kestFastRowContext &, const uint8_t *, const uint8_t *, uint32_t, float *, float *, float *)
{
    return 0;
}

uint32_t kestFastConvertRowPrefix(const kestFastRowContext &, const kestFastRowSources &, uint8_t *, uint32_t)
{
    return 0;
}

#endif
