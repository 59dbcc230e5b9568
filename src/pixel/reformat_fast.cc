// Specialised YUV to RGB loops for the common cases: nearest chroma, Y'CbCr coefficients, colour
// layouts. They give bit for bit what the general loop gives: they read the same lookup tables and
// evaluate the same float expressions, only reorganised so that the compiler can vectorise them.
//
// Each row is processed in chunks of kChunk pixels, in passes over small local arrays:
//   1. table lookups (scalar gathers) of luma and of the chunk's chroma samples;
//   2. chroma terms, once per chroma sample, then widened to one per pixel;
//   3. R, G, B sums, clamps and quantisation for every pixel;
//   4. interleaved stores into the caller's layout.
// Passes 2 and 3 always run over the whole chunk (a tail chunk is padded), so their trip counts
// are compile-time constants and they vectorise without scalar epilogues.
#include <cstring>

#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KEST_REFORMAT_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KEST_REFORMAT_AVX2 1
#endif

#include "core/memory.h"
#include "core/result.h"
#include "pixel/reformat.h"

namespace {

constexpr uint32_t kChunk = 64;

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndian = true;
#else
constexpr bool kLittleEndian = false;
#endif

#if defined(__GNUC__)
#define KEST_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define KEST_ALWAYS_INLINE inline
#endif

template <typename Sample>
KEST_ALWAYS_INLINE uint32_t clampedSample(const uint8_t * row, uint32_t x, uint32_t maxChannel)
{
    Sample s;
    memcpy(&s, row + static_cast<size_t>(x) * sizeof(Sample), sizeof(s));
    return (sizeof(Sample) == 1 || s <= maxChannel) ? s : maxChannel;
}

struct alignas(64) ChunkBuffers {
    float yf[kChunk];
    float cb[kChunk];
    float cr[kChunk];
    float redTerm[kChunk];
    float greenTerm[kChunk];
    float blueTerm[kChunk];
    int32_t r[kChunk];
    int32_t g[kChunk];
    int32_t b[kChunk];
};

// Everything a row needs, resolved once per call.
struct RowContext {
    const float * tableY;
    const float * tableUV;
    uint32_t yuvMax;
    float maxChannelF;
    int32_t maxChannel;
    kestChromaCoefficients coefficients;
    // For loops that compute the table entries instead of reading them: the same expressions,
    // so the same bits.
    float biasY, rangeY, biasUV, rangeUV;
    // 8-bit four-channel layouts: where each channel's byte goes within a pixel.
    uint8_t byteShuffle[16];
    uint32_t alphaMask;
    bool useAVX2;
};

template <typename Sample>
KEST_ALWAYS_INLINE void gatherLuma(const RowContext & ctx, const uint8_t * yRow, uint32_t x0, uint32_t n, ChunkBuffers & buf)
{
    for (uint32_t i = 0; i < n; ++i) {
        buf.yf[i] = ctx.tableY[clampedSample<Sample>(yRow, x0 + i, ctx.yuvMax)];
    }
    for (uint32_t i = n; i < kChunk; ++i) {
        buf.yf[i] = 0.0f;
    }
}

template <typename Sample, int ShiftX>
KEST_ALWAYS_INLINE void gatherChroma(const RowContext & ctx, const uint8_t * uRow, const uint8_t * vRow, uint32_t x0, uint32_t n, ChunkBuffers & buf)
{
    const uint32_t cx0 = x0 >> ShiftX;
    const uint32_t count = (n + ShiftX) >> ShiftX;
    for (uint32_t j = 0; j < count; ++j) {
        buf.cb[j] = ctx.tableUV[clampedSample<Sample>(uRow, cx0 + j, ctx.yuvMax)];
        buf.cr[j] = ctx.tableUV[clampedSample<Sample>(vRow, cx0 + j, ctx.yuvMax)];
    }
    for (uint32_t j = count; j < kChunk; ++j) {
        buf.cb[j] = 0.0f;
        buf.cr[j] = 0.0f;
    }
}

// Chroma terms once per chroma sample; with horizontal subsampling each is then used by the two
// pixels that share the sample (nearest upsampling).
template <int ShiftX>
KEST_ALWAYS_INLINE void computeChromaTerms(const RowContext & ctx, ChunkBuffers & buf)
{
    constexpr uint32_t samples = kChunk >> ShiftX;
    const kestChromaCoefficients & c = ctx.coefficients;
    if (ShiftX == 0) {
        for (uint32_t j = 0; j < samples; ++j) {
            buf.redTerm[j] = kestRedTerm(c, buf.cr[j]);
            buf.greenTerm[j] = kestGreenTerm(c, buf.cb[j], buf.cr[j]);
            buf.blueTerm[j] = kestBlueTerm(c, buf.cb[j]);
        }
        return;
    }
    float red[samples], green[samples], blue[samples];
    for (uint32_t j = 0; j < samples; ++j) {
        red[j] = kestRedTerm(c, buf.cr[j]);
        green[j] = kestGreenTerm(c, buf.cb[j], buf.cr[j]);
        blue[j] = kestBlueTerm(c, buf.cb[j]);
    }
    for (uint32_t j = 0; j < samples; ++j) {
        buf.redTerm[2 * j] = red[j];
        buf.redTerm[2 * j + 1] = red[j];
        buf.greenTerm[2 * j] = green[j];
        buf.greenTerm[2 * j + 1] = green[j];
        buf.blueTerm[2 * j] = blue[j];
        buf.blueTerm[2 * j + 1] = blue[j];
    }
}

// trunc(clamp(v, 0, 1) * max + 0.5), clamped after quantisation instead of before: float
// multiplication and addition are monotonic, so both orders give the same integer, and the integer
// clamp keeps the loop free of the float branches that would stop it being vectorised.
KEST_ALWAYS_INLINE int32_t quantizeClamped(float v, float maxF, int32_t maxChannel)
{
    const int32_t q = static_cast<int32_t>(v * maxF + 0.5f);
    const int32_t low = q > 0 ? q : 0;
    return low < maxChannel ? low : maxChannel;
}

KEST_ALWAYS_INLINE void computeColor(const RowContext & ctx, ChunkBuffers & buf)
{
    const float maxF = ctx.maxChannelF;
    const int32_t maxChannel = ctx.maxChannel;
    for (uint32_t i = 0; i < kChunk; ++i) {
        const float yf = buf.yf[i];
        buf.r[i] = quantizeClamped(yf + buf.redTerm[i], maxF, maxChannel);
        buf.g[i] = quantizeClamped(yf - buf.greenTerm[i], maxF, maxChannel);
        buf.b[i] = quantizeClamped(yf + buf.blueTerm[i], maxF, maxChannel);
    }
}

// Four channels in one little-endian word per pixel. Colour is either merged under a mask (the
// alpha already written stays) or combined with opaque alpha, which saves the read.
template <typename Word, int ChannelBits, bool OpaqueAlpha>
class PackedWriter
{
public:
    static constexpr bool kFourBytes = sizeof(Word) == 4;
    static constexpr bool kOpaqueAlpha = OpaqueAlpha;

