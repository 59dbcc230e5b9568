#include "picture.h"

#include <cstring>

#include "core/huge_pages.h"

namespace {

// A gray PNG may only carry a gray ICC profile ("GRAY" colour space at byte 16 of the header), so
// a monochrome image tagged with a colour profile is written as RGB to keep the profile valid.
bool hasColourProfile(const kestImage & image)
{
    return image.icc.size >= 20 && memcmp(image.icc.data + 16, "GRAY", 4) != 0;
}

kestRGBFormat formatFor(const kestImage & image)
{
    const bool alpha = image.alphaPlane != nullptr;
    if (image.yuvFormat == KEST_PIXEL_FORMAT_YUV400 && !hasColourProfile(image)) {
        return alpha ? KEST_RGB_FORMAT_GRAYA : KEST_RGB_FORMAT_GRAY;
    }
    return alpha ? KEST_RGB_FORMAT_RGBA : KEST_RGB_FORMAT_RGB;
}

} // namespace

kestResult convertToPicture(const kestImage & image, const ConversionSettings & settings, RgbPicture * picture)
{
    kestRGBImage rgb;
    kestRGBImageSetDefaults(&rgb, &image);
    rgb.depth = settings.depth != 0 ? settings.depth : (image.depth > 8 ? 16 : 8);
    rgb.format = formatFor(image);
    rgb.chromaUpsampling = settings.upsampling;
    rgb.maxThreads = settings.threads;
    rgb.alphaPremultiplied = KEST_FALSE; // image files store straight alpha

    picture->width = image.width;
    picture->height = image.height;
    picture->channels = kestRGBFormatChannelCount(rgb.format);
    picture->depth = rgb.depth;
    picture->pixels.resize(picture->rowBytes() * picture->height); // every byte is written below
    kestAdviseHugePages(picture->pixels.data(), picture->pixels.size());
    rgb.pixels = picture->pixels.data();
    rgb.rowBytes = static_cast<uint32_t>(picture->rowBytes());
    return kestImageYUVToRGB(&image, &rgb);
}
