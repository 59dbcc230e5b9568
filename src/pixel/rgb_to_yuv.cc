// kestImageRGBToYUV: interleaved RGB(A) to planar Y'CbCr (and alpha), with chroma averaged over
// 2x2 (4:2:0) or 2x1 (4:2:2) blocks.
#include <cstring>

#include "core/memory.h"
#include "core/result.h"
#include "kest/kest.h"
#include "pixel/reformat.h"

namespace {

// Validates the request, allocates the image's planes, converts colour by the first route that
// accepts the job, then fills or converts alpha. The reformat state prepared near the start
// supplies the pixel layout to the later steps, so its preparation must succeed before the size
// check or any conversion. Colour routes are tried in order: sharp chroma, accelerated,
// specialised, then general.
void convertAlphaPlane(kestImage * image, const kestRGBImage * rgb, const kestReformatState * state)
{
    kestAlphaParams params;
    memset(&params, 0, sizeof(params));
    params.width = image->width;
    params.height = image->height;
    params.dstDepth = image->depth;
    params.dstPlane = image->alphaPlane;
    params.dstRowBytes = image->alphaRowBytes;
    params.dstOffsetBytes = 0;
    params.dstPixelBytes = state->yuv.channelBytes;
    // Without usable source alpha the plane is filled instead, and the source fields stay zero
    // from the memset.
    if (!kestRGBFormatHasAlpha(rgb->format) || rgb->ignoreAlpha) {
        kestFillAlpha(&params);
        return;
    }
    params.srcDepth = rgb->depth;
    params.srcPlane = rgb->pixels;
    params.srcRowBytes = rgb->rowBytes;
    params.srcOffsetBytes = state->rgb.offsetBytesA;
    // The source steps over whole pixels to reach the next alpha, while the destination steps by
    // single samples.
    params.srcPixelBytes = state->rgb.pixelBytes;
    kestReformatAlpha(&params);
}

// Colour is scaled only when the two sides disagree: straight RGB to a premultiplied image
// multiplies, the reverse unmultiplies. Ignored or absent alpha leaves colour as it is.
kestAlphaMultiplyMode chooseAlphaMultiplyMode(const kestImage * image, const kestRGBImage * rgb)
{
    if (!kestRGBFormatHasAlpha(rgb->format) || rgb->ignoreAlpha) {
        return KEST_ALPHA_MULTIPLY_MODE_NONE;
    }
    if (!rgb->alphaPremultiplied && image->alphaPremultiplied) {
        return KEST_ALPHA_MULTIPLY_MODE_MULTIPLY;
    }
    if (rgb->alphaPremultiplied && !image->alphaPremultiplied) {
        return KEST_ALPHA_MULTIPLY_MODE_UNMULTIPLY;
    }
    return KEST_ALPHA_MULTIPLY_MODE_NONE;
}

// The RGB buffer must cover every pixel the loops read: the image's rows and columns.
bool rgbCoversImage(const kestImage * image, const kestRGBImage * rgb, const kestReformatState * state)
{
    // The product is taken in 64 bits: a width of 1073741824 at 4 bytes per pixel is 2^32, which
    // would wrap to 0 in 32 bits and pass.
    return rgb->width >= image->width && rgb->height >= image->height &&
           rgb->rowBytes >= static_cast<uint64_t>(image->width) * state->rgb.pixelBytes;
}

} // namespace

extern "C" {

kestResult kestImageRGBToYUV(kestImage * image, const kestRGBImage * rgb)
{
    if (!rgb->pixels || rgb->format == KEST_RGB_FORMAT_RGB_565) {
        return KEST_RESULT_REFORMAT_FAILED;
    }
    kestReformatState state;
    if (!kestPrepareReformatState(image, rgb, &state)) {
        return KEST_RESULT_REFORMAT_FAILED;
    }
    if (rgb->isFloat) {
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    // This check needs the pixel size from the prepared state, and comes before allocation so that
    // a short buffer is refused before the planes are touched.
    if (!rgbCoversImage(image, rgb, &state)) {
        return KEST_RESULT_REFORMAT_FAILED;
    }
    const bool keepAlpha = kestRGBFormatHasAlpha(rgb->format) && !rgb->ignoreAlpha;
    KEST_CHECK_RESULT(kestImageAllocatePlanes(image, keepAlpha ? KEST_PLANES_ALL : KEST_PLANES_YUV));
    const kestAlphaMultiplyMode mode = chooseAlphaMultiplyMode(image, rgb);

    const bool gray = kestRGBFormatIsGray(rgb->format);
    bool colorConverted = false;
    // A failure of the requested sharp conversion is returned to the caller; no other route is
    // tried in its place.
    if (!gray && rgb->chromaDownsampling == KEST_CHROMA_DOWNSAMPLING_SHARP_YUV && image->yuvFormat == KEST_PIXEL_FORMAT_YUV420) {
        KEST_CHECK_RESULT(kestRGBToYUVSharpAccelerated(image, rgb));
        colorConverted = true;
    } else if (!gray && !rgb->avoidAcceleratedPaths && mode == KEST_ALPHA_MULTIPLY_MODE_NONE) {
        // This call is not told the alpha mode, hence the NONE condition. NOT_IMPLEMENTED means
        // only that the next route should try; other errors end the conversion.
        const kestResult result = kestRGBToYUVAccelerated(image, rgb, &state);
        if (result == KEST_RESULT_OK) {
            colorConverted = true;
        } else if (result != KEST_RESULT_NOT_IMPLEMENTED) {
            return result;
        }
    }

    if (!colorConverted) {
        // The specialised loops give exactly what the general loop gives, only faster.
        const kestResult result = kestRGBToYUVSpecialised(image, rgb, &state, mode);
        if (result == KEST_RESULT_NOT_IMPLEMENTED) {
            kestRGBToYUVGeneral(image, rgb, &state, mode);
        } else if (result != KEST_RESULT_OK) {
            return result;
        }
    }

    // Also true for an alpha plane the image already had when the RGB side brings no alpha; that
    // plane is then filled.
    if (image->alphaPlane && image->alphaRowBytes) {
        convertAlphaPlane(image, rgb, &state);
    }
    return KEST_RESULT_OK;
}

} // extern "C"