    explicit PackedWriter(const kestRGBChannelLayout & layout)
        : shiftR_(layout.offsetBytesR * 8), shiftG_(layout.offsetBytesG * 8), shiftB_(layout.offsetBytesB * 8),
          alpha_(static_cast<Word>(static_cast<Word>(layout.maxChannel) << (layout.offsetBytesA * 8))),
          keep_(static_cast<Word>(((Word(1) << ChannelBits) - 1) << (layout.offsetBytesA * 8)))
    {
    }

    KEST_ALWAYS_INLINE void write(const RowContext & ctx, ChunkBuffers & buf, uint8_t * dst, uint32_t n) const
    {
        Word packed[kChunk];
        pack(ctx, buf, packed);
        if (OpaqueAlpha) {
            memcpy(dst, packed, n * sizeof(Word));
            return;
        }
        for (uint32_t i = 0; i < n; ++i) {
            Word old;
            memcpy(&old, dst + i * sizeof(Word), sizeof(Word));
            const Word merged = static_cast<Word>((old & keep_) | packed[i]);
            memcpy(dst + i * sizeof(Word), &merged, sizeof(Word));
        }
    }

private:
    KEST_ALWAYS_INLINE void pack(const RowContext & ctx, ChunkBuffers & buf, Word * packed) const
    {
#if defined(KEST_REFORMAT_SSE2)
        if (sizeof(Word) == 4) {
            packBytesSSE2(ctx, buf, reinterpret_cast<uint32_t *>(packed));
            return;
        }
#endif
        computeColor(ctx, buf);
        const Word fill = OpaqueAlpha ? alpha_ : 0;
        for (uint32_t i = 0; i < kChunk; ++i) {
            packed[i] = static_cast<Word>(static_cast<Word>(static_cast<uint32_t>(buf.r[i])) << shiftR_ |
                                          static_cast<Word>(static_cast<uint32_t>(buf.g[i])) << shiftG_ |
                                          static_cast<Word>(static_cast<uint32_t>(buf.b[i])) << shiftB_ | fill);
        }
    }

#if defined(KEST_REFORMAT_SSE2)
    // The same sums, clamps and quantisation as computeColor, four pixels at a time, with the
    // clamp done in float (max/min give kestClampUnit's result for every non-NaN value).
    KEST_ALWAYS_INLINE void packBytesSSE2(const RowContext & ctx, const ChunkBuffers & buf, uint32_t * packed) const
    {
        const __m128 zero = _mm_setzero_ps();
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 maxF = _mm_set1_ps(ctx.maxChannelF);
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128i shiftR = _mm_cvtsi32_si128(static_cast<int>(shiftR_));
        const __m128i shiftG = _mm_cvtsi32_si128(static_cast<int>(shiftG_));
        const __m128i shiftB = _mm_cvtsi32_si128(static_cast<int>(shiftB_));
        const __m128i fill = _mm_set1_epi32(OpaqueAlpha ? static_cast<int>(static_cast<uint32_t>(alpha_)) : 0);
        for (uint32_t i = 0; i < kChunk; i += 4) {
            const __m128 y = _mm_load_ps(buf.yf + i);
            const __m128 r = _mm_add_ps(y, _mm_load_ps(buf.redTerm + i));
            const __m128 g = _mm_sub_ps(y, _mm_load_ps(buf.greenTerm + i));
            const __m128 b = _mm_add_ps(y, _mm_load_ps(buf.blueTerm + i));
            const __m128i ri = quantize(r, zero, one, maxF, half);
            const __m128i gi = quantize(g, zero, one, maxF, half);
            const __m128i bi = quantize(b, zero, one, maxF, half);
            __m128i word = _mm_or_si128(_mm_sll_epi32(ri, shiftR), _mm_sll_epi32(gi, shiftG));
            word = _mm_or_si128(word, _mm_or_si128(_mm_sll_epi32(bi, shiftB), fill));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(packed + i), word);
        }
    }

