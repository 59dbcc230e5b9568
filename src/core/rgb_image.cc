// The interleaved RGB image record and its channel-layout queries.
#include <cstring>

#include "core/huge_pages.h"
#include "core/memory.h"
#include "kest/kest.h"

extern "C" {

kestBool kestRGBFormatIsGray(kestRGBFormat format)
{
    return format == KEST_RGB_FORMAT_GRAY || format == KEST_RGB_FORMAT_GRAYA || format == KEST_RGB_FORMAT_AGRAY;
}

// Works by exclusion, so a format not listed here counts as having alpha, in line with the default
// of 4 in kestRGBFormatChannelCount. A new format without alpha must be added to both.
kestBool kestRGBFormatHasAlpha(kestRGBFormat format)
{
    return format != KEST_RGB_FORMAT_RGB && format != KEST_RGB_FORMAT_BGR && format != KEST_RGB_FORMAT_RGB_565 &&
           format != KEST_RGB_FORMAT_GRAY;
}

uint32_t kestRGBFormatChannelCount(kestRGBFormat format)
{
    switch (format) {
        case KEST_RGB_FORMAT_GRAY:
            return 1;
        case KEST_RGB_FORMAT_GRAYA:
        case KEST_RGB_FORMAT_AGRAY:
            return 2;
        case KEST_RGB_FORMAT_RGB:
        case KEST_RGB_FORMAT_BGR:
        case KEST_RGB_FORMAT_RGB_565:
            return 3;
        default:
            return 4;
    }
}

uint32_t kestRGBImagePixelSize(const kestRGBImage * rgb)
{
    // All three channels share one 16-bit word, so the channel count and depth do not apply.
    if (rgb->format == KEST_RGB_FORMAT_RGB_565) {
        return 2;
    }
    const uint32_t channels = kestRGBFormatChannelCount(rgb->format);
    // Depths above 8 take two bytes per channel: RGBA at 10 bits is 8 bytes, RGB at 8 bits is 3.
    return rgb->depth > 8 ? channels * 2 : channels;
}

// Overwrites the pixel pointer without freeing it, so release any allocated pixels first.
void kestRGBImageSetDefaults(kestRGBImage * rgb, const kestImage * image)
{
    memset(rgb, 0, sizeof(*rgb));
    rgb->width = image->width;
    rgb->height = image->height;
    rgb->depth = image->depth;
    rgb->format = KEST_RGB_FORMAT_RGBA;
    rgb->chromaUpsampling = KEST_CHROMA_UPSAMPLING_AUTOMATIC;
    rgb->chromaDownsampling = KEST_CHROMA_DOWNSAMPLING_AUTOMATIC;
    rgb->maxThreads = 1;
}

// Drops the old pixels before checking anything, so after a failure pixels is null and rowBytes is
// 0. Rows are packed without padding.
kestResult kestRGBImageAllocatePixels(kestRGBImage * rgb)
{
    kestRGBImageFreePixels(rgb);
    if (rgb->width == 0 || rgb->height == 0) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    const uint64_t rowBytes = static_cast<uint64_t>(rgb->width) * kestRGBImagePixelSize(rgb);
    // rowBytes is stored in 32 bits: a width of 1073741824 at 4 bytes gives 4294967296, one too
    // many.
    if (rowBytes > UINT32_MAX) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    // Division keeps the total from overflowing; rowBytes cannot be 0 here because the width was
    // checked.
    if (rgb->height > static_cast<uint64_t>(INT64_MAX) / rowBytes) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    rgb->pixels = static_cast<uint8_t *>(kestAllocLarge(rowBytes * rgb->height));
    if (!rgb->pixels) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    rgb->rowBytes = static_cast<uint32_t>(rowBytes);
    return KEST_RESULT_OK;
}

void kestRGBImageFreePixels(kestRGBImage * rgb)
{
    kestFree(rgb->pixels);
    rgb->pixels = nullptr;
    rgb->rowBytes = 0;
}

} // extern "C"
