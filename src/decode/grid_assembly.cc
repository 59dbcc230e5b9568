// Assembling decoded tiles into the output image: sizing the canvas at the first tile and copying
// every tile into its cell, the last column and row cropped to the output size.
#include <algorithm>

#include "core/diagnostics.h"
#include "core/image.h"
#include "core/result.h"
#include "decode/grid.h"

namespace {

// Builds the output image in two steps that share dstImage. kestDecoderPrepareGridOutput takes
// format and depth from the category's first decoded tile, checks the grid against that tile's
// size and allocates the planes. kestDecoderCopyTileToGrid then compares a tile with the first
// one, computes its cell and copies the samples through borrowed views. Colour has to be prepared
// before alpha, because alpha only accepts a destination that already has its size and depth. An
// item without a grid takes the same path as a single cell.
bool isGrid(const kestImageGrid & grid)
{
    return grid.rows != 0 && grid.columns != 0;
}

const kestTile * firstTileOf(const kestDecoderData * data, const kestTileInfo * info)
{
    // The index is checked against the tile list here, so callers only need to test for null.
    if (info->firstTileIndex >= data->tiles.count) {
        return nullptr;
    }
    return kestArrayAt<kestTile>(&data->tiles, info->firstTileIndex);
}

bool isAlphaTile(const kestTile * tile)
{
    return kestIsAlphaCategory(tile->input->category);
}

// ISO/IEC 23008-12 6.6.2.3.1 and MIAF 7.3.11.4.2: the tiles cover the canvas, and the last
// column and row start inside it.
kestResult checkGridGeometry(const kestImageGrid & grid, const kestImage * tileImage, kestDiagnostics * diag)
{
    // Widened to 64 bits so that multiplying by a row or column count cannot wrap in 32 bits and
    // pass the checks below.
    const uint64_t tileW = tileImage->width;
    const uint64_t tileH = tileImage->height;
    // Three columns of 512 samples give 1536, enough for an output width of 1500 but not for 1600.
    if (grid.columns * tileW < grid.outputWidth || grid.rows * tileH < grid.outputHeight) {
        kestDiagnosticsPrintf(diag, "Grid image tiles do not completely cover the image (HEIF (ISO/IEC 23008-12:2017), Section 6.6.2.3.1)");
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }
    // The last of three 512-wide columns starts at 1024, so an output width of 1000 would leave it
    // entirely outside. The subtraction relies on rows and columns being nonzero, which the caller
    // establishes with isGrid.
    if ((grid.columns - 1) * tileW >= grid.outputWidth || (grid.rows - 1) * tileH >= grid.outputHeight) {
        kestDiagnosticsPrintf(diag,
                              "Grid image tiles in the rightmost column and bottommost row do not overlap the reconstructed image grid "
                              "canvas. See MIAF (ISO/IEC 23000-22:2019), Section 7.3.11.4.2, Figure 2");
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }
    if (!kestAreGridDimensionsValid(tileImage->yuvFormat, grid.outputWidth, grid.outputHeight, tileImage->width, tileImage->height, diag)) {
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }
    return KEST_RESULT_OK;
}

kestResult reportAllocationFailure(kestDiagnostics * diag)
{
    kestDiagnosticsPrintf(diag, "Image allocation failure");
    return KEST_RESULT_OUT_OF_MEMORY;
}

// Alpha is assembled into the colour image, which must already have the alpha's size and depth.
kestResult prepareAlphaOutput(kestImage * dstImage, uint32_t width, uint32_t height, uint32_t depth, kestDiagnostics * diag)
{
    // A mismatch is an error rather than a reason to resize, since the destination already belongs
    // to the colour planes.
    if (dstImage->width != width || dstImage->height != height || dstImage->depth != depth) {
        kestDiagnosticsPrintf(diag, "Alpha plane dimensions do not match color plane dimensions");
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }
    if (kestImageAllocatePlanes(dstImage, KEST_PLANES_A) != KEST_RESULT_OK) {
        return reportAllocationFailure(diag);
    }
    return KEST_RESULT_OK;
}

// Planes that already have the right geometry are kept, so one set of buffers serves every image
// of a sequence.
kestResult prepareColorOutput(kestImage * dstImage, const kestImage * tileImage, uint32_t width, uint32_t height, kestBool * cicpSet, kestDiagnostics * diag)
{
    bool changed = false;
    if (dstImage->width != width || dstImage->height != height || dstImage->depth != tileImage->depth) {
        // Alpha planes go too, as they have the old size or depth; alpha therefore has to be
        // prepared again after such a change.
        kestImageFreePlanes(dstImage, KEST_PLANES_ALL);
        dstImage->width = width;
        dstImage->height = height;
        dstImage->depth = tileImage->depth;
        changed = true;
    }
    if (dstImage->yuvFormat != tileImage->yuvFormat) {
        // Only the colour planes depend on the chroma format, so an alpha plane of the right size
        // and depth survives.
        kestImageFreePlanes(dstImage, KEST_PLANES_YUV);
        dstImage->yuvFormat = tileImage->yuvFormat;
        changed = true;
    }
    // Without a 'colr' box or a sequence header seen earlier, the tiles describe the colour.
    if (changed && !*cicpSet) {
        *cicpSet = KEST_TRUE;
        // Taken once: with the flag now set, a later change of size or format leaves these values
        // alone.
        dstImage->colorPrimaries = tileImage->colorPrimaries;
        dstImage->transferCharacteristics = tileImage->transferCharacteristics;
        dstImage->matrixCoefficients = tileImage->matrixCoefficients;
    }
    // Runs even when nothing changed, because a destination with matching geometry may still lack
    // its planes.
    if (kestImageAllocatePlanes(dstImage, KEST_PLANES_YUV) != KEST_RESULT_OK) {
        return reportAllocationFailure(diag);
    }
    return KEST_RESULT_OK;
}

bool tilesMatch(const kestImage * a, const kestImage * b)
{
    // Tiles end up side by side in one image with one description, so range and colour values must
    // agree as well as size, depth and format.
    return a->width == b->width && a->height == b->height && a->depth == b->depth && a->yuvFormat == b->yuvFormat &&
           a->yuvRange == b->yuvRange && a->colorPrimaries == b->colorPrimaries &&
           a->transferCharacteristics == b->transferCharacteristics && a->matrixCoefficients == b->matrixCoefficients;
}

// The cell of cellIndex in the output, cropped where the last column and row pass its edges.
// False for a cell that starts outside the output.
bool cellRect(const kestImageGrid & grid, const kestImage * firstTileImage, uint32_t cellIndex, kestCropRect * rect)
{
    *rect = { 0, 0, firstTileImage->width, firstTileImage->height };
    // Without a grid the cell is the whole tile at the origin, whatever cellIndex is.
    if (!isGrid(grid)) {
        return true;
    }
    // Cells are numbered row by row. With 3 columns of 512 by 512 tiles, cell 5 has column 5 % 3 =
    // 2 and row 5 / 3 = 1, so it starts at x 1024, y 512.
    const uint64_t x = static_cast<uint64_t>(cellIndex % grid.columns) * firstTileImage->width;
    const uint64_t y = static_cast<uint64_t>(cellIndex / grid.columns) * firstTileImage->height;
    // Must precede the lines below: it makes the narrowing to 32 bits lossless and keeps the
    // unsigned subtractions from wrapping.
    if (x >= grid.outputWidth || y >= grid.outputHeight) {
        return false;
    }
    rect->x = static_cast<uint32_t>(x);
    rect->y = static_cast<uint32_t>(y);
    // For an output width of 1500, the column starting at 1024 keeps min(512, 1500 - 1024) = 476
    // samples.
    rect->width = std::min(rect->width, grid.outputWidth - rect->x);
    rect->height = std::min(rect->height, grid.outputHeight - rect->y);
    return true;
}

} // namespace