    static KEST_ALWAYS_INLINE __m128i quantize(__m128 v, __m128 zero, __m128 one, __m128 maxF, __m128 half)
    {
        const __m128 clamped = _mm_min_ps(_mm_max_ps(v, zero), one);
        return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(clamped, maxF), half));
    }
#endif

    uint32_t shiftR_, shiftG_, shiftB_;
    Word alpha_; // opaque alpha in place
    Word keep_;  // the alpha channel's bits
};

// Channels stored one by one at their offsets (three-channel layouts, big-endian hosts).
template <typename Channel>
class ChannelWriter
{
public:
    static constexpr bool kFourBytes = false;
    static constexpr bool kOpaqueAlpha = false;

    explicit ChannelWriter(const kestRGBChannelLayout & layout)
        : pixelBytes_(layout.pixelBytes), offsetR_(layout.offsetBytesR), offsetG_(layout.offsetBytesG), offsetB_(layout.offsetBytesB)
    {
    }

    KEST_ALWAYS_INLINE void write(const RowContext & ctx, ChunkBuffers & buf, uint8_t * dst, uint32_t n) const
    {
        computeColor(ctx, buf);
        for (uint32_t i = 0; i < n; ++i, dst += pixelBytes_) {
            put(dst + offsetR_, buf.r[i]);
            put(dst + offsetG_, buf.g[i]);
            put(dst + offsetB_, buf.b[i]);
        }
    }

private:
    static KEST_ALWAYS_INLINE void put(uint8_t * p, int32_t v)
    {
        const Channel c = static_cast<Channel>(v);
        memcpy(p, &c, sizeof(c));
    }
    uint32_t pixelBytes_, offsetR_, offsetG_, offsetB_;
};

