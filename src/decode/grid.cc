// 'grid' derived image items (ISO/IEC 23008-12, 6.6.2.3) as the decoder sees them: the tiles that
// make up a grid, their cells and their codec.
#include <cstring>

#include "container/grid_payload.h"
#include "core/diagnostics.h"
#include "core/image.h"
#include "core/result.h"
#include "decode/grid.h"
#include "decode/item_data.h"

namespace {

// Finds the tiles of a grid item by scanning its meta's whole item list for items whose dimgForID
// is the grid's id. kestDecoderReadGrid checks their number against the payload's rows and columns
// and picks the codec type, while kestDecoderGridTileMap uses each tile's dimgIdx to place it in a
// cell. Nothing is cached, so each call scans the list again.
constexpr uint32_t kEmptyCell = UINT32_MAX;

// Compares exactly four bytes, so the item's type needs no terminator.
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
    // Reached when the grid has no tiles or none of them is an av01 item.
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
    // An item that is not a grid leaves the grid argument untouched.
    if (!isType(item, "grid")) {
        if (isType(item, "av01")) {
            *codecType = KEST_CODEC_TYPE_AV1;
            return KEST_RESULT_OK;
        }
        return KEST_RESULT_INTERNAL_ERROR;
    }

    // Without parsing, grid is an input: the caller must already have filled in its rows and
    // columns.
    if (parsePayload) {
        kestROData payload = {};
        KEST_CHECK_RESULT(kestDecoderItemRead(decoder->data, item, decoder->io, &payload, 0, 0, &decoder->diag));
        KEST_CHECK_RESULT(kestGridPayloadRead(payload, decoder->imageSizeLimit, decoder->imageDimensionLimit, grid, &decoder->diag));
        // The count must match exactly: a grid of 2 rows and 3 columns needs 6 tiles, and both 5
        // and 7 are rejected.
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
        // The range test comes first because it guards the map access; the second test catches two
        // tiles claiming one cell.
        if (item->dimgIdx >= cellCount || map[item->dimgIdx] != kEmptyCell) {
            return KEST_RESULT_INVALID_IMAGE_GRID;
        }
        // Stores the position in the item list, not the item's id.
        map[item->dimgIdx] = i;
        ++filled;
    }
    // Accepted tiles have distinct cells in range, so equal counts mean that no cell is empty.
    // With 4 cells and tiles at 0, 1 and 3, filled is 3 and the call fails.
    return filled == cellCount ? KEST_RESULT_OK : KEST_RESULT_INTERNAL_ERROR;
}
