// Specialised YUV to RGB loops for the common cases: Y'CbCr coefficients, nearest or bilinear
// chroma, colour layouts. They give bit for bit what the general loop gives: they read the same
// lookup tables and evaluate the same float expressions in the same order, only reorganised so
// that they vectorise.
//
// Each row starts with the vector kernels of the widest level the CPU runs (kestFastRowKernels)
// where the layout allows, and the rest is processed in chunks of kChunk pixels, in passes over
// small local arrays:
//   1. table lookups (scalar gathers) of luma and of the chunk's chroma samples (bilinear chroma
//      reads rows weighted once per chroma row, see BilinearChromaRows);
//   2. chroma terms, once per chroma sample, then widened to one per pixel;
//   3. R, G, B sums, clamps and quantisation for every pixel;
//   4. interleaved stores into the caller's layout.
// Passes 2 and 3 always run over the whole chunk (a tail chunk is padded), so their trip counts
// are compile-time constants and they vectorise without scalar epilogues.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KEST_REFORMAT_SSE2 1
#endif

#include "core/memory.h"
#include "core/result.h"
#include "pixel/reformat.h"
#include "pixel/reformat_fast.h"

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

using RowContext = kestFastRowContext;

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

// Weighted chroma rows for bilinear upsampling. The filter's sum for a pixel is
//   ((near * s0 + side * sh) + side * sv) + far * sd,
// where s0 and sh lie on the pixel's own chroma row and sv and sd on its vertical neighbour row.
// A 4:2:0 chroma row is read by four output rows (its own two, and the rows above and below as
// their neighbour), so each chroma row is normalised and weighted once, per pixel column:
// horizontal = near * s0 + side * sh, vertical = side * s0, diagonal = far * sh. Two slots
// suffice: an output row needs two chroma rows, and the next one at most one new one.
class BilinearChromaRows
{
public:
    BilinearChromaRows() = default;
    BilinearChromaRows(const BilinearChromaRows &) = delete;
    BilinearChromaRows & operator=(const BilinearChromaRows &) = delete;
    ~BilinearChromaRows() { kestFree(storage_); }

    kestResult create(uint32_t width)
    {
        chromaWidth_ = (width + 1) >> 1;
        stride_ = 2 * static_cast<size_t>(chromaWidth_);
        // Per slot and plane three weighted rows, plus one normalised row with room for the edges.
        const uint64_t floats = 12ull * stride_ + chromaWidth_ + 2;
        storage_ = static_cast<float *>(kestAllocU64(floats * sizeof(float)));
        return storage_ ? KEST_RESULT_OK : KEST_RESULT_OUT_OF_MEMORY;
    }

    // Points src at the weighted rows for an output row on chroma row nearRow with vertical
    // neighbour farRow.
    template <typename Sample>
    void fetch(const RowContext & ctx, const kestImage * image, uint32_t nearRow, uint32_t farRow, kestFastRowSources & src)
    {
        const int nearSlot = slotFor<Sample>(ctx, image, nearRow, farRow);
        const int farSlot = slotFor<Sample>(ctx, image, farRow, nearRow);
        src.uHorizontal = weighted(nearSlot, 0, kHorizontal);
        src.vHorizontal = weighted(nearSlot, 1, kHorizontal);
        src.uVertical = weighted(farSlot, 0, kVertical);
        src.vVertical = weighted(farSlot, 1, kVertical);
        src.uDiagonal = weighted(farSlot, 0, kDiagonal);
        src.vDiagonal = weighted(farSlot, 1, kDiagonal);
    }

private:
    enum Part { kHorizontal = 0, kVertical = 1, kDiagonal = 2 };

    float * weighted(int slot, int plane, Part part) const
    {
        return storage_ + ((static_cast<size_t>(slot) * 2 + plane) * 3 + part) * stride_;
    }
    float * normalized() const { return storage_ + 12 * stride_; }

