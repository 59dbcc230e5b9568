// Image scaling through libyuv's plane scalers with the box filter.
#include "pixel/scale.h"

#include <climits>
#include <type_traits>

#include <libyuv/scale.h>

#include "core/diagnostics.h"
#include "core/image.h"
#include "core/memory.h"
#include "core/result.h"
#include "pixel/row_slices.h"

namespace {

// Resizes an image in place through libyuv. scaleImage takes the old planes off the image, sets
// the new size, has new planes allocated and filled from the old ones, and finally frees those the
// image owned. scalePlane chooses the libyuv function by depth; an exact 8-bit doubling with more
// than one thread goes through kestRunRowBands instead, where each band is scaled in a window of
// the thread's own and copied out. The order of steps matters, because plane sizes are derived
// from the image's current width and height.
constexpr uint32_t kDefaultImageSizeLimit = 16384 * 16384;
constexpr uint32_t kDefaultImageDimensionLimit = 32768;
// The largest source side handed to libyuv, whose scalers work in int arithmetic.
constexpr uint32_t kMaxScalerSourceDimension = 16384;
// libyuv reports allocation failure inside the scaler with this value where it returns one.
constexpr int kScalerOutOfMemory = 1;

// The planes an image held before scaling, detached from it.
struct DetachedPlanes {
    uint8_t * yuv[3];
    uint32_t yuvRowBytes[3];
    // One flag covers all three planes: they are owned together or borrowed together.
    kestBool ownsYUV;
    uint8_t * alpha;
    uint32_t alphaRowBytes;
    kestBool ownsAlpha;
};

// Moves the pointers, strides and ownership flags out and clears them in the image, so the old
// memory is referred to by the returned struct alone and destroying the image cannot free it a
// second time.
DetachedPlanes detachPlanes(kestImage * image)
{
    DetachedPlanes old;
    for (int c = 0; c < 3; ++c) {
        old.yuv[c] = image->yuvPlanes[c];
        old.yuvRowBytes[c] = image->yuvRowBytes[c];
        image->yuvPlanes[c] = nullptr;
        image->yuvRowBytes[c] = 0;
    }
    old.ownsYUV = image->imageOwnsYUVPlanes;
    old.alpha = image->alphaPlane;
    old.alphaRowBytes = image->alphaRowBytes;
    old.ownsAlpha = image->imageOwnsAlphaPlane;
    image->imageOwnsYUVPlanes = KEST_FALSE;
    image->alphaPlane = nullptr;
    image->alphaRowBytes = 0;
    image->imageOwnsAlphaPlane = KEST_FALSE;
    return old;
}

// Releases the old planes the image owned; borrowed ones stay with their owner.
void freeDetachedPlanes(const DetachedPlanes & old)
{
    // Uses the flags saved before scaling; the image's own flags describe the new planes by now.
    if (old.ownsYUV) {
        for (uint8_t * plane : old.yuv) {
            kestFree(plane);
        }
    }
    if (old.ownsAlpha) {
        kestFree(old.alpha);
    }
}

// Some libyuv releases declare the plane scalers without a result: they then cannot fail.
template <typename Call>
int scalerResult(Call && call)
{
    // The choice is made at compile time from the call's return type. The branch not taken is
    // discarded, so returning a void call as an int never has to compile.
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        return 0;
    } else {
        return call();
    }
}

struct PlaneGeometry {
    uint32_t width;
    uint32_t height;
    // In bytes, whereas width counts samples; a 16-bit plane needs at least 2 * width here.
    uint32_t rowBytes;
};

// Output rows per band of the sliced doubling: a band's scaled rows stay in cache until they are
// copied out.
constexpr uint32_t kDoublingBandRows = 32;

// Shared by all threads without a lock: each slice writes only its own entries of windows and
// results, and the bands cover separate rows of dst.
struct DoublingContext {
    const uint8_t * src;
    PlaneGeometry srcGeometry;
    uint8_t * dst;
    PlaneGeometry dstGeometry;
    uint8_t * windows[kMaxRowSlices]; // each thread's, made on its first band
    kestResult results[kMaxRowSlices];
};