class RGB565Writer
{
public:
    static constexpr bool kFourBytes = false;
    static constexpr bool kOpaqueAlpha = false;

    explicit RGB565Writer(const kestRGBChannelLayout &) {}

    KEST_ALWAYS_INLINE void write(const RowContext & ctx, ChunkBuffers & buf, uint8_t * dst, uint32_t n) const
    {
        computeColor(ctx, buf);
        uint16_t packed[kChunk];
        for (uint32_t i = 0; i < kChunk; ++i) {
            packed[i] = static_cast<uint16_t>(((buf.r[i] >> 3) & 31) << 11 | ((buf.g[i] >> 2) & 63) << 5 | ((buf.b[i] >> 3) & 31));
        }
        memcpy(dst, packed, n * sizeof(uint16_t));
    }
};

template <typename Sample, int ShiftX, bool HasColor, typename Writer>
KEST_ALWAYS_INLINE void convertChunk(const RowContext & ctx,
                                     const Writer & writer,
                                     const uint8_t * yRow,
                                     const uint8_t * uRow,
                                     const uint8_t * vRow,
                                     uint32_t x0,
                                     uint32_t n,
                                     uint8_t * dst,
                                     ChunkBuffers & buf)
{
    gatherLuma<Sample>(ctx, yRow, x0, n, buf);
    if (HasColor) {
        gatherChroma<Sample, ShiftX>(ctx, uRow, vRow, x0, n, buf);
        computeChromaTerms<ShiftX>(ctx, buf);
    }
    writer.write(ctx, buf, dst, n);
}

#if defined(KEST_REFORMAT_AVX2)
#define KEST_TARGET_AVX2 __attribute__((target("avx2")))

KEST_TARGET_AVX2 inline __m256 normalizeAVX2(__m128i bytes, __m256 bias, __m256 range)
{
    return _mm256_div_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), bias), range);
}

// trunc(v * max + 0.5) of the unclamped sum, then packs with unsigned saturation: truncation and
// saturation give the clamp-then-quantise result of the other loops (both are monotonic).
KEST_TARGET_AVX2 inline __m256i quantizeAVX2(__m256 v, __m256 maxF, __m256 half)
{
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(v, maxF), half));
}