    template <typename Sample>
    int slotFor(const RowContext & ctx, const kestImage * image, uint32_t row, uint32_t keep)
    {
        for (int slot = 0; slot < 2; ++slot) {
            if (rowOf_[slot] == static_cast<int64_t>(row)) {
                return slot;
            }
        }
        const int slot = rowOf_[0] == static_cast<int64_t>(keep) ? 1 : 0;
        for (int plane = 0; plane < 2; ++plane) {
            const kestChannelIndex c = plane == 0 ? KEST_CHAN_U : KEST_CHAN_V;
            normalize<Sample>(ctx, image->yuvPlanes[c] + static_cast<size_t>(row) * image->yuvRowBytes[c]);
            weigh(ctx, slot, plane);
        }
        rowOf_[slot] = row;
        return slot;
    }

    // The row's samples through the table, its edge samples repeated at index -1 and at the
    // chroma width: exactly where the filter's edge taps clamp.
    template <typename Sample>
    void normalize(const RowContext & ctx, const uint8_t * plane) const
    {
        float * t = normalized();
        for (uint32_t k = (ctx.kernels->normalizeChromaRow ? ctx.kernels->normalizeChromaRow(ctx, plane, chromaWidth_, t + 1) : 0); k < chromaWidth_; ++k) {
            t[k + 1] = ctx.tableUV[clampedSample<Sample>(plane, k, ctx.yuvMax)];
        }
        t[0] = t[1];
        t[chromaWidth_ + 1] = t[chromaWidth_];
    }

    // Pixel 2j leans on chroma sample j - 1, pixel 2j + 1 on sample j + 1. An odd width gets one
    // spare column.
    void weigh(const RowContext & ctx, int slot, int plane) const
    {
        const float * t = normalized() + 1;
        const float * left = t - 1;
        const float * right = t + 1;
        float * horizontal = weighted(slot, plane, kHorizontal);
        float * vertical = weighted(slot, plane, kVertical);
        float * diagonal = weighted(slot, plane, kDiagonal);
        for (uint32_t j = (ctx.kernels->weighChromaRow ? ctx.kernels->weighChromaRow(t, chromaWidth_, horizontal, vertical, diagonal) : 0); j < chromaWidth_; ++j) {
            const float near = kBilinearNear * t[j];
            const float side = kBilinearSide * t[j];
            horizontal[2 * j] = near + kBilinearSide * left[j];
            horizontal[2 * j + 1] = near + kBilinearSide * right[j];
            vertical[2 * j] = side;
            vertical[2 * j + 1] = side;
            diagonal[2 * j] = kBilinearFar * left[j];
            diagonal[2 * j + 1] = kBilinearFar * right[j];
        }
    }

    float * storage_ = nullptr;
    size_t stride_ = 0;
    uint32_t chromaWidth_ = 0;
    int64_t rowOf_[2] = { -1, -1 };
};

// Chroma terms of each pixel of one 4:2:0 chroma row, computed once for the two output rows that
// share it (vector kernels only).
class SharedChromaTerms
{
public:
    SharedChromaTerms() = default;
    SharedChromaTerms(const SharedChromaTerms &) = delete;
    SharedChromaTerms & operator=(const SharedChromaTerms &) = delete;
    ~SharedChromaTerms() { kestFree(storage_); }

    kestResult create(uint32_t width)
    {
        width_ = width;
        storage_ = static_cast<float *>(kestAllocU64(static_cast<uint64_t>(width) * 3 * sizeof(float)));
        return storage_ ? KEST_RESULT_OK : KEST_RESULT_OUT_OF_MEMORY;
    }

    // Points src at the terms of chroma row cy, computing them unless the previous row did.
    void fetch(const RowContext & ctx, const kestImage * image, uint32_t cy, kestFastRowSources & src)
    {
        float * red = storage_;
        float * green = storage_ + width_;
        float * blue = storage_ + 2 * static_cast<size_t>(width_);
        if (row_ != static_cast<int64_t>(cy)) {
            const uint8_t * u = image->yuvPlanes[KEST_CHAN_U] + static_cast<size_t>(cy) * image->yuvRowBytes[KEST_CHAN_U];
            const uint8_t * v = image->yuvPlanes[KEST_CHAN_V] + static_cast<size_t>(cy) * image->yuvRowBytes[KEST_CHAN_V];
            covered_ = ctx.kernels->computeChromaTerms(ctx, u, v, width_, red, green, blue);
            row_ = cy;
        }
        // Without a covered prefix the kernels fall back to reading the chroma samples.
        if (covered_) {
            src.redTerms = red;
            src.greenTerms = green;
            src.blueTerms = blue;
        }
    }

private:
    float * storage_ = nullptr;
    uint32_t width_ = 0;
    uint32_t covered_ = 0;
    int64_t row_ = -1;
};

