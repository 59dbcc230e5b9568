// The image record: creation, plane geometry and allocation, copies, views and plane hand-over.
#include "core/image.h"

#include <cstring>
#include <initializer_list>

#include "core/huge_pages.h"
#include "core/memory.h"

namespace {

constexpr kestChannelIndex kYUVChannels[] = { KEST_CHAN_Y, KEST_CHAN_U, KEST_CHAN_V };

uint32_t bytesPerSample(const kestImage * image)
{
    return image->depth > 8 ? 2 : 1;
}

} // namespace

// The memset drops any pointers without freeing them, so this is for a record that owns nothing
// yet. It leaves planes null and the ownership flags false.
void kestImageSetDefaults(kestImage * image)
{
    memset(image, 0, sizeof(*image));
    image->yuvRange = KEST_RANGE_FULL;
    image->colorPrimaries = KEST_COLOR_PRIMARIES_UNSPECIFIED;
    image->transferCharacteristics = KEST_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
    image->matrixCoefficients = KEST_MATRIX_COEFFICIENTS_UNSPECIFIED;
}

// Copies plain values only. Planes, row bytes, ICC, Exif, XMP, the property list and the gain map
// stay as they are in dstImage. Since yuvFormat is overwritten, the old planes must be freed
// before this call: kestImageFreePlanes looks at the format.
void kestImageCopyProperties(kestImage * dstImage, const kestImage * srcImage)
{
    dstImage->width = srcImage->width;
    dstImage->height = srcImage->height;
    dstImage->depth = srcImage->depth;
    dstImage->yuvFormat = srcImage->yuvFormat;
    dstImage->yuvRange = srcImage->yuvRange;
    dstImage->yuvChromaSamplePosition = srcImage->yuvChromaSamplePosition;
    dstImage->alphaPremultiplied = srcImage->alphaPremultiplied;
    dstImage->colorPrimaries = srcImage->colorPrimaries;
    dstImage->transferCharacteristics = srcImage->transferCharacteristics;
    dstImage->matrixCoefficients = srcImage->matrixCoefficients;
    dstImage->clli = srcImage->clli;
    dstImage->transformFlags = srcImage->transformFlags;
    dstImage->pasp = srcImage->pasp;
    dstImage->clap = srcImage->clap;
    dstImage->irot = srcImage->irot;
    dstImage->imir = srcImage->imir;
}

// dstImage must already have planes of the same size and depth for the channels copied. Rows go
// one by one because the two images may use different row bytes; padding is not copied. A 5 pixel
// wide 10-bit row copies 10 bytes whatever the row bytes are.
void kestImageCopySamples(kestImage * dstImage, const kestImage * srcImage, kestPlanesFlags planes)
{
    const size_t sampleBytes = bytesPerSample(srcImage);
    for (kestChannelIndex c = KEST_CHAN_Y; c <= KEST_CHAN_A; ++c) {
        const bool wanted = (c == KEST_CHAN_A) ? (planes & KEST_PLANES_A) : (planes & KEST_PLANES_YUV);
        if (!wanted) {
            continue;
        }
        const uint8_t * srcRow = kestImagePlane(srcImage, c);
        const uint32_t planeHeight = kestImagePlaneHeight(srcImage, c);
        if (!srcRow || planeHeight == 0) {
            continue;
        }
        const size_t rowSize = kestImagePlaneWidth(srcImage, c) * sampleBytes;
        const size_t srcRowBytes = kestImagePlaneRowBytes(srcImage, c);
        const size_t dstRowBytes = kestImagePlaneRowBytes(dstImage, c);
        uint8_t * dstRow = kestImagePlane(dstImage, c);
        for (uint32_t y = 0; y < planeHeight; ++y) {
            memcpy(dstRow, srcRow, rowSize);
            srcRow += srcRowBytes;
            dstRow += dstRowBytes;
        }
    }
}

