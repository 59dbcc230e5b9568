// The items of a file being written: creating and releasing them, the coded items of one input
// (a single item or a grid of cells), the Exif and XMP items, the description of a gain map's
// alternate rendition, and the checks that the cells of a grid fit together.
#include <cstring>

#include "container/exif.h"
#include "container/grid_payload.h"
#include "container/write_stream.h"
#include "core/diagnostics.h"
#include "core/image.h"
#include "core/memory.h"
#include "core/result.h"
#include "encode/add_image_internal.h"

namespace {

// Turns the inputs of a file into encoder items and holds the grid rules that those items rest on.
// kestEncoderCreateItem appends an item and gives it its ID; the functions that add coded, Exif
// and XMP items call it and then fill in the fields and references of their kind. They share
// kestEncoderData, whose primaryItemID has to be set before the Exif and XMP items are added.
// Cells should pass kestEncoderValidateCells before items are made for them, and
// kestEncoderPadCell later evens out the smaller edge cells that the check lets through.
constexpr uint32_t kInitialListCapacity = 4;
// AV1 stores a frame side minus one in at most 16 bits, so 65536 itself is still valid and only
// larger sides are refused.
constexpr uint32_t kMaxAV1Dimension = 65536;

const char * nameForCategory(kestInputCategory category)
{
    // Alpha is tested ahead of the switch, so the alpha inputs of a sample transform are named
    // like any other alpha item.
    if (kestIsAlphaCategory(category)) {
        return "Alpha";
    }
    switch (category) {
        case KEST_INPUT_CATEGORY_GAIN_MAP:
            return "GMap";
        case KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_0_COLOR:
        case KEST_INPUT_CATEGORY_SAMPLE_TRANSFORM_INPUT_1_COLOR:
            return "SampleTransform";
        default:
            return "Color";
    }
}

// Sizes are left out, since edge cells may be smaller and are checked separately. For alpha only
// the presence of a plane counts, so the pointers are reduced to booleans before they are
// compared.
bool sameCellDescription(const kestImage * a, const kestImage * b)
{
    return a->depth == b->depth && a->yuvFormat == b->yuvFormat && a->yuvRange == b->yuvRange && a->colorPrimaries == b->colorPrimaries &&
           a->transferCharacteristics == b->transferCharacteristics && a->matrixCoefficients == b->matrixCoefficients &&
           (a->alphaPlane != nullptr) == (b->alphaPlane != nullptr) && a->alphaPremultiplied == b->alphaPremultiplied;
}

// Fills [width, paddedWidth) of each row with the row's last sample, and the rows below with the
// last row.
template <typename Sample>
void padPlane(uint8_t * plane, uint32_t rowBytes, uint32_t width, uint32_t height, uint32_t paddedWidth, uint32_t paddedHeight)
{
    // Width and height must be at least 1, as the last sample and the last row are read. With
    // width 3 and paddedWidth 5, samples 3 and 4 of each row take the value of sample 2.
    for (uint32_t y = 0; y < height; ++y) {
        Sample * row = reinterpret_cast<Sample *>(plane + static_cast<size_t>(y) * rowBytes);
        for (uint32_t x = width; x < paddedWidth; ++x) {
            row[x] = row[width - 1];
        }
    }
    // This row was already extended to the padded width above, so copying it whole also fills the
    // bottom right corner. The columns therefore have to be padded before the rows.
    const uint8_t * lastRow = plane + static_cast<size_t>(height - 1) * rowBytes;
    for (uint32_t y = height; y < paddedHeight; ++y) {
        memcpy(plane + static_cast<size_t>(y) * rowBytes, lastRow, paddedWidth * sizeof(Sample));
    }
}

} // namespace

// nameSize counts the terminating null. The result points into data->items, so across further
// calls hold on to the ID and not to the pointer.
kestEncoderItem * kestEncoderCreateItem(kestEncoderData * data, const char * type, const char * name, size_t nameSize, uint32_t cellIndex)
{
    // IDs have 16 bits. Going past 65535 would wrap to 0, which kestEncoderFindItem treats as no
    // item.
    if (data->lastItemID == UINT16_MAX) {
        return nullptr;
    }
    kestEncoderItem * item = kestArrayPushTyped<kestEncoderItem>(&data->items);
    if (!item) {
        return nullptr;
    }
    if (!kestArrayCreate(&item->encodeOutput, sizeof(kestEncodeSample), 1) ||
        !kestArrayCreate(&item->mdatFixups, sizeof(uint64_t), kInitialListCapacity) ||
        !kestArrayCreate(&item->ipma, sizeof(kestItemPropertyAssociation), kInitialListCapacity)) {
        kestEncoderItemDestroy(item);
        kestArrayPop(&data->items);
        return nullptr;
    }
    // The ID is taken only once nothing can fail any more. A failed creation uses up no ID, which
    // keeps each ID equal to the item's position plus one, as kestEncoderFindItem requires.
    item->id = ++data->lastItemID;
    memcpy(item->type, type, 4);
    // The pointer is stored without copying the text, so the name has to live as long as the item;
    // the callers here pass string literals.
    item->infeName = name;
    item->infeNameSize = nameSize;
    item->cellIndex = cellIndex;
    return item;
}

