#include "picture.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstring>

namespace {

// A whole picture is written once, front to back, right after it is allocated; with 4 KiB pages
// each first touch is a page fault, which on virtual machines can cost more than the conversion.
// Where the system gives huge pages on request (Linux transparent huge pages in "madvise" mode),
// the 2 MiB-aligned part of a large picture asks for them. Only a hint: nothing fails without.
void adviseHugePages(uint8_t * pixels, size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHugePage = 2u << 20;
    if (size < 4 * kHugePage) {
        return;
    }
    const uintptr_t start = (reinterpret_cast<uintptr_t>(pixels) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(pixels) + size) & ~(kHugePage - 1);
    if (end > start) {
        (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    }
#else
    (void)pixels;
    (void)size;
#endif
}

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
    if (!tryResize(&picture->pixels, picture->rowBytes() * picture->height)) { // every byte is written below
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    adviseHugePages(picture->pixels.data(), picture->pixels.size());
    rgb.pixels = picture->pixels.data();
    rgb.rowBytes = static_cast<uint32_t>(picture->rowBytes());
    return kestImageYUVToRGB(&image, &rgb);
}
