/*
 * Renders an image through its gain map into a 16-bit picture. The library fills a temporary RGB
 * image, whose rows are copied into the caller's picture; the temporary is freed on success and
 * failure alike, and the picture is changed only on success.
 */
#include "headroom.h"

#include <cstdio>
#include <cstring>

kestResult convertForHeadroom(const kestImage & image,
                              const HeadroomSettings & settings,
                              RgbPicture * picture,
                              uint16_t * colorPrimaries,
                              kestDiagnostics * diag)
{
    const kestGainMap * gainMap = image.gainMap;
    if (!gainMap || !gainMap->image || !gainMap->image->yuvPlanes[KEST_CHAN_Y]) {
        snprintf(diag->error, sizeof(diag->error), "the file has no gain map to apply");
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    const uint16_t alternate = gainMap->altColorPrimaries;
    *colorPrimaries = (alternate != 0 && alternate != KEST_COLOR_PRIMARIES_UNSPECIFIED) ? alternate : image.colorPrimaries;

    kestRGBImage rgb;
    // Zeroing leaves the pixel pointer null, so the free at the end has a defined value to work on
    // even when the call fails.
    memset(&rgb, 0, sizeof(rgb));
    rgb.depth = 16;
    rgb.format = image.alphaPlane ? KEST_RGB_FORMAT_RGBA : KEST_RGB_FORMAT_RGB;
    rgb.maxThreads = settings.threads;
    const kestResult result = kestImageApplyGainMap(&image, gainMap, settings.headroom, *colorPrimaries, settings.transferCharacteristics, &rgb,
                                                    nullptr, diag);
    if (result == KEST_RESULT_OK) {
        picture->width = rgb.width;
        picture->height = rgb.height;
        picture->channels = kestRGBFormatChannelCount(rgb.format);
        picture->depth = 16;
        picture->pixels.resize(picture->rowBytes() * picture->height);
        for (uint32_t y = 0; y < rgb.height; ++y) {
            // Rows are copied one by one because the two images may have different strides; the
            // cast keeps the offset from overflowing 32 bits.
            memcpy(picture->row(y), rgb.pixels + static_cast<size_t>(y) * rgb.rowBytes, picture->rowBytes());
        }
    }
    kestRGBImageFreePixels(&rgb);
    return result;
}