// One band: its rows doubled in the thread's window, then copied into the plane.
void doubleBand(void * context, uint32_t slice, uint32_t firstRow, uint32_t rowCount)
{
    DoublingContext * c = static_cast<DoublingContext *>(context);
    // After a failure this slice skips its remaining bands. The other slices carry on, but
    // doublePlaneInSlices still reports the error for the plane.
    if (c->results[slice] != KEST_RESULT_OK) {
        return;
    }
    // Held in 64 bits so that the products with row counts below do not wrap at 32 bits.
    const uint64_t windowRowBytes = c->dstGeometry.rowBytes;
    uint8_t *& window = c->windows[slice];
    if (!window) {
        // Sized for a full band, 32 + 6 = 38 rows, so the thread can use it again for each later
        // band, including a shorter last one.
        window = static_cast<uint8_t *>(kestAllocU64(windowRowBytes * kestDoublingWindowRows(kDoublingBandRows)));
        if (!window) {
            c->results[slice] = KEST_RESULT_OUT_OF_MEMORY;
            return;
        }
    }
    uint32_t offset;
    c->results[slice] = kestDoubleRowsIntoWindow(c->src, c->srcGeometry.rowBytes, c->srcGeometry.width, c->srcGeometry.height, firstRow,
                                                 firstRow + rowCount, window, static_cast<uint32_t>(windowRowBytes), &offset);
    if (c->results[slice] != KEST_RESULT_OK) {
        return;
    }
    for (uint32_t y = 0; y < rowCount; ++y) {
        // Skips the margin rows before offset and copies width bytes, not rowBytes, so the padding
        // at the end of a destination row is left alone.
        memcpy(c->dst + static_cast<size_t>(firstRow + y) * c->dstGeometry.rowBytes, window + (offset + y) * windowRowBytes, c->dstGeometry.width);
    }
}

kestResult doublePlaneInSlices(const uint8_t * src, const PlaneGeometry & srcGeometry, uint8_t * dst, const PlaneGeometry & dstGeometry, int32_t maxThreads, kestDiagnostics * diag)
{
    // The empty braces zero both arrays: no window yet, and results that count as success because
    // this relies on KEST_RESULT_OK being zero.
    DoublingContext context = { src, srcGeometry, dst, dstGeometry, {}, {} };
    kestRunRowBands(dstGeometry.height, kDoublingBandRows, maxThreads, doubleBand, &context);
    kestResult result = KEST_RESULT_OK;
    // Goes over all possible slices, not just those that ran; the unused ones still have their
    // initial null window and success result. If several slices failed, the lowest slice number
    // decides which error is returned.
    for (uint32_t k = 0; k < kMaxRowSlices; ++k) {
        kestFree(context.windows[k]);
        if (result == KEST_RESULT_OK && context.results[k] != KEST_RESULT_OK) {
            result = context.results[k];
        }
    }
    if (result != KEST_RESULT_OK) {
        kestDiagnosticsPrintf(diag, "ScalePlane() failed: %s", kestResultToString(result));
    }
    return result;
}

