// 'grid' derived image items (ISO/IEC 23008-12): the payload, the tile order, the MIAF tile
// rules and the assembly of decoded tiles into the output image.
#pragma once

#include <cstdint>

#include "codec/codec.h"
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

// The MIAF rules for tile sizes (ISO/IEC 23000-22, 7.3.11.4.2).
kestBool kestAreGridDimensionsValid(kestPixelFormat yuvFormat,
                                    uint32_t imageW,
                                    uint32_t imageH,
                                    uint32_t tileW,
                                    uint32_t tileH,
                                    kestDiagnostics * diag);

// Sizes and allocates the destination for the category's tiles; called at its first decoded tile.
kestResult kestDecoderPrepareGridOutput(kestDecoderData * data, const kestTileInfo * info, kestImage * dstImage, kestBool * cicpSet);

// Copies one decoded tile into its cell of the destination.
kestResult kestDecoderCopyTileToGrid(kestDecoderData * data,
                                     const kestTileInfo * info,
                                     kestImage * dstImage,
                                     const kestTile * tile,
                                     uint32_t cellIndex);
