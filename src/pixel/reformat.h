// Shared machinery of the YUV <-> RGB conversions: the per-call conversion record, the lookup
// tables that normalise samples, the alpha copy and fill routines, and the colour loops.
#pragma once

#include <cstdint>

#include "kest/kest.h"

// Every colour loop must round exactly like every other one, so no multiply-add may be fused
// behind our back: the library is built with -ffp-contract=off (GCC fuses by default in C++
// wherever FMA is enabled, even with -std=c++17), the kernel files that enable FMA also switch
// fusion off themselves, and Clang is told so here.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif

typedef uint32_t kestReformatMode;
enum {
    KEST_REFORMAT_MODE_YUV_COEFFICIENTS = 0, // Y'CbCr with kr, kg, kb
    KEST_REFORMAT_MODE_IDENTITY = 1,         // GBR, matrixCoefficients 0
    KEST_REFORMAT_MODE_YCGCO = 2,            // matrixCoefficients 8
    KEST_REFORMAT_MODE_YCGCO_RE = 3,         // matrixCoefficients 16, lossless, depth + 2
    KEST_REFORMAT_MODE_YCGCO_RO = 4          // matrixCoefficients 17, lossless, depth + 1
};

typedef uint32_t kestAlphaMultiplyMode;
enum {
    KEST_ALPHA_MULTIPLY_MODE_NONE = 0,
    KEST_ALPHA_MULTIPLY_MODE_MULTIPLY = 1,
    KEST_ALPHA_MULTIPLY_MODE_UNMULTIPLY = 2
};

struct kestRGBChannelLayout {
    uint32_t channelBytes;
    uint32_t pixelBytes;
    uint32_t offsetBytesR;
    uint32_t offsetBytesG;
    uint32_t offsetBytesB;
    uint32_t offsetBytesA;
    uint32_t offsetBytesGray;
    int32_t maxChannel;
    float maxChannelF;
};

struct kestYUVColorInfo {
    float kr;
    float kg;
    float kb;
    uint32_t channelBytes;
    uint32_t depth;
    kestRange range;
    int32_t maxChannel;
    float biasY;
    float biasUV;
    float rangeY;
    float rangeUV;
    kestPixelFormatInfo formatInfo;
    kestReformatMode mode;
};

// Prepared once per conversion and only read afterwards, so threads share it.
struct kestReformatState {
    kestRGBChannelLayout rgb;
    kestYUVColorInfo yuv;
};

// One alpha copy or fill. Sample (x, y) lies at plane + y * rowBytes + offsetBytes + x * pixelBytes;
// depth 8 samples are bytes, deeper ones native-order 16-bit words.
struct kestAlphaParams {
    uint32_t width;
    uint32_t height;

    uint32_t srcDepth;
    const uint8_t * srcPlane;
    uint32_t srcRowBytes;
    uint32_t srcOffsetBytes;
    uint32_t srcPixelBytes;

    uint32_t dstDepth;
    uint8_t * dstPlane;
    uint32_t dstRowBytes;
    uint32_t dstOffsetBytes;
    uint32_t dstPixelBytes;
};

// True when both sides are supported; the state is then filled.
kestBool kestPrepareReformatState(const kestImage * image, const kestRGBImage * rgb, kestReformatState * state);
// The RGB side alone (depth, format, half floats), for code that moves RGB pixels without a YUV
// image; true when supported.
kestBool kestPrepareRGBChannelLayout(const kestRGBImage * rgb, kestRGBChannelLayout * layout);

// Writes opaque alpha into every destination sample.
void kestFillAlpha(const kestAlphaParams * params);
// Copies alpha samples, rescaling between depths.
void kestReformatAlpha(const kestAlphaParams * params);

// Sample normalisation tables: 2^depth floats each. tableUV aliases tableY in identity mode.
struct kestReformatTables {
    float * tableY;
    float * tableUV;
};
kestResult kestReformatTablesCreate(const kestReformatState * state, kestReformatTables * tables);
void kestReformatTablesDestroy(kestReformatTables * tables);

// The Y'CbCr reconstruction split into the chroma-only terms (computed once per chroma sample)
// and the per-pixel sums, so that every loop rounds identically:
//   R = Yf + rTerm, G = Yf - gTerm, B = Yf + bTerm, with
//   rTerm = 2 (1 - kr) Cr, bTerm = 2 (1 - kb) Cb, gTerm = 2 (kr (1 - kr) Cr + kb (1 - kb) Cb) / kg.
// The constant factors are folded once, so that no loop divides per pixel.
struct kestChromaCoefficients {
    float crToR; // 2 (1 - kr)
    float cbToB; // 2 (1 - kb)
    float crToG; // 2 kr (1 - kr) / kg
    float cbToG; // 2 kb (1 - kb) / kg
};

