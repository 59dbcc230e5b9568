// kestImageYUVToRGB: alpha, colour loop choice, half floats and the optional row split over
// threads.
#include <cstring>

#include "core/memory.h"
#include "core/result.h"
#include "kest/kest.h"
#include "pixel/reformat.h"
#include "pixel/row_slices.h"

namespace {

kestAlphaMultiplyMode chooseAlphaMultiplyMode(const kestImage * image, const kestRGBImage * rgb)
{
    if (!image->alphaPlane) {
        return KEST_ALPHA_MULTIPLY_MODE_NONE;
    }
    if (!kestRGBFormatHasAlpha(rgb->format) || rgb->ignoreAlpha) {
        // No alpha channel to carry transparency: compose the colour onto black.
        return image->alphaPremultiplied ? KEST_ALPHA_MULTIPLY_MODE_NONE : KEST_ALPHA_MULTIPLY_MODE_MULTIPLY;
    }
    if (!image->alphaPremultiplied && rgb->alphaPremultiplied) {
        return KEST_ALPHA_MULTIPLY_MODE_MULTIPLY;
    }
    if (image->alphaPremultiplied && !rgb->alphaPremultiplied) {
        return KEST_ALPHA_MULTIPLY_MODE_UNMULTIPLY;
    }
    return KEST_ALPHA_MULTIPLY_MODE_NONE;
}

void writeAlphaChannel(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state)
{
    kestAlphaParams params;
    memset(&params, 0, sizeof(params));
    params.width = rgb->width;
    params.height = rgb->height;
    params.dstDepth = rgb->depth;
    params.dstPlane = rgb->pixels;
    params.dstRowBytes = rgb->rowBytes;
    params.dstOffsetBytes = state->rgb.offsetBytesA;
    params.dstPixelBytes = state->rgb.pixelBytes;
    if (image->alphaPlane && image->alphaRowBytes) {
        params.srcDepth = image->depth;
        params.srcPlane = image->alphaPlane;
        params.srcRowBytes = image->alphaRowBytes;
        params.srcOffsetBytes = 0;
        params.srcPixelBytes = state->yuv.channelBytes;
        kestReformatAlpha(&params);
    } else {
        kestFillAlpha(&params);
    }
}

bool specialisedLoopEligible(const kestRGBImage * rgb, kestAlphaMultiplyMode mode)
{
    if (kestRGBFormatIsGray(rgb->format)) {
        return false;
    }
    // Nearest and bilinear chroma both have specialised loops. A loop without alpha handling can
    // only be followed by a (un)premultiply pass when the output keeps an alpha channel.
    return mode == KEST_ALPHA_MULTIPLY_MODE_NONE || kestRGBFormatHasAlpha(rgb->format);
}

// *opaqueAlpha asks the colour loop to write opaque alpha too; it stays true only if it did.
kestResult convertColor(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, kestAlphaMultiplyMode * mode, kestBool * opaqueAlpha)
{
    const kestBool alphaRequested = *opaqueAlpha;
    *opaqueAlpha = KEST_FALSE;
    if (specialisedLoopEligible(rgb, *mode)) {
        if (state->yuv.mode == KEST_REFORMAT_MODE_YUV_COEFFICIENTS) {
            *opaqueAlpha = alphaRequested;
            const kestResult result = kestYUVToRGBSpecialised(image, rgb, state, opaqueAlpha);
            if (result != KEST_RESULT_NOT_IMPLEMENTED) {
                return result;
            }
            *opaqueAlpha = KEST_FALSE;
        } else if (state->yuv.mode == KEST_REFORMAT_MODE_IDENTITY && state->yuv.depth == 8 && rgb->depth == 8 &&
                   image->yuvFormat == KEST_PIXEL_FORMAT_YUV444 && state->yuv.range == KEST_RANGE_FULL &&
                   kestImageHasColor(image, state)) {
            kestYUVToRGBIdentity8(image, rgb, state);
            return KEST_RESULT_OK;
        }
    }
    KEST_CHECK_RESULT(kestYUVToRGBGeneral(image, rgb, state, *mode));
    *mode = KEST_ALPHA_MULTIPLY_MODE_NONE; // the general loop applied it
    return KEST_RESULT_OK;
}

// IEEE binary16 of v / 65535 with the mantissa truncated: scaling by 2^-112 moves the float's
// exponent bias (127) onto the half's (15), after which the top bits are the half pattern.
void convertToHalfFloat(kestRGBImage * rgb, const kestReformatState * state)
{
    const float multiplier = (1.0f / state->rgb.maxChannelF) * 1.9259299444e-34f; // 2^-112
    const uint32_t count = rgb->width * kestRGBFormatChannelCount(rgb->format);
    for (uint32_t y = 0; y < rgb->height; ++y) {
        // The same rows the colour loops wrote, even when rowBytes is odd.
        uint8_t * row = rgb->pixels + static_cast<size_t>(y) * rgb->rowBytes;
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t v;
            memcpy(&v, row + 2 * i, sizeof(v));
            const float f = static_cast<float>(v) * multiplier;
            uint32_t bits;
            memcpy(&bits, &f, sizeof(bits));
            const uint16_t half = static_cast<uint16_t>(bits >> 13);
            memcpy(row + 2 * i, &half, sizeof(half));
        }
    }
}