extern "C" {

// Makes the record only; planes stay null until kestImageAllocatePlanes runs. Depth 0 is accepted
// here for the empty image, but allocation refuses it.
kestImage * kestImageCreate(uint32_t width, uint32_t height, uint32_t depth, kestPixelFormat yuvFormat)
{
    if (depth > 16 || yuvFormat > KEST_PIXEL_FORMAT_YUV400) {
        return nullptr;
    }
    kestImage * image = static_cast<kestImage *>(kestAlloc(sizeof(kestImage)));
    if (!image) {
        return nullptr;
    }
    kestImageSetDefaults(image);
    image->width = width;
    image->height = height;
    image->depth = depth;
    image->yuvFormat = yuvFormat;
    return image;
}

kestImage * kestImageCreateEmpty(void)
{
    return kestImageCreate(0, 0, 0, KEST_PIXEL_FORMAT_NONE);
}

// Frees what the record holds before the record itself. Planes go through kestImageFreePlanes, so
// destroying a view does not free the buffers it borrows. A null image is accepted.
void kestImageDestroy(kestImage * image)
{
    if (!image) {
        return;
    }
    if (image->gainMap) {
        kestGainMapDestroy(image->gainMap);
        image->gainMap = nullptr;
    }
    kestImageFreePlanes(image, KEST_PLANES_ALL);
    kestRWDataFree(&image->icc);
    kestRWDataFree(&image->exif);
    kestRWDataFree(&image->xmp);
    kestImageClearProperties(image);
    kestFree(image);
}

kestBool kestImageUsesU16(const kestImage * image)
{
    return image->depth > 8;
}

// Chroma widths round up, so 5 columns need 3 chroma samples in 4:2:0 and 4:2:2. The sum is made
// in 64 bits because a width of 4294967295 plus 1 would wrap to 0. Alpha reports 0 when its plane
// is absent.
uint32_t kestImagePlaneWidth(const kestImage * image, kestChannelIndex channel)
{
    switch (channel) {
        case KEST_CHAN_Y:
            return image->width;
        case KEST_CHAN_U:
        case KEST_CHAN_V:
            switch (image->yuvFormat) {
                case KEST_PIXEL_FORMAT_YUV422:
                case KEST_PIXEL_FORMAT_YUV420:
                    return static_cast<uint32_t>((static_cast<uint64_t>(image->width) + 1) >> 1);
                case KEST_PIXEL_FORMAT_YUV400:
                    return 0;
                default:
                    return image->width;
            }
        case KEST_CHAN_A:
            return image->alphaPlane ? image->width : 0;
        default:
            return 0;
    }
}

// Only 4:2:0 halves the chroma height; 4:2:2 takes the default branch. A 5x5 image thus has 3x3
// chroma planes in 4:2:0 and 3 wide, 5 high ones in 4:2:2.
uint32_t kestImagePlaneHeight(const kestImage * image, kestChannelIndex channel)
{
    switch (channel) {
        case KEST_CHAN_Y:
            return image->height;
        case KEST_CHAN_U:
        case KEST_CHAN_V:
            switch (image->yuvFormat) {
                case KEST_PIXEL_FORMAT_YUV420:
                    return static_cast<uint32_t>((static_cast<uint64_t>(image->height) + 1) >> 1);
                case KEST_PIXEL_FORMAT_YUV400:
                    return 0;
                default:
                    return image->height;
            }
        case KEST_CHAN_A:
            return image->alphaPlane ? image->height : 0;
        default:
            return 0;
    }
}

uint8_t * kestImagePlane(const kestImage * image, kestChannelIndex channel)
{
    if (channel <= KEST_CHAN_V) {
        return image->yuvPlanes[channel];
    }
    return channel == KEST_CHAN_A ? image->alphaPlane : nullptr;
}

uint32_t kestImagePlaneRowBytes(const kestImage * image, kestChannelIndex channel)
{
    if (channel <= KEST_CHAN_V) {
        return image->yuvRowBytes[channel];
    }
    return channel == KEST_CHAN_A ? image->alphaRowBytes : 0;
}

// Allocates only planes that are still null and keeps the others with their row bytes. For
// 1920x1080 4:2:0 at 10 bits, luma has 3840 row bytes and 4147200 bytes in all, and each chroma
// plane 1920 and 1036800. When memory runs out, planes allocated before that stay attached to the
// image, to be released by kestImageFreePlanes or kestImageDestroy.
kestResult kestImageAllocatePlanes(kestImage * image, kestPlanesFlags planes)
{
    if (image->width == 0 || image->height == 0 || image->depth == 0 || image->depth > 16) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    const uint32_t sampleBytes = bytesPerSample(image);
    // At two bytes per sample a width of 2^31 would make the 32-bit row size wrap to 0, and the
    // next test divides by it.
    if (sampleBytes == 2 && image->width >= (1u << 31)) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    const uint32_t fullRowBytes = image->width * sampleBytes;
    if (image->height > static_cast<uint64_t>(INT64_MAX) / fullRowBytes) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    const uint64_t fullSize = static_cast<uint64_t>(fullRowBytes) * image->height;

    if ((planes & KEST_PLANES_YUV) && image->yuvFormat != KEST_PIXEL_FORMAT_NONE) {
        kestPixelFormatInfo info;
        kestGetPixelFormatInfo(image->yuvFormat, &info);
        // Set before the first allocation, so that a failure part of the way through still leaves
        // the planes marked for freeing.
        image->imageOwnsYUVPlanes = KEST_TRUE;
        if (!image->yuvPlanes[KEST_CHAN_Y]) {
            image->yuvPlanes[KEST_CHAN_Y] = static_cast<uint8_t *>(kestAllocLarge(fullSize));
            if (!image->yuvPlanes[KEST_CHAN_Y]) {
                return KEST_RESULT_OUT_OF_MEMORY;
            }
            image->yuvRowBytes[KEST_CHAN_Y] = fullRowBytes;
        }
        if (!info.monochrome) {
            // Adding the shift before shifting rounds up for shifts of 0 and 1: 5 becomes (5 + 1)
            // >> 1 = 3, or stays 5. This must agree with kestImagePlaneWidth and
            // kestImagePlaneHeight, which kestImageCopySamples uses to decide how much to write.
            const uint64_t uvWidth = (static_cast<uint64_t>(image->width) + info.chromaShiftX) >> info.chromaShiftX;
            const uint64_t uvHeight = (static_cast<uint64_t>(image->height) + info.chromaShiftY) >> info.chromaShiftY;
            const uint64_t uvRowBytes = uvWidth * sampleBytes;
            const uint64_t uvSize = uvRowBytes * uvHeight;
            for (kestChannelIndex c : { KEST_CHAN_U, KEST_CHAN_V }) {
                if (image->yuvPlanes[c]) {
                    continue;
                }
                image->yuvPlanes[c] = static_cast<uint8_t *>(kestAllocLarge(uvSize));
                if (!image->yuvPlanes[c]) {
                    return KEST_RESULT_OUT_OF_MEMORY;
                }
                image->yuvRowBytes[c] = static_cast<uint32_t>(uvRowBytes);
            }
        }
    }
    if (planes & KEST_PLANES_A) {
        image->imageOwnsAlphaPlane = KEST_TRUE;
        if (!image->alphaPlane) {
            image->alphaPlane = static_cast<uint8_t *>(kestAllocLarge(fullSize));
            if (!image->alphaPlane) {
                return KEST_RESULT_OUT_OF_MEMORY;
            }
            image->alphaRowBytes = fullRowBytes;
        }
    }
    return KEST_RESULT_OK;
}

// Borrowed planes are forgotten rather than freed; in both cases pointers, row bytes and the
// ownership flag end up cleared, so a second call does nothing. With KEST_PIXEL_FORMAT_NONE the
// YUV fields are left alone, so call this before changing the format.
void kestImageFreePlanes(kestImage * image, kestPlanesFlags planes)
{
    if ((planes & KEST_PLANES_YUV) && image->yuvFormat != KEST_PIXEL_FORMAT_NONE) {
        for (kestChannelIndex c : kYUVChannels) {
            if (image->imageOwnsYUVPlanes) {
                kestFree(image->yuvPlanes[c]);
            }
            image->yuvPlanes[c] = nullptr;
            image->yuvRowBytes[c] = 0;
        }
        image->imageOwnsYUVPlanes = KEST_FALSE;
    }
    if (planes & KEST_PLANES_A) {
        if (image->imageOwnsAlphaPlane) {
            kestFree(image->alphaPlane);
        }
        image->alphaPlane = nullptr;
        image->alphaRowBytes = 0;
        image->imageOwnsAlphaPlane = KEST_FALSE;
    }
}

} // extern "C"

