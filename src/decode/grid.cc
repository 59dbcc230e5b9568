// 'grid' derived image items (ISO/IEC 23008-12, 6.6.2.3): the payload, the tiles that make up a
// grid and their cells, and the MIAF rules for tile sizes.
#include <cstring>

#include "container/stream.h"
#include "core/diagnostics.h"
#include "core/image.h"
#include "core/result.h"
#include "decode/grid.h"
#include "decode/item_data.h"

namespace {

constexpr uint32_t kEmptyCell = UINT32_MAX;
constexpr uint32_t kMinTileSize = 64; // MIAF (ISO/IEC 23000-22), 7.3.11.4.2

bool isType(const kestDecoderItem * item, const char * type)
{
    return memcmp(item->type, type, 4) == 0;
}

const kestDecoderItem * itemAt(const kestMeta * meta, uint32_t i)
{
    return *kestArrayAt<kestDecoderItem *>(&meta->items, i);
}

bool isTileOf(const kestDecoderItem * item, const kestDecoderItem * gridItem)
{
    return item->dimgForID == gridItem->id;
}

uint32_t countTiles(const kestDecoderItem * gridItem)
{
    const kestMeta * meta = gridItem->meta;
    uint32_t count = 0;
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        if (isTileOf(itemAt(meta, i), gridItem)) {
            ++count;
        }
    }
    return count;
}

bool readOutputSize(kestROStream * stream, bool largeSizes, uint32_t * value)
{
    if (largeSizes) {
        return kestROStreamReadU32(stream, value);
    }
    uint16_t narrow = 0;
    if (!kestROStreamReadU16(stream, &narrow)) {
        return false;
    }
    *value = narrow;
    return true;
}

// The payload of a 'grid' item: version, flags, rows and columns minus one, and the output size
// in 16 or 32 bits (flags bit 0). Nothing may follow.
kestResult parseGridPayload(kestDecoder * decoder, const kestROData & payload, kestImageGrid * grid)
{
    kestROData raw = payload;
    kestROStream stream;
    kestROStreamStart(&stream, &raw, &decoder->diag, "Box[grid]");

    uint8_t version = 0;
    KEST_CHECK_ERR(kestROStreamRead(&stream, &version, 1), KEST_RESULT_BMFF_PARSE_FAILED);
    if (version != 0) {
        kestDiagnosticsPrintf(&decoder->diag, "Box[grid] has unsupported version [%u]", version);
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    uint8_t flags = 0;
    uint8_t rowsMinusOne = 0;
    uint8_t columnsMinusOne = 0;
    KEST_CHECK_ERR(kestROStreamRead(&stream, &flags, 1), KEST_RESULT_BMFF_PARSE_FAILED);
    KEST_CHECK_ERR(kestROStreamRead(&stream, &rowsMinusOne, 1), KEST_RESULT_BMFF_PARSE_FAILED);
    KEST_CHECK_ERR(kestROStreamRead(&stream, &columnsMinusOne, 1), KEST_RESULT_BMFF_PARSE_FAILED);
    grid->rows = static_cast<uint32_t>(rowsMinusOne) + 1;
    grid->columns = static_cast<uint32_t>(columnsMinusOne) + 1;

    const bool largeSizes = (flags & 1) != 0;
    KEST_CHECK_ERR(readOutputSize(&stream, largeSizes, &grid->outputWidth), KEST_RESULT_BMFF_PARSE_FAILED);
    KEST_CHECK_ERR(readOutputSize(&stream, largeSizes, &grid->outputHeight), KEST_RESULT_BMFF_PARSE_FAILED);
    if (grid->outputWidth == 0 || grid->outputHeight == 0) {
        kestDiagnosticsPrintf(&decoder->diag, "Grid box contains illegal dimensions: [%u x %u]", grid->outputWidth, grid->outputHeight);
        return KEST_RESULT_INVALID_IMAGE_GRID;
    }
    if (kestDimensionsTooLarge(grid->outputWidth, grid->outputHeight, decoder->imageSizeLimit, decoder->imageDimensionLimit)) {
        kestDiagnosticsPrintf(&decoder->diag, "Grid box dimensions are too large: [%u x %u]", grid->outputWidth, grid->outputHeight);
        return KEST_RESULT_NOT_IMPLEMENTED;
    }
    if (kestROStreamRemainingBytes(&stream) != 0) {
        return KEST_RESULT_BMFF_PARSE_FAILED;
    }
    return KEST_RESULT_OK;
}

// The codec of a grid is that of its tiles: AV1 as soon as one of them is an AV1 item.
kestResult findTileCodecType(const kestDecoderItem * gridItem, kestCodecType * codecType)
{
    const kestMeta * meta = gridItem->meta;
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * item = itemAt(meta, i);
        if (isTileOf(item, gridItem) && isType(item, "av01")) {
            *codecType = KEST_CODEC_TYPE_AV1;
            return KEST_RESULT_OK;
        }
    }
    return KEST_RESULT_INVALID_IMAGE_GRID;
}

} // namespace