// The loops walk the image's rows and columns and write rgb's: the two must agree, and the
// buffer must hold them.
bool rgbMatchesImage(const kestImage * image, const kestRGBImage * rgb, const kestReformatState * state)
{
    return rgb->pixels && rgb->width == image->width && rgb->height == image->height &&
           rgb->rowBytes >= static_cast<uint64_t>(rgb->width) * state->rgb.pixelBytes;
}

bool convertsInOneCall(const kestImage * image, const kestRGBImage * rgb)
{
    if (rgb->maxThreads < 2) {
        return true;
    }
    // The bilinear filter reads the chroma rows on both sides of a slice boundary.
    const kestChromaUpsampling up = rgb->chromaUpsampling;
    return image->yuvFormat == KEST_PIXEL_FORMAT_YUV420 &&
           (up == KEST_CHROMA_UPSAMPLING_AUTOMATIC || up == KEST_CHROMA_UPSAMPLING_BEST_QUALITY || up == KEST_CHROMA_UPSAMPLING_BILINEAR);
}

// The slices of a threaded conversion, one band of the row runner each, and their results.
struct ConversionSlices {
    const kestImage * image;
    const kestRGBImage * rgb;
    const kestReformatState * state;
    kestAlphaMultiplyMode mode;
    uint32_t rowsPerSlice;
    kestResult results[kMaxRowSlices];
};

void convertSlice(void * context, uint32_t /* thread */, uint32_t firstRow, uint32_t rowCount)
{
    ConversionSlices * slices = static_cast<ConversionSlices *>(context);
    kestResult & result = slices->results[firstRow / slices->rowsPerSlice];
    kestImage image;
    memset(&image, 0, sizeof(image));
    const kestCropRect rect = { 0, firstRow, slices->image->width, rowCount };
    if (kestImageSetViewRect(&image, slices->image, &rect) != KEST_RESULT_OK) {
        result = KEST_RESULT_REFORMAT_FAILED;
        return;
    }
    kestRGBImage rgb = *slices->rgb;
    rgb.height = rowCount;
    rgb.pixels = slices->rgb->pixels + static_cast<size_t>(firstRow) * slices->rgb->rowBytes;
    result = kestYUVToRGBSlice(&image, &rgb, slices->state, slices->mode);
}