// 8-bit Y'CbCr to 8-bit four-channel pixels, eight at a time. Sample normalisation evaluates the
// lookup tables' own expression ((s - bias) / range), so every value is bit-identical to the
// table entry. Returns the number of pixels converted (a multiple of 8).
template <int ShiftX, bool OpaqueAlpha>
KEST_TARGET_AVX2 uint32_t convertRowAVX2(const RowContext & ctx,
                                         const uint8_t * yRow,
                                         const uint8_t * uRow,
                                         const uint8_t * vRow,
                                         uint8_t * out,
                                         uint32_t width)
{
    const __m256 biasY = _mm256_set1_ps(ctx.biasY);
    const __m256 rangeY = _mm256_set1_ps(ctx.rangeY);
    const __m256 biasUV = _mm256_set1_ps(ctx.biasUV);
    const __m256 rangeUV = _mm256_set1_ps(ctx.rangeUV);
    const __m256 maxF = _mm256_set1_ps(ctx.maxChannelF);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 crToR = _mm256_set1_ps(ctx.coefficients.crToR);
    const __m256 cbToB = _mm256_set1_ps(ctx.coefficients.cbToB);
    const __m256 crToG = _mm256_set1_ps(ctx.coefficients.crToG);
    const __m256 cbToG = _mm256_set1_ps(ctx.coefficients.cbToG);
    const __m256i shuffle = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(ctx.byteShuffle)));
    const __m256i alpha = _mm256_set1_epi32(OpaqueAlpha ? 255 : 0);
    const __m256i keep = _mm256_set1_epi32(static_cast<int>(ctx.alphaMask));
    const __m256i lowPairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i highPairs = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 yf = normalizeAVX2(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(yRow + x)), biasY, rangeY);
        __m256 cb, cr;
        if (ShiftX == 0) {
            cb = normalizeAVX2(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(uRow + x)), biasUV, rangeUV);
            cr = normalizeAVX2(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(vRow + x)), biasUV, rangeUV);
        } else {
            // Four U and four V samples in one vector, then each spread over its two pixels.
            int32_t u4, v4;
            memcpy(&u4, uRow + x / 2, 4);
            memcpy(&v4, vRow + x / 2, 4);
            const __m256 cbcr = normalizeAVX2(_mm_set_epi32(0, 0, v4, u4), biasUV, rangeUV);
            cb = _mm256_permutevar8x32_ps(cbcr, lowPairs);
            cr = _mm256_permutevar8x32_ps(cbcr, highPairs);
        }
        const __m256 redTerm = _mm256_mul_ps(crToR, cr);
        const __m256 greenTerm = _mm256_add_ps(_mm256_mul_ps(crToG, cr), _mm256_mul_ps(cbToG, cb));
        const __m256 blueTerm = _mm256_mul_ps(cbToB, cb);
        const __m256i r = quantizeAVX2(_mm256_add_ps(yf, redTerm), maxF, half);
        const __m256i g = quantizeAVX2(_mm256_sub_ps(yf, greenTerm), maxF, half);
        const __m256i b = quantizeAVX2(_mm256_add_ps(yf, blueTerm), maxF, half);
        // Per 128-bit lane: r0..r3 g0..g3 b0..b3 a0..a3, then interleaved into the layout.
        __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(r, g), _mm256_packs_epi32(b, alpha));
        bytes = _mm256_shuffle_epi8(bytes, shuffle);
        uint8_t * dst = out + static_cast<size_t>(x) * 4;
        if (!OpaqueAlpha) {
            const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(dst));
            bytes = _mm256_or_si256(_mm256_and_si256(old, keep), bytes);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), bytes);
    }
    return x;
}
#endif

// Pixels at the start of the row converted by a wider loop, when one applies.
template <typename Sample, int ShiftX, bool HasColor, typename Writer>
KEST_ALWAYS_INLINE uint32_t convertRowPrefix(const RowContext & ctx,
                                             const uint8_t * yRow,
                                             const uint8_t * uRow,
                                             const uint8_t * vRow,
                                             uint8_t * out,
                                             uint32_t width)
{
#if defined(KEST_REFORMAT_AVX2)
    if constexpr (std::is_same<Sample, uint8_t>::value && HasColor && Writer::kFourBytes) {
        if (ctx.useAVX2) {
            return convertRowAVX2<ShiftX, Writer::kOpaqueAlpha>(ctx, yRow, uRow, vRow, out, width);
        }
    }
#endif
    (void)ctx, (void)yRow, (void)uRow, (void)vRow, (void)out, (void)width;
    return 0;
}