kestResult kestDecoderPrepareGridOutput(kestDecoderData * data, const kestTileInfo * info, kestImage * dstImage, kestBool * cicpSet)
{
    const kestTile * firstTile = firstTileOf(data, info);
    // The first tile must already be decoded, as its image supplies the depth and format.
    if (!firstTile || !firstTile->image) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    const kestImage * tileImage = firstTile->image;
    uint32_t width = firstTile->width;
    uint32_t height = firstTile->height;
    if (isGrid(info->grid)) {
        // Checked before the destination is touched, so a rejected grid leaves its planes and size
        // as they were.
        KEST_CHECK_RESULT(checkGridGeometry(info->grid, tileImage, data->diag));
        width = info->grid.outputWidth;
        height = info->grid.outputHeight;
    }

    if (isAlphaTile(firstTile)) {
        // An alpha tile must carry no colour format; its samples are read from the alpha plane
        // when it is copied.
        if (tileImage->yuvFormat != KEST_PIXEL_FORMAT_NONE) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        return prepareAlphaOutput(dstImage, width, height, tileImage->depth, data->diag);
    }
    return prepareColorOutput(dstImage, tileImage, width, height, cicpSet, data->diag);
}

kestResult kestDecoderCopyTileToGrid(kestDecoderData * data,
                                     const kestTileInfo * info,
                                     kestImage * dstImage,
                                     const kestTile * tile,
                                     uint32_t cellIndex)
{
    const kestTile * firstTile = firstTileOf(data, info);
    if (!firstTile) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    const kestImage * firstTileImage = firstTile->image;
    // The first tile is the reference, so comparing it with itself is skipped.
    if (tile != firstTile && !tilesMatch(tile->image, firstTileImage)) {
        kestDiagnosticsPrintf(data->diag, "Grid image contains mismatched tiles");
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }

    // Views borrow planes and are never destroyed, so they live on the stack.
    const bool alpha = isAlphaTile(tile);
    kestImage canvas;
    kestImageSetDefaults(&canvas);
    const kestCropRect whole = { 0, 0, dstImage->width, dstImage->height };
    KEST_CHECK_ERR(kestImageSetViewRect(&canvas, dstImage, &whole) == KEST_RESULT_OK, KEST_RESULT_INTERNAL_ERROR);
    if (alpha) {
        // Clears the pointers in the view only; dstImage keeps its colour planes. With the format
        // set to none, the view describes alpha alone, like the alpha tile it receives.
        for (int c = 0; c < 3; ++c) {
            canvas.yuvPlanes[c] = nullptr;
            canvas.yuvRowBytes[c] = 0;
        }
        canvas.yuvFormat = KEST_PIXEL_FORMAT_NONE;
    } else {
        // Colour tiles get the opposite treatment, so the cell view taken from this canvas has no
        // alpha plane.
        canvas.alphaPlane = nullptr;
        canvas.alphaRowBytes = 0;
    }
    if (!(alpha ? canvas.alphaPlane : canvas.yuvPlanes[KEST_CHAN_Y])) {
        return KEST_RESULT_INTERNAL_ERROR; // the output was not prepared for this category
    }

    kestCropRect rect;
    // Fails only for a cell that starts outside the output, so a cellIndex beyond the grid's last
    // row is stopped before any samples are written.
    KEST_CHECK_ERR(cellRect(info->grid, firstTileImage, cellIndex, &rect), KEST_RESULT_INTERNAL_ERROR);
    kestImage cell;
    kestImageSetDefaults(&cell);
    // A view of a view: its planes still point into dstImage, so writing to the cell fills the
    // output directly.
    KEST_CHECK_ERR(kestImageSetViewRect(&cell, &canvas, &rect) == KEST_RESULT_OK, KEST_RESULT_INTERNAL_ERROR);
    // Takes the tile's top left part at the cropped cell size, so both views have equal dimensions
    // and surplus samples at the right and bottom are dropped.
    const kestCropRect tileRect = { 0, 0, rect.width, rect.height };
    kestImage source;
    kestImageSetDefaults(&source);
    KEST_CHECK_ERR(kestImageSetViewRect(&source, tile->image, &tileRect) == KEST_RESULT_OK, KEST_RESULT_INTERNAL_ERROR);
    kestImageCopySamples(&cell, &source, alpha ? KEST_PLANES_A : KEST_PLANES_YUV);
    return KEST_RESULT_OK;
}