static kestResult kestImageCopyPropertyList(kestImage * dstImage, const kestImage * srcImage)
{
    kestImageClearProperties(dstImage);
    if (srcImage->numProperties == 0) {
        return KEST_RESULT_OK;
    }
    if (srcImage->numProperties > SIZE_MAX / sizeof(kestImageItemProperty)) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    const size_t bytes = static_cast<size_t>(srcImage->numProperties) * sizeof(kestImageItemProperty);
    dstImage->properties = static_cast<kestImageItemProperty *>(kestAlloc(bytes));
    if (!dstImage->properties) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    memset(dstImage->properties, 0, bytes);
    // The count is set before the payloads are copied, so after a failure the list covers the
    // zeroed entries not yet filled as well as the finished ones.
    dstImage->numProperties = srcImage->numProperties;
    for (uint64_t i = 0; i < srcImage->numProperties; ++i) {
        const kestImageItemProperty & src = srcImage->properties[i];
        kestImageItemProperty & dst = dstImage->properties[i];
        memcpy(dst.boxtype, src.boxtype, sizeof(dst.boxtype));
        memcpy(dst.usertype, src.usertype, sizeof(dst.usertype));
        const kestResult result = kestRWDataSet(&dst.boxPayload, src.boxPayload.data, static_cast<size_t>(src.boxPayload.size));
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }
    return KEST_RESULT_OK;
}

