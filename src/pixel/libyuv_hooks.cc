// The accelerated conversion backend: libyuv's SIMD converters for 8-bit Y'CbCr with BT.601,
// BT.709 or BT.2020 coefficients to 8-bit RGB layouts it writes natively, and for 8-bit RGBA/BGRA
// to BT.601 4:2:0. libyuv works in 6-bit
// fixed point, so its results differ from the built-in float loops by a few levels; callers who
// need the exact results set avoidAcceleratedPaths. Every other case is left to the built-in loops.
#include <climits>

#include <libyuv.h>

#include "kest/kest.h"
#include "pixel/reformat.h"

namespace {

using Constants = libyuv::YuvConstants;

typedef int (*PlanarToPacked)(const uint8_t *, int, const uint8_t *, int, const uint8_t *, int, uint8_t *, int, const Constants *, int, int);
typedef int (*PlanarToPackedFilter)(const uint8_t *, int, const uint8_t *, int, const uint8_t *, int, uint8_t *, int, const Constants *, int, int, libyuv::FilterMode);
typedef int (*PlanarAlphaToPacked)(const uint8_t *, int, const uint8_t *, int, const uint8_t *, int, const uint8_t *, int, uint8_t *, int, const Constants *, int, int, int);
typedef int (*PlanarAlphaToPackedFilter)(const uint8_t *, int, const uint8_t *, int, const uint8_t *, int, const uint8_t *, int, uint8_t *, int, const Constants *, int, int, int, libyuv::FilterMode);

// The libyuv converters of one output family, by chroma format (4:4:4, 4:2:2, 4:2:0); null where
// libyuv has none.
struct Family {
    PlanarToPacked nearest[3];
    PlanarToPackedFilter bilinear[3];
    PlanarAlphaToPacked alphaNearest[3];
    PlanarAlphaToPackedFilter alphaBilinear[3];
};

// libyuv "ARGB" is B, G, R, A in memory; "RGBA" is A, B, G, R; "RGB24" is B, G, R. Swapping U and
// V (with the mirrored "Yvu" constants) swaps red and blue, which gives the other orders.
constexpr Family kARGBFamily = {
    { libyuv::I444ToARGBMatrix, libyuv::I422ToARGBMatrix, libyuv::I420ToARGBMatrix },
    { nullptr, libyuv::I422ToARGBMatrixFilter, libyuv::I420ToARGBMatrixFilter },
    { libyuv::I444AlphaToARGBMatrix, libyuv::I422AlphaToARGBMatrix, libyuv::I420AlphaToARGBMatrix },
    { nullptr, libyuv::I422AlphaToARGBMatrixFilter, libyuv::I420AlphaToARGBMatrixFilter },
};
constexpr Family kRGBAFamily = {
    { nullptr, libyuv::I422ToRGBAMatrix, libyuv::I420ToRGBAMatrix },
    { nullptr, nullptr, nullptr },
    { nullptr, nullptr, nullptr },
    { nullptr, nullptr, nullptr },
};
constexpr Family kRGB24Family = {
    { libyuv::I444ToRGB24Matrix, libyuv::I422ToRGB24Matrix, libyuv::I420ToRGB24Matrix },
    { nullptr, libyuv::I422ToRGB24MatrixFilter, libyuv::I420ToRGB24MatrixFilter },
    { nullptr, nullptr, nullptr },
    { nullptr, nullptr, nullptr },
};
constexpr Family kRGB565Family = {
    { nullptr, libyuv::I422ToRGB565Matrix, libyuv::I420ToRGB565Matrix },
    { nullptr, nullptr, nullptr },
    { nullptr, nullptr, nullptr },
    { nullptr, nullptr, nullptr },
};

struct Target {
    const Family * family;
    bool swapChroma; // pass V as U with the mirrored constants
};

bool targetForFormat(kestRGBFormat format, Target * target)
{
    switch (format) {
        case KEST_RGB_FORMAT_BGRA:
            *target = { &kARGBFamily, false };
            return true;
        case KEST_RGB_FORMAT_RGBA:
            *target = { &kARGBFamily, true };
            return true;
        case KEST_RGB_FORMAT_ABGR:
            *target = { &kRGBAFamily, false };
            return true;
        case KEST_RGB_FORMAT_ARGB:
            *target = { &kRGBAFamily, true };
            return true;
        case KEST_RGB_FORMAT_BGR:
            *target = { &kRGB24Family, false };
            return true;
        case KEST_RGB_FORMAT_RGB:
            *target = { &kRGB24Family, true };
            return true;
        case KEST_RGB_FORMAT_RGB_565:
            *target = { &kRGB565Family, false };
            return true;
        default:
            return false;
    }
}

// libyuv's constants for the image's coefficients and range; null for other matrices.
const Constants * constantsFor(const kestYUVColorInfo & yuv, bool swapChroma)
{
    const bool full = yuv.range == KEST_RANGE_FULL;
    if (yuv.kr == 0.299f && yuv.kb == 0.114f) {
        if (swapChroma) {
            return full ? &libyuv::kYvuJPEGConstants : &libyuv::kYvuI601Constants;
        }
        return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    }
    if (yuv.kr == 0.2126f && yuv.kb == 0.0722f) {
        if (swapChroma) {
            return full ? &libyuv::kYvuF709Constants : &libyuv::kYvuH709Constants;
        }
        return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    }
    if (yuv.kr == 0.2627f && yuv.kb == 0.0593f) {
        if (swapChroma) {
            return full ? &libyuv::kYvuV2020Constants : &libyuv::kYvu2020Constants;
        }
        return full ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    }
    return nullptr;
}

bool fitsInt(uint32_t v)
{
    return v <= static_cast<uint32_t>(INT_MAX);
}

} // namespace

