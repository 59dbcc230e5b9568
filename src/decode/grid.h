// 'grid' derived image items (ISO/IEC 23008-12) as the decoder sees them: reading the payload
// (container/grid_payload.h), the tile order and the assembly of decoded tiles into the output
// image.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "container/grid_payload.h"
#include "container/meta.h"
#include "decode/decoder.h"
#include "kest/kest.h"

// Reads the grid payload (when parsePayload is set) and finds the codec type of the item's tiles.
// For an item that is not a grid only the codec type is determined.
kestResult kestDecoderReadGrid(kestDecoder * decoder,
                               const kestDecoderItem * item,
                               kestBool parsePayload,
                               kestImageGrid * grid,
                               kestCodecType * codecType);

// For every cell, the index in the meta's item list of its tile. map holds cellCount entries.
kestResult kestDecoderGridTileMap(uint32_t * map, uint32_t cellCount, const kestDecoderItem * gridItem);

// Sizes and allocates the destination for the category's tiles; called at its first decoded tile.
kestResult kestDecoderPrepareGridOutput(kestDecoderData * data, const kestTileInfo * info, kestImage * dstImage, kestBool * cicpSet);

// Copies one decoded tile into its cell of the destination.
kestResult kestDecoderCopyTileToGrid(kestDecoderData * data,
                                     const kestTileInfo * info,
                                     kestImage * dstImage,
                                     const kestTile * tile,
                                     uint32_t cellIndex);