// Brings the gain map of dstImage in line with that of srcImage: none in the source removes it,
// otherwise the existing one is reused or a new one created. Its image is copied by kestImageCopy,
// which calls back into this function, so the recursion ends at an image without a gain map.
static kestResult kestGainMapCopy(kestImage * dstImage, const kestImage * srcImage, kestPlanesFlags planes)
{
    const kestGainMap * src = srcImage->gainMap;
    if (!src) {
        if (dstImage->gainMap) {
            kestGainMapDestroy(dstImage->gainMap);
            dstImage->gainMap = nullptr;
        }
        return KEST_RESULT_OK;
    }
    if (!dstImage->gainMap) {
        dstImage->gainMap = kestGainMapCreate();
        if (!dstImage->gainMap) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
    }
    kestGainMap * dst = dstImage->gainMap;
    // Copy the metadata while keeping dst's own image, alternate ICC and alternate range.
    kestImage * const dstGainMapImage = dst->image;
    const kestRWData dstAltICC = dst->altICC;
    const kestRange dstAltYUVRange = dst->altYUVRange;
    *dst = *src;
    // Put back at once, before a step that can fail: after the struct copy dst points at src's
    // image and ICC data, and both records would hold the same buffers as their own.
    dst->image = dstGainMapImage;
    dst->altICC = dstAltICC;
    dst->altYUVRange = dstAltYUVRange;

    const kestResult result = kestRWDataSet(&dst->altICC, src->altICC.data, static_cast<size_t>(src->altICC.size));
    if (result != KEST_RESULT_OK) {
        return result;
    }
    if (!src->image) {
        if (dst->image) {
            kestImageDestroy(dst->image);
            dst->image = nullptr;
        }
        return KEST_RESULT_OK;
    }
    if (!dst->image) {
        dst->image = kestImageCreateEmpty();
        if (!dst->image) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
    }
    return kestImageCopy(dst->image, src->image, planes);
}