kestResult kestYUVToRGBAccelerated(const kestImage * image,
                                   kestRGBImage * rgb,
                                   const kestReformatState * state,
                                   kestAlphaMultiplyMode alphaMultiplyMode,
                                   kestBool * alphaConverted)
{
    (void)alphaMultiplyMode; // alpha is copied as is; (un)premultiplication runs afterwards
    *alphaConverted = KEST_FALSE;
    const kestYUVColorInfo & yuv = state->yuv;
    if (yuv.depth != 8 || rgb->depth != 8 || rgb->isFloat || yuv.mode != KEST_REFORMAT_MODE_YUV_COEFFICIENTS ||
        !kestImageHasColor(image, state) || image->yuvFormat == KEST_PIXEL_FORMAT_YUV400) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    const bool rgbHasAlpha = kestRGBFormatHasAlpha(rgb->format);
    const bool imageHasAlpha = image->alphaPlane && image->alphaRowBytes;
    // libyuv always writes the fourth byte; leave alone the cases where it must stay untouched.
    if (rgbHasAlpha && rgb->ignoreAlpha && alphaMultiplyMode == KEST_ALPHA_MULTIPLY_MODE_NONE) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    Target target;
    if (!targetForFormat(rgb->format, &target)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    const Constants * constants = constantsFor(yuv, target.swapChroma);
    if (!constants || !fitsInt(image->width) || !fitsInt(image->height) || !fitsInt(rgb->rowBytes) ||
        !fitsInt(image->yuvRowBytes[KEST_CHAN_Y]) || !fitsInt(image->yuvRowBytes[KEST_CHAN_U]) ||
        !fitsInt(image->yuvRowBytes[KEST_CHAN_V]) || !fitsInt(image->alphaRowBytes)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }

    const int index = image->yuvFormat == KEST_PIXEL_FORMAT_YUV444 ? 0 : (image->yuvFormat == KEST_PIXEL_FORMAT_YUV422 ? 1 : 2);
    const bool nearest = image->yuvFormat == KEST_PIXEL_FORMAT_YUV444 || rgb->chromaUpsampling == KEST_CHROMA_UPSAMPLING_FASTEST ||
                         rgb->chromaUpsampling == KEST_CHROMA_UPSAMPLING_NEAREST;
    // libyuv's bilinear filter matches the built-in one except at the last column of odd widths,
    // where it takes the last chroma sample alone.
    if (!nearest && (image->width & 1)) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    const Family & f = *target.family;
    // Without a converter that also copies alpha, colour alone is converted and the built-in
    // alpha copy overwrites the opaque alpha libyuv wrote.
    const bool withAlpha = rgbHasAlpha && imageHasAlpha && (nearest ? f.alphaNearest[index] != nullptr : f.alphaBilinear[index] != nullptr);
    if (!withAlpha && (nearest ? !f.nearest[index] : !f.bilinear[index])) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }

    const uint8_t * y = image->yuvPlanes[KEST_CHAN_Y];
    const uint8_t * u = image->yuvPlanes[target.swapChroma ? KEST_CHAN_V : KEST_CHAN_U];
    const uint8_t * v = image->yuvPlanes[target.swapChroma ? KEST_CHAN_U : KEST_CHAN_V];
    const int ys = static_cast<int>(image->yuvRowBytes[KEST_CHAN_Y]);
    const int us = static_cast<int>(image->yuvRowBytes[target.swapChroma ? KEST_CHAN_V : KEST_CHAN_U]);
    const int vs = static_cast<int>(image->yuvRowBytes[target.swapChroma ? KEST_CHAN_U : KEST_CHAN_V]);
    const int as = static_cast<int>(image->alphaRowBytes);
    const int w = static_cast<int>(image->width);
    const int h = static_cast<int>(image->height);
    uint8_t * dst = rgb->pixels;
    const int ds = static_cast<int>(rgb->rowBytes);
    const libyuv::FilterMode filter = libyuv::kFilterBilinear;

    int status;
    if (withAlpha) {
        status = nearest ? f.alphaNearest[index](y, ys, u, us, v, vs, image->alphaPlane, as, dst, ds, constants, w, h, 0)
                         : f.alphaBilinear[index](y, ys, u, us, v, vs, image->alphaPlane, as, dst, ds, constants, w, h, 0, filter);
    } else {
        status = nearest ? f.nearest[index](y, ys, u, us, v, vs, dst, ds, constants, w, h)
                         : f.bilinear[index](y, ys, u, us, v, vs, dst, ds, constants, w, h, filter);
    }
    if (status != 0) {
        return KEST_RESULT_REFORMAT_FAILED;
    }
    // Without an alpha plane libyuv writes opaque alpha, exactly what the fill would.
    *alphaConverted = (rgbHasAlpha && (withAlpha || !imageHasAlpha)) ? KEST_TRUE : KEST_FALSE;
    return KEST_RESULT_OK;
}

