// PNG row filtering (filter method 0): the bytes that deflate sees, one filter-type byte and then
// the filtered row for each row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "picture.h"

enum class PngFilterChoice {
    kNone, // every row unfiltered: for stored (uncompressed) output, where filtering gains nothing
    kAdaptive, // per row, the filter whose output has the smallest sum of magnitudes (libpng's heuristic)
};

// Bytes per filtered row: the filter-type byte and the row with 16-bit samples big-endian.
inline size_t filteredRowBytes(const RgbPicture & picture)
{
    return picture.rowBytes() + 1;
}

// Filters rows [firstRow, endRow) of picture into out, which holds (endRow - firstRow) filtered
// rows. Each row depends only on the picture, so ranges can be filtered independently.
void filterPngRows(const RgbPicture & picture, uint32_t firstRow, uint32_t endRow, PngFilterChoice choice, uint8_t * out);
