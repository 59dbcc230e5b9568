// Resampling of every plane of an image to a new size.
#pragma once

#include <cstdint>

#include "kest/kest.h"

// Resizes image in place: each present plane (Y, U, V, alpha) is box-filtered to the new size
// into planes the image then owns. The destination must fit imageSizeLimit pixels and, when it
// is non-zero, imageDimensionLimit per side. Does not clear diag.
kestResult kestImageScaleWithLimit(kestImage * image,
                                   uint32_t dstWidth,
                                   uint32_t dstHeight,
                                   uint32_t imageSizeLimit,
                                   uint32_t imageDimensionLimit,
                                   kestDiagnostics * diag);

// kestImageScale (default limits) on up to maxThreads threads where that gives the same planes:
// 8-bit planes doubled in both directions are scaled in row slices; others as kestImageScale does.
kestResult kestImageScaleInSlices(kestImage * image, uint32_t dstWidth, uint32_t dstHeight, int32_t maxThreads, kestDiagnostics * diag);

// Rows [start, end) of an 8-bit plane doubled in both directions (libyuv's bilinear doubling,
// byte for byte as the whole plane's), made in window, which holds kestDoublingWindowRows(end -
// start) rows of windowRowBytes (at least twice srcWidth): row start is window row
// *firstRowInWindow, the others follow it.
uint32_t kestDoublingWindowRows(uint32_t rowCount);
kestResult kestDoubleRowsIntoWindow(const uint8_t * src,
                                    uint32_t srcRowBytes,
                                    uint32_t srcWidth,
                                    uint32_t srcHeight,
                                    uint32_t start,
                                    uint32_t end,
                                    uint8_t * window,
                                    uint32_t windowRowBytes,
                                    uint32_t * firstRowInWindow);