// The vertical tap of the bilinear filter: 4:2:0 chroma sits between two luma rows, so even rows
// lean on the chroma row above and odd rows on the one below, clamped at the edges; 4:2:2 has none.
inline uint32_t verticalNeighbourRow(uint32_t y, uint32_t height, uint32_t shiftY)
{
    const uint32_t cy = y >> shiftY;
    if (!shiftY || y == 0) {
        return cy;
    }
    if ((y & 1) == 0) {
        return cy - 1;
    }
    return y == height - 1 ? cy : cy + 1;
}

// Bilinear chroma of the chunk's pixels from the weighted rows, summed in the filter's order.
KEST_ALWAYS_INLINE void bilinearChunk(const float * horizontal, const float * vertical, const float * diagonal, uint32_t n, float * out)
{
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = horizontal[i] + vertical[i] + diagonal[i];
    }
    for (uint32_t i = n; i < kChunk; ++i) {
        out[i] = 0.0f;
    }
}

template <typename Sample, int ShiftX, kestChromaFilter Filter, bool HasColor, typename Writer>
KEST_ALWAYS_INLINE void convertChunk(const RowContext & ctx,
                                     const Writer & writer,
                                     const kestFastRowSources & src,
                                     uint32_t x0,
                                     uint32_t n,
                                     uint8_t * dst,
                                     ChunkBuffers & buf)
{
    gatherLuma<Sample>(ctx, src.y, x0, n, buf);
    if (HasColor) {
        if (Filter == kestChromaFilter::Bilinear) {
            bilinearChunk(src.uHorizontal + x0, src.uVertical + x0, src.uDiagonal + x0, n, buf.cb);
            bilinearChunk(src.vHorizontal + x0, src.vVertical + x0, src.vDiagonal + x0, n, buf.cr);
            computeChromaTerms<0>(ctx, buf);
        } else {
            gatherChroma<Sample, ShiftX>(ctx, src.u, src.v, x0, n, buf);
            computeChromaTerms<ShiftX>(ctx, buf);
        }
    }
    writer.write(ctx, buf, dst, n);
}

template <typename Sample, int ShiftX, kestChromaFilter Filter, bool HasColor, typename Writer>
void convertRows(const kestImage * image,
                 kestRGBImage * rgb,
                 const kestReformatState * state,
                 const RowContext & ctx,
                 BilinearChromaRows * chromaRows,
                 SharedChromaTerms * sharedTerms)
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
        kestFastRowSources src = {};
        src.y = image->yuvPlanes[KEST_CHAN_Y] + static_cast<size_t>(y) * image->yuvRowBytes[KEST_CHAN_Y];
        if (HasColor && Filter == kestChromaFilter::Bilinear) {
            chromaRows->fetch<Sample>(ctx, image, y >> shiftY, verticalNeighbourRow(y, image->height, shiftY), src);
        } else if (HasColor) {
            src.u = image->yuvPlanes[KEST_CHAN_U] + static_cast<size_t>(y >> shiftY) * image->yuvRowBytes[KEST_CHAN_U];
            src.v = image->yuvPlanes[KEST_CHAN_V] + static_cast<size_t>(y >> shiftY) * image->yuvRowBytes[KEST_CHAN_V];
            if (sharedTerms) {
                sharedTerms->fetch(ctx, image, y >> shiftY, src);
            }
        }
        uint8_t * out = rgb->pixels + static_cast<size_t>(y) * rgb->rowBytes;
        // The vector prefix is a multiple of 8 pixels, so chunks keep starting on shared chroma samples.
        uint32_t x0 = HasColor && ctx.kernels->convertRowPrefix ? ctx.kernels->convertRowPrefix(ctx, src, out, width) : 0;
        for (; width - x0 >= kChunk; x0 += kChunk) {
            convertChunk<Sample, ShiftX, Filter, HasColor>(ctx, writer, src, x0, kChunk, out + static_cast<size_t>(x0) * pixelBytes, buf);
        }
        if (x0 < width) {
            convertChunk<Sample, ShiftX, Filter, HasColor>(ctx, writer, src, x0, width - x0, out + static_cast<size_t>(x0) * pixelBytes, buf);
        }
    }
}