// Releases what the item owns but leaves its element in data->items, which is why
// kestEncoderCreateItem pops it separately after a failure.
void kestEncoderItemDestroy(kestEncoderItem * item)
{
    kestCodecDestroy(item->codec);
    item->codec = nullptr;
    kestCodecEncodeOutputDestroy(&item->encodeOutput);
    kestRWDataFree(&item->metadataPayload);
    kestArrayDestroy(&item->mdatFixups);
    kestArrayDestroy(&item->ipma);
}

kestEncoderItem * kestEncoderFindItem(const kestEncoderData * data, uint16_t id)
{
    // IDs are handed out in order from 1, so an item's ID is its position plus one.
    if (id == 0 || id > data->items.count) {
        return nullptr;
    }
    return kestArrayAt<kestEncoderItem>(&data->items, id - 1u);
}

kestResult kestEncoderValidateCells(uint32_t cols, uint32_t rows, const kestImage * const * cells, kestBool useGainMaps, kestDiagnostics * diag)
{
    const char * word = useGainMaps ? "gain map" : "image";
    const uint32_t count = cols * rows;
    // Lets the same rules run over the pictures or over their gain map images. Callers that ask
    // for gain maps must already know that every cell has one, so a null result is reported as an
    // internal error.
    auto cellAt = [&](uint32_t i) -> const kestImage * {
        if (!useGainMaps) {
            return cells[i];
        }
        return cells[i]->gainMap ? cells[i]->gainMap->image : nullptr;
    };
    const kestImage * first = cellAt(0);
    const kestImage * last = cellAt(count - 1);
    if (!first || !last) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    // Looking at the first cell is enough, because the checks below allow no other cell to be
    // larger.
    if (first->width > kMaxAV1Dimension || first->height > kMaxAV1Dimension) {
        kestDiagnosticsPrintf(diag, "the first %s cell has invalid dimensions for AV1: %ux%u", word, first->width, first->height);
        return KEST_RESULT_INVALID_ARGUMENT;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const kestImage * cell = cellAt(i);
        if (!cell) {
            return KEST_RESULT_INTERNAL_ERROR;
        }
        // The first cell sets the size of the inner cells, the last one the width of the last
        // column and the height of the last row. With 3 columns and 2 rows, cells 2 and 5 take the
        // last width and cells 3 to 5 the last height. With a single column, the first cell too
        // must have the last width.
        const uint32_t expectedWidth = (i % cols == cols - 1) ? last->width : first->width;
        const uint32_t expectedHeight = (i / cols == rows - 1) ? last->height : first->height;
        if (cell->width != expectedWidth || cell->height != expectedHeight) {
            kestDiagnosticsPrintf(diag,
                                  "%s cell %u has invalid dimensions: expected %ux%u found %ux%u",
                                  word,
                                  i,
                                  expectedWidth,
                                  expectedHeight,
                                  cell->width,
                                  cell->height);
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
        if (!sameCellDescription(cell, first)) {
            kestDiagnosticsPrintf(diag,
                                  "all grid cells should have the same value for: depth, yuvFormat, yuvRange, colorPrimaries, "
                                  "transferCharacteristics, matrixCoefficients, alphaPlane presence, alphaPremultiplied");
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
        // Matrix coefficients 0 mean that the planes hold the colour channels directly, so none of
        // them can be stored at a lower resolution.
        if (cell->matrixCoefficients == 0 && cell->yuvFormat != KEST_PIXEL_FORMAT_YUV444) {
            kestDiagnosticsPrintf(diag, "subsampling must be 0 (4:4:4) with identity matrix coefficients");
            return KEST_RESULT_INVALID_ARGUMENT;
        }
        if (!cell->yuvPlanes[KEST_CHAN_Y]) {
            return KEST_RESULT_NO_CONTENT;
        }
    }
    // The loop only shows that each cell matches the first or the last one. This settles how those
    // two relate, which padding depends on, since it can enlarge a cell but not shrink it.
    if (last->width > first->width || last->height > first->height) {
        kestDiagnosticsPrintf(diag,
                              "the last %s cell can be smaller but not larger than the other cells which are %ux%u, found %ux%u",
                              word,
                              first->width,
                              first->height,
                              last->width,
                              last->height);
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }
    // A lone picture gets no 'grid' item, so the limits on grid dimensions do not apply to it.
    if (count > 1) {
        const uint32_t wholeWidth = last->width + first->width * (cols - 1);
        const uint32_t wholeHeight = last->height + first->height * (rows - 1);
        if (!kestAreGridDimensionsValid(first->yuvFormat, wholeWidth, wholeHeight, first->width, first->height, diag)) {
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
    }
    return KEST_RESULT_OK;
}

kestResult kestEncoderAddImageItems(kestEncoder * encoder,
                                    uint32_t cols,
                                    uint32_t rows,
                                    uint32_t wholeWidth,
                                    uint32_t wholeHeight,
                                    kestInputCategory category,
                                    uint16_t * itemID)
{
    kestEncoderData * data = encoder->data;
    const char * name = nameForCategory(category);
    const size_t nameSize = strlen(name) + 1;
    const uint32_t cellCount = cols * rows;
    uint16_t gridID = 0;
    // The grid item is created before its cells, because each cell stores the grid's ID. Its
    // payload is also written now, since creating the cells may move the array that the pointer
    // refers to.
    if (cellCount > 1) {
        kestEncoderItem * grid = kestEncoderCreateItem(data, "grid", name, nameSize, 0);
        if (!grid) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        grid->category = category;
        grid->gridCols = cols;
        grid->gridRows = rows;
        grid->gridWidth = wholeWidth;
        grid->gridHeight = wholeHeight;
        gridID = grid->id;
        *itemID = gridID;
        KEST_CHECK_RESULT(kestGridPayloadWrite(&grid->metadataPayload, cols, rows, wholeWidth, wholeHeight));
    }
    for (uint32_t i = 0; i < cellCount; ++i) {
        kestEncoderItem * cell = kestEncoderCreateItem(data, data->imageItemType, name, nameSize, i);
        if (!cell) {
            return KEST_RESULT_OUT_OF_MEMORY;
        }
        // Each cell gets a codec of its own, which stays with the item and codes that cell in
        // later frames too.
        KEST_CHECK_RESULT(kestCodecCreate(encoder->codecChoice, KEST_CODEC_FLAG_CAN_ENCODE, &cell->codec));
        // Both pointers are borrowed from the encoder, which therefore has to outlive the codec.
        cell->codec->csOptions = encoder->csOptions;
        cell->codec->diag = &encoder->diag;
        cell->category = category;
        cell->extraLayerCount = encoder->extraLayerCount;
        if (cellCount == 1) {
            *itemID = cell->id;
        } else {
            // A cell is hidden and refers to the grid that it is part of. A lone item instead
            // stands for the whole input itself, so its ID is the one handed back.
            cell->hiddenImage = KEST_TRUE;
            cell->dimgFromID = gridID;
        }
    }
    return KEST_RESULT_OK;
}

kestResult kestEncoderAddExifItem(kestEncoderData * data, const kestRWData * exif)
{
    // Looked up before the item is created, so that Exif data without a usable header adds no
    // item.
    uint64_t tiffHeaderOffset = 0;
    KEST_CHECK_RESULT(kestGetExifTiffHeaderOffset(exif->data, static_cast<size_t>(exif->size), &tiffHeaderOffset));
    kestEncoderItem * item = kestEncoderCreateItem(data, "Exif", "Exif", sizeof("Exif"), 0);
    if (!item) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    item->irefToID = data->primaryItemID;
    item->irefType = "cdsc";
    // The payload starts with the offset of the TIFF header (ISO/IEC 23008-12, A.2.1).
    kestRWStream stream;
    kestRWStreamInit(&stream, &item->metadataPayload);
    KEST_CHECK_RESULT(kestRWStreamWriteU32(&stream, static_cast<uint32_t>(tiffHeaderOffset)));
    // The data is written whole, including any bytes ahead of the TIFF header, so the offset
    // counts from the end of the 4-byte field. With 6 bytes ahead of the header the field holds 6.
    KEST_CHECK_RESULT(kestRWStreamWriteBytes(&stream, exif->data, static_cast<size_t>(exif->size)));
    kestRWStreamTruncate(&stream);
    return KEST_RESULT_OK;
}

kestResult kestEncoderAddXMPItem(kestEncoderData * data, const kestRWData * xmp)
{
    kestEncoderItem * item = kestEncoderCreateItem(data, "mime", "XMP", sizeof("XMP"), 0);
    if (!item) {
        return KEST_RESULT_OUT_OF_MEMORY;
    }
    item->infeContentType = "application/rdf+xml";
    // As with the item name, the size counts the terminating null.
    item->infeContentTypeSize = sizeof("application/rdf+xml");
    item->irefToID = data->primaryItemID;
    item->irefType = "cdsc";
    return kestRWDataSet(&item->metadataPayload, xmp->data, static_cast<size_t>(xmp->size));
}

kestResult kestEncoderInitAltImageMetadata(kestImage * alt, const kestImage * metadata, uint32_t width, uint32_t height)
{
    // The metadata image must carry a gain map; createItems calls this only after finding one.
    const kestGainMap * gainMap = metadata->gainMap;
    // This is the whole size of the colour picture and not of the gain map, which may have a
    // different resolution.
    alt->width = width;
    alt->height = height;
    KEST_CHECK_RESULT(kestRWDataSet(&alt->icc, gainMap->altICC.data, static_cast<size_t>(gainMap->altICC.size)));
    alt->colorPrimaries = gainMap->altColorPrimaries;
    alt->transferCharacteristics = gainMap->altTransferCharacteristics;
    alt->matrixCoefficients = gainMap->altMatrixCoefficients;
    alt->yuvRange = gainMap->altYUVRange;
    uint32_t depth = gainMap->altDepth;
    // A depth of 0 means that none was given, so the deeper of the two inputs is used: an 8-bit
    // picture with a 10-bit gain map gives 10.
    if (depth == 0) {
        const uint32_t gainMapDepth = gainMap->image ? gainMap->image->depth : 0;
        depth = metadata->depth > gainMapDepth ? metadata->depth : gainMapDepth;
    }
    alt->depth = depth;
    // A plane count cannot express subsampling, so one plane means 4:0:0 and any other count is
    // described as 4:4:4.
    alt->yuvFormat = gainMap->altPlaneCount == 1 ? KEST_PIXEL_FORMAT_YUV400 : KEST_PIXEL_FORMAT_YUV444;
    alt->clli = gainMap->altCLLI;
    return KEST_RESULT_OK;
}

kestResult kestEncoderPadCell(kestImage * padded, const kestImage * cell, uint32_t width, uint32_t height)
{
    // A target smaller than the cell would be overrun by the copy below, and planes that already
    // exist could have another size than the one set here.
    if (padded->yuvPlanes[KEST_CHAN_Y] || padded->alphaPlane || width < cell->width || height < cell->height) {
        return KEST_RESULT_INTERNAL_ERROR;
    }
    kestImageCopyProperties(padded, cell);
    // Set after the properties were copied and before any plane is allocated, so that the planes
    // get the padded size.
    padded->width = width;
    padded->height = height;
    if (cell->yuvPlanes[KEST_CHAN_Y]) {
        KEST_CHECK_RESULT(kestImageAllocatePlanes(padded, KEST_PLANES_YUV));
    }
    if (cell->alphaPlane) {
        KEST_CHECK_RESULT(kestImageAllocatePlanes(padded, KEST_PLANES_A));
    }
    const bool wide = kestImageUsesU16(cell) != 0;
    for (uint32_t c = KEST_CHAN_Y; c <= KEST_CHAN_A; ++c) {
        const kestChannelIndex channel = static_cast<kestChannelIndex>(c);
        const uint8_t * src = kestImagePlane(cell, channel);
        uint8_t * dst = kestImagePlane(padded, channel);
        // Skips the channels that the cell does not have, such as chroma in a 4:0:0 picture or a
        // missing alpha plane.
        if (!src || !dst) {
            continue;
        }
        const uint32_t srcRowBytes = kestImagePlaneRowBytes(cell, channel);
        const uint32_t dstRowBytes = kestImagePlaneRowBytes(padded, channel);
        const uint32_t planeWidth = kestImagePlaneWidth(cell, channel);
        const uint32_t planeHeight = kestImagePlaneHeight(cell, channel);
        // Only the samples of a row are copied, because the two images can have different row
        // sizes in memory.
        const uint32_t rowSize = planeWidth * (wide ? 2 : 1);
        for (uint32_t y = 0; y < planeHeight; ++y) {
            memcpy(dst + static_cast<size_t>(y) * dstRowBytes, src + static_cast<size_t>(y) * srcRowBytes, rowSize);
        }
        // Sizes are asked for per plane, since subsampled chroma grows by less than luma. In
        // 4:2:0, padding a cell from 5 to 8 columns takes chroma from 3 to 4.
        const uint32_t paddedWidth = kestImagePlaneWidth(padded, channel);
        const uint32_t paddedHeight = kestImagePlaneHeight(padded, channel);
        if (wide) {
            padPlane<uint16_t>(dst, dstRowBytes, planeWidth, planeHeight, paddedWidth, paddedHeight);
        } else {
            padPlane<uint8_t>(dst, dstRowBytes, planeWidth, planeHeight, paddedWidth, paddedHeight);
        }
    }
    return KEST_RESULT_OK;
}