inline kestChromaCoefficients kestMakeChromaCoefficients(const kestYUVColorInfo & yuv)
{
    if (yuv.kg == 0.0f) {
        return { 0.0f, 0.0f, 0.0f, 0.0f }; // not a Y'CbCr mode; the terms are unused
    }
    return { 2.0f * (1.0f - yuv.kr), 2.0f * (1.0f - yuv.kb), 2.0f * yuv.kr * (1.0f - yuv.kr) / yuv.kg,
             2.0f * yuv.kb * (1.0f - yuv.kb) / yuv.kg };
}
inline float kestRedTerm(const kestChromaCoefficients & c, float cr)
{
    return c.crToR * cr;
}
inline float kestGreenTerm(const kestChromaCoefficients & c, float cb, float cr)
{
    return c.crToG * cr + c.cbToG * cb;
}
inline float kestBlueTerm(const kestChromaCoefficients & c, float cb)
{
    return c.cbToB * cb;
}
inline float kestClampUnit(float v)
{
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}
// trunc(v * max + 0.5) of a value already clamped to [0, 1].
inline int32_t kestQuantize(float v, float maxChannelF)
{
    return static_cast<int32_t>(v * maxChannelF + 0.5f);
}

// The sample quantisation of the RGB to Y'CbCr conversion, shared by its loops: floor(v) clamped to
// [0, maxChannel]. Truncation stands in for floor: the two differ only on negative non-integers,
// which the clamp maps to 0 either way (and it keeps the loops vectorisable).
inline int32_t kestFloorClamped(float v, int32_t maxChannel)
{
    const int32_t i = static_cast<int32_t>(v);
    return i < 0 ? 0 : (i > maxChannel ? maxChannel : i);
}
// Luma: floor(v * range + bias + 0.5) with the product and sum rounded once, as a fused
// multiply-add would: the double product of two floats is exact, and so is the sum for every value
// that matters here (bias is a small integer).
inline int32_t kestQuantizeLuma(float v, float range, float bias, int32_t maxChannel)
{
    const double exact = static_cast<double>(v) * static_cast<double>(range) + (static_cast<double>(bias) + 0.5);
    return kestFloorClamped(static_cast<float>(exact), maxChannel);
}
// Chroma: floor(v * range + bias + 0.5) in float.
inline int32_t kestQuantizeChroma(float v, float range, float bias, int32_t maxChannel)
{
    return kestFloorClamped(v * range + bias + 0.5f, maxChannel);
}

// The general loop: every mode, chroma filter, layout and alpha multiply mode.
kestResult kestYUVToRGBGeneral(const kestImage * image,
                               kestRGBImage * rgb,
                               const kestReformatState * state,
                               kestAlphaMultiplyMode alphaMultiplyMode);

// The specialised coefficient loops (non-gray layouts; nearest or bilinear chroma as rgb asks). KEST_RESULT_NOT_IMPLEMENTED
// when no loop covers the combination. Alpha is never applied; it is left untouched, except that
// when *opaqueAlpha is true on entry the loop may write opaque alpha along with the colour, and
// then leaves *opaqueAlpha true (false when it did not). opaqueAlpha may be null.
kestResult kestYUVToRGBSpecialised(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, kestBool * opaqueAlpha);

// The general RGB to Y'CbCr loop: every mode, layout, depth and alpha multiply mode. Fills the Y,
// U and V planes (already allocated) of the whole image.
void kestRGBToYUVGeneral(kestImage * image, const kestRGBImage * rgb, const kestReformatState * state, kestAlphaMultiplyMode alphaMultiplyMode);
// The general loop on part of the image: the blocks of rows y and y + 1 (y even; rows is 2, or 1
// for a last odd row) from column x (even) on.
void kestRGBToYUVGeneralBlocks(kestImage * image,
                               const kestRGBImage * rgb,
                               const kestReformatState * state,
                               kestAlphaMultiplyMode alphaMultiplyMode,
                               uint32_t x,
                               uint32_t y,
                               uint32_t rows);
// The specialised RGB to Y'CbCr loops, bit for bit the general loop's results. KEST_RESULT_NOT_IMPLEMENTED,
// with nothing written, when no loop covers the combination.
kestResult kestRGBToYUVSpecialised(kestImage * image, const kestRGBImage * rgb, const kestReformatState * state, kestAlphaMultiplyMode alphaMultiplyMode);

// Identity (GBR) 8-bit full-range 4:4:4 to 8-bit RGB: plain sample copies.
void kestYUVToRGBIdentity8(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state);

// True when the image carries chroma planes that the conversion may read.
inline bool kestImageHasColor(const kestImage * image, const kestReformatState * state)
{
    return !state->yuv.formatInfo.monochrome && image->yuvRowBytes[KEST_CHAN_U] != 0 && image->yuvRowBytes[KEST_CHAN_V] != 0;
}

// Accelerated backend hooks. KEST_RESULT_NOT_IMPLEMENTED means "not handled, run the built-in
// loops"; nothing is touched in that case.
kestResult kestYUVToRGBAccelerated(const kestImage * image,
                                   kestRGBImage * rgb,
                                   const kestReformatState * state,
                                   kestAlphaMultiplyMode alphaMultiplyMode,
                                   kestBool * alphaConverted);
kestResult kestRGBToHalfFloatAccelerated(kestRGBImage * rgb);
kestResult kestRGBToYUVSharpAccelerated(kestImage * image, const kestRGBImage * rgb);
kestResult kestRGBToYUVAccelerated(kestImage * image, const kestRGBImage * rgb, const kestReformatState * state);

// The conversion of one slice of rows (the whole image when not threaded).
kestResult kestYUVToRGBSlice(const kestImage * image,
                             kestRGBImage * rgb,
                             const kestReformatState * state,
                             kestAlphaMultiplyMode alphaMultiplyMode);