template <typename Sample, typename Writer>
kestResult dispatchChroma(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, const RowContext & ctx)
{
    if (!kestImageHasColor(image, state)) {
        convertRows<Sample, 0, kestChromaFilter::Nearest, false, Writer>(image, rgb, state, ctx, nullptr, nullptr);
    } else if (ctx.filter == kestChromaFilter::Bilinear) {
        BilinearChromaRows chromaRows;
        KEST_CHECK_RESULT(chromaRows.create(image->width));
        convertRows<Sample, 1, kestChromaFilter::Bilinear, true, Writer>(image, rgb, state, ctx, &chromaRows, nullptr);
    } else if (state->yuv.formatInfo.chromaShiftX && state->yuv.formatInfo.chromaShiftY && ctx.kernels->computeChromaTerms && ctx.packedPixelBytes) {
        SharedChromaTerms sharedTerms;
        KEST_CHECK_RESULT(sharedTerms.create(image->width));
        convertRows<Sample, 1, kestChromaFilter::Nearest, true, Writer>(image, rgb, state, ctx, nullptr, &sharedTerms);
    } else if (state->yuv.formatInfo.chromaShiftX) {
        convertRows<Sample, 1, kestChromaFilter::Nearest, true, Writer>(image, rgb, state, ctx, nullptr, nullptr);
    } else {
        convertRows<Sample, 0, kestChromaFilter::Nearest, true, Writer>(image, rgb, state, ctx, nullptr, nullptr);
    }
    return KEST_RESULT_OK;
}

template <typename Sample, typename Word, int ChannelBits>
kestResult dispatchPacked(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, const RowContext & ctx)
{
    if (ctx.opaqueAlpha) {
        return dispatchChroma<Sample, PackedWriter<Word, ChannelBits, true>>(image, rgb, state, ctx);
    }
    return dispatchChroma<Sample, PackedWriter<Word, ChannelBits, false>>(image, rgb, state, ctx);
}

template <typename Sample>
kestResult dispatchWriter(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, const RowContext & ctx)
{
    if (rgb->format == KEST_RGB_FORMAT_RGB_565) {
        return dispatchChroma<Sample, RGB565Writer>(image, rgb, state, ctx);
    }
    if (ctx.packedPixelBytes == 4) {
        return dispatchPacked<Sample, uint32_t, 8>(image, rgb, state, ctx);
    }
    if (ctx.packedPixelBytes == 8) {
        return dispatchPacked<Sample, uint64_t, 16>(image, rgb, state, ctx);
    }
    if (state->rgb.channelBytes == 1) {
        return dispatchChroma<Sample, ChannelWriter<uint8_t>>(image, rgb, state, ctx);
    }
    return dispatchChroma<Sample, ChannelWriter<uint16_t>>(image, rgb, state, ctx);
}