template <typename Sample, int ShiftX, bool HasColor, typename Writer>
void convertRows(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, const RowContext & ctx)
{
    const Writer writer(state->rgb);
    const uint32_t shiftY = static_cast<uint32_t>(state->yuv.formatInfo.chromaShiftY);
    const uint32_t pixelBytes = state->rgb.pixelBytes;
    const uint32_t width = image->width;
    ChunkBuffers buf;
    if (!HasColor) {
        // R = G = B = Y: zero chroma terms leave the luma unchanged (x + 0 and x - 0 are x).
        memset(buf.redTerm, 0, sizeof(buf.redTerm));
        memset(buf.greenTerm, 0, sizeof(buf.greenTerm));
        memset(buf.blueTerm, 0, sizeof(buf.blueTerm));
    }
    for (uint32_t y = 0; y < image->height; ++y) {
        const uint8_t * yRow = image->yuvPlanes[KEST_CHAN_Y] + static_cast<size_t>(y) * image->yuvRowBytes[KEST_CHAN_Y];
        const uint8_t * uRow = nullptr;
        const uint8_t * vRow = nullptr;
        if (HasColor) {
            uRow = image->yuvPlanes[KEST_CHAN_U] + static_cast<size_t>(y >> shiftY) * image->yuvRowBytes[KEST_CHAN_U];
            vRow = image->yuvPlanes[KEST_CHAN_V] + static_cast<size_t>(y >> shiftY) * image->yuvRowBytes[KEST_CHAN_V];
        }
        uint8_t * out = rgb->pixels + static_cast<size_t>(y) * rgb->rowBytes;
        // The prefix is a multiple of 8 pixels, so chunks keep starting on shared chroma samples.
        uint32_t x0 = convertRowPrefix<Sample, ShiftX, HasColor, Writer>(ctx, yRow, uRow, vRow, out, width);
        for (; width - x0 >= kChunk; x0 += kChunk) {
            convertChunk<Sample, ShiftX, HasColor>(ctx, writer, yRow, uRow, vRow, x0, kChunk, out + static_cast<size_t>(x0) * pixelBytes, buf);
        }
        if (x0 < width) {
            convertChunk<Sample, ShiftX, HasColor>(ctx, writer, yRow, uRow, vRow, x0, width - x0, out + static_cast<size_t>(x0) * pixelBytes, buf);
        }
    }
}

template <typename Sample, typename Writer>
void dispatchChroma(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, const RowContext & ctx)
{
    if (!kestImageHasColor(image, state)) {
        convertRows<Sample, 0, false, Writer>(image, rgb, state, ctx);
    } else if (state->yuv.formatInfo.chromaShiftX) {
        convertRows<Sample, 1, true, Writer>(image, rgb, state, ctx);
    } else {
        convertRows<Sample, 0, true, Writer>(image, rgb, state, ctx);
    }
}

template <typename Sample, typename Word, int ChannelBits>
void dispatchPacked(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, const RowContext & ctx, bool opaqueAlpha)
{
    if (opaqueAlpha) {
        dispatchChroma<Sample, PackedWriter<Word, ChannelBits, true>>(image, rgb, state, ctx);
    } else {
        dispatchChroma<Sample, PackedWriter<Word, ChannelBits, false>>(image, rgb, state, ctx);
    }
}

// True when the loop also wrote opaque alpha.
template <typename Sample>
bool dispatchWriter(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, const RowContext & ctx, bool opaqueAlpha)
{
    const bool fourChannels = kestRGBFormatHasAlpha(rgb->format);
    if (rgb->format == KEST_RGB_FORMAT_RGB_565) {
        dispatchChroma<Sample, RGB565Writer>(image, rgb, state, ctx);
    } else if (fourChannels && kLittleEndian) {
        if (state->rgb.channelBytes == 1) {
            dispatchPacked<Sample, uint32_t, 8>(image, rgb, state, ctx, opaqueAlpha);
        } else {
            dispatchPacked<Sample, uint64_t, 16>(image, rgb, state, ctx, opaqueAlpha);
        }
        return opaqueAlpha;
    } else if (state->rgb.channelBytes == 1) {
        dispatchChroma<Sample, ChannelWriter<uint8_t>>(image, rgb, state, ctx);
    } else {
        dispatchChroma<Sample, ChannelWriter<uint16_t>>(image, rgb, state, ctx);
    }
    return false;
}

} // namespace