kestResult scalePlane(const uint8_t * src,
                      const PlaneGeometry & srcGeometry,
                      uint8_t * dst,
                      const PlaneGeometry & dstGeometry,
                      uint32_t depth,
                      int32_t maxThreads,
                      kestDiagnostics * diag)
{
    const int srcWidth = static_cast<int>(srcGeometry.width);
    const int srcHeight = static_cast<int>(srcGeometry.height);
    const int dstWidth = static_cast<int>(dstGeometry.width);
    const int dstHeight = static_cast<int>(dstGeometry.height);
    // A stride beyond int would turn negative inside libyuv and walk backwards out of the plane.
    if (srcGeometry.rowBytes > INT_MAX || dstGeometry.rowBytes > INT_MAX) {
        kestDiagnosticsPrintf(diag, "kestImageScaleWithLimit requested invalid row bytes for libyuv [%u]",
                              srcGeometry.rowBytes);
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    // Tested for each plane by itself, so luma may be doubled in bands while a chroma plane whose
    // rounded size is not exactly double takes the single call below. Both sides must double:
    // 960x540 to 1920x1080 qualifies, to 1920x1079 does not.
    if (depth == 8 && maxThreads > 1 && dstGeometry.width == 2 * srcGeometry.width && dstGeometry.height == 2 * srcGeometry.height) {
        return doublePlaneInSlices(src, srcGeometry, dst, dstGeometry, maxThreads, diag);
    }
    int result;
    const char * scalerName;
    if (depth > 8) {
        // Strides in 16-bit samples.
        const int srcStride = static_cast<int>(srcGeometry.rowBytes / 2);
        const int dstStride = static_cast<int>(dstGeometry.rowBytes / 2);
        const uint16_t * src16 = reinterpret_cast<const uint16_t *>(src);
        uint16_t * dst16 = reinterpret_cast<uint16_t *>(dst);
        if (depth <= 12) {
            scalerName = "ScalePlane_12";
            result = scalerResult([&] {
                return libyuv::ScalePlane_12(src16, srcStride, srcWidth, srcHeight, dst16, dstStride, dstWidth,
                                             dstHeight, libyuv::kFilterBox);
            });
        } else {
            // ScalePlane_12's 2x upsampling keeps 12-bit intermediates and wraps deeper samples.
            scalerName = "ScalePlane_16";
            result = scalerResult([&] {
                return libyuv::ScalePlane_16(src16, srcStride, srcWidth, srcHeight, dst16, dstStride, dstWidth,
                                             dstHeight, libyuv::kFilterBox);
            });
        }
    } else {
        scalerName = "ScalePlane";
        result = scalerResult([&] {
            return libyuv::ScalePlane(src, static_cast<int>(srcGeometry.rowBytes), srcWidth, srcHeight, dst,
                                      static_cast<int>(dstGeometry.rowBytes), dstWidth, dstHeight, libyuv::kFilterBox);
        });
    }
    if (result != 0) {
        kestDiagnosticsPrintf(diag, "%s() failed (%d)", scalerName, result);
        // Only the value 1 is told apart as lack of memory; other non-zero results become an
        // unknown error, with the number kept in the message.
        return result == kScalerOutOfMemory ? KEST_RESULT_OUT_OF_MEMORY : KEST_RESULT_UNKNOWN_ERROR;
    }
    return KEST_RESULT_OK;
}

kestResult scaleYUVPlanes(kestImage * image,
                          const DetachedPlanes & old,
                          const PlaneGeometry & srcLuma,
                          const PlaneGeometry & srcChroma,
                          int32_t maxThreads,
                          kestDiagnostics * diag)
{
    // Uses the size the image has now, which scaleImage has already changed to the destination's.
    // Any failure is returned as out of memory, while the message names the actual result.
    const kestResult allocation = kestImageAllocatePlanes(image, KEST_PLANES_YUV);
    if (allocation != KEST_RESULT_OK) {
        kestDiagnosticsPrintf(diag, "Allocation of YUV planes failed: %s", kestResultToString(allocation));
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    for (kestChannelIndex c = KEST_CHAN_Y; c <= KEST_CHAN_V; ++c) {
        // Planes absent before or after are passed over, so an image without chroma scales its
        // luma alone.
        if (!old.yuv[c] || !image->yuvPlanes[c]) {
            continue;
        }
        PlaneGeometry src = (c == KEST_CHAN_Y) ? srcLuma : srcChroma;
        // The geometry arrives with a stride of 0. It is filled in here because U and V share a
        // size but may have different strides.
        src.rowBytes = old.yuvRowBytes[c];
        const PlaneGeometry dst = { kestImagePlaneWidth(image, c), kestImagePlaneHeight(image, c), image->yuvRowBytes[c] };
        KEST_CHECK_RESULT(scalePlane(old.yuv[c], src, image->yuvPlanes[c], dst, image->depth, maxThreads, diag));
    }
    return KEST_RESULT_OK;
}

kestResult scaleAlphaPlane(kestImage * image, const DetachedPlanes & old, const PlaneGeometry & srcLuma, int32_t maxThreads, kestDiagnostics * diag)
{
    const kestResult allocation = kestImageAllocatePlanes(image, KEST_PLANES_A);
    if (allocation != KEST_RESULT_OK) {
        kestDiagnosticsPrintf(diag, "Allocation of alpha plane failed: %s", kestResultToString(allocation));
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    // Alpha has the dimensions of luma, with a stride of its own.
    PlaneGeometry src = srcLuma;
    src.rowBytes = old.alphaRowBytes;
    const PlaneGeometry dst = { image->width, image->height, image->alphaRowBytes };
    return scalePlane(old.alpha, src, image->alphaPlane, dst, image->depth, maxThreads, diag);
}

// Everything after the old planes are detached: checks the source against the scaler's reach,
// then fills new planes of the image's (already updated) size.
kestResult scaleDetachedPlanes(kestImage * image,
                               const DetachedPlanes & old,
                               const PlaneGeometry & srcLuma,
                               const PlaneGeometry & srcChroma,
                               int32_t maxThreads,
                               kestDiagnostics * diag)
{
    // An image without pixels just takes the new size and succeeds, even if its old size was
    // beyond the scaler's reach.
    if (!old.yuv[KEST_CHAN_Y] && !old.alpha) {
        return KEST_RESULT_OK;
    }
    // Limits the source side only; the destination has been checked against the caller's limits in
    // scaleImage.
    if (srcLuma.width > kMaxScalerSourceDimension) {
        kestDiagnosticsPrintf(diag, "kestImageScaleWithLimit requested invalid width scale for libyuv [%u -> %u]",
                              srcLuma.width, image->width);
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (srcLuma.height > kMaxScalerSourceDimension) {
        kestDiagnosticsPrintf(diag, "kestImageScaleWithLimit requested invalid height scale for libyuv [%u -> %u]",
                              srcLuma.height, image->height);
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (old.yuv[KEST_CHAN_Y]) {
        KEST_CHECK_RESULT(scaleYUVPlanes(image, old, srcLuma, srcChroma, maxThreads, diag));
    }
    if (old.alpha) {
        KEST_CHECK_RESULT(scaleAlphaPlane(image, old, srcLuma, maxThreads, diag));
    }
    return KEST_RESULT_OK;
}

} // namespace

namespace {

kestResult scaleImage(kestImage * image,
                      uint32_t dstWidth,
                      uint32_t dstHeight,
                      uint32_t imageSizeLimit,
                      uint32_t imageDimensionLimit,
                      int32_t maxThreads,
                      kestDiagnostics * diag)
{
    // Comes before the other checks, so asking for the current size succeeds without touching the
    // planes, whatever the limits are.
    if (image->width == dstWidth && image->height == dstHeight) {
        return KEST_RESULT_OK;
    }
    if (dstWidth == 0 || dstHeight == 0) {
        kestDiagnosticsPrintf(diag, "kestImageScaleWithLimit requested invalid dst dimensions [%ux%u]", dstWidth, dstHeight);
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    // The last check before the image is modified: a request refused up to here leaves size and
    // planes as they were.
    if (kestDimensionsTooLarge(dstWidth, dstHeight, imageSizeLimit, imageDimensionLimit)) {
        kestDiagnosticsPrintf(diag, "kestImageScaleWithLimit requested dst dimensions that are too large [%ux%u]",
                              dstWidth, dstHeight);
        return KEST_RESULT_NOT_IMPLEMENTED;
    }

    // Chroma geometry comes from the old size, before the image takes the new one.
    const PlaneGeometry srcLuma = { image->width, image->height, 0 };
    const PlaneGeometry srcChroma = { kestImagePlaneWidth(image, KEST_CHAN_U), kestImagePlaneHeight(image, KEST_CHAN_U), 0 };
    const DetachedPlanes old = detachPlanes(image);
    image->width = dstWidth;
    image->height = dstHeight;

    // The result is kept until the old planes are freed, so they are released on failure too. The
    // image then has the new size and no longer its old pixels.
    const kestResult result = scaleDetachedPlanes(image, old, srcLuma, srcChroma, maxThreads, diag);
    freeDetachedPlanes(old);
    return result;
}

} // namespace

kestResult kestImageScaleWithLimit(kestImage * image,
                                   uint32_t dstWidth,
                                   uint32_t dstHeight,
                                   uint32_t imageSizeLimit,
                                   uint32_t imageDimensionLimit,
                                   kestDiagnostics * diag)
{
    // A thread limit of 1 keeps scalePlane away from the banded doubling.
    return scaleImage(image, dstWidth, dstHeight, imageSizeLimit, imageDimensionLimit, 1, diag);
}

kestResult kestImageScaleInSlices(kestImage * image, uint32_t dstWidth, uint32_t dstHeight, int32_t maxThreads, kestDiagnostics * diag)
{
    return scaleImage(image, dstWidth, dstHeight, kDefaultImageSizeLimit, kDefaultImageDimensionLimit, maxThreads, diag);
}

uint32_t kestDoublingWindowRows(uint32_t rowCount)
{
    // Rows [32, 64) need source rows 15 to 32, which is 18 rows and 36 after doubling. With
    // margins the window takes at most rowCount + 4 rows, so 6 extra are enough.
    return rowCount + 6;
}

// libyuv doubles a plane as: output row 0 from source row 0 alone, rows 2k + 1 and 2k + 2 from
// source rows k and k + 1, the last row from the last source row alone. A window of source rows
// is scaled the same way, its first and last output rows taken as edges; one source row of margin
// on each side that is not the plane's edge leaves every wanted row an inner one, made as in the
// whole plane's scaling.
kestResult kestDoubleRowsIntoWindow(const uint8_t * src,
                                    uint32_t srcRowBytes,
                                    uint32_t srcWidth,
                                    uint32_t srcHeight,
                                    uint32_t start,
                                    uint32_t end,
                                    uint8_t * window,
                                    uint32_t windowRowBytes,
                                    uint32_t * firstRowInWindow)
{
    // For start 32 this is (32 - 1) / 2 = 15: output row 32 is made from source rows 15 and 16.
    // The window then begins at output row 30, and the caller finds its first row at offset 2.
    const uint32_t top = start == 0 ? 0 : (start - 1) / 2;
    // Exclusive bound. For end 64 it is 33, as output row 63 needs source rows 31 and 32. At the
    // foot of the plane it stops at srcHeight, where the window's last row really is the plane's
    // edge.
    const uint32_t bottom = end / 2 + 1 < srcHeight ? end / 2 + 1 : srcHeight;
    const int result = scalerResult([&] {
        // The 8-bit scaler, so samples must be bytes. The window needs a stride of at least 2 *
        // srcWidth and room for 2 * (bottom - top) rows.
        return libyuv::ScalePlane(src + static_cast<size_t>(top) * srcRowBytes, static_cast<int>(srcRowBytes), static_cast<int>(srcWidth),
                                  static_cast<int>(bottom - top), window, static_cast<int>(windowRowBytes), static_cast<int>(2 * srcWidth),
                                  static_cast<int>(2 * (bottom - top)), libyuv::kFilterBox);
    });
    if (result != 0) {
        return result == kScalerOutOfMemory ? KEST_RESULT_OUT_OF_MEMORY : KEST_RESULT_UNKNOWN_ERROR;
    }
    *firstRowInWindow = start - 2 * top;
    return KEST_RESULT_OK;
}

extern "C" {

kestResult kestImageScale(kestImage * image, uint32_t dstWidth, uint32_t dstHeight, kestDiagnostics * diag)
{
    // diag is optional here. kestImageScaleWithLimit and kestImageScaleInSlices do not clear an
    // earlier message.
    if (diag) {
        kestDiagnosticsClearError(diag);
    }
    return kestImageScaleWithLimit(image, dstWidth, dstHeight, kDefaultImageSizeLimit, kDefaultImageDimensionLimit, diag);
}

} // extern "C"
