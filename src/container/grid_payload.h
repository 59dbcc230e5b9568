// The payload of a 'grid' derived image item (ISO/IEC 23008-12, 6.6.2.3): version, flags, rows
// and columns minus one, and the output size in 16 or 32 bits (flags bit 0); nothing may follow.
// Also the MIAF rules for tile sizes, which the decoder and the encoder both apply.
#pragma once

#include <cstdint>

#include "kest/kest.h"

struct kestImageGrid {
    uint32_t rows; // all zero when the category is not a grid
    uint32_t columns;
    uint32_t outputWidth;
    uint32_t outputHeight;
};

// Reads a whole 'grid' payload into grid, refusing a version other than 0, a zero output size and
// one beyond the limits (imageSizeLimit pixels; a side beyond a non-zero imageDimensionLimit).
kestResult kestGridPayloadRead(const kestROData & payload, uint32_t imageSizeLimit, uint32_t imageDimensionLimit, kestImageGrid * grid, kestDiagnostics * diag);

// Writes the payload of a grid of cols x rows cells whose output is width x height; the sizes take
// 32 bits only when one of them does not fit in 16.
kestResult kestGridPayloadWrite(kestRWData * payload, uint32_t cols, uint32_t rows, uint32_t width, uint32_t height);

// The MIAF rules for tile sizes (ISO/IEC 23000-22, 7.3.11.4.2).
kestBool kestAreGridDimensionsValid(kestPixelFormat yuvFormat,
                                    uint32_t imageW,
                                    uint32_t imageH,
                                    uint32_t tileW,
                                    uint32_t tileH,
                                    kestDiagnostics * diag);