kestResult kestDecoderReadGrid(kestDecoder * decoder,
                               const kestDecoderItem * item,
                               kestBool parsePayload,
                               kestImageGrid * grid,
                               kestCodecType * codecType)
{
    *codecType = KEST_CODEC_TYPE_UNKNOWN;
    if (!isType(item, "grid")) {
        if (isType(item, "av01")) {
            *codecType = KEST_CODEC_TYPE_AV1;
            return KEST_RESULT_OK;
        }
        return KEST_RESULT_INTERNAL_ERROR;
    }

    if (parsePayload) {
        kestROData payload = {};
        KEST_CHECK_RESULT(kestDecoderItemRead(decoder->data, item, decoder->io, &payload, 0, 0, &decoder->diag));
        KEST_CHECK_RESULT(parseGridPayload(decoder, payload, grid));
        if (countTiles(item) != grid->rows * grid->columns) {
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
    } else if (grid->rows == 0 || grid->columns == 0) {
        return KEST_RESULT_INTERNAL_ERROR; // a made-up grid copies the geometry of a parsed one
    }
    return findTileCodecType(item, codecType);
}

kestResult kestDecoderGridTileMap(uint32_t * map, uint32_t cellCount, const kestDecoderItem * gridItem)
{
    for (uint32_t cell = 0; cell < cellCount; ++cell) {
        map[cell] = kEmptyCell;
    }
    const kestMeta * meta = gridItem->meta;
    uint32_t filled = 0;
    for (uint32_t i = 0; i < meta->items.count; ++i) {
        const kestDecoderItem * item = itemAt(meta, i);
        if (!isTileOf(item, gridItem)) {
            continue;
        }
        if (item->dimgIdx >= cellCount || map[item->dimgIdx] != kEmptyCell) {
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
        map[item->dimgIdx] = i;
        ++filled;
    }
    return filled == cellCount ? KEST_RESULT_OK : KEST_RESULT_INTERNAL_ERROR;
}

kestBool kestAreGridDimensionsValid(kestPixelFormat yuvFormat,
                                    uint32_t imageW,
                                    uint32_t imageH,
                                    uint32_t tileW,
                                    uint32_t tileH,
                                    kestDiagnostics * diag)
{
    if (tileW < kMinTileSize || tileH < kMinTileSize) {
        kestDiagnosticsPrintf(diag,
                              "Grid image tile width (%u) or height (%u) cannot be smaller than 64. See MIAF (ISO/IEC 23000-22:2019), "
                              "Section 7.3.11.4.2",
                              tileW, tileH);
        return KEST_FALSE;
    }
    // Tiles must not split a subsampled chroma sample.
    const bool horizontallySubsampled = yuvFormat == KEST_PIXEL_FORMAT_YUV420 || yuvFormat == KEST_PIXEL_FORMAT_YUV422;
    const bool verticallySubsampled = yuvFormat == KEST_PIXEL_FORMAT_YUV420;
    if ((horizontallySubsampled && ((imageW | tileW) & 1)) || (verticallySubsampled && ((imageH | tileH) & 1))) {
        kestDiagnosticsPrintf(diag,
                              "Grid image width (%u) or height (%u) or tile width (%u) or height (%u) shall be even if chroma is "
                              "subsampled in that dimension. See MIAF (ISO/IEC 23000-22:2019), Section 7.3.11.4.2",
                              imageW, imageH, tileW, tileH);
        return KEST_FALSE;
    }
    return KEST_TRUE;
}