kestResult convertThreaded(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, kestAlphaMultiplyMode mode)
{
    uint32_t sliceCount = static_cast<uint32_t>(rgb->maxThreads) < kMaxRowSlices ? static_cast<uint32_t>(rgb->maxThreads) : kMaxRowSlices;
    if ((image->height >> 1) < sliceCount) {
        return kestYUVToRGBSlice(image, rgb, state, mode);
    }
    uint32_t rowsPerSlice = image->height / sliceCount;
    if (rowsPerSlice & 1) {
        // Slices start on even rows so that vertically subsampled chroma rows are not split.
        ++rowsPerSlice;
        sliceCount = (image->height + rowsPerSlice - 1) / rowsPerSlice;
    }
    ConversionSlices slices = { image, rgb, state, mode, rowsPerSlice, {} };
    // One band per slice and as many threads as slices, the calling one converting the first.
    kestRunRowBandsFixed(image->height, rowsPerSlice, static_cast<int32_t>(sliceCount), convertSlice, &slices);
    kestResult result = KEST_RESULT_OK;
    for (uint32_t k = 0; k < sliceCount; ++k) {
        if (slices.results[k] != KEST_RESULT_OK) {
            result = slices.results[k];
        }
    }
    return result;
}

} // namespace

kestResult kestYUVToRGBSlice(const kestImage * image, kestRGBImage * rgb, const kestReformatState * state, kestAlphaMultiplyMode mode)
{
    const bool rgbHasAlpha = kestRGBFormatHasAlpha(rgb->format);
    kestBool colorConverted = KEST_FALSE;
    kestBool alphaConverted = KEST_FALSE;
    if (!rgb->avoidAcceleratedPaths && (mode == KEST_ALPHA_MULTIPLY_MODE_NONE || rgbHasAlpha)) {
        const kestResult result = kestYUVToRGBAccelerated(image, rgb, state, mode, &alphaConverted);
        if (result == KEST_RESULT_OK) {
            colorConverted = KEST_TRUE;
        } else if (result != KEST_RESULT_NOT_IMPLEMENTED) {
            return result;
        }
    }

    // The colour loops never touch the alpha channel (apart from writing opaque alpha when asked),
    // so alpha may be written after the colour.
    bool alphaPending = rgbHasAlpha && (!rgb->ignoreAlpha || mode != KEST_ALPHA_MULTIPLY_MODE_NONE) && !alphaConverted;
    if (!colorConverted) {
        const bool copiesAlpha = image->alphaPlane && image->alphaRowBytes;
        kestBool opaqueAlphaWritten = (alphaPending && !copiesAlpha) ? KEST_TRUE : KEST_FALSE;
        KEST_CHECK_RESULT(convertColor(image, rgb, state, &mode, &opaqueAlphaWritten));
        alphaPending = alphaPending && !opaqueAlphaWritten;
    }
    if (alphaPending) {
        writeAlphaChannel(image, rgb, state);
    }

    if (mode == KEST_ALPHA_MULTIPLY_MODE_MULTIPLY) {
        KEST_CHECK_RESULT(kestRGBImagePremultiplyAlpha(rgb));
    } else if (mode == KEST_ALPHA_MULTIPLY_MODE_UNMULTIPLY) {
        KEST_CHECK_RESULT(kestRGBImageUnpremultiplyAlpha(rgb));
    }

    if (rgb->isFloat) {
        kestResult result = KEST_RESULT_NOT_IMPLEMENTED;
        if (!rgb->avoidAcceleratedPaths) {
            result = kestRGBToHalfFloatAccelerated(rgb);
            if (result != KEST_RESULT_OK && result != KEST_RESULT_NOT_IMPLEMENTED) {
                return result;
            }
        }
        if (result == KEST_RESULT_NOT_IMPLEMENTED) {
            convertToHalfFloat(rgb, state);
        }
    }
    return KEST_RESULT_OK;
}

extern "C" {

kestResult kestImageYUVToRGB(const kestImage * image, kestRGBImage * rgb)
{
    if (!image->yuvPlanes[KEST_CHAN_Y] || rgb->maxThreads < 0) {
        return KEST_RESULT_REFORMAT_FAILED;
    }
    kestReformatState state;
    if (!kestPrepareReformatState(image, rgb, &state) || !rgbMatchesImage(image, rgb, &state)) {
        return KEST_RESULT_REFORMAT_FAILED;
    }
    const kestAlphaMultiplyMode mode = chooseAlphaMultiplyMode(image, rgb);
    if (convertsInOneCall(image, rgb)) {
        return kestYUVToRGBSlice(image, rgb, &state, mode);
    }
    return convertThreaded(image, rgb, &state, mode);
}

} // extern "C"