extern "C" {

// Makes a deep copy that shares no planes with srcImage. The order matters: old planes go first,
// while dstImage still has its old format, and because kestImageAllocatePlanes would otherwise
// keep them at their old size. The two images must be distinct, or the source planes would be gone
// before they are read. On failure dstImage is left partly filled.
kestResult kestImageCopy(kestImage * dstImage, const kestImage * srcImage, kestPlanesFlags planes)
{
    kestImageFreePlanes(dstImage, KEST_PLANES_ALL);
    kestImageCopyProperties(dstImage, srcImage);

    kestResult result = kestRWDataSet(&dstImage->icc, srcImage->icc.data, static_cast<size_t>(srcImage->icc.size));
    if (result == KEST_RESULT_OK) {
        result = kestRWDataSet(&dstImage->exif, srcImage->exif.data, static_cast<size_t>(srcImage->exif.size));
    }
    if (result == KEST_RESULT_OK) {
        result = kestRWDataSet(&dstImage->xmp, srcImage->xmp.data, static_cast<size_t>(srcImage->xmp.size));
    }
    if (result != KEST_RESULT_OK) {
        return result;
    }
    result = kestImageCopyPropertyList(dstImage, srcImage);
    if (result != KEST_RESULT_OK) {
        return result;
    }

    if ((planes & KEST_PLANES_YUV) && srcImage->yuvPlanes[KEST_CHAN_Y]) {
        const bool hasChroma = srcImage->yuvPlanes[KEST_CHAN_U] && srcImage->yuvPlanes[KEST_CHAN_V];
        if (srcImage->yuvFormat != KEST_PIXEL_FORMAT_YUV400 && !hasChroma) {
            return KEST_RESULT_INVALID_ARGUMENT;
        }
        result = kestImageAllocatePlanes(dstImage, KEST_PLANES_YUV);
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }
    if ((planes & KEST_PLANES_A) && srcImage->alphaPlane) {
        result = kestImageAllocatePlanes(dstImage, KEST_PLANES_A);
        if (result != KEST_RESULT_OK) {
            return result;
        }
    }
    kestImageCopySamples(dstImage, srcImage, planes);
    return kestGainMapCopy(dstImage, srcImage, planes);
}

// Makes dstImage a window onto srcImage's samples without copying them, so the source buffers must
// outlive the view. Nothing in dstImage is touched until rect has passed every check. ICC, Exif,
// XMP, the property list and the gain map are not carried over.
kestResult kestImageSetViewRect(kestImage * dstImage, const kestImage * srcImage, const kestCropRect * rect)
{
    // The sizes are compared first so that the subtractions cannot wrap, and subtracting avoids
    // the overflow x + width could have. With 1280 of 1920 columns, x may be at most 640.
    if (rect->width > srcImage->width || rect->height > srcImage->height || rect->x > srcImage->width - rect->width ||
        rect->y > srcImage->height - rect->height) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    kestPixelFormatInfo info;
    kestGetPixelFormatInfo(srcImage->yuvFormat, &info);
    const bool subsampled = !info.monochrome && info.chromaShiftX;
    // Only the start must be even; an odd width or height is fine because chroma sizes round up.
    if (subsampled && ((rect->x & 1) || (info.chromaShiftY && (rect->y & 1)))) {
        return KEST_RESULT_INVALID_ARGUMENT;
    }

    kestImageFreePlanes(dstImage, KEST_PLANES_ALL);
    kestImageCopyProperties(dstImage, srcImage);
    dstImage->width = rect->width;
    dstImage->height = rect->height;

    const size_t sampleBytes = bytesPerSample(srcImage);
    if (srcImage->yuvPlanes[KEST_CHAN_Y]) {
        for (kestChannelIndex c : kYUVChannels) {
            // Planes without row bytes, such as chroma in 4:0:0, are passed over instead of
            // getting an offset from null.
            if (srcImage->yuvRowBytes[c] == 0) {
                continue;
            }
            const size_t x = (c == KEST_CHAN_Y) ? rect->x : (rect->x >> info.chromaShiftX);
            const size_t y = (c == KEST_CHAN_Y) ? rect->y : (rect->y >> info.chromaShiftY);
            // The source's row bytes are kept, so each row step passes over the columns outside
            // rect. In 10-bit 4:2:0 with 1920 chroma row bytes, a rect at (320, 180) starts at
            // chroma (160, 90), which is 90 * 1920 + 160 * 2 = 173120 bytes in.
            dstImage->yuvRowBytes[c] = srcImage->yuvRowBytes[c];
            dstImage->yuvPlanes[c] = srcImage->yuvPlanes[c] + srcImage->yuvRowBytes[c] * y + x * sampleBytes;
        }
    }
    if (srcImage->alphaPlane) {
        dstImage->alphaRowBytes = srcImage->alphaRowBytes;
        dstImage->alphaPlane = srcImage->alphaPlane + static_cast<size_t>(srcImage->alphaRowBytes) * rect->y + rect->x * sampleBytes;
    }
    return KEST_RESULT_OK;
}

// Moves planes without copying samples. Width, height and depth are not transferred, so dstImage
// must already describe the planes it receives; yuvFormat is taken along with the YUV planes.
void kestImageStealPlanes(kestImage * dstImage, kestImage * srcImage, kestPlanesFlags planes)
{
    kestImageFreePlanes(dstImage, planes);
    if (planes & KEST_PLANES_YUV) {
        for (kestChannelIndex c : kYUVChannels) {
            dstImage->yuvPlanes[c] = srcImage->yuvPlanes[c];
            dstImage->yuvRowBytes[c] = srcImage->yuvRowBytes[c];
            srcImage->yuvPlanes[c] = nullptr;
            srcImage->yuvRowBytes[c] = 0;
        }
        dstImage->yuvFormat = srcImage->yuvFormat;
        // Ownership moves with the pointers, so the two images never both free them; if srcImage
        // only borrowed them, dstImage does too.
        dstImage->imageOwnsYUVPlanes = srcImage->imageOwnsYUVPlanes;
        srcImage->imageOwnsYUVPlanes = KEST_FALSE;
    }
    if (planes & KEST_PLANES_A) {
        dstImage->alphaPlane = srcImage->alphaPlane;
        dstImage->alphaRowBytes = srcImage->alphaRowBytes;
        dstImage->imageOwnsAlphaPlane = srcImage->imageOwnsAlphaPlane;
        srcImage->alphaPlane = nullptr;
        srcImage->alphaRowBytes = 0;
        srcImage->imageOwnsAlphaPlane = KEST_FALSE;
    }
}

// An image without alpha or without rows counts as opaque. Otherwise the scan stops at the first
// sample that differs from the maximum, 255 at 8 bits or 1023 at 10, so only a fully opaque plane
// is read to its end.
kestBool kestImageIsOpaque(const kestImage * image)
{
    if (!image->alphaPlane || image->height == 0) {
        return KEST_TRUE;
    }
    const uint32_t maxValue = image->depth >= 32 ? UINT32_MAX : static_cast<uint32_t>((UINT64_C(1) << image->depth) - 1);
    const uint8_t * row = image->alphaPlane;
    for (uint32_t y = 0; y < image->height; ++y, row += image->alphaRowBytes) {
        if (kestImageUsesU16(image)) {
            const uint16_t * samples = reinterpret_cast<const uint16_t *>(row);
            for (uint32_t x = 0; x < image->width; ++x) {
                if (samples[x] != maxValue) {
                    return KEST_FALSE;
                }
            }
        } else {
            for (uint32_t x = 0; x < image->width; ++x) {
                if (row[x] != maxValue) {
                    return KEST_FALSE;
                }
            }
        }
    }
    return KEST_TRUE;
}

} // extern "C"