kestResult kestRGBToHalfFloatAccelerated(kestRGBImage * rgb)
{
    // libyuv's F16C path rounds where the built-in conversion truncates.
    (void)rgb;
    return KEST_RESULT_NOT_IMPLEMENTED;
}

kestResult kestRGBToYUVSharpAccelerated(kestImage * image, const kestRGBImage * rgb)
{
    (void)image;
    (void)rgb;
    return KEST_RESULT_NOT_IMPLEMENTED;
}

// 8-bit RGBA or BGRA to 8-bit 4:2:0 BT.601, libyuv's one RGB to Y'CbCr matrix, in either range.
kestResult kestRGBToYUVAccelerated(kestImage * image, const kestRGBImage * rgb, const kestReformatState * state)
{
    typedef int (*PackedToI420)(const uint8_t *, int, uint8_t *, int, uint8_t *, int, uint8_t *, int, int, int);
    const kestYUVColorInfo & yuv = state->yuv;
    if (yuv.depth != 8 || rgb->depth != 8 || image->yuvFormat != KEST_PIXEL_FORMAT_YUV420 ||
        yuv.mode != KEST_REFORMAT_MODE_YUV_COEFFICIENTS || yuv.kr != 0.299f || yuv.kb != 0.114f) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    const bool full = yuv.range == KEST_RANGE_FULL;
    PackedToI420 convert;
    if (rgb->format == KEST_RGB_FORMAT_RGBA) {
        convert = full ? libyuv::ABGRToJ420 : libyuv::ABGRToI420;
    } else if (rgb->format == KEST_RGB_FORMAT_BGRA) {
        convert = full ? libyuv::ARGBToJ420 : libyuv::ARGBToI420;
    } else {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (!fitsInt(image->width) || !fitsInt(image->height) || !fitsInt(rgb->rowBytes) || !fitsInt(image->yuvRowBytes[KEST_CHAN_Y]) ||
        !fitsInt(image->yuvRowBytes[KEST_CHAN_U]) || !fitsInt(image->yuvRowBytes[KEST_CHAN_V])) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    const int status = convert(rgb->pixels, static_cast<int>(rgb->rowBytes), image->yuvPlanes[KEST_CHAN_Y],
                               static_cast<int>(image->yuvRowBytes[KEST_CHAN_Y]), image->yuvPlanes[KEST_CHAN_U],
                               static_cast<int>(image->yuvRowBytes[KEST_CHAN_U]), image->yuvPlanes[KEST_CHAN_V],
                               static_cast<int>(image->yuvRowBytes[KEST_CHAN_V]), static_cast<int>(image->width),
                               static_cast<int>(image->height));
    return status == 0 ? KEST_RESULT_OK : KEST_RESULT_REFORMAT_FAILED;
}

extern "C" {

unsigned int kestLibYUVVersion(void)
{
    return LIBYUV_VERSION;
}

} // extern "C"
