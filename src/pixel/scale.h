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