// Where the vector kernels put each channel: after packing, a 128-bit lane holds four 8-bit
// pixels as r0..r3 g0..g3 b0..b3 a0..a3, or two 16-bit pixels as words r g b a each.
void setPackedLayout(const kestRGBChannelLayout & layout, RowContext & ctx)
{
    const uint32_t offsets[4] = { layout.offsetBytesR, layout.offsetBytesG, layout.offsetBytesB, layout.offsetBytesA };
    if (ctx.packedPixelBytes == 4) {
        for (uint32_t i = 0; i < 4; ++i) {
            for (uint32_t c = 0; c < 4; ++c) {
                ctx.byteShuffle[4 * i + offsets[c]] = static_cast<uint8_t>(4 * c + i);
            }
        }
        const uint64_t mask = 0xFFull << (8 * layout.offsetBytesA);
        ctx.alphaMask = mask | mask << 32;
    } else {
        for (uint32_t p = 0; p < 2; ++p) {
            for (uint32_t c = 0; c < 4; ++c) {
                ctx.byteShuffle[8 * p + offsets[c]] = static_cast<uint8_t>(8 * p + 2 * c);
                ctx.byteShuffle[8 * p + offsets[c] + 1] = static_cast<uint8_t>(8 * p + 2 * c + 1);
            }
        }
        ctx.alphaMask = 0xFFFFull << (8 * layout.offsetBytesA);
    }
}

bool usesBilinearChroma(const kestImage * image, const kestRGBImage * rgb, const kestReformatState * state)
{
    return kestImageHasColor(image, state) && state->yuv.formatInfo.chromaShiftX && rgb->chromaUpsampling != KEST_CHROMA_UPSAMPLING_FASTEST &&
           rgb->chromaUpsampling != KEST_CHROMA_UPSAMPLING_NEAREST;
}

} // namespace

const kestFastRowKernels & kestFastRowKernelsFor(kestCpuFeatures cpu)
{
    static constexpr kestFastRowKernels kPortable = {};
    if (cpu & kCpuAVX512) {
        return kestFastRowKernelsAVX512();
    }
    return (cpu & kCpuAVX2) ? kestFastRowKernelsAVX2() : kPortable;
}

kestResult kestYUVToRGBSpecialised(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, kestBool * opaqueAlpha)
{
    return kestYUVToRGBSpecialisedWith(image, rgb, state, opaqueAlpha, kestCpuFeaturesDetect());
}

kestResult kestYUVToRGBSpecialisedWith(const kestImage * image,
                                       kestRGBImage * rgb,
                                       const kestReformatState * state,
                                       kestBool * opaqueAlpha,
                                       kestCpuFeatures cpu)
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
    memset(&ctx, 0, sizeof(ctx));
    ctx.tableY = tables.tableY;
    ctx.tableUV = tables.tableUV;
    ctx.yuvMax = static_cast<uint32_t>(state->yuv.maxChannel);
    ctx.sampleBytes = state->yuv.channelBytes;
    ctx.chromaShiftX = static_cast<uint32_t>(state->yuv.formatInfo.chromaShiftX);
    ctx.filter = usesBilinearChroma(image, rgb, state) ? kestChromaFilter::Bilinear : kestChromaFilter::Nearest;
    ctx.maxChannelF = state->rgb.maxChannelF;
    ctx.maxChannel = state->rgb.maxChannel;
    ctx.coefficients = kestMakeChromaCoefficients(state->yuv);
    ctx.biasY = state->yuv.biasY;
    ctx.rangeY = state->yuv.rangeY;
    ctx.biasUV = state->yuv.biasUV;
    ctx.rangeUV = state->yuv.rangeUV;
    const bool packed = kLittleEndian && kestRGBFormatHasAlpha(rgb->format);
    ctx.packedPixelBytes = packed ? state->rgb.pixelBytes : 0;
    // Only a packed writer can write opaque alpha along with the colour.
    ctx.opaqueAlpha = packed && opaqueAlpha && *opaqueAlpha;
    if (packed) {
        setPackedLayout(state->rgb, ctx);
    }
    ctx.kernels = &kestFastRowKernelsFor(cpu);
    const kestResult result = ctx.sampleBytes == 1 ? dispatchWriter<uint8_t>(image, rgb, state, ctx) : dispatchWriter<uint16_t>(image, rgb, state, ctx);
    if (opaqueAlpha) {
        *opaqueAlpha = ctx.opaqueAlpha ? KEST_TRUE : KEST_FALSE;
    }
    kestReformatTablesDestroy(&tables);
    return result;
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