kestResult kestYUVToRGBSpecialised(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, kestBool * opaqueAlpha)
{
    if (state->yuv.mode != KEST_REFORMAT_MODE_YUV_COEFFICIENTS || kestRGBFormatIsGray(rgb->format)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (kestImageHasColor(image, state) && state->yuv.formatInfo.chromaShiftY && state->yuv.formatInfo.chromaShiftX == 0) {
        return KEST_RESULT_NOT_IMPLEMENTED; // no such subsampling in AV1
    }
    kestReformatTables tables;
    KEST_CHECK_RESULT(kestReformatTablesCreate(state, &tables));
    RowContext ctx;
    ctx.tableY = tables.tableY;
    ctx.tableUV = tables.tableUV;
    ctx.yuvMax = static_cast<uint32_t>(state->yuv.maxChannel);
    ctx.maxChannelF = state->rgb.maxChannelF;
    ctx.maxChannel = state->rgb.maxChannel;
    ctx.coefficients = kestMakeChromaCoefficients(state->yuv);
    ctx.biasY = state->yuv.biasY;
    ctx.rangeY = state->yuv.rangeY;
    ctx.biasUV = state->yuv.biasUV;
    ctx.rangeUV = state->yuv.rangeUV;
    const kestRGBChannelLayout & layout = state->rgb;
    for (uint32_t i = 0; i < 4; ++i) {
        // After packing, a 128-bit lane holds r0..r3, g0..g3, b0..b3, a0..a3.
        ctx.byteShuffle[4 * i + layout.offsetBytesR % 4] = static_cast<uint8_t>(0 + i);
        ctx.byteShuffle[4 * i + layout.offsetBytesG % 4] = static_cast<uint8_t>(4 + i);
        ctx.byteShuffle[4 * i + layout.offsetBytesB % 4] = static_cast<uint8_t>(8 + i);
        ctx.byteShuffle[4 * i + layout.offsetBytesA % 4] = static_cast<uint8_t>(12 + i);
    }
    ctx.alphaMask = 0xFFu << (8 * (layout.offsetBytesA % 4));
#if defined(KEST_REFORMAT_AVX2)
    ctx.useAVX2 = __builtin_cpu_supports("avx2");
#else
    ctx.useAVX2 = false;
#endif
    const bool wantOpaqueAlpha = opaqueAlpha && *opaqueAlpha;
    bool wroteAlpha;
    if (state->yuv.channelBytes == 1) {
        wroteAlpha = dispatchWriter<uint8_t>(image, rgb, state, ctx, wantOpaqueAlpha);
    } else {
        wroteAlpha = dispatchWriter<uint16_t>(image, rgb, state, ctx, wantOpaqueAlpha);
    }
    if (opaqueAlpha) {
        *opaqueAlpha = wroteAlpha ? KEST_TRUE : KEST_FALSE;
    }
    kestReformatTablesDestroy(&tables);
    return KEST_RESULT_OK;
}

void kestYUVToRGBIdentity8(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state)
{
    const kestRGBChannelLayout & layout = state->rgb;
    const bool is565 = rgb->format == KEST_RGB_FORMAT_RGB_565;
    for (uint32_t y = 0; y < image->height; ++y) {
        const uint8_t * yRow = image->yuvPlanes[KEST_CHAN_Y] + static_cast<size_t>(y) * image->yuvRowBytes[KEST_CHAN_Y];
        const uint8_t * uRow = image->yuvPlanes[KEST_CHAN_U] + static_cast<size_t>(y) * image->yuvRowBytes[KEST_CHAN_U];
        const uint8_t * vRow = image->yuvPlanes[KEST_CHAN_V] + static_cast<size_t>(y) * image->yuvRowBytes[KEST_CHAN_V];
        uint8_t * out = rgb->pixels + static_cast<size_t>(y) * rgb->rowBytes;
        for (uint32_t x = 0; x < image->width; ++x, out += layout.pixelBytes) {
            // GBR: G in the Y plane, B in U, R in V.
            if (is565) {
                const uint16_t packed = static_cast<uint16_t>((vRow[x] >> 3) << 11 | (yRow[x] >> 2) << 5 | (uRow[x] >> 3));
                memcpy(out, &packed, sizeof(packed));
            } else {
                out[layout.offsetBytesR] = vRow[x];
                out[layout.offsetBytesG] = yRow[x];
                out[layout.offsetBytesB] = uRow[x];
            }
        }
    }
}
